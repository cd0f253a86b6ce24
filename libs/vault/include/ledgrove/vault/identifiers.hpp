#pragma once
// The store's own rules for the names it keeps.

#include <string_view>

namespace ledgrove::vault {

inline constexpr std::size_t kMaxStoreIdBytes = 128;

// 1 to 128 bytes, each an ASCII letter, digit, "-", ".", ":" or "_", in any position.
[[nodiscard]] bool is_valid_store_id(std::string_view text) noexcept;

// The run ids a lease file may be named by: 1 to 128 ASCII letters, digits and "-" (so the
// lease name can never leave the workspace folder or hide behind a dot segment).
[[nodiscard]] bool is_valid_lease_run_id(std::string_view text) noexcept;

// A managed input's name relative to the workspace: one or more segments separated by "/", none
// of them empty, "." or "..", and no leading "/". A backslash, a ":" (drive letters, alternate
// data streams) and NUL are refused wherever they stand, so the name means the same file on
// every system that later opens it.
[[nodiscard]] bool is_valid_relative_name(std::string_view text) noexcept;

}  // namespace ledgrove::vault
