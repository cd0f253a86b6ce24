/*
 * Writes code points as UTF-8 and finds where a byte string stops being well-formed. Both scanning
 * functions classify the lead byte through detail::lead_rule and leave the bytes after it to
 * detail::well_formed_prefix, so they share one notion of a sequence.
 */
#include "ledgrove/contracts/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ledgrove::contracts {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 comes here: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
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

// pos must be below text.size(), since the byte there is read unchecked.
std::size_t utf8_maximal_subpart(std::string_view text, std::size_t pos) noexcept {
  const detail::LeadRule rule = detail::lead_rule(static_cast<std::uint8_t>(text[pos]));
  if (rule.length <= 1) return 1;
  return detail::well_formed_prefix(text, pos, rule);
}

std::size_t utf8_error_offset(std::string_view text) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most of what the program reads is ASCII.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A non-ASCII byte has its top bit set, so one mask tests all eight in either byte order.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The block loop may land exactly on the end, where no lead byte is left to read.
    if (i == n) break;
    const detail::LeadRule rule = detail::lead_rule(static_cast<std::uint8_t>(text[i]));
    if (rule.length == 0) return i;
    if (rule.length > 1 && detail::well_formed_prefix(text, i, rule) != rule.length) return i;
    i += rule.length;
  }
  return n;
}

}  // namespace ledgrove::contracts
