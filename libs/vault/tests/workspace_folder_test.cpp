/*
 * Tests how a workspace key is stored on disk and how the folder around it is kept private. Keys
 * go through write_key_file and read_key_file as a magic, a length field and a protected blob, and
 * the helpers here build the same layout by hand so that each part can be spoiled separately. The
 * remaining tests cover folder preparation, mode restriction, the default location, a move that
 * never overwrites, and key drawing. Many tests are tables whose rows share one folder or one
 * user, so each round first clears or afterwards restores what the previous row changed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/platform/data_protection.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "support/file_fixtures.hpp"
#include "support/user_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::IsolatedUser;
using fixtures::TempDir;
using Code = std::optional<VaultErrorCode>;

using fixtures::file_bytes;
using fixtures::write_text;
using fixtures::names_in;

// lstat reports on a link itself and not on its target. A path that cannot be examined gives 0,
// which the "missing" row of the restriction test relies on.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The blob is carried as a string of raw bytes that may contain zeros, so its length always
// travels with it. A failure is recorded and an empty string returned.
std::string protect(const std::string& plain) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(plain.data());
  auto blob = platform::dpapi_protect({data, plain.size()});
  if (!blob) {
    ADD_FAILURE() << "protect failed: " << blob.error().message;
    return {};
  }
  return {reinterpret_cast<const char*>(blob->data()), blob->size()};
}

std::string unprotect(const std::string& blob) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(blob.data());
  auto plain = platform::dpapi_unprotect({data, blob.size()});
  // The marker text makes a comparison with the expected key fail visibly, without a separate
  // error path in the test.
  if (!plain) return "<unprotect failed>";
  return {reinterpret_cast<const char*>(plain->data()), plain->size()};
}

std::string as_text(const WorkspaceKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

// Writes the lowest byte first whatever the byte order of the host: 258 becomes 02 01 00 00, and
// 65536 becomes 00 00 01 00.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return out;
}

// A key file laid out by hand: magic, the length field as given, the bytes that follow.
std::string key_file(std::uint32_t length_field, const std::string& following, std::string magic = "WSKEY001") {
  return magic + le32(length_field) + following;
}

// A key file with the length field that fits the blob.
std::string whole_key_file(const std::string& blob) {
  return key_file(static_cast<std::uint32_t>(blob.size()), blob);
}

// Must match the names write_key_file tries, process id and counter included; otherwise the
// planted leftovers would not collide with them.
std::string temporary_name(std::uint64_t counter) {
  return ".workspace.key." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".partial";
}

// --- the key file ----------------------------------------------------------------------------

class KeyFileTest : public ::testing::Test {
 protected:
  fs::path folder() const { return user_.scratch(); }
  fs::path key_path() const { return folder() / "workspace.key"; }
  // Constructed anew for each test, so blobs are protected under a temporary master key and not
  // the real profile's.
  IsolatedUser user_;
};

TEST_F(KeyFileTest, AWrittenFileHasTheLayoutAndReadsBack) {
  const WorkspaceKey key = fixtures::test_key(7);
  auto written = write_key_file(key_path(), key);
  ASSERT_TRUE(written.has_value()) << written.error().debug_text();
  EXPECT_TRUE(written->created);

  const std::string bytes = file_bytes(key_path());
  // The header takes 12 bytes, 8 of magic and 4 of length, so a longer file has at least one blob
  // byte.
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 8), "WSKEY001");
  // The length field counts the blob alone: a file of 112 bytes carries 100.
  EXPECT_EQ(bytes.substr(8, 4), le32(static_cast<std::uint32_t>(bytes.size() - 12)));
  EXPECT_EQ(unprotect(bytes.substr(12)), as_text(key));
  EXPECT_EQ(mode_of(key_path()), 0600u);
  // An exact match of the folder's names also shows that the temporary file is gone.
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"workspace.key"});

  auto read = read_key_file(key_path());
  ASSERT_TRUE(read.has_value()) << read.error().debug_text();
  EXPECT_EQ(*read, key);
}

TEST_F(KeyFileTest, ReadChecksTheLayoutBeforeUnprotecting) {
  const WorkspaceKey key = fixtures::test_key(3);
  const std::string blob = protect(as_text(key));
  const auto n = static_cast<std::uint32_t>(blob.size());
  std::string altered = blob;
  // Flipping one bit keeps the size, so the layout still fits and only unprotecting can reject the
  // blob.
  altered.back() = static_cast<char>(altered.back() ^ 0x01);

  // KeyStore marks a file refused for its layout; KeyProtection marks one whose layout passed but
  // whose blob did not yield a key of the right size. The accepted blob sizes run from 1 to 65536,
  // so whole files run from 13 to 65548 bytes, and the rows sit on both sides of each limit.
  struct Row {
    const char* label;
    std::string contents;
    Code code;
  };
  // Rows built on the real blob tell a missed layout check apart: it would unprotect and pass.
  const std::vector<Row> rows = {
      {"the real layout", key_file(n, blob), std::nullopt},
      {"empty file", "", VaultErrorCode::KeyStore},
      {"header only", key_file(1, ""), VaultErrorCode::KeyStore},
      {"13 bytes with n = 1", key_file(1, "x"), VaultErrorCode::KeyProtection},
      {"65548 bytes with n = 65536", key_file(65536, std::string(65536, 'z')), VaultErrorCode::KeyProtection},
      {"65549 bytes", key_file(65536, std::string(65537, 'z')), VaultErrorCode::KeyStore},
      {"length field 0", key_file(0, blob), VaultErrorCode::KeyStore},
      {"length field 65537", key_file(65537, blob), VaultErrorCode::KeyStore},
      {"length field one short", key_file(n - 1, blob), VaultErrorCode::KeyStore},
      {"length field one long", key_file(n + 1, blob), VaultErrorCode::KeyStore},
      {"a byte after the blob", key_file(n, blob + '\0'), VaultErrorCode::KeyStore},
      {"another magic", key_file(n, blob, "WSKEY002"), VaultErrorCode::KeyStore},
      {"a blob of 31 bytes", whole_key_file(protect(std::string(31, 'k'))), VaultErrorCode::KeyProtection},
      {"a blob of 33 bytes", whole_key_file(protect(std::string(33, 'k'))), VaultErrorCode::KeyProtection},
      {"an altered blob", key_file(n, altered), VaultErrorCode::KeyProtection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    write_text(key_path(), row.contents);
    auto read = read_key_file(key_path());
    EXPECT_EQ(code_of(read), row.code);
    if (read) {
      EXPECT_EQ(*read, key);
    }
  }
}

TEST_F(KeyFileTest, ReadRefusesWhatIsNotThisUsersPlainFile) {
  // Written while the first user is active, so the link and copy rows start from a key file that
  // is good in itself.
  const fs::path real = folder() / "real.key";
  ASSERT_TRUE(write_key_file(real, fixtures::test_key()).has_value());

  struct Row {
    const char* label;
    std::function<void()> setup;
    VaultErrorCode code;
  };
  const std::vector<Row> rows = {
      {"missing", [] {}, VaultErrorCode::KeyStore},
      {"a folder", [&] { fs::create_directory(key_path()); }, VaultErrorCode::KeyStore},
      {"a link to a good key file", [&] { fs::create_symlink(real, key_path()); }, VaultErrorCode::KeyStore},
      {"protected by another user",
       [&] {
         // The copy is intact and readable; only the changed master key makes it fail, hence
         // KeyProtection and not KeyStore.
         fs::copy_file(real, key_path());
         user_.switch_user();
       },
       VaultErrorCode::KeyProtection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Removes a file, a folder or a link left by the row before. A link is removed itself, so
    // real.key survives for the next row.
    fs::remove_all(key_path());
    row.setup();
    EXPECT_EQ(code_of(read_key_file(key_path())), row.code);
    // Runs after every row, switched or not, so that no row inherits another user's master key.
    user_.switch_back();
  }
}

TEST_F(KeyFileTest, AnExistingKeyFileIsNeverReplaced) {
  ASSERT_TRUE(write_key_file(key_path(), fixtures::test_key(1)).has_value());
  const std::string before = file_bytes(key_path());

  auto second = write_key_file(key_path(), fixtures::test_key(2));
  ASSERT_TRUE(second.has_value()) << second.error().debug_text();
  // Finding a key file already there counts as success, and `created` is how the caller learns
  // that its own key was not stored and the one on disk applies.
  EXPECT_FALSE(second->created);
  EXPECT_EQ(file_bytes(key_path()), before);
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"workspace.key"});
  EXPECT_EQ(read_key_file(key_path()).value_or(WorkspaceKey{}), fixtures::test_key(1));
}

TEST_F(KeyFileTest, LeftoverTemporaryNamesAreSkipped) {
  struct Row {
    const char* label;
    std::uint64_t planted;  // leftovers at the next counter values
    Code code;
    // Each name tried uses up one counter value, whether or not it was free. With two leftovers at
    // n and n+1 the write succeeds at n+2, so three are used; with 128 leftovers the writer gives
    // up after the 128th.
    std::uint64_t names_tried;
  };
  const std::vector<Row> rows = {
      {"two leftovers", 2, std::nullopt, 3},
      {"all 128 names taken", 128, VaultErrorCode::KeyStore, 128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(folder());
    fs::create_directory(folder());
    // Read afresh for each row, because earlier writes in this process have already moved the
    // counter. Nothing may write a key file between this and the call under test.
    const std::uint64_t next = detail::peek_key_file_counter();
    std::set<std::string> leftovers;
    for (std::uint64_t i = 0; i < row.planted; ++i) {
      leftovers.insert(temporary_name(next + i));
      write_text(folder() / temporary_name(next + i), "left over");
    }

    auto written = write_key_file(key_path(), fixtures::test_key());
    EXPECT_EQ(code_of(written), row.code);
    EXPECT_EQ(detail::peek_key_file_counter(), next + row.names_tried);
    std::set<std::string> expected = leftovers;
    if (!row.code) expected.insert("workspace.key");
    EXPECT_EQ(names_in(folder()), expected);  // leftovers untouched, nothing of ours left
    EXPECT_EQ(file_bytes(folder() / temporary_name(next)), "left over");
  }
}

TEST_F(KeyFileTest, AWriteThatCannotFinishLeavesNothing) {
  // The lone byte 0xE9 is not valid UTF-8, though the file system accepts it in a name.
  const fs::path not_utf8 = folder() / "caf\xe9";
  struct Row {
    const char* label;
    std::function<void()> setup;
    fs::path path;
    // The folder whose contents are compared afterwards. The row with the badly named folder looks
    // inside that folder, since its parent holds the folder itself.
    fs::path look_in;
    // Names that the setup placed there itself; anything beyond them would be a remnant of the
    // failed write.
    std::set<std::string> left;
    VaultErrorCode code;
  };
  // The first row passes a bare file name, which must be refused rather than written to the
  // current directory. In the link row the name counts as taken although its target does not
  // exist, and the link must survive.
  const std::vector<Row> rows = {
      {"no parent folder", [] {}, "workspace.key", folder(), {}, VaultErrorCode::KeyStore},
      {"file name not UTF-8", [] {}, folder() / "key\xff", folder(), {}, VaultErrorCode::KeyStore},
      {"missing folder", [] {}, folder() / "missing" / "workspace.key", folder(), {}, VaultErrorCode::KeyStore},
      {"folder name not UTF-8", [&] { fs::create_directory(not_utf8); }, not_utf8 / "workspace.key", not_utf8, {},
       VaultErrorCode::KeyStore},
      {"a dangling link at the name", [&] { fs::create_symlink(folder() / "nowhere", key_path()); }, key_path(),
       folder(), {"workspace.key"}, VaultErrorCode::KeyStore},
      {"protection unavailable",
       [&] {
         // A plain file where a parent folder is needed keeps the master key folder from being
         // created, so protection fails.
         write_text(folder() / "plain", "");
         ::setenv("XDG_DATA_HOME", (folder() / "plain" / "share").c_str(), 1);
       },
       key_path(), folder(), {"plain"}, VaultErrorCode::KeyProtection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(folder());
    fs::create_directory(folder());
    row.setup();
    EXPECT_EQ(code_of(write_key_file(row.path, fixtures::test_key())), row.code);
    // Restores XDG_DATA_HOME, which the last setup changes directly, before the expectations and
    // any later row.
    user_.switch_back();
    EXPECT_EQ(names_in(row.look_in), row.left);
  }
}

TEST_F(KeyFileTest, RacingWritersAgreeOnOneKeyFile) {
  // Which writer wins depends on scheduling, so the race is repeated to meet different
  // interleavings.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(folder());
    fs::create_directory(folder());
    // Every slot starts as an error, so a writer that stored no result would fail the check below.
    // Each thread assigns only its own slot and the vector is not resized, so no lock is needed.
    std::vector<VaultResult<KeyFileWrite>> results(4, std::unexpected(VaultError(VaultErrorCode::KeyStore)));
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      writers.emplace_back([&, i] {
        // Seeds 0, 10, 20 and 30 tell the writers apart: if writer 2 wins, the file must hold the
        // key of seed 20.
        results[i] = write_key_file(key_path(), fixtures::test_key(static_cast<std::uint8_t>(10 * i)));
      });
    }
    for (std::thread& writer : writers) writer.join();

    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i].has_value()) << results[i].error().debug_text();
      // The losers must succeed as well, with `created` false; exactly one writer may report true.
      if (!results[i]->created) continue;
      EXPECT_FALSE(winner.has_value()) << "two writers placed the key file";
      winner = i;
    }
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(read_key_file(key_path()).value_or(WorkspaceKey{}),
              fixtures::test_key(static_cast<std::uint8_t>(10 * *winner)));
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"workspace.key"});
  }
}

// --- the folder and its restriction ------------------------------------------------------------

TEST(WorkspaceFolderTest, PrepareCreatesTheFolderAndRestrictsItAtEveryCall) {
  TempDir dir;
  // Two missing levels above the folder show that parents are created too.
  const fs::path folder = dir / "roaming" / "deeper" / "dev.varneth.ledgrove";
  auto prepared = prepare_workspace_folder(folder);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_text();
  EXPECT_EQ(*prepared, folder);
  EXPECT_EQ(mode_of(folder), 0700u);

  // Loosens the mode so that the second call has something to correct on a folder that already
  // exists.
  fs::permissions(folder, static_cast<fs::perms>(0755));
  ASSERT_TRUE(prepare_workspace_folder(folder).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(WorkspaceFolderTest, PrepareRefusesWhatCannotBeAPrivateFolder) {
  TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directory(target);
  // Starts at 0755 so that a restriction applied through the link would show as 0700 at the end.
  fs::permissions(target, static_cast<fs::perms>(0755));
  fs::create_symlink(target, dir / "link");
  write_text(dir / "file", "x");

  struct Row {
    const char* label;
    fs::path folder;
    // fs::exists follows links, so the link row is true through its target. The badly named folder
    // is absent before the call and present after it: it is created first and refused later.
    bool exists_after;
  };
  const std::vector<Row> rows = {
      {"a link to a folder", dir / "link", true},
      {"a file", dir / "file", true},
      {"below a file", dir / "file" / "workspace", false},
      {"a name that is not UTF-8", dir / "work\xc3(space", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(code_of(prepare_workspace_folder(row.folder)), VaultErrorCode::KeyStore);
    EXPECT_EQ(fs::exists(row.folder), row.exists_after);
  }
  EXPECT_EQ(mode_of(target), 0755u);  // never restricted through the link
}

TEST(WorkspaceFolderTest, RestrictGivesFilesAndFoldersTheirModeAndRefusesTheRest) {
  TempDir dir;
  write_text(dir / "file", "x");
  fs::permissions(dir / "file", static_cast<fs::perms>(0644));
  fs::create_directory(dir / "folder");
  fs::permissions(dir / "folder", static_cast<fs::perms>(0775));
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // mkfifo applies the umask to its mode, so the mode is set explicitly to give the table a fixed
  // value.
  fs::permissions(dir / "fifo", static_cast<fs::perms>(0644));

  struct Row {
    const char* label;
    fs::path path;
    Code code;
    // Refused entries keep the mode they had. The link row expects 0777, the mode Linux reports
    // for links, and the missing row expects the 0 that mode_of returns.
    unsigned mode_after;
  };
  const std::vector<Row> rows = {
      {"a file", dir / "file", std::nullopt, 0600},
      {"a folder", dir / "folder", std::nullopt, 0700},
      {"a link", dir / "link", VaultErrorCode::KeyStore, 0777},
      {"a pipe", dir / "fifo", VaultErrorCode::KeyStore, 0644},
      {"missing", dir / "missing", VaultErrorCode::KeyStore, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(code_of(restrict_to_current_user(row.path)), row.code);
    EXPECT_EQ(mode_of(row.path), row.mode_after);
  }
}

TEST(WorkspaceFolderTest, RestrictRefusesAnotherUsersEntry) {
  if (::geteuid() != 0) {
    // Without the power to give a file away, a root-owned entry stands in for another user's.
    EXPECT_EQ(code_of(restrict_to_current_user("/")), VaultErrorCode::KeyStore);
    return;
  }
  TempDir dir;
  const fs::path foreign = dir / "foreign";
  write_text(foreign, "x");
  fs::permissions(foreign, static_cast<fs::perms>(0644));
  // Giving a file away needs root, which is why this part runs only with effective user id 0. Root
  // could change the mode regardless of owner, so the refusal must come from an ownership check.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(code_of(restrict_to_current_user(foreign)), VaultErrorCode::KeyStore);
  EXPECT_EQ(mode_of(foreign), 0644u);
}

TEST(WorkspaceFolderTest, DefaultFolderIsTheApplicationFolderInRoamingData) {
  IsolatedUser user;
  auto folder = default_workspace_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, user.data_home() / "dev.varneth.ledgrove");

  const char* home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base folder, and the call must fail rather than answer a
  // relative path.
  EXPECT_EQ(code_of(default_workspace_folder()), VaultErrorCode::KeyStore);
  // HOME is restored by hand because IsolatedUser keeps saved values only for the two data folder
  // variables.
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

// --- the final move and the helpers -------------------------------------------------------------

TEST(MoveNoReplaceTest, MovesOnlyToAFreeName) {
  TempDir dir;
  struct Row {
    const char* label;
    std::function<void()> setup;
    fs::path from;
    fs::path to;
    // RecoveryCopy stands for a move that could not be made, KeyStore for a path refused because
    // it is not UTF-8.
    Code code;
  };
  const std::vector<Row> rows = {
      {"a free name", [] {}, dir / "from", dir / "to", std::nullopt},
      {"a taken name", [&] { write_text(dir / "to", "theirs"); }, dir / "from", dir / "to",
       VaultErrorCode::RecoveryCopy},
      {"a dangling link at the name", [&] { fs::create_symlink(dir / "nowhere", dir / "to"); }, dir / "from",
       dir / "to", VaultErrorCode::RecoveryCopy},
      {"no source", [&] { fs::remove(dir / "from"); }, dir / "from", dir / "to", VaultErrorCode::RecoveryCopy},
      {"destination not UTF-8", [] {}, dir / "from", dir / "t\xffo", VaultErrorCode::KeyStore},
      {"source not UTF-8", [&] { fs::rename(dir / "from", dir / "fr\xffom"); }, dir / "fr\xffom", dir / "to",
       VaultErrorCode::KeyStore},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // fs::remove deletes a link itself, so the dangling link of an earlier row goes too.
    for (const std::string& name : names_in(dir.path())) fs::remove(dir / name);
    // Written before the setup runs, because two setups remove or rename this file.
    write_text(dir / "from", "ours");
    row.setup();
    // Taken after the setup, so a refused move is compared with exactly what it was given.
    const std::set<std::string> before = names_in(dir.path());
    EXPECT_EQ(code_of(move_file_no_replace(row.from, row.to)), row.code);
    if (row.code) {
      EXPECT_EQ(names_in(dir.path()), before);
      // symlink_status does not follow links, so only a real file at the destination is read. Of
      // the refused rows only the taken name has one, and its contents must be untouched.
      if (fs::is_regular_file(fs::symlink_status(row.to))) {
        EXPECT_EQ(file_bytes(row.to), "theirs");
      }
    } else {
      EXPECT_EQ(file_bytes(row.to), "ours");
      EXPECT_FALSE(fs::exists(row.from));
    }
  }
}

TEST(DrawKeyTest, TwoDrawsDiffer) {
  auto first = draw_key();
  auto second = draw_key();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Two independent random keys practically never coincide, so equal ones would mean that the draw
  // repeats itself.
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, WorkspaceKey{});
}

}  // namespace
}  // namespace ledgrove::vault
