#pragma once
// The release feed's answer, its error body, and the signed release manifest with its artifact.
//
// The manifest travels in two steps. The feed body is read as a `WireFeed`, whose `manifest` is
// taken as any JSON value in ordinary mode (a repeated key keeps its last value). That value is
// then written back as compact JSON (members in byte order of their keys) and only that text is
// ever verified: it is read strictly and as a `WireReleaseManifest`, and its bytes are what a
// signature check must cover. The raw feed bytes are never used for verification, so a repeated
// key cannot make the checked text differ from the record that is used.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

struct WireFeed {
  json::Value manifest;  // any shape, null included
  std::string download_url;
  friend bool operator==(const WireFeed&, const WireFeed&) = default;
};

struct WireFeedErrorEnvelope {
  std::string code;
  friend bool operator==(const WireFeedErrorEnvelope&, const WireFeedErrorEnvelope&) = default;
};

struct WireArtifact {
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::int64_t vault_schema_version = 0;
  friend bool operator==(const WireArtifact&, const WireArtifact&) = default;
};

struct WireReleaseManifest {
  std::string schema;
  std::string channel;
  std::string version;
  std::string minimum_supported;
  std::string not_before;
  std::string expires_at;
  std::string publisher;
  WireArtifact artifact;
  std::string key_id;
  std::string signature;
  friend bool operator==(const WireReleaseManifest&, const WireReleaseManifest&) = default;
};

// A manifest text longer than this is refused before it is read.
inline constexpr std::size_t kMaxManifestTextBytes = 8192;

[[nodiscard]] WireResult<WireFeed> parse_wire_feed(std::string_view body);
[[nodiscard]] WireResult<WireFeedErrorEnvelope> parse_feed_error_envelope(std::string_view body);

// Reads a manifest record from a strictly read value (an object or an array of ten values).
[[nodiscard]] WireResult<WireReleaseManifest> read_release_manifest(const json::Value& value);

// The text handed to verification: the feed's manifest value written back compactly.
[[nodiscard]] std::string manifest_verification_text(const json::Value& manifest);

// Verification's reading of a manifest text (from the feed, or kept with a staged release):
// over kMaxManifestTextBytes, a strict-read failure (repeated key, non-finite number, too deep,
// trailing bytes) or a record failure refuses it.
[[nodiscard]] WireResult<WireReleaseManifest> read_manifest_text(std::string_view text);

// A manifest as verification holds it: the exact bytes a signature is checked over, and the
// record read from those same bytes.
struct ManifestForVerification {
  std::string text;
  WireReleaseManifest manifest;
};
[[nodiscard]] WireResult<ManifestForVerification> manifest_for_verification(const WireFeed& feed);

}  // namespace ledgrove::desktop::wire
