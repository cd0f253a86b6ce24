/*
 * Exercises the layer that runs SQL: binding parameters, reading columns, queries for one row or
 * many, repeated statements, scripts and transactions. Most tests share one table, t, in a keyed
 * database, run something against it and then count its rows, so a refusal is checked both by its
 * error and by what it left untouched. The largest part concerns texts with more than one
 * statement, first by a table of cases and then by comparing thousands of generated texts with
 * SQLite's own parser. The transaction tests open a second connection or cap the database size to
 * provoke real lock and space errors.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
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

// The plain reader for queries here. It fails on anything but text, which the tests also use to
// provoke a wrong column type.
DatabaseResult<std::string> first_text(const Row& row) { return row.read_text(0); }

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key());
    // Column v has no declared type, so SQLite stores a value in the class it was bound with and
    // converts nothing. The id is a primary key, which gives the tests an easy way to cause a
    // constraint failure.
    exec(connection_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  }
  std::int64_t rows_in_t() { return query_integer(connection_, "SELECT COUNT(*) FROM t"); }

  fixtures::TempDir dir_;
  Connection connection_;
};

TEST_F(StatementTest, EveryParameterFormBindsAsItsStorageClass) {
  // Includes a zero byte and a byte above 127, neither of which may end or alter the blob.
  const std::array<std::uint8_t, 3> bytes = {0, 1, 255};
  const std::optional<std::string> present = "x";
  const std::optional<std::string> absent;
  struct Row {
    const char* label;
    SqlParameter parameter;
    std::string_view type;
  };
  // Text "12" must not turn into a number, a boolean is stored as an integer since SQLite has no
  // class of its own for it, and an absent optional becomes NULL.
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
    // Emptying the table lets every case insert id 1 again.
    ASSERT_TRUE(execute_statement(connection_, "DELETE FROM t").has_value());
    auto inserted = execute_statement(connection_, "INSERT INTO t(id, v) VALUES (1, ?1)", {row.parameter});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().describe();
    EXPECT_EQ(*inserted, 1);
    // SQLite's typeof is asked instead of the column readers, so a mistake in reading cannot hide
    // one in binding.
    EXPECT_EQ(fixtures::query_text(connection_, "SELECT typeof(v) FROM t"), row.type);
  }
  // A zero-length blob is easily bound as NULL, because an empty span may carry a null pointer.
  // The case above shows that it is stored as a blob, and this shows that it reads back as an
  // empty value instead of an error.
  ASSERT_TRUE(execute_statement(connection_, "UPDATE t SET v = ?1", {SqlParameter::blob({})}).has_value());
  auto blob = query_one_row(connection_, "SELECT v FROM t", {}, [](const vault::Row& r) { return r.read_blob(0); });
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(blob->empty());
}

TEST_F(StatementTest, ParameterCountMustMatchBeforeAnythingRuns) {
  struct Row { const char* label; std::vector<SqlParameter> parameters; int supplied; };
  // The statement has two parameters. SQLite itself treats an unbound one as NULL, so without the
  // count check the first case would quietly insert the row (1, NULL).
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
    // No row was added, so the count was compared before the statement took a step.
    EXPECT_EQ(rows_in_t(), 0);
  }
}

// What may come before and after the one statement of a text, through every facility that runs
// one: white space and comments pass; anything else, an empty statement (";;", a leading ";")
// too, is refused before the statement runs (the DELETE deletes nothing, the INSERT inserts
// nothing).
TEST_F(StatementTest, ASecondStatementIsRefusedButCommentsAroundItAreNot) {
  using namespace std::string_view_literals;
  // The pieces are string views because some contain a NUL character, at which a plain C string
  // would end and drop the rest of the case.
  struct Row { std::string_view label; std::string_view head; std::string_view tail; bool accepted; };
  // The head goes directly before the statement and the tail directly after it, without a blank in
  // between. One semicolon after the statement is its own; a second, as in ";;" or "; ;", already
  // counts as an empty further statement, and so does a semicolon that comes before it.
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
      // A run of white space that a blank, a tab, a line or form feed or a carriage return
      // begins takes vertical tabs too; a vertical tab that begins a token is no white space.
      {"a vertical tab in a run after it", "", "; \v", true},
      {"a vertical tab in the line feed's run after a line comment", "", "; -- c\n\v\t", true},
      {"a vertical tab beginning a token after it", "", ";\v", false},
      {"a vertical tab beginning a token after a block comment", "", "; /* */\v", false},
      {"a vertical tab in a run, then an empty statement before it", " \v;", "", false},
      {"a vertical tab after a line comment, then an empty statement before it", "-- c\n\v;", "", false},
      // The byte-order mark is white space to SQLite, wherever it stands.
      {"a byte-order mark after it", "", "; \xEF\xBB\xBF", true},
      {"a byte-order mark, then an empty statement before it", "\xEF\xBB\xBF;", "", false},
      // A "/*" that ends the text is a slash; a NUL ends a comment, and is something else.
      {"a block comment's opening that ends the text", "", "; /*", false},
      {"a NUL inside a line comment", "", "; -- c\0\n"sv, false},
      {"a NUL inside a block comment", "", "; /* c\0 */"sv, false},
  };
  // "ran", "refused" (MultipleStatements), or what else the facility answered.
  const auto outcome = [](const auto& result) -> std::string {
    // Generic, because the facilities answer with different value types but share the same kind of
    // error.
    if (result.has_value()) return "ran";
    if (result.error().kind == DatabaseErrorKind::MultipleStatements) return "refused";
    return result.error().describe();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string want = row.accepted ? "ran" : "refused";
    // Builds the text from views with known lengths, so an embedded NUL stays inside it.
    const auto with_tail = [&](std::string_view sql) {
      return std::string(row.head) + std::string(sql) + std::string(row.tail);
    };
    // Back to exactly one row, id 1, whatever the previous case did.
    exec(connection_, "DELETE FROM t; INSERT INTO t(id, v) VALUES (1, 'a')");

    EXPECT_EQ(outcome(execute_statement(connection_, with_tail("DELETE FROM t WHERE id = 1"))), want);
    // One row stays when the DELETE was refused and none when it ran, which catches a statement
    // that was reported as refused after it had taken effect.
    EXPECT_EQ(rows_in_t(), row.accepted ? 0 : 1) << "execute_statement";
    // The accepted DELETE emptied the table, and the one-row query below would then report a
    // missing row instead of success.
    exec(connection_, "DELETE FROM t; INSERT INTO t(id, v) VALUES (1, 'a')");

    EXPECT_EQ(outcome(query_one_row(connection_, with_tail("SELECT v FROM t"), {}, first_text)), want)
        << "query_one_row";
    EXPECT_EQ(outcome(query_all_rows(connection_, with_tail("SELECT v FROM t"), {}, first_text)), want)
        << "query_all_rows";

    const std::string repeated_sql = with_tail("INSERT INTO t(v) VALUES (?1)");
    RepeatedStatement repeated(connection_, repeated_sql);
    // Two runs, because the refusal has to hold on every run and an accepted statement has to work
    // again after its first use.
    for (int run = 0; run < 2; ++run) {
      const std::array<SqlParameter, 1> value = {SqlParameter::integer(run)};
      EXPECT_EQ(outcome(repeated.execute(value)), want) << "RepeatedStatement, run " << run;
    }
    // The row from the reset plus two inserts make 3; after two refusals it is still 1.
    EXPECT_EQ(rows_in_t(), row.accepted ? 3 : 1) << "RepeatedStatement";
    // Some tails contain DROP TABLE t, so the table itself must still be there.
    EXPECT_EQ(query_integer(connection_, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 't'"), 1);
  }
}

// The same rule against SQLite's own reading, for every text of up to three pieces (white space
// of each kind, comments whole and cut, semicolons, a byte-order mark whole and cut, a word):
// before the statement, the DELETE runs exactly when SQLite reads the pieces as white space, and
// is refused as a second statement when SQLite reads an empty statement among them; after it, the
// text runs exactly when the tail that sqlite3_prepare leaves holds white space alone. A text
// SQLite refuses itself never runs. (A NUL, past which SQLite reads nothing, is the table's.)
TEST(StatementWhiteSpaceTest, IsReadAsSQLiteReadsIt) {
  // A database in memory is enough here, since the test compares how texts are read and stores
  // nothing of value.
  auto opened = open_connection_name(":memory:", workspace_open_flags());
  ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  Connection connection = std::move(*opened);
  exec(connection, "CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)");

  // What SQLite made of a text: whether it prepared without error, whether that gave a statement
  // at all (white space alone prepares to none), and what it left unread.
  struct Prepared {
    bool ok;
    bool statement;
    std::string tail;
  };
  const auto sqlite_prepare = [&](const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    const char* rest = nullptr;
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement, &rest);
    // The tail is copied as a string because the pointer leads into the caller's text.
    Prepared prepared{rc == SQLITE_OK, statement != nullptr,
                      rest != nullptr ? std::string(rest, sql.data() + sql.size()) : std::string()};
    sqlite3_finalize(statement);
    return prepared;
  };
  // Whether SQLite reads an empty statement in `text` (read with `after` behind it) where it
  // reads nothing but white space and semicolons: a statement put before it then ends early,
  // leaving a tail.
  const auto empty_statement_in = [&](const std::string& text, const std::string& after) {
    // The bracketed alias closes itself, so the text can follow directly without merging into the
    // last word. With ";" as the text, the SELECT ends there and what follows is left as the tail:
    // an empty statement. With a blank, the SELECT runs on into the following words, fails to
    // parse, and the answer is no.
    const Prepared ended = sqlite_prepare("SELECT 1 AS [a]" + text + after);
    return ended.ok && !ended.tail.empty();
  };
  // Ends with a parenthesis so that a piece such as "x" put right behind it stays a separate token
  // instead of merging with the number.
  const std::string statement = "DELETE FROM t WHERE id = (1)";
  const auto facility = [&](const std::string& sql) -> std::string {
    auto result = execute_statement(connection, sql);
    if (result.has_value()) {
      // Puts the row back for the next text. OR IGNORE covers the case in which nothing was
      // deleted and the row is still there.
      exec(connection, "INSERT OR IGNORE INTO t VALUES (1)");
      // The second answer matches no expectation, so a text that ran without doing its work shows
      // up as a mismatch.
      return *result == 1 ? "ran" : "ran, deleting nothing";
    }
    // An error must also mean that the DELETE had no effect; a missing row here is reported as a
    // result of its own.
    if (query_integer(connection, "SELECT COUNT(*) FROM t") != 1) return "refused after running";
    return result.error().kind == DatabaseErrorKind::MultipleStatements ? "refused" : "failed";
  };
  // Writes bytes outside printable ASCII as hex, so a tab appears as \x09. The loop takes them as
  // unsigned, since a negative value would spoil the shift and the index.
  const auto printable = [](const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };

  // Sixteen pieces give 16 + 256 + 4096 = 4368 texts of one to three pieces. Cut forms are
  // included on purpose: a lone "-" or "/" may pair with its neighbour to form a comment, and two
  // bytes of the byte-order mark are not the mark.
  const std::vector<std::string> pieces = {" ", "\t", "\n", "\v", "\f", "\r", ";", "-", "--", "/",
                                           "/*", "*/", "*", "x", "\xEF\xBB\xBF", "\xEF\xBB"};
  std::vector<std::string> texts;
  for (const std::string& a : pieces) {
    texts.push_back(a);
    for (const std::string& b : pieces) {
      texts.push_back(a + b);
      for (const std::string& c : pieces) texts.push_back(a + b + c);
    }
  }
  // Counts how often each expected outcome occurred. Differences are collected rather than
  // reported one at a time, as a single mistake could affect hundreds of texts.
  std::map<std::string, int> seen;
  std::vector<std::string> mismatches;
  for (const std::string& text : texts) {
    // Before the statement.
    const Prepared headed = sqlite_prepare(text + statement);
    // When SQLite reports an error or finds no statement, for example because "--" turned the
    // DELETE into a comment, there is no single right answer, so either way of not running it is
    // accepted. Otherwise an empty statement in the head decides between refused and ran.
    const std::string head_want = !headed.ok || !headed.statement ? "failed or refused"
                                  : empty_statement_in(text, statement) ? "refused"
                                                                        : "ran";
    std::string head_got = facility(text + statement);
    // Folds the two permitted answers into the expected wording. "refused after running" is left
    // as it is and so still counts as a mismatch.
    if (head_want == "failed or refused" && (head_got == "failed" || head_got == "refused")) head_got = head_want;
    ++seen["before: " + head_want];
    if (head_got != head_want) mismatches.push_back("before \"" + printable(text) + "\": " + head_got + ", SQLite " + head_want);

    // After it, judged by the tail SQLite leaves.
    const Prepared tailed = sqlite_prepare(statement + text);
    // Stays "failed" when SQLite cannot prepare the statement with this text behind it.
    std::string tail_want = "failed";
    if (tailed.ok) {
      // The tail is prepared a second time. A tail of ";" gives no error and no statement, just as
      // a blank does, so the third condition is needed to tell them apart: with a "+" behind it,
      // the semicolon leaves "+" unread, and the tail counts as an empty statement.
      const Prepared tail = sqlite_prepare(tailed.tail);
      const bool white = tail.ok && !tail.statement && !empty_statement_in(tailed.tail, "+");
      tail_want = white ? "ran" : "refused";
    }
    const std::string tail_got = facility(statement + text);
    ++seen["after: " + tail_want];
    if (tail_got != tail_want) mismatches.push_back("after \"" + printable(text) + "\": " + tail_got + ", SQLite " + tail_want);
  }
  // Each text was tried before and after the statement, hence twice the number of texts. At most
  // twelve differences are printed.
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << 2 * texts.size() << " texts read apart, first: "
                                  << [&] {
                                       std::string first;
                                       for (std::size_t i = 0; i < std::min<std::size_t>(mismatches.size(), 12); ++i)
                                         first += "\n  " + mismatches[i];
                                       return first;
                                     }();
  // Every outcome is among the texts, so neither reading can agree by answering one thing.
  for (const char* outcome : {"before: ran", "before: refused", "before: failed or refused", "after: ran",
                              "after: refused", "after: failed"})
    EXPECT_GT(seen[outcome], 0) << outcome;
}

