#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ledgrove/platform/lock_file.hpp"

namespace ledgrove::platform {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(LockFileTest, SecondHolderInTheSameProcessFailsUntilTheFirstReleases) {
  const auto path = dir_ / "a.lease";
  auto first = acquire_lock_file(path);
  ASSERT_TRUE(first.has_value());
  auto second = acquire_lock_file(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::make_error_code(std::errc::resource_unavailable_try_again));

  first->release();
  EXPECT_FALSE(first->is_held());
  EXPECT_TRUE(acquire_lock_file(path).has_value());
}

TEST_F(LockFileTest, AnotherProcessCannotTakeAHeldLockAndCanAfterRelease) {
  const auto path = dir_ / "b.lease";
  auto held = acquire_lock_file(path);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(in_child([&] { return acquire_lock_file(path).has_value() ? 0 : 1; }), 1);
  held->release();
  EXPECT_EQ(in_child([&] { return acquire_lock_file(path).has_value() ? 0 : 1; }), 0);
}

TEST_F(LockFileTest, ExistingContentIsKeptAndALinkIsRefused) {
  const auto path = dir_ / "c.lease";
  { std::ofstream(path) << "keep"; }
  ASSERT_TRUE(acquire_lock_file(path).has_value());
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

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
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace ledgrove::platform
