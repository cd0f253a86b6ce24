#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sql/schema.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "support/user_fixtures.hpp"
#include "support/file_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/workspace_internal.hpp"
#include "backup/backup_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::exec;
using fixtures::query_integer;
using fixtures::query_text;

using fixtures::file_bytes;
using fixtures::names_in;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What a database holds, in a form two databases can be compared by.
std::string contents_of(Connection& connection) {
  return query_text(connection,
                    "SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), '|') FROM "
                    "(SELECT * FROM sqlite_master ORDER BY type, name)") +
         "#" + query_text(connection, "SELECT group_concat(run_id || ':' || state, '|') FROM runs");
}

// A workspace made by an older program: the schema of `version` and one run.
void create_old_workspace(const fs::path& path, const WorkspaceKey& key, std::int64_t version) {
  fixtures::create_database(path, key, version);
  Connection connection = fixtures::open_keyed(path, key);
  exec(connection,
       "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) VALUES ('run-1', '" +
           std::string(fixtures::kRoot) + "', '" + fixtures::manifest_json("run-1") + "', 'prepared', 0, 1)");
}

class WorkspaceStartTest : public ::testing::Test {
 protected:
  fs::path folder() const { return user_.scratch(); }
  fs::path db() const { return folder() / "workspace.db"; }
  fs::path key_file() const { return folder() / "workspace.key"; }
  fs::path recovery() const { return folder() / "recovery"; }

  WorkspaceKey stored_key() {
    auto key = read_key_file(key_file());
    EXPECT_TRUE(key.has_value()) << key.error().debug_text();
    return key.value_or(WorkspaceKey{});
  }

  fixtures::IsolatedUser user_;
};

TEST_F(WorkspaceStartTest, AnEmptyFolderGetsAKeyFileAndADatabaseUnderThatKey) {
  {
    auto vault = open_or_create_workspace(folder());
    ASSERT_TRUE(vault.has_value()) << vault.error().debug_text();
    EXPECT_EQ(vault->database_path(), db());
  }
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"workspace.db", "workspace.key"}));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  {
    Connection connection = fixtures::open_keyed(db(), stored_key());
    EXPECT_EQ(query_integer(connection, "PRAGMA user_version"), 7);
  }

  // The next start reads the same key and leaves it as it was.
  const std::string key_bytes = file_bytes(key_file());
  ASSERT_TRUE(open_or_create_workspace(folder()).has_value());
  EXPECT_EQ(file_bytes(key_file()), key_bytes);
  EXPECT_FALSE(fs::exists(recovery()));
}

TEST_F(WorkspaceStartTest, ADatabaseWithoutItsKeyFileIsNeverTouched) {
  create_old_workspace(db(), fixtures::test_key(), 7);
  const std::string before = file_bytes(db());
  EXPECT_EQ(code_of(open_or_create_workspace(folder())), VaultErrorCode::KeyMissing);
  EXPECT_EQ(file_bytes(db()), before);
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"workspace.db"});
}

TEST_F(WorkspaceStartTest, AKeyFileAloneGetsANewDatabaseWithoutACopy) {
  ASSERT_TRUE(write_key_file(key_file(), fixtures::test_key(4)).has_value());
  const std::string key_bytes = file_bytes(key_file());
  ASSERT_TRUE(open_or_create_workspace(folder()).has_value());
  EXPECT_EQ(file_bytes(key_file()), key_bytes);
  Connection connection = fixtures::open_keyed(db(), fixtures::test_key(4));
  EXPECT_EQ(query_integer(connection, "PRAGMA user_version"), 7);
  EXPECT_EQ(query_integer(connection, "SELECT COUNT(*) FROM runs"), 0);
  EXPECT_FALSE(fs::exists(recovery()));
}

