#pragma once
// The checks that turn a session the control service describes into one the program keeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/desktop/state/session.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"
#include "ledgrove/vault/installation_key.hpp"

namespace ledgrove::desktop::account {

// The token, expiry, UUID and identity rules are the desktop state's own: the account code applies
// exactly the rules the state keeps a session by.
using desktop::check_token_shape;
using desktop::parse_expiry_timestamp;

// 8 characters of A-Z and 0-9.
[[nodiscard]] inline bool check_root(std::string_view root) noexcept { return vault::is_valid_company_root(root); }

// 36 characters: "-" at 8, 13, 18 and 23, a hexadecimal digit of either case elsewhere.
[[nodiscard]] inline bool is_uuid_text(std::string_view text) noexcept { return desktop::is_textual_uuid(text); }

// RootInvalid, or SessionLookupInvalid for an actor id outside 1 to 128 bytes, an installation
// id that is not a UUID, generation 0 or an expiry that is invalid or not after `now_unix_ms`.
[[nodiscard]] std::expected<ValidatedSession, AccountCode> check_session_identity(const wire::SessionResponse& reply,
                                                                                  std::int64_t now_unix_ms);

// The sign-in's own test first (root and expiresAt byte for byte), then check_session_identity.
[[nodiscard]] std::expected<ValidatedSession, AccountCode> check_session_match(const wire::SessionResponse& reply,
                                                                               std::string_view root,
                                                                               std::string_view consume_expires_at,
                                                                               std::int64_t now_unix_ms);

// Compares two secrets in time that depends only on their lengths.
[[nodiscard]] inline bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  return desktop::same_token(a, b);
}

}  // namespace ledgrove::desktop::account
