#include "ledgrove/contracts/rules.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ledgrove::contracts {
namespace {

constexpr Cents kCentsMax = std::numeric_limits<Cents>::max();
constexpr Cents kCentsMin = std::numeric_limits<Cents>::min();

// 18 decimal digits stay below 10^18, well inside 64 bits.
constexpr std::size_t kUncheckedDigits = 18;
constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kRootBytes = 8;
constexpr std::size_t kEstablishmentBytes = 14;
constexpr std::size_t kSha256HexBytes = 64;
constexpr std::size_t kMaxEngineVersionBytes = 64;
constexpr std::size_t kMaxCursorBytes = 1024;
constexpr std::size_t kDateBytes = 10;
// A window covers at most this many calendar days, both ends included.
constexpr std::int64_t kMaxWindowDays = 31;
constexpr std::uint64_t kMaxU32 = 4294967295ULL;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter_or_digit(char c) noexcept { return is_digit(c) || is_upper(c) || is_lower(c); }
constexpr bool is_upper_or_digit(char c) noexcept { return is_digit(c) || is_upper(c); }

// What each byte may be in an identifier: letters and digits anywhere, the four punctuation
// marks after the first byte, nothing else (no byte of a multi-byte UTF-8 sequence either).
constexpr unsigned char kIdentifierFirst = 1;
constexpr unsigned char kIdentifierLater = 2;
constexpr std::array<unsigned char, 256> kIdentifierBytes = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned byte = 0; byte < table.size(); ++byte) {
    const char c = static_cast<char>(byte);
    if (is_letter_or_digit(c)) {
      table[byte] = kIdentifierFirst | kIdentifierLater;
    } else if (c == '-' || c == '.' || c == ':' || c == '_') {
      table[byte] = kIdentifierLater;
    }
  }
  return table;
}();

constexpr bool all_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

Status refuse(ContractError code) { return std::unexpected(code); }

const std::string* string_of(const json::Value& value) noexcept { return value.if_string(); }

// One check digit of the alphanumeric registration number: characters count as their ASCII
// code minus 48, so the classic all-digit numbers keep their usual check digits.
int cnpj_check_digit(std::string_view chars, const int* weights) noexcept {
  int sum = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) sum += (static_cast<unsigned char>(chars[i]) - 48) * weights[i];
  const int remainder = sum % 11;
  return remainder < 2 ? 0 : 11 - remainder;
}