TEST_F(StatementTest, ColumnReadersNeverConvertBetweenStorageClasses) {
  // Row 6 holds the byte ff stored as TEXT, which is not valid UTF-8. Row 4 holds digits as text
  // and row 7 an integer zero.
  exec(connection_,
       "INSERT INTO t(id, v) VALUES (1, NULL), (2, 42), (3, 1.5), (4, '12'), (5, x'0102'), "
       "(6, CAST(x'ff' AS TEXT)), (7, 0)");
  enum Reader { Text, Integer, Boolean, Blob, OptText, OptInteger };
  struct Row { int id; Reader reader; std::optional<DatabaseErrorKind> failure; };
  // The optional readers accept NULL and nothing else beyond their own class: a wrong class is
  // still an error, not an absent value. Any integer reads as a boolean, 42 as well as 0. The bad
  // text in row 6 has the right class, so it fails with InvalidText rather than WrongColumnType.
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
    // The reader answers a dummy 0 on success, because the question here is whether the column
    // could be read; the error is passed on unchanged.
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
  // The error carries the name the column has in the query, here the alias, together with the
  // class that was found.
  auto wrong = query_one_row(connection_, "SELECT v AS value FROM t WHERE id = 2", {}, first_text);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().column_name, "value");
  EXPECT_EQ(wrong.error().found, StorageClass::Integer);
  // The query has one column, so index 1 lies just past the end. It is reported as an error of its
  // own instead of being read as NULL.
  auto beyond = query_one_row(connection_, "SELECT v FROM t WHERE id = 2", {},
                              [](const vault::Row& r) { return r.read_integer(1); });
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind, DatabaseErrorKind::ColumnIndexOutOfRange);
}

