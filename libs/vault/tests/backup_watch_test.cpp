// Giving up a backup whose destination stopped answering: the watch's own rule, the disk's count it
// follows, and a backup on a real FUSE folder whose calls the test holds in the kernel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/watched_destination.hpp"
#include "ledgrove/platform/detached_removal.hpp"
#include "sql/statement.hpp"
#include "ledgrove/platform/testing/fuse_folder.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/backup_watch.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using Clock = BackupWatch::Clock;
using fixtures::code_of;
using std::chrono::seconds;

// --- the watch's rule -----------------------------------------------------------------------------

enum class Step { Begin, End, Placed };

struct WatchCase {
  const char* what;
  std::vector<std::pair<Step, int>> steps;  // each at that many seconds
  int asked_at;                             // give_up_if_stalled at that second, bound 5 s
  bool an_end_waits;
  bool gives_up;
};

TEST(BackupWatch, GivesUpOnlyWhileAnEndWaitsAndOneCallHasBeenOutForTheBound) {
  const WatchCase cases[] = {
      {"nothing out", {}, 100, true, false},
      {"a call out for long, nobody ends", {{Step::Begin, 0}}, 100, false, false},
      {"a call out just under the bound", {{Step::Begin, 0}}, 4, true, false},
      {"a call out for the bound", {{Step::Begin, 0}}, 5, true, true},
      {"a call out for long, an end waits", {{Step::Begin, 0}}, 100, true, true},
      {"calls that returned, however long the backup took", {{Step::Begin, 0}, {Step::End, 4}, {Step::Begin, 8},
                                                              {Step::End, 12}}, 30, true, false},
      {"a new call after a slow one counts from its own start", {{Step::Begin, 0}, {Step::End, 4}, {Step::Begin, 4}},
       8, true, false},
      {"a step's calls each count on their own", {{Step::Begin, 0}, {Step::Begin, 3}, {Step::End, 4}, {Step::Begin, 4},
                                                  {Step::End, 7}, {Step::Begin, 7}}, 11, true, false},
      {"a step's call out for the bound", {{Step::Begin, 0}, {Step::Begin, 3}, {Step::End, 4}, {Step::Begin, 4}}, 9,
       true, true},
      {"a step with nothing begun or returned for the bound", {{Step::Begin, 0}, {Step::Begin, 1}, {Step::End, 2}}, 7,
       true, true},
      {"placed, then a call out for long", {{Step::Begin, 0}, {Step::Placed, 1}, {Step::Begin, 1}}, 100, true, false},
      {"placed at the last call", {{Step::Begin, 0}, {Step::Placed, 1}}, 100, true, false},
  };
  const Clock::time_point zero{};
  for (const WatchCase& c : cases) {
    BackupWatch watch;
    for (const auto& [step, at] : c.steps) {
      if (step == Step::Begin) {
        EXPECT_TRUE(watch.begin(zero + seconds(at))) << c.what;
      } else if (step == Step::End) {
        watch.end(zero + seconds(at));
      } else {
        watch.placed();
      }
    }
    EXPECT_EQ(watch.give_up_if_stalled(zero + seconds(c.asked_at), seconds(5), c.an_end_waits), c.gives_up) << c.what;
    EXPECT_EQ(watch.given_up(), c.gives_up) << c.what;
  }
}

struct DiskCase {
  const char* what;
  std::vector<std::optional<std::uint64_t>> written;  // the disk's count at each second's look, from 1
  bool gives_up;                                      // at the last look
};

