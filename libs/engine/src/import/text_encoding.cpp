// The decoders follow the Encoding Standard's decoder algorithms in fatal mode. Because the first
// error ends the decoding, none of them needs the standard's "prepend the byte back" steps: each
// reads the whole sequence starting at a lead byte, and a failure anywhere in it reports the lead
// byte's offset.
//
// Inputs are up to 16 MiB and mostly ASCII, so every decoder copies ASCII runs found eight bytes at
// a time, and valid UTF-8 is checked in one pass and then copied whole.

#include "import/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "import/encoding_tables.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {
namespace {

using contracts::append_utf8;


namespace tables = encoding_tables;

using Decoded = std::expected<std::string, DecodeError>;

// The result converts to either a Decoded or the return type of the public functions, so a decoder
// can return it directly; the offset counts bytes from the start of the input.
std::unexpected<DecodeError> malformed(std::size_t offset) { return std::unexpected(DecodeError{offset}); }

// Vertical tab is not in the set, so std::isspace would trim more than this does.
constexpr bool is_label_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Both ends are inclusive. It also serves for 16-bit code units and table pointers, not just
// bytes.
constexpr bool in_range(unsigned byte, unsigned low, unsigned high) { return byte >= low && byte <= high; }


// Length of the run of bytes below 0x80 at the start of p[0..n).
std::size_t ascii_run(const unsigned char* p, std::size_t n) {
  // One top bit per byte, so the test gives the same answer in either byte order: a zero AND means
  // all eight bytes are below 0x80.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i + 16 <= n) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // memcpy allows a load from any alignment, which a cast to a 64-bit pointer would not.
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    // The break leaves i at the start of the block that holds a high byte; the narrower loops
    // below then find exactly where it is.
    if (((a | b) & kHighBits) != 0) break;
    i += 16;
  }
  // Takes the clean first half of a block refused above, or a tail shorter than 16 bytes. With 20
  // ASCII bytes followed by 0x80, i is 16 here, eight more bytes do not fit, and the byte loop
  // ends at 20.
  while (i + 8 <= n) {
    std::uint64_t a = 0;
    std::memcpy(&a, p + i, 8);
    if ((a & kHighBits) != 0) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Walks the input: ASCII runs are appended as they are, every other byte goes to `step`, which
// appends what the sequence at `i` decodes to and returns its length, or 0 when it is malformed.
template <class Step>
Decoded decode_with(std::string_view bytes, std::size_t reserve, Step step) {
  // Unsigned bytes keep values from 0x80 up positive, which the range checks and table
  // subtractions in the steps rely on.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(reserve);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_run(p + i, n - i);
    out.append(bytes.data() + i, run);
    i += run;
    // Past this check a step can rely on i < n and p[i] >= 0x80. It must still check for itself
    // that any later byte of its sequence lies inside n.
    if (i == n) break;
    const std::size_t used = step(out, p, n, i);
    if (used == 0) return malformed(i);
    // Skips the whole sequence, since in several encodings a trail byte may be below 0x80 and
    // would otherwise be copied as ASCII on the next turn.
    i += used;
  }
  return out;
}

Decoded decode_utf8(std::string_view bytes) {
  // The check yields the input's size when nothing is wrong, so any other value is the offset of
  // the first error.
  const std::size_t bad = contracts::utf8_error_offset(bytes);
  if (bad != bytes.size()) return malformed(bad);
  return std::string(bytes);
}

// `index` must hold 128 entries, for bytes 0x80 to 0xFF in order; a zero entry marks a byte with
// no character.
Decoded decode_single_byte(const std::uint16_t* index, std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 8,
                     [index](std::string& out, const unsigned char* p, std::size_t, std::size_t i) -> std::size_t {
                       // The subtraction stays within 0 to 127 because decode_with hands over only
                       // bytes from 0x80 up.
                       const std::uint16_t cp = index[p[i] - 0x80];
                       if (cp == 0) return 0;
                       append_utf8(out, cp);
                       return 1;
                     });
}

Decoded decode_x_user_defined(std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 2,
                     [](std::string& out, const unsigned char* p, std::size_t, std::size_t i) -> std::size_t {
                       // Maps 0x80 to U+F780 and 0xFF to U+F7FF, so no byte can fail.
                       append_utf8(out, 0xF780 + p[i] - 0x80);
                       return 1;
                     });
}

