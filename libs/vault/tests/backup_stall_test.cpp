// A backup into a folder whose writes stall (a USB stick or a network share gone quiet): the store
// answers meanwhile, and the backup holds the workspace as it was when it began.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup_internal.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "sql/schema.hpp"
#include "store/locked.hpp"
#include "support/file_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;

// Far beyond what any answer here takes; reached only by a store operation that waits for the
// stalled backup, which the test then lets go.
constexpr std::chrono::seconds kHangBound{60};

// --- a folder whose writes stall ------------------------------------------------------------------

// The stall's state, shared by every file the VFS below opens.
struct StallGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::string folder;  // with its trailing "/"
  bool held = false;
  int stalled = 0;  // writes and flushes that waited

  void wait_if_held() {
    std::unique_lock lock(mutex);
    if (!held) return;
    ++stalled;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
  }
};

StallGate gate;

// A file of the stalling VFS: its own methods in front of the real VFS's file, which follows it.
struct StallFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool in_folder;
};
static_assert(sizeof(StallFile) % 8 == 0, "the real file that follows it stays aligned");

sqlite3_vfs* real_vfs = nullptr;

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<StallFile*>(file)->real; }

int stall_close(sqlite3_file* file) { return real_of(file)->pMethods->xClose(real_of(file)); }
int stall_read(sqlite3_file* file, void* bytes, int count, sqlite3_int64 at) {
  return real_of(file)->pMethods->xRead(real_of(file), bytes, count, at);
}
int stall_write(sqlite3_file* file, const void* bytes, int count, sqlite3_int64 at) {
  if (reinterpret_cast<StallFile*>(file)->in_folder) gate.wait_if_held();
  return real_of(file)->pMethods->xWrite(real_of(file), bytes, count, at);
}
int stall_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int stall_sync(sqlite3_file* file, int flags) {
  if (reinterpret_cast<StallFile*>(file)->in_folder) gate.wait_if_held();
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}
int stall_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int stall_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int stall_unlock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }
int stall_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int stall_file_control(sqlite3_file* file, int op, void* argument) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, argument);
}
int stall_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int stall_device(sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); }
int stall_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, out);
}
int stall_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void stall_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int stall_shm_unmap(sqlite3_file* file, int remove) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), remove);
}
int stall_fetch(sqlite3_file* file, sqlite3_int64 at, int count, void** out) {
  return real_of(file)->pMethods->xFetch(real_of(file), at, count, out);
}
int stall_unfetch(sqlite3_file* file, sqlite3_int64 at, void* page) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), at, page);
}

const sqlite3_io_methods stall_methods = {
    3,           stall_close,      stall_read,           stall_write,      stall_truncate,     stall_sync,
    stall_file_size, stall_lock,   stall_unlock,         stall_check_reserved, stall_file_control, stall_sector_size,
    stall_device, stall_shm_map,   stall_shm_lock,       stall_shm_barrier, stall_shm_unmap,   stall_fetch,
    stall_unfetch};

int stall_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<StallFile*>(file);
  ours->base.pMethods = nullptr;
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  {
    const std::lock_guard lock(gate.mutex);
    ours->in_folder = name != nullptr && std::strncmp(name, gate.folder.c_str(), gate.folder.size()) == 0;
  }
  const int rc = real_vfs->xOpen(real_vfs, name, ours->real, flags, out_flags);
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &stall_methods;
  return rc;
}

// Registers, for its lifetime, a default VFS that passes everything to the one it replaces and
// holds the writes and flushes of files under `folder` while the gate is held. Every connection of
// the test is opened (and closed) within its lifetime.
class StallingVfs {
 public:
  explicit StallingVfs(const fs::path& folder) {
    real_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *real_vfs;
    vfs_.pNext = nullptr;
    vfs_.zName = "ledgrove-stalling";
    vfs_.szOsFile = static_cast<int>(sizeof(StallFile)) + real_vfs->szOsFile;
    vfs_.xOpen = stall_open;
    {
      const std::lock_guard lock(gate.mutex);
      gate.folder = folder.string() + "/";
      gate.held = false;
      gate.stalled = 0;
    }
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  StallingVfs(const StallingVfs&) = delete;
  StallingVfs& operator=(const StallingVfs&) = delete;
  ~StallingVfs() {
    release();
    (void)sqlite3_vfs_unregister(&vfs_);
    (void)sqlite3_vfs_register(real_vfs, 1);
  }

  // From here on, the folder's writes wait; wait_stalled waits for the next one.
  static void hold() {
    const std::lock_guard lock(gate.mutex);
    gate.held = true;
    gate.stalled = 0;
  }
  static void release() {
    const std::lock_guard lock(gate.mutex);
    gate.held = false;
    gate.changed.notify_all();
  }
  // Whether a write or flush in the folder is waiting within the bound.
  static bool wait_stalled() {
    std::unique_lock lock(gate.mutex);
    return gate.changed.wait_for(lock, kHangBound, [] { return gate.stalled > 0; });
  }

 private:
  sqlite3_vfs vfs_{};
};

// --- the backup while its folder stalls -----------------------------------------------------------

VaultResult<contracts::Sha256Digest> digest_of(Connection& connection) {
  auto digest = content_digest(connection);
  if (!digest) return std::unexpected(VaultErrorCode::Database);
  return *digest;
}

contracts::Sha256Digest workspace_digest(Vault& vault) {
  auto digest = locked(vault, [](Connection& connection) { return digest_of(connection); });
  EXPECT_TRUE(digest.has_value());
  return digest.value_or(contracts::Sha256Digest{});
}

// The run's next revision after a review decision on it: one accepted suggestion more.
RunSnapshot reviewed(const RunSnapshot& stored) {
  RunSnapshot next = stored;
  next.store_version = stored.store_version + 1;
  next.result->revision = stored.result->revision + 1;
  next.financial_history.push_back(FinancialHistoryEvent{next.result->revision,
                                                         static_cast<std::uint32_t>(stored.financial_history.size()),
                                                         "s-1", "user-1", ReviewAction::Accept});
  return next;
}

// Each case on a workspace of its own holding "run-a" (completed) and "run-b" (prepared), backed up
// into a folder of its own under the stalling folder.
class BackupStallTest : public ::testing::Test {
 protected:
  std::optional<Vault> workspace(const fs::path& folder) {
    fs::create_directories(folder);
    auto opened = open_vault(folder, fixtures::test_key(), fixtures::recording_copier(copies_));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug_text();
    if (!opened) return std::nullopt;
    EXPECT_FALSE(code_of(fixtures::insert_committed(*opened, fixtures::prepared_snapshot("run-b"))));
    EXPECT_FALSE(code_of(fixtures::insert_committed(*opened, fixtures::completed_snapshot("run-a"))));
    return std::move(*opened);
  }
  void TearDown() override { StallingVfs::release(); }

