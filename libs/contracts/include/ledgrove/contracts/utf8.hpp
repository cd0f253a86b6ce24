#pragma once
// UTF-8, once for the whole tree: the encoder every reader uses to turn escapes or other
// encodings into text, and the one decoder and validator behind every "is this valid UTF-8" rule.
//
// Well-formed means the Unicode definition (table 3-7): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ledgrove::contracts {

// Appends the UTF-8 bytes of `code_point`; the caller has checked that it is a scalar value.
void append_utf8(std::string& out, char32_t code_point);

namespace detail {

// The accepted range of the second byte after each lead byte; later bytes are always 80..BF.
struct LeadRule {
  std::uint8_t length;  // 0: not a lead byte
  std::uint8_t low;
  std::uint8_t high;
};

constexpr LeadRule lead_rule(std::uint8_t lead) noexcept {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // below U+0800 would be overlong
  if (lead == 0xED) return {3, 0x80, 0x9F};  // above would be a surrogate
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // below U+10000 would be overlong
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};  // continuation byte, C0, C1, F5..FF
}

// How many bytes of the sequence at `pos` are well-formed so far (the lead counts as one).
inline std::size_t well_formed_prefix(std::string_view text, std::size_t pos, LeadRule rule) noexcept {
  std::size_t k = 1;
  while (k < rule.length && pos + k < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[pos + k]);
    const std::uint8_t low = k == 1 ? rule.low : 0x80;
    const std::uint8_t high = k == 1 ? rule.high : 0xBF;
    if (b < low || b > high) break;
    ++k;
  }
  return k;
}

}  // namespace detail

// Decodes the one well-formed sequence that starts at `pos` (< text.size()) into `code_point`
// and answers its length (1 to 4), or 0 when the bytes there are not a well-formed sequence.
// Inline: the readers call it once a character in their inner loops.
[[nodiscard]] inline std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  const detail::LeadRule rule = detail::lead_rule(lead);
  if (rule.length == 0) return 0;
  if (detail::well_formed_prefix(text, pos, rule) != rule.length) return 0;
  char32_t cp = lead & (0x7F >> rule.length);
  for (std::size_t k = 1; k < rule.length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  code_point = cp;
  return rule.length;
}

// The length of the ill-formed prefix at `pos` that a decoder replaces with one U+FFFD (the
// "maximal subpart" of the WHATWG and Unicode decoders): at least 1, at most 3.
[[nodiscard]] std::size_t utf8_maximal_subpart(std::string_view text, std::size_t pos) noexcept;

// Offset of the first byte that does not begin a well-formed sequence, or text.size().
[[nodiscard]] std::size_t utf8_error_offset(std::string_view text) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  return utf8_error_offset(text) == text.size();
}

}  // namespace ledgrove::contracts
