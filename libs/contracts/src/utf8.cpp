#include "ledgrove/contracts/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ledgrove::contracts {

namespace {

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
std::size_t well_formed_prefix(std::string_view text, std::size_t pos, LeadRule rule) noexcept {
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

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  const LeadRule rule = lead_rule(lead);
  if (rule.length == 0) return 0;
  if (rule.length == 1) {
    code_point = lead;
    return 1;
  }
  if (well_formed_prefix(text, pos, rule) != rule.length) return 0;
  char32_t cp = lead & (0x7F >> rule.length);
  for (std::size_t k = 1; k < rule.length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  code_point = cp;
  return rule.length;
}

std::size_t utf8_maximal_subpart(std::string_view text, std::size_t pos) noexcept {
  const LeadRule rule = lead_rule(static_cast<std::uint8_t>(text[pos]));
  if (rule.length <= 1) return 1;
  return well_formed_prefix(text, pos, rule);
}

std::size_t utf8_error_offset(std::string_view text) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most of what the program reads is ASCII.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const LeadRule rule = lead_rule(static_cast<std::uint8_t>(text[i]));
    if (rule.length == 0) return i;
    if (rule.length > 1 && well_formed_prefix(text, i, rule) != rule.length) return i;
    i += rule.length;
  }
  return n;
}

}  // namespace ledgrove::contracts