TEST_F(StatementTest, OneRowQueriesReadTheFirstRowOnlyAndReportNoRow) {
  exec(connection_, "INSERT INTO t(id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // Sorted downwards, id 3 comes first. The two further rows are no error; they are simply not
  // read.
  auto first = query_one_row(connection_, "SELECT v FROM t ORDER BY id DESC", {}, first_text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "c");

  auto none = query_one_row(connection_, "SELECT v FROM t WHERE id = 9", {}, first_text);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_row());
  // optional_row turns the one error "no row" into a successful empty optional, so a caller can
  // tell absence from failure.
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
  // The reader's own code arrives as it was, while the query on a missing table below is mapped to
  // Database.
  auto refused = query_one_row(connection_, "SELECT v FROM t WHERE id = 2", {}, vault_reader);
  EXPECT_EQ(fixtures::code_of(refused), VaultErrorCode::CorruptSnapshot);
  auto bad_sql = query_one_row(connection_, "SELECT v FROM nowhere", {}, vault_reader);
  EXPECT_EQ(fixtures::code_of(bad_sql), VaultErrorCode::Database);
}

TEST_F(StatementTest, AllRowQueriesKeepOrderAndStopAtTheFirstBadRow) {
  // No rows at all is a success with an empty list, unlike the one-row query.
  auto empty = query_all_rows(connection_, "SELECT v FROM t", {}, first_text);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Row 3 holds an integer, which the text reader refuses. The ordered query leaves it out, the
  // last one runs into it.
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
  // The reader saw rows 1, 2 and 3 and failed on the third; row 4 was not visited, and the two
  // good values are not handed out.
  EXPECT_EQ(seen, 3);
}