TEST_F(WorkspaceStartTest, AnUnusableKeyFileStopsTheStart) {
  struct Row {
    const char* label;
    bool with_database;
    bool other_user;  // the key file was protected by someone else
    VaultErrorCode code;
  };
  const std::vector<Row> rows = {
      {"damaged key file, no database", false, false, VaultErrorCode::KeyStore},
      {"damaged key file and a database", true, false, VaultErrorCode::KeyStore},
      {"another user's key file and a database", true, true, VaultErrorCode::KeyProtection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(folder());
    fs::create_directory(folder());
    if (row.other_user) {
      user_.switch_user();
      ASSERT_TRUE(write_key_file(key_file(), fixtures::test_key()).has_value());
      user_.switch_back();
    } else {
      std::ofstream(key_file()) << "WSKEY001 but nothing that fits";
    }
    if (row.with_database) create_old_workspace(db(), fixtures::test_key(), 5);
    const std::string before = row.with_database ? file_bytes(db()) : "";
    EXPECT_EQ(code_of(open_or_create_workspace(folder())), row.code);
    if (row.with_database) {
      EXPECT_EQ(file_bytes(db()), before);
    }
    EXPECT_FALSE(fs::exists(db()) && !row.with_database);
    EXPECT_FALSE(fs::exists(recovery()));
  }
}

TEST_F(WorkspaceStartTest, AnOlderWorkspaceLeavesOneVerifiedCopyBehind) {
  const WorkspaceKey key = fixtures::test_key(6);
  ASSERT_TRUE(write_key_file(key_file(), key).has_value());
  create_old_workspace(db(), key, 5);
  std::string before;
  {
    Connection connection = fixtures::open_keyed(db(), key);
    before = contents_of(connection);
  }

  const std::uint64_t earliest = nanoseconds_since_epoch().value_or(0);
  {
    auto vault = open_or_create_workspace(folder());
    ASSERT_TRUE(vault.has_value()) << vault.error().debug_text();
  }
  const std::uint64_t latest = nanoseconds_since_epoch().value_or(0);

  const std::set<std::string> copies = names_in(recovery());
  ASSERT_EQ(copies.size(), 1u);
  const std::string name = *copies.begin();
  std::smatch digits;
  ASSERT_TRUE(std::regex_match(name, digits, std::regex("pre-migration-v5-([1-9][0-9]*)\\.db"))) << name;
  const std::uint64_t stamp = std::stoull(digits[1].str());
  EXPECT_GE(stamp, earliest);
  EXPECT_LE(stamp, latest);
  EXPECT_EQ(mode_of(recovery()), 0700u);

  EXPECT_TRUE(reopen_and_check(recovery() / name, key, 5).has_value());
  {
    Connection copy = fixtures::open_keyed(recovery() / name, key);
    EXPECT_EQ(query_integer(copy, "PRAGMA user_version"), 5);
    EXPECT_EQ(contents_of(copy), before);
  }
  {
    Connection workspace = fixtures::open_keyed(db(), key);
    EXPECT_EQ(query_integer(workspace, "PRAGMA user_version"), 7);
    EXPECT_EQ(query_integer(workspace, "SELECT COUNT(*) FROM runs"), 1);
  }

  // Once at 7, later starts copy nothing.
  ASSERT_TRUE(open_or_create_workspace(folder()).has_value());
  EXPECT_EQ(names_in(recovery()), copies);
}

// A workspace whose migration can never succeed: a result revised before version 3.
void create_unmigratable_workspace(const fs::path& path, const WorkspaceKey& key) {
  fixtures::create_database(path, key, 2);
  Connection connection = fixtures::open_keyed(path, key);
  exec(connection, "INSERT INTO runs(run_id, root, manifest_json, state, revision) VALUES ('run-1', '" +
                       std::string(fixtures::kRoot) + "', '" + fixtures::manifest_json("run-1") + "', 'completed', 1)");
  exec(connection, "INSERT INTO revisions(run_id, revision, result_json) VALUES ('run-1', 1, '{}')");
}

TEST_F(WorkspaceStartTest, RefusedStartsKeepOneCopyPerState) {
  const WorkspaceKey key = fixtures::test_key(9);
  ASSERT_TRUE(write_key_file(key_file(), key).has_value());
  create_unmigratable_workspace(db(), key);

  std::set<std::string> first;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    EXPECT_EQ(code_of(open_or_create_workspace(folder())), VaultErrorCode::FinancialHistoryUnavailable);
    const std::set<std::string> copies = names_in(recovery());
    ASSERT_EQ(copies.size(), 1u);
    if (start == 1) first = copies;
    EXPECT_EQ(copies, first);
  }
  const fs::path kept = recovery() / *first.begin();
  EXPECT_TRUE(reopen_and_check(kept, key, 2).has_value());

  // Another state of the same version is another copy; the first stays as it was.
  const std::string kept_bytes = file_bytes(kept);
  {
    Connection connection = fixtures::open_keyed(db(), key);
    exec(connection, "INSERT INTO runs(run_id, root, manifest_json, state, revision) VALUES ('run-2', '" +
                         std::string(fixtures::kRoot) + "', '" + fixtures::manifest_json("run-2") + "', 'prepared', 0)");
  }
  EXPECT_EQ(code_of(open_or_create_workspace(folder())), VaultErrorCode::FinancialHistoryUnavailable);
  EXPECT_EQ(code_of(open_or_create_workspace(folder())), VaultErrorCode::FinancialHistoryUnavailable);
  std::set<std::string> copies = names_in(recovery());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies.contains(*first.begin()));
  EXPECT_EQ(file_bytes(kept), kept_bytes);

  // A kept copy that no longer opens stands for nothing: the state it held is copied again.
  for (const std::string& name : copies) {
    if (name != *first.begin()) fixtures::write_text(recovery() / name, "not a database");
  }
  EXPECT_EQ(code_of(open_or_create_workspace(folder())), VaultErrorCode::FinancialHistoryUnavailable);
  EXPECT_EQ(names_in(recovery()).size(), 3u);
  EXPECT_EQ(code_of(open_or_create_workspace(folder())), VaultErrorCode::FinancialHistoryUnavailable);
  EXPECT_EQ(names_in(recovery()).size(), 3u);
}

