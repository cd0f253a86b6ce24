#pragma once
// The error codes the desktop state answers. A code's text is what the command layer and the
// local API hand on; the number is only this table's index.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace ledgrove::desktop {

enum class StateCode : std::uint8_t {
  SessionRequired = 0,
  SessionUnavailable = 1,
  SessionLoginStale = 2,
  LoginInProgress = 3,
  LoginUnavailable = 4,
  LocalReadRootMismatch = 5,
  LocalReadIdentityRequired = 6,
  LocalReadIdentityUnavailable = 7,
  LocalReadIdentityRestoreFailed = 8,
  LocalReadIdentityPersistFailed = 9,
  LocalReadIdentityInvalid = 10,
  RootInvalid = 11,
  SessionPersistUnavailable = 12,
  SessionPersistFailed = 13,
  SessionPersistInvalid = 14,
  SessionRestoreUnavailable = 15,
  SessionRestoreFailed = 16,
  SessionLookupInvalid = 17,
  InputNameInvalid = 18,
  InputStoreUnavailable = 19,
  InputStoreFull = 20,
  InputHandleUnknown = 21,
  InputUnreadable = 22,
  InputTooLarge = 23,
  PreflightCacheUnavailable = 24,
  LocalApiUnavailable = 25,
  LocalApiAlreadyEnabled = 26,
  ApiTokenUnknown = 27,
  ApiTokenRequestInvalid = 28,
  ApiTokenRegistryUnavailable = 29,
  ExportDestinationUnavailable = 30,
  RandomUnavailable = 31,
};

inline constexpr std::size_t kStateCodeCount = 32;

// "SESSION_REQUIRED", "SESSION_UNAVAILABLE", ...
[[nodiscard]] std::string_view to_text(StateCode code) noexcept;
// Exact, case-sensitive recognition of a code's text.
[[nodiscard]] std::optional<StateCode> state_code_from_text(std::string_view text) noexcept;

template <class T>
using StateResult = std::expected<T, StateCode>;

}  // namespace ledgrove::desktop
