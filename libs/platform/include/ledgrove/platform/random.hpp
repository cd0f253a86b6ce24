#pragma once
// The operating system's random generator (getrandom), for keys and nonces.

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace ledgrove::platform {

// Fills every byte, repeating short and interrupted reads; fails only when the kernel refuses.
[[nodiscard]] std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> bytes) noexcept;

}  // namespace ledgrove::platform
