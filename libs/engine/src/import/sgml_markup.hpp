#pragma once
// Searches of an SGML statement's text that ignore ASCII case.

#include <array>
#include <cstddef>
#include <string_view>

namespace ledgrove::engine {

// Markup that declares or brings in something to expand; a statement holding any of it is refused.
inline constexpr std::array<std::string_view, 3> kForbiddenSgmlMarkup{"<!DOCTYPE", "<!ENTITY", "<?XML"};

// Position of `needle` (upper case) in `text` compared ignoring ASCII case, or npos.
[[nodiscard]] std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle) noexcept;

// Whether `text` holds any of kForbiddenSgmlMarkup in any case. One pass that stops only at a
// '<', with which each of them begins, instead of one search of the whole text per markup.
[[nodiscard]] bool holds_forbidden_sgml_markup(std::string_view text) noexcept;

}  // namespace ledgrove::engine
