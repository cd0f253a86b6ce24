/*
 * Converts session codes to their texts and back through one table, so the enum's order and the
 * table's order must stay the same.
 */
#include "ledgrove/desktop/session/codes.hpp"

#include <array>

namespace ledgrove::desktop::session {
namespace {

// Indexed by the code's number.
constexpr std::array<std::string_view, kSessionCodeCount> kCodeTexts = {
    "INVALID_MAPPING_REQUEST",
    "UNSUPPORTED_FORMAT",
    "PREFLIGHT_FAILED",
    "IMPORT_PARSER_PANIC",
    "SOURCES_NOT_READY",
    "FLOW_INCOMPLETE",
    "INVALID_BANK_WINDOW",
    "RUN_INPUT_LIMIT",
};

}  // namespace

std::string_view to_text(SessionCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  // A number outside the table falls back to the invalid-request text instead of reading past the
  // end.
  return index < kCodeTexts.size() ? kCodeTexts[index] : std::string_view("INVALID_MAPPING_REQUEST");
}

// Exact, case-sensitive match; an unlisted text gives nullopt.
std::optional<SessionCode> session_code_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i] == text) return static_cast<SessionCode>(i);
  }
  return std::nullopt;
}

}  // namespace ledgrove::desktop::session
