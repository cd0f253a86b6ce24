/*
 * Pins how a workspace database is opened, migrated from versions 1 to 6 up to 7, and compared
 * with the schema its version should have. The migration tests write rows in an old layout, close
 * that connection, open the file through the migration and then look at the rows, or, after a
 * failure, at the unchanged old file. The check tests build a schema, alter one thing and expect
 * UnknownSchema unless the alteration is allowed. The last test tries the constraints and triggers
 * of version 7 directly with SQL statements.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/connection.hpp"
#include "sql/schema.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::exec;
using fixtures::query_integer;
using fixtures::query_text;

// Doubles every single quote and wraps the text in quotes, so "it's" becomes 'it''s'. The JSON
// texts below are pasted into SQL scripts through it instead of being bound.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A result at `revision` for entries e-1 ("100") and e-2 ("-40"): e-1 settled, e-2 pending.
contracts::ReconciliationResult legacy_result(std::string_view run_id, std::uint64_t revision) {
  contracts::ReconciliationResult result;
  result.run_id = std::string(run_id);
  result.revision = revision;
  // Agrees with the residuals on the next line: e-2 still has -40 open and is pending, e-1 has 0
  // and is not. The failure cases below start from this consistent result and break one part of
  // it.
  result.pending_ids = {"e-2"};
  result.residuals = {{"e-1", "0"}, {"e-2", "-40"}};
  return result;
}

// Inserts one run with one source, one input file and the entries e-1 and e-2, written in the
// column layout of `version`.
void insert_run(Connection& c, std::int64_t version, std::string_view run_id, std::int64_t ordinal = 1) {
  const std::string id = sql_literal(run_id);
  const std::string manifest = sql_literal(fixtures::manifest_json(run_id));
  // The runs table changes shape twice: up to version 2 the counter column is called revision,
  // from 3 on store_version, and from 5 on a creation ordinal has to be given as well. The ordinal
  // argument is ignored below version 5.
  if (version <= 2) {
    exec(c, "INSERT INTO runs(run_id, root, manifest_json, state, revision) VALUES (" + id + ", '12ABC345', " +
                manifest + ", 'completed', 0)");
  } else if (version <= 4) {
    exec(c, "INSERT INTO runs(run_id, root, manifest_json, state, store_version) VALUES (" + id +
                ", '12ABC345', " + manifest + ", 'completed', 0)");
  } else {
    exec(c, "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) VALUES (" + id +
                ", '12ABC345', " + manifest + ", 'completed', 0, " + std::to_string(ordinal) + ")");
  }
  // Rows go in parent first, run, source, file, then entries, so that a reference finds its target
  // already stored. The columns named from here on exist in the layout of each version the tests
  // insert into.
  exec(c, "INSERT INTO sources(run_id, source_id, role, root, establishment, account_id) VALUES (" + id +
              ", 'src-1', 'erp', '12ABC345', '12ABC34501DE35', 'acct-1')");
  exec(c, "INSERT INTO input_files(run_id, source_id, file_id, sha256) VALUES (" + id + ", 'src-1', 'file-1', " +
              sql_literal(fixtures::kSha256) + ")");
  // The amounts match those in legacy_result, so a result for this run fits its entries.
  for (const auto& [entry_id, cents] : {std::pair{"e-1", "100"}, std::pair{"e-2", "-40"}}) {
    exec(c, "INSERT INTO entries(run_id, entry_id, source_id, file_id, cents, entry_json) VALUES (" + id + ", '" +
                entry_id + "', 'src-1', 'file-1', '" + cents + "', " +
                sql_literal(fixtures::entry_json(fixtures::entry(entry_id, cents))) + ")");
  }
}

// The revision argument fills the row's own column, independent of the revision written inside the
// JSON. One failure case uses that to store a result for revision 4 in the row of revision 0.
void insert_result(Connection& c, std::string_view run_id, const std::string& result_json, std::int64_t revision = 0) {
  exec(c, "INSERT INTO revisions(run_id, revision, result_json) VALUES (" + sql_literal(run_id) + ", " +
              std::to_string(revision) + ", " + sql_literal(result_json) + ")");
}

class MigrationTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "workspace.db"; }
  VaultResult<Connection> open() {
    // The copier handed to the open call notes its use in copies_, which lets a test see whether a
    // copy was asked for and from which version.
    return open_workspace_database(db(), fixtures::test_key(), fixtures::recording_copier(copies_));
  }
  // The stored version, read on a connection of its own.
  std::int64_t stored_version() {
    // Opened with the plain fixture and not with open(), which would run the migration and change
    // the number being read.
    Connection c = fixtures::open_keyed(db(), fixtures::test_key());
    return query_integer(c, "PRAGMA user_version");
  }
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
};

TEST_F(MigrationTest, EveryOlderVersionReachesSevenWithItsRowsRewritten) {
  for (std::int64_t version = 1; version <= 6; ++version) {
    SCOPED_TRACE(testing::Message() << "from version " << version);
    // Each round needs a file that does not exist yet, because build_schema starts from an empty
    // database.
    fs::remove(db());
    {
      // The inner scope ends this connection before open() works on the same file.
      Connection c = fixtures::open_keyed(db(), fixtures::test_key());
      fixtures::build_schema(c, version);
      // Stored in the opposite order of their ids; the ordinals given from version 5 on are kept.
      insert_run(c, version, "run-b", 1);
      insert_run(c, version, "run-a", 2);
      if (version == 1) insert_result(c, "run-b", fixtures::result_json(legacy_result("run-b", 0)));
      if (version >= 2) insert_result(c, "run-b", "{}");  // past version 1 results are not reread
    }
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    Connection& c = *opened;
    EXPECT_EQ(query_integer(c, "PRAGMA user_version"), 7);
    // The copier was told the version the file had before the migration, not the one it reached.
    EXPECT_EQ(copies_.version, version);

    // Runs with a result at their store version have it as their financial revision.
    EXPECT_EQ(query_integer(c, "SELECT COUNT(*) FROM runs WHERE run_id = 'run-b' AND financial_revision = 0"),
              version < 3 ? 1 : 0);
    // No result was inserted for run-a, so its financial revision stays NULL whatever the starting
    // version.
    EXPECT_EQ(query_integer(c, "SELECT COUNT(*) FROM runs WHERE run_id = 'run-a' AND financial_revision IS NULL"), 1);
    // Below version 5 there was no ordinal, and the migration hands them out by run id: run-a gets
    // 1 although it was inserted second. Versions 5 and 6 keep the stored 2. The two ordinals are
    // 1 and 2, so 3 minus one of them is the other.
    const std::int64_t ordinal_a = version < 5 ? 1 : 2;
    EXPECT_EQ(query_integer(c, "SELECT creation_ordinal FROM runs WHERE run_id = 'run-a'"), ordinal_a);
    EXPECT_EQ(query_integer(c, "SELECT creation_ordinal FROM runs WHERE run_id = 'run-b'"), 3 - ordinal_a);

    if (version == 1) {
      // Sources get the currency and the manifest's mapping version; entries their projection.
      EXPECT_EQ(query_integer(c, "SELECT COUNT(*) FROM sources WHERE currency = 'BRL' AND layout_mapping_version = " +
                                     sql_literal(fixtures::kVersionText)),
                2);
      // Residual, pending flag and revision joined into one text: the settled entry e-1 reads
      // 0/0/0, taken from the stored result.
      EXPECT_EQ(query_text(c, "SELECT residual_cents || '/' || pending || '/' || result_revision FROM entries "
                              "WHERE run_id = 'run-b' AND entry_id = 'e-1'"),
                "0/0/0");
      EXPECT_EQ(query_text(c, "SELECT residual_cents || '/' || pending FROM entries "
                              "WHERE run_id = 'run-b' AND entry_id = 'e-2'"),
                "-40/1");
      // Without a result an entry keeps its own amount and stays pending.
      EXPECT_EQ(query_text(c, "SELECT group_concat(residual_cents || '/' || pending || '/' || result_revision, ' ') "
                              "FROM (SELECT * FROM entries WHERE run_id = 'run-a' ORDER BY entry_id)"),
                "100/1/0 -40/1/0");
    }
  }
}

TEST_F(MigrationTest, ABrandNewDatabaseRunsEveryScript) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  // Counts every table in the file, so a script that adds or drops one has to change this number
  // too.
  EXPECT_EQ(query_integer(*opened, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 13);
  // Migrating a database that is already current must succeed and, as the next line checks, must
  // not leave its transaction open.
  EXPECT_TRUE(migrate_schema(*opened, 7).has_value());  // at 7 only begin and commit
  EXPECT_FALSE(opened->in_transaction());
  // A new file holds nothing worth keeping, so no copy is made before the scripts run.
  EXPECT_EQ(copies_.count, 0);
}

TEST_F(MigrationTest, LegacyRowsThatCannotBeInterpretedRollEverythingBack) {
  // The damage runs on a finished old database with both runs in place and before the migration
  // sees it, so a case needs to describe just what it breaks.
  struct Row {
    const char* label;
    std::int64_t version;
    std::function<void(Connection&)> damage;
    VaultErrorCode code;
  };
  // The inner lambda captures the text and revision by value, since it is stored in the table and
  // called long after this call has returned.
  const auto with_result = [](std::string text, std::int64_t revision = 0) {
    return [text, revision](Connection& c) { insert_result(c, "run-b", text, revision); };
  };
  // These variants each break one agreement between a result and its run: a residual or a pending
  // id for an unknown entry, an entry without a residual, and a result that names run-a but is
  // stored under run-b.
  auto stray_residual = legacy_result("run-b", 0);
  stray_residual.residuals["e-9"] = "5";
  auto stray_pending = legacy_result("run-b", 0);
  stray_pending.pending_ids.push_back("e-9");
  auto missing_residual = legacy_result("run-b", 0);
  missing_residual.residuals.erase("e-2");
  auto other_run = legacy_result("run-a", 0);
  const std::vector<Row> rows = {
      {"residual for an entry the run lacks", 1, with_result(fixtures::result_json(stray_residual)),
       VaultErrorCode::UnknownSchema},
      {"pending id the run lacks", 1, with_result(fixtures::result_json(stray_pending)), VaultErrorCode::UnknownSchema},
      {"one residual missing", 1, with_result(fixtures::result_json(missing_residual)), VaultErrorCode::UnknownSchema},
      {"result of another run", 1, with_result(fixtures::result_json(other_run)), VaultErrorCode::UnknownSchema},
      {"result at another revision", 1, with_result(fixtures::result_json(legacy_result("run-b", 4))),
       VaultErrorCode::UnknownSchema},
      {"result that is not JSON", 1, with_result("{\"runId\":"), VaultErrorCode::UnknownSchema},
      {"result with a repeated key", 1,
       with_result(R"({"runId":"run-b","runId":"run-b","allocations":[],"pendingIds":[],"residuals":{},"revision":0})"),
       VaultErrorCode::UnknownSchema},
      {"manifest of another run", 1,
       [](Connection& c) { exec(c, "UPDATE runs SET manifest_json = " + sql_literal(fixtures::manifest_json("run-z")) +
                                       " WHERE run_id = 'run-b'"); },
       VaultErrorCode::UnknownSchema},
      {"manifest with trailing text", 1,
       [](Connection& c) { exec(c, "UPDATE runs SET manifest_json = manifest_json || ' x' WHERE run_id = 'run-b'"); },
       VaultErrorCode::UnknownSchema},
      {"too many entries", 1,
       [](Connection& c) {
         // The recursion counts from 1 to 9999. With e-1 and e-2 already there, the run ends up
         // with 10001 entries.
         exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                 "INSERT INTO entries(run_id, entry_id, source_id, file_id, cents, entry_json) "
                 "SELECT 'run-b', 'x-' || i, 'src-1', 'file-1', '1', '{}' FROM n");
       },
       VaultErrorCode::UnknownSchema},
      {"revised result at version 1", 1,
       [](Connection& c) {
         // The run and its result both stand at revision 1 and agree with each other, so the
         // refusal is not about malformed data. The answer is therefore
         // FinancialHistoryUnavailable and not UnknownSchema: a run already revised has earlier
         // steps that these old rows do not record.
         exec(c, "UPDATE runs SET revision = 1 WHERE run_id = 'run-b'");
         insert_result(c, "run-b", fixtures::result_json(legacy_result("run-b", 1)), 1);
       },
       VaultErrorCode::FinancialHistoryUnavailable},
      {"revised result at version 2", 2, with_result("{}", 1), VaultErrorCode::FinancialHistoryUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The side files go along with the database. A write-ahead log left from the previous case
    // would otherwise lie next to a new database of the same name.
    fs::remove(db());
    fs::remove(dir_ / "workspace.db-wal");
    fs::remove(dir_ / "workspace.db-shm");
    {
      Connection c = fixtures::open_keyed(db(), fixtures::test_key());
      fixtures::build_schema(c, row.version);
      insert_run(c, row.version, "run-b");
      insert_run(c, row.version, "run-a");
      row.damage(c);
    }
    // The result is a temporary that is gone at the end of this statement, so the connections
    // below do not compete with it.
    EXPECT_EQ(code_of(open()), row.code);
    // The version number and the schema are checked separately: a rollback that missed either the
    // stored number or a table already created would fail one of the two.
    EXPECT_EQ(stored_version(), row.version);
    Connection c = fixtures::open_keyed(db(), fixtures::test_key());
    EXPECT_TRUE(check_schema(c, "main", row.version).has_value());
    if (row.version == 1) {
      // Asks by name for a table that version 1 does not have, as direct evidence that none of the
      // new tables survived.
      EXPECT_EQ(query_integer(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'financial_history'"), 0);
    }
  }
}

// The accepted counterpart of the revised result at version 2 above: the same "{}" at revision 0
// migrates, so it is the revision that decides and not the content of the JSON.
TEST_F(MigrationTest, ARevisionZeroAloneIsAcceptedAtVersionTwo) {
  {
    Connection c = fixtures::open_keyed(db(), fixtures::test_key());
    fixtures::build_schema(c, 2);
    insert_run(c, 2, "run-b");
    insert_result(c, "run-b", "{}", 0);
  }
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
  EXPECT_EQ(query_integer(*opened, "SELECT financial_revision FROM runs WHERE run_id = 'run-b'"), 0);
}

class SchemaCheckTest : public ::testing::Test {
 protected:
  // Leaves the database empty; each test builds the schema it needs.
  void SetUp() override { connection_ = fixtures::open_keyed(dir_ / "workspace.db", fixtures::test_key()); }
  fixtures::TempDir dir_;
  Connection connection_;
};

TEST_F(SchemaCheckTest, VersionZeroMustBeEmpty) {
  EXPECT_TRUE(check_schema(connection_, "main", 0).has_value());
  // A single table of any shape is enough to make the database no longer count as version 0.
  exec(connection_, "CREATE TABLE anything(a)");
  EXPECT_EQ(code_of(check_schema(connection_, "main", 0)), VaultErrorCode::UnknownSchema);
}

TEST_F(SchemaCheckTest, EachVersionMatchesItsOwnReferenceOnly) {
  for (std::int64_t version = 1; version <= 7; ++version) {
    SCOPED_TRACE(version);
    Connection c = fixtures::open_keyed(dir_ / ("v" + std::to_string(version) + ".db"), fixtures::test_key());
    fixtures::build_schema(c, version);
    EXPECT_TRUE(check_schema(c, "main", version).has_value());
    // Compares with the neighbouring versions on both sides. Version 1 is thus also tried as the
    // empty version 0, and version 7 as 8, for which there is no reference.
    for (const std::int64_t other : {version - 1, version + 1}) {
      // Neighbouring numbers add up to 13 just for 6 and 7, so this skips that pair in both
      // directions.
      if (version + other == 13) continue;  // 6 and 7 differ only in the stored version
      EXPECT_EQ(code_of(check_schema(c, "main", other)), VaultErrorCode::UnknownSchema) << "as " << other;
    }
  }
  fixtures::build_schema(connection_, 7);
  // Numbers outside the known range give the same error as a mismatch, even on a database that is
  // a correct version 7.
  EXPECT_EQ(code_of(check_schema(connection_, "main", 8)), VaultErrorCode::UnknownSchema);
  EXPECT_EQ(code_of(check_schema(connection_, "main", -1)), VaultErrorCode::UnknownSchema);
}

TEST_F(SchemaCheckTest, AnyChangedOrAddedObjectIsUnknownButViewsAndRowsAreNot) {
  struct Row { const char* label; const char* change; bool passes; };
  // Each case makes one change to a correct version 7 schema. A view and ordinary rows pass, even
  // rows whose content makes no sense, because the check looks at the structure. The final case
  // has the same columns and keys as the real table but another CREATE text, so matching columns
  // are not enough to pass.
  const std::vector<Row> rows = {
      {"a view", "CREATE VIEW run_ids AS SELECT run_id FROM runs", true},
      {"rows in the tables",
       "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
       "VALUES ('r', 'x', 'not json', 'odd', 0, 1)",
       true},
      {"an extra index", "CREATE INDEX runs_by_root ON runs(root)", false},
      {"an extra table", "CREATE TABLE notes(a)", false},
      {"a missing table", "DROP TABLE idempotency_bindings", false},
      {"a renamed column", "ALTER TABLE mappings RENAME COLUMN version TO ver", false},
      {"an added column", "ALTER TABLE mappings ADD COLUMN extra TEXT", false},
      {"a dropped trigger", "DROP TRIGGER runs_creation_ordinal_is_immutable", false},
      {"an extra trigger", "CREATE TRIGGER audit AFTER INSERT ON runs BEGIN SELECT 1; END", false},
      // Only SQLite's exact "sqlite_" prefix is its own; LIKE would have let these pass.
      {"a trigger named sqliteX", "CREATE TRIGGER sqliteX AFTER INSERT ON runs BEGIN SELECT 1; END", false},
      {"an index named sqliteXindex", "CREATE INDEX sqliteXindex ON runs(root)", false},
      {"a table named sqlitextra", "CREATE TABLE sqlitextra(a)", false},
      {"the same columns written differently",
       "DROP TABLE mappings; CREATE TABLE mappings (run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE, "
       "mapping_id TEXT NOT NULL, version TEXT NOT NULL, PRIMARY KEY (run_id, mapping_id))",
       false},
  };
  // Numbers the files, so each case begins with a fresh schema and no change carries over into the
  // next.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Connection c = fixtures::open_keyed(dir_ / ("case" + std::to_string(n++) + ".db"), fixtures::test_key());
    fixtures::build_schema(c, 7);
    exec(c, row.change);
    const auto checked = check_schema(c, "main", 7);
    if (row.passes) {
      // The message is printed on failure to show which object the check objected to.
      EXPECT_TRUE(checked.has_value()) << checked.error().debug_text();
    } else {
      EXPECT_EQ(code_of(checked), VaultErrorCode::UnknownSchema);
    }
  }
}

TEST_F(SchemaCheckTest, AnAttachedSourceIsGatedByVersionThenChecked) {
  struct Row { const char* label; std::int64_t version; const char* change; std::optional<VaultErrorCode> code; };
  // The version is judged first: 5 is too old for a backup source and 8 is newer than this schema,
  // and each has its own code. Versions 6 and 7 go on to the comparison with their own reference,
  // and then to the references between rows.
  const std::vector<Row> rows = {
      {"version 7", 7, "", std::nullopt},
      {"version 6 is compared with its own reference", 6, "", std::nullopt},
      {"version 5", 5, "", VaultErrorCode::IncompatibleBackupSchema},
      {"version 8", 8, "", VaultErrorCode::FutureSchema},
      {"version 6 with an extra index", 6, "CREATE INDEX extra ON runs(root)", VaultErrorCode::UnknownSchema},
      {"a dangling reference", 7,
       "PRAGMA foreign_keys = OFF; INSERT INTO mappings(run_id, mapping_id, version) VALUES ('none', 'm', 'v')",
       VaultErrorCode::Integrity},
  };
  fixtures::build_schema(connection_, 7);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path source = dir_ / ("source" + std::to_string(n++) + ".db");
    {
      // The source has a different key from the main database, so attaching works just when the
      // source's key is passed along. The scope closes this connection before the file is
      // attached.
      Connection c = fixtures::open_keyed(source, fixtures::test_key(3));
      // There are scripts up to version 7. For version 8 the file is built as 7, and the next line
      // stamps the higher number on it.
      fixtures::build_schema(c, std::min<std::int64_t>(row.version, 7));
      if (row.version > 7) exec(c, "PRAGMA user_version = " + std::to_string(row.version));
      // The dangling row is inserted with foreign keys switched off, since SQLite would refuse it
      // otherwise; the check has to find it afterwards by itself.
      exec(c, row.change);
    }
    const platform::SecretString key = key_text(fixtures::test_key(3));
    // Path and key are bound as parameters, so neither needs quoting and the key does not become
    // part of the SQL text.
    ASSERT_TRUE(execute_statement(connection_, "ATTACH DATABASE ?1 AS source KEY ?2",
                                  {SqlParameter::text(source.native()), SqlParameter::text(key.view())})
                    .has_value());
    const auto checked = check_attached_source(connection_, 7);
    // The expected code is nullopt for the two cases that pass.
    EXPECT_EQ(code_of(checked), row.code);
    // Frees the name source, which the next case attaches again.
    exec(connection_, "DETACH DATABASE source");
  }
}

TEST_F(SchemaCheckTest, TheSchemaRefusesBadRowsWithItsMessages) {
  fixtures::build_schema(connection_, 7);
  // SQLite enforces references on a connection just while this is on, and the case "binding of no
  // run" relies on it.
  exec(connection_, "PRAGMA foreign_keys = ON");
  // The cases below lean on this row: its ordinal 1 is the one repeated, and its root ROOT1 is the
  // one a binding must match.
  exec(connection_,
       "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
       "VALUES ('run-1', 'ROOT1', '{}', 'prepared', 0, 1)");
  // Has the length and lower-case digits that the final valid event is accepted with, so the
  // upper-case case differs from it in letter case alone.
  const std::string commitment(64, 'a');
  struct Row { const char* label; std::string sql; std::string message; };
  // The message tells which rule answered. For a binding of an unknown run that must be the
  // foreign key: the root comparison has no run to compare with and has to let the row through to
  // it.
  const std::vector<Row> rows = {
      {"ordinal 0", "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
                    "VALUES ('run-2', 'R', '{}', 'prepared', 0, 0)",
       "runs.creation_ordinal must be positive"},
      {"changed ordinal", "UPDATE runs SET creation_ordinal = 5", "runs.creation_ordinal is immutable"},
      {"repeated ordinal", "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
                           "VALUES ('run-2', 'R', '{}', 'prepared', 0, 1)",
       "UNIQUE constraint failed: runs.creation_ordinal"},
      {"binding of another root", "INSERT INTO idempotency_bindings VALUES ('OTHER', 'k', 'c', 'run-1')",
       "idempotency binding root mismatch"},
      {"binding of no run", "INSERT INTO idempotency_bindings VALUES ('ROOT1', 'k', 'c', 'run-9')",
       "FOREIGN KEY constraint failed"},
      {"upper-case commitment", "INSERT INTO control_events(run_id, generation, sequence, kind, wire, result_commitment) "
                                "VALUES ('run-1', 1, 0, 'completed', x'01', '" + std::string(64, 'A') + "')",
       "CHECK constraint failed"},
      {"started with a commitment", "INSERT INTO control_events(run_id, generation, sequence, kind, wire, "
                                    "result_commitment) VALUES ('run-1', 1, 0, 'started', x'01', '" + commitment + "')",
       "CHECK constraint failed"},
      {"generation 0", "INSERT INTO control_events(run_id, generation, sequence, kind, wire) "
                       "VALUES ('run-1', 0, 0, 'started', x'01')",
       "CHECK constraint failed"},
      {"wire as text", "INSERT INTO control_events(run_id, generation, sequence, kind, wire) "
                       "VALUES ('run-1', 1, 0, 'started', 'abc')",
       "CHECK constraint failed"},
      {"empty wire", "INSERT INTO control_events(run_id, generation, sequence, kind, wire) "
                     "VALUES ('run-1', 1, 0, 'started', x'')",
       "CHECK constraint failed"},
      {"unknown action", "INSERT INTO financial_history VALUES ('run-1', 1, 0, 's', 'a', 'approve', 0)",
       "CHECK constraint failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto ran = execute_statement(connection_, row.sql);
    ASSERT_FALSE(ran.has_value());
    // Looks for a part of the message, because SQLite adds the failing constraint after the words
    // "CHECK constraint failed".
    EXPECT_NE(ran.error().message.find(row.message), std::string::npos) << ran.error().message;
    // The schema's own trigger messages and SQLite's constraint errors end in the same public
    // code.
    EXPECT_EQ(map_database_error(ran.error()).code(), VaultErrorCode::Database);
  }

  // What the schema allows: re-setting the same ordinal, a valid event and its acknowledgement.
  EXPECT_TRUE(execute_statement(connection_, "UPDATE runs SET creation_ordinal = 1").has_value());
  EXPECT_TRUE(execute_statement(connection_,
                                "INSERT INTO control_events(run_id, generation, sequence, kind, wire, result_commitment) "
                                "VALUES ('run-1', 1, 0, 'completed', x'01', '" + commitment + "')")
                  .has_value());
  // The stored event has sequence 0. Acknowledging 3 is refused, acknowledging its own sequence is
  // allowed.
  EXPECT_FALSE(execute_statement(connection_, "UPDATE control_events SET acknowledged_sequence = 3").has_value());
  EXPECT_TRUE(execute_statement(connection_, "UPDATE control_events SET acknowledged_sequence = sequence").has_value());
}

}  // namespace
}  // namespace ledgrove::vault
