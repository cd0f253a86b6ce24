#pragma once
// What the account client needs of the desktop state: the signed-in session and its token, the
// sign-in epoch and the login-in-progress flag. The desktop state implements these; the account
// code knows nothing else of it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ledgrove/account/codes.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"

namespace ledgrove::desktop::account {

// Overwrites a secret text's bytes, over its whole allocation, before it is emptied.
void wipe(std::string& secret) noexcept;

// The signed-in session with its bearer token; the copy of the token is wiped when it is
// released or replaced.
struct SessionWithToken {
  std::string token;
  std::string root;
  std::string installation_id;
  std::string expires_at;
  std::uint32_t generation = 0;

  SessionWithToken() = default;
  SessionWithToken(std::string token_, std::string root_, std::string installation_id_, std::string expires_at_,
                   std::uint32_t generation_)
      : token(std::move(token_)),
        root(std::move(root_)),
        installation_id(std::move(installation_id_)),
        expires_at(std::move(expires_at_)),
        generation(generation_) {}
  SessionWithToken(const SessionWithToken&) = default;
  SessionWithToken(SessionWithToken&&) noexcept = default;
  SessionWithToken& operator=(const SessionWithToken& other) {
    if (this != &other) {
      wipe(token);  // the copy below may reuse or release the old allocation
      token = other.token;
      copy_rest(other);
    }
    return *this;
  }
  SessionWithToken& operator=(SessionWithToken&& other) noexcept {
    if (this != &other) {
      wipe(token);
      token = std::move(other.token);
      root = std::move(other.root);
      installation_id = std::move(other.installation_id);
      expires_at = std::move(other.expires_at);
      generation = other.generation;
    }
    return *this;
  }
  ~SessionWithToken() { wipe(token); }

 private:
  void copy_rest(const SessionWithToken& other) {
    root = other.root;
    installation_id = other.installation_id;
    expires_at = other.expires_at;
    generation = other.generation;
  }
};

// A session the service described and the sign-in checked, handed to the state to keep.
struct ValidatedSession {
  std::string user_id;
  std::string root;
  wire::AccountRole role = wire::AccountRole::Owner;
  std::string installation_id;
  std::uint32_t generation = 0;
  std::string expires_at;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const ValidatedSession&, const ValidatedSession&) = default;
};

// The token of a running sign-in: the sign-in epoch read when it began.
struct LoginAttempt {
  std::uint64_t epoch = 0;
};

// The session reads and the 401 clearing that run-event delivery and the service calls use.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // SessionRequired or SessionUnavailable when there is no valid session with a token.
  [[nodiscard]] virtual std::expected<SessionWithToken, AccountCode> current_session() = 0;
  // Drops the stored session only when it is still `session` (token compared in constant time).
  virtual void clear_session_if_current(const SessionWithToken& session) = 0;
};

// The sign-in's part of the state.
class LoginSessionSink {
 public:
  virtual ~LoginSessionSink() = default;
  // LoginInProgress while another sign-in runs, LoginUnavailable when the flag cannot be read.
  [[nodiscard]] virtual std::expected<LoginAttempt, AccountCode> login_in_progress_flag() = 0;
  virtual void release_login_attempt(const LoginAttempt& attempt) = 0;
  // Adopts the session (SessionLoginStale when the epoch moved since the attempt began, and the
  // state's other persistence codes). The token is the sink's to keep or wipe.
  [[nodiscard]] virtual std::expected<void, AccountCode> store_session(const LoginAttempt& attempt,
                                                                       const ValidatedSession& session,
                                                                       std::string&& token) = 0;
};

}  // namespace ledgrove::desktop::account
