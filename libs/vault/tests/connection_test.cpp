/*
 * Exercises how an encrypted workspace database is keyed, opened, migrated, checked and
 * checkpointed, using real files in a temporary directory. Two table-driven tests cover the pure
 * text helpers; the rest share a fixture whose open() passes a recording copier, so a test can
 * tell whether a pre-migration copy was made and from which stored version. Several tests compare
 * the raw bytes of the file before and after a refused open. Connections are scoped so that they
 * close before the file is read, copied or opened again.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sql/connection.hpp"
#include "sql/schema.hpp"
#include "support/file_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::exec;
using fixtures::query_integer;
using fixtures::query_text;

using fixtures::file_bytes;

// Flips bits in one byte in place. XOR with a nonzero mask changes the byte whatever it held, so
// the damage cannot turn out to be a no-op. The in and out modes together keep the rest of the
// file, where out alone would truncate it.
void patch_byte(const fs::path& path, std::streamoff offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(offset);
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  // The read moved the position one byte on, and a file stream needs a seek between reading and
  // writing, so this returns to the same byte.
  file.seekp(offset);
  file.write(&byte, 1);
}

TEST(KeyTextTest, DigitsAreLowercaseHighHalfFirst) {
  WorkspaceKey zeros{};
  WorkspaceKey ones{};
  ones.fill(0xff);
  const WorkspaceKey counting = fixtures::test_key(0);
  struct Row { const char* label; WorkspaceKey key; std::string digits; };
  const std::vector<Row> rows = {
      {"zeros", zeros, std::string(64, '0')},
      {"ones", ones, std::string(64, 'f')},
      {"counting", counting, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(hex_encode_key(row.key), row.digits);
    EXPECT_EQ(key_text(row.key), "x'" + row.digits + "'");
    // 64 hex digits for 32 key bytes, plus the x and two quotes, make 67.
    EXPECT_EQ(key_text(row.key).size(), 67u);
  }
}

TEST(CipherVersionTest, GateNeedsTwoNumbersAndAtLeastFourTwo) {
  struct Row { std::string_view text; bool supported; };
  // The parts compare as whole numbers, not as a decimal: 4.10 passes because 10 is at least 2.
  // Text after a second dot is ignored, so "4.5.5 community" passes, while "4.2 beta" fails
  // because its second part is not purely a number. One leading plus is accepted, and a part above
  // 4294967295 is refused rather than wrapped.
  const std::vector<Row> rows = {
      {"4.2.0", true},      {"4.5.5 community", true}, {"5.0", true},     {"4.10", true},
      {"+4.+2", true},      {"4.2", true},             {"10.0.0", true},  {"4.1.0", false},
      {"3.99", false},      {"4", false},              {"", false},       {"4.", false},
      {".2", false},        {"4.x", false},            {"4.2 beta", false}, {"-4.2", false},
      {"4.4294967296", false}, {"4294967296.0", false}, {"4294967295.0", true}, {"++4.2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_supported_cipher_version(row.text), row.supported);
  }
}

class WorkspaceOpenTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "workspace.db"; }
  // Opens db() and records copier calls in copies_, which accumulates over the whole test, so
  // later counts include earlier opens.
  VaultResult<Connection> open(const WorkspaceKey& key = fixtures::test_key()) {
    return open_workspace_database(db(), key, fixtures::recording_copier(copies_));
  }
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
};

TEST_F(WorkspaceOpenTest, TheLinkedLibraryIsSqlCipherFourFiveFive) {
  Connection connection = fixtures::open_keyed(db(), fixtures::test_key());
  // The trailing space is part of the match, so a version such as 4.5.50 would not pass.
  EXPECT_EQ(query_text(connection, "PRAGMA cipher_version").substr(0, 6), "4.5.5 ");
  // SQLITE_VERSION comes from the header at compile time and the query asks the library at run
  // time, so this catches a header and library that differ.
  EXPECT_EQ(query_text(connection, "SELECT sqlite_version()"), SQLITE_VERSION);
  EXPECT_TRUE(check_cipher_version(connection).has_value());
}

TEST_F(WorkspaceOpenTest, ANewOrEmptyFileIsCreatedAtSevenWithoutACopy) {
  struct Row { const char* label; bool empty_file; };
  for (const Row row : {Row{"no file", false}, Row{"zero-length file", true}}) {
    SCOPED_TRACE(row.label);
    // The previous row's connection was destroyed at the end of its iteration, so the file is no
    // longer open here. On the first pass there is nothing to remove, which is not an error.
    fs::remove(db());
    if (row.empty_file) std::ofstream(db()).close();
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    EXPECT_EQ(query_integer(*opened, "PRAGMA user_version"), 7);
    EXPECT_EQ(query_text(*opened, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_integer(*opened, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_integer(*opened, "PRAGMA busy_timeout"), kBusyTimeoutMs);
    EXPECT_EQ(query_integer(*opened, "PRAGMA secure_delete"), 1);
    // 2 is SQLite's FULL level.
    EXPECT_EQ(query_integer(*opened, "PRAGMA synchronous"), 2);
    EXPECT_EQ(copies_.count, 0);
  }
  // The file is encrypted: no SQLite header in the clear.
  EXPECT_NE(file_bytes(db()).substr(0, 15), "SQLite format 3");
}

TEST_F(WorkspaceOpenTest, AnOlderWorkspaceIsCopiedThenMigratedAndASevenIsNot) {
  fixtures::create_database(db(), fixtures::test_key(), 5);
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    EXPECT_EQ(query_integer(*opened, "PRAGMA user_version"), 7);
  }
  EXPECT_EQ(copies_.count, 1);
  // The copier receives the version stored before migration, 5, not the target 7.
  EXPECT_EQ(copies_.version, 5);

  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(copies_.count, 1);  // at 7 nothing is copied
}

TEST_F(WorkspaceOpenTest, MigrationNeedsAWorkingCopier) {
  fixtures::create_database(db(), fixtures::test_key(), 4);
  const std::string before = file_bytes(db());
  // An empty copier stops the migration with RecoveryCopy, whereas an error returned by a working
  // copier, as below, reaches the caller unchanged.
  EXPECT_EQ(code_of(open_workspace_database(db(), fixtures::test_key(), PreMigrationCopier())),
            VaultErrorCode::RecoveryCopy);
  const PreMigrationCopier failing = [](Connection&, const fs::path&, KeyView,
                                        std::int64_t) -> VaultResult<fs::path> {
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  };
  EXPECT_EQ(code_of(open_workspace_database(db(), fixtures::test_key(), failing)),
            VaultErrorCode::InvalidRecoveryDestination);
  // Neither failed attempt may have begun migrating, so the file still matches byte for byte.
  EXPECT_EQ(file_bytes(db()), before);
}

TEST_F(WorkspaceOpenTest, RefusedFilesAreLeftUntouched) {
  struct Row {
    const char* label;
    std::int64_t version;  // stored user_version
    bool wrong_key;
    VaultErrorCode code;
  };
  const std::vector<Row> rows = {
      {"future version 8", 8, false, VaultErrorCode::FutureSchema},
      {"future version 100", 100, false, VaultErrorCode::FutureSchema},
      {"negative version", -1, false, VaultErrorCode::UnknownSchema},
      {"another key", 7, true, VaultErrorCode::Database},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(db());
    {
      Connection connection = fixtures::open_keyed(db(), fixtures::test_key());
      fixtures::build_schema(connection, 7);
      // Stamped after the version 7 schema is built, so just the stored number differs between
      // rows and the refusal rests on it, or on the key in the last row.
      exec(connection, "PRAGMA user_version = " + std::to_string(row.version));
    }
    const std::string before = file_bytes(db());
    EXPECT_EQ(code_of(open(row.wrong_key ? fixtures::test_key(9) : fixtures::test_key())), row.code);
    EXPECT_EQ(file_bytes(db()), before);
    // A refused open must not leave a write-ahead log beside the file either.
    EXPECT_FALSE(fs::exists(dir_ / "workspace.db-wal"));
  }
  EXPECT_EQ(copies_.count, 0);
}

TEST_F(WorkspaceOpenTest, APlainSqliteFileOrABadPathIsADatabaseError) {
  {
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &plain), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE x(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(plain);
  }
  EXPECT_EQ(code_of(open()), VaultErrorCode::Database);

  // A missing parent directory, a name that is not valid UTF-8, and a name with an embedded NUL.
  // The explicit length 7 keeps the NUL in the string; read as a C string, the path would end at
  // "nul".
  const std::vector<fs::path> bad = {dir_ / "missing" / "workspace.db", dir_ / "caf\xff.db",
                                     fs::path(std::string("nul\0.db", 7))};
  for (const fs::path& path : bad) {
    SCOPED_TRACE(path.native());
    EXPECT_EQ(code_of(open_workspace_database(path, fixtures::test_key(), fixtures::recording_copier(copies_))),
              VaultErrorCode::Database);
  }
}

TEST_F(WorkspaceOpenTest, DamagedPagesOrDanglingReferencesFailTheIntegrityCheck) {
  ASSERT_TRUE(open().has_value());
  fs::copy_file(db(), dir_ / "good.db");

  // 4096 * 3 + 700 is 12988, which falls in the fourth page (bytes 12288 to 16383) when pages are
  // 4096 bytes.
  patch_byte(db(), 4096 * 3 + 700);  // inside a table's page, past page 1's schema
  EXPECT_EQ(code_of(open()), VaultErrorCode::Integrity);

  fs::copy_file(dir_ / "good.db", db(), fs::copy_options::overwrite_existing);
  {
    Connection connection = fixtures::open_keyed(db(), fixtures::test_key());
    // With enforcement on, the insert below would be rejected, since no run has that id.
    exec(connection, "PRAGMA foreign_keys = OFF");
    exec(connection,
         "INSERT INTO sources(run_id, source_id, role, root, establishment, account_id) "
         "VALUES ('no-such-run', 's', 'erp', 'r', 'e', 'a')");
    // SQLite's integrity_check does not look at foreign keys, so it passes here;
    // check_database_integrity has to find the dangling row by another route.
    EXPECT_EQ(query_text(connection, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(code_of(check_database_integrity(connection)), VaultErrorCode::Integrity);
  }
  EXPECT_EQ(code_of(open()), VaultErrorCode::Integrity);
}

TEST_F(WorkspaceOpenTest, CheckpointNeverWaitsAndRestoresTheBusyTimeout) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  exec(*opened, "CREATE TEMP TABLE scratch(a)");  // no schema change to the workspace itself
  exec(*opened, "PRAGMA busy_timeout = 1234");

  Connection other = fixtures::open_keyed(db(), fixtures::test_key());
  // Takes the write lock at once and holds it through the first checkpoint.
  exec(other, "BEGIN IMMEDIATE");
  exec(other, "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
              "VALUES ('r', 'x', '{}', 'prepared', 0, 1)");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(checkpoint_connection(*opened).has_value());
  // The limit is below the 1234 ms timeout set above, so a checkpoint that waited out that timeout
  // would fail here. Being blocked by the writer still counts as success.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(query_integer(*opened, "PRAGMA busy_timeout"), 1234);
  exec(other, "ROLLBACK");

  // Repeated with the write lock released, so the timeout is checked on both the contended and the
  // free path.
  EXPECT_TRUE(checkpoint_connection(*opened).has_value());
  EXPECT_EQ(query_integer(*opened, "PRAGMA busy_timeout"), 1234);
}

TEST_F(WorkspaceOpenTest, ReopenAndCheckComparesTheStoredVersion) {
  fixtures::create_database(db(), fixtures::test_key(), 5);
  EXPECT_TRUE(reopen_and_check(db(), fixtures::test_key(), 5).has_value());
  const std::string before = file_bytes(db());
  // A readable file with the wrong version gives RecoveryCopy, while a key that cannot read it
  // gives Database. The bytes compared below show that neither failure migrates or rewrites the
  // file.
  EXPECT_EQ(code_of(reopen_and_check(db(), fixtures::test_key(), 6)), VaultErrorCode::RecoveryCopy);
  EXPECT_EQ(code_of(reopen_and_check(db(), fixtures::test_key(7), 5)), VaultErrorCode::Database);
  EXPECT_EQ(file_bytes(db()), before);
}

}  // namespace
}  // namespace ledgrove::vault
