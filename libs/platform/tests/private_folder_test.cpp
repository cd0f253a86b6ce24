/*
 * Checks on real temporary folders that private folders end up with mode 0700, that links and
 * plain files are refused in their place, that removing a tree spares what its links point to, and
 * how the runtime temporary folder is picked. Each test works inside its own mkdtemp folder, which
 * the fixture deletes afterwards, so the tests share no files. The last test also changes the
 * process's environment and restores it itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ledgrove/platform/private_folder.hpp"

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/ledgrove-private-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: a folder's
    // 040700 becomes 0700.
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(PrivateFolderTest, CreatesMissingParentsPrivateAndAcceptsAnExistingFolder) {
  const auto leaf = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folder(leaf).has_value());
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(leaf), 0700u);

  // An existing folder with a looser mode is accepted and tightened.
  ASSERT_EQ(::chmod(leaf.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_folder(leaf).has_value());
  EXPECT_EQ(mode_of(leaf), 0700u);
}

TEST_F(PrivateFolderTest, RefusesALinkOrAFileInPlaceOfTheFolder) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  { std::ofstream(dir_ / "file") << "x"; }
  struct Row { const char* name; };
  for (const Row row : {Row{"link"}, Row{"file"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(create_private_folder(dir_ / row.name).has_value());
    EXPECT_FALSE(create_fresh_private_folder(dir_ / row.name).has_value());
    EXPECT_FALSE(restrict_folder_to_current_user(dir_ / row.name).has_value());
  }
}

TEST_F(PrivateFolderTest, FreshFolderIsMadeOnceAndNeedsItsParent) {
  const auto path = dir_ / "fresh";
  ASSERT_TRUE(create_fresh_private_folder(path).has_value());
  EXPECT_EQ(mode_of(path), 0700u);
  // Unlike create_private_folder, a second call on the same path fails, even though the folder
  // there is already private.
  EXPECT_FALSE(create_fresh_private_folder(path).has_value());
  EXPECT_FALSE(create_fresh_private_folder(dir_ / "no" / "parent").has_value());
}

TEST_F(PrivateFolderTest, RemoveTreeDeletesLinksWithoutTouchingTheirTargets) {
  const auto outside = dir_ / "outside";
  fs::create_directory(outside);
  { std::ofstream(outside / "keep.txt") << "keep"; }

  const auto tree = dir_ / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  { std::ofstream(tree / "sub" / "deeper" / "f") << "1"; }
  fs::create_directory_symlink(outside, tree / "sub" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");

  ASSERT_TRUE(remove_tree(tree).has_value());
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // The folder itself being a link is refused, and the target stays.
  fs::create_directory_symlink(outside, dir_ / "top-link");
  EXPECT_FALSE(remove_tree(dir_ / "top-link").has_value());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(PrivateFolderTest, RuntimeTempFolderPrefersAnAbsoluteXdgRuntimeDir) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(runtime_temp_folder(), dir_);
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_NE(runtime_temp_folder(), fs::path("relative/dir"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(runtime_temp_folder().empty());
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace ledgrove::platform
