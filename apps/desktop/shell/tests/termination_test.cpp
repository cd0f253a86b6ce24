#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/desktop/shell/termination_cleanup.hpp"
#include "ledgrove/platform/detached_removal.hpp"
#include "ledgrove/platform/testing/fuse_folder.hpp"

namespace ledgrove::desktop::shell {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "ledgrove-termination-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Runs `arm` in a child that then ends by `signal_number`; answers whether it ended by that signal.
template <class Arm>
bool ends_by_signal(int signal_number, Arm arm) {
  const pid_t child = ::fork();
  if (child == 0) {
    arm();
    ::raise(signal_number);
    std::_Exit(99);  // the signal did not end it
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

// A backup's writer makes its temporary by name as it goes, on a thread of its own that runs on
// while the handler removes what is armed and until the signal ends the process. What it made
// again in that moment is gone once the process is.
TEST(TerminationCleanup, APathMadeAgainWhileTheProcessEndsIsGoneAfterIt) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    const fs::path temporary = folder.path / ".b.db.1.partial";
    EXPECT_TRUE(ends_by_signal(SIGTERM, [&] {
      if (!remove_at_termination_until_kept(temporary, TerminationRemoval::File)) std::_Exit(98);
      std::atomic<bool> made{false};
      std::thread([&] {
        for (;;) {
          const int fd = ::open(temporary.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
          made.store(true);
        }
      }).detach();
      while (!made.load()) std::this_thread::yield();
    }));
    // The second removal follows the process's end; its child is not ours to wait for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(temporary) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(fs::exists(temporary));
  }
}

// How a child ended, with what it left running (the handler's helper), each followed to its end.
struct Ending {
  int status = 0;          // the child's, as waitpid gives it
  int left_running = 0;    // processes it left behind that ended on their own within the bound
  bool all_ended = false;  // false: one was still running at the bound (it was then killed)
};

// Runs `arm` in a child and then `then` there, sends it `first` (none when 0) and then, `spacing`
// later, `second` (none when 0), and waits until the child and every process it left behind have
// ended. A supervisor in between adopts those (a subreaper) so that they can be waited for, and
// kills what is still running at the bound: a helper that hangs fails the case instead of
// outliving the test.
template <class Arm, class Then>
std::optional<Ending> watch_ending(Arm arm, Then then, int first, int second, std::chrono::microseconds spacing) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    ::close(report[0]);
    Ending ending;
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    int ready[2];
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::sigprocmask(SIG_BLOCK, &child_ended, nullptr) != 0 ||
        ::pipe(ready) != 0) {
      ::_exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
      ::setpgid(0, 0);
      arm();
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) std::_Exit(96);
      then();
      for (;;) ::pause();
    }
    if (child < 0) ::_exit(1);
    ::setpgid(child, child);  // the group of what it leaves behind, for the kill at the bound
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) == 1 && first != 0) {
      ::kill(child, first);
      if (second != 0) {
        const auto at = std::chrono::steady_clock::now() + spacing;
        while (std::chrono::steady_clock::now() < at) {
        }
        ::kill(child, second);
      }
    }
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ending.all_ended = true;
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended == child) {
        ending.status = status;
      } else if (ended > 0) {
        ++ending.left_running;
      } else if (ended < 0) {
        break;  // nothing left
      } else {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(bound - std::chrono::steady_clock::now()).count();
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (left <= 0 || (::sigtimedwait(&child_ended, nullptr, &wait) < 0 && errno == EAGAIN)) {
          ending.all_ended = false;
          ::kill(-child, SIGKILL);
          while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
          }
          break;
        }
      }
    }
    ::_exit(::write(report[1], &ending, sizeof ending) == sizeof ending ? 0 : 1);
  }
  ::close(report[1]);
  Ending ending;
  const bool read = supervisor > 0 && ::read(report[0], &ending, sizeof ending) == sizeof ending;
  ::close(report[0]);
  int status = 0;
  if (supervisor > 0) ::waitpid(supervisor, &status, 0);
  if (!read) return std::nullopt;
  return ending;
}

template <class Arm>
std::optional<Ending> watch_ending(Arm arm, int first, int second, std::chrono::microseconds spacing) {
  return watch_ending(arm, [] {}, first, second, spacing);
}

