// The detached removal: a process of its own removes the names, nobody waits for it, and it holds
// nothing of the caller's while it waits for a folder that stalls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/platform/detached_removal.hpp"
#include "ledgrove/platform/testing/fuse_folder.hpp"

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "ledgrove-detached-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How the removing process ended, seen by a caller that adopts what its children leave (a
// subreaper), as init does for the program: the remover is then its child once the call is over.
struct Adopted {
  bool handed = false;  // remove_detached answered success
  int removers = 0;     // children of the caller ended after the call: the removers, one a folder
  bool all_ended_well = true;  // each exited with 0
};

template <class Call>
Adopted adopt_removal(Call call) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t caller = ::fork();
  if (caller == 0) {
    ::close(report[0]);
    Adopted seen;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
    seen.handed = call();
    int status = 0;
    // The middle process is waited for by the call: what is left are the removers alone.
    for (;;) {
      const pid_t ended = ::waitpid(-1, &status, 0);
      if (ended < 0 && errno == EINTR) continue;
      if (ended < 0) break;
      ++seen.removers;
      seen.all_ended_well = seen.all_ended_well && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::_exit(::write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  ::close(report[1]);
  Adopted seen;
  const bool read = caller > 0 && ::read(report[0], &seen, sizeof seen) == sizeof seen;
  ::close(report[0]);
  int status = 0;
  if (caller > 0) ::waitpid(caller, &status, 0);
  EXPECT_TRUE(read) << "the caller reported nothing";
  return seen;
}

// The names go in their order (a folder after the files in it), a relative one from the current
// folder at the call, one already gone is no error, and what was not named stays. Each folder has
// a remover of its own (a folder's own name goes with the names in it).
TEST(DetachedRemoval, RemovesTheNamesInTheirOrder) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  fs::create_directory(folder.path / "copy");
  for (const char* name : {"b.db", ".b.db.1.partial", "copy/workspace.db", "leia-me.txt"}) {
    std::ofstream(folder.path / name) << "x";
  }
  const fs::path before = fs::current_path();
  fs::current_path(folder.path);
  const std::vector<DetachedRemoval> removals = {
      {folder.path / "b.db", RemovedAs::File, {}},
      {".b.db.1.partial", RemovedAs::File, {}},
      {folder.path / "never-there", RemovedAs::File, {}},
      {folder.path / "copy" / "workspace.db", RemovedAs::File, {}},
      {folder.path / "copy", RemovedAs::Folder, {}},
  };
  const Adopted seen = adopt_removal([&] { return remove_detached(removals).has_value(); });
  fs::current_path(before);
  EXPECT_TRUE(seen.handed);
  EXPECT_EQ(seen.removers, 2);
  EXPECT_TRUE(seen.all_ended_well);
  EXPECT_EQ(names_in(folder.path), std::vector<std::string>{"leia-me.txt"});
}

// On a folder whose removals stall (a share gone quiet), the call answers while the removing
// process waits there, that process holds none of the caller's descriptors meanwhile (here a pipe
// the caller had open), and the names go once the folder answers.
TEST(DetachedRemoval, AnswersWhileTheFolderStallsAndRemovesOnceItAnswers) {
  Folder base;
  ASSERT_FALSE(base.path.empty());
  const fs::path backing = base.path / "backing";
  const fs::path mount = base.path / "mount";
  fs::create_directories(backing);
  fs::create_directories(mount);
  std::string why;
  auto folder = testing::FuseFolder::mount(backing, mount, &why);
  if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why;
  fs::create_directory(mount / "copy");
  for (const char* name : {"b.db", ".b.db.1.partial", "copy/workspace.db", "leia-me.txt"}) {
    std::ofstream(mount / name) << "x";
  }
  const std::vector<DetachedRemoval> removals = {
      {mount / "b.db", RemovedAs::File, {}},
      {mount / ".b.db.1.partial", RemovedAs::File, {}},
      {mount / "copy" / "workspace.db", RemovedAs::File, {}},
      {mount / "copy", RemovedAs::Folder, {}},
  };
  struct Handed {
    bool handed = false;
    bool let_go = false;  // the caller's pipe reached its end once the caller closed its writing end
  };
  struct Ended {
    int removers = 0;  // one for the folder, one for the folder in it
    bool all_ended_well = true;
  };
  folder->hold("remove");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t caller = ::fork();
  if (caller == 0) {
    ::close(report[0]);
    Handed handed;
    int probe[2];
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::pipe(probe) != 0) ::_exit(1);
    handed.handed = remove_detached(removals).has_value();
    ::close(probe[1]);
    pollfd ready{probe[0], POLLIN, 0};
    char byte = 0;
    handed.let_go = ::poll(&ready, 1, static_cast<int>(testing::FuseFolder::kGuard.count() * 1000)) == 1 &&
                    ::read(probe[0], &byte, 1) == 0;
    if (::write(report[1], &handed, sizeof handed) != sizeof handed) ::_exit(1);
    Ended ended;
    int status = 0;
    for (;;) {
      const pid_t gone = ::waitpid(-1, &status, 0);
      if (gone < 0 && errno == EINTR) continue;
      if (gone < 0) break;
      ++ended.removers;
      ended.all_ended_well = ended.all_ended_well && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::_exit(::write(report[1], &ended, sizeof ended) == sizeof ended ? 0 : 1);
  }
  ASSERT_GT(caller, 0);
  ::close(report[1]);
  Handed handed;
  const bool told = ::read(report[0], &handed, sizeof handed) == sizeof handed;
  EXPECT_TRUE(told && handed.handed) << "the call answered";
  EXPECT_TRUE(handed.let_go) << "the removing process holds a descriptor of the caller's";
  // The remover is in its first removal, which the folder holds: nothing is gone yet.
  EXPECT_EQ(folder->wait_for("held", "remove", "/b.db"), "/b.db");
  EXPECT_EQ(names_in(backing), (std::vector<std::string>{".b.db.1.partial", "b.db", "copy", "copy/workspace.db",
                                                         "leia-me.txt"}));
  folder->release("remove");
  Ended ended;
  EXPECT_EQ(::read(report[0], &ended, sizeof ended), static_cast<ssize_t>(sizeof ended));
  ::close(report[0]);
  int status = 0;
  ::waitpid(caller, &status, 0);
  EXPECT_EQ(ended.removers, 2);
  EXPECT_TRUE(ended.all_ended_well);
  EXPECT_EQ(names_in(backing), std::vector<std::string>{"leia-me.txt"});
}

FileIdentity identity_at(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return identity_of(status);
}

// Someone else's file put at `name`, renamed over whatever is there, as a person's program saving
// over it would.
void put_over(const fs::path& name) {
  const fs::path beside = name.parent_path() / ("." + name.filename().string() + ".theirs");
  std::ofstream(beside) << "theirs";
  fs::rename(beside, name);
}

// Waits until `path` is gone, for at most the FUSE folder's guard; false when it is still there.
bool gone_within_guard(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + testing::FuseFolder::kGuard;
  while (fs::exists(fs::symlink_status(path))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Only the file the program made at a name goes: one someone else put at the name stays; a name
// whose file cannot be known goes by its name. And a local folder's names go at once while a
// share holds its own first removal. (Nothing can be put into the share's folder while it holds a
// removal there: the unlink holds the folder's lock in the kernel.)
TEST(DetachedRemoval, TakesOnlyWhatWasMadeAndNoFolderWaitsForAnother) {
  Folder base;
  ASSERT_FALSE(base.path.empty());
  const fs::path backing = base.path / "backing";
  const fs::path mount = base.path / "mount";
  const fs::path local = base.path / "local";
  for (const fs::path& folder : {backing, mount, local}) fs::create_directories(folder);
  std::string why;
  auto share = testing::FuseFolder::mount(backing, mount, &why);
  if (!share) GTEST_SKIP() << "no FUSE folder here: " << why;

  enum class Then { Nothing, ReplacedBefore };
  struct Row {
    const char* name;
    bool on_share;
    bool known;  // the file made there is known to the removal
    Then then;
    bool stays;
  };
  // In the order handed over: in each folder, the names that stay come before the last that goes,
  // so that once that one is gone every other has been looked at.
  const Row rows[] = {
      {"held.db", true, true, Then::Nothing, false},  // the removal the share holds first
      {"replaced-before.lock", true, true, Then::ReplacedBefore, true},
      {"ours.tmp", true, true, Then::Nothing, false},
      {"by-name.tmp-wal", true, false, Then::Nothing, false},
      {"local-replaced.lock", false, true, Then::ReplacedBefore, true},
      {"local-ours.tmp", false, true, Then::Nothing, false},
  };
  std::vector<DetachedRemoval> removals;
  for (const Row& row : rows) {
    const fs::path path = (row.on_share ? mount : local) / row.name;
    std::ofstream(path) << "ours";
    removals.push_back({path, RemovedAs::File, row.known ? std::optional(identity_at(path)) : std::nullopt});
    if (row.then == Then::ReplacedBefore) put_over(path);
  }
  share->hold("remove");
  ASSERT_TRUE(remove_detached(removals).has_value());
  EXPECT_EQ(share->wait_for("held", "remove", "/held.db"), "/held.db");
  // The local folder's remover is not held behind the share's.
  EXPECT_TRUE(gone_within_guard(local / "local-ours.tmp"));
  EXPECT_TRUE(fs::exists(backing / "held.db"));
  share->release("remove");
  EXPECT_TRUE(gone_within_guard(mount / "by-name.tmp-wal"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = (row.on_share ? mount : local) / row.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), row.stays);
    if (row.stays) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
    }
  }
}


// One byte from `fd`, waited for at most the FUSE folder's guard; none at the guard or the end.
std::optional<char> byte_within_guard(int fd) {
  pollfd ready{fd, POLLIN, 0};
  const auto guard_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(testing::FuseFolder::kGuard).count());
  int got = 0;
  while ((got = ::poll(&ready, 1, guard_ms)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  if (got != 1 || ::read(fd, &byte, 1) != 1) return std::nullopt;
  return byte;
}

// A caller that holds a file open on a share (a backup's lock) while the share holds every call,
// or only each close's flush: with the removal service, the call answers at once, the service
// reads the next call meanwhile and a local folder's names go at once, and the share's names go
// as soon as the share answers their removals; with only the flushes held they go while those
// are still held, since nothing that removes holds a file to close. Without the service (a
// program that did not start it) the call answers at once too, and the names go once the share
// answers everything.
TEST(DetachedRemoval, AnswersAtOnceWhileTheCallerHoldsAFileOnAShareThatHoldsItsCalls) {
  struct Row {
    const char* what;
    bool service;
    const char* held;  // the share's category held once the file is open
    bool gone_while_held;
  };
  const Row rows[] = {
      {"the service, every call held", true, "all", false},
      {"the service, the flushes held", true, "flush", true},
      {"no service, every call held", false, "all", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Folder base;
    ASSERT_FALSE(base.path.empty());
    const fs::path backing = base.path / "backing";
    const fs::path mount = base.path / "mount";
    const fs::path local = base.path / "local";
    for (const fs::path& folder : {backing, mount, local}) fs::create_directories(folder);
    std::string why;
    auto share = testing::FuseFolder::mount(backing, mount, &why);
    if (!share) GTEST_SKIP() << "no FUSE folder here: " << why;
    std::ofstream(mount / ".b.db.1.partial") << "x";
    std::ofstream(local / "local.tmp") << "x";
    const std::vector<DetachedRemoval> on_share = {
        {mount / ".b.db.1.partial", RemovedAs::File, {}},
        {mount / "b.db.lock", RemovedAs::File, {}},
    };
    const std::vector<DetachedRemoval> on_local = {{local / "local.tmp", RemovedAs::File, {}}};
    int go[2];
    int report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    // The caller, a process of its own: the service is its child and ends with it.
    const pid_t caller = ::fork();
    if (caller == 0) {
      ::close(go[1]);
      ::close(report[0]);
      if (row.service && !start_removal_service()) ::_exit(2);
      const int lock = ::open((mount / "b.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock < 0 || ::write(lock, "1", 1) != 1) ::_exit(3);
      char byte = 'r';
      if (::write(report[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
      byte = remove_detached(on_share).has_value() ? 'y' : 'n';
      if (::write(report[1], &byte, 1) != 1) ::_exit(5);
      if (row.service) {
        byte = remove_detached(on_local).has_value() ? 'y' : 'n';
        if (::write(report[1], &byte, 1) != 1) ::_exit(6);
      }
      // Until the test lets go: the lock stays open while the share holds.
      while (::read(go[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ASSERT_GT(caller, 0);
    ::close(go[0]);
    ::close(report[1]);
    EXPECT_EQ(byte_within_guard(report[0]), std::optional('r'));
    share->hold(row.held);
    char byte = 'g';
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    EXPECT_EQ(byte_within_guard(report[0]), std::optional('y')) << "the call answered";
    if (row.service) {
      EXPECT_EQ(byte_within_guard(report[0]), std::optional('y')) << "the next call answered";
      EXPECT_TRUE(gone_within_guard(local / "local.tmp"));
    }
    if (row.gone_while_held) {
      EXPECT_TRUE(gone_within_guard(backing / ".b.db.1.partial"));
      EXPECT_TRUE(gone_within_guard(backing / "b.db.lock"));
    }
    share->release(row.held);
    EXPECT_TRUE(gone_within_guard(backing / ".b.db.1.partial"));
    EXPECT_TRUE(gone_within_guard(backing / "b.db.lock"));
    ::close(go[1]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace ledgrove::platform
