#pragma once
// The signed-in session as the desktop keeps it, its bearer token, and the checks that turn a
// session the control service describes into one the desktop keeps.
//
// Bearer token: exactly 43 characters of "A"-"Z", "a"-"z", "0"-"9", "-", "_".
// Expiry timestamp: exactly 24 characters "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC), digits only in the
// fields, month 1-12, day within the month of the Gregorian calendar, hour 0-23, minute and
// second 0-59, not before 1970-01-01T00:00:00.000Z; its value is milliseconds since 1970.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/state/codes.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/local_read_identity.hpp"

namespace ledgrove::desktop {

using Instant = std::chrono::system_clock::time_point;
// The wall clock the state judges expiry by; the system clock unless a test sets another.
using WallClock = std::function<Instant()>;

inline constexpr std::size_t kBearerTokenLength = 43;
inline constexpr std::size_t kExpiryTimestampLength = 24;
inline constexpr std::size_t kMaxActorIdBytes = 128;
inline constexpr std::size_t kInstallationUuidLength = 36;

// A bearer token's bytes, overwritten with zeros when the value is cleared, replaced or
// released. Copies are explicit (`copy`), so each copy is one more buffer that zeroes itself.
class BearerToken {
 public:
  BearerToken() = default;
  explicit BearerToken(std::string_view text);
  explicit BearerToken(platform::SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}
  BearerToken(BearerToken&&) noexcept = default;
  BearerToken& operator=(BearerToken&&) noexcept = default;
  BearerToken(const BearerToken&) = delete;
  BearerToken& operator=(const BearerToken&) = delete;

  [[nodiscard]] BearerToken copy() const;
  [[nodiscard]] std::string_view text() const noexcept;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  void clear() noexcept { bytes_.clear(); }

 private:
  platform::SecretBytes bytes_;
};

// Whether the texts are equal, in a time that depends only on their lengths: the exclusive-or
// of the lengths and of every byte pair over the shorter length, compared with zero at the end.
[[nodiscard]] bool same_token(std::string_view a, std::string_view b) noexcept;

// The session record: the signed-in session without its token. Also the validated session the
// checks below hand to the state.
struct DesktopSession {
  std::string user_id;
  std::string root;
  std::string installation_id;
  Instant expires_at;
  std::uint32_t generation = 0;
  wire::AccountRole role = wire::AccountRole::Owner;
  friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

// What the reads that need the token hand out.
struct SessionWithToken {
  BearerToken token;
  std::string root;
  std::string installation_id;
  Instant expires_at;
  std::uint32_t generation = 0;
};

struct SessionSnapshot {
  SessionWithToken session;
  std::uint64_t epoch = 0;
  DesktopSession record;
};

// --- checks ------------------------------------------------------------------------------------

[[nodiscard]] bool check_token_shape(std::string_view token) noexcept;

// A textual UUID: 36 characters, "-" exactly at 8, 13, 18 and 23, a hexadecimal digit of either
// case everywhere else.
[[nodiscard]] bool is_textual_uuid(std::string_view text) noexcept;

// The instant `millis` milliseconds after 1970; beyond the clock's range, its last instant.
[[nodiscard]] Instant instant_from_millis(std::int64_t millis) noexcept;

// Milliseconds since 1970, or nothing for any text that breaks the rule above.
[[nodiscard]] std::optional<std::int64_t> parse_expiry_timestamp(std::string_view text) noexcept;

// The instant's text under the rule above, milliseconds rounded down; the inverse of
// parse_expiry_timestamp with instant_from_millis for every instant from 1970 on.
[[nodiscard]] std::string format_expiry_timestamp(Instant instant);

// Accepts a lookup reply in this order: `root` a company root (else ROOT_INVALID); `actorId` 1 to
// 128 bytes; `installationId` a textual UUID (hexadecimal of either case, "-" exactly at 8, 13,
// 18, 23); `generation` not 0; `expiresAt` a valid timestamp later than `now`. A failure of the
// last four is SESSION_LOOKUP_INVALID.
[[nodiscard]] StateResult<DesktopSession> check_session_identity(const wire::SessionResponse& reply, Instant now);

// The identity a validated session reads local results under: ROOT_INVALID for a root that is
// not a company root, LOCAL_READ_IDENTITY_INVALID when the identity's own rules refuse it.
[[nodiscard]] StateResult<vault::LocalReadIdentity> build_local_read_identity(const DesktopSession& session);

}  // namespace ledgrove::desktop