// One call (a flush) out from 0 for longer than the bound, looked at each second.
TEST(BackupWatch, AFlushIsWaitedForWhileTheDiskTakesItsData) {
  const DiskCase cases[] = {
      {"the disk takes data at every look", {10, 20, 30, 40, 50, 60, 70, 80}, false},
      {"the disk took data until a moment ago", {10, 20, 30, 30, 30, 30, 30}, false},
      {"the disk stopped taking data for the bound", {10, 20, 20, 20, 20, 20, 20}, true},
      {"a disk whose count never changes", {10, 10, 10, 10, 10}, true},
      {"a folder on no disk of its own (a share)", {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt}, true},
      {"a count that could be read no more", {10, 20, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt}, true},
  };
  const Clock::time_point zero{};
  for (const DiskCase& c : cases) {
    BackupWatch watch;
    std::size_t look = 0;
    watch.follow_disk([&] { return c.written[look]; });
    ASSERT_TRUE(watch.begin(zero)) << c.what;
    bool given_up = false;
    for (look = 0; look < c.written.size(); ++look) {
      given_up = watch.give_up_if_stalled(zero + seconds(static_cast<int>(look) + 1), seconds(5), true);
      if (look + 1 < c.written.size()) {
        EXPECT_FALSE(given_up) << c.what << ", at " << look + 1 << " s";
      }
    }
    EXPECT_EQ(given_up, c.gives_up) << c.what;
  }
}

// The count the watch follows is the kernel's own for the disk under a folder: a flushed write
// there moves it.
TEST(BackupWatch, TheDisksCountMovesWithAFlushedWrite) {
  const fixtures::TempDir folder;
  struct stat status {};
  ASSERT_EQ(::stat(folder.path().c_str(), &status), 0);
  const auto before = sectors_written_to(status.st_dev);
  if (!before) GTEST_SKIP() << "the test's folder is on no disk of its own here (tmpfs, overlay or a share)";
  {
    std::ofstream file(folder.path() / "flushed", std::ios::binary);
    file << std::string(1 << 20, 'x');
  }
  const int fd = ::open((folder.path() / "flushed").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  const auto after = sectors_written_to(status.st_dev);
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + (1 << 20) / 512);
}

TEST(BackupWatch, OnceGivenUpNoCallBeginsAndItStaysGivenUp) {
  const Clock::time_point zero{};
  BackupWatch watch;
  ASSERT_TRUE(watch.begin(zero));
  EXPECT_EQ(watch.in_flight_since(), zero);
  ASSERT_TRUE(watch.give_up_if_stalled(zero + seconds(5), seconds(5), true));
  watch.end();  // the held call returns late
  EXPECT_EQ(watch.in_flight_since(), std::nullopt);
  EXPECT_FALSE(watch.begin(zero + seconds(6)));
  watch.placed();  // a move that went through after all does not bring it back
  EXPECT_TRUE(watch.give_up_if_stalled(zero + seconds(6), seconds(5), false));
  EXPECT_TRUE(watch.given_up());
}

// --- a backup on a folder that stalls -------------------------------------------------------------

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A workspace with a run, and the backing and mount folders of a FUSE folder to back it up into.
class BackupIntoFuseFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "workspace");
    fs::create_directory(dir_ / "backing");
    fs::create_directory(dir_ / "mount");
    auto opened = open_vault(dir_ / "workspace", fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, fixtures::completed_snapshot("run-a"))));
  }

  // nullptr, with the reason in why_, where FUSE cannot be used.
  std::unique_ptr<platform::testing::FuseFolder> mount_as(
      platform::testing::FuseKind kind = platform::testing::FuseKind::Ours,
      platform::testing::RenameFlags flags = platform::testing::RenameFlags::Taken) {
    return platform::testing::FuseFolder::mount(backing(), mount(), &why_, kind, flags);
  }

  fs::path backing() const { return dir_ / "backing"; }
  fs::path mount() const { return dir_ / "mount"; }

  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
  std::string why_;
};

class BackupGivenUp : public BackupIntoFuseFolder {
 protected:
  void SetUp() override {
    BackupIntoFuseFolder::SetUp();
    if (HasFatalFailure()) return;
    folder_ = mount_as();
    if (!folder_) GTEST_SKIP() << "no FUSE folder here: " << why_;
  }