TEST_F(StatementTest, ExecuteRefusesARowAndCountsChanges) {
  exec(connection_, "INSERT INTO t(id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // execute_statement is for statements without a result, so a row coming back is an error and not
  // something to discard.
  auto selected = execute_statement(connection_, "SELECT v FROM t");
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().kind, DatabaseErrorKind::StatementReturnedRows);
  auto changed = execute_statement(connection_, "UPDATE t SET v = 'z' WHERE id >= ?1", {SqlParameter::integer(2)});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 2);
  // Matching nothing is a success with a count of 0, so a caller that needs a change has to look
  // at the count.
  auto none = execute_statement(connection_, "DELETE FROM t WHERE id = 99");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

TEST_F(StatementTest, ADroppedTransactionRollsBackAndACommittedOneStays) {
  {
    // The transaction is dropped at the end of the scope without a commit, which has to undo the
    // insert.
    auto transaction = begin_write_transaction(connection_);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(execute_statement(connection_, "INSERT INTO t(v) VALUES ('lost')").has_value());
    EXPECT_TRUE(connection_.in_transaction());
  }
  EXPECT_FALSE(connection_.in_transaction());
  EXPECT_EQ(rows_in_t(), 0);

  {
    // A transaction begun for reading can still write, and its commit keeps the row. Committing
    // takes the transaction by move, so nothing is left to roll back when the scope ends.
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
    // The kept row was the first in an empty table and so has id 1, which this insert repeats. The
    // failure leaves the transaction open, and the drop then removes the row 'first' as well.
    EXPECT_FALSE(execute_statement(connection_, "INSERT INTO t(id, v) VALUES (1, 'clash')").has_value());
  }
  EXPECT_EQ(rows_in_t(), 1);
  // An SQL script runs every statement.
  ASSERT_TRUE(execute_script(connection_, "INSERT INTO t(v) VALUES (1); INSERT INTO t(v) VALUES (2); SELECT 1;")
                  .has_value());
  // One kept row and two from the script. The SELECT at the script's end yields a row, which a
  // script, unlike execute_statement, tolerates.
  EXPECT_EQ(rows_in_t(), 3);
}

