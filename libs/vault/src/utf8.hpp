#pragma once
// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).

#include <string_view>

namespace ledgrove::vault::detail {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace ledgrove::vault::detail
