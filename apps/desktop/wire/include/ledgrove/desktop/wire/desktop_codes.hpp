#pragma once
// The desktop program's error codes, one row each: the code's text, what a local API caller is
// told of it (the public code) and the HTTP status of that answer. The command layer rejects
// with the text; the local API answers the public code and the status.
//
// Every public code but one is the code itself: "MALFORMED_REQUEST" is answered as
// "REQUEST_REJECTED" with 400. A code without a public row, and any text that is no code, is
// answered as "REQUEST_REJECTED" with 422. The statuses the table gives are 400, 403, 404, 409,
// 422 and 503; 401, 405, 413 and 426 come only from the server, the request guard and the
// router, which answer their own refusals without this table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ledgrove::desktop::wire {

enum class DesktopCode : std::uint8_t {
  InvalidRunId = 0,
  IdempotencyKeyRequired = 1,
  IdempotencyKeyInvalid = 2,
  MalformedRequest = 3,
  SessionRequired = 4,
  ScopeRequired = 5,
  LocalReadIdentityRequired = 6,
  LocalReadRootMismatch = 7,
  RunNotFound = 8,
  RunBusy = 9,
  RunAlreadyPrepared = 10,
  RunStartStateInvalid = 11,
  IdempotencyKeyConflict = 12,
  IdempotencyCapacityExceeded = 13,
  InvalidRequest = 14,
  InvalidMappingRequest = 15,
  InvalidResultPageRequest = 16,
  BankWindowRequired = 17,
  InvalidBankWindow = 18,
  SourcesNotReady = 19,
  FlowIncomplete = 20,
  RunInputLimit = 21,
  InputTooLarge = 22,
  InputHandleUnknown = 23,
  UnsupportedFormat = 24,
  AccountConfirmationRequired = 25,
  LayoutChanged = 26,
  LegacyExcelUnsupported = 27,
  LegacyOrProtectedExcelUnsupported = 28,
  ImportParserPanic = 29,
  LocalResultBusy = 30,
  LocalResultUnavailable = 31,
  LocalResultInvalid = 32,
  ExportDestinationUnavailable = 33,
  ExportDestinationExists = 34,
  ExportIncompleteOrInvalid = 35,
  ExportSyncFailed = 36,
  ControlUnavailable = 37,
  PreflightTaskFailed = 38,
  ExportPublicationFailed = 39,
  // Codes of the desktop program that never reach a local API caller under their own name.
  SessionUnavailable = 40,
  LocalReadIdentityUnavailable = 41,
  InputStoreFull = 42,
  RunStartPersistenceFailed = 43,
};

inline constexpr std::size_t kDesktopCodeCount = 44;

struct PublicError {
  std::string_view code;
  std::uint16_t status = 0;
  friend bool operator==(const PublicError&, const PublicError&) = default;
};

// "INVALID_RUN_ID", ...: the code's text.
[[nodiscard]] std::string_view to_text(DesktopCode code) noexcept;
// Exact, case-sensitive recognition of a code's text (no trimming, no prefix).
[[nodiscard]] std::optional<DesktopCode> desktop_code_from_text(std::string_view text) noexcept;
// What a local API caller is answered for the code.
[[nodiscard]] PublicError public_error(DesktopCode code) noexcept;
// The same for a code's text as an inner layer hands it over: the row of exactly that text, else
// "REQUEST_REJECTED" with 422. Pure: no state, no allocation, any thread.
[[nodiscard]] PublicError public_error_for_code(std::string_view code) noexcept;

}  // namespace ledgrove::desktop::wire