TEST_F(StatementTest, AWriteLockHeldElsewhereIsBusy) {
  Connection other = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key());
  // Without a waiting time the lock conflict is answered at once, and the test does not stall.
  exec(other, "PRAGMA busy_timeout = 0");
  exec(connection_, "PRAGMA busy_timeout = 0");
  auto held = begin_write_transaction(other);
  ASSERT_TRUE(held.has_value());

  // The lock is claimed when the write transaction begins, so the conflict shows here and not at a
  // later statement.
  auto refused = begin_write_transaction(connection_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().primary_code, SQLITE_BUSY);
  EXPECT_EQ(map_database_error(refused.error()).code(), VaultErrorCode::Busy);
  // A begin that failed must not leave the connection half inside a transaction.
  EXPECT_FALSE(connection_.in_transaction());
}

TEST_F(StatementTest, ABusyCommitIsRolledBackAndLeavesNoTransaction) {
  // Rollback-journal mode: a reader's shared lock keeps the writer from committing.
  Connection reader = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key());
  // Just the committing side needs this, since the commit is the call that meets the lock.
  exec(connection_, "PRAGMA busy_timeout = 0");
  auto writing = begin_write_transaction(connection_);
  ASSERT_TRUE(writing.has_value());
  ASSERT_TRUE(execute_statement(connection_, "INSERT INTO t(v) VALUES ('pending')").has_value());

  auto reading = begin_read_transaction(reader);
  ASSERT_TRUE(reading.has_value());
  // The query matters for more than its answer: beginning to read does not yet take the shared
  // lock, the first read does. The 0 also shows that the uncommitted row is invisible from
  // outside.
  EXPECT_EQ(query_integer(reader, "SELECT COUNT(*) FROM t"), 0);

  // SQLite keeps a transaction open after a busy commit so that it can be tried again.
  // commit_transaction rolls it back instead, so the caller has to repeat the whole work, not just
  // the commit.
  auto committed = commit_transaction(std::move(*writing));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(map_database_error(committed.error()).code(), VaultErrorCode::Busy);
  EXPECT_FALSE(connection_.in_transaction());
  ASSERT_TRUE(commit_transaction(std::move(*reading)).has_value());
  // Counted after the reader has let go of its lock: the pending row was discarded, not merely
  // delayed.
  EXPECT_EQ(rows_in_t(), 0);
}

