#pragma once
// The checks that turn a session the control service describes into one the program keeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"

namespace ledgrove::desktop::account {

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] bool check_token_shape(std::string_view token) noexcept;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, a real Gregorian date, not before 1970: milliseconds since
// the Unix epoch.
[[nodiscard]] std::optional<std::int64_t> parse_expiry_timestamp(std::string_view text) noexcept;

// 8 characters of A-Z and 0-9.
[[nodiscard]] bool check_root(std::string_view root) noexcept;

// 36 characters: "-" at 8, 13, 18 and 23, a hexadecimal digit of either case elsewhere.
[[nodiscard]] bool is_uuid_text(std::string_view text) noexcept;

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
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace ledgrove::desktop::account
