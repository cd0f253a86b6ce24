// Which leftovers of a temporary's lock file the next writer takes for abandoned, and the lock
// file's name given to its creator before anything is written into it, also where a neighbour
// removes it as abandoned between its creation and its lock.

#include "ledgrove/platform/temporary_claim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/platform/testing/fuse_folder.hpp"
#include "ledgrove/platform/testing/other_process.hpp"

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTemporary = ".conciliacao.json.0123456789abcdef0123456789abcdef.tmp";

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TemporaryClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ledgrove-claim-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// How another living process holds a lock file: each kind of lock the system has.
enum class HeldBy { Nobody, Flock, PosixExclusive, PosixShared, OpenFileExclusive, OpenFileShared };

// Takes the lock `how` on `path` and keeps it until the process is let go; false when it could not.
bool take_lock(const fs::path& path, HeldBy how, std::optional<LockFile>& flocked, int& fd) {
  if (how == HeldBy::Flock) {
    auto held = acquire_lock_file(path);
    if (!held) return false;
    flocked.emplace(std::move(*held));
    return true;
  }
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock range {};
  const bool shared = how == HeldBy::PosixShared || how == HeldBy::OpenFileShared;
  range.l_type = shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  const bool open_file = how == HeldBy::OpenFileExclusive || how == HeldBy::OpenFileShared;
  return ::fcntl(fd, open_file ? F_OFD_SETLK : F_SETLK, &range) == 0;
}

TEST_F(TemporaryClaimTest, ALockFileNobodyHoldsGoesWhenItsTextIsOursOrCutShort) {
  const fs::path temporary = dir_ / kTemporary;
  const std::string text = temporary_lock_text(temporary);
  struct Row {
    const char* name;
    std::string text;
    HeldBy held_by;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"empty: its text never reached the disk", "", HeldBy::Nobody, true},
      {"cut short", text.substr(0, text.size() / 2), HeldBy::Nobody, true},
      {"cut short by its last byte", text.substr(0, text.size() - 1), HeldBy::Nobody, true},
      {"the whole text", text, HeldBy::Nobody, true},
      {"another text", "somebody else's lock\n", HeldBy::Nobody, false},
      {"another text of the same length", std::string(text.size(), 'x'), HeldBy::Nobody, false},
      {"the whole text and more", text + "more", HeldBy::Nobody, false},
      {"the whole text, held by a living process", text, HeldBy::Flock, false},
      {"empty, held by a living process", "", HeldBy::Flock, false},
      {"the whole text, held by a POSIX lock", text, HeldBy::PosixExclusive, false},
      {"the whole text, held by a shared POSIX lock", text, HeldBy::PosixShared, false},
      {"empty, held by a POSIX lock", "", HeldBy::PosixExclusive, false},
      {"the whole text, held by an open file description's lock", text, HeldBy::OpenFileExclusive, false},
      {"the whole text, held by an open file description's shared lock", text, HeldBy::OpenFileShared, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path lock = temporary_lock_path(temporary);
    write_file(temporary, "half written");
    write_file(lock, row.text);
    std::unique_ptr<testing::OtherProcess> holder;
    if (row.held_by != HeldBy::Nobody) {
      holder = std::make_unique<testing::OtherProcess>([&](const std::function<void()>& hold) {
        std::optional<LockFile> flocked;
        int fd = -1;
        if (!take_lock(lock, row.held_by, flocked, fd)) return 1;
        hold();
        return 0;
      });
      ASSERT_TRUE(holder->holding());
    }

    EXPECT_EQ(remove_abandoned_temporary(temporary), row.removed);
    EXPECT_EQ(fs::exists(lock), !row.removed);
    EXPECT_EQ(fs::exists(temporary), !row.removed);
    if (!row.removed) {
      EXPECT_EQ(read_file(lock), row.text) << "a lock file kept is kept as it was";
    }
    if (holder) {
      EXPECT_EQ(holder->finish(), 0);
    }
    std::error_code ignored;
    fs::remove(lock, ignored);
    fs::remove(temporary, ignored);
  }
}

TEST_F(TemporaryClaimTest, AFolderSweepTakesOnlyItsOwnNamesWithALockFileCutShort) {
  // Only names the sweep's rule takes: an empty lock file beside another name stays.
  const auto rule = [](std::string_view name) noexcept { return name.ends_with(".tmp"); };
  write_file(dir_ / kTemporary, "half written");
  write_file(temporary_lock_path(dir_ / kTemporary), "");
  write_file(dir_ / "notes.txt.lock", "");
  remove_abandoned_temporaries(dir_, rule);
  EXPECT_FALSE(fs::exists(dir_ / kTemporary));
  EXPECT_FALSE(fs::exists(temporary_lock_path(dir_ / kTemporary)));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt.lock"));
}

// --- on a folder without unnamed files, where the lock file is named before it is written -------

class TemporaryClaimOnFuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("claim-fuse-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "backing");
    fs::create_directories(base_ / "mount");
    std::string why;
    folder_ = testing::FuseFolder::mount(base_ / "backing", base_ / "mount", &why);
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
  std::unique_ptr<testing::FuseFolder> folder_;
};

TEST_F(TemporaryClaimOnFuseTest, TheNameIsGivenBeforeTheTextIsWritten) {
  const fs::path temporary = mounted(kTemporary);
  std::promise<void> named;
  auto was_named = named.get_future();
  folder_->hold("write");
  auto claimed = std::async(std::launch::async, [&] {
    return claim_temporary(temporary, [&](FileIdentity) { named.set_value(); }).has_value();
  });
  EXPECT_NE(folder_->wait_for("held", "write", ".tmp.lock"), "");
  // The text's write is held in the kernel, and the creator already knows the name is its own.
  EXPECT_EQ(was_named.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(read_file(backed(std::string(kTemporary) + ".lock")), "");
  folder_->release("write");
  EXPECT_TRUE(claimed.get());
}

TEST_F(TemporaryClaimOnFuseTest, ALockFileRemovedAsAbandonedBeforeItsLockIsMadeAgain) {
  const fs::path temporary = mounted(kTemporary);
  int times_named = 0;
  FileIdentity told;
  // Between the creation and the lock, a neighbour's sweep finds the file empty and unlocked.
  auto claim = claim_temporary(temporary, [&](FileIdentity made) {
    told = made;
    if (++times_named == 1) {
      EXPECT_TRUE(remove_abandoned_temporary(temporary));
    }
  });
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  EXPECT_EQ(times_named, 2);
  const fs::path lock = temporary_lock_path(temporary);
  EXPECT_EQ(read_file(lock), temporary_lock_text(temporary));
  // The file made again is the one the creator was told of last.
  struct stat at_name {};
  ASSERT_EQ(::lstat(lock.c_str(), &at_name), 0);
  EXPECT_EQ(told, identity_of(at_name));
  // The file under the name is the one this claim holds: nobody takes it for abandoned.
  EXPECT_FALSE(remove_abandoned_temporary(temporary));
  EXPECT_TRUE(fs::exists(lock));
  claim->release();
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace ledgrove::platform
