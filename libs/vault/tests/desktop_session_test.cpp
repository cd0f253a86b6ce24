/*
 * Exercises writing, reading, opening and deleting a desktop session secret on real files inside
 * an isolated user. Protected bytes are either built by hand with session_plaintext and protect,
 * to reach cases the writer would refuse, or made by write_desktop_session itself. Most tests walk
 * a table of rows and compare the returned secret or error with the row. Errors are checked
 * together with what is left in the folder, because a refused call must not leave files behind or
 * alter what was there. The temporary-name test also freezes the secret clock through the shared
 * fixed_clock_value.
 */
#include "ledgrove/vault/desktop_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/platform/data_protection.hpp"
#include "ledgrove/vault/installation_key.hpp"
#include "support/file_fixtures.hpp"
#include "support/user_fixtures.hpp"

namespace ledgrove::vault {

// Googletest finds this through the enum's own namespace, so it stays outside the unnamed
// namespace below. Without it a failed comparison would not print the error's name.
void PrintTo(SessionSecretError error, std::ostream* out) { *out << debug_name(error); }

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::bytes_of;
using fixtures::concat;
using fixtures::read_bytes;
using fixtures::write_bytes;
using fixtures::IsolatedUser;

// The factor 7 is odd, so 256 successive bytes are all different before the pattern repeats: 1, 8,
// 15 and so on, with index 37 wrapping from 260 to 4. A shifted or shortened secret therefore does
// not compare equal by accident.
Bytes secret_of(std::size_t size) {
  Bytes secret(size);
  for (std::size_t i = 0; i < size; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return secret;
}

Bytes as_bytes(const platform::SecretBytes& bytes) { return Bytes(bytes.span().begin(), bytes.span().end()); }

// Protects for whichever user is current at the call, so the moment of calling matters: the rows
// below wrap it in functions that run once the intended user is in place.
Bytes protect(const Bytes& plaintext) { return fixtures::protect_for_user(plaintext); }

// Builds the layout that opening expects: the tag, one zero byte, then the secret up to the end,
// with no length stored. The secret "s" gives the tag followed by 0x00 0x73, and an empty secret
// gives just the tag and the zero byte.
Bytes session_plaintext(const Bytes& secret) {
  return concat({bytes_of(kSessionSecretTag), Bytes{0x00}, secret});
}

// The isolated user's data folder and the session file's path in it.
struct SessionFolder {
  // Members are initialised in the order they are declared, so the isolated user must stay first:
  // data_folder() is called after it, and the file path is built from the folder.
  IsolatedUser user;
  fs::path folder = data_folder().value();
  fs::path file = folder / "desktop-session.dpapi";
};

// fixed_clock takes no argument, so a test hands it the time through this variable. Changing it
// while the clock is installed changes what the next write sees.
std::uint64_t fixed_clock_value = 0;
LocalSecretResult<std::uint64_t> fixed_clock() { return fixed_clock_value; }

// Installs a clock for the length of a scope. The destructor also runs when an ASSERT leaves the
// test early, so a frozen clock does not leak into later tests. It sets the clock to null rather
// than to an earlier one, so overrides must not be nested, and copying is deleted because a dying
// copy would remove the clock too soon.
class ClockOverride {
 public:
  explicit ClockOverride(SecretClock clock) { set_secret_clock(clock); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
  ~ClockOverride() { set_secret_clock(nullptr); }
};

// --- storing and reading -----------------------------------------------------------------------

TEST(DesktopSession, SecretsOfOneTo4096BytesRoundTripAndOthersTouchNoFile) {
  struct Row {
    const char* label;
    std::size_t size;
    // Empty means that the write must succeed.
    std::optional<SessionSecretError> error;
  };
  const std::vector<Row> rows = {
      {"one byte", 1, std::nullopt},
      {"4096 bytes", 4096, std::nullopt},
      {"empty", 0, SessionSecretError::EmptySecret},
      {"4097 bytes", 4097, SessionSecretError::SecretTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new folder for each row keeps the file of one row out of the directory counts of the next.
    const SessionFolder at;
    const Bytes secret = secret_of(row.size);
    const auto written = write_desktop_session(at.folder, secret);
    if (row.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), *row.error);
      // Sealing alone gives the same error, so the size limits hold even for a caller that never
      // goes through the file.
      EXPECT_EQ(seal_session_secret(secret).error(), *row.error);
      EXPECT_TRUE(fs::is_empty(at.folder));
      continue;
    }
    ASSERT_TRUE(written.has_value()) << debug_name(written.error());
    const auto read = read_desktop_session(at.folder);
    ASSERT_TRUE(read.has_value()) << debug_name(read.error());
    EXPECT_EQ(as_bytes(*read), secret);
    // Only the file itself remains, private and not holding the secret in the clear.
    const std::vector<fs::path> entries(fs::directory_iterator(at.folder), fs::directory_iterator{});
    ASSERT_EQ(entries.size(), 1u);
    // The comparison is exact: any group, other or execute bit fails it. symlink_status looks at
    // the entry itself and does not follow a link.
    EXPECT_EQ(fs::symlink_status(at.file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    if (secret.size() >= 16) {  // a shorter run of bytes may turn up in any ciphertext
      const Bytes raw = read_bytes(at.file);
      // std::search returns the end of the range when nothing matches, so equality here means the
      // secret was not found.
      EXPECT_EQ(std::search(raw.begin(), raw.end(), secret.begin(), secret.end()), raw.end());
    }
  }
}

TEST(DesktopSession, ALaterWriteReplacesTheEarlierSessionAndDeleteRemovesIt) {
  const SessionFolder at;
  // A session that was never stored is reported as Absent, apart from ReadFailed, so a caller can
  // tell "no session" from a broken one.
  EXPECT_EQ(read_desktop_session(at.folder).error(), SessionSecretError::Absent);
  EXPECT_TRUE(delete_desktop_session(at.folder).has_value());  // nothing to delete is fine

  ASSERT_TRUE(write_desktop_session(at.folder, bytes_of("first")).has_value());
  ASSERT_TRUE(write_desktop_session(at.folder, bytes_of("second")).has_value());
  EXPECT_EQ(as_bytes(read_desktop_session(at.folder).value()), bytes_of("second"));

  ASSERT_TRUE(delete_desktop_session(at.folder).has_value());
  // Asking for the status of the entry itself means that even a dangling link left at this path
  // would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at.file)));
  EXPECT_EQ(read_desktop_session(at.folder).error(), SessionSecretError::Absent);
}

// --- the protected bytes -----------------------------------------------------------------------

TEST(DesktopSession, OpeningChecksSizeThenProtectionThenPurposeThenSecret) {
  struct Row {
    const char* label;
    // A function rather than finished bytes, so that protect runs in the loop under that row's
    // isolated user and not while the table is being built.
    std::function<Bytes()> blob;
    std::optional<SessionSecretError> error;
  };
  // Neighbouring rows pin the order and the edges. 8192 bytes of 0x41 get as far as unprotecting,
  // while 8193 are refused for their size, so 8192 is still allowed. The tag alone is the wrong
  // purpose, but the tag plus its zero byte passes that check and fails on the empty secret. The
  // 4097-byte secret is refused by the secret's own limit, as its protected form still fits the
  // blob limit.
  const std::vector<Row> rows = {
      {"empty blob", [] { return Bytes(); }, SessionSecretError::EmptyBlob},
      {"8193 bytes", [] { return Bytes(8193, 0x41); }, SessionSecretError::BlobTooLarge},
      {"8192 bytes that do not unprotect", [] { return Bytes(8192, 0x41); }, SessionSecretError::UnprotectFailed},
      {"exactly the tag and its zero byte", [] { return protect(session_plaintext({})); },
       SessionSecretError::EmptySecret},
      {"exactly the tag", [] { return protect(bytes_of(kSessionSecretTag)); }, SessionSecretError::WrongPurpose},
      {"shorter than the tag", [] { return protect(bytes_of("ledgrove.session")); },
       SessionSecretError::WrongPurpose},
      {"tag not followed by a zero byte",
       [] { return protect(concat({bytes_of(kSessionSecretTag), bytes_of("Xsecret")})); },
       SessionSecretError::WrongPurpose},
      {"another file's tag",
       [] { return protect(concat({bytes_of("ledgrove.local-read-identity.v1"), Bytes{0x00}, bytes_of("{}")})); },
       SessionSecretError::WrongPurpose},
      {"an empty plaintext", [] { return protect({}); }, SessionSecretError::WrongPurpose},
      {"a stored secret of 4097 bytes", [] { return protect(session_plaintext(secret_of(4097))); },
       SessionSecretError::SecretTooLarge},
      {"a good one", [] { return protect(session_plaintext(bytes_of("s"))); }, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const IsolatedUser user;
    const auto opened = open_session_secret(row.blob());
    if (row.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *row.error);
    } else {
      ASSERT_TRUE(opened.has_value()) << debug_name(opened.error());
      // The expected value is fixed to the one good row; another good row with a different secret
      // would need its own value here.
      EXPECT_EQ(as_bytes(*opened), bytes_of("s"));
    }
  }
}

TEST(DesktopSession, TheFileIsCheckedBySizeBeforeItIsOpenedAsASecret) {
  struct Row {
    const char* label;
    std::function<Bytes()> content;
    bool other_user;
    SessionSecretError error;
  };
  // The same 0 and 8193 byte contents that open_session_secret reports as EmptyBlob and
  // BlobTooLarge come back as ReadFailed here, because the file read refuses them first.
  const std::vector<Row> rows = {
      {"empty file", [] { return Bytes(); }, false, SessionSecretError::ReadFailed},
      {"8193 bytes", [] { return Bytes(8193, 0x41); }, false, SessionSecretError::ReadFailed},
      {"8192 bytes that do not unprotect", [] { return Bytes(8192, 0x41); }, false,
       SessionSecretError::UnprotectFailed},
      {"protected for another user", [] { return protect(session_plaintext(bytes_of("s"))); }, true,
       SessionSecretError::UnprotectFailed},
      {"the plaintext is only the tag and its zero byte", [] { return protect(session_plaintext({})); }, false,
       SessionSecretError::EmptySecret},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SessionFolder at;
    // The switch must surround content(), since protection happens inside it. Switching back
    // before the read is what makes the reader differ from the user who protected the bytes.
    if (row.other_user) at.user.switch_user();
    write_bytes(at.file, row.content());
    if (row.other_user) at.user.switch_back();
    EXPECT_EQ(read_desktop_session(at.folder).error(), row.error);
  }
}

TEST(DesktopSession, AnotherProtectedFileCopiedOverTheSessionIsTheWrongPurpose) {
  const SessionFolder at;
  SigningKey bytes{};
  bytes.fill(0x11);
  const auto key = InstallationKey::make(bytes, "inst-1").value();
  ASSERT_TRUE(write_installation_key(at.folder, "12ABC345", key).has_value());
  // The copied file was protected for the same user, so it does unprotect. The tag inside is what
  // tells it apart from a session.
  fs::copy_file(at.folder / "installation-key-12ABC345.dpapi", at.file);
  EXPECT_EQ(read_desktop_session(at.folder).error(), SessionSecretError::WrongPurpose);
}

// --- entries that are not plain ----------------------------------------------------------------

TEST(DesktopSession, AnEntryThatIsNotAPlainFileIsRefusedByEveryOperationAndLeftInPlace) {
  struct Row {
    const char* label;
    // Receives the session path and a scratch directory. Link targets go in scratch so that the
    // data folder still holds a single entry.
    std::function<void(const fs::path& file, const fs::path& scratch)> plant;
  };
  const std::vector<Row> rows = {
      {"directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
      {"link to a valid session file",
       [](const fs::path& file, const fs::path& scratch) {
         // The target is a valid session, so a refusal can come only from the link and not from
         // the content.
         write_bytes(scratch / "real", protect(session_plaintext(bytes_of("s"))));
         fs::create_symlink(scratch / "real", file);
       }},
      {"dangling link", [](const fs::path& file, const fs::path& scratch) {
         fs::create_symlink(scratch / "nowhere", file);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const SessionFolder at;
    row.plant(at.file, at.user.scratch());
    const auto before = fs::symlink_status(at.file).type();
    const Bytes real_before = read_bytes(at.user.scratch() / "real");

    // The three calls run one after another on the same entry, and its state is compared after the
    // last, so a change made by any of them shows up.
    EXPECT_EQ(read_desktop_session(at.folder).error(), SessionSecretError::NotPlain);
    EXPECT_EQ(write_desktop_session(at.folder, bytes_of("new")).error(), SessionSecretError::NotPlain);
    EXPECT_EQ(delete_desktop_session(at.folder).error(), SessionSecretError::NotPlain);
    EXPECT_EQ(fs::symlink_status(at.file).type(), before);
    EXPECT_EQ(read_bytes(at.user.scratch() / "real"), real_before);
    // No temporary file was left beside it.
    const std::vector<fs::path> entries(fs::directory_iterator(at.folder), fs::directory_iterator{});
    EXPECT_EQ(entries.size(), 1u);
  }
}

TEST(DesktopSession, AFolderThatIsNotPlainOrMissingIsRefusedFirst) {
  const IsolatedUser user;
  const fs::path real = user.scratch() / "real";
  fs::create_directory(real);
  // The link leads to a real, empty directory that would be usable if links were followed. The
  // last check of the test shows that nothing was written through it.
  fs::create_directory_symlink(real, user.scratch() / "link");
  std::ofstream(user.scratch() / "file") << "x";
  struct Row {
    const char* label;
    fs::path folder;
    SessionSecretError error;
  };
  const std::vector<Row> rows = {
      {"folder is a link", user.scratch() / "link", SessionSecretError::NotPlain},
      {"folder is a file", user.scratch() / "file", SessionSecretError::NotPlain},
      {"parent missing", user.scratch() / "none" / "v1", SessionSecretError::FolderUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // An empty secret would be refused too: the folder is checked before the secret.
    EXPECT_EQ(write_desktop_session(row.folder, {}).error(), row.error);
    EXPECT_EQ(read_desktop_session(row.folder).error(), row.error);
    EXPECT_EQ(delete_desktop_session(row.folder).error(), row.error);
  }
  EXPECT_TRUE(fs::is_empty(real));
}

// --- temporary names ---------------------------------------------------------------------------

TEST(DesktopSession, SixteenTakenTemporaryNamesFailTheWriteAndKeepTheOldFile) {
  struct Row {
    const char* label;
    int taken;
    bool written;
  };
  const std::vector<Row> rows = {
      {"fifteen taken: the last name is used", 15, true},
      {"sixteen taken", 16, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const SessionFolder at;
    ASSERT_TRUE(write_desktop_session(at.folder, bytes_of("old")).has_value());
    const Bytes before = read_bytes(at.file);

    fixed_clock_value = 1'700'000'000'000'000'000ULL;
    // Installed after the "old" session is written, so that write uses the normal clock. It ends
    // with each row, before the next row writes its own "old" session.
    const ClockOverride clock(fixed_clock);
    for (int i = 0; i < row.taken; ++i) {
      // Occupies the names the writer will try: the clock value plus 0, 1, 2 and so on. With 15
      // taken, offsets 0 to 14 are used up and offset 15 is free; with 16 taken, offset 15 is gone
      // too and the write gives up.
      write_bytes(temporary_path(at.folder, "desktop-session.dpapi", fixed_clock_value + static_cast<unsigned>(i)),
                  bytes_of("taken"));
    }
    const auto written = write_desktop_session(at.folder, bytes_of("new"));
    if (row.written) {
      ASSERT_TRUE(written.has_value()) << debug_name(written.error());
      EXPECT_EQ(as_bytes(read_desktop_session(at.folder).value()), bytes_of("new"));
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), SessionSecretError::WriteFailed);
      // Compares the stored bytes themselves, so the failed write must have left the previous file
      // exactly as it was.
      EXPECT_EQ(read_bytes(at.file), before);
    }
    // The taken names are someone else's: never touched.
    for (int i = 0; i < row.taken; ++i) {
      EXPECT_EQ(read_bytes(temporary_path(at.folder, "desktop-session.dpapi",
                                          fixed_clock_value + static_cast<unsigned>(i))),
                bytes_of("taken"));
    }
  }
}

}  // namespace
}  // namespace ledgrove::vault
