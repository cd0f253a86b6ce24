// A backup taken while the workspace file is no longer the one at its name (moved aside, replaced
// by an older copy of itself or by someone else's file): the backup's own connection, which finds
// the store by that name, must leave the name and everything beside it alone, and the store must
// go on committing into its own file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/file_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "sql/connection.hpp"
#include "sql/file_identity.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::file_bytes;
using fixtures::names_in;

// Every entry of a folder with the SHA-256 of its bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder))
    contents[entry.path().filename().string()] = contracts::sha256_hex(file_bytes(entry.path()));
  return contents;
}

// How many of the five runs the tests commit the store holds.
std::int64_t runs_kept(Vault& vault) {
  return fixtures::integer_locked(
      vault, "SELECT COUNT(*) FROM runs WHERE run_id IN ('run-a', 'run-b', 'run-c', 'run-d', 'run-e')");
}

struct Workspace {
  fixtures::TempDir dir;
  fixtures::CopyCalls copies;
  std::optional<Vault> vault;

  fs::path folder() const { return dir / "workspace"; }
  fs::path database() const { return folder() / "workspace.db"; }
  fs::path aside() const { return dir / "workspace.db.aside"; }
  fs::path out() const { return dir / "out"; }

  void open() {
    auto opened = open_vault(folder(), fixtures::test_key(), fixtures::recording_copier(copies));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault.emplace(std::move(*opened));
  }
  void commit(const std::string& run_id) {
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault, fixtures::completed_snapshot(run_id))));
  }
};

// What is done to the workspace's name while the store stays open on its file; answers the file
// to put back under the name before the store is opened again (none: the name is left as it is).
using Change = std::function<std::optional<fs::path>(Workspace&)>;

TEST(BackupOfAMovedStore, TouchesNothingAtTheNameUnlessItIsTheStoresOwnFile) {
  struct Row {
    const char* name;
    Change change;
    std::optional<VaultErrorCode> answer;
  };
  const std::vector<Row> rows = {
      {"in place", [](Workspace&) { return std::nullopt; }, std::nullopt},
      {"moved aside, nothing at the name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::rename(w.database(), w.aside());
         return w.aside();
       },
       VaultErrorCode::Database},
      {"moved aside, an older copy of itself at the name",
       [](Workspace& w) -> std::optional<fs::path> {
         // The file as a copy taken now holds it: without what its log holds.
         fs::copy_file(w.database(), w.dir / "older.db");
         fs::rename(w.database(), w.aside());
         fs::rename(w.dir / "older.db", w.database());
         return w.aside();
       },
       VaultErrorCode::Database},
      {"moved aside, someone's text file at the name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::rename(w.database(), w.aside());
         fixtures::write_text(w.database(), "someone's notes, not a database\n");
         return w.aside();
       },
       VaultErrorCode::Database},
      {"moved aside and linked back under its name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::rename(w.database(), w.aside());
         fs::create_hard_link(w.aside(), w.database());
         return std::nullopt;
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workspace w;
    fs::create_directory(w.folder());
    fs::create_directory(w.out());
    ASSERT_NO_FATAL_FAILURE(w.open());
    // Commits both in the file and only in its log, so that an older copy differs from it.
    ASSERT_NO_FATAL_FAILURE(w.commit("run-a"));
    ASSERT_TRUE(w.vault->checkpoint_wal().has_value());
    ASSERT_NO_FATAL_FAILURE(w.commit("run-b"));

    const std::optional<fs::path> put_back = row.change(w);
    const auto before = contents_of(w.folder());
    const fs::path destination = w.out() / "backup.db";
    auto key = create_backup(*w.vault, destination);

    EXPECT_EQ(code_of(key), row.answer) << (key ? "" : key.error().debug_text());
    if (!key) {
      // Nothing at the name or beside it (the file, "-wal", "-shm") was made, changed or removed.
      EXPECT_EQ(contents_of(w.folder()), before);
      EXPECT_TRUE(names_in(w.out()).empty());
    } else {
      auto inspection = inspect_backup(destination, *key);
      ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
      EXPECT_EQ(inspection->run_ids, (std::vector<std::string>{"run-a", "run-b"}));
      EXPECT_EQ(names_in(w.out()), std::set<std::string>{"backup.db"});
    }

    // The store goes on committing into its own file, and keeps all of it once it is back.
    for (const char* run_id : {"run-c", "run-d", "run-e"}) ASSERT_NO_FATAL_FAILURE(w.commit(run_id));
    EXPECT_EQ(runs_kept(*w.vault), 5);
    w.vault.reset();
    if (put_back) fs::rename(*put_back, w.database());
    ASSERT_NO_FATAL_FAILURE(w.open());
    EXPECT_EQ(runs_kept(*w.vault), 5);
    EXPECT_TRUE(w.vault->verify_integrity().has_value());
  }
}

// The second connection's own proof, where no moved-store check stands before it: a file other than
// the store's at the name it is given is closed with nothing made beside it.
TEST(KeyedConnectionToTheStoresFile, OpensOnlyThatFileAndLeavesAnyOtherAsItWas) {
  Workspace w;
  fs::create_directory(w.folder());
  ASSERT_NO_FATAL_FAILURE(w.open());
  ASSERT_NO_FATAL_FAILURE(w.commit("run-a"));
  ASSERT_TRUE(w.vault->checkpoint_wal().has_value());
  const fs::path elsewhere = w.dir / "elsewhere";
  fs::create_directory(elsewhere);
  fs::copy_file(w.database(), elsewhere / "copy.db");
  fixtures::write_text(elsewhere / "notes.db", "someone's notes, not a database\n");
  std::optional<FileIdentity> store_file;
  ASSERT_FALSE(code_of(locked(*w.vault, [&](Connection& own) -> VaultStatus {
    store_file = identity_still_at_path(own);
    return {};
  })));
  ASSERT_TRUE(store_file.has_value());

  struct Row {
    const char* name;
    fs::path path;
  };
  const std::vector<Row> others = {
      {"a copy of the store", elsewhere / "copy.db"},
      {"a text file", elsewhere / "notes.db"},
      {"nothing", elsewhere / "missing.db"},
  };
  for (const Row& row : others) {
    SCOPED_TRACE(row.name);
    const auto before = contents_of(elsewhere);
    EXPECT_EQ(code_of(open_keyed_connection_to(row.path, *store_file, fixtures::test_key())), VaultErrorCode::Database);
    EXPECT_EQ(contents_of(elsewhere), before);  // no "-wal", "-shm" or journal, no file made
  }

  auto own = open_keyed_connection_to(w.database(), *store_file, fixtures::test_key());
  ASSERT_TRUE(own.has_value()) << own.error().debug_text();
  EXPECT_EQ(fixtures::query_integer(*own, "SELECT COUNT(*) FROM runs WHERE run_id = 'run-a'"), 1);
}

}  // namespace
}  // namespace ledgrove::vault
