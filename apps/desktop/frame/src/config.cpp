/*
 * Parses strict three-part version numbers and supplies the default window icon. The parser walks
 * the text once with a single pointer and writes its output only after all of the text has
 * matched. The icon is painted at compile time in layers, later shapes overwriting earlier pixels,
 * and callers share that one constant array by reference.
 */
#include "ledgrove/desktop/frame/config.hpp"

#include <charconv>

namespace ledgrove::desktop::shell {

bool parse_semantic_version(std::string_view text, SemanticVersion& out) noexcept {
  std::uint32_t parts[3] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    // A part above 4294967295 is out of range for 32 bits and fails here. Leading zeros are
    // accepted, so "01.2.3" reads as 1.2.3.
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc{}) return false;
    p = next;
  }
  // Refuses trailing text such as "1.2.3-beta"; out is still untouched at this point.
  if (p != end) return false;
  out = {parts[0], parts[1], parts[2]};
  return true;
}

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kGreen{0x1b, 0x43, 0x32};
constexpr Rgb kCream{0xf4, 0xf1, 0xea};
constexpr Rgb kLightGreen{0x84, 0xd3, 0xa5};
constexpr Rgb kPale{0xd3, 0xe4, 0xd8};
constexpr Rgb kOrange{0xd9, 0x77, 0x06};

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  auto set = [&px](int row, int col, Rgb c, std::uint8_t alpha) {
    // Four bytes per pixel, row by row: row 1, column 2 starts at (16 + 2) * 4 = 72.
    const auto at = static_cast<std::size_t>((row * kIconSize + col) * 4);
    px[at] = c.r;
    px[at + 1] = c.g;
    px[at + 2] = c.b;
    px[at + 3] = alpha;
  };
  for (int row = 0; row < kIconSize; ++row) {
    for (int col = 0; col < kIconSize; ++col) {
      const bool edge_row = row == 0 || row == kIconSize - 1;
      const bool edge_col = col == 0 || col == kIconSize - 1;
      const bool near_row = row <= 1 || row >= kIconSize - 2;
      const bool near_col = col <= 1 || col >= kIconSize - 2;
      std::uint8_t alpha = 255;
      // In the top left, (0,0) is clear, (0,1) and (1,0) are half transparent, and (1,1) stays
      // opaque.
      if (edge_row && edge_col) alpha = 0;              // the corner itself
      else if ((edge_row && near_col) || (edge_col && near_row)) alpha = 128;  // its rounding
      set(row, col, kGreen, alpha);
    }
  }
  // The bar, rounded at both ends.
  for (int row = 3; row <= 6; ++row) {
    for (int col = 3; col <= 12; ++col) {
      const bool end_cap = (row == 3 || row == 6) && (col == 3 || col == 12);
      if (!end_cap) set(row, col, kCream, 255);
    }
  }
  // Three shapes: two squares and a slanted stroke.
  for (int row = 9; row <= 12; ++row) {
    for (int col = 2; col <= 4; ++col) set(row, col, kLightGreen, 255);
    for (int col = 6; col <= 8; ++col) set(row, col, kPale, 255);
    // The stroke moves one column left per row: columns 12 and 13 in row 9, down to 9 and 10 in
    // row 12.
    const int start = 12 - (row - 9);
    set(row, start, kOrange, 255);
    set(row, start + 1, kOrange, 255);
  }
  return px;
}

constexpr auto kIcon = draw_icon();

}  // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon() noexcept { return kIcon; }

}  // namespace ledgrove::desktop::shell