TEST_F(StatementTest, AFullDatabaseIsDiskFullAndTheTransactionLeavesNothing) {
  exec(connection_, "INSERT INTO t(v) VALUES ('before')");
  const std::int64_t pages = query_integer(connection_, "PRAGMA page_count");
  // Allows two more pages than the database has now, so the inserts run out of room quickly
  // without filling a real disk.
  exec(connection_, "PRAGMA max_page_count = " + std::to_string(pages + 2));
  const std::string big(3000, 'x');
  DatabaseStatus outcome;
  {
    auto transaction = begin_write_transaction(connection_);
    ASSERT_TRUE(transaction.has_value());
    // The status starts as success, and the loop stops at the first failed insert and keeps its
    // error. Twenty rows of 3000 characters are the upper bound, so the test ends even if no limit
    // applies.
    for (int i = 0; i < 20 && outcome; ++i) {
      auto inserted = execute_statement(connection_, "INSERT INTO t(v) VALUES (?1)", {SqlParameter::text(big)});
      if (!inserted) outcome = std::unexpected(inserted.error());
    }
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().primary_code, SQLITE_FULL);
  EXPECT_EQ(map_database_error(outcome.error()).code(), VaultErrorCode::DiskFull);
  // SQLite may itself roll back when the database is full, so dropping the transaction has to cope
  // with one that is already gone as well as with one still open.
  EXPECT_FALSE(connection_.in_transaction());
  // Just the row from before the transaction is left, including none of the big rows whose insert
  // had succeeded.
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
  // Reduces a result to what both ways must agree on: the change count, or the error's kind with
  // SQLite's extended code, which tells one sort of constraint failure from another.
  const auto answer_of = [](const DatabaseResult<std::int64_t>& result) -> Answer {
    if (result) return {*result, std::nullopt};
    return {std::nullopt, std::pair(result.error().kind, result.error().extended_code)};
  };
  struct Case {
    const char* label;
    const char* sql;
    std::vector<std::vector<SqlParameter>> runs;
  };
  // In the first case the runs give 1 change, a key failure and 1 change again, leaving two rows.
  // It shows that a failed run neither blocks the next one nor leaves its old values bound. The
  // later cases cover texts that cannot run at all.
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
    // Both passes have to start from the same empty table, or the second would meet the keys the
    // first had inserted.
    exec(connection_, "DELETE FROM t");
    // Constructing it gives no result to check, even for a text that cannot be prepared; the error
    // comes back from execute.
    RepeatedStatement repeated(connection_, c.sql);
    std::vector<Answer> answers;
    for (const auto& parameters : c.runs) answers.push_back(answer_of(repeated.execute(SqlParameters(parameters))));
    EXPECT_EQ(answers, expected);
    // Equal answers could still hide a different effect, so the row counts are compared too.
    EXPECT_EQ(rows_in_t(), expected_rows);
  }
}

}  // namespace
}  // namespace ledgrove::vault