// The names of a backup whose key is not kept go with the process at each termination signal; the
// ones let go first stay, and a place let go serves the next name, which goes too. The table has
// room for the program's own files beside more than one backup.
TEST(TerminationCleanup, RemovesWhatIsArmedAndKeepsWhatWasLetGo) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::vector<std::string> names = {"socket",      "b.db",     ".b.db.1.partial", ".b.db.1.partial.lock",
                                            "kept.db",     "later.db", "c.db",            "d.db",
                                            "e.db",        "f.db",     "g.db",            "h.db",
                                            "i.db",        "j.db"};
    for (const auto& name : names) std::ofstream(folder.path / name) << "x";
    // Followed until the child that removes them after the process has ended too.
    const auto ending = watch_ending(
        [&] {
          for (const auto& name : names) {
            if (name == "later.db") continue;
            auto entry = remove_at_termination_until_kept(folder.path / name, TerminationRemoval::File);
            if (!entry) std::_Exit(98);
            if (name == "kept.db") {
              keep_at_termination(*entry);
              if (!remove_at_termination_until_kept(folder.path / "later.db", TerminationRemoval::File)) {
                std::_Exit(97);
              }
            }
          }
        },
        signal_number, 0, std::chrono::microseconds(0));
    ASSERT_TRUE(ending.has_value());
    EXPECT_TRUE(ending->all_ended);
    EXPECT_TRUE(WIFSIGNALED(ending->status) && WTERMSIG(ending->status) == signal_number) << "status " << ending->status;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kept.db"});
  }
}

