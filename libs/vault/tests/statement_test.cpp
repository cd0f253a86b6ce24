#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/statement.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::exec;
using fixtures::query_integer;

DatabaseResult<std::string> first_text(const Row& row) { return row.read_text(0); }

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key());
    exec(connection_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  }
  std::int64_t rows_in_t() { return query_integer(connection_, "SELECT COUNT(*) FROM t"); }

  fixtures::TempDir dir_;
  Connection connection_;
};

TEST_F(StatementTest, EveryParameterFormBindsAsItsStorageClass) {
  const std::array<std::uint8_t, 3> bytes = {0, 1, 255};
  const std::optional<std::string> present = "x";
  const std::optional<std::string> absent;
  struct Row {
    const char* label;
    SqlParameter parameter;
    std::string_view type;
  };
  const std::vector<Row> rows = {
      {"text", SqlParameter::text("caf\xc3\xa9"), "text"},
      {"digits as text stay text", SqlParameter::text("12"), "text"},
      {"integer", SqlParameter::integer(-9007199254740991), "integer"},
      {"boolean", SqlParameter::boolean(true), "integer"},
      {"real", SqlParameter::real(1.5), "real"},
      {"blob", SqlParameter::blob(bytes), "blob"},
      {"empty blob is a zero-length blob", SqlParameter::blob({}), "blob"},
      {"absent optional text", SqlParameter::optional_text(absent), "null"},
      {"present optional text", SqlParameter::optional_text(present), "text"},
      {"absent optional integer", SqlParameter::optional_integer(std::nullopt), "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(execute_statement(connection_, "DELETE FROM t").has_value());
    auto inserted = execute_statement(connection_, "INSERT INTO t(id, v) VALUES (1, ?1)", {row.parameter});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().describe();
    EXPECT_EQ(*inserted, 1);
    EXPECT_EQ(fixtures::query_text(connection_, "SELECT typeof(v) FROM t"), row.type);
  }
  ASSERT_TRUE(execute_statement(connection_, "UPDATE t SET v = ?1", {SqlParameter::blob({})}).has_value());
  auto blob = query_one_row(connection_, "SELECT v FROM t", {}, [](const vault::Row& r) { return r.read_blob(0); });
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(blob->empty());
}

TEST_F(StatementTest, ParameterCountMustMatchBeforeAnythingRuns) {
  struct Row { const char* label; std::vector<SqlParameter> parameters; int supplied; };
  const std::vector<Row> rows = {
      {"one less", {SqlParameter::integer(1)}, 1},
      {"one more", {SqlParameter::integer(1), SqlParameter::text("a"), SqlParameter::text("b")}, 3},
      {"none", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto inserted = execute_statement(connection_, "INSERT INTO t(id, v) VALUES (?1, ?2)", row.parameters);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind, DatabaseErrorKind::ParameterCountMismatch);
    EXPECT_EQ(inserted.error().expected_parameters, 2);
    EXPECT_EQ(inserted.error().supplied_parameters, row.supplied);
    EXPECT_EQ(map_database_error(inserted.error()).code(), VaultErrorCode::Database);
    EXPECT_EQ(rows_in_t(), 0);
  }
}

// What may come before and after the one statement of a text, through every facility that runs
// one: white space and comments pass; anything else, an empty statement (";;", a leading ";")
// too, is refused before the statement runs (the DELETE deletes nothing, the INSERT inserts
// nothing).
TEST_F(StatementTest, ASecondStatementIsRefusedButCommentsAroundItAreNot) {
  using namespace std::string_view_literals;
  struct Row { std::string_view label; std::string_view head; std::string_view tail; bool accepted; };
  const std::vector<Row> rows = {
      {"nothing", "", "", true},
      {"its semicolon", "", ";", true},
      {"white space and comments", "", ";  \n -- done\n /* really */ ", true},
      {"a comment before its semicolon", "", " -- c\n;", true},
      {"a line comment without its line feed", "", "; -- the end", true},
      {"an unclosed block comment", "", "; /* the end", true},
      {"tabs, carriage returns and form feeds", "", "\t;\r\n\f", true},
      {"an empty statement", "", ";;", false},
      {"an empty statement after a blank", "", "; ;", false},
      {"an empty statement after a line comment", "", "; -- c\n;", false},
      {"an empty statement after a block comment", "", "; /* */;", false},
      {"a blank, its semicolon and an empty statement", "", " ;;", false},
      {"a second statement", "", "; INSERT INTO t(v) VALUES (9)", false},
      {"a second statement after an empty one", "", ";; DROP TABLE t", false},
      {"words", "", "; garbage", false},
      {"a NUL and a statement past it", "", "\0; DROP TABLE t"sv, false},
      {"blanks before it", " \n\t", ";", true},
      {"comments before it", "-- c\n/* b */ ", "", true},
      {"an empty statement before it", ";", "", false},
      {"an empty statement after a blank before it", " ; ", ";", false},
      {"an empty statement after a comment before it", "/* */;", "", false},
      {"an empty statement after a line comment before it", "-- c\n;", ";", false},
      {"two empty statements before it", ";;", "", false},
  };
  // "ran", "refused" (MultipleStatements), or what else the facility answered.
  const auto outcome = [](const auto& result) -> std::string {
    if (result.has_value()) return "ran";
    if (result.error().kind == DatabaseErrorKind::MultipleStatements) return "refused";
    return result.error().describe();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string want = row.accepted ? "ran" : "refused";
    const auto with_tail = [&](std::string_view sql) {
      return std::string(row.head) + std::string(sql) + std::string(row.tail);
    };
    exec(connection_, "DELETE FROM t; INSERT INTO t(id, v) VALUES (1, 'a')");

    EXPECT_EQ(outcome(execute_statement(connection_, with_tail("DELETE FROM t WHERE id = 1"))), want);
    EXPECT_EQ(rows_in_t(), row.accepted ? 0 : 1) << "execute_statement";
    exec(connection_, "DELETE FROM t; INSERT INTO t(id, v) VALUES (1, 'a')");

    EXPECT_EQ(outcome(query_one_row(connection_, with_tail("SELECT v FROM t"), {}, first_text)), want)
        << "query_one_row";
    EXPECT_EQ(outcome(query_all_rows(connection_, with_tail("SELECT v FROM t"), {}, first_text)), want)
        << "query_all_rows";

    const std::string repeated_sql = with_tail("INSERT INTO t(v) VALUES (?1)");
    RepeatedStatement repeated(connection_, repeated_sql);
    for (int run = 0; run < 2; ++run) {
      const std::array<SqlParameter, 1> value = {SqlParameter::integer(run)};
      EXPECT_EQ(outcome(repeated.execute(value)), want) << "RepeatedStatement, run " << run;
    }
    EXPECT_EQ(rows_in_t(), row.accepted ? 3 : 1) << "RepeatedStatement";
    EXPECT_EQ(query_integer(connection_, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 't'"), 1);
  }
}

TEST_F(StatementTest, ColumnReadersNeverConvertBetweenStorageClasses) {
  exec(connection_,
       "INSERT INTO t(id, v) VALUES (1, NULL), (2, 42), (3, 1.5), (4, '12'), (5, x'0102'), "
       "(6, CAST(x'ff' AS TEXT)), (7, 0)");
  enum Reader { Text, Integer, Boolean, Blob, OptText, OptInteger };
  struct Row { int id; Reader reader; std::optional<DatabaseErrorKind> failure; };
  const std::vector<Row> rows = {
      {1, Text, DatabaseErrorKind::WrongColumnType},     {1, Integer, DatabaseErrorKind::WrongColumnType},
      {1, Boolean, DatabaseErrorKind::WrongColumnType},  {1, Blob, DatabaseErrorKind::WrongColumnType},
      {1, OptText, std::nullopt},                        {1, OptInteger, std::nullopt},
      {2, Text, DatabaseErrorKind::WrongColumnType},     {2, Integer, std::nullopt},
      {2, Boolean, std::nullopt},                        {2, OptText, DatabaseErrorKind::WrongColumnType},
      {3, Integer, DatabaseErrorKind::WrongColumnType},  {3, Text, DatabaseErrorKind::WrongColumnType},
      {4, Integer, DatabaseErrorKind::WrongColumnType},  {4, OptInteger, DatabaseErrorKind::WrongColumnType},
      {4, Text, std::nullopt},                           {5, Blob, std::nullopt},
      {5, Text, DatabaseErrorKind::WrongColumnType},     {6, Text, DatabaseErrorKind::InvalidText},
      {6, OptText, DatabaseErrorKind::InvalidText},      {7, Boolean, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "id " << row.id << " reader " << row.reader);
    auto read = query_one_row(connection_, "SELECT v FROM t WHERE id = ?1", {SqlParameter::integer(row.id)},
                              [&](const vault::Row& r) -> DatabaseResult<int> {
                                switch (row.reader) {
                                  case Text: if (auto v = r.read_text(0); !v) return std::unexpected(v.error()); break;
                                  case Integer: if (auto v = r.read_integer(0); !v) return std::unexpected(v.error()); break;
                                  case Boolean: if (auto v = r.read_boolean(0); !v) return std::unexpected(v.error()); break;
                                  case Blob: if (auto v = r.read_blob(0); !v) return std::unexpected(v.error()); break;
                                  case OptText: if (auto v = r.read_optional_text(0); !v) return std::unexpected(v.error()); break;
                                  case OptInteger: if (auto v = r.read_optional_integer(0); !v) return std::unexpected(v.error()); break;
                                }
                                return 0;
                              });
    if (row.failure) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, *row.failure);
      EXPECT_EQ(map_database_error(read.error()).code(), VaultErrorCode::Database);
    } else {
      EXPECT_TRUE(read.has_value()) << read.error().describe();
    }
  }
  auto wrong = query_one_row(connection_, "SELECT v AS value FROM t WHERE id = 2", {}, first_text);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().column_name, "value");
  EXPECT_EQ(wrong.error().found, StorageClass::Integer);
  auto beyond = query_one_row(connection_, "SELECT v FROM t WHERE id = 2", {},
                              [](const vault::Row& r) { return r.read_integer(1); });
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind, DatabaseErrorKind::ColumnIndexOutOfRange);
}

