/*
 * Decides whether a release manifest can be trusted and supplies the version and time handling
 * this needs. Registry text is parsed and decoded into a set of Ed25519 keys. A manifest is then
 * parsed as strict JSON, its fields checked, and its signature verified over a canonical rewrite
 * of that JSON. verify_release adds the channel and the validity window on top, and
 * compare_release_version is a separate step the caller must take. Times travel as fixed-width UTC
 * text, which the clock functions at the end produce and parse_utc_timestamp reads.
 */
#include "ledgrove/desktop/updater/release_manifest.hpp"

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "build_settings.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/wire/release_feed.hpp"

namespace ledgrove::desktop {
namespace {

namespace json = contracts::json;

// 86 characters carry 516 bits: 64 bytes and 4 spare bits.
constexpr std::size_t kSignatureTextLength = 86;
constexpr std::size_t kSignatureBytes = 64;
// 59 characters carry 354 bits: 44 bytes and 2 spare bits.
constexpr std::size_t kKeyTextLength = 59;
// The 12-byte header below plus the 32-byte key.
constexpr std::size_t kSpkiBytes = 44;
// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits, 32 bytes) }
constexpr std::uint8_t kSpkiHeader[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
// A character's position is its 6-bit value, used for both encoding and decoding, so the order
// must not change.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The result of the first call is kept for the life of the process; a failed start is not retried.
bool sodium_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8 without any C0, DEL or C1 control character.
bool is_text_without_controls(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t length = contracts::decode_utf8(text, pos, c);
    // Length 0 marks malformed UTF-8. Returning here also keeps the loop from standing still.
    if (length == 0 || is_control(c)) return false;
    pos += length;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) noexcept {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Gives -1 for characters outside the alphabet, including '=', '+' and '/'.
int base64_index(char c) noexcept {
  const auto at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Empty text passes, so callers check the length themselves.
bool is_lower_hex(std::string_view text) noexcept {
  for (char c : text) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Two to four digits at `at`, as a number.
std::uint32_t digits_at(std::string_view text, std::size_t at, std::size_t count) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + static_cast<std::uint32_t>(text[at + i] - '0');
  return value;
}

// 2000 is a leap year, 1900 is not.
bool is_leap_year(std::uint32_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) noexcept {
  constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, or the index leaves the table; parse_utc_timestamp checks it first.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// 7 at width 2 becomes "07". A value wider than the width is written in full, not cut.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

// Written from the numbers, so "01.2.3" comes back as "1.2.3". Comparisons with stored version
// text rely on this one form.
std::string ReleaseVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool is_safe_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  // These names have a special meaning on JavaScript objects.
  if (text == "constructor" || text == "__proto__" || text == "prototype") return false;
  if (!is_ascii_alnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_installer_file_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > 255) return false;
  if (!is_text_without_controls(text)) return false;
  // Separators and the colon would let the name act as a path or name a drive, so only a plain
  // file name passes.
  if (text.find_first_of("/\\:") != std::string_view::npos) return false;
  if (text.find("..") != std::string_view::npos) return false;
  if (text.size() < 5) return false;  // at least one byte before ".exe"
  const std::string_view tail = text.substr(text.size() - 4);
  if (tail[0] != '.') return false;
  for (std::size_t i = 1; i < 4; ++i) {
    // Setting bit 0x20 folds ASCII case: 'E' (0x45) becomes 'e' (0x65), so "Setup.EXE" passes.
    const char lower = static_cast<char>(tail[i] | 0x20);
    if (lower != "exe"[i - 1]) return false;
  }
  return true;
}

// The limit counts bytes, not characters.
bool is_publisher_text(std::string_view text) noexcept {
  return !text.empty() && text.size() <= kMaxPublisherBytes && is_text_without_controls(text);
}

// Accepts exactly three dot-separated numbers, with no sign, suffix or spaces.
ReleaseResult<ReleaseVersion> parse_release_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty part, as in "1..2", and a third dot.
      if (digits == 0 || part == 2) return std::unexpected(ReleaseError::Invalid);
      ++part;
      digits = 0;
      continue;
    }
    if (!is_digit(c)) return std::unexpected(ReleaseError::Invalid);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
    // and gives the largest 64-bit value, while 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (parts[part] > (UINT64_MAX - digit) / 10) return std::unexpected(ReleaseError::Invalid);
    parts[part] = parts[part] * 10 + digit;
    ++digits;
  }
  // Catches "1.2", which ends in part 1, and "1.2.", whose last part has no digits.
  if (part != 2 || digits == 0) return std::unexpected(ReleaseError::Invalid);
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

ReleaseResult<UtcTimestamp> parse_utc_timestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::unexpected(ReleaseError::Invalid);
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // A 'd' in the shape stands for a digit; other characters must match exactly. This makes the
    // fixed offsets below valid.
    if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return std::unexpected(ReleaseError::Invalid);
  }
  UtcTimestamp t{digits_at(text, 0, 4),  digits_at(text, 5, 2),  digits_at(text, 8, 2),
                 digits_at(text, 11, 2), digits_at(text, 14, 2), digits_at(text, 17, 2)};
  if (t.year < 1 || t.month < 1 || t.month > 12) return std::unexpected(ReleaseError::Invalid);
  // Must follow the month check, because days_in_month indexes a table by month.
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::unexpected(ReleaseError::Invalid);
  // A second of 60 is refused, so leap seconds cannot be written.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::unexpected(ReleaseError::Invalid);
  return t;
}

// Writes no padding. decode_signature_text relies on this exact form when it re-encodes its
// result.
std::string encode_base64url(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 64 bytes give 86 characters, 44 bytes give 59.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    // Three bytes form 24 bits, taken as four 6-bit groups from the top.
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(n >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second with 4 zero bits at its end: 0xFF becomes groups
    // 63 and 48, "_w".
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    // Two bytes fill three characters, the last with 2 zero bits at its end.
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
  }
  return out;
}

// Decodes registry keys as well as signatures; load_release_keys turns its error into
// TrustUnavailable.
ReleaseResult<std::string> decode_signature_text(std::string_view text) {
  // One leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(ReleaseError::Invalid);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int index = base64_index(c);
    if (index < 0) return std::unexpected(ReleaseError::Invalid);  // padding included
    // Older bits may shift out at the top, because at most 12 are still unread. For "_w" the
    // buffer reaches 4080 with 12 bits, and shifting right by 4 gives 255.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero; re-encoding proves it.
  if (encode_base64url(out) != text) return std::unexpected(ReleaseError::Invalid);
  return out;
}

ReleaseResult<Ed25519PublicKey> decode_ed25519_spki(std::string_view der) {
  // The size test comes first, so the comparison and the copy below stay within the text.
  if (der.size() != kSpkiBytes || std::memcmp(der.data(), kSpkiHeader, sizeof kSpkiHeader) != 0) {
    return std::unexpected(ReleaseError::TrustUnavailable);
  }
  Ed25519PublicKey key{};
  std::memcpy(key.data(), der.data() + sizeof kSpkiHeader, key.size());
  // A canonical encoding of a curve point of the main subgroup, not of small order.
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return std::unexpected(ReleaseError::TrustUnavailable);
  }
  return key;
}

