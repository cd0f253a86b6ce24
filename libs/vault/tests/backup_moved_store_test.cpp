// A backup taken while the workspace file is no longer the one at its name (moved aside, replaced
// by an older copy of itself or by someone else's file): the backup's own connection, which finds
// the store by that name, must leave the name and everything beside it alone, and the store must
// go on committing into its own file.

#include <gtest/gtest.h>
#include <sqlite3.h>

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
#include "sql/open_files.hpp"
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

// Every entry under a folder, links not followed: a file with the SHA-256 of its bytes, a link
// with where it points. Shows a file made anywhere, beside a link's target too.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink())
      tree[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[name] = "folder";
    else
      tree[name] = contracts::sha256_hex(file_bytes(entry.path()));
  }
  return tree;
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
  fs::path log() const { return folder() / "workspace.db-wal"; }
  fs::path log_aside() const { return dir / "workspace.db-wal.aside"; }
  fs::path folder_aside() const { return dir / "workspace.aside"; }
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

// A VFS that stands over the unix one and passes everything to it, as one that watches writes
// does: the files it opens are its own objects, so the unix VFS's descriptor is out of reach and
// the connection proves its file by the name instead.
struct PassFile {
  sqlite3_file base;
  sqlite3_file* real;
};
static_assert(sizeof(PassFile) % 8 == 0, "the real file that follows it stays aligned");

sqlite3_vfs* below = nullptr;
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<PassFile*>(file)->real; }

const sqlite3_io_methods pass_methods = {
    3,
    [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return real_of(f)->pMethods->xRead(real_of(f), b, n, at); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
      return real_of(f)->pMethods->xWrite(real_of(f), b, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); },
    [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); },
    [](sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); },
    [](sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int at, int n, int flags) { return real_of(f)->pMethods->xShmLock(real_of(f), at, n, flags); },
    [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
    [](sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* page) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, page); },
};

int pass_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<PassFile*>(file);
  ours->base.pMethods = nullptr;
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  const int rc = below->xOpen(below, name, ours->real, flags, out_flags);
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &pass_methods;
  return rc;
}