TEST_F(StatementTest, OneRowQueriesReadTheFirstRowOnlyAndReportNoRow) {
  exec(connection_, "INSERT INTO t(id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  auto first = query_one_row(connection_, "SELECT v FROM t ORDER BY id DESC", {}, first_text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "c");

  auto none = query_one_row(connection_, "SELECT v FROM t WHERE id = 9", {}, first_text);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_row());
  auto absent = optional_row(query_one_row(connection_, "SELECT v FROM t WHERE id = 9", {}, first_text));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // A reader answering VaultError gets statement failures mapped, and no-row is still seen.
  const auto vault_reader = [](const vault::Row& row) -> VaultResult<std::string> {
    auto text = row.read_text(0);
    if (!text) return std::unexpected(std::move(text).error());
    if (*text == "b") return std::unexpected(VaultErrorCode::CorruptSnapshot);
    return *text;
  };
  auto mapped_absent = optional_row(query_one_row(connection_, "SELECT v FROM t WHERE id = 9", {}, vault_reader));
  ASSERT_TRUE(mapped_absent.has_value());
  EXPECT_FALSE(mapped_absent->has_value());
  auto refused = query_one_row(connection_, "SELECT v FROM t WHERE id = 2", {}, vault_reader);
  EXPECT_EQ(fixtures::code_of(refused), VaultErrorCode::CorruptSnapshot);
  auto bad_sql = query_one_row(connection_, "SELECT v FROM nowhere", {}, vault_reader);
  EXPECT_EQ(fixtures::code_of(bad_sql), VaultErrorCode::Database);
}