  // A backup to `name` held at its first call of `category`, given up there, then let go: what it
  // answered, and the folder's names while it was held and once it returned.
  struct HeldRound {
    std::optional<VaultErrorCode> code;
    std::set<std::string> while_held;
    std::set<std::string> after;
    bool key_told = false;  // told as placed
  };
  HeldRound give_up_held(const std::string& name, const char* category) {
    BackupWatch watch;
    folder_->hold(category);
    HeldRound round;
    auto backup = std::async(std::launch::async, [&] {
      return create_backup(*vault_, mount() / name, {}, &watch, {}, [&](KeyView) { round.key_told = true; });
    });
    EXPECT_FALSE(folder_->wait_for("held", category, name).empty());
    round.while_held = names_in(dir_ / "backing");
    const auto since = watch.in_flight_since();
    EXPECT_TRUE(since.has_value()) << "the held call is marked";
    if (since) {
      EXPECT_FALSE(watch.give_up_if_stalled(*since + seconds(60), seconds(5), false)) << "nobody ends";
      EXPECT_FALSE(watch.give_up_if_stalled(*since + seconds(4), seconds(5), true));
      EXPECT_TRUE(watch.give_up_if_stalled(*since + seconds(5), seconds(5), true));
    }
    folder_->release(category);
    auto key = backup.get();
    round.code = code_of(key);
    round.after = names_in(dir_ / "backing");
    return round;
  }

  std::unique_ptr<platform::testing::FuseFolder> folder_;
};

// Held at its first write (its lock file's text, before the temporary exists): once the write
// returns the writer makes no further call there, so nothing new appears and no key comes out.
// The folder then takes the next backup as usual.
TEST_F(BackupGivenUp, HeldAtItsFirstWriteMakesNothingMoreAndAnswersNoKey) {
  const HeldRound round = give_up_held("first.db", "write");
  EXPECT_EQ(round.code, VaultErrorCode::RecoveryCopy);
  EXPECT_FALSE(round.after.contains("first.db"));
  for (const std::string& name : round.after) EXPECT_TRUE(round.while_held.contains(name)) << name << " appeared";

  BackupWatch watch;
  auto next = create_backup(*vault_, mount() / "next.db", {}, &watch);
  ASSERT_TRUE(next.has_value()) << next.error().debug_text();
  EXPECT_FALSE(watch.given_up());
  EXPECT_TRUE(fs::exists(dir_ / "backing" / "next.db"));
}

// Held in SQLite's own calls (made through the watching layer): the first creation or write of the
// temporary's journal or log, or the temporary's second write (its first is the empty file's flush,
// made outside SQLite). The calls before it are let through one category at a time, each switch
// made while the writer is held, so that none of the calls looked for passes unseen.
TEST_F(BackupGivenUp, HeldInSqlitesOwnCallsAnswersNoKey) {
  BackupWatch watch;
  std::string category = "create";
  folder_->hold(category);
  auto backup = std::async(std::launch::async, [&] { return create_backup(*vault_, mount() / "copy.db", {}, &watch); });
  int temporary_writes = 0;
  std::string held;
  for (;;) {
    held = folder_->wait_for("held", category, "copy.db");
    if (held.empty()) break;
    if (held.ends_with("-journal") || held.ends_with("-wal")) break;
    if (category == "write" && held.ends_with(".partial") && ++temporary_writes == 2) break;
    const std::string other = category == "create" ? "write" : "create";
    folder_->hold(other);
    folder_->release(category);
    category = other;
  }
  ASSERT_FALSE(held.empty());
  const auto since = watch.in_flight_since();
  ASSERT_TRUE(since.has_value()) << "SQLite's call is marked";
  EXPECT_TRUE(watch.give_up_if_stalled(*since + seconds(5), seconds(5), true));
  folder_->release(category);
  EXPECT_EQ(code_of(backup.get()), VaultErrorCode::RecoveryCopy);
  EXPECT_FALSE(fs::exists(dir_ / "backing" / "copy.db"));
}