TEST_F(WorkspaceStartTest, ACurrentOrEmptyDatabaseGetsNoCopy) {
  struct Row {
    const char* label;
    bool empty_file;
  };
  for (const Row row : {Row{"version 7", false}, Row{"zero bytes", true}}) {
    SCOPED_TRACE(row.label);
    fs::remove_all(folder());
    fs::create_directory(folder());
    ASSERT_TRUE(write_key_file(key_file(), fixtures::test_key()).has_value());
    if (row.empty_file) {
      std::ofstream(db()).close();
    } else {
      create_old_workspace(db(), fixtures::test_key(), 7);
    }
    auto vault = open_or_create_workspace(folder());
    ASSERT_TRUE(vault.has_value()) << vault.error().debug_text();
    EXPECT_FALSE(fs::exists(recovery()));
  }
}

TEST_F(WorkspaceStartTest, AFailingExportLeavesNoCopyAndTheWorkspaceAtItsVersion) {
  const WorkspaceKey key = fixtures::test_key(8);
  ASSERT_TRUE(write_key_file(key_file(), key).has_value());
  create_old_workspace(db(), key, 5);
  const std::string before = file_bytes(db());
  {
    // The workspace file is only read; the copy cannot grow past its first bytes.
    fixtures::FileSizeLimit limit(4096);
    const auto outcome = code_of(open_or_create_workspace(folder()));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome == VaultErrorCode::Database || *outcome == VaultErrorCode::DiskFull)
        << to_text(*outcome);
  }
  EXPECT_EQ(names_in(recovery()), std::set<std::string>{});
  EXPECT_EQ(file_bytes(db()), before);
  {
    Connection connection = fixtures::open_keyed(db(), key);
    EXPECT_EQ(query_integer(connection, "PRAGMA user_version"), 5);
  }

  // Nothing was left half done: with room again the same start succeeds.
  ASSERT_TRUE(open_or_create_workspace(folder()).has_value());
  EXPECT_EQ(names_in(recovery()).size(), 1u);
}