std::string signal_name(int signal_number) { return ::sigabbrev_np(signal_number); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What the program arms in a folder of its own: its socket, the tray icon's folder with the
// picture and its partial file, and a backup whose key is not kept with its temporary and the
// temporary's companions, which a writer on a thread of its own makes again and again by name.
// Beside them lies a file nobody armed.
void arm_like_the_program(const fs::path& folder) {
  const fs::path tray = folder / "tray";
  fs::create_directory(tray);
  for (const char* name : {"socket", "leia-me.txt", "b.db", ".b.db.1.partial", ".b.db.1.partial.lock",
                           ".b.db.1.partial-journal"}) {
    std::ofstream(folder / name) << "x";
  }
  for (const char* name : {"icon.png", "icon.png.partial"}) std::ofstream(tray / name) << "x";
  bool armed = remove_at_termination(folder / "socket", TerminationRemoval::File) &&
               remove_at_termination(tray / "icon.png", TerminationRemoval::File) &&
               remove_at_termination(tray / "icon.png.partial", TerminationRemoval::File) &&
               remove_at_termination(tray, TerminationRemoval::Folder);
  for (const char* name : {"b.db", ".b.db.1.partial", ".b.db.1.partial.lock", ".b.db.1.partial-journal"}) {
    armed = armed && remove_at_termination_until_kept(folder / name, TerminationRemoval::File).has_value();
  }
  if (!armed) std::_Exit(98);
  const std::string temporary = (folder / ".b.db.1.partial").string();
  auto made = std::make_shared<std::atomic<bool>>(false);
  std::thread([temporary, made] {
    for (;;) {
      const int fd = ::open(temporary.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      made->store(true);
    }
  }).detach();
  while (!made->load()) std::this_thread::yield();
}

// A second termination signal while the first one's removal runs, of the same kind or another,
// at once or a little later, lands in any of the program's threads: none of them blocks it. The
// first removal is still whole (nothing armed is left once the process and its helper are gone),
// and the process ends by the first signal. Of two different ones sent close together, the first
// to reach the handler may be either: both can be pending at once, taken by two threads that race.
TEST(TerminationCleanup, ASecondSignalWhileTheFirstRemovesLeavesNothingArmed) {
  using std::chrono::microseconds;
  struct Case {
    int first;
    int second;
    microseconds spacing;
  };
  const Case cases[] = {
      {SIGTERM, SIGTERM, microseconds(0)},    {SIGTERM, SIGTERM, microseconds(100)},
      {SIGTERM, SIGTERM, microseconds(2000)}, {SIGINT, SIGINT, microseconds(0)},
      {SIGINT, SIGINT, microseconds(100)},    {SIGINT, SIGINT, microseconds(2000)},
      {SIGHUP, SIGHUP, microseconds(100)},    {SIGHUP, SIGTERM, microseconds(0)},
      {SIGINT, SIGTERM, microseconds(100)},   {SIGHUP, SIGINT, microseconds(2000)},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(signal_name(c.first) + " then " + signal_name(c.second) + " " + std::to_string(c.spacing.count()) +
                   " us later, round " + std::to_string(round));
      Folder folder;
      ASSERT_FALSE(folder.path.empty());
      const auto ending = watch_ending(
          [&] {
            arm_like_the_program(folder.path);
            for (int i = 0; i < 2; ++i) {
              std::thread([] {
                for (;;) ::pause();
              }).detach();
            }
          },
          c.first, c.second, c.spacing);
      ASSERT_TRUE(ending.has_value());
      EXPECT_TRUE(ending->all_ended);
      const int ended_by = WIFSIGNALED(ending->status) ? WTERMSIG(ending->status) : 0;
      if (c.first == c.second) {
        EXPECT_EQ(ended_by, c.first) << "status " << ending->status;
      } else {
        EXPECT_TRUE(ended_by == c.first || ended_by == c.second) << "status " << ending->status;
      }
      EXPECT_EQ(names_in(folder.path), std::vector<std::string>{"leia-me.txt"});
    }
  }
}

void spin_for(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The exit that gives up on a thread still busy (a backup's writer here) ends the process at once
// with its own status, raising no signal, and takes away what a termination signal would: nothing
// armed is left once the process and its helper are gone, not even the temporary the writer makes
// again meanwhile. A termination signal close to it, just before or after, taken by another
// thread, changes none of that: whichever came first ends the process, by its status or its
// signal, and only one of them removes (one helper, never two).
TEST(TerminationCleanup, AnExitThatGivesUpOnABusyThreadLeavesNothingArmed) {
  using std::chrono::microseconds;
  constexpr int kStatus = 3;
  struct Case {
    const char* what;
    int signal_number;  // 0: none
    microseconds exit_after;
    microseconds signal_after;
  };
  const Case cases[] = {
      {"the exit alone", 0, microseconds(0), microseconds(0)},
      {"SIGTERM as the exit begins", SIGTERM, microseconds(0), microseconds(0)},
      {"SIGTERM 100 us after the exit begins", SIGTERM, microseconds(0), microseconds(100)},
      {"SIGINT 2 ms after the exit begins", SIGINT, microseconds(0), microseconds(2000)},
      {"the exit 100 us after SIGTERM", SIGTERM, microseconds(100), microseconds(0)},
      {"the exit 2 ms after SIGHUP", SIGHUP, microseconds(2000), microseconds(0)},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      Folder folder;
      ASSERT_FALSE(folder.path.empty());
      const auto ending = watch_ending(
          [&] {
            arm_like_the_program(folder.path);
            std::thread([] {
              for (;;) ::pause();
            }).detach();
          },
          [&] {
            if (c.signal_number != 0) {
              // Sent to the process, as a signal from outside is: any thread not blocking it takes it.
              std::thread([&c] {
                spin_for(c.signal_after);
                ::kill(::getpid(), c.signal_number);
                for (;;) ::pause();
              }).detach();
            }
            spin_for(c.exit_after);
            exit_removing_what_termination_removes(kStatus);
          },
          0, 0, microseconds(0));
      ASSERT_TRUE(ending.has_value());
      EXPECT_TRUE(ending->all_ended);
      EXPECT_EQ(ending->left_running, 1) << "the processes that removed once the program was gone";
      const bool by_status = WIFEXITED(ending->status) && WEXITSTATUS(ending->status) == kStatus;
      const bool by_signal = WIFSIGNALED(ending->status) && WTERMSIG(ending->status) == c.signal_number;
      EXPECT_TRUE(by_status || (c.signal_number != 0 && by_signal)) << "status " << ending->status;
      EXPECT_EQ(names_in(folder.path), std::vector<std::string>{"leia-me.txt"});
    }
  }
}

// A filter that makes the given system calls fail with ENOSYS in this process and in whatever it
// forks, as an older kernel or a seccomp sandbox answers them.
bool refuse(const std::vector<long>& calls) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The handler's helper where close_range fails (a kernel before 5.9, a sandbox that refuses it).
// It lets go of what it inherited another way (the open descriptors listed by the kernel, or each
// up to a small limit) and then still removes what the backup's writer made again while the
// process ended; where it cannot tell what is open it removes at once instead of waiting. In each
// case it ends, as the process does, and nothing of it is left running.
TEST(TerminationCleanup, TheHelperEndsWhenItCannotCloseARange) {
  struct Case {
    const char* what;
    std::vector<long> refused;
    rlim_t descriptor_limit;  // 0: as it is
    bool waits;               // so removes what was made again
  };
  const Case cases[] = {
      {"close_range refused", {SYS_close_range}, 0, true},
      {"close_range and the listing refused, few descriptors", {SYS_close_range, SYS_getdents64}, 1024, true},
      {"close_range, the listing and the limit refused", {SYS_close_range, SYS_getdents64, SYS_prlimit64}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    const auto ending = watch_ending(
        [&] {
          if (c.descriptor_limit != 0) {
            struct rlimit limit {};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(95);
            limit.rlim_cur = std::min(limit.rlim_max, c.descriptor_limit);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(95);
          }
          if (!refuse(c.refused)) std::_Exit(94);
          arm_like_the_program(folder.path);
        },
        SIGTERM, 0, std::chrono::microseconds(0));
    ASSERT_TRUE(ending.has_value());
    EXPECT_TRUE(WIFSIGNALED(ending->status) && WTERMSIG(ending->status) == SIGTERM) << "status " << ending->status;
    EXPECT_TRUE(ending->all_ended);
    EXPECT_EQ(ending->left_running, 1);
    std::vector<std::string> left = names_in(folder.path);
    if (!c.waits) std::erase(left, ".b.db.1.partial");  // made again after the removal, maybe
    EXPECT_EQ(left, std::vector<std::string>{"leia-me.txt"});
  }
}

// Waits until `pid`, a child, has ended, for at most the FUSE folder's guard; its status, or none
// at the guard (it is then killed and reaped).
std::optional<int> wait_ended(pid_t pid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    const auto guard_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::testing::FuseFolder::kGuard).count());
    int ready = 0;
    while ((ready = ::poll(&ended, 1, guard_ms)) < 0 && errno == EINTR) {
    }
    ::close(handle);
    if (ready == 0) ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// A backup's temporary in a person's folder on a share whose write into it is held in the kernel
// (the file's inode locked, so that an unlink of it waits with it) and whose removals are held
// too: a termination signal ends the process by that signal, and the exit that gives up with its
// status, without waiting for either, and the runtime folder's names are gone with the process.
// The person's names go once the folder answers, by a process that outlived the program and
// then ends.
TEST(TerminationCleanup, AnEndDoesNotWaitForAPersonsFolderThatStalls) {
  constexpr int kStatus = 3;
  struct Case {
    const char* what;
    int signal_number;  // 0: the exit that gives up
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"the exit that gives up", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder base;
    ASSERT_FALSE(base.path.empty());
    const fs::path runtime = base.path / "runtime";
    const fs::path backing = base.path / "backing";
    const fs::path mount = base.path / "mount";
    for (const fs::path& folder : {runtime, backing, mount}) fs::create_directories(folder);
    std::string why;
    auto share = platform::testing::FuseFolder::mount(backing, mount, &why);
    if (!share) GTEST_SKIP() << "no FUSE folder here: " << why;
    std::ofstream(runtime / "socket") << "x";
    for (const char* name : {"b.db", ".b.db.1.partial", "leia-me.txt"}) std::ofstream(mount / name) << "x";
    const fs::path temporary = mount / ".b.db.1.partial";
    share->hold("write");

    struct Report {
      int status = 0;
      bool on_time = false;  // ended before the guard
      int left_running = 0;  // processes it left behind, each ended on its own
    };
    int go[2];
    int report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    // A supervisor adopts what the program leaves behind (a subreaper), to see it end.
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
      ::close(report[0]);
      ::close(go[1]);
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
      const pid_t program = ::fork();
      if (program == 0) {
        if (!remove_at_termination(runtime / "socket", TerminationRemoval::File) ||
            !remove_at_termination_until_kept(mount / "b.db", TerminationRemoval::File) ||
            !remove_at_termination_until_kept(temporary, TerminationRemoval::File)) {
          std::_Exit(98);
        }
        std::thread([&temporary] {
          const int fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
          (void)::write(fd, "copy", 4);  // held by the folder
          for (;;) ::pause();
        }).detach();
        char byte = 0;
        if (::read(go[0], &byte, 1) == 1 && c.signal_number == 0) exit_removing_what_termination_removes(kStatus);
        for (;;) ::pause();
      }
      Report seen;
      if (program < 0) ::_exit(1);
      const auto ended = wait_ended(program);
      seen.status = ended.value_or(0);
      seen.on_time = WIFEXITED(seen.status) || (WIFSIGNALED(seen.status) && WTERMSIG(seen.status) != SIGKILL);
      if (::write(report[1], &seen, sizeof seen) != sizeof seen) ::_exit(1);
      int status = 0;
      for (;;) {
        const pid_t gone = ::waitpid(-1, &status, 0);
        if (gone < 0 && errno == EINTR) continue;
        if (gone < 0) break;
        ++seen.left_running;
      }
      ::_exit(::write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    ASSERT_GT(supervisor, 0);
    ::close(report[1]);
    ::close(go[0]);
    EXPECT_EQ(share->wait_for("held", "write", ".b.db.1.partial"), "/.b.db.1.partial");
    share->hold("remove");
    if (c.signal_number != 0) {
      // The program's pid is the supervisor's only child's: sent to the whole group instead
      // would reach the supervisor too, so it is found from the supervisor's children.
      std::ifstream children("/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) +
                             "/children");
      pid_t program = 0;
      children >> program;
      ASSERT_GT(program, 0);
      ::kill(program, c.signal_number);
    } else {
      char byte = 1;
      ASSERT_EQ(::write(go[1], &byte, 1), 1);
    }
    Report ended;
    ASSERT_EQ(::read(report[0], &ended, sizeof ended), static_cast<ssize_t>(sizeof ended));
    EXPECT_TRUE(ended.on_time) << "the program was still running at the guard";
    if (c.signal_number != 0) {
      EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == c.signal_number) << "status " << ended.status;
    } else {
      EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == kStatus) << "status " << ended.status;
    }
    EXPECT_EQ(names_in(runtime), std::vector<std::string>{});
    // Their remover waits for the folder, which still holds its first removal.
    EXPECT_EQ(share->wait_for("held", "remove", "/b.db"), "/b.db");
    EXPECT_EQ(names_in(backing), (std::vector<std::string>{".b.db.1.partial", "b.db", "leia-me.txt"}));
    share->release("remove");
    ASSERT_EQ(::read(report[0], &ended, sizeof ended), static_cast<ssize_t>(sizeof ended));
    EXPECT_EQ(ended.left_running, 1) << "the process that removed once the folder answered";
    EXPECT_EQ(names_in(backing), std::vector<std::string>{"leia-me.txt"});
    ::close(report[0]);
    ::close(go[1]);
    int status = 0;
    ::waitpid(supervisor, &status, 0);
  }
}

platform::FileIdentity identity_at(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return platform::identity_of(status);
}

// Someone else's file put at `name` (renamed over whatever is there, or made where nothing is).
void put_theirs(const fs::path& name) {
  const fs::path beside = name.parent_path() / ("." + name.filename().string() + ".theirs");
  std::ofstream(beside) << "theirs";
  fs::rename(beside, name);
}

// Waits until `path` is gone, for at most the FUSE folder's guard; false when it is still there.
bool gone_within_guard(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + platform::testing::FuseFolder::kGuard;
  while (fs::exists(fs::symlink_status(path))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An end takes only the files the program made: a name whose file someone replaced before the
// end, or put there once the first removal had taken ours, stays through both removals; a name
// whose file cannot be known goes by its name; and a local folder's names go at once while a
// share holds its own folder's first removal. (Nothing can be put into the share's folder while
// it holds a removal there: the unlink holds the folder's lock in the kernel.)
TEST(TerminationCleanup, AnEndTakesOnlyWhatWasMadeAndNoFolderWaitsForAnother) {
  constexpr int kStatus = 3;
  struct Case {
    const char* what;
    int signal_number;  // 0: the exit that gives up
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"the exit that gives up", 0}};
  enum class Then { Nothing, ReplacedBefore, TheirsOnceOursIsGone };
  struct Row {
    const char* name;
    bool on_share;
    bool known;  // the file made there is known to the handler
    Then then;
    bool stays;
  };
  // In each folder the names that stay come before the last one that goes: once that one is gone
  // the first removal has looked at every other.
  const Row rows[] = {
      {"held.db", true, true, Then::Nothing, false},  // the removal the share holds first
      {"replaced-before.lock", true, true, Then::ReplacedBefore, true},
      {"ours.tmp", true, true, Then::Nothing, false},
      {"by-name.tmp-wal", true, false, Then::Nothing, false},
      {"local-replaced.lock", false, true, Then::ReplacedBefore, true},
      {"local-theirs-after.lock", false, true, Then::TheirsOnceOursIsGone, true},
      {"local-ours.tmp", false, true, Then::Nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder base;
    ASSERT_FALSE(base.path.empty());
    const fs::path backing = base.path / "backing";
    const fs::path mount = base.path / "mount";
    const fs::path local = base.path / "local";
    for (const fs::path& folder : {backing, mount, local}) fs::create_directories(folder);
    std::string why;
    auto share = platform::testing::FuseFolder::mount(backing, mount, &why);
    if (!share) GTEST_SKIP() << "no FUSE folder here: " << why;
    const auto path_of = [&](const Row& row) { return (row.on_share ? mount : local) / row.name; };
    std::vector<std::optional<platform::FileIdentity>> made;
    for (const Row& row : rows) {
      std::ofstream(path_of(row)) << "ours";
      made.push_back(row.known ? std::optional(identity_at(path_of(row))) : std::nullopt);
      if (row.then == Then::ReplacedBefore) put_theirs(path_of(row));
    }

    int go[2];
    int report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    // A supervisor adopts what the program leaves behind (a subreaper), to see it end.
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
      ::close(report[0]);
      ::close(go[1]);
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
      const pid_t program = ::fork();
      if (program == 0) {
        for (std::size_t i = 0; i < std::size(rows); ++i) {
          // As the program arms a name: before or at its creation, and told the file once made.
          const auto entry = remove_at_termination_until_kept(path_of(rows[i]), TerminationRemoval::File);
          if (!entry) std::_Exit(98);
          if (made[i]) made_at_termination(*entry, *made[i]);
        }
        char byte = 0;
        if (::read(go[0], &byte, 1) == 1) {
          if (c.signal_number == 0) exit_removing_what_termination_removes(kStatus);
          ::raise(c.signal_number);
        }
        std::_Exit(99);
      }
      if (program < 0) ::_exit(1);
      int left_running = 0;
      int status = 0;
      for (;;) {
        const pid_t gone = ::waitpid(-1, &status, 0);
        if (gone < 0 && errno == EINTR) continue;
        if (gone < 0) break;
        if (gone != program) ++left_running;
      }
      ::_exit(::write(report[1], &left_running, sizeof left_running) == sizeof left_running ? 0 : 1);
    }
    ASSERT_GT(supervisor, 0);
    ::close(report[1]);
    ::close(go[0]);
    share->hold("remove");
    char byte = 1;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    EXPECT_EQ(share->wait_for("held", "remove", "/held.db"), "/held.db");
    // The local folder's child is not held behind the share's. Once it has taken our file from a
    // name, someone's file put there (it may even be given the same inode number) is theirs.
    EXPECT_TRUE(gone_within_guard(local / "local-ours.tmp"));
    for (const Row& row : rows) {
      if (row.then != Then::TheirsOnceOursIsGone) continue;
      EXPECT_TRUE(gone_within_guard(path_of(row)));
      put_theirs(path_of(row));
    }
    EXPECT_TRUE(fs::exists(backing / "held.db"));
    share->release("remove");
    // Both removals are over once every child the program left has ended.
    int left_running = 0;
    ASSERT_EQ(::read(report[0], &left_running, sizeof left_running), static_cast<ssize_t>(sizeof left_running));
    EXPECT_EQ(left_running, 2) << "one child for each folder";
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(fs::exists(fs::symlink_status(path_of(row))), row.stays);
      if (row.stays) {
        std::ifstream in(path_of(row));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
      }
    }
    ::close(report[0]);
    ::close(go[1]);
    int status = 0;
    ::waitpid(supervisor, &status, 0);
  }
}


// With the removal service, as the program starts it: a backup's temporary open (its text
// written) on a share that holds every close's flush, the process's own last close included, and
// its removals too. At SIGTERM the names go as soon as the share answers their unlinks, while it
// still holds that close and so the process's end: nothing that removes holds a file to close.
TEST(TerminationCleanup, TheServiceRemovesWhileTheShareHoldsTheProcesssLastClose) {
  Folder base;
  ASSERT_FALSE(base.path.empty());
  const fs::path backing = base.path / "backing";
  const fs::path mount = base.path / "mount";
  for (const fs::path& folder : {backing, mount}) fs::create_directories(folder);
  std::string why;
  auto share = platform::testing::FuseFolder::mount(backing, mount, &why);
  if (!share) GTEST_SKIP() << "no FUSE folder here: " << why;
  for (const char* name : {"b.db", ".b.db.1.partial", "leia-me.txt"}) std::ofstream(mount / name) << "x";
  const fs::path temporary = mount / ".b.db.1.partial";
  const platform::FileIdentity made = identity_at(temporary);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(ready[0]);
    if (!platform::start_removal_service()) std::_Exit(97);
    const auto entry = remove_at_termination_until_kept(temporary, TerminationRemoval::File);
    if (!remove_at_termination_until_kept(mount / "b.db", TerminationRemoval::File) || !entry) std::_Exit(98);
    made_at_termination(*entry, made);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "copy", 4) != 4) std::_Exit(96);
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(program, 0);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  share->hold("flush");
  share->hold("remove");
  ::kill(program, SIGTERM);
  EXPECT_EQ(share->wait_for("held", "flush", ".b.db.1.partial"), "/.b.db.1.partial") << "the process's last close";
  EXPECT_EQ(share->wait_for("held", "remove", ".b.db.1.partial"), "/.b.db.1.partial");
  share->release("remove");
  EXPECT_TRUE(gone_within_guard(backing / ".b.db.1.partial"));
  EXPECT_TRUE(gone_within_guard(backing / "b.db"));
  int status = 0;
  EXPECT_EQ(::waitpid(program, &status, WNOHANG), 0) << "the share still holds the process's end";
  share->release("flush");
  const auto ended = wait_ended(program);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << "status " << *ended;
  EXPECT_EQ(names_in(backing), std::vector<std::string>{"leia-me.txt"});
}

