/*
 * Draws random bytes and writes them as unpadded base64url text, and decodes such text strictly
 * back into bytes. Both draw functions return RandomUnavailable before they encode anything. The
 * encoder appends to the caller's string, which lets a prefix stand in front. The decoder accepts
 * only the spelling that the encoder produces for the same bytes.
 */
#include "ledgrove/desktop/state/random_text.hpp"

#include <array>
#include <vector>

#include "ledgrove/platform/random.hpp"

namespace ledgrove::desktop {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of an alphabet character, or -1.
int sextet(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

void append_base64url(std::span<const std::uint8_t> bytes, std::string& out) {
  // The unpadded length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve(out.size() + (bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left over gives two characters, the second ending in four zero bits; two bytes give
  // three characters, the last ending in two zero bits.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64url(bytes, out);
  return out;
}

std::optional<platform::SecretBytes> decode_base64url(std::string_view text) {
  // A single character beyond the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  platform::SecretBytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = sextet(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const std::uint8_t byte = static_cast<std::uint8_t>((buffer >> bits) & 0xFF);
      out.append(std::span<const std::uint8_t>(&byte, 1));
      // Keeps just the bits not yet written out, at most four, so old bits cannot reach the final
      // check.
      buffer &= (1U << bits) - 1;
    }
  }
  // The bits left over must be zero: "AB" and "AC" would otherwise decode alike.
  if (buffer != 0) return std::nullopt;
  return out;
}

StateResult<std::string> draw_random_text(std::size_t count) {
  // The count is in bytes, not characters: 32 gives 43 characters.
  platform::SecretBytes bytes(count);
  if (!platform::fill_random(bytes.span())) return std::unexpected(StateCode::RandomUnavailable);
  return encode_base64url(bytes.span());
}

StateResult<std::string> draw_input_handle() {
  std::array<std::uint8_t, kInputHandleRandomBytes> bytes{};
  if (!platform::fill_random(bytes)) return std::unexpected(StateCode::RandomUnavailable);
  std::string handle(kInputHandlePrefix);
  append_base64url(bytes, handle);
  return handle;
}

}  // namespace ledgrove::desktop
