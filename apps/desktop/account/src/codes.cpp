/*
 * Maps account codes to fixed texts and back through one table. The numeric value of a code is its
 * position in the table, so the order of the texts must follow the order of the enum's values.
 * Going to text is an index lookup and going back a linear search. The desktop state's adapter
 * uses the way back to turn the state's codes into account codes.
 */
#include "ledgrove/account/codes.hpp"

#include <array>
#include <cstddef>

namespace ledgrove::desktop::account {
namespace {

// Indexed by the enum's value; the test checks that every value has its own text.
constexpr std::array<std::string_view, 54> kTexts = {
    "ACCOUNT_ORIGIN_INVALID",
    "CONTROL_CLIENT_INVALID",
    "CONTROL_URL_INVALID",
    "SESSION_LOOKUP_FAILED",
    "SESSION_LOOKUP_REJECTED",
    "SESSION_LOOKUP_INVALID",
    "HTTP_CLIENT_UNAVAILABLE",
    "ROOT_INVALID",
    "LOGIN_IN_PROGRESS",
    "LOGIN_UNAVAILABLE",
    "CALLBACK_BIND_FAILED",
    "KEY_ENCODING_FAILED",
    "PKCE_INVALID",
    "LOGIN_BEGIN_FAILED",
    "LOGIN_BEGIN_REJECTED",
    "LOGIN_BEGIN_INVALID",
    "APPROVAL_URL_INVALID",
    "LOGIN_PROOF_FAILED",
    "LOGIN_PROOF_REJECTED",
    "BROWSER_OPEN_FAILED",
    "CALLBACK_TIMEOUT",
    "CALLBACK_ACCEPT_FAILED",
    "LOGIN_CONSUME_FAILED",
    "LOGIN_CONSUME_REJECTED",
    "LOGIN_CONSUME_INVALID",
    "SESSION_REQUIRED",
    "SESSION_UNAVAILABLE",
    "SESSION_LOGIN_STALE",
    "SESSION_PERSIST_INVALID",
    "LOCAL_READ_IDENTITY_INVALID",
    "LOCAL_READ_IDENTITY_UNAVAILABLE",
    "ACTIVITY_CONSENT_INVALID",
    "ACTIVITY_CONSENT_UNAVAILABLE",
    "ACTIVITY_SESSION_REQUIRED",
    "TESTIMONIAL_IN_PROGRESS",
    "TESTIMONIAL_CONSENT_REQUIRED",
    "TESTIMONIAL_INVALID_DISPLAY_NAME",
    "TESTIMONIAL_INVALID_ROLE",
    "TESTIMONIAL_INVALID_COMPANY",
    "TESTIMONIAL_INVALID_TEXT",
    "TESTIMONIAL_INVALID_RATING",
    "TESTIMONIAL_SESSION_REQUIRED",
    "TESTIMONIAL_CONFIG_UNAVAILABLE",
    "TESTIMONIAL_UNAVAILABLE",
    "TESTIMONIAL_INVALID",
    "TESTIMONIAL_SESSION_EXPIRED",
    "TESTIMONIAL_TOO_LARGE",
    "TESTIMONIAL_RATE_LIMITED",
    "SESSION_PERSIST_UNAVAILABLE",
    "SESSION_PERSIST_FAILED",
    "SESSION_RESTORE_UNAVAILABLE",
    "SESSION_RESTORE_FAILED",
    "LOCAL_READ_IDENTITY_PERSIST_FAILED",
    "LOCAL_READ_IDENTITY_REQUIRED",
};
// The last code has value 53 and the table 54 entries. A code added after it needs its text, the
// larger array size and its own name here.
static_assert(kTexts.size() == static_cast<std::size_t>(AccountCode::LocalReadIdentityRequired) + 1);

}  // namespace

// A value past the table gives a text that is not in it, so account_code_from_text returns nothing
// for that text.
std::string_view to_text(AccountCode code) noexcept {
  auto index = static_cast<std::size_t>(code);
  return index < kTexts.size() ? kTexts[index] : std::string_view("ACCOUNT_CODE_UNKNOWN");
}

// Matches the exact text, case included: "CONTROL_URL_INVALID" sits at index 2 and gives the code
// with value 2.
std::optional<AccountCode> account_code_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == text) return static_cast<AccountCode>(i);
  return std::nullopt;
}

}  // namespace ledgrove::desktop::account