// The service removes a name again once the whole process is gone (the last holder of its end of
// the service's socket, here a child of the process that outlives it), but not one whose file of
// ours went the first time: a file put there since is someone else's, even if given the same
// inode number. A name whose file is not known goes by its name both times.
TEST(TerminationCleanup, TheServiceRemovesAgainOnceTheProcessIsGoneButNotWhatWasOurs) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const fs::path ours = folder.path / "b.db";
  const fs::path by_name = folder.path / ".b.db.1.partial";  // after b.db: once gone, b.db was looked at
  for (const fs::path& path : {ours, by_name}) std::ofstream(path) << "ours";
  const platform::FileIdentity made = identity_at(ours);
  int holder_go[2];
  ASSERT_EQ(::pipe(holder_go), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(holder_go[1]);
    if (!platform::start_removal_service()) std::_Exit(97);
    const auto entry = remove_at_termination_until_kept(ours, TerminationRemoval::File);
    if (!entry || !remove_at_termination_until_kept(by_name, TerminationRemoval::File)) std::_Exit(98);
    made_at_termination(*entry, made);
    // A copy of the process's descriptors that outlives it until the test lets it go.
    if (::fork() == 0) {
      char byte = 0;
      while (::read(holder_go[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::raise(SIGTERM);
    std::_Exit(99);
  }
  ASSERT_GT(program, 0);
  ::close(holder_go[0]);
  const auto ended = wait_ended(program);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << "status " << *ended;
  EXPECT_TRUE(gone_within_guard(ours));
  EXPECT_TRUE(gone_within_guard(by_name));
  put_theirs(ours);
  std::ofstream(by_name) << "made again";
  ::close(holder_go[1]);
  EXPECT_TRUE(gone_within_guard(by_name)) << "the second removal";
  std::ifstream in(ours);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
}

}  // namespace
}  // namespace ledgrove::desktop::shell