// Checks shape only: ids without control characters and keys of the right length and alphabet.
// Whether a key is a usable point is settled in load_release_keys.
std::expected<KeyRegistry, RegistryError> parse_key_registry(std::string_view text) {
  KeyRegistry registry;
  // An empty registry is not an error here; check_release_feed and verify_release refuse it later.
  if (text.empty()) return registry;
  auto value = json::parse_strict_json(text);
  if (!value || !value->is_object()) return std::unexpected(RegistryError::Invalid);
  for (const auto& [id, entry] : *value->if_object()) {
    for (char c : id) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 32 || byte == 127) return std::unexpected(RegistryError::Invalid);
    }
    const std::string* key_text = entry.if_string();
    if (key_text == nullptr || key_text->size() != kKeyTextLength) return std::unexpected(RegistryError::Invalid);
    for (char c : *key_text) {
      if (base64_index(c) < 0) return std::unexpected(RegistryError::Invalid);
    }
    registry.emplace(id, *key_text);
  }
  return registry;
}

// All or nothing: one bad id or key fails the whole set, so a partly broken registry does not
// quietly work with fewer keys.
ReleaseResult<ReleaseKeySet> load_release_keys(std::string_view registry_text) {
  auto registry = parse_key_registry(registry_text);
  if (!registry) return std::unexpected(ReleaseError::TrustUnavailable);
  if (registry->size() > kMaxReleaseKeys) return std::unexpected(ReleaseError::TrustUnavailable);
  ReleaseKeySet keys;
  for (const auto& [id, key_text] : *registry) {
    if (!is_safe_identifier(id)) return std::unexpected(ReleaseError::TrustUnavailable);
    auto der = decode_signature_text(key_text);
    if (!der) return std::unexpected(ReleaseError::TrustUnavailable);
    auto key = decode_ed25519_spki(*der);
    if (!key) return std::unexpected(ReleaseError::TrustUnavailable);
    keys.emplace(id, *key);
  }
  return keys;
}

