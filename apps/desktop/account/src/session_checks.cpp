/*
 * Empties secret strings and turns a session reply into a validated record: the desktop-level
 * check judges the reply, its error is mapped to an account code, and the match variant first
 * compares the reply with values the caller holds.
 */
#include "ledgrove/account/session_checks.hpp"

#include <cstddef>

#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::desktop::account {

void wipe(std::string& secret) noexcept {
  // The whole allocation: a text that was once longer keeps bytes past its end.
  platform::secure_zero(secret.data(), secret.capacity());
  // Zeroing leaves the length as it was, so without this the caller would still see a text of zero
  // bytes.
  secret.clear();
}

std::expected<ValidatedSession, AccountCode> check_session_identity(const wire::SessionResponse& reply,
                                                                    std::int64_t now_unix_ms) {
  auto checked = desktop::check_session_identity(reply, instant_from_millis(now_unix_ms));
  if (!checked) {
    return std::unexpected(checked.error() == StateCode::RootInvalid ? AccountCode::RootInvalid
                                                                     : AccountCode::SessionLookupInvalid);
  }
  // The state's check has accepted the text, so it parses.
  const std::int64_t expiry = *parse_expiry_timestamp(reply.expires_at);
  return ValidatedSession{checked->user_id, checked->root,       checked->role, checked->installation_id,
                          checked->generation, reply.expires_at, expiry};
}

std::expected<ValidatedSession, AccountCode> check_session_match(const wire::SessionResponse& reply,
                                                                 std::string_view root,
                                                                 std::string_view consume_expires_at,
                                                                 std::int64_t now_unix_ms) {
  // The expiry is compared as text, so one instant written as "00:00:00Z" and as "00:00:00.000Z"
  // does not match.
  if (reply.root != root || reply.expires_at != consume_expires_at)
    return std::unexpected(AccountCode::SessionLookupInvalid);
  return check_session_identity(reply, now_unix_ms);
}

}  // namespace ledgrove::desktop::account
