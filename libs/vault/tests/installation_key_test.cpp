/*
 * Follows an installation key from the in-memory record, through its sealed file with one file per
 * root, to the choice at sign-in of which key signs and whether it may be stored. Tests that touch
 * files run under an IsolatedUser, mostly through KeyFolder. They write and read back, or plant
 * bytes at the file's path and check which LocalSecretError comes out, because the sign-in
 * decision turns on that error. The last test joins the steps: read, decide, choose what to store,
 * write. The clock behind temporary names outlives a test, so ClockOverride resets it at scope
 * end.
 */
#include "ledgrove/vault/installation_key.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/platform/data_protection.hpp"
#include "support/file_fixtures.hpp"
#include "support/user_fixtures.hpp"

namespace ledgrove::vault {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into the anonymous
// namespace below. With it a failed comparison shows the error's name instead of raw bytes.
void PrintTo(LocalSecretError error, std::ostream* out) { *out << debug_name(error); }

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::bytes_of;
using fixtures::concat;
using fixtures::read_bytes;
using fixtures::write_bytes;
using fixtures::IsolatedUser;

// A well-formed root: eight characters, digits and capitals. The malformed roots further down
// depart from this form.
constexpr std::string_view kRoot = "12ABC345";

// Byte i is seed + i modulo 256, so seed 7 gives 7, 8, 9 and so on up to 38 for the 32 bytes.
// Different seeds differ at each position, and no seed yields the all-zero key that stands for a
// cleared one.
SigningKey key_bytes(std::uint8_t seed) {
  SigningKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The key goes through a local because make() zeroes the array it is given. An id that breaks the
// rules makes value() throw, so pass valid ids here.
InstallationKey make_key(std::uint8_t seed, std::optional<std::string> id) {
  SigningKey bytes = key_bytes(seed);
  return InstallationKey::make(bytes, std::move(id)).value();
}

// Both overloads copy into Bytes so that a record and a bare key compare with EXPECT_EQ. The range
// comes from two calls of signing_key(), which therefore have to refer to the same storage.
Bytes signing_key_of(const InstallationKey& key) { return Bytes(key.signing_key().begin(), key.signing_key().end()); }
Bytes signing_key_of(const SigningKey& key) { return Bytes(key.begin(), key.end()); }

// Seals for whichever user is in effect at the moment of the call, so an IsolatedUser has to be
// alive by then. The row "protected for another user" depends on this.
Bytes protect(const Bytes& plaintext) { return fixtures::protect_for_user(plaintext); }

// The plaintext of a key file: tag, zero byte, format byte, then `rest` (key bytes and id).
Bytes key_plaintext(std::uint8_t format, const Bytes& rest) {
  // Nothing is checked, so a row can pass a short key or a bad id. With format 1, a 32-byte key
  // and "inst-1", 40 bytes follow the tag: 2 + 32 + 6.
  return concat({bytes_of(kInstallationKeyTag), Bytes{0x00, format}, rest});
}

// A per-user data folder of its own, under the isolated user's local application data.
struct KeyFolder {
  // Has to stay the first member: members are initialised in declaration order, and
  // local_app_data_folder() must already see the isolated user when `folder` is set.
  IsolatedUser user;
  fs::path folder = local_app_data_folder().value();
  // The name is spelled out instead of taken from installation_key_path, so a change of naming
  // makes the tests that plant a file here fail.
  fs::path file = folder / ("installation-key-" + std::string(kRoot) + ".dpapi");
};

// --- the record --------------------------------------------------------------------------------

TEST(InstallationKeyRecord, TakesTheKeyAndClearsTheCallersCopyWhateverTheOutcome) {
  struct Row {
    const char* label;
    std::optional<std::string> id;
    bool valid;
  };
  // The rows stand on both sides of each id rule: 1 to 128 characters from letters, digits and
  // dash. No id and an empty id are different things: nullopt is accepted, an engaged empty string
  // is refused.
  const std::vector<Row> rows = {
      {"no id", std::nullopt, true},
      {"id of 128 characters", std::string(128, 'a'), true},
      {"id of letters, digits and dash", "Inst-42-z", true},
      {"empty id", std::string(), false},
      {"id of 129 characters", std::string(129, 'a'), false},
      {"id with underscore", "inst_1", false},
      {"id with a space", "inst 1", false},
      {"id with a byte above ASCII", "inst\xc3\xa9", false},
  };
  const SigningKey zeros{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SigningKey given = key_bytes(7);
    auto key = InstallationKey::make(given, row.id);
    // Checked before the rows split, so the refused ids prove the clearing too. From here on
    // `given` is zero, and later comparisons rebuild the key with key_bytes(7).
    EXPECT_EQ(signing_key_of(given), signing_key_of(zeros));
    if (!row.valid) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), LocalSecretError::InvalidContent);
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(signing_key_of(*key), signing_key_of(key_bytes(7)));
    EXPECT_EQ(key->installation_id(), row.id);

    // A plain move of std::optional leaves the source engaged, so the missing id below shows that
    // the record's move empties its source on purpose, along with wiping the key bytes.
    InstallationKey moved = std::move(*key);
    EXPECT_EQ(signing_key_of(*key), signing_key_of(zeros));
    EXPECT_FALSE(key->installation_id().has_value());
    EXPECT_EQ(signing_key_of(moved), signing_key_of(key_bytes(7)));
  }
}