TEST_F(WorkspaceStartTest, RacingCreatorsEndWithOneKey) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(folder());
    fs::create_directory(folder());
    constexpr int kCreators = 4;
    std::vector<VaultResult<WorkspaceKey>> keys(kCreators, std::unexpected(VaultError(VaultErrorCode::KeyStore)));
    std::latch start(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
      creators.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[static_cast<std::size_t>(i)] = detail::create_workspace_key(key_file());
      });
    }
    for (std::thread& creator : creators) creator.join();
    const WorkspaceKey on_disk = stored_key();
    for (const auto& key : keys) {
      ASSERT_TRUE(key.has_value()) << key.error().debug_text();
      EXPECT_EQ(*key, on_disk);
    }
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"workspace.key"});
  }
}

// --- the copy on its own ---------------------------------------------------------------------------

class VerifiedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_old_workspace(dir_ / "workspace.db", key_, 5);
    connection_ = fixtures::open_keyed(dir_ / "workspace.db", key_);
  }
  fixtures::TempDir dir_;
  WorkspaceKey key_ = fixtures::test_key(2);
  Connection connection_;
};

TEST_F(VerifiedCopyTest, ACopyIsPlacedOnlyUnderAFreeNameInAFolder) {
  std::ofstream(dir_ / "taken.db") << "theirs";
  std::ofstream(dir_ / "a-file") << "x";
  fs::create_symlink(dir_ / "nowhere", dir_ / "link.db");

  struct Row {
    const char* label;
    fs::path destination;
    std::optional<VaultErrorCode> code;
  };
  const std::vector<Row> rows = {
      {"a free name", dir_ / "copy.db", std::nullopt},
      {"a taken name", dir_ / "taken.db", VaultErrorCode::InvalidRecoveryDestination},
      {"a dangling link", dir_ / "link.db", VaultErrorCode::InvalidRecoveryDestination},
      {"a missing folder", dir_ / "missing" / "copy.db", VaultErrorCode::InvalidRecoveryDestination},
      {"below a file", dir_ / "a-file" / "copy.db", VaultErrorCode::InvalidRecoveryDestination},
      {"a name that is not UTF-8", dir_ / "co\xffpy.db", VaultErrorCode::InvalidRecoveryDestination},
      {"no folder at all", "copy.db", VaultErrorCode::InvalidRecoveryDestination},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::set<std::string> before = names_in(dir_.path());
    EXPECT_EQ(code_of(write_verified_copy(connection_, row.destination, key_, 5)), row.code);
    std::set<std::string> expected = before;
    if (!row.code) expected.insert(row.destination.filename().string());
    EXPECT_EQ(names_in(dir_.path()), expected);  // no hidden name left behind
  }
  EXPECT_EQ(file_bytes(dir_ / "taken.db"), "theirs");
  EXPECT_TRUE(reopen_and_check(dir_ / "copy.db", key_, 5).has_value());
  // The workspace connection is usable afterwards: the copy was detached.
  EXPECT_EQ(query_integer(connection_, "SELECT COUNT(*) FROM pragma_database_list"), 1);
}

TEST_F(VerifiedCopyTest, TheRecoveryFolderMustBeAPrivateFolder) {
  const fs::path database = dir_ / "workspace.db";
  const fs::path recovery = dir_ / "recovery";
  fs::create_directory(dir_ / "elsewhere");
  struct Row {
    const char* label;
    std::function<void()> setup;
    fs::path database;
    VaultErrorCode code;
  };
  const std::vector<Row> rows = {
      {"no folder for the database", [] {}, "workspace.db", VaultErrorCode::InvalidRecoveryDestination},
      {"recovery is a file", [&] { std::ofstream(recovery) << "x"; }, database, VaultErrorCode::RecoveryCopy},
      {"recovery is a link", [&] { fs::create_symlink(dir_ / "elsewhere", recovery); }, database,
       VaultErrorCode::KeyStore},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(recovery);
    row.setup();
    EXPECT_EQ(code_of(make_pre_migration_copy(connection_, row.database, key_, 5)), row.code);
    EXPECT_EQ(names_in(dir_ / "elsewhere"), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace ledgrove::vault
