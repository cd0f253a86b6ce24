#pragma once
// The error codes of the account and service client. A code's text is what the command layer
// hands to the web interface.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ledgrove::desktop::account {

enum class AccountCode : std::uint8_t {
  AccountOriginInvalid = 0,
  ControlClientInvalid,
  ControlUrlInvalid,
  SessionLookupFailed,
  SessionLookupRejected,
  SessionLookupInvalid,
  HttpClientUnavailable,
  RootInvalid,
  LoginInProgress,
  LoginUnavailable,
  CallbackBindFailed,
  KeyEncodingFailed,
  PkceInvalid,
  LoginBeginFailed,
  LoginBeginRejected,
  LoginBeginInvalid,
  ApprovalUrlInvalid,
  LoginProofFailed,
  LoginProofRejected,
  BrowserOpenFailed,
  CallbackTimeout,
  CallbackAcceptFailed,
  LoginConsumeFailed,
  LoginConsumeRejected,
  LoginConsumeInvalid,
  SessionRequired,
  SessionUnavailable,
  SessionLoginStale,
  SessionPersistInvalid,
  LocalReadIdentityInvalid,
  LocalReadIdentityUnavailable,
  ActivityConsentInvalid,
  ActivityConsentUnavailable,
  ActivitySessionRequired,
  TestimonialInProgress,
  TestimonialConsentRequired,
  TestimonialInvalidDisplayName,
  TestimonialInvalidRole,
  TestimonialInvalidCompany,
  TestimonialInvalidText,
  TestimonialInvalidRating,
  TestimonialSessionRequired,
  TestimonialConfigUnavailable,
  TestimonialUnavailable,
  TestimonialInvalid,
  TestimonialSessionExpired,
  TestimonialTooLarge,
  TestimonialRateLimited,
  // The desktop state's own codes that a sign-in, a logout or a session read can pass on.
  SessionPersistUnavailable,
  SessionPersistFailed,
  SessionRestoreUnavailable,
  SessionRestoreFailed,
  LocalReadIdentityPersistFailed,
  LocalReadIdentityRequired,
};

// "ACCOUNT_ORIGIN_INVALID", ...
[[nodiscard]] std::string_view to_text(AccountCode code) noexcept;
// Exact, case-sensitive reverse look-up.
[[nodiscard]] std::optional<AccountCode> account_code_from_text(std::string_view text) noexcept;

}  // namespace ledgrove::desktop::account
