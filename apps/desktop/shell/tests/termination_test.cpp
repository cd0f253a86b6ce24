#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/desktop/shell/termination_cleanup.hpp"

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
    EXPECT_TRUE(ends_by_signal(signal_number, [&] {
      for (const auto& name : names) {
        if (name == "later.db") continue;
        auto entry = remove_at_termination_until_kept(folder.path / name, TerminationRemoval::File);
        if (!entry) std::_Exit(98);
        if (name == "kept.db") {
          keep_at_termination(*entry);
          if (!remove_at_termination_until_kept(folder.path / "later.db", TerminationRemoval::File)) std::_Exit(97);
        }
      }
    }));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kept.db"});
  }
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

}  // namespace
}  // namespace ledgrove::desktop::shell
