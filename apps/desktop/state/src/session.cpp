/*
 * Turns a server's session reply into the checked DesktopSession, and a DesktopSession into the
 * identity used for local reads. check_session_identity stops at the first field that fails; it
 * reads the expiry with parse_expiry_timestamp (text to milliseconds since 1970) and then
 * instant_from_millis (milliseconds to a clock instant). format_expiry_timestamp goes the other
 * way, from instant to text. Both directions rest on integer calendar arithmetic done here in UTC,
 * with no locale or time zone setting involved. The bearer token helpers hold, compare and
 * shape-check token text and take no part in that path.
 */
#include "ledgrove/desktop/state/session.hpp"

#include <cstdio>
#include <cstring>

#include "ledgrove/desktop/wire/text_parsers.hpp"
#include "ledgrove/vault/installation_key.hpp"

namespace ledgrove::desktop {
namespace {

bool is_token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_leap_year(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
  // The month must be 1 to 12, since it indexes the table as month - 1; parse_expiry_timestamp
  // checks the month before it asks.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian), for years from 0 on.
std::int64_t days_from_civil(int year, int month, int day) noexcept {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end. 2000-02-29 becomes year 1999, shifted month 11, day 365 of that
  // year, and comes out as day 11016.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int shifted_month = month + (month > 2 ? -3 : 9);
  // (153 * m + 2) / 5 is the number of days before shifted month m: 0 for March, 31 for April, 61
  // for May, 92 for June.
  const int day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 Gregorian years are 146097 days, and 719468 days lie between 0000-03-01, where the eras
  // start, and 1970-01-01.
  return std::int64_t{era} * 146097 + day_of_era - 719468;
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t days, int& year, int& month, int& day) noexcept {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Taking out the leap days first lets a plain division by 365 give the year. The last term
  // matters on the final day of an era alone: 146096 becomes 145999, which gives year 399, where
  // 146000 would give 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

bool is_textual_uuid(std::string_view text) noexcept {
  if (text.size() != kInstallationUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Hex digits of either case pass, and the version and variant digits are not looked at.
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

Instant instant_from_millis(std::int64_t millis) noexcept {
  // The system clock counts nanoseconds and ends in 2262; a later expiry (valid up to 9999) is
  // the clock's last instant, which no reading reaches.
  constexpr std::int64_t kLastMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max().time_since_epoch()).count();
  // Without this cut the conversion to nanoseconds would overflow for later dates. The last whole
  // millisecond itself also maps to the maximum, which still formats to that same millisecond
  // because formatting truncates.
  if (millis >= kLastMillis) return Instant::max();
  return Instant{std::chrono::duration_cast<Instant::duration>(std::chrono::milliseconds(millis))};
}

BearerToken::BearerToken(std::string_view text)
    : bytes_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

BearerToken BearerToken::copy() const { return BearerToken(platform::SecretBytes(bytes_.span())); }

// The view points into this token's own bytes, so it must not outlive the token.
std::string_view BearerToken::text() const noexcept {
  return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

bool same_token(std::string_view a, std::string_view b) noexcept {
  // Lengths that differ leave a bit set here, so a token never equals its own prefix. The loop has
  // no early exit: its running time depends on the shorter length, not on where the first
  // difference lies.
  std::size_t difference = a.size() ^ b.size();
  const std::size_t shorter = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < shorter; ++i) {
    difference |= static_cast<std::size_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return difference == 0;
}

// Checks length and alphabet only; a token that passes may still be one the server does not know.
bool check_token_shape(std::string_view token) noexcept {
  if (token.size() != kBearerTokenLength) return false;
  for (char c : token) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_expiry_timestamp(std::string_view text) noexcept {
  if (text.size() != kExpiryTimestampLength) return std::nullopt;
  // Fixed punctuation; every other place is a digit (so no sign can stand in a field).
  for (std::size_t i = 0; i < text.size(); ++i) {
    char expected = 0;
    switch (i) {
      case 4: case 7: expected = '-'; break;
      case 10: expected = 'T'; break;
      case 13: case 16: expected = ':'; break;
      case 19: expected = '.'; break;
      case 23: expected = 'Z'; break;
      default: break;
    }
    if (expected != 0 ? text[i] != expected : !is_digit(text[i])) return std::nullopt;
  }
  const auto field = [text](std::size_t start, std::size_t count) {
    return wire::parse_signed_decimal(text, start, start + count);
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2), minute = field(14, 2),
             second = field(17, 2), millis = field(20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // The month has to be checked before days_in_month uses it as a table index.
  if (*month < 1 || *month > 12) return std::nullopt;
  // Four and two digits: both fit an int.
  const int y = static_cast<int>(*year), m = static_cast<int>(*month);
  if (*day < 1 || *day > days_in_month(y, m)) return std::nullopt;
  // Digits alone were let through above, so no field can be negative and upper bounds are enough.
  // A leap second written as :60 is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // With earlier years refused the result is never negative, which matches the floor at 0 in
  // format_expiry_timestamp.
  if (y < 1970) return std::nullopt;
  const std::int64_t days = days_from_civil(y, m, static_cast<int>(*day));
  // 2028-02-29T12:00:00.500Z is day 21243, so (21243 * 24 + 12) * 60 minutes, times 60000, plus
  // 500, gives 1835438400500.
  return ((days * 24 + *hour) * 60 + *minute) * 60000 + *second * 1000 + *millis;
}

std::string format_expiry_timestamp(Instant instant) {
  std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  // An instant before 1970 is written as the epoch, because the parser would refuse its year.
  if (millis < 0) millis = 0;
  const std::int64_t days = millis / 86'400'000;
  std::int64_t rest = millis % 86'400'000;
  int year = 0, month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const auto hour = rest / 3'600'000;
  rest %= 3'600'000;
  const auto minute = rest / 60'000;
  rest %= 60'000;
  // Room for seven ints of up to 11 characters each, the seven fixed characters and the
  // terminator, 85 in all, so nothing is cut off.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, static_cast<int>(hour),
                static_cast<int>(minute), static_cast<int>(rest / 1000), static_cast<int>(rest % 1000));
  return text;
}

StateResult<DesktopSession> check_session_identity(const wire::SessionResponse& reply, Instant now) {
  // The root is checked first and has its own code; the failures below share one.
  if (!vault::is_valid_company_root(reply.root)) return std::unexpected(StateCode::RootInvalid);
  const auto invalid = std::unexpected(StateCode::SessionLookupInvalid);
  if (reply.actor_id.empty() || reply.actor_id.size() > kMaxActorIdBytes) return invalid;
  if (!is_textual_uuid(reply.installation_id)) return invalid;
  if (reply.generation == 0) return invalid;
  const auto millis = parse_expiry_timestamp(reply.expires_at);
  if (!millis) return invalid;
  const Instant expires_at = instant_from_millis(*millis);
  // An expiry equal to now already counts as expired.
  if (!(expires_at > now)) return invalid;
  return DesktopSession{
      .user_id = reply.actor_id,
      .root = reply.root,
      .installation_id = reply.installation_id,
      .expires_at = expires_at,
      .generation = reply.generation,
      .role = reply.role,
  };
}

StateResult<vault::LocalReadIdentity> build_local_read_identity(const DesktopSession& session) {
  // The root is checked again so that a session built elsewhere gets RootInvalid for it, not the
  // general code below.
  if (!vault::is_valid_company_root(session.root)) return std::unexpected(StateCode::RootInvalid);
  auto identity = vault::new_local_read_identity(session.user_id, session.root, wire::spelling(session.role),
                                                 session.installation_id, session.generation);
  if (!identity) return std::unexpected(StateCode::LocalReadIdentityInvalid);
  return std::move(*identity);
}

}  // namespace ledgrove::desktop
