#pragma once
// The account code's view of the desktop state: the session reads, the sign-in attempt and its
// adoption, the activity senders' reads and the logout, each answered by the one DesktopState
// the whole program shares. The state's codes are passed on under the same texts.

#include <memory>
#include <mutex>
#include <optional>

#include "ledgrove/account/activity.hpp"
#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"

namespace ledgrove::desktop::account {

// The state's code under the same text; `fallback` for a code the account layer never passes on.
[[nodiscard]] AccountCode account_code(StateCode code, AccountCode fallback) noexcept;

// The state's session with its token as the account code carries it (the token copied into a
// buffer that is wiped when the copy goes).
[[nodiscard]] SessionWithToken account_session(const desktop::SessionWithToken& session);

class DesktopStateAccount final : public SessionSource, public LoginSessionSink, public ActivitySessionSource {
 public:
  explicit DesktopStateAccount(std::shared_ptr<DesktopState> state) : state_(std::move(state)) {}

  [[nodiscard]] const std::shared_ptr<DesktopState>& state() const noexcept { return state_; }

  // SessionSource
  std::expected<SessionWithToken, AccountCode> current_session() override;
  void clear_session_if_current(const SessionWithToken& session) override;

  // LoginSessionSink. The state's attempt is kept here from the flag's taking to its release, so
  // the flag is held exactly as long as the sign-in runs.
  std::expected<LoginAttempt, AccountCode> login_in_progress_flag() override;
  void release_login_attempt(const LoginAttempt& attempt) override;
  std::expected<void, AccountCode> store_session(const LoginAttempt& attempt, const ValidatedSession& session,
                                                 std::string&& token) override;

  // ActivitySessionSource
  std::expected<Snapshot, AccountCode> session_snapshot() override;
  std::expected<void, AccountCode> activity_session(std::string_view root, std::uint64_t epoch) override;
  std::expected<void, AccountCode> clear_session_state() override;

 private:
  std::shared_ptr<DesktopState> state_;
  std::mutex attempt_mutex_;
  std::optional<desktop::LoginAttempt> attempt_;
};

}  // namespace ledgrove::desktop::account
