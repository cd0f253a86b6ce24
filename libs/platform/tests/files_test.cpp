/*
 * Exercises the platform layer's file functions on a real folder under /tmp, and its two app-data
 * lookups on real environment variables. A fixture gives each file test a fresh folder before the
 * body and removes it afterwards. The bodies set the scene with plain filesystem and POSIX calls,
 * call the function under test, then look at the disk again by independent means, so a reported
 * success or refusal is checked against what really happened. The environment test needs no
 * folder, but it changes state shared by the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "ledgrove/platform/file_security.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/known_folders.hpp"

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, because the iterator over a failed stream
// equals the end iterator at once.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The unnamed stream dies at the end of the statement, which flushes and closes it, so the next
// line of a test already sees the text. Existing content is truncated, and errors are not
// reported.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The span borrows the characters, so `text` must outlive it; string literals do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ledgrove-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes symbolic links without following them, so the links the tests make,
  // dangling ones included, never lead it out of the folder.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, InspectsTheEntryItselfOrItsTarget) {
  write_text(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "dir", dir_ / "link-to-dir");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    EntryKind own;
    EntryKind target;
  };
  // `own` is expected without following links, `target` with following. The last row goes through
  // a regular file, which the system reports as "not a directory" rather than "no such entry";
  // both must come out as Absent.
  const Case cases[] = {
      {"missing", EntryKind::Absent, EntryKind::Absent},
      {"file", EntryKind::File, EntryKind::File},
      {"dir", EntryKind::Directory, EntryKind::Directory},
      {"link-to-dir", EntryKind::Link, EntryKind::Directory},
      {"dangling", EntryKind::Link, EntryKind::Absent},
      {"fifo", EntryKind::Other, EntryKind::Other},
      {"file/below-a-file", EntryKind::Absent, EntryKind::Absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspect_entry(dir_ / c.name, Follow::No), c.own);
    EXPECT_EQ(inspect_entry(dir_ / c.name, Follow::Yes), c.target);
  }
}

TEST_F(FilesTest, CreateNewRefusesAnyExistingNameAndReadingRefusesLinks) {
  write_text(dir_ / "taken", "old");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    SCOPED_TRACE(name);
    auto created = create_new_file(dir_ / name);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), std::errc::file_exists);
  }
  // A creation that followed the dangling link would have made its target, so the target's absence
  // shows the link was not followed.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read_text(dir_ / "taken"), "old");

  fs::create_symlink(dir_ / "taken", dir_ / "link");
  auto through_link = open_for_reading(dir_ / "link");
  ASSERT_FALSE(through_link.has_value());
  // "taken" itself is an ordinary readable file, so only the link in the last path component can
  // cause this refusal.
  EXPECT_EQ(through_link.error(), std::errc::too_many_symbolic_link_levels);
}

TEST_F(FilesTest, WritesFlushesAndReadsUnderALimit) {
  auto file = create_new_file(dir_ / "new", 0600);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(bytes_of("0123456789")).has_value());
  ASSERT_TRUE(file->sync().has_value());
  ASSERT_TRUE(file->close().has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reader = open_for_reading(dir_ / "new");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->size(), 10u);
  EXPECT_EQ(reader->kind(), EntryKind::File);
  // The limit is a ceiling and the position carries on: 4 of the 10 bytes come first, then a
  // request for 100 yields the remaining 6, "456789", without an error.
  auto first = reader->read_up_to(4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 4u);
  auto rest = reader->read_up_to(100);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::string(rest->data(), rest->data() + rest->size()), "456789");
}

TEST_F(FilesTest, WholeFileWritesReplaceOrNotAndLeaveNoTemporaryBehind) {
  struct Case {
    const char* label;
    const char* existing;          // the target's content beforehand, or nullptr for none
    bool temporary_taken;          // something already holds the temporary name
    Replace replace;
    std::optional<WriteStep> failed_step;
    const char* target_after;      // nullptr: no target
  };
  // In the third row the temporary file is already written when the move is refused, so the call
  // must also clean it up. In the fourth, Replace::Yes covers the target only: a taken temporary
  // name still fails at Create, and no target appears.
  const Case cases[] = {
      {"new file", nullptr, false, Replace::No, std::nullopt, "new"},
      {"replacing", "old", false, Replace::Yes, std::nullopt, "new"},
      {"not replacing a taken name", "old", false, Replace::No, WriteStep::Move, "old"},
      {"temporary name taken", nullptr, true, Replace::Yes, WriteStep::Create, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one fixture folder, so each starts from an emptied one.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path target = dir_ / "state.json";
    const fs::path temporary = dir_ / ".state.json.tmp";
    if (c.existing != nullptr) write_text(target, c.existing);
    if (c.temporary_taken) write_text(temporary, "not ours");

    auto written = write_whole_file(temporary, target, bytes_of("new"), c.replace, 0600);
    if (c.failed_step) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().step, *c.failed_step);
      // Both failing rows run into an existing name and give the same code; only the step tells
      // them apart.
      EXPECT_EQ(written.error().code, std::errc::file_exists);
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().code.message();
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // In the replacing row the old file was made with the default mode, 0644 under a umask of
      // 022, so 0600 here has to come from the call.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    if (c.target_after != nullptr) {
      EXPECT_EQ(read_text(target), c.target_after);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    // Ours is always gone; one that was there before us is left as it was.
    if (c.temporary_taken) {
      EXPECT_EQ(read_text(temporary), "not ours");
    } else {
      EXPECT_FALSE(fs::exists(temporary));
    }
  }
}

TEST_F(FilesTest, MoveWithoutReplacingNeverTouchesAnExistingDestination) {
  write_text(dir_ / "a", "first");
  ASSERT_TRUE(move_no_replace(dir_ / "a", dir_ / "b").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(read_text(dir_ / "b"), "first");

  write_text(dir_ / "c", "second");
  auto refused = move_no_replace(dir_ / "c", dir_ / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(dir_ / "b"), "first");
  EXPECT_EQ(read_text(dir_ / "c"), "second");

  // A dangling link counts as taken, and stays a link.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  EXPECT_FALSE(move_no_replace(dir_ / "c", dir_ / "link").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));

  // Relies on both refusals above having left "c" in place with its content.
  ASSERT_TRUE(move_replacing(dir_ / "c", dir_ / "b").has_value());
  EXPECT_EQ(read_text(dir_ / "b"), "second");
  EXPECT_FALSE(fs::exists(dir_ / "c"));
}

TEST_F(FilesTest, RestrictingSetsOwnerOnlyModesAndRefusesLinksAndForeignEntries) {
  fs::create_directory(dir_ / "folder");
  ::chmod((dir_ / "folder").c_str(), 0775);
  write_text(dir_ / "file", "x");
  ::chmod((dir_ / "file").c_str(), 0666);
  ASSERT_TRUE(restrict_to_current_user(dir_ / "folder").has_value());
  ASSERT_TRUE(restrict_to_current_user(dir_ / "file").has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "folder").c_str(), &st), 0);
  // The wider mask also covers the setuid, setgid and sticky bits. A folder keeps the owner's
  // execute bit, without which it could not be entered.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((dir_ / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::create_symlink(dir_ / "folder", dir_ / "link");
  EXPECT_FALSE(restrict_to_current_user(dir_ / "link").has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(restrict_to_current_user(dir_ / "fifo").has_value());
  EXPECT_FALSE(restrict_to_current_user(dir_ / "missing").has_value());

  // An entry of another user: the administrator can make one; anyone else finds "/" owned by root.
  fs::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = dir_ / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::chmod(foreign.c_str(), 0755);
  }
  // Root may change the mode of anyone's entry, so under root the kernel would not refuse by
  // itself; the error has to come from a check of the owner.
  EXPECT_EQ(restrict_to_current_user(foreign).error(), std::errc::permission_denied);
  ASSERT_EQ(::lstat(foreign.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0700u);
}

TEST_F(FilesTest, RestrictingRemovesAnAccessListGrantingAnotherUser) {
  const fs::path file = dir_ / "shared";
  write_text(file, "x");
  // A POSIX access list in the kernel's attribute form: version 2, then (tag, permissions, id)
  // for owner rw, user 65534 rw, group none, mask rw, others none.
  const std::uint8_t acl[] = {2, 0, 0, 0,                                  // version
                              1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,          // owner
                              2, 0, 6, 0, 0xfe, 0xff, 0, 0,                // user 65534
                              4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,          // group
                              0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,       // mask
                              0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};      // others
  if (::setxattr(file.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "this file system keeps no access lists";
  // With a null buffer and size 0, getxattr returns the attribute's length, or -1 when there is
  // none, so the sign alone tells whether the list exists.
  ASSERT_GE(::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  ASSERT_TRUE(restrict_to_current_user(file).has_value());
  // Setting mode 0600 alone would not pass: on a file with an access list, chmod narrows the mask
  // but leaves the named user's entry stored.
  EXPECT_LT(::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

TEST(KnownFoldersTest, FollowsTheDataHomeConventionAndLocalOverride) {
  // Copies the value, since a later setenv or unsetenv may invalidate getenv's pointer. An unset
  // variable stays distinct from an empty one.
  const auto save = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const auto saved_home = save("HOME");
  const auto saved_data = save("XDG_DATA_HOME");
  const auto saved_local = save("LOCALAPPDATA");
  struct Case {
    const char* name;
    std::optional<std::string> home, data, local;
    std::optional<std::string> roaming_expected, local_expected;
  };
  // LOCALAPPDATA moves the local folder only: with home "/home/u" and "/l/app", roaming stays
  // "/home/u/.local/share". It also works without a home, where roaming has no answer.
  const Case cases[] = {
      {"data home set", "/home/u", "/data", std::nullopt, "/data", "/data"},
      {"relative data home ignored", "/home/u", "rel", std::nullopt, "/home/u/.local/share", "/home/u/.local/share"},
      {"local override", "/home/u", std::nullopt, "/l/app", "/home/u/.local/share", "/l/app"},
      {"nothing usable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"local set without a home", std::nullopt, std::nullopt, "/l", std::nullopt, "/l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    set("LOCALAPPDATA", c.local);
    const auto roaming = roaming_app_data();
    const auto local = local_app_data();
    // EXPECT rather than ASSERT matters here: a fatal failure would return before the saved
    // variables are restored below.
    EXPECT_EQ(roaming ? std::optional<std::string>(roaming->string()) : std::nullopt, c.roaming_expected);
    EXPECT_EQ(local ? std::optional<std::string>(local->string()) : std::nullopt, c.local_expected);
  }
  set("HOME", saved_home);
  set("XDG_DATA_HOME", saved_data);
  set("LOCALAPPDATA", saved_local);
}

}  // namespace
}  // namespace ledgrove::platform
