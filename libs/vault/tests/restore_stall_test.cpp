// A restore into a folder, or from a backup file, that stops answering, on a real kernel FUSE
// folder: once its watch gives it up, the writer makes no further call there when its held call
// returns, removes and renames nothing, answers RECOVERY_COPY_FAILED, and has told every name it
// left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ledgrove/platform/testing/fuse_folder.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/backup_watch.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/file_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "support/user_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::names_in;
using std::chrono::seconds;

class RestoreGivenUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(base() / "workspace");
    fs::create_directory(base() / "backing");
    fs::create_directory(base() / "mount");
    auto opened = open_vault(base() / "workspace", fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, fixtures::completed_snapshot("run-a"))));
    auto key = create_backup(*vault_, base() / "backup.db");
    ASSERT_TRUE(key.has_value()) << key.error().debug_text();
    key_ = *key;
    std::string why;
    folder_ = platform::testing::FuseFolder::mount(base() / "backing", base() / "mount", &why, kind());
    if (!folder_) GTEST_SKIP() << "no FUSE folder here: " << why;
  }

  virtual platform::testing::FuseKind kind() const { return platform::testing::FuseKind::Ours; }
  fs::path base() const { return user_.scratch().parent_path(); }
  fs::path backing() const { return base() / "backing"; }
  fs::path mount() const { return base() / "mount"; }

  struct HeldRound {
    std::optional<VaultErrorCode> code;
    std::string held_at;  // the held call's path in the FUSE folder
    std::set<std::string> while_held;  // in the folder that held the call
    std::set<std::string> after;
    RestoreNames::Taken told;
  };
  // A restore of `backup` into `destination` held at the first call of `category` on a path
  // holding `name_part` in the FUSE folder (whose backing folder is `held_in`), given up there and
  // then let go.
  HeldRound give_up_held(const fs::path& backup, const fs::path& destination, const fs::path& held_in,
                         const char* category, const std::string& name_part) {
    BackupWatch watch(BackupWatch::Moves::DoNotPlace);
    RestoreNames names;
    folder_->hold(category, name_part);
    auto restore = std::async(std::launch::async, [&] { return restore_backup(backup, key_, destination, &watch, &names); });
    HeldRound round;
    round.held_at = folder_->wait_for("held", category, name_part);
    EXPECT_FALSE(round.held_at.empty());
    round.while_held = names_in(held_in);
    // A read held may be the kernel's read ahead, which the restore's own read then waits behind:
    // the call out is looked at until it is the one the restore is held in.
    bool given_up = false;
    while (!given_up && restore.wait_for(seconds(0)) != std::future_status::ready) {
      const auto since = watch.in_flight_since();
      if (!since) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_FALSE(watch.give_up_if_stalled(*since + seconds(4), seconds(5), true));
      given_up = watch.give_up_if_stalled(*since + seconds(5), seconds(5), true);
    }
    EXPECT_TRUE(given_up) << "the held call is marked";
    folder_->release(category);
    round.code = code_of(restore.get());
    round.after = names_in(held_in);
    round.told = names.names();
    return round;
  }

  static std::set<std::string> told_in(const std::vector<RestoreNames::Name>& names, const fs::path& folder) {
    std::set<std::string> in;
    for (const auto& name : names) {
      if (name.path.parent_path() == folder) in.insert(name.path.filename().string());
    }
    return in;
  }

  fixtures::IsolatedUser user_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
  WorkspaceKey key_{};
  std::unique_ptr<platform::testing::FuseFolder> folder_;
};