// Walks code units itself instead of using decode_with, because a byte below 0x80 is here only
// half of a unit.
Decoded decode_utf16(std::string_view bytes, bool big_endian) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Reads p[at] and p[at + 1], so the caller must have checked that both exist. Bytes 20 AC give
  // 0x20AC in big-endian order, and AC 20 give the same in little-endian order.
  const auto unit = [&](std::size_t at) -> std::uint32_t {
    return big_endian ? (std::uint32_t{p[at]} << 8) | p[at + 1] : (std::uint32_t{p[at + 1]} << 8) | p[at];
  };
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (i + 1 >= n) return malformed(i);  // odd byte at the end
    const std::uint32_t cu = unit(i);
    if (in_range(cu, 0xD800, 0xDBFF)) {
      // A high surrogate needs two more bytes after its own; a pair cut short is reported at the
      // high surrogate.
      if (i + 3 >= n) return malformed(i);
      const std::uint32_t trail = unit(i + 2);
      if (!in_range(trail, 0xDC00, 0xDFFF)) return malformed(i);
      // Each surrogate carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((cu - 0xD800) << 10) + (trail - 0xDC00));
      i += 4;
    } else if (in_range(cu, 0xDC00, 0xDFFF)) {
      // A low surrogate is valid only as the second half of a pair, which the branch above
      // consumes whole.
      return malformed(i);
    } else {
      append_utf8(out, cu);
      i += 2;
    }
  }
  return out;
}

// A pointer past the table's end gives 0, the same as an unmapped entry, so callers need only one
// test for both.
template <class Index>
std::uint32_t index_code_point(const Index& index, std::size_t pointer) {
  return pointer < index.size() ? index[pointer] : 0;
}

// 0 for a null pointer; no pointer of the ranges maps to U+0000.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers between the two blocks, or past the one for U+10FFFF, have no character: 189000 +
  // (0x10FFFF - 0x10000) = 1237575.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // Answered before the range search, which would compute a different value. Bytes 81 35 F4 37
  // lead here: (5 * 126 + 115) * 10 + 7 = 7457.
  if (pointer == 7457) return 0xE7C7;
  const auto& pointers = tables::kGb18030RangePointers;
  // Finds the first range that starts beyond the pointer; the one before it contains the pointer.
  // A pointer equal to a range's start belongs to that range, since upper_bound looks for strictly
  // greater values.
  const auto after = std::upper_bound(pointers.begin(), pointers.end(), pointer);
  const auto at = static_cast<std::size_t>(after - pointers.begin()) - 1;  // pointers[0] is 0
  return tables::kGb18030RangeCodePoints[at] + pointer - pointers[at];
}

// The second byte decides the form: an ASCII digit means four bytes, anything else two.
Decoded decode_gb18030(std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 2,
                     [](std::string& out, const unsigned char* p, std::size_t n, std::size_t i) -> std::size_t {
                       const unsigned first = p[i];
                       if (first == 0x80) {
                         append_utf8(out, 0x20AC);
                         return 1;
                       }
                       if (!in_range(first, 0x81, 0xFE) || i + 1 >= n) return 0;
                       const unsigned second = p[i + 1];
                       if (in_range(second, 0x30, 0x39)) {
                         if (i + 3 >= n || !in_range(p[i + 2], 0x81, 0xFE) || !in_range(p[i + 3], 0x30, 0x39)) {
                           return 0;
                         }
                         // A mixed-radix number whose last three digits have 10, 126 and 10
                         // values. Bytes 90 30 81 30 give 15 * 10 * 126 * 10 = 189000, the first
                         // pointer of the upper block.
                         const std::uint32_t pointer =
                             (((first - 0x81) * 10 + (second - 0x30)) * 126 + (p[i + 2] - 0x81)) * 10 + (p[i + 3] - 0x30);
                         const std::uint32_t cp = gb18030_ranges_code_point(pointer);
                         if (cp == 0) return 0;
                         append_utf8(out, cp);
                         return 4;
                       }
                       if (!in_range(second, 0x40, 0x7E) && !in_range(second, 0x80, 0xFE)) return 0;
                       // Closes the hole at 0x7F, which is no trail byte: 0x7E gives 62 and 0x80
                       // gives 63, so each lead byte covers 190 consecutive pointers.
                       const unsigned offset = second < 0x7F ? 0x40 : 0x41;
                       const std::uint32_t cp = index_code_point(tables::kGb18030, (first - 0x81) * 190 + (second - offset));
                       if (cp == 0) return 0;
                       append_utf8(out, cp);
                       return 2;
                     });
}

