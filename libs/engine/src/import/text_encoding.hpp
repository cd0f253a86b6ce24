#pragma once
// Text encodings of imported files: the Encoding Standard's labels and its decoders, used on a
// whole input at once, in fatal mode (a malformed sequence fails the decoding; nothing is
// replaced) and without byte-order-mark sniffing (a BOM never changes the encoding).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ledgrove::engine {

// Every encoding of the standard, in the order of its table.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

// The encoding a label names: ASCII case-insensitive, leading and trailing TAB, LF, FF, CR and
// SPACE ignored. "latin1", "ascii" and "us-ascii" name windows-1252. nullopt for no label
// ("replacement" is a name, not a label).
[[nodiscard]] std::optional<Encoding> encoding_for_label(std::string_view label) noexcept;

// The encoding's name: "UTF-8", "windows-1252", "Shift_JIS", ...
[[nodiscard]] std::string_view encoding_name(Encoding encoding) noexcept;

// The code points of a single-byte encoding's bytes 0x80 to 0xFF (0 for a byte that is no
// character; every byte below 0x80 is its own character), or nullptr for any other encoding.
[[nodiscard]] const std::uint16_t* single_byte_table(Encoding encoding) noexcept;

// Where decoding stopped: the offset in the input of the first byte of the first malformed
// sequence (for a sequence cut short by the end of the input, of its first byte).
struct DecodeError {
  std::size_t offset = 0;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The whole input decoded to UTF-8. No BOM is looked at or removed, for any encoding: under UTF-8
// the bytes EF BB BF decode to U+FEFF like any other character, under UTF-16LE FF FE does too.
// Pure ASCII and valid UTF-8 under UTF-8 cost one validation pass and one copy.
[[nodiscard]] std::expected<std::string, DecodeError> decode_whole(Encoding encoding, std::string_view bytes);

// decode_whole, then one leading U+FEFF of the decoded text dropped: what a text reader does with
// an input that may carry a byte-order mark. Under windows-1252 EF BB BF stays as three characters.
[[nodiscard]] std::expected<std::string, DecodeError> decode_dropping_bom(Encoding encoding,
                                                                         std::string_view bytes);

}  // namespace ledgrove::engine
