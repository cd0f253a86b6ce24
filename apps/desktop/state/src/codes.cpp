/*
 * Translates state codes to their texts and back through one table, in which a text's position is
 * its code's number. Reordering or inserting entries therefore has to go together with the
 * numbering of the codes. A surplus entry does not compile, but a missing one just leaves an empty
 * text at the end.
 */
#include "ledgrove/desktop/state/codes.hpp"

#include <array>
#include <cstddef>

namespace ledgrove::desktop {
namespace {

// Indexed by the code's number.
constexpr std::array<std::string_view, kStateCodeCount> kCodeTexts = {
    "SESSION_REQUIRED",
    "SESSION_UNAVAILABLE",
    "SESSION_LOGIN_STALE",
    "LOGIN_IN_PROGRESS",
    "LOGIN_UNAVAILABLE",
    "LOCAL_READ_ROOT_MISMATCH",
    "LOCAL_READ_IDENTITY_REQUIRED",
    "LOCAL_READ_IDENTITY_UNAVAILABLE",
    "LOCAL_READ_IDENTITY_RESTORE_FAILED",
    "LOCAL_READ_IDENTITY_PERSIST_FAILED",
    "LOCAL_READ_IDENTITY_INVALID",
    "ROOT_INVALID",
    "SESSION_PERSIST_UNAVAILABLE",
    "SESSION_PERSIST_FAILED",
    "SESSION_PERSIST_INVALID",
    "SESSION_RESTORE_UNAVAILABLE",
    "SESSION_RESTORE_FAILED",
    "SESSION_LOOKUP_INVALID",
    "INPUT_NAME_INVALID",
    "INPUT_STORE_UNAVAILABLE",
    "INPUT_STORE_FULL",
    "INPUT_HANDLE_UNKNOWN",
    "INPUT_UNREADABLE",
    "INPUT_TOO_LARGE",
    "PREFLIGHT_CACHE_UNAVAILABLE",
    "LOCAL_API_UNAVAILABLE",
    "LOCAL_API_ALREADY_ENABLED",
    "API_TOKEN_UNKNOWN",
    "API_TOKEN_REQUEST_INVALID",
    "API_TOKEN_REGISTRY_UNAVAILABLE",
    "EXPORT_DESTINATION_UNAVAILABLE",
    "RANDOM_UNAVAILABLE",
};

}  // namespace

std::string_view to_text(StateCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  // A number outside the table gets a valid text instead of reading past the end.
  return index < kCodeTexts.size() ? kCodeTexts[index] : std::string_view("SESSION_UNAVAILABLE");
}

std::optional<StateCode> state_code_from_text(std::string_view text) noexcept {
  // The match is exact, including case, and the position found is cast straight back to the code.
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i] == text) return static_cast<StateCode>(i);
  }
  return std::nullopt;
}

}  // namespace ledgrove::desktop