Decoded decode_big5(std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 2,
                     [](std::string& out, const unsigned char* p, std::size_t n, std::size_t i) -> std::size_t {
                       const unsigned lead = p[i];
                       if (!in_range(lead, 0x81, 0xFE) || i + 1 >= n) return 0;
                       const unsigned trail = p[i + 1];
                       if (!in_range(trail, 0x40, 0x7E) && !in_range(trail, 0xA1, 0xFE)) return 0;
                       // Joins the two trail ranges: 0x7E gives 62 and 0xA1 gives 63, so a row has
                       // 63 + 94 = 157 pointers.
                       const unsigned offset = trail < 0x7F ? 0x40 : 0x62;
                       const std::size_t pointer = (lead - 0x81) * 157 + (trail - offset);
                       // Four pointers decode to a letter with a combining mark.
                       switch (pointer) {
                         // Handled before the lookup because a table entry yields a single code
                         // point. Bytes 88 62 arrive here: 7 * 157 + 34 = 1133.
                         case 1133: out.append("\u00CA\u0304"); return 2;
                         case 1135: out.append("\u00CA\u030C"); return 2;
                         case 1164: out.append("\u00EA\u0304"); return 2;
                         case 1166: out.append("\u00EA\u030C"); return 2;
                         default: break;
                       }
                       const std::uint32_t cp = index_code_point(tables::kBig5, pointer);
                       if (cp == 0) return 0;
                       append_utf8(out, cp);
                       return 2;
                     });
}

Decoded decode_euc_jp(std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 2,
                     [](std::string& out, const unsigned char* p, std::size_t n, std::size_t i) -> std::size_t {
                       const unsigned lead = p[i];
                       // No byte from 0x80 up stands alone in this encoding, so a lead at the end
                       // of the input fails whichever form it opens.
                       if (i + 1 >= n) return 0;
                       const unsigned second = p[i + 1];
                       if (lead == 0x8E) {  // half-width katakana
                         if (!in_range(second, 0xA1, 0xDF)) return 0;
                         append_utf8(out, 0xFF61 - 0xA1 + second);
                         return 2;
                       }
                       if (lead == 0x8F) {  // JIS X 0212 in three bytes
                         // The bounds test must come before p[i + 2] is read; the short-circuit
                         // order guarantees it.
                         if (!in_range(second, 0xA1, 0xFE) || i + 2 >= n || !in_range(p[i + 2], 0xA1, 0xFE)) return 0;
                         const std::uint32_t cp =
                             index_code_point(tables::kJis0212, (second - 0xA1) * 94 + (p[i + 2] - 0xA1));
                         if (cp == 0) return 0;
                         append_utf8(out, cp);
                         return 3;
                       }
                       if (!in_range(lead, 0xA1, 0xFE) || !in_range(second, 0xA1, 0xFE)) return 0;
                       // Rows of 94 by 94. Bytes A4 A2 give 3 * 94 + 1 = 283.
                       const std::uint32_t cp = index_code_point(tables::kJis0208, (lead - 0xA1) * 94 + (second - 0xA1));
                       if (cp == 0) return 0;
                       append_utf8(out, cp);
                       return 2;
                     });
}

Decoded decode_shift_jis(std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 2,
                     [](std::string& out, const unsigned char* p, std::size_t n, std::size_t i) -> std::size_t {
                       const unsigned lead = p[i];
                       if (lead == 0x80) {
                         append_utf8(out, 0x80);
                         return 1;
                       }
                       if (in_range(lead, 0xA1, 0xDF)) {  // half-width katakana
                         append_utf8(out, 0xFF61 - 0xA1 + lead);
                         return 1;
                       }
                       // Single-byte forms are already gone, so this refuses 0xA0 and 0xFD to
                       // 0xFF.
                       if (!in_range(lead, 0x81, 0x9F) && !in_range(lead, 0xE0, 0xFC)) return 0;
                       if (i + 1 >= n) return 0;
                       const unsigned trail = p[i + 1];
                       if (!in_range(trail, 0x40, 0x7E) && !in_range(trail, 0x80, 0xFC)) return 0;
                       const unsigned offset = trail < 0x7F ? 0x40 : 0x41;
                       // Closes the gap the katakana bytes leave between the lead ranges: 0x9F
                       // gives row 30 and 0xE0 gives row 31.
                       const unsigned lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
                       // A row holds 63 + 125 = 188 trail bytes, two rows of the 94-wide table.
                       // Bytes 82 A0 give 188 + 95 = 283, the same entry EUC-JP reaches with A4
                       // A2.
                       const std::size_t pointer = (lead - lead_offset) * 188 + (trail - offset);
                       // Computed instead of looked up: 8836 is 47 * 188, so F0 40 gives U+E000,
                       // and the last pointer, from F9 FC, gives U+E757.
                       if (in_range(static_cast<unsigned>(pointer), 8836, 10715)) {  // private use area
                         append_utf8(out, static_cast<std::uint32_t>(0xE000 - 8836 + pointer));
                         return 2;
                       }
                       const std::uint32_t cp = index_code_point(tables::kJis0208, pointer);
                       if (cp == 0) return 0;
                       append_utf8(out, cp);
                       return 2;
                     });
}