std::string_view built_in_key_registry() noexcept { return build::kReleaseKeyRegistry; }

ReleaseResult<ReleaseKeySet> load_release_keys() { return load_release_keys(built_in_key_registry()); }

// Each failure gives the same Invalid, so the caller cannot tell which check failed. The channel
// policy and the current time are left to verify_release.
ReleaseResult<VerifiedRelease> verify_release_manifest(std::string_view text, const ReleaseKeySet& keys) {
  const auto invalid = std::unexpected(ReleaseError::Invalid);
  if (text.size() > kMaxManifestBytes) return invalid;
  auto value = json::parse_strict_json(text);
  if (!value || !value->is_object()) return invalid;
  auto read = wire::read_release_manifest(*value);
  if (!read) return invalid;
  const wire::WireReleaseManifest& m = *read;

  if (m.schema != kReleaseSchema) return invalid;
  // The preview channel passes here, so that verify_release can report it as a channel mismatch
  // instead of an invalid manifest.
  if (m.channel != kAcceptedChannel && m.channel != kPreviewChannel) return invalid;
  if (!is_safe_identifier(m.key_id)) return invalid;
  if (!is_publisher_text(m.publisher)) return invalid;
  if (!is_installer_file_name(m.artifact.file_name)) return invalid;
  // Lower case only, so the digest has one spelling and can be compared as text, as
  // check_ready_release does.
  if (m.artifact.sha256.size() != 64 || !is_lower_hex(m.artifact.sha256)) return invalid;
  // Negative values must go before the cast to unsigned two lines down, which would turn -1 into a
  // huge number.
  if (m.artifact.vault_schema_version < 0) return invalid;
  if (m.artifact.bytes > kMaxSafeInteger) return invalid;
  if (static_cast<std::uint64_t>(m.artifact.vault_schema_version) > kMaxSafeInteger) return invalid;
  auto version = parse_release_version(m.version);
  if (!version) return invalid;
  auto minimum = parse_release_version(m.minimum_supported);
  // A minimum equal to the release's own version is allowed.
  if (!minimum || *minimum > *version) return invalid;
  auto not_before = parse_utc_timestamp(m.not_before);
  if (!not_before) return invalid;
  auto expires_at = parse_utc_timestamp(m.expires_at);
  if (!expires_at || *not_before > *expires_at) return invalid;
  if (m.signature.size() != kSignatureTextLength) return invalid;
  auto signature = decode_signature_text(m.signature);
  // The verify call below takes no signature length and reads 64 bytes, so the size must be exact.
  if (!signature || signature->size() != kSignatureBytes) return invalid;
  const auto key = keys.find(m.key_id);
  if (key == keys.end()) return invalid;

  // The signed message is rebuilt from the parsed JSON without its signature member. Spacing and
  // member order in the received text therefore do not matter, while a changed value does. The
  // work is done on a copy because a signature cannot cover itself.
  json::Value unsigned_manifest = *value;
  unsigned_manifest.if_object()->erase("signature");
  auto canonical = json::write_canonical_json(unsigned_manifest);
  if (!canonical) return invalid;
  // The context prefix is part of the signed bytes, so a signature made over the bare JSON does
  // not verify.
  std::string message(kSignatureContext);
  message += *canonical;
  if (!sodium_ready()) return invalid;
  // Returns 0 when the signature matches.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key->second.data()) != 0) {
    return invalid;
  }

  // Filled only after the signature has passed, so a VerifiedRelease from here carries signed
  // values.
  VerifiedRelease release;
  release.schema = m.schema;
  release.channel = m.channel;
  release.not_before = m.not_before;
  release.expires_at = m.expires_at;
  release.publisher = m.publisher;
  release.artifact = {m.artifact.file_name, m.artifact.sha256, m.artifact.bytes, m.artifact.vault_schema_version};
  release.version = *version;
  release.minimum_supported = *minimum;
  return release;
}

