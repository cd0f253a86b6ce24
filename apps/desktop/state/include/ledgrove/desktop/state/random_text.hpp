#pragma once
// URL-safe Base64 without padding (RFC 4648, section 5), and the random texts the desktop draws
// from the operating system's generator: input handles, local API tokens and their ids.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ledgrove/desktop/state/codes.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::desktop {

inline constexpr std::string_view kInputHandlePrefix = "input-";
inline constexpr std::size_t kInputHandleRandomBytes = 18;  // 24 characters after the prefix

// Appends the encoding of `bytes` ("A"-"Z", "a"-"z", "0"-"9", "-", "_"; no "=").
void append_base64url(std::span<const std::uint8_t> bytes, std::string& out);
[[nodiscard]] std::string encode_base64url(std::span<const std::uint8_t> bytes);

// Strict decoding: refuses "=", any character outside the alphabet, a length of 1 modulo 4, and
// a last character that carries bits beyond the data (so every byte string has one spelling).
// The answer holds the bytes in a buffer that is zeroed when released.
[[nodiscard]] std::optional<platform::SecretBytes> decode_base64url(std::string_view text);

// "input-" + 18 random bytes encoded: 30 characters. RANDOM_UNAVAILABLE when the generator fails.
[[nodiscard]] StateResult<std::string> draw_input_handle();
// `count` random bytes encoded, with nothing in front.
[[nodiscard]] StateResult<std::string> draw_random_text(std::size_t count);

}  // namespace ledgrove::desktop
