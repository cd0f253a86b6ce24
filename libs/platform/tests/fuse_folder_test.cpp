// The FUSE folder the tests of stalled folders stand on: an operation it holds waits in the
// kernel as on a stalled share (a removal of a file whose write is held waits too), a held one
// goes on when let go, and a killed caller is let go at once.

#include "ledgrove/platform/testing/fuse_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace ledgrove::platform::testing {
namespace {

namespace fs = std::filesystem;

class FuseFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("fuse-folder-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "backing");
    fs::create_directories(base_ / "mount");
    std::string why;
    folder_ = FuseFolder::mount(base_ / "backing", base_ / "mount", &why);
    if (!folder_) GTEST_SKIP() << "no FUSE folder here: " << why;
  }
  void TearDown() override {
    folder_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path mounted(const std::string& name) const { return base_ / "mount" / name; }
  fs::path backed(const std::string& name) const { return base_ / "backing" / name; }

  fs::path base_;
  std::unique_ptr<FuseFolder> folder_;
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The state letter of a thread of this process ('D' while it waits in the kernel, unkillable).
char thread_state(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? '?' : line[after_name + 2];
}

TEST_F(FuseFolderTest, AHeldOperationWaitsUntilLetGoAndThenIsDone) {
  std::atomic<bool> flushed{false};
  std::atomic<bool> looked{false};
  write_file(mounted("present"), "text");
  fs::create_directory(mounted("folder"));
  struct Row {
    const char* category;
    const char* name;  // what the event names
    std::function<int()> call;
    std::function<bool()> done;  // what the backing folder shows once it went on
  };
  const Row rows[] = {
      {"write", "present",
       [&] {
         const int fd = ::open(mounted("present").c_str(), O_WRONLY | O_APPEND);
         const ssize_t wrote = ::write(fd, "more", 4);
         ::close(fd);
         return wrote == 4 ? 0 : errno;
       },
       [&] { return fs::file_size(backed("present")) == 8; }},
      {"rename", "present",
       [&] { return ::rename(mounted("present").c_str(), mounted("moved").c_str()) == 0 ? 0 : errno; },
       [&] { return fs::exists(backed("moved")) && !fs::exists(backed("present")); }},
      {"remove", "moved", [&] { return ::unlink(mounted("moved").c_str()) == 0 ? 0 : errno; },
       [&] { return !fs::exists(backed("moved")); }},
      {"remove", "folder", [&] { return ::rmdir(mounted("folder").c_str()) == 0 ? 0 : errno; },
       [&] { return !fs::exists(backed("folder")); }},
      {"create", "made",
       [&] {
         const int fd = ::open(mounted("made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         if (fd < 0) return errno;
         ::close(fd);
         return 0;
       },
       [&] { return fs::exists(backed("made")); }},
      // A close is a call into the share too: its flush waits like any other held call.
      {"flush", "made",
       [&] {
         const int fd = ::open(mounted("made").c_str(), O_RDONLY);
         if (fd < 0) return errno;
         flushed = false;
         const int closed = ::close(fd) == 0 ? 0 : errno;
         flushed = true;
         return closed;
       },
       [&] { return flushed.load(); }},
      // A share gone quiet: even a look at a name waits.
      {"all", "made",
       [&] {
         struct stat status {};
         const int rc = ::stat(mounted("made").c_str(), &status) == 0 ? 0 : errno;
         looked = true;
         return rc;
       },
       [&] { return looked.load(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.category);
    folder_->hold(row.category);
    auto call = std::async(std::launch::async, row.call);
    EXPECT_NE(folder_->wait_for("held", row.category, row.name), "");
    EXPECT_FALSE(row.done());
    folder_->release(row.category);
    EXPECT_EQ(call.get(), 0);
    EXPECT_NE(folder_->wait_for("done", row.category, row.name), "");
    EXPECT_TRUE(row.done());
  }
}

// The kind most shares are (libfuse's high-level defaults): a hard link's new name is numbered
// apart from the old one, so an identity read at the old name does not tell the new one; and a
// removed file still open is renamed to a hidden name, a rename the folder can hold, and goes at
// its last close.
TEST(FuseFolderHighLevel, NumbersEachNameItselfAndHidesARemovedOpenFile) {
  const fs::path base = fs::temp_directory_path() / ("fuse-folder-high-level-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "backing");
  fs::create_directories(base / "mount");
  std::string why;
  auto folder = FuseFolder::mount(base / "backing", base / "mount", &why, FuseKind::HighLevel);
  if (!folder) {
    fs::remove_all(base);
    GTEST_SKIP() << "no FUSE folder here: " << why;
  }
  write_file(base / "mount" / "first", "text");
  ASSERT_EQ(::link((base / "mount" / "first").c_str(), (base / "mount" / "second").c_str()), 0);
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(::lstat((base / "mount" / "first").c_str(), &first), 0);
  ASSERT_EQ(::lstat((base / "mount" / "second").c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_nlink, 2U);

  const int open_fd = ::open((base / "mount" / "first").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open_fd, 0);
  folder->hold("rename");
  auto removal = std::async(std::launch::async,
                            [&] { return ::unlink((base / "mount" / "first").c_str()) == 0 ? 0 : errno; });
  EXPECT_NE(folder->wait_for("held", "rename", "first"), "");
  folder->release("rename");
  EXPECT_EQ(removal.get(), 0);
  bool hidden = false;
  for (const auto& entry : fs::directory_iterator(base / "backing")) {
    hidden = hidden || entry.path().filename().native().starts_with(".fuse_hidden");
  }
  EXPECT_TRUE(hidden);
  ::close(open_fd);
  folder.reset();  // unmounted: a hidden name left by a last close in flight goes with the folder
  fs::remove_all(base);
}

// A folder's own fsync is a write held under the folder's path, which a name part ending in "$"
// tells apart from the files in that folder: a write of a file there passes while it is held.
TEST_F(FuseFolderTest, AFoldersFsyncIsHeldByItsPathAlone) {
  fs::create_directory(mounted("sub"));
  write_file(mounted("sub/file"), "text");
  const struct {
    const char* folder;
    const char* part;  // the hold's name part
    const char* told;  // the path the event names
  } rows[] = {{"", "/$", "/"}, {"sub", "sub$", "/sub"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.part);
    folder_->hold("write", row.part);
    // A write of a file in the folder is not held: its path does not end with the part.
    const int file = ::open(mounted("sub/file").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::write(file, "more", 4), 4);
    EXPECT_EQ(::fsync(file), 0);
    ::close(file);
    auto synced = std::async(std::launch::async, [&] {
      const int fd = ::open((base_ / "mount" / row.folder).c_str(), O_RDONLY | O_DIRECTORY);
      const int rc = fd < 0 ? -1 : ::fsync(fd);
      const int failed = rc == 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
      return failed;
    });
    EXPECT_EQ(folder_->wait_for("held", "write", row.told), row.told);
    EXPECT_EQ(synced.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    folder_->release("write");
    EXPECT_EQ(synced.get(), 0);
  }
}

// With "no-rename-flags" a rename that must not replace is refused as sshfs refuses it (EINVAL,
// nothing moved), and a plain rename goes through.
TEST(FuseFolderRenameFlags, ARenameWithFlagsIsRefusedAndAPlainOneMade) {
  const fs::path base = fs::temp_directory_path() / ("fuse-folder-rename-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "backing");
  fs::create_directories(base / "mount");
  {
    std::string why;
    auto folder = FuseFolder::mount(base / "backing", base / "mount", &why, FuseKind::Ours, RenameFlags::Refused);
    if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why;
    write_file(base / "mount" / "a", "text");
    const long refused = ::syscall(SYS_renameat2, AT_FDCWD, (base / "mount" / "a").c_str(), AT_FDCWD,
                                   (base / "mount" / "b").c_str(), RENAME_NOREPLACE);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs::exists(base / "backing" / "a"));
    EXPECT_FALSE(fs::exists(base / "backing" / "b"));
    EXPECT_EQ(::rename((base / "mount" / "a").c_str(), (base / "mount" / "b").c_str()), 0);
    EXPECT_TRUE(fs::exists(base / "backing" / "b"));
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

// What the tests of stalled folders rely on: a write held in the kernel keeps its file's inode
// locked, so a removal of the file from anywhere waits for the write (and cannot be killed
// meanwhile), and goes on once the write has returned.
TEST_F(FuseFolderTest, AHeldWriteHoldsARemovalOfItsFileInTheKernel) {
  write_file(mounted("busy"), "");
  folder_->hold("write");
  auto writer = std::async(std::launch::async, [&] {
    const int fd = ::open(mounted("busy").c_str(), O_WRONLY);
    const ssize_t wrote = ::write(fd, "x", 1);
    ::close(fd);
    return wrote;
  });
  ASSERT_EQ(folder_->wait_for("held", "write", "busy"), "/busy");

  std::promise<pid_t> remover_thread;
  auto removal = std::async(std::launch::async, [&] {
    remover_thread.set_value(static_cast<pid_t>(::gettid()));
    return ::unlink(mounted("busy").c_str()) == 0 ? 0 : errno;
  });
  const pid_t remover = remover_thread.get_future().get();
  // The removal has nothing of its own to wait for but the write's lock: it reaches that wait
  // and stays in it.
  const auto guard = std::chrono::steady_clock::now() + FuseFolder::kGuard;
  while (thread_state(remover) != 'D' && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  EXPECT_EQ(thread_state(remover), 'D');
  EXPECT_TRUE(fs::exists(backed("busy")));

  folder_->release("write");
  EXPECT_EQ(writer.get(), 1);
  EXPECT_EQ(removal.get(), 0);
  EXPECT_FALSE(fs::exists(backed("busy")));
}

TEST_F(FuseFolderTest, AKilledCallerIsLetGoWhileTheFolderStillHolds) {
  write_file(mounted("stuck"), "");
  folder_->hold("write");
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(mounted("stuck").c_str(), O_WRONLY);
    (void)::write(fd, "x", 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(folder_->wait_for("held", "write", "stuck"), "/stuck");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(folder_->wait_for("interrupted", "write", "stuck"), "/stuck");
  // Still holding: the next write waits as the first did.
  auto next = std::async(std::launch::async, [&] {
    const int fd = ::open(mounted("stuck").c_str(), O_WRONLY);
    const ssize_t wrote = ::write(fd, "y", 1);
    ::close(fd);
    return wrote;
  });
  EXPECT_EQ(folder_->wait_for("held", "write", "stuck"), "/stuck");
  folder_->release("write");
  EXPECT_EQ(next.get(), 1);
}

// The slowness a share shows while it answers: every call late, one fsync long, or writes taken at
// once and sent at the flush at a rate. Each call is answered, only later, and what it wrote is
// there; the slowed fsync and the sending are told as they begin.
TEST_F(FuseFolderTest, ASlowedFolderAnswersEveryCallLateButAnswers) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Row {
    const char* what;
    std::function<void()> slow;
    milliseconds at_least;
    bool told;  // a "slowed write" event names the file
  };
  const Row rows[] = {
      {"every call 100 ms late", [&] { folder_->slow_all(100); }, milliseconds(500), false},
      {"the next fsync 800 ms", [&] { folder_->slow_next_fsync(800); }, milliseconds(800), true},
      {"64 KiB cached and sent at 64 KiB/s", [&] { folder_->cache_writes(64 * 1024); }, milliseconds(1000), true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "slowed-" + std::to_string(++round);
    row.slow();
    const auto begun = Clock::now();
    const int fd = ::open(mounted(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string bytes(64 * 1024, 'x');
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::close(fd), 0);
    const auto took = Clock::now() - begun;
    EXPECT_GE(took, row.at_least);
    if (row.told) {
      EXPECT_FALSE(folder_->wait_for("slowed", "write", name).empty());
    }
    folder_->slow_all(0);
    folder_->cache_writes(0);
    EXPECT_EQ(fs::file_size(backed(name)), bytes.size());
  }
}

}  // namespace
}  // namespace ledgrove::platform::testing