// The 6-bit value of a URL-safe Base64 character; only called on characters already checked.
int base64url_value(char c) noexcept {
  if (is_upper(c)) return c - 'A';
  if (is_lower(c)) return c - 'a' + 26;
  if (is_digit(c)) return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

bool is_leap_year(unsigned year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) noexcept {
  static constexpr std::array<unsigned, 12> kLengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[month - 1];
}

// Reads two or four digits that the caller has already checked.
unsigned digits_value(std::string_view text) noexcept {
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

}  // namespace

// --- money ---------------------------------------------------------------------------------

Result<Cents> parse_cents(std::string_view text) {
  if (text.empty()) return std::unexpected(ContractError::InvalidMoney);
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !all_digits(digits)) return std::unexpected(ContractError::InvalidMoney);
  if (digits.size() > 1 && digits.front() == '0') return std::unexpected(ContractError::InvalidMoney);
  if (negative && digits == "0") return std::unexpected(ContractError::InvalidMoney);

  // Amounts short enough to fit in 64 bits, nearly all of them, need no overflow check.
  if (digits.size() <= kUncheckedDigits) {
    std::uint64_t magnitude = 0;
    for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    const auto value = static_cast<Cents>(magnitude);
    return negative ? -value : value;
  }

  // Negative amounts accumulate downwards so that the lowest value, whose magnitude has no
  // positive counterpart, is reached without passing through an unrepresentable step.
  Cents value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    if (negative) {
      if (value < (kCentsMin + digit) / 10) return std::unexpected(ContractError::OutOfRange);
      value = value * 10 - digit;
    } else {
      if (value > (kCentsMax - digit) / 10) return std::unexpected(ContractError::OutOfRange);
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string format_cents(Cents cents) {
  using Magnitude = unsigned __int128;
  // Negating in unsigned arithmetic is defined for the lowest value too.
  Magnitude magnitude = cents < 0 ? Magnitude{0} - static_cast<Magnitude>(cents) : static_cast<Magnitude>(cents);
  std::array<char, 41> buffer{};  // 39 digits at most, plus the sign
  std::size_t at = buffer.size();
  // 128-bit division is several times dearer than 64-bit: once what is left of the magnitude
  // fits in 64 bits its digits are taken there, and nearly every amount fits from the start.
  while (magnitude > std::numeric_limits<std::uint64_t>::max()) {
    buffer[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  auto low = static_cast<std::uint64_t>(magnitude);
  do {
    buffer[--at] = static_cast<char>('0' + static_cast<int>(low % 10));
    low /= 10;
  } while (low != 0);
  if (cents < 0) buffer[--at] = '-';
  return std::string(buffer.data() + at, buffer.size() - at);
}

Result<Cents> add_cents(Cents a, Cents b) {
  Cents sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::unexpected(ContractError::MoneyOverflow);
  return sum;
}

Result<Cents> parse_decimal_amount(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view body = negative ? text.substr(1) : text;

  const std::size_t comma = body.find(',');
  if (comma == std::string_view::npos || body.find(',', comma + 1) != std::string_view::npos) {
    return std::unexpected(ContractError::InvalidMoney);
  }
  const std::string_view integer_part = body.substr(0, comma);
  const std::string_view fraction = body.substr(comma + 1);
  if (fraction.size() != 2 || !all_digits(fraction) || integer_part.empty()) {
    return std::unexpected(ContractError::InvalidMoney);
  }

  std::string integer_digits;
  integer_digits.reserve(integer_part.size());
  if (integer_part.find('.') == std::string_view::npos) {
    if (!all_digits(integer_part)) return std::unexpected(ContractError::InvalidMoney);
    integer_digits.assign(integer_part);
  } else {
    // Thousands groups: a first group of 1 to 3 digits, then groups of exactly 3.
    std::size_t start = 0;
    bool first = true;
    while (true) {
      const std::size_t dot = integer_part.find('.', start);
      const std::string_view group =
          integer_part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      const bool size_ok = first ? (group.size() >= 1 && group.size() <= 3) : group.size() == 3;
      if (!size_ok || !all_digits(group)) return std::unexpected(ContractError::InvalidMoney);
      integer_digits.append(group);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
      first = false;
    }
  }

  // Leading zeros are allowed in an amount but not in a money text, so the normal form drops them.
  const std::size_t significant = integer_digits.find_first_not_of('0');
  std::string money = significant == std::string::npos ? std::string("0") : integer_digits.substr(significant);
  money.append(fraction);
  const std::size_t money_start = money.find_first_not_of('0');
  money = money_start == std::string::npos ? std::string("0") : money.substr(money_start);
  if (negative && money != "0") money.insert(money.begin(), '-');
  return parse_cents(money);
}

// --- dates ---------------------------------------------------------------------------------

Result<CalendarDate> parse_date(std::string_view text) {
  if (text.size() != kDateBytes || text[4] != '-' || text[7] != '-') return std::unexpected(ContractError::InvalidDate);
  const std::string_view year_text = text.substr(0, 4);
  const std::string_view month_text = text.substr(5, 2);
  const std::string_view day_text = text.substr(8, 2);
  if (!all_digits(year_text) || !all_digits(month_text) || !all_digits(day_text)) {
    return std::unexpected(ContractError::InvalidDate);
  }
  const unsigned year = digits_value(year_text);
  const unsigned month = digits_value(month_text);
  const unsigned day = digits_value(day_text);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::unexpected(ContractError::InvalidDate);
  }
  return CalendarDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                      static_cast<std::uint8_t>(day)};
}

std::int64_t days_from_civil(const CalendarDate& date) noexcept {
  // Counts in years that begin on 1 March, so the leap day is the last day of its year and the
  // month lengths from March on follow a fixed pattern. Pure arithmetic: any field values are safe.
  const std::int64_t month = date.month;
  const std::int64_t year = static_cast<std::int64_t>(date.year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + date.day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Day 0 of that count is 0000-03-01; 0001-01-01 lies 306 days later.
  constexpr std::int64_t kFirstJanuaryOfYearOne = 306;
  return era * 146097 + day_of_era - kFirstJanuaryOfYearOne;
}

Status check_window(std::string_view from, std::string_view to) {
  const Result<CalendarDate> start = parse_date(from);
  if (!start) return refuse(ContractError::InvalidDate);
  const Result<CalendarDate> end = parse_date(to);
  if (!end) return refuse(ContractError::InvalidDate);
  const std::int64_t span = days_from_civil(*end) - days_from_civil(*start);
  if (span < 0 || span >= kMaxWindowDays) return refuse(ContractError::InvalidWindow);
  return {};
}

// --- texts ---------------------------------------------------------------------------------

bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  // Names that would reach into an object's prototype in a script consumer.
  if (text == "__proto__" || text == "prototype" || text == "constructor") return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if ((kIdentifierBytes[bytes[0]] & kIdentifierFirst) == 0) return false;
  // Every byte is looked up and the answers combined without an exit per byte: identifiers are
  // short and almost always valid, so a branch per byte costs more than finishing the scan.
  unsigned char all = kIdentifierLater;
  for (std::size_t i = 1; i < text.size(); ++i) all &= kIdentifierBytes[bytes[i]];
  return all != 0;
}

bool is_root_code(std::string_view text) noexcept {
  if (text.size() != kRootBytes) return false;
  for (char c : text) {
    if (!is_upper_or_digit(c)) return false;
  }
  return true;
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != kSha256HexBytes) return false;
  for (char c : text) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool is_engine_version(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxEngineVersionBytes) return false;
  if (!is_letter_or_digit(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_letter_or_digit(c) && c != '+' && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

Status check_establishment(std::string_view text) {
  if (text.size() != kEstablishmentBytes) return refuse(ContractError::InvalidContract);
  for (char c : text.substr(0, 12)) {
    if (!is_upper_or_digit(c)) return refuse(ContractError::InvalidContract);
  }
  if (!is_digit(text[12]) || !is_digit(text[13])) return refuse(ContractError::InvalidContract);
  static constexpr int kFirstWeights[12] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  static constexpr int kSecondWeights[13] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  if (cnpj_check_digit(text.substr(0, 12), kFirstWeights) != text[12] - '0') {
    return refuse(ContractError::InvalidContract);
  }
  if (cnpj_check_digit(text.substr(0, 13), kSecondWeights) != text[13] - '0') {
    return refuse(ContractError::InvalidContract);
  }
  return {};
}

Status check_cursor(std::string_view text) {
  if (text.empty() || text.size() > kMaxCursorBytes || text.size() % 4 == 1) {
    return refuse(ContractError::InvalidContract);
  }
  for (char c : text) {
    if (!is_letter_or_digit(c) && c != '-' && c != '_') return refuse(ContractError::InvalidContract);
  }
  // A cursor must have one spelling only: the bits that carry no data must be zero.
  const int last = base64url_value(text.back());
  const std::size_t tail = text.size() % 4;
  if ((tail == 2 && (last & 0x0F) != 0) || (tail == 3 && (last & 0x03) != 0)) {
    return refuse(ContractError::InvalidContract);
  }
  return {};
}

// --- JSON values ---------------------------------------------------------------------------

Status check_identifier(const json::Value& value) {
  const std::string* text = string_of(value);
  if (text == nullptr || !is_identifier(*text)) return refuse(ContractError::InvalidContract);
  return {};
}

Status check_root_code(const json::Value& value) {
  const std::string* text = string_of(value);
  if (text == nullptr || !is_root_code(*text)) return refuse(ContractError::InvalidContract);
  return {};
}

Status check_sha256_hex(const json::Value& value) {
  const std::string* text = string_of(value);
  if (text == nullptr || !is_sha256_hex(*text)) return refuse(ContractError::InvalidContract);
  return {};
}

Status check_engine_version(const json::Value& value) {
  const std::string* text = string_of(value);
  if (text == nullptr || !is_engine_version(*text)) return refuse(ContractError::InvalidContract);
  return {};
}

Status check_cursor_value(const json::Value& value) {
  const std::string* text = string_of(value);
  if (text == nullptr) return refuse(ContractError::InvalidContract);
  return check_cursor(*text);
}

Status check_money_value(const json::Value& value) {
  const std::string* text = string_of(value);
  if (text == nullptr) return refuse(ContractError::InvalidContract);
  LEDGROVE_TRY(parse_cents(*text));
  return {};
}

Result<std::uint64_t> read_safe_integer(const json::Value& value) {
  if (const std::uint64_t* u = value.if_unsigned()) {
    if (*u > kMaxSafeInteger) return std::unexpected(ContractError::OutOfRange);
    return *u;
  }
  double number = 0.0;
  if (const std::int64_t* i = value.if_negative()) {
    number = static_cast<double>(*i);
  } else if (const double* d = value.if_double()) {
    number = *d;
  } else {
    return std::unexpected(ContractError::InvalidContract);
  }
  // Negative zero compares equal to zero and so passes; any other negative value does not.
  if (!std::isfinite(number) || number < 0.0 || std::trunc(number) != number) {
    return std::unexpected(ContractError::InvalidContract);
  }
  // Compared as a double first: converting a double beyond the integer range is undefined.
  if (number > static_cast<double>(kMaxSafeInteger)) return std::unexpected(ContractError::OutOfRange);
  return static_cast<std::uint64_t>(number);
}

Status check_safe_integer_value(const json::Value& value) {
  LEDGROVE_TRY(read_safe_integer(value));
  return {};
}

ReadResult<std::uint64_t> read_contract_integer(const json::Value& value) {
  const Result<std::uint64_t> number = read_safe_integer(value);
  if (number) return *number;
  const ContractError code =
      number.error() == ContractError::OutOfRange ? ContractError::OutOfRange : ContractError::InvalidContract;
  return std::unexpected(ReaderFailure{std::string(to_text(code))});
}

ReadResult<std::uint32_t> read_contract_u32(const json::Value& value) {
  const ReadResult<std::uint64_t> number = read_contract_integer(value);
  if (!number) return std::unexpected(number.error());
  if (*number > kMaxU32) return std::unexpected(ReaderFailure{std::string(to_text(ContractError::OutOfRange))});
  return static_cast<std::uint32_t>(*number);
}

bool mentions_unknown_field(std::string_view description) noexcept {
  return description.find("unknown field") != std::string_view::npos;
}

ContractError reader_failure_code(const ReaderFailure& failure) noexcept {
  return mentions_unknown_field(failure.description) ? ContractError::UnknownField : ContractError::InvalidContract;
}

}  // namespace ledgrove::contracts
