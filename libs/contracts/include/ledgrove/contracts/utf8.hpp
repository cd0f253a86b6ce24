#pragma once
// UTF-8, once for the whole tree: the encoder every reader uses to turn escapes or other
// encodings into text, and the one decoder and validator behind every "is this valid UTF-8" rule.
//
// Well-formed means the Unicode definition (table 3-7): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace ledgrove::contracts {

// Appends the UTF-8 bytes of `code_point`; the caller has checked that it is a scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Decodes the one well-formed sequence that starts at `pos` (< text.size()) into `code_point`
// and answers its length (1 to 4), or 0 when the bytes there are not a well-formed sequence.
[[nodiscard]] std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) noexcept;

// The length of the ill-formed prefix at `pos` that a decoder replaces with one U+FFFD (the
// "maximal subpart" of the WHATWG and Unicode decoders): at least 1, at most 3.
[[nodiscard]] std::size_t utf8_maximal_subpart(std::string_view text, std::size_t pos) noexcept;

// Offset of the first byte that does not begin a well-formed sequence, or text.size().
[[nodiscard]] std::size_t utf8_error_offset(std::string_view text) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  return utf8_error_offset(text) == text.size();
}

}  // namespace ledgrove::contracts