// --- the file name -----------------------------------------------------------------------------

TEST(InstallationKeyFile, AMalformedRootIsRefusedBeforeAnyFileIsTouched) {
  // Four of these have the right length of eight and fail on their characters alone: the
  // lower-case one, the one with a dash, the one that climbs out of the folder, and the one ending
  // in a byte above ASCII.
  const std::vector<std::string> roots = {"12abc345", "12ABC34", "12ABC-45", "12ABC3456", "", "../12ABC",
                                          "12ABC34\xc3"};
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    const IsolatedUser user;
    // The folder does not exist yet: a check that ran after the folder step would create it.
    const fs::path folder = user.local_app_data() / "v1";
    EXPECT_EQ(installation_key_path(folder, root).error(), LocalSecretError::InvalidContent);
    EXPECT_EQ(read_installation_key(folder, root).error(), LocalSecretError::InvalidContent);
    EXPECT_EQ(write_installation_key(folder, root, make_key(1, std::nullopt)).error(),
              LocalSecretError::InvalidContent);
    EXPECT_FALSE(fs::exists(folder));
  }
  // The counterpart to the refusals: a good root gives a path. No test creates the folder "/f", so
  // a path can be had without the folder being there.
  EXPECT_EQ(installation_key_path("/f", kRoot).value(), fs::path("/f/installation-key-12ABC345.dpapi"));
}

// --- writing and reading -----------------------------------------------------------------------

