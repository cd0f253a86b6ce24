/*
 * Follows a release feed body from raw text to a manifest record and the text used for
 * verification. parse_wire_feed takes the two-member outer object, read_release_manifest turns a
 * JSON value into a record, and read_manifest_text reads a record straight from text, with a size
 * limit and a refusal of repeated keys. manifest_for_verification hands back a record together
 * with its rewritten text. Most cases are tables of named rows that pair an input with whether it
 * is accepted, and manifest_with builds the valid manifest that many rows alter in one place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/wire/release_feed.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::value_of;

// The ten members in table order, with the artifact given as `artifact`.
std::string manifest_with(std::string_view artifact, std::string_view extra = "") {
  // Both arguments are pasted in as raw JSON, so `artifact` must be a complete JSON value and
  // `extra` must bring its own leading comma. Passing ,"note":"x" puts an eleventh member after
  // the signature.
  return std::string(R"({"schema":"s1","channel":"production","version":"1.2.3","minimumSupported":"1.0.0",)"
                     R"("notBefore":"2026-01-01T00:00:00Z","expiresAt":"2026-02-01T00:00:00Z","publisher":"P",)"
                     R"("artifact":)") +
         std::string(artifact) + R"(,"keyId":"k1","signature":"sig")" + std::string(extra) + "}";
}
// ManifestRecordFromValue compares this against a WireArtifact with the same four values, so the
// two must change together.
constexpr std::string_view kArtifact = R"({"fileName":"setup.exe","bytes":1048576,"sha256":"ab","vaultSchemaVersion":7})";

TEST(ReleaseFeedTest, FeedBodyShape) {
  struct Row {
    std::string_view name;
    std::string_view body;
    bool accepted;
  };
  // The outer reader does not judge the manifest's content: {"a":1} and null both pass here. The
  // array form is positional, manifest first and downloadUrl second. A manifest key given twice in
  // the outer object is refused, whereas a key repeated inside the manifest gets through this
  // step.
  const std::vector<Row> rows = {
      {"manifest and url", R"({"manifest":{"a":1},"downloadUrl":"https://x/setup.exe"})", true},
      {"manifest null", R"({"manifest":null,"downloadUrl":"u"})", true},
      {"array form", R"([{"a":1},"u"])", true},
      {"third member", R"({"manifest":{},"downloadUrl":"u","x":1})", false},
      {"manifest twice", R"({"manifest":{},"manifest":{},"downloadUrl":"u"})", false},
      {"url missing", R"({"manifest":{}})", false},
      {"url a number", R"({"manifest":{},"downloadUrl":1})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_wire_feed(row.body).has_value(), row.accepted);
  }
}

TEST(ReleaseFeedTest, ErrorEnvelopeHoldsOnlyItsCode) {
  auto envelope = parse_feed_error_envelope(R"({"code":"RELEASE_UNAVAILABLE"})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->code, "RELEASE_UNAVAILABLE");
  // One extra member is enough to refuse the envelope, even when the code itself is good; a null
  // code is refused as well.
  EXPECT_FALSE(parse_feed_error_envelope(R"({"code":"RELEASE_UNAVAILABLE","detail":"none"})").has_value());
  EXPECT_FALSE(parse_feed_error_envelope(R"({"code":null})").has_value());
}

TEST(ReleaseFeedTest, ManifestRecordFromValue) {
  struct Row {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  // `bytes` is unsigned 64-bit, so 18446744073709551615 (2^64 - 1) passes and -1 fails.
  // `vaultSchemaVersion` is signed 64-bit, so -1 passes and 9223372036854775808 (2^63) fails. A
  // number written with a fraction or an exponent is refused even when its value is whole, as
  // 1048576.0 and 1e3 show. Dates are plain texts at this step: "nb" and "ea" pass.
  const std::vector<Row> rows = {
      {"ten members", manifest_with(kArtifact), true},
      {"eleventh member", manifest_with(kArtifact, R"(,"note":"x")"), false},
      {"array of ten values",
       R"(["s1","production","1.2.3","1.0.0","nb","ea","P",["f",0,"h",-1],"k1","sig"])", true},
      {"array of eleven values",
       R"(["s1","production","1.2.3","1.0.0","nb","ea","P",["f",0,"h",-1],"k1","sig","x"])", false},
      {"bytes largest", manifest_with(R"({"fileName":"f","bytes":18446744073709551615,"sha256":"h","vaultSchemaVersion":0})"), true},
      {"bytes -1", manifest_with(R"({"fileName":"f","bytes":-1,"sha256":"h","vaultSchemaVersion":0})"), false},
      {"bytes 1.5", manifest_with(R"({"fileName":"f","bytes":1.5,"sha256":"h","vaultSchemaVersion":0})"), false},
      {"bytes 1e3", manifest_with(R"({"fileName":"f","bytes":1e3,"sha256":"h","vaultSchemaVersion":0})"), false},
      {"bytes 1048576.0", manifest_with(R"({"fileName":"f","bytes":1048576.0,"sha256":"h","vaultSchemaVersion":0})"), false},
      {"schema version -1", manifest_with(R"({"fileName":"f","bytes":0,"sha256":"h","vaultSchemaVersion":-1})"), true},
      {"schema version above i64", manifest_with(R"({"fileName":"f","bytes":0,"sha256":"h","vaultSchemaVersion":9223372036854775808})"), false},
      {"schema version 7.0", manifest_with(R"({"fileName":"f","bytes":0,"sha256":"h","vaultSchemaVersion":7.0})"), false},
      {"artifact null", manifest_with("null"), false},
      {"artifact a text", manifest_with(R"("setup.exe")"), false},
      {"artifact without sha256", manifest_with(R"({"fileName":"f","bytes":0,"vaultSchemaVersion":0})"), false},
      {"short artifact array", manifest_with(R"(["f",0,"h"])"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // value_of fails the test by itself when a row's text is not JSON, so a typing slip in a row
    // cannot pass as an expected refusal.
    EXPECT_EQ(read_release_manifest(value_of(row.text)).has_value(), row.accepted);
  }
  auto manifest = read_release_manifest(value_of(manifest_with(kArtifact)));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->artifact, (WireArtifact{"setup.exe", 1048576, "ab", 7}));
  // A short array gives an error that names the record and its element count, 10 for the manifest
  // and 4 for the artifact, which tells an outer mistake from a nested one. error() may only be
  // called on a failed read, so both inputs must stay invalid.
  EXPECT_THAT(read_release_manifest(value_of(R"(["s1"])")).error().message,
              ::testing::HasSubstr("struct WireReleaseManifest with 10 elements"));
  EXPECT_THAT(read_release_manifest(value_of(manifest_with(R"(["f"])"))).error().message,
              ::testing::HasSubstr("struct WireArtifact with 4 elements"));
}

TEST(ReleaseFeedTest, VerificationSeesOnlyTheRewrittenManifest) {
  // The feed repeats `version`; ordinary reading keeps the last value, and the text handed to
  // verification is written from that value, so it holds the key once with the value used.
  const std::string feed_body = std::string(R"({"downloadUrl":"https://x/s.exe","manifest":)") +
                                R"({"version":"1.0.0","schema":"s1","channel":"production","version":"9.9.9",)"
                                R"("minimumSupported":"1.0.0","notBefore":"nb","expiresAt":"ea","publisher":"P",)"
                                R"("artifact":{"sha256":"ab","fileName":"s.exe","bytes":5,"vaultSchemaVersion":7},)"
                                R"("keyId":"k1","signature":"sig"}})";
  auto feed = parse_wire_feed(feed_body);
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  auto verified = manifest_for_verification(*feed);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  // The rewritten text has no spaces and its keys are sorted by name at both levels, whatever
  // order the feed used: `artifact` comes first, `version` last, and `bytes` moves ahead of
  // `fileName`. The comparison is byte for byte, because this text is what verification sees.
  EXPECT_EQ(verified->text,
            R"({"artifact":{"bytes":5,"fileName":"s.exe","sha256":"ab","vaultSchemaVersion":7},"channel":"production",)"
            R"("expiresAt":"ea","keyId":"k1","minimumSupported":"1.0.0","notBefore":"nb","publisher":"P",)"
            R"("schema":"s1","signature":"sig","version":"9.9.9"})");
  EXPECT_EQ(verified->manifest.version, "9.9.9");
  // The record that is used is exactly the record the verified bytes spell.
  auto reread = read_manifest_text(verified->text);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, verified->manifest);

  // The raw manifest bytes, repeated key and all, never verify.
  const std::size_t start = feed_body.find(R"({"version")");
  // feed_body ends in two braces, the first closing the manifest and the second the feed. The
  // extra 1 taken off the length drops the feed's brace and leaves the manifest object alone.
  const std::string raw = feed_body.substr(start, feed_body.size() - start - 1);
  auto raw_read = read_manifest_text(raw);
  ASSERT_FALSE(raw_read.has_value());
  EXPECT_EQ(raw_read.error().message, "duplicate JSON field");
}

TEST(ReleaseFeedTest, ManifestTextRefusals) {
  struct Row {
    std::string_view name;
    std::string text;
  };
  std::string padded = manifest_with(kArtifact);
  // Brings the text to exactly one byte over the limit. The subtraction is unsigned, so the plain
  // manifest must stay shorter than the limit or the count would wrap to a huge number.
  padded.append(kMaxManifestTextBytes + 1 - padded.size(), ' ');
  const std::vector<Row> rows = {
      {"over 8192 bytes even with only whitespace added", padded},
      {"trailing characters", manifest_with(kArtifact) + "x"},
      {"a manifest given as a JSON text", R"("{\"schema\":\"s1\"}")"},
      {"null", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(read_manifest_text(row.text).has_value());
  }
  std::string at_limit = manifest_with(kArtifact);
  at_limit.append(kMaxManifestTextBytes - at_limit.size(), ' ');
  // The limit is inclusive: the same manifest padded to exactly kMaxManifestTextBytes still reads,
  // so the refusal above comes from size and not from the trailing spaces.
  EXPECT_TRUE(read_manifest_text(at_limit).has_value());

  // A feed whose manifest is a text holding the manifest's JSON is refused at verification.
  auto feed = parse_wire_feed(std::string(R"({"downloadUrl":"u","manifest":)") +
                              json::to_json(json::Value(manifest_with(kArtifact))) + "}");
  // to_json quotes and escapes the manifest, so the outer reader sees one JSON string and accepts
  // it; the refusal has to come from the next call.
  ASSERT_TRUE(feed.has_value());
  EXPECT_FALSE(manifest_for_verification(*feed).has_value());
}

}  // namespace
}  // namespace ledgrove::desktop::wire