TEST_F(StatementTest, AllRowQueriesKeepOrderAndStopAtTheFirstBadRow) {
  auto empty = query_all_rows(connection_, "SELECT v FROM t", {}, first_text);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  exec(connection_, "INSERT INTO t(id, v) VALUES (1, 'a'), (2, 'b'), (3, 3), (4, 'd')");
  auto ordered = query_all_rows(connection_, "SELECT v FROM t WHERE id <> 3 ORDER BY id DESC", {}, first_text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(*ordered, (std::vector<std::string>{"d", "b", "a"}));

  int seen = 0;
  auto stopped = query_all_rows(connection_, "SELECT v FROM t ORDER BY id", {}, [&](const vault::Row& row) {
    ++seen;
    return row.read_text(0);
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, DatabaseErrorKind::WrongColumnType);
  EXPECT_EQ(seen, 3);
}

TEST_F(StatementTest, ExecuteRefusesARowAndCountsChanges) {
  exec(connection_, "INSERT INTO t(id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  auto selected = execute_statement(connection_, "SELECT v FROM t");
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().kind, DatabaseErrorKind::StatementReturnedRows);
  auto changed = execute_statement(connection_, "UPDATE t SET v = 'z' WHERE id >= ?1", {SqlParameter::integer(2)});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 2);
  auto none = execute_statement(connection_, "DELETE FROM t WHERE id = 99");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

TEST_F(StatementTest, ADroppedTransactionRollsBackAndACommittedOneStays) {
  {
    auto transaction = begin_write_transaction(connection_);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(execute_statement(connection_, "INSERT INTO t(v) VALUES ('lost')").has_value());
    EXPECT_TRUE(connection_.in_transaction());
  }
  EXPECT_FALSE(connection_.in_transaction());
  EXPECT_EQ(rows_in_t(), 0);

  {
    auto transaction = begin_read_transaction(connection_);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(execute_statement(connection_, "INSERT INTO t(v) VALUES ('kept')").has_value());
    ASSERT_TRUE(commit_transaction(std::move(*transaction)).has_value());
  }
  EXPECT_FALSE(connection_.in_transaction());
  EXPECT_EQ(rows_in_t(), 1);

  // A failed statement inside the transaction, then the drop: nothing of it stays.
  {
    auto transaction = begin_write_transaction(connection_);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(execute_statement(connection_, "INSERT INTO t(v) VALUES ('first')").has_value());
    EXPECT_FALSE(execute_statement(connection_, "INSERT INTO t(id, v) VALUES (1, 'clash')").has_value());
  }
  EXPECT_EQ(rows_in_t(), 1);
  // An SQL script runs every statement.
  ASSERT_TRUE(execute_script(connection_, "INSERT INTO t(v) VALUES (1); INSERT INTO t(v) VALUES (2); SELECT 1;")
                  .has_value());
  EXPECT_EQ(rows_in_t(), 3);
}

TEST_F(StatementTest, AWriteLockHeldElsewhereIsBusy) {
  Connection other = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key());
  exec(other, "PRAGMA busy_timeout = 0");
  exec(connection_, "PRAGMA busy_timeout = 0");
  auto held = begin_write_transaction(other);
  ASSERT_TRUE(held.has_value());

  auto refused = begin_write_transaction(connection_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().primary_code, SQLITE_BUSY);
  EXPECT_EQ(map_database_error(refused.error()).code(), VaultErrorCode::Busy);
  EXPECT_FALSE(connection_.in_transaction());
}

TEST_F(StatementTest, ABusyCommitIsRolledBackAndLeavesNoTransaction) {
  // Rollback-journal mode: a reader's shared lock keeps the writer from committing.
  Connection reader = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key());
  exec(connection_, "PRAGMA busy_timeout = 0");
  auto writing = begin_write_transaction(connection_);
  ASSERT_TRUE(writing.has_value());
  ASSERT_TRUE(execute_statement(connection_, "INSERT INTO t(v) VALUES ('pending')").has_value());

  auto reading = begin_read_transaction(reader);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(query_integer(reader, "SELECT COUNT(*) FROM t"), 0);

  auto committed = commit_transaction(std::move(*writing));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(map_database_error(committed.error()).code(), VaultErrorCode::Busy);
  EXPECT_FALSE(connection_.in_transaction());
  ASSERT_TRUE(commit_transaction(std::move(*reading)).has_value());
  EXPECT_EQ(rows_in_t(), 0);
}

