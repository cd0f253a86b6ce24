#pragma once
// The 32 raw bytes that key a workspace database or a portable backup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ledgrove::vault {

inline constexpr std::size_t kKeyBytes = 32;
using WorkspaceKey = std::array<std::uint8_t, kKeyBytes>;
using KeyView = std::span<const std::uint8_t, kKeyBytes>;

}  // namespace ledgrove::vault