// A step made of several calls is marked call by call: in the claiming of its temporary, the sweep
// removes a leftover of a killed backup and then the lock file is created. Held at the removal and
// then at the creation, the call out counts from the creation's own start, not from the step's, so
// a share that answers each call late is never one whose call is out for the whole step.
TEST_F(BackupGivenUp, EachCallOfAStepCountsOnItsOwn) {
  const std::string leftover = ".old.db.1.partial";
  std::ofstream(dir_ / "backing" / leftover) << "x";
  std::ofstream(dir_ / "backing" / (leftover + ".lock")) << "ledgrove temporary file\n" << leftover << "\n";
  BackupWatch watch;
  folder_->hold("remove");
  auto backup =
      std::async(std::launch::async, [&] { return create_backup(*vault_, mount() / "steps.db", {}, &watch); });
  EXPECT_FALSE(folder_->wait_for("held", "remove", leftover).empty());
  const auto at_removal = watch.in_flight_since();
  folder_->hold("create");
  folder_->release("remove");
  EXPECT_FALSE(folder_->wait_for("held", "create", "steps.db").empty());
  const auto at_creation = watch.in_flight_since();
  ASSERT_TRUE(at_removal && at_creation) << "both calls are marked";
  EXPECT_GT(*at_creation, *at_removal) << "the creation counts from its own start";
  EXPECT_FALSE(watch.give_up_if_stalled(*at_creation + seconds(4), seconds(5), true));
  folder_->release("create");
  auto key = backup.get();
  ASSERT_TRUE(key.has_value()) << key.error().debug_text();
  EXPECT_TRUE(fs::exists(dir_ / "backing" / "steps.db"));
  EXPECT_FALSE(fs::exists(dir_ / "backing" / leftover));
}

// Held in its final rename: the rename may still go through once the folder answers, but the
// backup answers no key (whoever gave it up takes its names away, the destination among them).
TEST_F(BackupGivenUp, HeldInItsFinalRenameAnswersNoKey) {
  const HeldRound round = give_up_held("placed.db", "rename");
  EXPECT_EQ(round.code, VaultErrorCode::RecoveryCopy);
  EXPECT_FALSE(round.key_told) << "a backup given up tells nobody its key";
}

// --- a backup at its final name ---------------------------------------------------------------------

// A backup into a FUSE folder of the kind each row names.
class BackupPlaced : public BackupIntoFuseFolder {};

