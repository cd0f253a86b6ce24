/*
 * Lets the account code work on the desktop state's session through its own types. Sessions are
 * converted in both directions, with the expiry as text on the account side and as an instant on
 * the state's side. A sign-in takes the login attempt first, stores its session under it and
 * releases it afterwards; the epoch ties the three calls together, and a mutex guards the held
 * attempt.
 */
#include "ledgrove/account/desktop_state_port.hpp"

#include "ledgrove/account/session_checks.hpp"

namespace ledgrove::desktop::account {
namespace {

// The account form of a session back into the state's, for the comparisons the state makes.
desktop::SessionWithToken state_session(const SessionWithToken& session) {
  // An expiry that does not parse becomes a default Instant instead of an error, since this
  // conversion has no way to report one.
  const auto expiry = parse_expiry_timestamp(session.expires_at);
  return desktop::SessionWithToken{
      .token = BearerToken(session.token),
      .root = session.root,
      .installation_id = session.installation_id,
      .expires_at = expiry ? instant_from_millis(*expiry) : Instant{},
      .generation = session.generation,
  };
}

}  // namespace

// The codes are matched by text, not by number; a state code without an account code of the same
// spelling becomes the caller's fallback.
AccountCode account_code(StateCode code, AccountCode fallback) noexcept {
  return account_code_from_text(to_text(code)).value_or(fallback);
}

SessionWithToken account_session(const desktop::SessionWithToken& session) {
  return SessionWithToken(std::string(session.token.text()), session.root, session.installation_id,
                          format_expiry_timestamp(session.expires_at), session.generation);
}

std::expected<SessionWithToken, AccountCode> DesktopStateAccount::current_session() {
  auto session = state_->current_session();
  if (!session) return std::unexpected(account_code(session.error(), AccountCode::SessionUnavailable));
  return account_session(*session);
}

void DesktopStateAccount::clear_session_if_current(const SessionWithToken& session) {
  (void)state_->clear_session_if_current(state_session(session));
}

// The caller gets just the epoch; the state's attempt object stays in attempt_ until
// release_login_attempt is called with that epoch.
std::expected<LoginAttempt, AccountCode> DesktopStateAccount::login_in_progress_flag() {
  auto attempt = state_->login_in_progress_flag();
  if (!attempt) return std::unexpected(account_code(attempt.error(), AccountCode::LoginUnavailable));
  std::lock_guard lock(attempt_mutex_);
  // The state's flag admits one attempt at a time, so nothing is held here already.
  const std::uint64_t epoch = attempt->epoch();
  attempt_.emplace(std::move(*attempt));
  return LoginAttempt{epoch};
}

// An epoch other than the held one is ignored, so a late release cannot end a newer attempt.
void DesktopStateAccount::release_login_attempt(const LoginAttempt& attempt) {
  std::lock_guard lock(attempt_mutex_);
  if (attempt_ && attempt_->epoch() == attempt.epoch) attempt_.reset();
}

std::expected<void, AccountCode> DesktopStateAccount::store_session(const LoginAttempt& attempt,
                                                                    const ValidatedSession& session,
                                                                    std::string&& token) {
  BearerToken bearer(token);
  // Wiped before the checks below, so this also happens when the attempt is stale or the state
  // refuses the session.
  wipe(token);
  DesktopSession record{
      .user_id = session.user_id,
      .root = session.root,
      .installation_id = session.installation_id,
      .expires_at = instant_from_millis(session.expires_at_ms),
      .generation = session.generation,
      .role = session.role,
  };
  // The lock is held across the state's call, because release_login_attempt on another thread
  // could otherwise destroy the attempt while it is in use.
  std::lock_guard lock(attempt_mutex_);
  if (!attempt_ || attempt_->epoch() != attempt.epoch) return std::unexpected(AccountCode::SessionLoginStale);
  auto stored = state_->store_session(*attempt_, std::move(record), std::move(bearer));
  if (!stored) return std::unexpected(account_code(stored.error(), AccountCode::SessionPersistFailed));
  return {};
}

std::expected<ActivitySessionSource::Snapshot, AccountCode> DesktopStateAccount::session_snapshot() {
  auto snapshot = state_->session_snapshot();
  if (!snapshot) return std::unexpected(account_code(snapshot.error(), AccountCode::SessionUnavailable));
  return Snapshot{account_session(snapshot->session), snapshot->record.user_id, snapshot->epoch};
}

std::expected<void, AccountCode> DesktopStateAccount::activity_session(std::string_view root, std::uint64_t epoch) {
  auto checked = state_->activity_session(root, epoch);
  if (!checked) return std::unexpected(account_code(checked.error(), AccountCode::SessionRequired));
  return {};
}

std::expected<void, AccountCode> DesktopStateAccount::clear_session_state() {
  auto cleared = state_->clear_session_state();
  if (!cleared) return std::unexpected(account_code(cleared.error(), AccountCode::SessionUnavailable));
  return {};
}

}  // namespace ledgrove::desktop::account
