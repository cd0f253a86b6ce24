#include "ledgrove/account/session_checks.hpp"

#include <cstddef>

namespace ledgrove::desktop::account {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

void wipe(std::string& secret) noexcept {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

bool check_token_shape(std::string_view token) noexcept {
  if (token.size() != 43) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_expiry_timestamp(std::string_view t) noexcept {
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != '.' || t[23] != 'Z')
    return std::nullopt;
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2), hour = digits(t, 11, 2),
       minute = digits(t, 14, 2), second = digits(t, 17, 2), millis = digits(t, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12) return std::nullopt;
  int month_days = kDays[*month - 1] + ((*month == 2 && is_leap(*year)) ? 1 : 0);
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  if (*year < 1970) return std::nullopt;
  std::int64_t days = days_from_civil(*year, *month, *day);
  return ((days * 24 + *hour) * 60 + *minute) * 60000 + std::int64_t{*second} * 1000 + *millis;
}

bool check_root(std::string_view root) noexcept {
  if (root.size() != 8) return false;
  for (char c : root)
    if (!((c >= 'A' && c <= 'Z') || is_digit(c))) return false;
  return true;
}

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::expected<ValidatedSession, AccountCode> check_session_identity(const wire::SessionResponse& reply,
                                                                    std::int64_t now_unix_ms) {
  if (!check_root(reply.root)) return std::unexpected(AccountCode::RootInvalid);
  if (reply.actor_id.empty() || reply.actor_id.size() > 128) return std::unexpected(AccountCode::SessionLookupInvalid);
  if (!is_uuid_text(reply.installation_id)) return std::unexpected(AccountCode::SessionLookupInvalid);
  if (reply.generation == 0) return std::unexpected(AccountCode::SessionLookupInvalid);
  auto expiry = parse_expiry_timestamp(reply.expires_at);
  if (!expiry || *expiry <= now_unix_ms) return std::unexpected(AccountCode::SessionLookupInvalid);
  return ValidatedSession{reply.actor_id, reply.root,       reply.role, reply.installation_id,
                          reply.generation, reply.expires_at, *expiry};
}

std::expected<ValidatedSession, AccountCode> check_session_match(const wire::SessionResponse& reply,
                                                                 std::string_view root,
                                                                 std::string_view consume_expires_at,
                                                                 std::int64_t now_unix_ms) {
  if (reply.root != root || reply.expires_at != consume_expires_at)
    return std::unexpected(AccountCode::SessionLookupInvalid);
  return check_session_identity(reply, now_unix_ms);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  std::size_t diff = a.size() ^ b.size();
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    diff |= static_cast<std::size_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace ledgrove::desktop::account