Decoded decode_euc_kr(std::string_view bytes) {
  return decode_with(bytes, bytes.size() + bytes.size() / 2,
                     [](std::string& out, const unsigned char* p, std::size_t n, std::size_t i) -> std::size_t {
                       const unsigned lead = p[i];
                       // The trail range has no hole to close, so one offset serves and a row is
                       // 190 wide; pairs inside it without a character are refused by the zero
                       // test below.
                       if (!in_range(lead, 0x81, 0xFE) || i + 1 >= n || !in_range(p[i + 1], 0x41, 0xFE)) return 0;
                       const std::uint32_t cp = index_code_point(tables::kEucKr, (lead - 0x81) * 190 + (p[i + 1] - 0x41));
                       if (cp == 0) return 0;
                       append_utf8(out, cp);
                       return 2;
                     });
}

// A stateful encoding: escape sequences switch between ASCII, JIS-Roman, half-width katakana and
// JIS X 0208 pairs. Two escape sequences with no character between them are an error.
Decoded decode_iso_2022_jp(std::string_view bytes) {
  // The first four states are modes that last until the next escape sequence. The other three are
  // in the middle of a pair or an escape, where the end of the input is an error.
  enum class State : std::uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + n / 2);
  State state = State::Ascii;
  unsigned lead = 0;
  bool just_escaped = false;  // an escape sequence was the last thing read
  std::size_t start = 0;      // offset of the escape sequence or byte pair being read
  // Runs one turn past the last byte, with `end` set, so that each state decides whether the input
  // may stop there.
  for (std::size_t i = 0; i <= n; ++i) {
    const bool end = i == n;
    const unsigned byte = end ? 0 : p[i];
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        // Tested before the byte, which is only a placeholder 0 on this turn. The text may end in
        // any mode; no return to ASCII is required.
        if (end) return out;
        // Must precede the range checks, since 0x1B would pass as an ordinary ASCII or Roman
        // character.
        if (byte == 0x1B) {
          start = i;
          state = State::EscapeStart;
          continue;
        }
        // Shift-out and shift-in (0x0E and 0x0F) are refused, as are bytes from 0x80 up; all of
        // them fall through to the error below.
        if (state == State::Ascii && byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
          append_utf8(out, byte);
        } else if (state == State::Roman && byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
          // JIS-Roman differs from ASCII in two places: 0x5C is the yen sign and 0x7E the
          // overline.
          append_utf8(out, byte == 0x5C ? 0x00A5 : byte == 0x7E ? 0x203E : byte);
        } else if (state == State::Katakana && in_range(byte, 0x21, 0x5F)) {
          append_utf8(out, 0xFF61 - 0x21 + byte);
        } else if (state == State::LeadByte && in_range(byte, 0x21, 0x7E)) {
          lead = byte;
          start = i;
          state = State::TrailByte;
        } else {
          return malformed(i);
        }
        // Reached after a character or the lead byte of a pair, so either one separates two escape
        // sequences.
        just_escaped = false;
        continue;
      case State::TrailByte: {
        // Reports the lead byte's offset, not the position of the bad trail byte.
        if (end || !in_range(byte, 0x21, 0x7E)) return malformed(start);
        const std::uint32_t cp = index_code_point(tables::kJis0208, (lead - 0x21) * 94 + (byte - 0x21));
        if (cp == 0) return malformed(start);
        append_utf8(out, cp);
        // Back to two-byte mode, not to ASCII: only an escape sequence changes the mode.
        state = State::LeadByte;
        continue;
      }
      case State::EscapeStart:
        if (end || (byte != 0x24 && byte != 0x28)) return malformed(start);
        // Borrows `lead` for the middle byte of the escape. This disturbs no pair, because a pair
        // sets `lead` again before its trail byte is read.
        lead = byte;
        state = State::Escape;
        continue;
      case State::Escape: {
        if (end) return malformed(start);
        std::optional<State> next;
        if (lead == 0x28 && byte == 0x42) next = State::Ascii;
        if (lead == 0x28 && byte == 0x4A) next = State::Roman;
        if (lead == 0x28 && byte == 0x49) next = State::Katakana;
        if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::LeadByte;
        // An escape at the very start or end of the text is fine, but ESC ( B followed at once by
        // ESC $ B fails at the offset of the second.
        if (!next || just_escaped) return malformed(start);
        state = *next;
        just_escaped = true;
        continue;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) noexcept {
  while (!label.empty() && is_label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_label_space(label.back())) label.remove_suffix(1);
  // The length check also keeps the copy below within the fixed array.
  if (label.empty() || label.size() > tables::kMaxLabelLength) return std::nullopt;
  std::array<char, tables::kMaxLabelLength> folded{};
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    // Folds A to Z only and ignores the locale; other bytes stay as they are.
    folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(folded.data(), label.size());
  // The binary search needs kLabels sorted by label in byte order, and with lower-case labels, as
  // the key is already folded. An entry out of order could make others unfindable.
  const auto it = std::lower_bound(tables::kLabels.begin(), tables::kLabels.end(), key,
                                   [](const tables::LabelEntry& e, std::string_view k) { return e.label < k; });
  if (it == tables::kLabels.end() || it->label != key) return std::nullopt;
  return it->encoding;
}

// kNames is indexed by the enumerator's value, so its order must follow Encoding; a value past its
// end gives an empty name.
std::string_view encoding_name(Encoding encoding) noexcept {
  const auto at = static_cast<std::size_t>(encoding);
  return at < tables::kNames.size() ? tables::kNames[at] : std::string_view{};
}

// Relies on the single-byte encodings being consecutive in Encoding and in the same order as
// kSingleByte. Null means the encoding is not one of them.
const std::uint16_t* single_byte_table(Encoding encoding) noexcept {
  const auto value = static_cast<std::size_t>(encoding);
  const auto first_single = static_cast<std::size_t>(tables::kFirstSingleByte);
  if (value < first_single || value > static_cast<std::size_t>(tables::kLastSingleByte)) return nullptr;
  return tables::kSingleByte[value - first_single];
}

std::expected<std::string, DecodeError> decode_whole(Encoding encoding, std::string_view bytes) {
  // Takes every single-byte encoding out first, which is why the switch does not list them.
  if (const std::uint16_t* table = single_byte_table(encoding)) return decode_single_byte(table, bytes);
  switch (encoding) {
    case Encoding::Utf8: return decode_utf8(bytes);
    // Shares the GB18030 decoder, so four-byte sequences are accepted under this label too.
    case Encoding::Gbk:
    case Encoding::Gb18030: return decode_gb18030(bytes);
    case Encoding::Big5: return decode_big5(bytes);
    case Encoding::EucJp: return decode_euc_jp(bytes);
    case Encoding::Iso2022Jp: return decode_iso_2022_jp(bytes);
    case Encoding::ShiftJis: return decode_shift_jis(bytes);
    case Encoding::EucKr: return decode_euc_kr(bytes);
    // Stands for encodings that must never be decoded: any input but an empty one is an error.
    case Encoding::Replacement: return bytes.empty() ? Decoded{std::string{}} : malformed(0);
    case Encoding::Utf16Be: return decode_utf16(bytes, true);
    case Encoding::Utf16Le: return decode_utf16(bytes, false);
    case Encoding::XUserDefined: return decode_x_user_defined(bytes);
    default: break;
  }
  return malformed(0);  // not an Encoding value
}

std::expected<std::string, DecodeError> decode_dropping_bom(Encoding encoding, std::string_view bytes) {
  // Every decoder writes UTF-8, so this one byte pattern recognises the mark whichever encoding it
  // came in.
  constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";  // U+FEFF once decoded
  if (encoding == Encoding::Utf8) {
    // Skip the copy of the mark instead of erasing it from a 16 MiB string afterwards.
    const std::size_t bad = contracts::utf8_error_offset(bytes);
    // The check covers the mark as well, so the offset refers to the input as given, not to the
    // text after the mark.
    if (bad != bytes.size()) return malformed(bad);
    return std::string(bytes.starts_with(kBomUtf8) ? bytes.substr(kBomUtf8.size()) : bytes);
  }
  auto text = decode_whole(encoding, bytes);
  // Drops one mark at the start; a second one, or one further on, stays in the text. An error
  // passes through untouched.
  if (text && text->starts_with(kBomUtf8)) text->erase(0, kBomUtf8.size());
  return text;
}

}  // namespace ledgrove::engine
