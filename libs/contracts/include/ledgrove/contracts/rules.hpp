#pragma once
// Value rules for single members: money, decimal amounts, dates and windows, identifiers,
// company codes, digests, engine versions, page cursors and safe integers.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"

namespace ledgrove::contracts {

// Money is a signed 128-bit count of cents.
__extension__ typedef __int128 Cents;

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1

struct CalendarDate {
  std::uint16_t year;  // 1..9999
  std::uint8_t month;  // 1..12
  std::uint8_t day;    // 1..length of the month
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// --- plain texts ---------------------------------------------------------------------------

// Money text: optional "-", digits, no leading zero, never "-0"; INVALID_MONEY or OUT_OF_RANGE.
[[nodiscard]] Result<Cents> parse_cents(std::string_view text);
// Decimal digits of `cents`, with "-" when negative; the most negative value included.
[[nodiscard]] std::string format_cents(Cents cents);
// Sum with overflow check: MONEY_OVERFLOW when the signed 128-bit range is left.
[[nodiscard]] Result<Cents> add_cents(Cents a, Cents b);

// Brazilian amount text ("1.234.567,89"); INVALID_MONEY or OUT_OF_RANGE.
[[nodiscard]] Result<Cents> parse_decimal_amount(std::string_view text);

// "YYYY-MM-DD" in the proleptic Gregorian calendar; INVALID_DATE.
[[nodiscard]] Result<CalendarDate> parse_date(std::string_view text);
// Days since 0001-01-01 (which is day 0).
[[nodiscard]] std::int64_t days_from_civil(const CalendarDate& date) noexcept;
// INVALID_DATE for either text, then INVALID_WINDOW when `to` is before `from` or 31+ days after.
[[nodiscard]] Status check_window(std::string_view from, std::string_view to);

[[nodiscard]] bool is_identifier(std::string_view text) noexcept;
[[nodiscard]] bool is_root_code(std::string_view text) noexcept;
[[nodiscard]] bool is_sha256_hex(std::string_view text) noexcept;
[[nodiscard]] bool is_engine_version(std::string_view text) noexcept;

[[nodiscard]] Status check_establishment(std::string_view text);  // CNPJ with check digits
[[nodiscard]] Status check_cursor(std::string_view text);         // unpadded URL-safe Base64

// --- JSON values: each refuses a value of another kind with INVALID_CONTRACT ---------------

[[nodiscard]] Status check_identifier(const json::Value& value);
[[nodiscard]] Status check_root_code(const json::Value& value);
[[nodiscard]] Status check_sha256_hex(const json::Value& value);
[[nodiscard]] Status check_engine_version(const json::Value& value);
[[nodiscard]] Status check_cursor_value(const json::Value& value);
[[nodiscard]] Status check_money_value(const json::Value& value);
[[nodiscard]] Status check_safe_integer_value(const json::Value& value);
[[nodiscard]] Result<std::uint64_t> read_safe_integer(const json::Value& value);

// Member readers of the record readers: failures described as "INVALID_CONTRACT" or "OUT_OF_RANGE".
[[nodiscard]] ReadResult<std::uint64_t> read_contract_integer(const json::Value& value);
[[nodiscard]] ReadResult<std::uint32_t> read_contract_u32(const json::Value& value);

// True when the description holds the bytes "unknown field" (case-sensitive).
[[nodiscard]] bool mentions_unknown_field(std::string_view description) noexcept;
// The reader failure mapping of the parse operations: UNKNOWN_FIELD or INVALID_CONTRACT.
[[nodiscard]] ContractError reader_failure_code(const ReaderFailure& failure) noexcept;

}  // namespace ledgrove::contracts
