/*
 * Turns the release feed's replies into records, using a table of member rules for each record.
 * The feed record keeps the manifest as an untyped JSON value. manifest_for_verification writes
 * that value out as text and reads the typed manifest back from the same text, so the text to be
 * verified and the fields used afterwards cannot differ. No signature is checked here; the caller
 * gets both parts for that.
 */
#include "ledgrove/desktop/wire/release_feed.hpp"

#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::desktop::wire {
namespace {

constexpr MemberRule<WireFeed> kFeedMembers[] = {
    {"manifest", Presence::Required,
     [](const json::Value& v, WireFeed& r) -> MemberStatus {
       // Copied without looking at its kind or members. A manifest of the wrong shape still passes
       // parse_wire_feed and fails later, when manifest_for_verification reads it.
       r.manifest = v;
       return {};
     },
     ValueMode::AnyValue},
    {"downloadUrl", Presence::Required, [](const json::Value& v, WireFeed& r) { return read_text(v, r.download_url); }},
};
constexpr RecordRules<WireFeed> kFeedRules{"WireFeed", kFeedMembers};

constexpr MemberRule<WireFeedErrorEnvelope> kErrorMembers[] = {
    {"code", Presence::Required, [](const json::Value& v, WireFeedErrorEnvelope& r) { return read_text(v, r.code); }},
};
constexpr RecordRules<WireFeedErrorEnvelope> kErrorRules{"WireFeedErrorEnvelope", kErrorMembers};

// `bytes` is unsigned, so a negative size is refused, while `vaultSchemaVersion` is read as signed
// and may be negative.
constexpr MemberRule<WireArtifact> kArtifactMembers[] = {
    {"fileName", Presence::Required, [](const json::Value& v, WireArtifact& r) { return read_text(v, r.file_name); }},
    {"bytes", Presence::Required, [](const json::Value& v, WireArtifact& r) { return read_u64(v, r.bytes); }},
    {"sha256", Presence::Required, [](const json::Value& v, WireArtifact& r) { return read_text(v, r.sha256); }},
    {"vaultSchemaVersion", Presence::Required,
     [](const json::Value& v, WireArtifact& r) { return read_i64(v, r.vault_schema_version); }},
};
constexpr RecordRules<WireArtifact> kArtifactRules{"WireArtifact", kArtifactMembers};

using M = WireReleaseManifest;
// The times, versions and signature are taken as plain texts, and their format is not examined
// here. `artifact` is read through its own rule table, so that table has to stand above this one.
constexpr MemberRule<M> kManifestMembers[] = {
    {"schema", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.schema); }},
    {"channel", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.channel); }},
    {"version", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.version); }},
    {"minimumSupported", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.minimum_supported); }},
    {"notBefore", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.not_before); }},
    {"expiresAt", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.expires_at); }},
    {"publisher", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.publisher); }},
    {"artifact", Presence::Required, [](const json::Value& v, M& r) { return read_nested(v, kArtifactRules, r.artifact); }},
    {"keyId", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.key_id); }},
    {"signature", Presence::Required, [](const json::Value& v, M& r) { return read_text(v, r.signature); }},
};
constexpr RecordRules<M> kManifestRules{"WireReleaseManifest", kManifestMembers};

}  // namespace

WireResult<WireFeed> parse_wire_feed(std::string_view body) { return read_record_text(body, kFeedRules); }

WireResult<WireFeedErrorEnvelope> parse_feed_error_envelope(std::string_view body) {
  return read_record_text(body, kErrorRules);
}

WireResult<WireReleaseManifest> read_release_manifest(const json::Value& value) {
  return read_record_value(value, kManifestRules);
}

// The text is what json::to_json writes for the value, not the bytes received. A change in how
// that writer orders or formats its output changes the text handed on for verification.
std::string manifest_verification_text(const json::Value& manifest) { return json::to_json(manifest); }

WireResult<WireReleaseManifest> read_manifest_text(std::string_view text) {
  // Tested before parsing, so an over-long text costs no parse. A text of exactly
  // kMaxManifestTextBytes passes.
  if (text.size() > kMaxManifestTextBytes) return std::unexpected(detail::value_failure("manifest text too long"));
  auto value = json::parse_strict_json(text);
  if (!value) return std::unexpected(std::move(value).error());
  return read_release_manifest(*value);
}

WireResult<ManifestForVerification> manifest_for_verification(const WireFeed& feed) {
  ManifestForVerification out;
  out.text = manifest_verification_text(feed.manifest);
  // Reads out.text rather than feed.manifest, which also puts the manifest through the length
  // limit and the strict parser. On failure neither the text nor the manifest is returned.
  auto manifest = read_manifest_text(out.text);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace ledgrove::desktop::wire
