#pragma once
// The contracts' single error kind and the small helpers for returning errors as values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ledgrove::contracts {

// Numbers are part of the contract: other subsystems carry a code onward by its number.
enum class ContractError : std::uint8_t {
  InvalidMoney = 0,
  InvalidDate = 1,
  InvalidWindow = 2,
  OutOfRange = 3,
  MoneyOverflow = 4,
  InvalidContract = 5,
  UnknownField = 6,
};

// "INVALID_MONEY", "INVALID_DATE", ... : the code's name is its only text.
[[nodiscard]] std::string_view to_text(ContractError code) noexcept;

template <class T>
using Result = std::expected<T, ContractError>;
using Status = std::expected<void, ContractError>;

// A failure of the typed record readers. Only the description of an unknown member
// contains "unknown field"; integer members fail with exactly "INVALID_CONTRACT" or "OUT_OF_RANGE".
struct ReaderFailure {
  std::string description;
};

template <class T>
using ReadResult = std::expected<T, ReaderFailure>;

}  // namespace ledgrove::contracts

// Early return of the error of an expected-like value: LEDGROVE_TRY(check_x(v));
#define LEDGROVE_TRY(expr)                                      \
  do {                                                          \
    if (auto ledgrove_try_result_ = (expr); !ledgrove_try_result_) \
      return std::unexpected(std::move(ledgrove_try_result_).error()); \
  } while (false)

// Early return of the error, or the value moved into a new variable:
//   LEDGROVE_TRY_ASSIGN(auto cents, parse_cents(text));
#define LEDGROVE_TRY_CONCAT_INNER_(a, b) a##b
#define LEDGROVE_TRY_CONCAT_(a, b) LEDGROVE_TRY_CONCAT_INNER_(a, b)
#define LEDGROVE_TRY_ASSIGN(declaration, expr) \
  LEDGROVE_TRY_ASSIGN_IMPL_(LEDGROVE_TRY_CONCAT_(ledgrove_try_assign_, __LINE__), declaration, expr)
#define LEDGROVE_TRY_ASSIGN_IMPL_(tmp, declaration, expr)         \
  auto tmp = (expr);                                              \
  if (!tmp) return std::unexpected(std::move(tmp).error());       \
  declaration = std::move(*tmp)
