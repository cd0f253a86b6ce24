/*
 * Checks the rules by which a release manifest is accepted, from single text fields up to whole
 * signed documents. The plain tests try timestamps, versions, names, signature texts and key
 * registries one by one; the fixture's tests build a manifest, sign it with a test key and verify
 * its JSON text against a key set and a fixed time. Changes made before signing reach the field
 * rules with a valid signature, while changes made afterwards test the signature itself. The last
 * test compares a verified release with the running version.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

using namespace testing;

class ReleaseManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = test_key(kTestPrimarySeedHex);
    auto keys = load_release_keys();
    // Stops the test before its body when the built-in keys don't load; dereferencing the missing
    // set would be undefined.
    ASSERT_TRUE(keys.has_value());
    keys_ = *keys;
  }
  ReleaseResult<VerifiedRelease> verify(const json::Value& manifest, std::string_view now = kNow) {
    return verify_release(json::to_json(manifest), keys_, now);
  }
  // `change` runs before the signature is made, so a refusal of the result comes from the changed
  // field and not from a broken signature.
  json::Value signed_with(const std::function<void(json::Value&)>& change) {
    json::Value m = manifest_value("0.3.0", "installer bytes");
    change(m);
    return sign(std::move(m), primary_);
  }
  TestKey primary_;
  ReleaseKeySet keys_;
};

TEST(ReleaseTextRulesTest, Timestamps) {
  // Century years are leap years only when divisible by 400, which separates 2000 from 1900. The
  // form is fixed: capital T and Z, no fraction, no numeric offset, and no second 60.
  const std::vector<std::pair<std::string_view, bool>> rows = {
      {"2024-02-29T00:00:00Z", true},  {"2000-02-29T00:00:00Z", true},  {"9999-12-31T23:59:59Z", true},
      {"2023-02-29T00:00:00Z", false}, {"1900-02-29T00:00:00Z", false}, {"2024-04-31T00:00:00Z", false},
      {"2024-01-01T23:59:60Z", false}, {"0000-01-01T00:00:00Z", false}, {"2024-01-01T00:00:00+00:00", false},
      {"2024-01-01t00:00:00Z", false}, {"2024-01-01T00:00:00z", false}, {"2024-01-01T00:00:00.5Z", false},
      {"2024-13-01T00:00:00Z", false}, {"2024-01-01T24:00:00Z", false}, {"2024-01-00T00:00:00Z", false},
  };
  for (const auto& [text, valid] : rows) {
    SCOPED_TRACE(text);
    const auto parsed = parse_utc_timestamp(text);
    EXPECT_EQ(parsed.has_value(), valid);
    // `error()` may be read only when there is no value.
    if (!valid) {
      EXPECT_EQ(parsed.error(), ReleaseError::Invalid);
    }
  }
}

TEST(ReleaseTextRulesTest, VersionsAndCivilTime) {
  // Leading zeros are read as part of a plain number and dropped when the version is written back,
  // so both spellings compare equal.
  EXPECT_EQ(parse_release_version("01.02.003").value(), (ReleaseVersion{1, 2, 3}));
  EXPECT_EQ(parse_release_version("01.02.003")->text(), "1.2.3");
  // The largest 64-bit value still fits; one more, in the list below, is refused instead of
  // wrapping round to 0.
  EXPECT_EQ(parse_release_version("18446744073709551615.0.0")->major, UINT64_MAX);
  for (std::string_view bad : {"1.2", "1.2.3.4", "1.2.+3", "1..3", "v1.2.3", "", "1.2.3 ", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_release_version(bad).error(), ReleaseError::Invalid);
  }
  // Parts compare as numbers; as text, "10" would sort before "9".
  EXPECT_GT(parse_release_version("1.2.10").value(), parse_release_version("1.2.9").value());

  EXPECT_EQ(utc_civil_from_seconds(0).value(), "1970-01-01T00:00:00Z");
  // This value and the next both lie 59 full days after the start of their year. In the leap year
  // 2000 that is 29 February; in 2100, which is no leap year, it is already 1 March.
  EXPECT_EQ(utc_civil_from_seconds(951782400).value(), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_civil_from_seconds(4107542400).value(), "2100-03-01T00:00:00Z");
  EXPECT_EQ(utc_civil_from_seconds(253402300799).value(), "9999-12-31T23:59:59Z");
  // One second later the year would need five digits, which the fixed form can't hold.
  EXPECT_EQ(utc_civil_from_seconds(253402300800).error(), ReleaseError::Invalid);
  EXPECT_TRUE(parse_utc_timestamp(utc_now_civil().value()).has_value());
}

TEST(ReleaseTextRulesTest, InstallerNamesIdentifiersAndPublishers) {
  for (std::string_view good : {"setup.EXE", "a.b.exe", "ledgrove-0.3.0.exe"}) EXPECT_TRUE(is_installer_file_name(good)) << good;
  // Refused are an empty stem, a doubled dot, path and drive separators, a missing or different
  // last extension, and control characters, including U+0085, which takes two bytes in UTF-8.
  for (std::string_view bad : {".exe", "setup.exe.txt", "a..exe", "dir/setup.exe", "dir\\setup.exe", "c:setup.exe",
                               "a\x01.exe", "a\xc2\x85.exe", "setup"}) {
    EXPECT_FALSE(is_installer_file_name(bad)) << bad;
  }
  // Four characters of extension bring 251 letters to exactly 255, the limit; the next line
  // reaches 256.
  EXPECT_TRUE(is_installer_file_name(std::string(251, 'a') + ".exe"));
  EXPECT_FALSE(is_installer_file_name(std::string(252, 'a') + ".exe"));

  EXPECT_TRUE(is_safe_identifier("release-primary-2026-09"));
  // `constructor` and `prototype` consist of plain letters and are refused as whole words.
  for (std::string_view bad : {"", "-a", "constructor", "__proto__", "prototype", "a b", "a/b"}) EXPECT_FALSE(is_safe_identifier(bad)) << bad;
  EXPECT_FALSE(is_safe_identifier(std::string(129, 'a')));

  EXPECT_TRUE(is_publisher_text(std::string(256, 'p')));
  EXPECT_FALSE(is_publisher_text(std::string(257, 'p')));
  EXPECT_FALSE(is_publisher_text(std::string(255, 'p') + "\xc3\xa9"));  // "é" counts as 2 bytes
  EXPECT_FALSE(is_publisher_text("Varneth\tLtda"));
}

TEST(ReleaseTextRulesTest, SignatureTextIsStrictBase64) {
  const std::string bytes(64, '\xA5');
  const std::string text = encode_base64url(bytes);
  // 64 bytes are 512 bits, and 85 characters of 6 bits carry only 510, so the unpadded text needs
  // 86.
  ASSERT_EQ(text.size(), 86u);
  EXPECT_EQ(decode_signature_text(text).value(), bytes);
  EXPECT_EQ(decode_signature_text(text + "==").error(), ReleaseError::Invalid);
  // The last character carries 4 unused bits; one set makes a second text for the same bytes.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string unused_bits = text;
  // The last byte 0xA5 leaves its two low bits, 01, to the last character: 010000 is 16, `Q`.
  // Flipping the lowest bit gives 17, `R`, which a lenient decoder would read as the same bytes.
  unused_bits.back() = kAlphabet[kAlphabet.find(text.back()) ^ 1];
  EXPECT_EQ(decode_signature_text(unused_bits).error(), ReleaseError::Invalid);
  EXPECT_EQ(decode_signature_text("ab+/").error(), ReleaseError::Invalid);
}

TEST(ReleaseTextRulesTest, KeyRegistryAndKeySet) {
  EXPECT_TRUE(parse_key_registry("")->empty());
  EXPECT_TRUE(parse_key_registry("{}")->empty());
  const std::string good = spki_text(test_key(kTestPrimarySeedHex).public_key);
  // A valid entry has 59 characters. The first three texts have one character too few, one too
  // many and one outside the alphabet; the others have a number as value, an array at the top and
  // a control character in the name.
  for (const std::string& bad : {std::string(R"({"k":")") + good.substr(1) + "\"}", std::string(R"({"k":")") + good + "A\"}",
                                 std::string(R"({"k":")") + good.substr(0, 58) + "+\"}", std::string(R"({"k":1})"),
                                 std::string(R"([])"), std::string(R"({"k\u0001":")") + good + "\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_key_registry(bad).has_value());
    EXPECT_EQ(load_release_keys(bad).error(), ReleaseError::TrustUnavailable);
  }
  ASSERT_EQ(load_release_keys()->size(), 2u);
  // Pins the length of the built-in text, so an accidental edit that changes it shows up here.
  EXPECT_EQ(built_in_key_registry().size(), 177u);

  // A well-formed 59-character entry that is not an Ed25519 SubjectPublicKeyInfo spoils the set.
  const std::string not_spki = encode_base64url(std::string(44, 'x'));
  // `b` has the length of a real entry, as 44 bytes encode to 59 characters, so only its decoded
  // content is at fault; the good `a` doesn't save the set.
  EXPECT_EQ(load_release_keys(R"({"a":")" + good + R"(","b":")" + not_spki + "\"}").error(), ReleaseError::TrustUnavailable);
  // The small-order point of order 1 (the identity) is refused as a key.
  std::string identity("\x30\x2A\x30\x05\x06\x03\x2B\x65\x70\x03\x21\x00", 12);
  // The 12 prefix bytes, this one and 31 zeros make the 44 bytes of a full entry, so the length is
  // right and the point itself is the reason for the refusal.
  identity += '\x01';
  identity.append(31, '\0');
  EXPECT_EQ(decode_ed25519_spki(identity).error(), ReleaseError::TrustUnavailable);
}

TEST_F(ReleaseManifestTest, SignedManifestVerifiesInAnyTransmittedForm) {
  const json::Value manifest = sign(manifest_value("0.3.0", "installer bytes"), primary_);
  auto verified = verify(manifest);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->version, (ReleaseVersion{0, 3, 0}));
  EXPECT_EQ(verified->artifact.file_name, "ledgrove-setup.exe");

  // Another member order, blanks between tokens and an escaped letter: the same signed content.
  json::Value without = manifest;
  without.if_object()->erase("signature");
  const std::string rest = json::to_json(without);
  // `substr(1)` drops the opening brace of `rest`, as the new text brings its own and puts the
  // signature first.
  const std::string reordered = "{ \"signature\" : " + json::to_json(*manifest.find("signature")) + " ,\n" + rest.substr(1);
  std::string escaped = reordered;
  escaped.replace(escaped.find("\"Varneth"), 2, "\"\\u0056");  // "V" written as \u0056
  const std::string with_a = std::string(reordered).replace(reordered.find("\"production\""), 3, "\"\\u0070r");
  for (const std::string& form : {reordered, escaped, with_a}) {
    SCOPED_TRACE(form);
    // Equality with the first result shows that the signature covers the content and not the bytes
    // as sent.
    EXPECT_EQ(verify_release(form, keys_, kNow).value(), *verified);
  }
  // A release signed by the reserve key verifies too.
  EXPECT_TRUE(verify(sign(manifest_value("0.3.0", "x"), test_key(kTestReserveSeedHex), kReserveKeyId)).has_value());
}

TEST_F(ReleaseManifestTest, RefusalsInOrder) {
  struct Row {
    const char* name;
    std::function<void(json::Value&)> change;
    ReleaseError expected;
  };
  // Several rows sit on a boundary. A size of 2^53 - 1 passes and 2^53 doesn't; a minimum equal to
  // the version passes and one above it doesn't; a manifest ending exactly at `kNow` is still
  // valid, while one second past the end or before the start is stale.
  const std::vector<Row> rows = {
      {"unknown schema", [](json::Value& m) { m.put("schema", json::Value("ledgrove-release/v2")); }, ReleaseError::Invalid},
      {"other channel", [](json::Value& m) { m.put("channel", json::Value("beta")); }, ReleaseError::Invalid},
      {"preview channel", [](json::Value& m) { m.put("channel", json::Value("pre-g4")); }, ReleaseError::ChannelMismatch},
      {"extra member", [](json::Value& m) { m.put("notes", json::Value("x")); }, ReleaseError::Invalid},
      {"extra artifact member", [](json::Value& m) { m.if_object()->at("artifact").put("x", json::Value("y")); }, ReleaseError::Invalid},
      {"bytes as text", [](json::Value& m) { m.if_object()->at("artifact").put("bytes", json::Value("5")); }, ReleaseError::Invalid},
      {"bytes 2^53 - 1", [](json::Value& m) { m.if_object()->at("artifact").put("bytes", json::Value::unsigned_integer(9007199254740991ULL)); }, ReleaseError::TrustUnavailable},
      {"bytes 2^53", [](json::Value& m) { m.if_object()->at("artifact").put("bytes", json::Value::unsigned_integer(9007199254740992ULL)); }, ReleaseError::Invalid},
      {"upper-case digest", [](json::Value& m) { m.if_object()->at("artifact").put("sha256", json::Value(std::string(64, 'A'))); }, ReleaseError::Invalid},
      {"negative schema", [](json::Value& m) { m.if_object()->at("artifact").put("vaultSchemaVersion", json::Value::integer(-1)); }, ReleaseError::Invalid},
      {"bad file name", [](json::Value& m) { m.if_object()->at("artifact").put("fileName", json::Value("../x.exe")); }, ReleaseError::Invalid},
      {"minimum above version", [](json::Value& m) { m.put("minimumSupported", json::Value("0.3.1")); }, ReleaseError::Invalid},
      {"minimum equal", [](json::Value& m) { m.put("minimumSupported", json::Value("0.3.0")); }, ReleaseError::TrustUnavailable},
      {"window reversed", [](json::Value& m) { m.put("notBefore", json::Value("2028-01-01T00:00:00Z")); }, ReleaseError::Invalid},
      {"leap second", [](json::Value& m) { m.put("expiresAt", json::Value("2024-01-01T23:59:60Z")); }, ReleaseError::Invalid},
      {"expired", [](json::Value& m) { m.put("expiresAt", json::Value("2026-12-15T08:59:59Z")); }, ReleaseError::FeedStale},
      {"ends now", [](json::Value& m) { m.put("expiresAt", json::Value(kNow)); }, ReleaseError::TrustUnavailable},
      {"not yet", [](json::Value& m) { m.put("notBefore", json::Value("2026-12-15T09:00:01Z")); }, ReleaseError::FeedStale},
      {"publisher with tab", [](json::Value& m) { m.put("publisher", json::Value("a\tb")); }, ReleaseError::Invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = verify(signed_with(row.change));
    // TrustUnavailable stands for "accepted" in this table: each such row must verify.
    if (row.expected == ReleaseError::TrustUnavailable) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.expected);
    }
  }
}

TEST_F(ReleaseManifestTest, SignatureKeyAndSizeRefusals) {
  const json::Value manifest = sign(manifest_value("0.3.0", "installer bytes"), primary_);
  // Any change after signing breaks the signature.
  json::Value changed = manifest;
  // Put in after signing, so the old signature no longer fits the content.
  changed.put("publisher", json::Value("Varneth Ltda."));
  EXPECT_EQ(verify(changed).error(), ReleaseError::Invalid);
  // A key id that follows the rule but names no key of the set.
  EXPECT_EQ(verify(sign(manifest_value("0.3.0", "x"), primary_, "release-other")).error(), ReleaseError::Invalid);
  // Signed by a key the program does not trust, under a trusted id.
  EXPECT_EQ(verify(sign(manifest_value("0.3.0", "x"), test_key(std::string(64, '1')))).error(), ReleaseError::Invalid);
  // A signature with padding.
  json::Value padded = manifest;
  // 84 characters plus two padding signs give the usual 86, so the length is right and the padding
  // is what gets refused.
  padded.put("signature", json::Value(padded.find("signature")->if_string()->substr(0, 84) + "=="));
  EXPECT_EQ(verify(padded).error(), ReleaseError::Invalid);

  // 8,193 bytes are refused before reading; 8,192 pass the size check (and then fail elsewhere).
  const std::string text = json::to_json(manifest);
  std::string padded_text = text + std::string(8193 - text.size(), ' ');
  EXPECT_EQ(verify_release(padded_text, keys_, kNow).error(), ReleaseError::Invalid);
  // Blanks after the document are not part of the signed content, so at exactly 8,192 bytes the
  // manifest verifies.
  padded_text.pop_back();
  EXPECT_TRUE(verify_release(padded_text, keys_, kNow).has_value());
  // A repeated member name.
  EXPECT_EQ(verify_release("{\"schema\":\"a\"," + text.substr(1), keys_, kNow).error(), ReleaseError::Invalid);
  // An empty key set answers before the text is read.
  EXPECT_EQ(verify_release("not json", ReleaseKeySet{}, kNow).error(), ReleaseError::TrustUnavailable);
}

TEST_F(ReleaseManifestTest, AvailabilityAgainstTheRunningVersion) {
  EXPECT_TRUE(check_release_manifest_text(signed_manifest_text("0.3.0", "x"), keys_, "0.2.7", kNow)->available);
  // `00.2.7` reads as 0.2.7, equal to the running version and therefore no update; the answer
  // gives the version without the extra zero.
  const auto same = check_release_manifest_text(signed_manifest_text("00.2.7", "x"), keys_, "0.2.7", kNow);
  EXPECT_FALSE(same->available);
  EXPECT_EQ(same->version, "0.2.7");
  // An unreadable running version is an error, not the answer that no update exists.
  EXPECT_EQ(check_release_manifest_text(signed_manifest_text("0.3.0", "x"), keys_, "bad", kNow).error(), ReleaseError::Invalid);
}

}  // namespace
}  // namespace ledgrove::desktop
