#pragma once
// The control service's answers as the desktop program reads them: opening a device approval,
// consuming an approved login, the session lookup, and the error body of a run-event request.
// Each record is read from the whole answer body; every member is required, none takes null, an
// undeclared or repeated member fails. Only shapes and kinds are checked here; the account client
// checks the values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

// The role of a signed-in account.
enum class AccountRole : std::uint8_t { Owner = 0, Operator = 1 };
[[nodiscard]] std::string_view spelling(AccountRole role) noexcept;  // "owner", "operator"

struct BeginResponse {
  std::string attempt_id;
  std::string nonce;
  std::string state;
  std::string approval_url;
  friend bool operator==(const BeginResponse&, const BeginResponse&) = default;
};

// `token` is the new session's bearer token: its bytes are zeroed whenever this record lets go
// of them (replaced or destroyed), and the reader zeroes the copies it made on the way.
struct ConsumeResponse {
  std::string token;
  std::string expires_at;

  ConsumeResponse() = default;
  ConsumeResponse(std::string token_, std::string expires_at_)
      : token(std::move(token_)), expires_at(std::move(expires_at_)) {}
  ConsumeResponse(const ConsumeResponse&) = default;
  ConsumeResponse(ConsumeResponse&&) noexcept = default;
  ConsumeResponse& operator=(const ConsumeResponse& other);
  ConsumeResponse& operator=(ConsumeResponse&& other) noexcept;
  ~ConsumeResponse();
  friend bool operator==(const ConsumeResponse&, const ConsumeResponse&) = default;
};

struct SessionResponse {
  std::string actor_id;
  std::string root;
  AccountRole role = AccountRole::Owner;
  std::string installation_id;
  std::uint32_t generation = 0;
  std::string expires_at;
  friend bool operator==(const SessionResponse&, const SessionResponse&) = default;
};

[[nodiscard]] WireResult<BeginResponse> parse_begin_response(std::string_view body);
[[nodiscard]] WireResult<ConsumeResponse> parse_consume_response(std::string_view body);
[[nodiscard]] WireResult<SessionResponse> parse_session_response(std::string_view body);

// The `code` text of a run-event error body, read in ordinary mode (a repeated key keeps its last
// value, other members are ignored). No code for a body that is not JSON, not an object, has no
// `code`, or whose `code` is not a text.
[[nodiscard]] std::optional<std::string> run_event_error_code(std::string_view body);

}  // namespace ledgrove::desktop::wire
