/*
 * Maps each desktop error code to its own text and to the code and status that are shown publicly,
 * all from one constant table. A code's number is its row, so lookups by code index the table and
 * lookups by text search it. Whatever the table does not know ends in the same fallback answer, so
 * callers get a usable result without an error path.
 */
#include "ledgrove/desktop/wire/desktop_codes.hpp"

#include <array>

namespace ledgrove::desktop::wire {
namespace {

// Also the public code of MALFORMED_REQUEST, which keeps its own status 400, so this text alone
// does not tell the two cases apart.
constexpr std::string_view kFallbackCode = "REQUEST_REJECTED";
constexpr std::uint16_t kFallbackStatus = 422;

// text is the name used by to_text and desktop_code_from_text; public_code and status are what
// public_error answers. The first two differ only where the precise reason is not shown.
struct CodeRow {
  std::string_view text;
  std::string_view public_code;
  std::uint16_t status;
};

// Indexed by the code's number.
constexpr std::array<CodeRow, kDesktopCodeCount> kCodeRows = {{
    {"INVALID_RUN_ID", "INVALID_RUN_ID", 400},
    {"IDEMPOTENCY_KEY_REQUIRED", "IDEMPOTENCY_KEY_REQUIRED", 400},
    {"IDEMPOTENCY_KEY_INVALID", "IDEMPOTENCY_KEY_INVALID", 400},
    {"MALFORMED_REQUEST", "REQUEST_REJECTED", 400},
    {"SESSION_REQUIRED", "SESSION_REQUIRED", 403},
    {"SCOPE_REQUIRED", "SCOPE_REQUIRED", 403},
    {"LOCAL_READ_IDENTITY_REQUIRED", "LOCAL_READ_IDENTITY_REQUIRED", 403},
    {"LOCAL_READ_ROOT_MISMATCH", "LOCAL_READ_ROOT_MISMATCH", 403},
    {"RUN_NOT_FOUND", "RUN_NOT_FOUND", 404},
    {"RUN_BUSY", "RUN_BUSY", 409},
    {"RUN_ALREADY_PREPARED", "RUN_ALREADY_PREPARED", 409},
    {"RUN_START_STATE_INVALID", "RUN_START_STATE_INVALID", 409},
    {"IDEMPOTENCY_KEY_CONFLICT", "IDEMPOTENCY_KEY_CONFLICT", 409},
    {"IDEMPOTENCY_CAPACITY_EXCEEDED", "IDEMPOTENCY_CAPACITY_EXCEEDED", 409},
    {"INVALID_REQUEST", "INVALID_REQUEST", 422},
    {"INVALID_MAPPING_REQUEST", "INVALID_MAPPING_REQUEST", 422},
    {"INVALID_RESULT_PAGE_REQUEST", "INVALID_RESULT_PAGE_REQUEST", 422},
    {"BANK_WINDOW_REQUIRED", "BANK_WINDOW_REQUIRED", 422},
    {"INVALID_BANK_WINDOW", "INVALID_BANK_WINDOW", 422},
    {"SOURCES_NOT_READY", "SOURCES_NOT_READY", 422},
    {"FLOW_INCOMPLETE", "FLOW_INCOMPLETE", 422},
    {"RUN_INPUT_LIMIT", "RUN_INPUT_LIMIT", 422},
    {"INPUT_TOO_LARGE", "INPUT_TOO_LARGE", 422},
    {"INPUT_HANDLE_UNKNOWN", "INPUT_HANDLE_UNKNOWN", 422},
    {"UNSUPPORTED_FORMAT", "UNSUPPORTED_FORMAT", 422},
    {"ACCOUNT_CONFIRMATION_REQUIRED", "ACCOUNT_CONFIRMATION_REQUIRED", 422},
    {"LAYOUT_CHANGED", "LAYOUT_CHANGED", 422},
    {"LEGACY_EXCEL_UNSUPPORTED", "LEGACY_EXCEL_UNSUPPORTED", 422},
    {"LEGACY_OR_PROTECTED_EXCEL_UNSUPPORTED", "LEGACY_OR_PROTECTED_EXCEL_UNSUPPORTED", 422},
    {"IMPORT_PARSER_PANIC", "IMPORT_PARSER_PANIC", 422},
    {"LOCAL_RESULT_BUSY", "LOCAL_RESULT_BUSY", 422},
    {"LOCAL_RESULT_UNAVAILABLE", "LOCAL_RESULT_UNAVAILABLE", 422},
    {"LOCAL_RESULT_INVALID", "LOCAL_RESULT_INVALID", 422},
    {"EXPORT_DESTINATION_UNAVAILABLE", "EXPORT_DESTINATION_UNAVAILABLE", 422},
    {"EXPORT_DESTINATION_EXISTS", "EXPORT_DESTINATION_EXISTS", 422},
    {"EXPORT_INCOMPLETE_OR_INVALID", "EXPORT_INCOMPLETE_OR_INVALID", 422},
    {"EXPORT_SYNC_FAILED", "EXPORT_SYNC_FAILED", 422},
    {"CONTROL_UNAVAILABLE", "CONTROL_UNAVAILABLE", 503},
    {"PREFLIGHT_TASK_FAILED", "PREFLIGHT_TASK_FAILED", 503},
    {"EXPORT_PUBLICATION_FAILED", "EXPORT_PUBLICATION_FAILED", 503},
    // Not public: answered as the fallback.
    {"SESSION_UNAVAILABLE", kFallbackCode, kFallbackStatus},
    {"LOCAL_READ_IDENTITY_UNAVAILABLE", kFallbackCode, kFallbackStatus},
    {"INPUT_STORE_FULL", kFallbackCode, kFallbackStatus},
    {"RUN_START_PERSISTENCE_FAILED", kFallbackCode, kFallbackStatus},
}};

}  // namespace

// A number past the table gives the fallback text. That text is not in the text column, so
// desktop_code_from_text does not turn it back into a code.
std::string_view to_text(DesktopCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeRows.size() ? kCodeRows[index].text : kFallbackCode;
}

// Compares exactly, case included, and against the text column only. The row found is the code's
// number, which is why the rows must stay in the order of the enum.
std::optional<DesktopCode> desktop_code_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kCodeRows.size(); ++i) {
    if (kCodeRows[i].text == text) return static_cast<DesktopCode>(i);
  }
  return std::nullopt;
}

// RUN_BUSY, for example, gives RUN_BUSY with 409, while INPUT_STORE_FULL gives REQUEST_REJECTED
// with 422, the same as a number outside the table.
PublicError public_error(DesktopCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  if (index >= kCodeRows.size()) return {kFallbackCode, kFallbackStatus};
  return {kCodeRows[index].public_code, kCodeRows[index].status};
}

// Takes the internal text, not the public one: MALFORMED_REQUEST gives status 400, but
// REQUEST_REJECTED is unknown here and gives 422.
PublicError public_error_for_code(std::string_view code) noexcept {
  const std::optional<DesktopCode> known = desktop_code_from_text(code);
  return known ? public_error(*known) : PublicError{kFallbackCode, kFallbackStatus};
}

}  // namespace ledgrove::desktop::wire