  fs::path stalled() const { return dir_.path() / "stalled"; }

  fixtures::TempDir dir_;
  StallingVfs stalling_{stalled()};  // outlives every connection of the test
  fixtures::CopyCalls copies_;
};

std::optional<VaultErrorCode> review_run_a(Vault& vault) {
  auto stored = load_run_snapshot(vault, "run-a");
  if (!stored) return stored.error().code();
  return code_of(commit_result_revision(vault, stored->store_version, reviewed(*stored)));
}

TEST_F(BackupStallTest, TheStoreAnswersWhileTheBackupsWriteStallsAndTheBackupHoldsWhatWasThere) {
  struct Case {
    const char* name;
    // What is asked of the store while the backup's write stalls; each answers its outcome.
    std::vector<std::function<std::optional<VaultErrorCode>(Vault&)>> meanwhile;
    std::int64_t runs_after;  // what the workspace holds once all is done
  };
  const auto read_run = [](Vault& vault) { return code_of(load_run_snapshot(vault, "run-a")); };
  const auto commit_run = [](Vault& vault) {
    return code_of(commit_result_revision(vault, std::nullopt, fixtures::prepared_snapshot("run-c")));
  };
  const auto written_throughout = [](Vault& vault) -> std::optional<VaultErrorCode> {
    for (int i = 0; i < 20; ++i) {
      const RunSnapshot run = fixtures::prepared_snapshot("run-w" + std::to_string(i));
      if (auto failed = code_of(commit_result_revision(vault, std::nullopt, run))) return failed;
      if (auto failed = review_run_a(vault)) return failed;
    }
    return code_of(vault.checkpoint_wal());  // the exit's: it never waits, and a reader makes it skip
  };
  const Case cases[] = {
      {"a read, a run's commit and a review decision", {read_run, commit_run, review_run_a}, 3},
      {"the workspace written throughout", {written_throughout}, 22},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(index++);
    std::optional<Vault> vault = workspace(dir_.path() / ("workspace-" + tag));
    ASSERT_TRUE(vault.has_value());
    const contracts::Sha256Digest before = workspace_digest(*vault);
    const fs::path out = stalled() / tag;
    fs::create_directories(out);
    const fs::path destination = out / "backup.db";

    StallingVfs::hold();
    auto backup = std::async(std::launch::async, [&] { return create_backup(*vault, destination); });
    ASSERT_TRUE(StallingVfs::wait_stalled()) << "the backup never wrote into its folder";
    std::vector<std::future<std::optional<VaultErrorCode>>> answers;
    for (const auto& ask : c.meanwhile) answers.push_back(std::async(std::launch::async, [&] { return ask(*vault); }));
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    std::vector<bool> answered;
    for (auto& answer : answers) answered.push_back(answer.wait_until(deadline) == std::future_status::ready);
    // Let go in every case, so that a store that waited for the backup ends too.
    StallingVfs::release();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(answered[i]) << "the store waited for the stalled backup";
      EXPECT_EQ(answers[i].get(), std::nullopt);
    }

    auto key = backup.get();
    ASSERT_TRUE(key.has_value()) << key.error().debug_text();
    EXPECT_EQ(fixtures::names_in(out), std::set<std::string>{"backup.db"});
    {
      // The backup holds the workspace as it was when the backup began, whole and sound.
      Connection copy = fixtures::open_keyed(destination, *key);
      EXPECT_TRUE(check_database_integrity(copy).has_value());
      EXPECT_TRUE(check_schema(copy, "main", kSchemaVersion).has_value());
      auto digest = digest_of(copy);
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(*digest, before) << "the backup holds what was committed during it, or not all that was there";
    }
    auto restored = restore_backup(destination, *key, dir_.path() / ("restored-" + tag));
    ASSERT_TRUE(restored.has_value()) << restored.error().debug_text();
    EXPECT_EQ(restored->imported_run_ids, (std::vector<std::string>{"run-a", "run-b"}));

    // What was committed during the backup stays in the workspace.
    EXPECT_EQ(fixtures::integer_locked(*vault, "SELECT COUNT(*) FROM runs"), c.runs_after);
    EXPECT_TRUE(vault->verify_integrity().has_value());
  }
}

}  // namespace
}  // namespace ledgrove::vault