// The default VFS for its lifetime; every connection of a case is opened and closed within it.
class StackedVfs {
 public:
  StackedVfs() {
    below = sqlite3_vfs_find(nullptr);
    vfs_ = *below;
    vfs_.pNext = nullptr;
    vfs_.zName = "ledgrove-stacked";
    vfs_.szOsFile = static_cast<int>(sizeof(PassFile)) + below->szOsFile;
    vfs_.xOpen = pass_open;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  StackedVfs(const StackedVfs&) = delete;
  StackedVfs& operator=(const StackedVfs&) = delete;
  ~StackedVfs() {
    (void)sqlite3_vfs_unregister(&vfs_);
    (void)sqlite3_vfs_register(below, 1);
  }

 private:
  sqlite3_vfs vfs_{};
};

// Each case runs on the unix VFS and again through one stacked over it.
const char* vfs_name(bool stacked) { return stacked ? "through a VFS stacked over the unix one" : "on the unix VFS"; }

// What is done to the workspace's name while the store stays open on its file; answers the file
// to put back under the name before the store is opened again (none: the name is left as it is).
using Change = std::function<std::optional<fs::path>(Workspace&)>;

TEST(BackupOfAMovedStore, TouchesNothingAtTheNameUnlessItIsTheStoresOwnFile) {
  struct Row {
    const char* name;
    Change change;
    std::optional<VaultErrorCode> answer;
    // Done once the store is closed, where more than the file is to be put back.
    std::function<void(Workspace&)> undo = {};
    // Through a stacked VFS the log's descriptor is out of reach and the log is proven by its name
    // alone, which a copy put there beforehand passes: the backup is then made from the copy.
    bool refused_only_on_the_unix_vfs = false;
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
      {"moved aside, a symbolic link to it at the name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::rename(w.database(), w.aside());
         fs::create_symlink(w.aside(), w.database());
         return w.aside();
       },
       VaultErrorCode::Database},
      {"its folder moved aside, a symbolic link to it at the folder's name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::rename(w.folder(), w.folder_aside());
         fs::create_directory_symlink(w.folder_aside(), w.folder());
         return std::nullopt;
       },
       VaultErrorCode::Database,
       [](Workspace& w) {
         fs::remove(w.folder());
         fs::rename(w.folder_aside(), w.folder());
       }},
      {"its log moved aside, nothing at the log's name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::rename(w.log(), w.log_aside());
         return std::nullopt;
       },
       VaultErrorCode::Database},
      {"its log moved aside, a copy of it at the log's name",
       [](Workspace& w) -> std::optional<fs::path> {
         fs::copy_file(w.log(), w.dir / "copy.db-wal");
         fs::rename(w.log(), w.log_aside());
         fs::rename(w.dir / "copy.db-wal", w.log());
         return std::nullopt;
       },
       VaultErrorCode::Database, {}, true},
  };
  for (const bool stacked : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(vfs_name(stacked));
      std::optional<StackedVfs> over;
      if (stacked) over.emplace();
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
      const auto tree_before = tree_of(w.dir.path());
      const fs::path destination = w.out() / "backup.db";
      auto key = create_backup(*w.vault, destination);

      const auto answer = stacked && row.refused_only_on_the_unix_vfs ? std::nullopt : row.answer;
      EXPECT_EQ(code_of(key), answer) << (key ? "" : key.error().debug_text());
      if (!key) {
        // Nothing at the name or beside it (the file, "-wal", "-shm") was made, changed or removed.
        EXPECT_EQ(contents_of(w.folder()), before);
        EXPECT_TRUE(names_in(w.out()).empty());
        // Nor anywhere else: beside a link's target, or beside the store's log moved aside.
        EXPECT_EQ(tree_of(w.dir.path()), tree_before);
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
      if (row.undo) row.undo(w);
      ASSERT_NO_FATAL_FAILURE(w.open());
      EXPECT_EQ(runs_kept(*w.vault), 5);
      EXPECT_TRUE(w.vault->verify_integrity().has_value());
    }
  }
}

// The second connection's own proof, where no moved-store check stands before it: a file other than
// the store's at the name it is given is closed with nothing made beside it.
TEST(KeyedConnectionToTheStoresFile, OpensOnlyThatFileAndLeavesAnyOtherAsItWas) {
  for (const bool stacked : {false, true}) {
    SCOPED_TRACE(vfs_name(stacked));
    std::optional<StackedVfs> over;
    if (stacked) over.emplace();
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
    fs::create_symlink(w.database(), elsewhere / "link.db");
    fs::create_directory_symlink(w.folder(), elsewhere / "linked");
    const std::vector<Row> others = {
        {"a copy of the store", elsewhere / "copy.db"},
        {"a text file", elsewhere / "notes.db"},
        {"nothing", elsewhere / "missing.db"},
        {"a symbolic link to the store's file", elsewhere / "link.db"},
        {"the store's file, through a linked folder", elsewhere / "linked" / "workspace.db"},
    };
    for (const Row& row : others) {
      SCOPED_TRACE(row.name);
      const auto before = tree_of(w.dir.path());
      {
        auto opened = open_keyed_connection_to(row.path, *store_file, fixtures::test_key());
        // Read from as the backup would go on to, had it been let through.
        if (opened) (void)fixtures::query_integer(*opened, "SELECT COUNT(*) FROM runs");
        EXPECT_EQ(code_of(opened), VaultErrorCode::Database);
      }
      // No "-wal", "-shm" or journal, no file made, here or beside a link's target.
      EXPECT_EQ(tree_of(w.dir.path()), before);
    }

    auto own = open_keyed_connection_to(w.database(), *store_file, fixtures::test_key());
    ASSERT_TRUE(own.has_value()) << own.error().debug_text();
    EXPECT_EQ(fixtures::query_integer(*own, "SELECT COUNT(*) FROM runs WHERE run_id = 'run-a'"), 1);
    // The stacked VFS hides the descriptor, so its cases go the name's way.
    EXPECT_EQ(open_file_identity(*own), stacked ? std::nullopt : store_file);
  }
}

