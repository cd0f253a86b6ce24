/*
 * Covers the local read identity: its field rules, its JSON forms, the sealed file that holds it
 * and the two-step rotation at sign-in. A store stages the new identity as candidate beside the
 * previous one; settle then makes the candidate stable, while revert brings the previous one back.
 * Loading answers for a stable file and refuses a staged one. The fixture gives each test its own
 * user and folder, puts the file into a known state and compares state or raw bytes afterwards.
 * The clock that names temporary files outlives a test, so the fixture resets it.
 */
#include "ledgrove/vault/local_read_identity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/platform/data_protection.hpp"
#include "support/file_fixtures.hpp"
#include "support/user_fixtures.hpp"

namespace ledgrove::vault {

void PrintTo(LocalSecretError error, std::ostream* out) { *out << debug_name(error); }
// The JSON writer takes a StoredIdentity, so the identity is wrapped as stable. That writer does
// not apply the field rules, so an identity that breaks one can be printed as well.
void PrintTo(const LocalReadIdentity& identity, std::ostream* out) {
  *out << write_stored_identity_json(StoredIdentity{StoredIdentity::Stable{identity}});
}
void PrintTo(const StoredIdentity& stored, std::ostream* out) { *out << write_stored_identity_json(stored); }

namespace {

namespace fs = std::filesystem;
using fixtures::IsolatedUser;

// Serves both as the answer of the arranged clock and as the base of the sixteen planted names.
// The two have to agree, or the planted files miss the names the writer tries.
constexpr std::uint64_t kFixedClock = 1'700'000'000'123'456'789ULL;

// The result passes the rules as long as the user id does and the generation is at least 1. Tests
// start from it and break one field at a time.
LocalReadIdentity make_identity(std::string user_id, std::uint32_t generation) {
  return LocalReadIdentity{.version = 1,
                           .user_id = std::move(user_id),
                           .root = "12ABC345",
                           .role = "owner",
                           .installation_id = "inst-1",
                           .generation = generation};
}

// The four differ in user id and generation, so a mix-up shows in a comparison. In the state table
// kX is the stable identity, kN the one being stored, and kP and kC are the previous and candidate
// of a rotation already open.
const LocalReadIdentity kX = make_identity("user-x", 1);
const LocalReadIdentity kN = make_identity("user-n", 2);
const LocalReadIdentity kP = make_identity("user-p", 3);
const LocalReadIdentity kC = make_identity("user-c", 4);

// Returns an optional so that it compares directly with state(), where nullopt means that there is
// no file.
std::optional<StoredIdentity> stable(const LocalReadIdentity& identity) {
  return StoredIdentity{StoredIdentity::Stable{identity}};
}
// With both members empty this is still a state with a file behind it, and not the same as the
// nullopt that stands for no file.
std::optional<StoredIdentity> staged(std::optional<LocalReadIdentity> previous,
                                     std::optional<LocalReadIdentity> candidate) {
  return StoredIdentity{StoredIdentity::Staged{std::move(previous), std::move(candidate)}};
}

// Folds a result into its error, with nullopt for success. Comparing against nullopt then prints
// the error's name when a call that should succeed does not.
template <class T>
std::optional<LocalSecretError> error_of(const LocalSecretResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Only a view: the text has to outlive the span, so do not pass a temporary string whose span is
// kept beyond the statement.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seals under the user in effect at the call. GoogleTest's ASSERT macros need a function returning
// void, hence EXPECT followed by an early return with an empty string.
std::string protect(std::string_view plaintext) {
  auto sealed = platform::dpapi_protect(bytes_of(plaintext));
  EXPECT_TRUE(sealed.has_value());
  if (!sealed) return {};
  return {reinterpret_cast<const char*>(sealed->data()), sealed->size()};
}

// The zero byte is pushed on its own because a zero inside a literal would end the text there.
// Unlike the installation key's file, no format byte follows it: the JSON starts right away.
std::string envelope(std::string_view json_text) {
  std::string plaintext(kLocalReadIdentityPurpose);
  plaintext.push_back('\0');
  plaintext.append(json_text);
  return plaintext;
}

using fixtures::file_bytes;

// Writes straight over the file, past the store's checks and its write-then-move, so a test can
// leave content there that the store would not produce. A failed ASSERT here leaves this helper
// but not the calling test.
void put_file_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Every test gets its own user (master key and local application data) and data folder.
class LocalReadIdentityTest : public ::testing::Test {
 protected:
  LocalReadIdentityTest() : folder_(user_.local_app_data() / "Varneth" / "Ledgrove" / "v1") {
    // Creates the whole chain of folders, since several tests put bytes into the data folder
    // before any store has run.
    fs::create_directories(folder_);
  }
  // A test may leave a failing or fixed clock behind, also by way of a failed ASSERT; the next
  // test would inherit it without this reset.
  ~LocalReadIdentityTest() override { set_secret_clock(nullptr); }

  [[nodiscard]] fs::path file() const { return folder_ / kLocalReadIdentityFileName; }

  // Puts the file into a state: written as given, or removed.
  void put_state(const std::optional<StoredIdentity>& state) {
    // Uses the raw writer, which neither rotates nor checks the rules, so a staged or even a
    // broken state can be set up in one step. Deleting succeeds when there is no file, so nullopt
    // works from any earlier state that can be deleted.
    if (state) {
      ASSERT_EQ(error_of(write_local_read_identity(folder_, *state)), std::nullopt);
    } else {
      ASSERT_EQ(error_of(delete_local_read_identity(folder_)), std::nullopt);
    }
  }

  // Gives nullopt both for no file and for a failed read. The EXPECT tells them apart by failing
  // the test in the second case.
  [[nodiscard]] std::optional<StoredIdentity> state() const {
    auto stored = read_stored_identity(folder_);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : debug_name(stored.error()));
    return stored ? *stored : std::nullopt;
  }

  // The file's plaintext as this user unprotects it.
  [[nodiscard]] std::string plaintext() const {
    // Kept in a named variable because bytes_of returns a view into it.
    const std::string sealed = file_bytes(file());
    auto opened = platform::dpapi_unprotect(bytes_of(sealed));
    EXPECT_TRUE(opened.has_value());
    if (!opened) return {};
    return {reinterpret_cast<const char*>(opened->data()), opened->size()};
  }

  // The order of a directory listing is unspecified, so use this for a count or for a folder that
  // should hold one name.
  [[nodiscard]] std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // Declared before folder_, because the constructor derives that path from this user and members
  // are initialised in declaration order.
  IsolatedUser user_;
  fs::path folder_;
};

// ---- identity rules -------------------------------------------------------------------------

TEST(LocalReadIdentityRules, EachRuleAtItsBoundary) {
  struct Row {
    const char* name;
    void (*change)(LocalReadIdentity&);
    bool valid;
  };
  // The bounds shown: version 1; generation 1 to 4294967295; role exactly "owner" or "operator";
  // user and installation id of 1 to 128 letters, digits or dashes; root of 1 to 8. The root is
  // looser here than in the installation key's file name, where a dash or a seventh character as
  // the last is refused. The id with a zero byte is given its length of 5, since the literal would
  // otherwise stop at the valid "in".
  const std::vector<Row> rows = {
      {"baseline", [](LocalReadIdentity&) {}, true},
      {"operator role", [](LocalReadIdentity& i) { i.role = "operator"; }, true},
      {"dashes and both cases", [](LocalReadIdentity& i) { i.user_id = "Ab-9-z"; i.root = "-"; }, true},
      {"longest texts", [](LocalReadIdentity& i) {
         i.user_id = std::string(128, 'u');
         i.root = std::string(8, 'R');
         i.installation_id = std::string(128, '7');
       }, true},
      {"largest generation", [](LocalReadIdentity& i) { i.generation = 4294967295U; }, true},
      {"version 2", [](LocalReadIdentity& i) { i.version = 2; }, false},
      {"version 0", [](LocalReadIdentity& i) { i.version = 0; }, false},
      {"generation 0", [](LocalReadIdentity& i) { i.generation = 0; }, false},
      {"role with a capital", [](LocalReadIdentity& i) { i.role = "Owner"; }, false},
      {"role with a trailing space", [](LocalReadIdentity& i) { i.role = "operator "; }, false},
      {"empty role", [](LocalReadIdentity& i) { i.role.clear(); }, false},
      {"root of 9 bytes", [](LocalReadIdentity& i) { i.root = "12ABC3456"; }, false},
      {"empty root", [](LocalReadIdentity& i) { i.root.clear(); }, false},
      {"userId with underscore", [](LocalReadIdentity& i) { i.user_id = "user_x"; }, false},
      {"userId with a space", [](LocalReadIdentity& i) { i.user_id = "user x"; }, false},
      {"userId with a dot", [](LocalReadIdentity& i) { i.user_id = "user.x"; }, false},
      {"userId with a non-ASCII letter", [](LocalReadIdentity& i) { i.user_id = "us\xc3\xa9r"; }, false},
      {"userId of 129 bytes", [](LocalReadIdentity& i) { i.user_id = std::string(129, 'u'); }, false},
      {"empty userId", [](LocalReadIdentity& i) { i.user_id.clear(); }, false},
      {"installationId of 129 bytes", [](LocalReadIdentity& i) { i.installation_id = std::string(129, 'i'); }, false},
      {"empty installationId", [](LocalReadIdentity& i) { i.installation_id.clear(); }, false},
      {"installationId with a zero byte", [](LocalReadIdentity& i) { i.installation_id = std::string("in\0st", 5); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalReadIdentity identity = kX;
    row.change(identity);
    const auto expected = row.valid ? std::nullopt : std::optional(LocalSecretError::InvalidContent);
    EXPECT_EQ(error_of(validate_local_read_identity(identity)), expected);
    // new_local_read_identity takes no version and sets 1 itself, so the rows that change the
    // version cannot be put to it.
    if (identity.version == 1) {
      auto built = new_local_read_identity(identity.user_id, identity.root, identity.role, identity.installation_id,
                                           identity.generation);
      EXPECT_EQ(error_of(built), expected);
      if (built) {
        EXPECT_EQ(*built, identity);
      }
    }
  }
}

// ---- JSON forms -----------------------------------------------------------------------------

constexpr std::string_view kXJson =
    R"({"version":1,"userId":"user-x","root":"12ABC345","role":"owner","installationId":"inst-1","generation":1})";
// These texts mirror kX and kN field by field, in the order in which the writer puts the members.
// A change to make_identity has to be made here too.
constexpr std::string_view kNJson =
    R"({"version":1,"userId":"user-n","root":"12ABC345","role":"owner","installationId":"inst-1","generation":2})";

TEST_F(LocalReadIdentityTest, WrittenFileHoldsTagZeroByteAndCompactJson) {
  struct Row {
    const char* name;
    StoredIdentity stored;
    std::string json;
  };
  // An empty previous or candidate is written as null and not left out. The last row has version
  // 255, which the rules refuse; it passes here because the raw writer and the JSON reader look at
  // form and number range and leave the rules to others.
  const std::vector<Row> rows = {
      {"stable", *stable(kX), std::string(R"({"state":"stable","identity":)") + std::string(kXJson) + "}"},
      {"staged from nothing", *staged(std::nullopt, kN),
       std::string(R"({"state":"staged","previous":null,"candidate":)") + std::string(kNJson) + "}"},
      {"staged both", *staged(kX, kN),
       std::string(R"({"state":"staged","previous":)") + std::string(kXJson) + R"(,"candidate":)" +
           std::string(kNJson) + "}"},
      {"staged to nothing", *staged(kX, std::nullopt),
       std::string(R"({"state":"staged","previous":)") + std::string(kXJson) + R"(,"candidate":null})"},
      {"largest numbers",
       *stable(LocalReadIdentity{.version = 255, .user_id = "u", .root = "r", .role = "operator",
                                 .installation_id = "i", .generation = 4294967295U}),
       R"({"state":"stable","identity":{"version":255,"userId":"u","root":"r","role":"operator",)"
       R"("installationId":"i","generation":4294967295}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write_stored_identity_json(row.stored), row.json);
    ASSERT_EQ(error_of(write_local_read_identity(folder_, row.stored)), std::nullopt);
    // Opens the file with the platform call instead of the store's reader, which pins the exact
    // plaintext and not merely that the store can read back its own output.
    EXPECT_EQ(plaintext(), envelope(row.json));
    // Written by the write-then-move: no temporary name is left beside the file.
    EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kLocalReadIdentityFileName)});
    // Goes through the JSON reader and not the file reader, since the latter would refuse the row
    // with version 255.
    auto back = read_stored_identity_json(row.json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row.stored);
  }
}

TEST(LocalReadIdentityJson, ReadsEveryAcceptedForm) {
  const std::string x(kXJson);
  struct Row {
    const char* name;
    std::string text;
    StoredIdentity expected;
  };
  // Objects may have their members in any order, while arrays go by position: version, userId,
  // root, role, installationId, generation. In a staged object a missing previous or candidate
  // counts as null. An identity without any state around it is read as stable.
  const std::vector<Row> rows = {
      {"state after identity", R"({"identity":)" + x + R"(,"state":"stable"})", *stable(kX)},
      {"whitespace around and inside", " \t\r\n{ \"state\" : \"stable\" ,\n\"identity\":" + x + " }\r\n ",
       *stable(kX)},
      {"identity members in another order",
       R"({"state":"stable","identity":{"generation":1,"role":"owner","root":"12ABC345",)"
       R"("installationId":"inst-1","userId":"user-x","version":1}})",
       *stable(kX)},
      {"identity in array form",
       R"({"state":"stable","identity":[1,"user-x","12ABC345","owner","inst-1",1]})", *stable(kX)},
      {"stable in array form", R"(["stable",)" + x + "]", *stable(kX)},
      {"staged in array form", R"(["staged",null,)" + x + "]", *staged(std::nullopt, kX)},
      {"staged in array form, both null", R"(["staged",null,null])", *staged(std::nullopt, std::nullopt)},
      {"staged with neither member", R"({"state":"staged"})", *staged(std::nullopt, std::nullopt)},
      {"staged with both null", R"({"candidate":null,"state":"staged","previous":null})",
       *staged(std::nullopt, std::nullopt)},
      {"staged with candidate only", R"({"state":"staged","candidate":)" + x + "}", *staged(std::nullopt, kX)},
      {"bare identity", x, *stable(kX)},
      {"bare identity in array form", R"([1,"user-x","12ABC345","owner","inst-1",1])", *stable(kX)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_stored_identity_json(row.text);
    ASSERT_TRUE(read.has_value()) << debug_name(read.error());
    EXPECT_EQ(*read, row.expected);
  }
}

TEST(LocalReadIdentityJson, RefusesEveryMalformedForm) {
  const std::string x(kXJson);
  // The identity with one member's text replaced.
  const auto with = [&x](std::string_view member, std::string_view value) {
    std::string text = x;
    const std::string key = "\"" + std::string(member) + "\":";
    const std::size_t start = text.find(key) + key.size();
    const std::size_t end = text.find_first_of(",}", start);
    text.replace(start, end - start, value);
    return R"({"state":"stable","identity":)" + text + "}";
  };
  struct Row {
    const char* name;
    std::string text;
  };
  // Some boundaries to keep: numbers are plain integers, so 1.0, 1e0 and -0 fail although their
  // value would fit, and 256 and 4294967296 are one past the range. A repeated or foreign member
  // fails even when its value is null or the same again. A staged object may omit its members, but
  // the array form needs both. x.substr(1) drops the opening brace, and the substr to size() - 1
  // the closing one, to splice a member in.
  const std::vector<Row> rows = {
      {"empty text", ""},
      {"whitespace only", " \r\n\t"},
      {"byte-order mark first", "\xef\xbb\xbf" + x},
      {"trailing letter", x + " x"},
      {"two objects", x + x},
      {"text at the top", R"("stable")"},
      {"state in capitals", R"({"state":"STABLE","identity":)" + x + "}"},
      {"state with a capital", R"({"state":"Staged"})"},
      {"state repeated", R"({"state":"stable","state":"stable","identity":)" + x + "}"},
      {"state null", R"({"state":null,"identity":)" + x + "}"},
      {"state as a number", R"({"state":1,"identity":)" + x + "}"},
      {"state as a one-key object", R"({"state":{"stable":null},"identity":)" + x + "}"},
      {"no state", R"({"identity":)" + x + "}"},
      {"member of neither variant", R"({"state":"stable","identity":)" + x + R"(,"extra":1})"},
      {"previous on stable", R"({"state":"stable","previous":null,"identity":)" + x + "}"},
      {"identity on staged", R"({"state":"staged","identity":)" + x + "}"},
      {"identity null", R"({"state":"stable","identity":null})"},
      {"identity missing", R"({"state":"stable"})"},
      {"candidate repeated", R"({"state":"staged","candidate":null,"candidate":null})"},
      {"bare identity with a state", R"({"state":"stable",)" + x.substr(1)},
      {"version 1.0", with("version", "1.0")},
      {"version 1e0", with("version", "1e0")},
      {"version as text", with("version", R"("1")")},
      {"version -1", with("version", "-1")},
      {"version 256", with("version", "256")},
      {"version null", with("version", "null")},
      {"generation 4294967296", with("generation", "4294967296")},
      {"generation minus zero", with("generation", "-0")},
      {"generation as text", with("generation", R"("1")")},
      {"userId as a number", with("userId", "5")},
      {"root null", with("root", "null")},
      {"role as an array", with("role", R"(["owner"])")},
      {"identity member missing",
       R"({"state":"stable","identity":{"version":1,"userId":"user-x","root":"12ABC345","role":"owner",)"
       R"("installationId":"inst-1"}})"},
      {"identity member extra", R"({"state":"stable","identity":)" + x.substr(0, x.size() - 1) + R"(,"x":1}})"},
      {"identity member repeated",
       R"({"state":"stable","identity":)" + x.substr(0, x.size() - 1) + R"(,"generation":1}})"},
      {"bare identity member repeated", x.substr(0, x.size() - 1) + R"(,"root":"12ABC345"})"},
      {"identity array of five", R"(["stable",[1,"user-x","12ABC345","owner","inst-1"]])"},
      {"identity array of seven", R"(["stable",[1,"user-x","12ABC345","owner","inst-1",1,1]])"},
      {"empty array", "[]"},
      {"stable array without identity", R"(["stable"])"},
      {"stable array with null identity", R"(["stable",null])"},
      {"stable array too long", R"(["stable",)" + x + ",null]"},
      {"staged array too short", R"(["staged",null])"},
      {"staged array too long", R"(["staged",null,null,null])"},
      {"array with the name in capitals", R"(["STABLE",)" + x + "]"},
      {"number at the top", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(read_stored_identity_json(row.text)), LocalSecretError::InvalidContent);
  }
}

// ---- the rotation ---------------------------------------------------------------------------

TEST_F(LocalReadIdentityTest, EveryTransitionOfTheStateTable) {
  enum class Op { Store, StoreNothing, Settle, Revert, Load };
  struct Row {
    const char* name;
    std::optional<StoredIdentity> before;
    Op op;
    std::optional<LocalSecretError> error;
    std::optional<StoredIdentity> after;  // ignored for Load, which never writes
    // The answer expected from a store: true when a rotation was still open and has been dropped.
    bool flag = false;
  };
  // Storing over stable keeps the identity as previous; storing over staged drops both sides, so
  // staged(kP, kC) becomes staged(nullopt, kN) and the flag is true. Settle and revert need a
  // staged file and otherwise fail with WriteFailed. When the side they keep is empty, they remove
  // the file: settling staged(kP, nullopt) leaves none. A load refuses staged with InvalidContent,
  // and reports Absent when there is no file.
  const std::vector<Row> rows = {
      {"none, store", std::nullopt, Op::Store, std::nullopt, staged(std::nullopt, kN)},
      {"none, store nothing", std::nullopt, Op::StoreNothing, std::nullopt, staged(std::nullopt, std::nullopt)},
      {"none, settle", std::nullopt, Op::Settle, LocalSecretError::WriteFailed, std::nullopt},
      {"none, revert", std::nullopt, Op::Revert, LocalSecretError::WriteFailed, std::nullopt},
      {"none, load", std::nullopt, Op::Load, LocalSecretError::Absent, std::nullopt},
      {"stable, store", stable(kX), Op::Store, std::nullopt, staged(kX, kN)},
      {"stable, store nothing", stable(kX), Op::StoreNothing, std::nullopt, staged(kX, std::nullopt)},
      {"stable, settle", stable(kX), Op::Settle, LocalSecretError::WriteFailed, stable(kX)},
      {"stable, revert", stable(kX), Op::Revert, LocalSecretError::WriteFailed, stable(kX)},
      {"stable, load", stable(kX), Op::Load, std::nullopt, stable(kX)},
      {"staged, store", staged(kP, kC), Op::Store, std::nullopt, staged(std::nullopt, kN), true},
      {"staged, store nothing", staged(kP, kC), Op::StoreNothing, std::nullopt, staged(std::nullopt, std::nullopt),
       true},
      {"staged empty, store", staged(std::nullopt, std::nullopt), Op::Store, std::nullopt, staged(std::nullopt, kN),
       true},
      {"staged, settle", staged(kP, kC), Op::Settle, std::nullopt, stable(kC)},
      {"staged, revert", staged(kP, kC), Op::Revert, std::nullopt, stable(kP)},
      {"staged without candidate, settle", staged(kP, std::nullopt), Op::Settle, std::nullopt, std::nullopt},
      {"staged without candidate, revert", staged(kP, std::nullopt), Op::Revert, std::nullopt, stable(kP)},
      {"staged without previous, settle", staged(std::nullopt, kC), Op::Settle, std::nullopt, stable(kC)},
      {"staged without previous, revert", staged(std::nullopt, kC), Op::Revert, std::nullopt, std::nullopt},
      {"staged empty, settle", staged(std::nullopt, std::nullopt), Op::Settle, std::nullopt, std::nullopt},
      {"staged empty, revert", staged(std::nullopt, std::nullopt), Op::Revert, std::nullopt, std::nullopt},
      {"staged, load", staged(kP, kC), Op::Load, LocalSecretError::InvalidContent, staged(kP, kC)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_state(row.before);
    // No file is recorded as an empty string, which the comparison at the end of the loop turns
    // back into "still no file" together with the exists() check.
    const std::string bytes_before = fs::exists(file()) ? file_bytes(file()) : std::string();

    std::optional<LocalSecretError> error;
    switch (row.op) {
      case Op::Store: {
        auto flag = store_local_read_identity(folder_, kN);
        error = error_of(flag);
        if (flag) {
          EXPECT_EQ(*flag, row.flag);
        }
        break;
      }
      case Op::StoreNothing: {
        auto flag = store_local_read_identity(folder_, std::nullopt);
        error = error_of(flag);
        if (flag) {
          EXPECT_EQ(*flag, row.flag);
        }
        break;
      }
      case Op::Settle: error = error_of(settle_local_read_identity(folder_)); break;
      case Op::Revert: error = error_of(revert_local_read_identity(folder_)); break;
      case Op::Load: {
        auto loaded = load_local_read_identity(folder_);
        error = error_of(loaded);
        if (loaded) {
          // A load returns the bare identity, so it is wrapped as stable again to compare with the
          // row.
          EXPECT_EQ(stable(*loaded), row.after);
        }
        break;
      }
    }
    EXPECT_EQ(error, row.error);
    // A load has to leave the state it found, so it is measured against `before`; the other steps
    // are measured against `after`, which equals `before` where they are refused.
    EXPECT_EQ(state(), row.op == Op::Load ? row.before : row.after);
    EXPECT_EQ(fs::exists(file()), (row.op == Op::Load ? row.before : row.after).has_value());
    // A refused step and a load leave the file byte for byte as it was (a rewrite would not:
    // every protection draws a new nonce).
    if (row.error || row.op == Op::Load) {
      EXPECT_EQ(fs::exists(file()) ? file_bytes(file()) : std::string(), bytes_before);
    }
  }
}

TEST_F(LocalReadIdentityTest, SignInSequences) {
  // First sign-in on a fresh profile, the session saved.
  auto flag = store_local_read_identity(folder_, kN);
  ASSERT_TRUE(flag.has_value());
  EXPECT_FALSE(*flag);
  // Between store and settle the file is staged, and nobody can load an identity from it.
  EXPECT_EQ(error_of(load_local_read_identity(folder_)), LocalSecretError::InvalidContent);
  ASSERT_EQ(error_of(settle_local_read_identity(folder_)), std::nullopt);
  auto loaded = load_local_read_identity(folder_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, kN);

  // The next sign-in whose session could not be saved: the earlier identity comes back.
  ASSERT_TRUE(store_local_read_identity(folder_, kX).has_value());
  // The file held staged(kN, kX) at this point, so the revert makes kN stable again.
  ASSERT_EQ(error_of(revert_local_read_identity(folder_)), std::nullopt);
  loaded = load_local_read_identity(folder_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, kN);

  // Two stores without a settle between them (a crash after the first): the second drops the
  // first rotation whole, so reverting it leaves no identity at all.
  ASSERT_TRUE(store_local_read_identity(folder_, kP).has_value());
  // The first store left staged(kN, kP). This one finds it unsettled and keeps neither, so even
  // the once stable kN is gone.
  flag = store_local_read_identity(folder_, kC);
  ASSERT_TRUE(flag.has_value());
  EXPECT_TRUE(*flag);
  EXPECT_EQ(state(), staged(std::nullopt, kC));
  ASSERT_EQ(error_of(revert_local_read_identity(folder_)), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(error_of(load_local_read_identity(folder_)), LocalSecretError::Absent);
}

// ---- identities that break a rule ----------------------------------------------------------

TEST_F(LocalReadIdentityTest, BrokenIdentityIsRefusedBeforeAnyFileAndAfterUnprotecting) {
  struct Row {
    const char* name;
    LocalReadIdentity identity;
  };
  std::vector<Row> rows;
  // Starts each row from kN, so the changed field is the one thing wrong with the identity.
  const auto add = [&rows](const char* name, void (*change)(LocalReadIdentity&)) {
    LocalReadIdentity identity = kN;
    change(identity);
    rows.push_back({name, identity});
  };
  add("version 2", [](LocalReadIdentity& i) { i.version = 2; });
  add("generation 0", [](LocalReadIdentity& i) { i.generation = 0; });
  add("role with a capital", [](LocalReadIdentity& i) { i.role = "Owner"; });
  add("root of 9 bytes", [](LocalReadIdentity& i) { i.root = "123456789"; });
  add("userId with underscore", [](LocalReadIdentity& i) { i.user_id = "a_b"; });
  add("userId with a space", [](LocalReadIdentity& i) { i.user_id = "a b"; });
  add("installationId of 129 bytes", [](LocalReadIdentity& i) { i.installation_id = std::string(129, 'i'); });

  // A data folder whose parent is missing: any file access would fail with FolderUnavailable.
  const fs::path unreachable = user_.scratch() / "missing" / "v1";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // InvalidContent instead of FolderUnavailable proves the order: the rules are checked before
    // the folder is looked at.
    EXPECT_EQ(error_of(store_local_read_identity(unreachable, row.identity)), LocalSecretError::InvalidContent);
    EXPECT_EQ(error_of(write_stable_identity(unreachable, row.identity)), LocalSecretError::InvalidContent);
    // The version is not among the arguments, so the row with version 2 passes the constructor's
    // check and yields no error.
    EXPECT_EQ(error_of(new_local_read_identity(row.identity.user_id, row.identity.root, row.identity.role,
                                               row.identity.installation_id, row.identity.generation)),
              row.identity.version == 1 ? std::optional(LocalSecretError::InvalidContent) : std::nullopt);

    // The raw writer does not check; the reader does, on every identity the file holds.
    for (const auto& stored : {stable(row.identity), staged(row.identity, kX), staged(kX, row.identity)}) {
      // Puts the broken identity in turn into the stable place, the previous and the candidate,
      // each time beside the valid kX where there is a second one. A reader that checked just one
      // side of a staged record would fail here.
      ASSERT_EQ(error_of(write_local_read_identity(folder_, *stored)), std::nullopt);
      EXPECT_EQ(error_of(read_stored_identity(folder_)), LocalSecretError::InvalidContent);
      EXPECT_EQ(error_of(load_local_read_identity(folder_)), LocalSecretError::InvalidContent);
    }
  }
  EXPECT_FALSE(fs::exists(user_.scratch() / "missing"));
}

TEST_F(LocalReadIdentityTest, OversizedJsonIsRefusedAndNothingIsWritten) {
  put_state(stable(kX));
  const std::string before = file_bytes(file());
  LocalReadIdentity huge = kX;
  // The user id alone fills the limit, so the text around it takes the JSON past it. The raw
  // writer does not apply the 128-character rule, which leaves the size as the reason for the
  // refusal.
  huge.user_id = std::string(kMaxStoredIdentityJsonBytes, 'u');
  EXPECT_EQ(error_of(write_local_read_identity(folder_, *stable(huge))), LocalSecretError::InvalidContent);
  EXPECT_EQ(file_bytes(file()), before);
}

// ---- what the file holds --------------------------------------------------------------------

TEST_F(LocalReadIdentityTest, FileContentIsCheckedInOrder) {
  const std::string stable_json = write_stored_identity_json(*stable(kX));
  // What sealing adds to an empty plaintext. padded_to relies on this amount being the same for a
  // plaintext of any length.
  const std::size_t overhead = protect("").size();
  // A good envelope padded with trailing whitespace so that its protected form has `size` bytes.
  const auto padded_to = [&](std::size_t size) {
    // Fills up with size - overhead - plain.size() spaces so that the sealed file has exactly
    // `size` bytes. The reader accepts trailing whitespace, so the content stays good. The
    // subtraction is unsigned: `size` must not be smaller than the other two together.
    const std::string plain = envelope(stable_json);
    return protect(plain + std::string(size - overhead - plain.size(), ' '));
  };
  std::string session_plaintext("ledgrove.session-secret.v1");
  session_plaintext.push_back('\0');
  session_plaintext.push_back('x');

  struct Row {
    const char* name;
    std::string bytes;
    std::optional<LocalSecretError> error;
  };
  // The error names the stage that failed: a size of zero or above 8192 gives ReadFailed, a seal
  // or tag that does not fit gives ProtectionFailed, and bad JSON behind a good tag gives
  // InvalidContent. The row of 8193 bytes has good content, so nothing but its size can refuse it.
  // The installation key's file differs: there an empty file or a foreign tag is InvalidContent.
  const std::vector<Row> rows = {
      {"empty file", "", LocalSecretError::ReadFailed},
      {"8193 bytes that would otherwise read", padded_to(8193), LocalSecretError::ReadFailed},
      {"8192 bytes that read", padded_to(8192), std::nullopt},
      {"8192 bytes of noise", std::string(8192, 'z'), LocalSecretError::ProtectionFailed},
      {"the session file's content", protect(session_plaintext), LocalSecretError::ProtectionFailed},
      {"shorter than the tag", protect(kLocalReadIdentityPurpose.substr(0, 10)), LocalSecretError::ProtectionFailed},
      {"the tag without its zero byte", protect(kLocalReadIdentityPurpose), LocalSecretError::ProtectionFailed},
      {"the tag and another separator",
       protect(std::string(kLocalReadIdentityPurpose) + "x" + stable_json), LocalSecretError::ProtectionFailed},
      {"an older version's tag",
       protect(std::string("ledgrove.local-read-identity.v2") + '\0' + stable_json),
       LocalSecretError::ProtectionFailed},
      {"the tag and zero byte alone", protect(envelope("")), LocalSecretError::InvalidContent},
      {"not JSON", protect(envelope("stable")), LocalSecretError::InvalidContent},
      {"a bare identity", protect(envelope(kXJson)), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_file_bytes(file(), row.bytes);
    EXPECT_EQ(error_of(read_stored_identity(folder_)), row.error);
    auto loaded = load_local_read_identity(folder_);
    EXPECT_EQ(error_of(loaded), row.error);
    if (loaded) {
      EXPECT_EQ(*loaded, kX);
    }
  }
}

TEST_F(LocalReadIdentityTest, AnotherUsersFileDoesNotUnprotect) {
  put_state(stable(kX));
  user_.switch_user();
  EXPECT_EQ(error_of(load_local_read_identity(folder_)), LocalSecretError::ProtectionFailed);
  // The plain store has to know the current state to decide what becomes previous, so a file it
  // cannot open stops it as well, and nothing is overwritten.
  EXPECT_EQ(error_of(store_local_read_identity(folder_, kN)), LocalSecretError::ProtectionFailed);
  user_.switch_back();
  EXPECT_EQ(state(), stable(kX));
}

// The sign-in's store takes a file whose seal fails its tag under the master key in use as no
// file; every other file it cannot read is refused as the plain store refuses it, and left as it
// was.
TEST_F(LocalReadIdentityTest, TheSignInReplacesOnlyAFileWhoseSealNoLongerOpens) {
  const fs::path master_key = user_.data_home() / std::string(platform::kMasterKeyFolderName) / "master.key";
  std::string session_plaintext("ledgrove.session-secret.v1");
  session_plaintext.push_back('\0');
  session_plaintext.push_back('x');
  struct Row {
    const char* name;
    // Runs after the good file is in place and spoils the file, its master key or the current
    // user.
    std::function<void()> spoil;
    std::optional<LocalSecretError> error;  // none: replaced
  };
  // Three rows count as a lost seal and are replaced: master key removed, another user's master
  // key, a sealed byte changed. The others are refused because they say something else: no intact
  // blob frame, a seal that opens onto wrong content, a wrong size, an entry that is no file, or a
  // master key that cannot be used at the moment, under which the file may still be good.
  const std::vector<Row> rows = {
      {"sealed under a master key since removed", [&] { fs::remove(master_key); }, std::nullopt},
      {"sealed under another user's master key", [&] { user_.switch_user(); }, std::nullopt},
      {"a sealed byte changed", [&] {
         std::string bytes = file_bytes(file());
         bytes[bytes.size() / 2] ^= 0x01;
         put_file_bytes(file(), bytes);
       }, std::nullopt},
      {"cut shorter than a blob's frame", [&] { put_file_bytes(file(), file_bytes(file()).substr(0, 35)); },
       LocalSecretError::ProtectionFailed},
      {"another magic in front", [&] {
         std::string bytes = file_bytes(file());
         bytes[0] ^= 0x01;
         put_file_bytes(file(), bytes);
       }, LocalSecretError::ProtectionFailed},
      {"opens, with the session file's tag", [&] { put_file_bytes(file(), protect(session_plaintext)); },
       LocalSecretError::ProtectionFailed},
      {"opens, with no JSON after the tag", [&] { put_file_bytes(file(), protect(envelope("stable"))); },
       LocalSecretError::InvalidContent},
      {"a size no write makes", [&] { put_file_bytes(file(), std::string(8193, 'z')); },
       LocalSecretError::ReadFailed},
      {"a directory in its place", [&] {
         fs::remove(file());
         fs::create_directory(file());
       }, LocalSecretError::NotPlain},
      {"a master key that cannot be used", [&] { fs::permissions(master_key, fs::perms::others_read,
                                                                        fs::perm_options::add); },
       LocalSecretError::ProtectionFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the user switch of an earlier row before kX is sealed again. The removal after it is
    // remove_all so that it clears whatever entry the last row left, file or directory.
    user_.switch_back();
    fs::remove_all(file());
    put_state(stable(kX));
    row.spoil();
    const auto before = fs::is_regular_file(file()) ? std::optional(file_bytes(file())) : std::nullopt;
    // The plain store (a sign-out's) refuses every one of them.
    EXPECT_TRUE(error_of(store_local_read_identity(folder_, std::nullopt)).has_value());

    auto answer = stage_sign_in_identity(folder_, kN);
    EXPECT_EQ(error_of(answer), row.error);
    if (answer) {
      // A replaced file counts as no file: kX does not become previous, and no rotation is
      // reported as dropped, as nothing could be read from the file.
      EXPECT_TRUE(answer->replaced_lost_seal);
      EXPECT_FALSE(answer->dropped_rotation);
      EXPECT_EQ(state(), staged(std::nullopt, kN));
      // Settling and loading show that the new file opens under the master key now in use.
      ASSERT_EQ(error_of(settle_local_read_identity(folder_)), std::nullopt);
      EXPECT_EQ(load_local_read_identity(folder_), kN);
    } else {
      EXPECT_EQ(fs::is_regular_file(file()) ? std::optional(file_bytes(file())) : std::nullopt, before);
    }
    // Takes back the access that the last row adds, so that sealing works again. The check is
    // there because one row removes the master key.
    if (fs::exists(master_key)) fs::permissions(master_key, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A file that opens is staged over as the plain store does: its identity becomes `previous`,
// and nothing is said replaced.
TEST_F(LocalReadIdentityTest, TheSignInsStoreOverAGoodFileKeepsThePreviousIdentity) {
  put_state(stable(kX));
  auto answer = stage_sign_in_identity(folder_, kN);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->replaced_lost_seal);
  EXPECT_FALSE(answer->dropped_rotation);
  EXPECT_EQ(state(), staged(kX, kN));
  answer = stage_sign_in_identity(folder_, kC);
  ASSERT_TRUE(answer.has_value());
  // staged(kX, kN) was still open, so it is dropped whole and kX is not carried over as previous,
  // just as with the plain store.
  EXPECT_TRUE(answer->dropped_rotation);
  EXPECT_EQ(state(), staged(std::nullopt, kC));
}

// ---- entries that are not plain files -------------------------------------------------------

TEST_F(LocalReadIdentityTest, NonPlainEntriesAreRefusedAndLeftInPlace) {
  const fs::path elsewhere = user_.scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  // Makes a valid target, so a link to it is refused for being a link and not for what it leads
  // to.
  ASSERT_EQ(error_of(write_stable_identity(elsewhere, kX)), std::nullopt);
  const fs::path real_file = elsewhere / kLocalReadIdentityFileName;

  struct Row {
    const char* name;
    void (*make)(const fs::path& file, const fs::path& real_file);
  };
  // The dangling link catches a check that follows links: to such a check the entry looks absent,
  // and a store would go ahead.
  const std::vector<Row> rows = {
      {"directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
      {"link to a good file", [](const fs::path& file, const fs::path& real) { fs::create_symlink(real, file); }},
      {"dangling link", [](const fs::path& file, const fs::path& real) {
         fs::create_symlink(real.parent_path() / "gone", file);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make(file(), real_file);
    const auto status_before = fs::symlink_status(file()).type();
    EXPECT_EQ(error_of(read_stored_identity(folder_)), LocalSecretError::NotPlain);
    EXPECT_EQ(error_of(load_local_read_identity(folder_)), LocalSecretError::NotPlain);
    EXPECT_EQ(error_of(store_local_read_identity(folder_, kN)), LocalSecretError::NotPlain);
    // NotPlain takes precedence over the WriteFailed that settle gives when there is nothing
    // staged.
    EXPECT_EQ(error_of(settle_local_read_identity(folder_)), LocalSecretError::NotPlain);
    EXPECT_EQ(error_of(write_stable_identity(folder_, kN)), LocalSecretError::NotPlain);
    EXPECT_EQ(error_of(write_local_read_identity(folder_, *staged(std::nullopt, kN))), LocalSecretError::NotPlain);
    EXPECT_EQ(error_of(delete_local_read_identity(folder_)), LocalSecretError::NotPlain);
    EXPECT_EQ(fs::symlink_status(file()).type(), status_before);
    EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(kLocalReadIdentityFileName)});
    // Removes the entry itself; for a link the target stays, which the check after the loop needs.
    fs::remove(file());
  }
  // The link's target was never written through.
  auto target = read_stored_identity(elsewhere);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, stable(kX));
}

TEST_F(LocalReadIdentityTest, DataFolderThatIsALinkIsRefused) {
  const fs::path real = user_.scratch() / "real-v1";
  fs::create_directories(real);
  const fs::path linked = user_.scratch() / "linked-v1";
  fs::create_directory_symlink(real, linked);
  EXPECT_EQ(error_of(read_stored_identity(linked)), LocalSecretError::NotPlain);
  EXPECT_EQ(error_of(write_stable_identity(linked, kX)), LocalSecretError::NotPlain);
  EXPECT_EQ(error_of(delete_local_read_identity(linked)), LocalSecretError::NotPlain);
  // The real folder is still empty, so the refused write did not pass through the link.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(LocalReadIdentityTest, DeleteRemovesTheFileAndAcceptsNoFile) {
  // Deleting when there is no file is a success, so a caller need not look first.
  EXPECT_EQ(error_of(delete_local_read_identity(folder_)), std::nullopt);
  put_state(staged(kP, kC));
  EXPECT_EQ(error_of(delete_local_read_identity(folder_)), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state(), std::nullopt);
}

// ---- failed writes --------------------------------------------------------------------------

TEST_F(LocalReadIdentityTest, FailedWriteKeepsTheEarlierState) {
  struct Row {
    const char* name;
    std::optional<StoredIdentity> before;
    bool settle;  // else store
  };
  const std::vector<Row> rows = {
      {"store on stable", stable(kX), false},
      {"store on no file", std::nullopt, false},
      {"settle on staged", staged(kP, kC), true},
  };

  struct Failure {
    const char* name;
    // Called after the earlier state has been written, because it makes the writes that follow
    // fail.
    void (*arrange)(const fs::path& folder);
  };
  const std::vector<Failure> failures = {
      {"clock before 1970",
       [](const fs::path&) {
         set_secret_clock([]() -> LocalSecretResult<std::uint64_t> {
           return std::unexpected(LocalSecretError::WriteFailed);
         });
       }},
      {"sixteen temporary names taken",
       [](const fs::path& folder) {
         set_secret_clock([]() -> LocalSecretResult<std::uint64_t> { return kFixedClock; });
         // The clock stands still, and the names for kFixedClock + 0 to + 15 are all taken. With
         // each of the sixteen in use the writer gives up with WriteFailed. The installation key's
         // file gives up after one.
         for (std::uint64_t index = 0; index < 16; ++index) {
           std::ofstream(temporary_path(folder, kLocalReadIdentityFileName, kFixedClock + index)) << "taken";
         }
       }},
  };

  for (const Failure& failure : failures) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(failure.name) + ": " + row.name);
      // The order matters: the working clock comes back first because put_state writes too, then
      // the folder is rebuilt to drop the names planted by an earlier round.
      set_secret_clock(nullptr);
      fs::remove_all(folder_);
      fs::create_directories(folder_);
      put_state(row.before);
      const std::string bytes_before = fs::exists(file()) ? file_bytes(file()) : std::string();
      // Counted before the failure is arranged, so the planted files are not in it: 1 with an
      // earlier state, 0 without.
      const std::size_t entries_before = folder_names().size();
      failure.arrange(folder_);

      const auto error = row.settle ? error_of(settle_local_read_identity(folder_))
                                    : error_of(store_local_read_identity(folder_, kN));
      EXPECT_EQ(error, LocalSecretError::WriteFailed);
      set_secret_clock(nullptr);
      EXPECT_EQ(fs::exists(file()) ? file_bytes(file()) : std::string(), bytes_before);
      EXPECT_EQ(state(), row.before);
      // Nothing of the failed write stays behind (the taken names were the test's own).
      const std::size_t planted = std::string_view(failure.name).starts_with("sixteen") ? 16 : 0;
      EXPECT_EQ(folder_names().size(), entries_before + planted);
    }
  }
}

TEST_F(LocalReadIdentityTest, FailedWriteInAReadOnlyFolderKeepsTheEarlierState) {
  // Permission bits do not hold root back, so the writes below would succeed and the test would
  // fail for no good reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  put_state(staged(kP, kC));
  const std::string before = file_bytes(file());
  // Mode 0500 still allows listing and opening files, so each step can read the staged state and
  // fails only when it comes to writing.
  ASSERT_EQ(::chmod(folder_.c_str(), 0500), 0);
  EXPECT_EQ(error_of(store_local_read_identity(folder_, kN)), LocalSecretError::WriteFailed);
  EXPECT_EQ(error_of(settle_local_read_identity(folder_)), LocalSecretError::WriteFailed);
  EXPECT_EQ(error_of(revert_local_read_identity(folder_)), LocalSecretError::WriteFailed);
  // Gives write access back before the checks, since entries of a read-only folder cannot be
  // removed when the test's folders are cleared away.
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_EQ(file_bytes(file()), before);
  EXPECT_EQ(state(), staged(kP, kC));
}

}  // namespace
}  // namespace ledgrove::vault
