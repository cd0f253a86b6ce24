#pragma once
// The signed release manifest: its text rules, the built-in release keys, and the checks that
// turn a manifest text into a VerifiedRelease. Everything here is a pure function of its
// arguments and of build constants: the clock and the running version come in as texts.
//
// Manifest (one JSON object, exactly these ten members, any order):
//   schema            "ledgrove-release/v1"
//   channel           "production" or "pre-g4" (the program accepts only "production")
//   version           release version; minimumSupported not greater than it
//   notBefore         UTC timestamp; expiresAt not earlier than it
//   publisher         1 to 256 bytes, no control character (C0, DEL, C1)
//   artifact          {fileName, bytes 0..2^53-1, sha256 (64 lower-case hex), vaultSchemaVersion 0..2^53-1}
//   keyId             identifier naming one release key
//   signature         86 characters: URL-safe Base64, no padding, of the 64-byte Ed25519 signature
//
// Signed message: kSignatureContext (32 bytes, the last one zero) followed by the canonical JSON
// of the manifest object without its signature member. The received bytes are not what is
// signed, so member order, blanks and escapes do not matter. Verification is strict Ed25519
// (libsodium): S below the group order, R and the public key not of small order, no cofactor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/updater/release_error.hpp"

namespace ledgrove::desktop {

inline constexpr std::string_view kReleaseSchema = "ledgrove-release/v1";
inline constexpr std::string_view kAcceptedChannel = "production";
inline constexpr std::string_view kPreviewChannel = "pre-g4";
inline constexpr std::string_view kRunningVersion = "0.2.7";
inline constexpr std::size_t kMaxManifestBytes = 8192;
inline constexpr std::size_t kMaxReleaseKeys = 32;
inline constexpr std::size_t kMaxPublisherBytes = 256;
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
// 31 printable characters and one zero byte; the release signing tool uses the same bytes.
inline constexpr std::string_view kSignatureContext{"ledgrove-desktop-release-sig-v1\0", 32};

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
  // "1.2.3": the numbers in decimal, so "01.02.003" reads back as "1.2.3".
  [[nodiscard]] std::string text() const;
};

struct UtcTimestamp {
  std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

struct VerifiedArtifactInfo {
  std::string file_name;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::int64_t vault_schema_version = 0;
  friend bool operator==(const VerifiedArtifactInfo&, const VerifiedArtifactInfo&) = default;
};

struct VerifiedRelease {
  std::string schema;
  std::string channel;
  std::string not_before;
  std::string expires_at;
  std::string publisher;
  VerifiedArtifactInfo artifact;
  ReleaseVersion version;
  ReleaseVersion minimum_supported;
  friend bool operator==(const VerifiedRelease&, const VerifiedRelease&) = default;
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using ReleaseKeySet = std::map<std::string, Ed25519PublicKey, std::less<>>;
// Key id to its 59-character key text, as the registry holds it.
using KeyRegistry = std::map<std::string, std::string, std::less<>>;

// --- text rules ---------------------------------------------------------------------------------
[[nodiscard]] bool is_safe_identifier(std::string_view text) noexcept;
[[nodiscard]] bool is_installer_file_name(std::string_view text) noexcept;
[[nodiscard]] bool is_publisher_text(std::string_view text) noexcept;
[[nodiscard]] ReleaseResult<ReleaseVersion> parse_release_version(std::string_view text);
[[nodiscard]] ReleaseResult<UtcTimestamp> parse_utc_timestamp(std::string_view text);
// Strict URL-safe Base64 without padding: exactly one text per byte string.
[[nodiscard]] ReleaseResult<std::string> decode_signature_text(std::string_view text);
[[nodiscard]] std::string encode_base64url(std::string_view bytes);
// The 44-byte RFC 8410 form (fixed 12-byte header, then the key), the key a valid curve point.
[[nodiscard]] ReleaseResult<Ed25519PublicKey> decode_ed25519_spki(std::string_view der);

// --- keys ---------------------------------------------------------------------------------------
enum class RegistryError : std::uint8_t { Invalid };  // "RELEASE_REGISTRY_INVALID"
// Empty text or an object without members: an empty registry.
[[nodiscard]] std::expected<KeyRegistry, RegistryError> parse_key_registry(std::string_view text);
// The key set of a registry text (TrustUnavailable for any bad entry or more than 32 keys).
[[nodiscard]] ReleaseResult<ReleaseKeySet> load_release_keys(std::string_view registry_text);
// The registry built into the program.
[[nodiscard]] std::string_view built_in_key_registry() noexcept;
[[nodiscard]] ReleaseResult<ReleaseKeySet> load_release_keys();

// --- verification -------------------------------------------------------------------------------
// Format, fields, key and signature: every failure is Invalid.
[[nodiscard]] ReleaseResult<VerifiedRelease> verify_release_manifest(std::string_view text, const ReleaseKeySet& keys);
// Empty key set (TrustUnavailable, before reading), the manifest, the channel, the window.
[[nodiscard]] ReleaseResult<VerifiedRelease> verify_release(std::string_view text, const ReleaseKeySet& keys,
                                                            std::string_view now);
// Both bounds belong to the window; outside is FeedStale; an unreadable time Invalid.
[[nodiscard]] ReleaseStatus check_release_window(const VerifiedRelease& release, std::string_view now);
// Whether the release is newer than the running version (Invalid when that text does not parse).
[[nodiscard]] ReleaseResult<bool> compare_release_version(const VerifiedRelease& release, std::string_view running);

struct ReleaseAvailability {
  std::string version;
  bool available = false;
};
[[nodiscard]] ReleaseResult<ReleaseAvailability> check_release_manifest_text(std::string_view text,
                                                                             const ReleaseKeySet& keys,
                                                                             std::string_view running,
                                                                             std::string_view now);

// --- time ---------------------------------------------------------------------------------------
// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since 1970; Invalid beyond the year 9999.
[[nodiscard]] ReleaseResult<std::string> utc_civil_from_seconds(std::uint64_t seconds);
// The system clock as above; Invalid before 1970.
[[nodiscard]] ReleaseResult<std::string> utc_now_civil();
// Whole seconds since 1970 from the system clock; none before 1970.
[[nodiscard]] std::optional<std::uint64_t> unix_now_seconds() noexcept;

}  // namespace ledgrove::desktop