TEST(InstallationKeyFile, WhatIsWrittenReadsBackAndALaterWriteReplacesIt) {
  const KeyFolder at;
  // A missing file is a success that holds an empty optional, not an error; the outer value()
  // would throw on an error.
  EXPECT_FALSE(read_installation_key(at.folder, kRoot).value().has_value());  // no file: nothing

  ASSERT_TRUE(write_installation_key(at.folder, kRoot, make_key(1, std::nullopt)).has_value());
  auto first = read_installation_key(at.folder, kRoot);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(signing_key_of(**first), signing_key_of(key_bytes(1)));
  EXPECT_FALSE((*first)->installation_id().has_value());

  ASSERT_TRUE(write_installation_key(at.folder, kRoot, make_key(9, "inst-2")).has_value());
  auto second = read_installation_key(at.folder, kRoot);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(signing_key_of(**second), signing_key_of(key_bytes(9)));
  EXPECT_EQ((*second)->installation_id(), "inst-2");

  // One file, private, holding nothing readable; no temporary file left behind.
  const std::vector<fs::path> entries(fs::directory_iterator(at.folder), fs::directory_iterator{});
  ASSERT_EQ(entries.size(), 1u);
  // An exact comparison, so a single group or other bit fails it. symlink_status looks at the
  // entry itself, which would expose a link standing in for the file.
  EXPECT_EQ(fs::symlink_status(at.file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const Bytes raw = read_bytes(at.file);
  const Bytes key = signing_key_of(key_bytes(9));
  EXPECT_EQ(std::search(raw.begin(), raw.end(), key.begin(), key.end()), raw.end());
  // Another root has its own file.
  EXPECT_FALSE(read_installation_key(at.folder, "99ZZZ999").value().has_value());
}

TEST(InstallationKeyFile, ThePlaintextIsCheckedRuleByRule) {
  const Bytes key = signing_key_of(key_bytes(3));
  struct Row {
    const char* label;
    Bytes plaintext;
    bool valid;
    std::optional<std::string> id;
  };
  // What follows the format byte is split by length alone: 32 bytes are a key without id, 33 to
  // 160 bytes a key and an id of 1 to 128 characters, and 161 bytes hold an id one too long. An
  // empty id therefore cannot be told from none in a file.
  const std::vector<Row> rows = {
      {"tag only", bytes_of(kInstallationKeyTag), false, std::nullopt},
      {"tag and its zero byte only", concat({bytes_of(kInstallationKeyTag), Bytes{0x00}}), false, std::nullopt},
      {"tag not followed by a zero byte", concat({bytes_of(kInstallationKeyTag), Bytes{0x01, 0x01}, key}), false,
       std::nullopt},
      {"another file's tag",
       concat({bytes_of("ledgrove.session-secret.v1"), Bytes{0x00, 0x01}, key}), false, std::nullopt},
      {"format byte 2", key_plaintext(0x02, key), false, std::nullopt},
      {"31 key bytes", key_plaintext(0x01, Bytes(key.begin(), key.end() - 1)), false, std::nullopt},
      {"exactly 32 key bytes", key_plaintext(0x01, key), true, std::nullopt},
      {"key and id", key_plaintext(0x01, concat({key, bytes_of("inst-1")})), true, "inst-1"},
      {"id of 128 characters", key_plaintext(0x01, concat({key, Bytes(128, 'x')})), true, std::string(128, 'x')},
      {"id of 129 characters", key_plaintext(0x01, concat({key, Bytes(129, 'x')})), false, std::nullopt},
      {"id with underscore", key_plaintext(0x01, concat({key, bytes_of("inst_1")})), false, std::nullopt},
      {"id not UTF-8", key_plaintext(0x01, concat({key, Bytes{'i', 0xff, 'd'}})), false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const KeyFolder at;
    // Each plaintext is properly sealed, so a refusal comes from the check of the content and not
    // from a seal that fails to open.
    write_bytes(at.file, protect(row.plaintext));
    auto read = read_installation_key(at.folder, kRoot);
    if (!row.valid) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), LocalSecretError::InvalidContent);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << debug_name(read.error());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(signing_key_of(**read), key);
    EXPECT_EQ((*read)->installation_id(), row.id);
  }
}

TEST(InstallationKeyFile, AnEntryThatIsNotAPlainFileIsRefusedAndLeftInPlace) {
  struct Row {
    const char* label;
    std::function<void(const fs::path& file, const fs::path& scratch)> plant;
  };
  const std::vector<Row> rows = {
      {"directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
      {"link to a valid key file",
       [](const fs::path& file, const fs::path& scratch) {
         // The target is a key file that would read well, which leaves the link itself as the
         // reason for the refusal.
         write_bytes(scratch / "real", protect(key_plaintext(0x01, Bytes(32, 0x05))));
         fs::create_symlink(scratch / "real", file);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const KeyFolder at;
    row.plant(at.file, at.user.scratch());
    // The type is taken without following links. A write that moved its temporary file over the
    // link would turn it into a regular file and show up in the comparison below.
    const auto before = fs::symlink_status(at.file).type();
    EXPECT_EQ(read_installation_key(at.folder, kRoot).error(), LocalSecretError::NotPlain);
    EXPECT_EQ(write_installation_key(at.folder, kRoot, make_key(1, std::nullopt)).error(),
              LocalSecretError::NotPlain);
    EXPECT_EQ(fs::symlink_status(at.file).type(), before);
  }
}

TEST(InstallationKeyFile, AFolderThatIsNotPlainIsRefusedForBothDirections) {
  const IsolatedUser user;
  const fs::path real = user.scratch() / "real";
  fs::create_directory(real);
  const fs::path link = user.scratch() / "link";
  fs::create_directory_symlink(real, link);
  EXPECT_EQ(read_installation_key(link, kRoot).error(), LocalSecretError::NotPlain);
  EXPECT_EQ(write_installation_key(link, kRoot, make_key(1, std::nullopt)).error(), LocalSecretError::NotPlain);
  // Here the parent is missing too, which is reported as FolderUnavailable, apart from the
  // NotPlain given for a link.
  EXPECT_EQ(read_installation_key(user.scratch() / "none" / "v1", kRoot).error(),
            LocalSecretError::FolderUnavailable);
  EXPECT_TRUE(fs::is_empty(real));
}

// fixed_clock takes no arguments, so its answer has to live outside it. Set this before a write
// that runs under that clock.
std::uint64_t fixed_clock_value = 0;
LocalSecretResult<std::uint64_t> fixed_clock() { return fixed_clock_value; }
LocalSecretResult<std::uint64_t> clock_before_1970() { return std::unexpected(LocalSecretError::WriteFailed); }

// Replaces the clock for the scope.
class ClockOverride {
 public:
  explicit ClockOverride(SecretClock clock) { set_secret_clock(clock); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
  // Goes back to the default clock, not to one set earlier, so overrides do not nest. As a
  // destructor it also runs when a failed ASSERT leaves the test early.
  ~ClockOverride() { set_secret_clock(nullptr); }
};

TEST(InstallationKeyFile, OneTemporaryNameIsTriedAndATakenOneFailsTheWrite) {
  struct Row {
    const char* label;
    SecretClock clock;
    bool take_name;
  };
  const std::vector<Row> rows = {
      {"the one name is taken", fixed_clock, true},
      {"the clock stands before 1970", clock_before_1970, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const KeyFolder at;
    ASSERT_TRUE(write_installation_key(at.folder, kRoot, make_key(1, "inst-1")).has_value());
    const Bytes before = read_bytes(at.file);

    fixed_clock_value = 1'700'000'000'000'000'000ULL;
    const ClockOverride clock(row.clock);
    // Works out the name the writer will pick, from the same folder, file name and clock value.
    // The name for the next clock value stays free, so a writer that tried a second one would
    // succeed and fail this row.
    const fs::path taken = temporary_path(at.folder, at.file.filename().string(), fixed_clock_value);
    if (row.take_name) write_bytes(taken, bytes_of("someone else's"));

    EXPECT_EQ(write_installation_key(at.folder, kRoot, make_key(2, "inst-1")).error(), LocalSecretError::WriteFailed);
    EXPECT_EQ(read_bytes(at.file), before);
    if (row.take_name) {
      // The taken file keeps its content, so the writer neither overwrites nor removes a temporary
      // file it did not create.
      EXPECT_EQ(read_bytes(taken), bytes_of("someone else's"));
    }
  }
}

// --- the sign-in decision ----------------------------------------------------------------------

TEST(InstallationKeySignIn, OnlyAMissingOrInvalidStoredKeyMayBeReplaced) {
  const Bytes stored = signing_key_of(key_bytes(5));
  struct Row {
    const char* label;
    // The rows of an initializer list are copied, so a row carries a function that makes the read
    // result instead of holding a key itself.
    std::function<LocalSecretResult<std::optional<InstallationKey>>()> read;
    bool fresh;
    bool may_store;
    std::optional<std::string> key_id;
    // What is written after a reply naming "inst-1": nullopt for nothing.
    std::optional<std::string> stored_after_reply;
  };
  using Read = LocalSecretResult<std::optional<InstallationKey>>;
  const auto failed = [](LocalSecretError error) { return [error] { return Read(std::unexpected(error)); }; };
  // Three groups: a stored key signs again; no file or invalid content gives a fresh key that may
  // be stored; the other errors give a fresh key that may not, because a good file could still lie
  // behind them. A stored key with "inst-9" may be stored, yet a reply naming "inst-1" leads to no
  // write.
  const std::vector<Row> rows = {
      {"stored key without id", [] { return Read(make_key(5, std::nullopt)); }, false, true, std::nullopt, "inst-1"},
      {"stored key with the reply's id", [] { return Read(make_key(5, "inst-1")); }, false, true, "inst-1",
       "inst-1"},
      {"stored key with another id", [] { return Read(make_key(5, "inst-9")); }, false, true, "inst-9",
       std::nullopt},
      {"no file", [] { return Read(std::optional<InstallationKey>()); }, true, true, std::nullopt, "inst-1"},
      {"invalid content", failed(LocalSecretError::InvalidContent), true, true, std::nullopt, "inst-1"},
      {"folder unavailable", failed(LocalSecretError::FolderUnavailable), true, false, std::nullopt, std::nullopt},
      {"not plain", failed(LocalSecretError::NotPlain), true, false, std::nullopt, std::nullopt},
      {"read failed", failed(LocalSecretError::ReadFailed), true, false, std::nullopt, std::nullopt},
      {"protection failed", failed(LocalSecretError::ProtectionFailed), true, false, std::nullopt, std::nullopt},
  };
  const SigningKey zeros{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto sign_in = installation_key_for_sign_in(row.read());
    ASSERT_TRUE(sign_in.has_value());
    EXPECT_EQ(sign_in->fresh, row.fresh);
    EXPECT_EQ(sign_in->may_store, row.may_store);
    EXPECT_EQ(sign_in->key.installation_id(), row.key_id);
    if (row.fresh) {
      EXPECT_NE(signing_key_of(sign_in->key), stored);
      EXPECT_NE(signing_key_of(sign_in->key), signing_key_of(zeros));
    } else {
      EXPECT_EQ(signing_key_of(sign_in->key), stored);
    }

    auto to_store = installation_key_to_store(*sign_in, "inst-1");
    ASSERT_TRUE(to_store.has_value());
    ASSERT_EQ(to_store->has_value(), row.stored_after_reply.has_value());
    if (*to_store) {
      EXPECT_EQ((*to_store)->installation_id(), row.stored_after_reply);
      // Compared after the call, so the key to store has to be a copy: had it been moved out,
      // sign_in->key would be zero by now.
      EXPECT_EQ(signing_key_of(**to_store), signing_key_of(sign_in->key));  // the key that signed
    }
    // Holds in the rows that may not store as well, so the reply's id is checked before the
    // question of storing.
    EXPECT_EQ(installation_key_to_store(*sign_in, "inst_1").error(), LocalSecretError::InvalidContent);
  }
}

TEST(InstallationKeySignIn, ADamagedFileIsReplacedButAnUnreachableOneSurvives) {
  // From the file through the decision to the write, as the login flow runs it. Each row starts
  // from a good stored key (seed 5, "inst-0") and breaks one thing.
  using Break = std::function<void(KeyFolder&)>;
  // Takes a function because the bytes must be made when the row runs. The table is built before a
  // KeyFolder exists, and a blob sealed then would not belong to the row's user.
  const auto content = [](std::function<Bytes()> bytes) {
    return Break([bytes](KeyFolder& at) { write_bytes(at.file, bytes()); });
  };
  const auto master_key = [](KeyFolder& at) { return at.user.data_home() / platform::kMasterKeyFolderName / "master.key"; };
  const Bytes good_plaintext = key_plaintext(0x01, concat({Bytes(32, 0x05), bytes_of("inst-0")}));
  struct Row {
    const char* label;
    Break damage;
    LocalSecretError read;
    bool replaced;
  };
  // The first seven rows spoil the key file itself and end as InvalidContent, which permits a
  // replacement. In the next three the file is good but the master key cannot be used, and in the
  // last the entry is a folder, so nothing may be written.
  const std::vector<Row> rows = {
      {"empty file", content([] { return Bytes(); }), LocalSecretError::InvalidContent, true},
      {"4097 bytes", content([] { return Bytes(4097, 0x41); }), LocalSecretError::InvalidContent, true},
      {"4096 bytes that are no blob", content([] { return Bytes(4096, 0x41); }), LocalSecretError::InvalidContent,
       true},
      {"blob with one byte changed",
       content([&] {
         Bytes blob = protect(good_plaintext);
         blob[blob.size() / 2] ^= 0x01;
         return blob;
       }),
       LocalSecretError::InvalidContent, true},
      {"protected for another user",
       [&](KeyFolder& at) {
         at.user.switch_user();
         write_bytes(at.file, protect(good_plaintext));
         at.user.switch_back();
       },
       LocalSecretError::InvalidContent, true},
      {"format byte 2", content([] { return protect(key_plaintext(0x02, Bytes(32, 0x05))); }),
       LocalSecretError::InvalidContent, true},
      {"master key one byte short",
       [&](KeyFolder& at) {
         Bytes bytes = read_bytes(master_key(at));
         bytes.pop_back();
         write_bytes(master_key(at), bytes);
         // Sets owner-only access again so that the missing byte is the one thing wrong; access by
         // others is the next row's case.
         fs::permissions(master_key(at), fs::perms::owner_read | fs::perms::owner_write);
       },
       LocalSecretError::ProtectionFailed, false},
      {"master key readable by others",
       [&](KeyFolder& at) { fs::permissions(master_key(at), fs::perms::group_read, fs::perm_options::add); },
       LocalSecretError::ProtectionFailed, false},
      {"master key folder is a file",
       [&](KeyFolder& at) {
         const fs::path folder = master_key(at).parent_path();
         fs::rename(folder, at.user.scratch() / "keys-aside");
         write_bytes(folder, bytes_of("not a folder"));
       },
       LocalSecretError::ProtectionFailed, false},
      {"key file is a folder",
       [](KeyFolder& at) {
         fs::rename(at.file, at.user.scratch() / "key-aside");
         fs::create_directory(at.file);
       },
       LocalSecretError::NotPlain, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    KeyFolder at;
    // Some rows rename entries into this folder, which fails when it does not exist.
    fs::create_directories(at.user.scratch());
    ASSERT_TRUE(write_installation_key(at.folder, kRoot, make_key(5, "inst-0")).has_value());
    row.damage(at);
    // The folder row has no bytes to compare, so `before` stays empty there and the final check is
    // skipped.
    const bool is_file = fs::is_regular_file(fs::symlink_status(at.file));
    const Bytes before = is_file ? read_bytes(at.file) : Bytes();

    auto read = read_installation_key(at.folder, kRoot);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), row.read);
    auto sign_in = installation_key_for_sign_in(std::move(read));
    ASSERT_TRUE(sign_in.has_value());
    EXPECT_TRUE(sign_in->fresh);
    EXPECT_EQ(sign_in->may_store, row.replaced);
    auto to_store = installation_key_to_store(*sign_in, "inst-1");
    ASSERT_TRUE(to_store.has_value());
    ASSERT_EQ(to_store->has_value(), row.replaced);
    if (*to_store) {
      // Ends the replaced rows with a real write over the damaged file, then reads it back under
      // the same user to show that the new key and the reply's id took its place.
      ASSERT_TRUE(write_installation_key(at.folder, kRoot, **to_store).has_value());
      auto now = read_installation_key(at.folder, kRoot);
      ASSERT_TRUE(now.has_value() && now->has_value());
      EXPECT_EQ((*now)->installation_id(), "inst-1");
      EXPECT_EQ(signing_key_of(**now), signing_key_of(sign_in->key));
    } else if (is_file) {
      EXPECT_EQ(read_bytes(at.file), before);
    }
  }
}

}  // namespace
}  // namespace ledgrove::vault
