/*
 * Checks, against real files in throwaway user folders, how the per-user data folder is resolved
 * and created, how plain files are opened, how a target is replaced through a temporary name, and
 * how data protection seals and opens bytes. The tests first build an IsolatedUser and, where they
 * need other settings, layer ScopedVariable objects over it, so that destruction in reverse order
 * puts the environment back step by step. Many are tables: a row plants some file system state,
 * the call runs, and both the returned error and what is left on disk are compared.
 */
#include "ledgrove/vault/local_secrets.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/platform/data_protection.hpp"
#include "ledgrove/vault/user_protection.hpp"
#include "support/file_fixtures.hpp"
#include "support/user_fixtures.hpp"

namespace ledgrove::vault {

// GoogleTest finds these printers by argument-dependent lookup, which does not look into an
// unnamed namespace, so they must stay outside the one below. With them a failed comparison shows
// the error's name instead of raw bytes.
void PrintTo(LocalSecretError error, std::ostream* out) { *out << debug_name(error); }
void PrintTo(SessionSecretError error, std::ostream* out) { *out << debug_name(error); }

namespace {

namespace fs = std::filesystem;
using fixtures::IsolatedUser;

// Sets (or with nullopt unsets) one environment variable for the scope; the old value returns.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment. A variable that was not set leaves saved_ empty, which is
    // different from a variable set to an empty string.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A copy would restore the variable a second time, possibly after a later scope had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  // Scopes for the same variable have to nest, since each one puts back what it found.
  // Block-scoped objects do this by themselves, as they are destroyed in reverse order.
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

using fixtures::write_text;

// Sorting makes two listings comparable, as directory iteration has no fixed order. Names starting
// with a dot are included, and a folder that does not exist throws, so callers check for that
// first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The span borrows the text without its terminating zero, so the characters must outlive it;
// string literals do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// --- the data folder ---------------------------------------------------------------------------

TEST(DataFolder, NoBaseAtAllIsFolderUnavailableForBothOperations) {
  const IsolatedUser user;  // restores the two variables it set
  // HOME goes as well, so that no base can be derived from it once the other two variables are
  // gone.
  const ScopedVariable home("HOME", std::nullopt);
  struct Row {
    const char* label;
    std::optional<std::string> local_app_data;
  };
  // A variable that is set but empty has to count as no base, just like one that is not set.
  const std::vector<Row> rows = {{"unset", std::nullopt}, {"empty", std::string()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const ScopedVariable local("LOCALAPPDATA", row.local_app_data);
    const ScopedVariable data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(local_app_data_folder().error(), LocalSecretError::FolderUnavailable);
    EXPECT_EQ(data_folder().error(), SessionSecretError::FolderUnavailable);
  }
  // The fixture still knows its own folders although the variables no longer point there, so this
  // shows that a failed resolution left nothing behind in them.
  EXPECT_TRUE(names_in(user.local_app_data()).empty());
  EXPECT_TRUE(names_in(user.data_home()).empty());
}

TEST(DataFolder, WithoutLocalAppDataTheUserDataHomeIsTheBase) {
  const IsolatedUser user;
  // With this variable gone, the fixture's data home is the base that remains.
  const ScopedVariable local("LOCALAPPDATA", std::nullopt);
  const auto folder = local_app_data_folder();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(folder.has_value()) << debug_name(folder.error());
  EXPECT_EQ(*folder, user.data_home() / "Varneth" / "Ledgrove" / "v1");
}

TEST(DataFolder, AFreshProfileGetsEachLevelCreatedPrivately) {
  const IsolatedUser user;
  const fs::path expected = user.local_app_data() / "Varneth" / "Ledgrove" / "v1";

  const auto first = local_app_data_folder();
  ASSERT_TRUE(first.has_value()) << debug_name(first.error());
  EXPECT_EQ(*first, expected);
  // The levels run from the outermost to the innermost. symlink_status looks at the entry itself,
  // so a link to a directory would not pass, and the comparison with owner_all is exact: one group
  // or other permission bit fails it.
  for (const fs::path& level : {expected.parent_path().parent_path(), expected.parent_path(), expected}) {
    SCOPED_TRACE(level.string());
    const auto status = fs::symlink_status(level);
    EXPECT_EQ(status.type(), fs::file_type::directory);
    EXPECT_EQ(status.permissions(), fs::perms::owner_all);
  }
  // A second resolution accepts what is there; the session flavour gives the same path.
  EXPECT_EQ(local_app_data_folder().value(), expected);
  EXPECT_EQ(data_folder().value(), expected);
}

TEST(DataFolder, ALevelThatIsNotAPlainDirectoryIsRefusedAndNothingIsCreatedInIt) {
  struct Row {
    const char* label;
    // Puts the obstacle below base; elsewhere is an empty directory outside it that serves as a
    // link target.
    std::function<void(const fs::path& base, const fs::path& elsewhere)> plant;
  };
  const std::vector<Row> rows = {
      {"Ledgrove is a file",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "Varneth");
         write_text(base / "Varneth" / "Ledgrove", "x");
       }},
      {"Ledgrove links to a directory",
       [](const fs::path& base, const fs::path& elsewhere) {
         fs::create_directories(base / "Varneth");
         fs::create_directory_symlink(elsewhere, base / "Varneth" / "Ledgrove");
       }},
      {"Varneth links to a directory",
       [](const fs::path& base, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, base / "Varneth");
       }},
      {"v1 is a dangling link",
       [](const fs::path& base, const fs::path& elsewhere) {
         // Here the upper two levels are sound and only the last is a link. A check that follows
         // links would see nothing at v1, so refusing it depends on examining the link itself.
         fs::create_directories(base / "Varneth" / "Ledgrove");
         fs::create_symlink(elsewhere / "missing", base / "Varneth" / "Ledgrove" / "v1");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const IsolatedUser user;
    const fs::path elsewhere = user.scratch() / "elsewhere";
    fs::create_directories(elsewhere);
    row.plant(user.local_app_data(), elsewhere);

    // Both the calls that only locate and the calls that also create must refuse, in either error
    // type. The locating pair runs first, while the planted state is still untouched.
    EXPECT_EQ(locate_local_app_data_folder().error(), LocalSecretError::NotPlain);
    EXPECT_EQ(locate_data_folder().error(), SessionSecretError::NotPlain);
    EXPECT_EQ(local_app_data_folder().error(), LocalSecretError::NotPlain);
    EXPECT_EQ(data_folder().error(), SessionSecretError::NotPlain);
    // Had a link been followed, new levels would show up here: a "Ledgrove" entry when Varneth is
    // the link, or "v1" when Ledgrove is.
    EXPECT_TRUE(names_in(elsewhere).empty());
    // True only for the first row; its file must keep its content, so refusal may not truncate or
    // replace it.
    if (fs::is_regular_file(fs::symlink_status(user.local_app_data() / "Varneth" / "Ledgrove"))) {
      EXPECT_EQ(fixtures::file_bytes(user.local_app_data() / "Varneth" / "Ledgrove"), "x");
    }
  }
}

TEST(DataFolder, AMissingBaseIsCreatedOnlyWhenItsParentExists) {
  const IsolatedUser user;
  {
    // One missing level under an existing folder: the base itself may be created along with the
    // three levels below it.
    const fs::path base = user.scratch() / "new-local";
    const ScopedVariable local("LOCALAPPDATA", base.string());
    const auto folder = local_app_data_folder();
    ASSERT_TRUE(folder.has_value()) << debug_name(folder.error());
    EXPECT_EQ(*folder, base / "Varneth" / "Ledgrove" / "v1");
  }
  {
    // Two levels are missing here, so the base cannot be made, and the check on its parent shows
    // that no partial chain was created.
    const fs::path base = user.scratch() / "missing-parent" / "local";
    const ScopedVariable local("LOCALAPPDATA", base.string());
    EXPECT_EQ(local_app_data_folder().error(), LocalSecretError::FolderUnavailable);
    EXPECT_FALSE(fs::exists(base.parent_path()));
  }
}

TEST(DataFolder, LocatingCreatesNothingTheFirstWriteMakesEachLevel) {
  struct Row {
    const char* label;
    std::function<void(const fs::path& base)> plant;
  };
  const std::vector<Row> rows = {
      {"a fresh profile", [](const fs::path&) {}},
      {"Varneth already there", [](const fs::path& base) { fs::create_directory(base / "Varneth"); }},
      {"the base itself missing", [](const fs::path& base) { fs::remove(base); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const IsolatedUser user;
    const fs::path base = user.local_app_data();
    row.plant(base);
    // names_in throws on a missing folder, so a missing base is recorded as an empty listing, and
    // the comparison after locating does the same.
    const auto before = fs::exists(base) ? names_in(base) : std::vector<std::string>{};
    const fs::path expected = base / "Varneth" / "Ledgrove" / "v1";

    const auto found = locate_local_app_data_folder();
    ASSERT_TRUE(found.has_value()) << debug_name(found.error());
    EXPECT_EQ(*found, expected);
    EXPECT_EQ(locate_data_folder().value(), expected);
    EXPECT_EQ(fs::exists(base) ? names_in(base) : std::vector<std::string>{}, before);

    ASSERT_TRUE(make_data_folder(*found));
    // The base is in the list because one row removed it; make_data_folder has to bring it back
    // together with the levels below.
    for (const fs::path& level : {base, expected.parent_path().parent_path(), expected.parent_path(), expected}) {
      SCOPED_TRACE(level.string());
      EXPECT_EQ(fs::symlink_status(level).type(), fs::file_type::directory);
    }
    EXPECT_EQ(fs::symlink_status(expected).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(make_data_folder(*found));  // what is there is accepted
  }
  // A base whose parent is missing is found, and refused only when a file is to be written.
  const IsolatedUser user;
  const fs::path base = user.scratch() / "missing-parent" / "local";
  const ScopedVariable local("LOCALAPPDATA", base.string());
  const auto found = locate_local_app_data_folder();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(make_data_folder(*found).error(), LocalSecretError::FolderUnavailable);
  EXPECT_FALSE(fs::exists(base.parent_path()));
}

TEST(DataFolder, EnsurePlainDirectoryTellsRefusalFromUnavailability) {
  const IsolatedUser user;
  const fs::path scratch = user.scratch();
  write_text(scratch / "file", "x");
  fs::create_directory_symlink(scratch, scratch / "link");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* label;
    fs::path path;
    // No value means the call succeeds. NotPlain is for an entry that exists but is not a
    // directory itself, and FolderUnavailable for a path that cannot be created or examined.
    std::optional<LocalSecretError> error;
  };
  // A file at the path gives NotPlain, whereas a file in the place of its parent gives
  // FolderUnavailable, because then nothing can exist at the path. The 300-character name exceeds
  // the 255-byte limit of common file systems, so even looking at it fails.
  const std::vector<Row> rows = {
      {"existing directory", scratch, std::nullopt},
      {"missing directory", scratch / "made", std::nullopt},
      {"file", scratch / "file", LocalSecretError::NotPlain},
      {"link to a directory", scratch / "link", LocalSecretError::NotPlain},
      {"fifo", scratch / "fifo", LocalSecretError::NotPlain},
      {"parent missing", scratch / "none" / "made", LocalSecretError::FolderUnavailable},
      {"below a file", scratch / "file" / "made", LocalSecretError::FolderUnavailable},
      {"name too long to look at", scratch / std::string(300, 'n'), LocalSecretError::FolderUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto result = ensure_plain_directory(row.path);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *row.error);
    } else {
      EXPECT_TRUE(result.has_value()) << debug_name(result.error());
      // Success also promises that a directory is there afterwards, whether it was found or just
      // made.
      EXPECT_EQ(fs::symlink_status(row.path).type(), fs::file_type::directory);
    }
  }
}

// --- the plain-file open -----------------------------------------------------------------------

TEST(OpenPlainFile, OnlyARegularFileOpens) {
  const IsolatedUser user;
  const fs::path scratch = user.scratch();
  write_text(scratch / "file", "content");
  fs::create_directory(scratch / "dir");
  fs::create_symlink(scratch / "file", scratch / "link");
  fs::create_symlink(scratch / "missing", scratch / "dangling");
  // Opening a fifo for reading normally waits for a writer, and none ever comes here, so an open
  // that blocks would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* label;
    fs::path path;
    std::optional<LocalSecretError> error;
  };
  // A missing folder on the way counts as Absent, the same as a missing file, while a name that
  // cannot be looked up is ReadFailed. A link is refused even when its target is a regular file.
  const std::vector<Row> rows = {
      {"regular file", scratch / "file", std::nullopt},
      {"missing", scratch / "missing", LocalSecretError::Absent},
      {"missing folder on the way", scratch / "none" / "file", LocalSecretError::Absent},
      {"directory", scratch / "dir", LocalSecretError::NotPlain},
      {"link to a file", scratch / "link", LocalSecretError::NotPlain},
      {"dangling link", scratch / "dangling", LocalSecretError::NotPlain},
      {"fifo (must not block)", scratch / "fifo", LocalSecretError::NotPlain},
      {"name too long to look at", scratch / std::string(300, 'n'), LocalSecretError::ReadFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto file = open_plain_file(row.path);
    if (row.error) {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(file.has_value()) << debug_name(file.error());
    // The limit of 100 is well above the 7 bytes of "content", so the whole file is expected back.
    const auto bytes = file->read_up_to(100);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->span().begin(), bytes->span().end()), "content");
  }
}

// --- temporary names and the replacing write ---------------------------------------------------

TEST(TemporaryNames, NameCarriesFileProcessAndTimestamp) {
  // The stamp needs more than 32 bits, so a narrowed number would change the name. The process id
  // is that of the test itself, as the call runs in the same process.
  const fs::path path = temporary_path("/some/folder", "desktop-session.dpapi", 1700000000123456789ULL);
  EXPECT_EQ(path, fs::path("/some/folder") /
                      (".desktop-session.dpapi." + std::to_string(::getpid()) + ".1700000000123456789.tmp"));
}

TEST(TemporaryNames, TheFirstFreeOfSixteenNamesIsPicked) {
  constexpr std::uint64_t kStamp = 1000;
  struct Row {
    const char* label;
    int taken;          // names timestamp + 0 .. + taken-1 exist as files
    bool directory;     // the first one is a directory rather than a file
    bool dangling;      // the first one is a link to nothing (the probe follows links: free)
    std::optional<std::uint64_t> picked;  // nullopt: WriteFailed
  };
  // The names tried are 1000 to 1015. With fifteen taken, 1000 to 1014 are occupied and 1015 is
  // picked; with sixteen taken the search ends in WriteFailed instead of going on to 1016.
  const std::vector<Row> rows = {
      {"none taken", 0, false, false, kStamp},
      {"five taken", 5, false, false, kStamp + 5},
      {"a directory is taken", 1, true, false, kStamp + 1},
      {"a dangling link counts as free", 1, false, true, kStamp},
      {"fifteen taken", 15, false, false, kStamp + 15},
      {"sixteen taken", 16, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const IsolatedUser user;
    const fs::path folder = user.scratch();
    for (int i = 0; i < row.taken; ++i) {
      const fs::path name = temporary_path(folder, "target", kStamp + static_cast<std::uint64_t>(i));
      // Only the first name takes the special form; any later ones are ordinary files.
      if (i == 0 && row.directory) {
        fs::create_directory(name);
      } else if (i == 0 && row.dangling) {
        fs::create_symlink(folder / "nowhere", name);
      } else {
        write_text(name, "taken");
      }
    }
    const auto picked = pick_temporary_path(folder, "target", kStamp);
    if (!row.picked) {
      ASSERT_FALSE(picked.has_value());
      EXPECT_EQ(picked.error(), LocalSecretError::WriteFailed);
    } else {
      ASSERT_TRUE(picked.has_value()) << debug_name(picked.error());
      EXPECT_EQ(*picked, temporary_path(folder, "target", *row.picked));
    }
  }
}

TEST(WriteFileAtomically, ReplacesTheTargetInOneStepOrLeavesItAlone) {
  struct Row {
    const char* label;
    std::function<void(const fs::path& temporary, const fs::path& target)> plant;
    bool succeeds;
    std::string target_after;     // content of the target afterwards ("" when it is not a file)
    bool temporary_left;          // whether an entry remains under the temporary name
  };
  // The rows cover both places where a write can fail: the temporary name is already occupied, or
  // the final move is refused. An entry that was there beforehand must survive, while a temporary
  // file made by the call itself must be gone.
  const std::vector<Row> rows = {
      {"new target", [](const fs::path&, const fs::path&) {}, true, "new", false},
      {"existing target replaced", [](const fs::path&, const fs::path& t) { write_text(t, "old"); }, true, "new",
       false},
      {"temporary name taken by a file",
       [](const fs::path& tmp, const fs::path& t) {
         write_text(t, "old");
         write_text(tmp, "someone else's");
       },
       false, "old", true},
      {"temporary name taken by a dangling link",
       [](const fs::path& tmp, const fs::path& t) {
         write_text(t, "old");
         // pick_temporary_path treats such a name as free, so the write has to be the one to
         // refuse it. Following the link would create "nowhere" instead of a temporary file.
         fs::create_symlink(t.parent_path() / "nowhere", tmp);
       },
       false, "old", true},
      {"move fails onto a non-empty directory",
       [](const fs::path&, const fs::path& t) {
         // A file cannot be moved over a directory, so the failure comes at the last step, when
         // the temporary file already exists and has to be removed again.
         fs::create_directory(t);
         write_text(t / "inside", "x");
       },
       false, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const IsolatedUser user;
    const fs::path target = user.scratch() / "target";
    const fs::path temporary = temporary_path(user.scratch(), "target", 42);
    row.plant(temporary, target);

    const auto written = write_file_atomically(temporary, target, bytes_of("new"));
    if (row.succeeds) {
      EXPECT_TRUE(written.has_value()) << debug_name(written.error());
      // The mode must be exactly 0600, also where an older file was replaced.
      EXPECT_EQ(fs::symlink_status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), LocalSecretError::WriteFailed);
    }
    // In the directory row there is no file content to compare, which the empty string marks.
    if (!row.target_after.empty()) {
      EXPECT_EQ(fixtures::file_bytes(target), row.target_after);
    }
    // The status is taken without following links, so a dangling link still counts as an entry;
    // calling fs::exists on the path would report it as missing.
    EXPECT_EQ(fs::exists(fs::symlink_status(temporary)), row.temporary_left);
    if (row.temporary_left && fs::is_regular_file(fs::symlink_status(temporary))) {
      EXPECT_EQ(fixtures::file_bytes(temporary), "someone else's");
    }
  }
}

// --- data protection ---------------------------------------------------------------------------

TEST(DataProtection, AnInputOfFourGibibytesIsRefusedBeforeAnyWork) {
  // This is 2^32, one more than an unsigned 32-bit length can hold; cut down to 32 bits it would
  // become 0 and look like an empty input.
  constexpr std::size_t kSize = 4294967296ULL;
  // Reserved address space only: never touched, so nothing is allocated.
  void* region = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "no address space for the input";
  const IsolatedUser user;
  const std::span<const std::uint8_t> input(static_cast<const std::uint8_t*>(region), kSize);
  for (const bool protect : {true, false}) {
    SCOPED_TRACE(protect ? "protect" : "unprotect");
    const auto result = (protect ? platform::dpapi_protect(input) : platform::dpapi_unprotect(input));
    ASSERT_FALSE(result.has_value());
    // Matching the message ties the failure to the size check, since unprotecting a region of
    // zeros could also fail for other reasons.
    EXPECT_EQ(result.error().message, "DPAPI input too large");
  }
  ::munmap(region, kSize);
}

TEST(DataProtection, TheCipherSelfTestPassesOnTheUsersRealProtection) {
  const IsolatedUser user;
  // Points the runtime directory into the fixture, so that a lookup of this variable leads to the
  // scratch folder and not to the real session's.
  const ScopedVariable runtime("XDG_RUNTIME_DIR", user.scratch().string());
  const auto report = probe_vault(user_data_protection());
  ASSERT_TRUE(report.has_value()) << to_text(report.error());
  // Reading the value back is only half of the check: opening with a wrong key or with none must
  // fail, and the plaintext must not be found.
  EXPECT_EQ(report->value_read, kProbeSyntheticValue);
  EXPECT_TRUE(report->wrong_key_rejected);
  EXPECT_TRUE(report->keyless_rejected);
  EXPECT_FALSE(report->plaintext_found);
}

TEST(DataProtection, TheAdapterRoundTripsAndRefusesAnotherUsersData) {
  IsolatedUser user;
  // The same callable is used before and after the switch of user, so the final refusal also shows
  // that it does not hold on to the first user's access.
  const DataProtection protection = user_data_protection();
  const auto sealed = protection(bytes_of("secret"), ProtectDirection::Protect);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("secret"), std::string::npos);
  // Opening succeeds here with the same sealed bytes, so the later failure can be put down to the
  // change of user and not to damaged data.
  const auto opened = protection(*sealed, ProtectDirection::Unprotect);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret");

  user.switch_user();
  EXPECT_FALSE(protection(*sealed, ProtectDirection::Unprotect).has_value());
}

}  // namespace
}  // namespace ledgrove::vault