// Once the backup is at its final name its key is told, while the calls that follow there (the
// removal of the temporary's name a hard link left, the folder's flush) are still held in the
// kernel; once they are let go the backup answers the same key, and neither the temporary nor its
// lock file is left. Each row holds its call from the placing on: the move is held first, and the
// later call's hold is set while it is, so that no call before the placing (SQLite's own flushes
// of the folder among them) is taken for it.
TEST_F(BackupPlaced, TheKeyIsToldWhileTheCallsAfterThePlacingAreHeld) {
  using platform::testing::FuseKind;
  using platform::testing::RenameFlags;
  struct Row {
    const char* what;
    RenameFlags flags;
    const char* placing;       // the move's category, and its name part
    const char* placing_part;
    const char* after;         // the call held after it
    const char* after_part;
  };
  const Row rows[] = {
      {"the temporary's removal after the link", RenameFlags::Refused, "create", "copy.db$", "remove", ".partial$"},
      {"the folder's flush after the link", RenameFlags::Refused, "create", "copy.db$", "write", "/$"},
      {"the folder's flush after the rename", RenameFlags::Taken, "rename", ".partial$", "write", "/$"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(backing());
    fs::create_directory(backing());
    auto folder = mount_as(FuseKind::Ours, row.flags);
    if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why_;
    std::promise<WorkspaceKey> told;
    BackupWatch watch;
    folder->hold(row.placing, row.placing_part);
    auto backup = std::async(std::launch::async, [&] {
      return create_backup(*vault_, mount() / "copy.db", {}, &watch, {},
                           [&](KeyView key) {
                             WorkspaceKey copy{};
                             std::copy(key.begin(), key.end(), copy.begin());
                             told.set_value(copy);
                           });
    });
    // The events name the path itself: a name part's "$" is the hold's alone.
    const auto told_as = [](std::string_view part) { return part.substr(0, part.size() - 1); };
    ASSERT_FALSE(folder->wait_for("held", row.placing, told_as(row.placing_part)).empty());
    folder->hold(row.after, row.after_part);
    folder->release(row.placing);
    const std::string held = folder->wait_for("held", row.after, told_as(row.after_part));
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(held.ends_with(told_as(row.after_part))) << held;
    auto key_told = told.get_future();
    ASSERT_EQ(key_told.wait_for(platform::testing::FuseFolder::kGuard), std::future_status::ready)
        << "the key waited for a call after the placing";
    const WorkspaceKey key = key_told.get();
    EXPECT_TRUE(fs::exists(backing() / "copy.db")) << "told before the backup was at its name";
    EXPECT_EQ(backup.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the held call was not the backup's";
    EXPECT_FALSE(watch.give_up_if_stalled(Clock::now() + seconds(60), seconds(5), true))
        << "a backup at its name is never given up";
    folder->release(row.after);
    auto answered = backup.get();
    ASSERT_TRUE(answered.has_value()) << answered.error().debug_text();
    EXPECT_EQ(*answered, key);
    EXPECT_EQ(names_in(backing()), std::set<std::string>{"copy.db"}) << "the temporary or its lock file is left";
    const auto inspected = inspect_backup(backing() / "copy.db", key);
    EXPECT_TRUE(inspected.has_value()) << "the key told opens the backup";
  }
}

// On a share that numbers each name itself (libfuse's high-level kind, with no rename that refuses
// to replace), the backup is placed by a hard link whose name has another inode number than the
// temporary: the file told as made at the destination is the one read there, and a removal by it
// takes the backup, where one by the temporary's leaves it.
TEST_F(BackupPlaced, OnAShareThatNumbersEachNameTheDestinationIsToldByItsOwnNumber) {
  auto folder = mount_as(platform::testing::FuseKind::HighLevel, platform::testing::RenameFlags::Refused);
  if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why_;
  std::map<std::string, platform::FileIdentity> made;
  const fs::path destination = mount() / "copy.db";
  auto key = create_backup(*vault_, destination, {}, nullptr, [&](const fs::path& name, platform::FileIdentity file) {
    made[name.filename().string()] = file;
  });
  ASSERT_TRUE(key.has_value()) << key.error().debug_text();
  ASSERT_TRUE(made.contains("copy.db")) << "the destination's file was not told";
  const auto temporary = std::find_if(made.begin(), made.end(),
                                      [](const auto& told) { return told.first.ends_with(".partial"); });
  ASSERT_NE(temporary, made.end());
  struct stat at_name {};
  ASSERT_EQ(::lstat(destination.c_str(), &at_name), 0);
  EXPECT_EQ(made.at("copy.db"), platform::identity_of(at_name));
  EXPECT_NE(made.at("copy.db"), temporary->second) << "this share gave the link's name the temporary's number";

  const struct {
    const char* by;
    platform::FileIdentity identity;
    bool removed;
  } rows[] = {
      {"the temporary's file", temporary->second, false},
      {"the file told at the destination", made.at("copy.db"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.by);
    EXPECT_EQ(platform::remove_if_made(destination.c_str(), platform::RemovedAs::File, &row.identity), row.removed);
    EXPECT_EQ(fs::exists(backing() / "copy.db"), !row.removed);
  }
}

// --- each system call on its own ------------------------------------------------------------------

// A bound of 1.5 s, as an end waits for, beside a share that answers each of its operations in
// 0.2 s: one system call there is at most four of them (the owner's change of a journal: its
// attributes read, the change, the security labels looked at), 0.8 s, and one of SQLite's methods
// several system calls (the open of a journal: the database's and the folder's looks, the creation,
// its size and its owner), 2.4 s and more.
constexpr auto kBound = std::chrono::milliseconds(1500);
constexpr int kEachCallMs = 200;

// `sql` on the database `file`, opened through the watching layer with `watch` on a thread of its
// own while this thread looks at the watch every few milliseconds, as whoever waits for an end
// does; SQLite's answer once `sql` and the close have returned.
int made_while_an_end_waits(BackupWatch& watch, const fs::path& file, const char* sql) {
  auto made = std::async(std::launch::async, [&watch, &file, sql] {
    const WatchedDestination destination(&watch);
    auto connection = open_connection_name(destination_database_name(file), workspace_open_flags());
    if (!connection) return SQLITE_CANTOPEN;
    return sqlite3_exec(connection->handle(), sql, nullptr, nullptr, nullptr);
  });
  while (made.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    (void)watch.give_up_if_stalled(Clock::now(), kBound, true);
  }
  return made.get();
}

// A share that answers every call late but answers: a write transaction there (the database's
// open, its journal's open, writes, syncs and removal) takes far longer than the bound, and each
// of its system calls far less. Counted call by call, it is never given up while an end waits.
TEST_F(BackupGivenUp, EverySystemCallUnderTheBoundIsWaitedForHoweverManyAMethodMakes) {
  const fs::path file = mount() / "slow.db";
  {
    auto plain = open_connection(file, workspace_open_flags());
    ASSERT_TRUE(plain) << plain.error().describe();
    ASSERT_EQ(sqlite3_exec(plain->handle(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  folder_->slow_all(kEachCallMs);
  BackupWatch watch;
  const auto started = Clock::now();
  const int rc = made_while_an_end_waits(watch, file, "INSERT INTO t VALUES (1)");
  const auto took = Clock::now() - started;
  folder_->slow_all(0);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
  EXPECT_FALSE(watch.given_up()) << "given up although no call was out for the bound";
  EXPECT_GT(took, 3 * kBound) << "the transaction takes many calls";
  EXPECT_FALSE(fs::exists(dir_ / "backing" / "slow.db-journal"));
}

// One system call held past the bound: given up while it is out; once it returns, the next call
// is refused and SQLite answers an I/O error, and the journal's descriptor and the database's lock
// still go (the file is written again at once by another connection).
TEST_F(BackupGivenUp, OneSystemCallHeldPastTheBoundIsGivenUp) {
  const fs::path file = mount() / "held.db";
  {
    auto plain = open_connection(file, workspace_open_flags());
    ASSERT_TRUE(plain) << plain.error().describe();
    ASSERT_EQ(sqlite3_exec(plain->handle(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  folder_->hold("write", "held.db");
  BackupWatch watch;
  auto made =
      std::async(std::launch::async, [&] { return made_while_an_end_waits(watch, file, "INSERT INTO t VALUES (1)"); });
  EXPECT_FALSE(folder_->wait_for("held", "write", "held.db").empty());
  const auto guard = Clock::now() + platform::testing::FuseFolder::kGuard;
  while (!watch.given_up() && Clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.given_up());
  folder_->release("write");
  const int rc = made.get();
  EXPECT_EQ(rc & 0xFF, SQLITE_IOERR) << sqlite3_errstr(rc);

  auto plain = open_connection(file, workspace_open_flags());
  ASSERT_TRUE(plain) << plain.error().describe();
  EXPECT_EQ(sqlite3_exec(plain->handle(), "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace
}  // namespace ledgrove::vault