TEST_F(StatementTest, AFullDatabaseIsDiskFullAndTheTransactionLeavesNothing) {
  exec(connection_, "INSERT INTO t(v) VALUES ('before')");
  const std::int64_t pages = query_integer(connection_, "PRAGMA page_count");
  exec(connection_, "PRAGMA max_page_count = " + std::to_string(pages + 2));
  const std::string big(3000, 'x');
  DatabaseStatus outcome;
  {
    auto transaction = begin_write_transaction(connection_);
    ASSERT_TRUE(transaction.has_value());
    for (int i = 0; i < 20 && outcome; ++i) {
      auto inserted = execute_statement(connection_, "INSERT INTO t(v) VALUES (?1)", {SqlParameter::text(big)});
      if (!inserted) outcome = std::unexpected(inserted.error());
    }
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().primary_code, SQLITE_FULL);
  EXPECT_EQ(map_database_error(outcome.error()).code(), VaultErrorCode::DiskFull);
  EXPECT_FALSE(connection_.in_transaction());
  EXPECT_EQ(rows_in_t(), 1);
}

}  // namespace
}  // namespace ledgrove::vault

namespace ledgrove::vault {
namespace {

// A repeated statement answers each run as a fresh execute_statement of the same text would, and
// a failed run (a constraint, a wrong parameter count) leaves it usable for the next.
TEST_F(StatementTest, RepeatedStatementAnswersAsAFreshStatementEachRun) {
  using Answer = std::pair<std::optional<std::int64_t>, std::optional<std::pair<DatabaseErrorKind, int>>>;
  const auto answer_of = [](const DatabaseResult<std::int64_t>& result) -> Answer {
    if (result) return {*result, std::nullopt};
    return {std::nullopt, std::pair(result.error().kind, result.error().extended_code)};
  };
  struct Case {
    const char* label;
    const char* sql;
    std::vector<std::vector<SqlParameter>> runs;
  };
  const std::vector<Case> cases = {
      {"inserts, a duplicate key between them",
       "INSERT INTO t(id, v) VALUES (?1, ?2)",
       {{SqlParameter::integer(1), SqlParameter::text("a")},
        {SqlParameter::integer(1), SqlParameter::text("b")},
        {SqlParameter::integer(2), SqlParameter::null()}}},
      {"a wrong parameter count, then a right one",
       "INSERT INTO t(id, v) VALUES (?1, ?2)",
       {{SqlParameter::integer(3)}, {SqlParameter::integer(3), SqlParameter::integer(7)}}},
      {"updates counting their changes",
       "UPDATE t SET v = ?1 WHERE id >= ?2",
       {{SqlParameter::text("x"), SqlParameter::integer(0)}, {SqlParameter::text("y"), SqlParameter::integer(99)}}},
      {"a statement producing rows", "SELECT id FROM t WHERE id > ?1", {{SqlParameter::integer(-1)}}},
      {"two statements", "DELETE FROM t WHERE id = ?1; DELETE FROM t", {{SqlParameter::integer(1)}}},
      {"no statement", "  -- nothing", {{}}},
      {"a missing table", "INSERT INTO missing VALUES (?1)", {{SqlParameter::integer(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same runs through fresh statements, in a database of the same rows, give the expected answers.
    exec(connection_, "DELETE FROM t");
    std::vector<Answer> expected;
    for (const auto& parameters : c.runs) {
      expected.push_back(answer_of(execute_statement(connection_, c.sql, SqlParameters(parameters))));
    }
    const auto expected_rows = rows_in_t();
    exec(connection_, "DELETE FROM t");
    RepeatedStatement repeated(connection_, c.sql);
    std::vector<Answer> answers;
    for (const auto& parameters : c.runs) answers.push_back(answer_of(repeated.execute(SqlParameters(parameters))));
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(rows_in_t(), expected_rows);
  }
}

}  // namespace
}  // namespace ledgrove::vault
