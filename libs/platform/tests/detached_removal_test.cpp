// The detached removal: a process of its own removes the names, nobody waits for it, and it holds
// nothing of the caller's while it waits for a folder that stalls.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
  bool handed = false;   // remove_detached answered success
  bool adopted = false;  // a child of the caller ended after the call: the remover
  int remover = 0;       // the remover's status, as waitpid gives it
  int others = 0;        // children ended besides it: the middle one, were it left unreaped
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
    // The middle process is waited for by the call: what is left is the remover alone.
    bool first = true;
    for (;;) {
      const pid_t ended = ::waitpid(-1, &status, 0);
      if (ended < 0 && errno == EINTR) continue;
      if (ended < 0) break;
      if (first) {
        seen.remover = status;
        first = false;
      } else {
        ++seen.others;
      }
    }
    seen.adopted = !first;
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
// folder at the call, one already gone is no error, and what was not named stays.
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
      {folder.path / "b.db", RemovedAs::File},
      {".b.db.1.partial", RemovedAs::File},
      {folder.path / "never-there", RemovedAs::File},
      {folder.path / "copy" / "workspace.db", RemovedAs::File},
      {folder.path / "copy", RemovedAs::Folder},
  };
  const Adopted seen = adopt_removal([&] { return remove_detached(removals).has_value(); });
  fs::current_path(before);
  EXPECT_TRUE(seen.handed);
  EXPECT_TRUE(seen.adopted);
  EXPECT_TRUE(WIFEXITED(seen.remover) && WEXITSTATUS(seen.remover) == 0) << "status " << seen.remover;
  EXPECT_EQ(seen.others, 0);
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
      {mount / "b.db", RemovedAs::File},
      {mount / ".b.db.1.partial", RemovedAs::File},
      {mount / "copy" / "workspace.db", RemovedAs::File},
      {mount / "copy", RemovedAs::Folder},
  };
  struct Handed {
    bool handed = false;
    bool let_go = false;  // the caller's pipe reached its end once the caller closed its writing end
  };
  struct Ended {
    bool adopted = false;
    int remover = 0;
    int others = 0;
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
      if (!ended.adopted) {
        ended.remover = status;
        ended.adopted = true;
      } else {
        ++ended.others;
      }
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
  EXPECT_TRUE(ended.adopted);
  EXPECT_TRUE(WIFEXITED(ended.remover) && WEXITSTATUS(ended.remover) == 0) << "status " << ended.remover;
  EXPECT_EQ(ended.others, 0);
  EXPECT_EQ(names_in(backing), std::vector<std::string>{"leia-me.txt"});
}

}  // namespace
}  // namespace ledgrove::platform