// Held in the destination at the first write of the copy's names (its lock file's text), or at the final rename of the copy to
// "workspace.db" (which lands once the folder answers): the writer makes nothing new there and
// removes nothing, and every name it leaves is one it told, the workspace's own names last.
TEST_F(RestoreGivenUp, HeldInItsDestinationLeavesOnlyWhatItTold) {
  const struct Row {
    const char* what;
    const char* category;
    const char* folder;
  } rows[] = {
      {"first write of the copy", "write", "first"},
      {"final rename", "rename", "renamed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directory(backing() / row.folder);
    const HeldRound round =
        give_up_held(base() / "backup.db", mount() / row.folder, backing() / row.folder, row.category,
                     std::string(kRestoreTemporaryName));
    EXPECT_EQ(round.code, VaultErrorCode::RecoveryCopy);
    for (const std::string& name : round.after) {
      if (std::string(row.category) != "rename" || name != "workspace.db") {
        EXPECT_TRUE(round.while_held.contains(name)) << name << " appeared";
      }
    }
    const std::set<std::string> told = told_in(round.told.destination, mount() / row.folder);
    for (const std::string& name : round.after) EXPECT_TRUE(told.contains(name)) << name << " was not told";
    EXPECT_TRUE(told.contains(std::string(kRestoreTemporaryName) + ".lock"));
    ASSERT_FALSE(round.told.destination.empty());
    if (std::string(row.category) == "rename") {
      EXPECT_TRUE(round.after.contains("workspace.key")) << "the key file is left to whoever gave it up";
      EXPECT_EQ(round.told.destination.back().path.filename(), "workspace.db");
    }
  }
}

// Held in a read of the backup's file on the share: the restore is given up with nothing in its
// destination but what it told, and the person's file unchanged.
TEST_F(RestoreGivenUp, HeldInAReadOfTheBackupLeavesOnlyWhatItTold) {
  fs::copy_file(base() / "backup.db", backing() / "picked.db");
  const std::string before = fixtures::file_bytes(backing() / "picked.db");
  const fs::path destination = base() / "restored";
  fs::create_directory(destination);
  const HeldRound round = give_up_held(mount() / "picked.db", destination, backing(), "read", "picked.db");
  EXPECT_EQ(round.code, VaultErrorCode::RecoveryCopy);
  EXPECT_EQ(round.after, (std::set<std::string>{"picked.db"}));
  EXPECT_EQ(fixtures::file_bytes(backing() / "picked.db"), before);
  const std::set<std::string> told = told_in(round.told.destination, destination);
  for (const std::string& name : names_in(destination)) EXPECT_TRUE(told.contains(name)) << name << " was not told";
  EXPECT_FALSE(fs::exists(destination / "workspace.db"));
  EXPECT_FALSE(fs::exists(destination / "workspace.key"));
}

// Nobody gives it up: a restore watched through the same folder is made as ever.
TEST_F(RestoreGivenUp, NotGivenUpIsMadeAsEver) {
  fs::copy_file(base() / "backup.db", backing() / "picked.db");
  BackupWatch watch(BackupWatch::Moves::DoNotPlace);
  RestoreNames names;
  auto outcome = restore_backup(mount() / "picked.db", key_, mount() / "made", &watch, &names);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  EXPECT_EQ(outcome->imported_run_ids, std::vector<std::string>{"run-a"});
  EXPECT_EQ(names_in(backing() / "made"), (std::set<std::string>{"workspace.db", "workspace.key"}));
  EXPECT_FALSE(watch.given_up());
}

// On a share of libfuse's high-level kind, where the removal of a file still open is a rename to a
// hidden ".fuse_hidden" name.
class RestoreGivenUpHighLevel : public RestoreGivenUp {
 protected:
  platform::testing::FuseKind kind() const override { return platform::testing::FuseKind::HighLevel; }

  static bool any_hidden(const std::set<std::string>& names) {
    for (const std::string& name : names)
      if (name.starts_with(".fuse_hidden")) return true;
    return false;
  }
};

// Held at the last calls of the restore into its folder: the final rename (with every rename
// held, a companion removed while open would be held first, as a hidden rename) and the removal
// of each companion once its connection has let it go. Each is marked: the restore is given up,
// no name is ever hidden, and every name it leaves is one it told.
TEST_F(RestoreGivenUpHighLevel, HeldAtItsLastCallsIsGivenUpWithNothingHidden) {
  const std::string copy(kRestoreTemporaryName);
  const struct Row {
    const char* what;
    const char* category;
    std::string name_part;
    const char* folder;
  } rows[] = {
      {"every rename of its names", "rename", copy, "renames"},
      {"the removal of the copy's log", "remove", copy + "-wal", "log"},
      {"the removal of the copy's shared memory", "remove", copy + "-shm", "shared-memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directory(backing() / row.folder);
    const HeldRound round = give_up_held(base() / "backup.db", mount() / row.folder, backing() / row.folder,
                                         row.category, row.name_part);
    EXPECT_EQ(round.code, VaultErrorCode::RecoveryCopy);
    EXPECT_EQ(round.held_at, "/" + std::string(row.folder) + "/" + row.name_part) << "nothing held before it";
    EXPECT_FALSE(any_hidden(round.while_held));
    EXPECT_FALSE(any_hidden(round.after));
    const std::set<std::string> told = told_in(round.told.destination, mount() / row.folder);
    for (const std::string& name : round.after) EXPECT_TRUE(told.contains(name)) << name << " was not told";
  }
}

// Nobody gives it up, with the hidden rename of the copy's shared memory held: a companion removed
// while open would hold the restore there for good; the restore is made whole.
TEST_F(RestoreGivenUpHighLevel, NoCompanionIsRemovedWhileOpen) {
  BackupWatch watch(BackupWatch::Moves::DoNotPlace);
  RestoreNames names;
  folder_->hold("rename", std::string(kRestoreTemporaryName) + "-shm");
  auto restore = std::async(std::launch::async,
                            [&] { return restore_backup(base() / "backup.db", key_, mount() / "made", &watch, &names); });
  const bool made = restore.wait_for(platform::testing::FuseFolder::kGuard) == std::future_status::ready;
  folder_->release("rename");
  ASSERT_TRUE(made) << "held at the hidden rename of the copy's shared memory";
  auto outcome = restore.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  // The lock file goes while its lock is held, so that nobody takes the finished copy for an
  // abandoned one: its hidden name lasts until its close reaches the share.
  std::set<std::string> left;
  for (const std::string& name : names_in(backing() / "made"))
    if (!name.starts_with(".fuse_hidden")) left.insert(name);
  EXPECT_EQ(left, (std::set<std::string>{"workspace.db", "workspace.key"}));
}

}  // namespace
}  // namespace ledgrove::vault