// The log the second connection's first read opens, with the names changed right after its open
// (which proved the database file): only the store's own log is read, and none is made.
TEST(KeyedConnectionToTheStoresFile, ReadsOnlyTheStoresOwnLog) {
  struct Row {
    const char* name;
    std::function<void(Workspace&)> change;
    std::optional<VaultErrorCode> answer;
  };
  const std::vector<Row> rows = {
      {"nothing changed", [](Workspace&) {}, std::nullopt},
      {"the file and its log swapped for an older pair",
       [](Workspace& w) {
         fs::rename(w.database(), w.aside());
         fs::rename(w.log(), w.log_aside());
         fs::rename(w.dir / "older.db", w.database());
         fs::rename(w.dir / "older.db-wal", w.log());
       },
       VaultErrorCode::Database},
      {"its log swapped for an older one",
       [](Workspace& w) {
         fs::rename(w.log(), w.log_aside());
         fs::rename(w.dir / "older.db-wal", w.log());
       },
       VaultErrorCode::Database},
      {"its log moved aside, nothing at the log's name",
       [](Workspace& w) { fs::rename(w.log(), w.log_aside()); }, VaultErrorCode::Database},
  };
  for (const bool stacked : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(vfs_name(stacked));
      std::optional<StackedVfs> over;
      if (stacked) over.emplace();
      Workspace w;
      fs::create_directory(w.folder());
      ASSERT_NO_FATAL_FAILURE(w.open());
      ASSERT_NO_FATAL_FAILURE(w.commit("run-a"));
      ASSERT_TRUE(w.vault->checkpoint_wal().has_value());
      ASSERT_NO_FATAL_FAILURE(w.commit("run-b"));
      // The pair as it was before the last commit, which only the store's own log holds.
      fs::copy_file(w.database(), w.dir / "older.db");
      fs::copy_file(w.log(), w.dir / "older.db-wal");
      ASSERT_NO_FATAL_FAILURE(w.commit("run-c"));
      std::optional<FileIdentity> store_file;
      std::optional<FileIdentity> store_log;
      ASSERT_FALSE(code_of(locked(*w.vault, [&](Connection& own) -> VaultStatus {
        store_file = identity_still_at_path(own);
        store_log = open_log_identity(own);
        return {};
      })));
      ASSERT_TRUE(store_file.has_value());
      ASSERT_TRUE(store_log.has_value());

      auto opened = open_keyed_connection_to(w.database(), *store_file, fixtures::test_key());
      ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
      row.change(w);
      const auto before = tree_of(w.dir.path());
      const auto read = open_expected_log(*opened, *store_log);
      EXPECT_EQ(code_of(read), row.answer) << (read ? "" : read.error().debug_text());
      if (read) {
        EXPECT_EQ(fixtures::query_integer(*opened, "SELECT COUNT(*) FROM runs WHERE run_id IN ('run-a', 'run-b', 'run-c')"),
                  3);
        EXPECT_EQ(open_log_identity(*opened), store_log);
      }
      opened = std::unexpected(VaultErrorCode::Database);  // closed
      // A refused read never ran: no log made or changed at any name, and no "-shm" touched.
      if (!read) {
        EXPECT_EQ(tree_of(w.dir.path()), before);
      }
      EXPECT_EQ(fixtures::integer_locked(*w.vault, "SELECT COUNT(*) FROM runs WHERE run_id = 'run-c'"), 1);
    }
  }
}

}  // namespace
}  // namespace ledgrove::vault