ReleaseResult<VerifiedRelease> verify_release(std::string_view text, const ReleaseKeySet& keys, std::string_view now) {
  // Without this an empty key set would surface as Invalid from the key lookup and hide the real
  // cause.
  if (keys.empty()) return std::unexpected(ReleaseError::TrustUnavailable);
  LEDGROVE_TRY_ASSIGN(VerifiedRelease release, verify_release_manifest(text, keys));
  // Channel and window are judged after the signature, so these errors are only given for a
  // manifest with a valid signature.
  if (release.channel != kAcceptedChannel) return std::unexpected(ReleaseError::ChannelMismatch);
  LEDGROVE_TRY(check_release_window(release, now));
  return release;
}

ReleaseStatus check_release_window(const VerifiedRelease& release, std::string_view now) {
  LEDGROVE_TRY_ASSIGN(const UtcTimestamp current, parse_utc_timestamp(now));
  LEDGROVE_TRY_ASSIGN(const UtcTimestamp not_before, parse_utc_timestamp(release.not_before));
  LEDGROVE_TRY_ASSIGN(const UtcTimestamp expires_at, parse_utc_timestamp(release.expires_at));
  // Both ends are inclusive: a time equal to expires_at still passes, one second later is stale.
  if (current < not_before || current > expires_at) return std::unexpected(ReleaseError::FeedStale);
  return {};
}

// An equal version gives false. A running version that does not parse is an error, not false.
ReleaseResult<bool> compare_release_version(const VerifiedRelease& release, std::string_view running) {
  LEDGROVE_TRY_ASSIGN(const ReleaseVersion current, parse_release_version(running));
  return release.version > current;
}

// An older or equal release is a normal answer here, with the flag false, unlike in
// check_ready_release, which refuses it.
ReleaseResult<ReleaseAvailability> check_release_manifest_text(std::string_view text, const ReleaseKeySet& keys,
                                                               std::string_view running, std::string_view now) {
  LEDGROVE_TRY_ASSIGN(const VerifiedRelease release, verify_release(text, keys, now));
  LEDGROVE_TRY_ASSIGN(const bool newer, compare_release_version(release, running));
  return ReleaseAvailability{release.version.text(), newer};
}

ReleaseResult<std::string> utc_civil_from_seconds(std::uint64_t seconds) {
  // Days to a proleptic Gregorian date: epoch moved to 0000-03-01, eras of 146097 days, years
  // that begin in March.
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t of_day = seconds % 86400;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For second 0, era is 4, doe
  // 135080, yoe 369, doy 306 and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives a year from 0 to 399
  // within the era.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. (153 * mp + 2) / 5 is the number of days before a month: 31 for
  // mp 1, which is the length of March.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // A fifth year digit would break the 20-character shape that parse_utc_timestamp demands.
  if (year > 9999) return std::unexpected(ReleaseError::Invalid);
  std::string out;
  out.reserve(20);
  append_padded(out, year, 4);
  out += '-';
  append_padded(out, month, 2);
  out += '-';
  append_padded(out, day, 2);
  out += 'T';
  append_padded(out, of_day / 3600, 2);
  out += ':';
  // For second 3661 of the day this gives 61 % 60 = 1, and the time reads 01:01:01.
  append_padded(out, of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, of_day % 60, 2);
  out += 'Z';
  return out;
}

ReleaseResult<std::string> utc_now_civil() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is an error; the cast to unsigned below would otherwise make it a date
  // far in the future.
  if (since_epoch.count() < 0) return std::unexpected(ReleaseError::Invalid);
  return utc_civil_from_seconds(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
}

std::optional<std::uint64_t> unix_now_seconds() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounded down, so that a moment just before 1970 does not read as 1970 itself.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace ledgrove::desktop
