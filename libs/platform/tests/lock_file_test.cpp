/*
 * Runs lock files through their whole life on a real file system: taken or created, refused to a
 * second holder, released and taken again. Each test works in a fresh temporary directory, and
 * those that need a second process fork one and read its verdict from the exit status. Refusals
 * are checked by error code where callers must tell a busy lock from a taken name, an absent file
 * or something that is no plain file. The last test repeats the main cases relative to an open
 * folder descriptor instead of a path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ledgrove/platform/lock_file.hpp"

namespace ledgrove::platform {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ledgrove-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Runs `body` in a forked child and answers its exit status (what the child saw).
template <class Body>
int in_child(Body body) {
  // _exit ends the child without running the destructors of objects copied from the parent or
  // flushing its stdio buffers a second time; returning would carry on with the test run in two
  // processes.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 255, which matches neither the 0 nor the 1 the bodies return,
  // so a crash cannot pass for a granted or a refused lock.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Exclusion has to work between two opens in one process too; a lock owned by the process, such as
// a POSIX record lock, would let the second call through.
TEST_F(LockFileTest, SecondHolderInTheSameProcessFailsUntilTheFirstReleases) {
  const auto path = dir_ / "a.lease";
  auto first = acquire_lock_file(path);
  ASSERT_TRUE(first.has_value());
  auto second = acquire_lock_file(path);
  ASSERT_FALSE(second.has_value());
  // Comparing two error_code values checks the category as well as the number, so the generic
  // category is part of what is expected here.
  EXPECT_EQ(second.error(), std::make_error_code(std::errc::resource_unavailable_try_again));

  first->release();
  EXPECT_FALSE(first->is_held());
  EXPECT_TRUE(acquire_lock_file(path).has_value());
}

TEST_F(LockFileTest, AnotherProcessCannotTakeAHeldLockAndCanAfterRelease) {
  const auto path = dir_ / "b.lease";
  auto held = acquire_lock_file(path);
  ASSERT_TRUE(held.has_value());
  // The body turns a grant into 0 and a refusal into 1, so 1 is the expected answer while the
  // parent holds the lock and 0 after its release.
  EXPECT_EQ(in_child([&] { return acquire_lock_file(path).has_value() ? 0 : 1; }), 1);
  held->release();
  EXPECT_EQ(in_child([&] { return acquire_lock_file(path).has_value() ? 0 : 1; }), 0);
}

TEST_F(LockFileTest, ExistingContentIsKeptAndALinkIsRefused) {
  const auto path = dir_ / "c.lease";
  { std::ofstream(path) << "keep"; }
  // The returned lock is a temporary that is gone at the end of this statement; what matters
  // afterwards is that taking it did not truncate the file.
  ASSERT_TRUE(acquire_lock_file(path).has_value());
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  // The link points to a file that was locked without trouble just above, so the refusal is down
  // to the link itself.
  const auto link = dir_ / "d.lease";
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(acquire_lock_file(link).has_value());
  EXPECT_FALSE(acquire_lock_file(dir_ / "missing" / "e.lease").has_value());
}

TEST_F(LockFileTest, NewLockFileIsReadableByItsOwnerOnly) {
  const auto path = dir_ / "f.lease";
  ASSERT_TRUE(acquire_lock_file(path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask covers the group and other bits: 0600 & 077 is 0, while 0644 & 077 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Reads all bytes, spaces and newlines included, through a separate open; a file that cannot be
// opened reads as empty.
std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(LockFileTest, ACreatedLockFileHoldsItsTextAndIsHeldUntilReleased) {
  const auto path = dir_ / "g.lock";
  auto created = create_lock_file(path, "whose it is\n");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(content_of(path), "whose it is\n");
  // The limit may exceed the text: 100 is allowed for 12 bytes, and just those 12 come back.
  auto read = created->read_content(100);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "whose it is\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A granted lock maps to an empty error code, which differs from busy, so a wrong grant fails
  // the comparison instead of calling error() on a result that has none.
  const auto refusal = [](const std::expected<LockFile, std::error_code>& got) {
    return got ? std::error_code() : got.error();
  };
  const auto busy = std::make_error_code(std::errc::resource_unavailable_try_again);
  EXPECT_EQ(refusal(acquire_existing_lock_file(path)), busy);
  EXPECT_EQ(refusal(acquire_lock_file(path)), busy);
  EXPECT_EQ(in_child([&] { return acquire_existing_lock_file(path).has_value() ? 0 : 1; }), 1);
  created->release();
  EXPECT_TRUE(acquire_existing_lock_file(path).has_value());
}

TEST_F(LockFileTest, ALockFileIsCreatedOnlyUnderAFreeName) {
  // Nobody holds a lock on this file, so the existing name alone must cause the refusal.
  const auto taken = dir_ / "h.lock";
  { std::ofstream(taken) << "someone's"; }
  const auto dangling = dir_ / "i.lock";
  // An existence check that follows links would call this name free, and a create that follows
  // them would make the target; the check on "nowhere" below catches the latter.
  std::filesystem::create_symlink(dir_ / "nowhere", dangling);
  for (const auto& path : {taken, dangling}) {
    SCOPED_TRACE(path.filename().string());
    auto created = create_lock_file(path, "ours");
    ASSERT_FALSE(created.has_value());
    // Comparing with std::errc goes by the error's meaning, so a system category code for the same
    // condition matches too.
    EXPECT_TRUE(created.error() == std::errc::file_exists) << created.error().message();
  }
  EXPECT_EQ(content_of(taken), "someone's");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  EXPECT_FALSE(create_lock_file(dir_ / "missing" / "j.lock", "ours").has_value());
}

TEST_F(LockFileTest, TheLockOfAHolderThatDiedCanBeTakenAndItsTextRead) {
  const auto path = dir_ / "k.lock";
  // The child dies holding the lock, as a killed process does: the file stays, the lock does not.
  EXPECT_EQ(in_child([&] { return create_lock_file(path, "left behind").has_value() ? 0 : 1; }), 0);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto taken = acquire_existing_lock_file(path);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  // The limit of 5 cuts the 11 bytes of "left behind" after the space.
  auto text = taken->read_content(5);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "left ");  // never more than asked for
  EXPECT_EQ(content_of(path), "left behind");  // nor changed
}

TEST_F(LockFileTest, OnlyAPlainFileThatIsThereIsTakenAsAnExistingLockFile) {
  { std::ofstream(dir_ / "real.lock") << "x"; }
  std::filesystem::create_symlink(dir_ / "real.lock", dir_ / "link.lock");
  std::filesystem::create_directory(dir_ / "folder.lock");
  // The pipe has no other end: a blocking open for reading would wait here forever, so a wrong
  // open mode shows as a hung test.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.lock").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::errc code;
  };
  const std::vector<Row> rows = {
      {"missing.lock", std::errc::no_such_file_or_directory},
      {"link.lock", std::errc::too_many_symbolic_link_levels},
      {"folder.lock", std::errc::invalid_argument},
      {"pipe.lock", std::errc::invalid_argument},  // and no wait for a writer
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto taken = acquire_existing_lock_file(dir_ / row.name);
    ASSERT_FALSE(taken.has_value());
    EXPECT_TRUE(taken.error() == row.code) << taken.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.lock"));  // never created
}

TEST_F(LockFileTest, LockFilesOfAnOpenFolderStayWithItWhereverItGoes) {
  std::filesystem::create_directory(dir_ / "granted");
  // The descriptor refers to the folder itself, not to its path, and the forked child inherits it,
  // since close-on-exec acts at an exec and not at a fork.
  const int folder = ::open((dir_ / "granted").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::filesystem::rename(dir_ / "granted", dir_ / "moved");
  // With this decoy in place, code that went back to the path would put the lock file here, and
  // the emptiness check below would fail.
  std::filesystem::create_directory(dir_ / "granted");  // another folder under the old path

  // The child dies holding the lock file it made there.
  EXPECT_EQ(in_child([&] { return create_lock_file_at(folder, "a.lock", "left behind").has_value() ? 0 : 1; }), 0);
  EXPECT_EQ(content_of(dir_ / "moved" / "a.lock"), "left behind");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "granted"));
  {
    auto taken = acquire_existing_lock_file_at(folder, "a.lock");
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    // The first lock lives to the end of this block, so the second attempt meets a held lock.
    auto again = acquire_existing_lock_file_at(folder, "a.lock");
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error() == std::errc::resource_unavailable_try_again) << again.error().message();
  }
  // The lock is free again by now, but the file is still there, and creation is refused for the
  // name, not for a holder.
  auto taken_name = create_lock_file_at(folder, "a.lock", "ours");
  ASSERT_FALSE(taken_name.has_value());
  EXPECT_TRUE(taken_name.error() == std::errc::file_exists) << taken_name.error().message();
  auto missing = acquire_existing_lock_file_at(folder, "b.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory) << missing.error().message();
  ::close(folder);
}

}  // namespace
}  // namespace ledgrove::platform
