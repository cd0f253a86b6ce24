#pragma once
// How one source's files are read: column headers, sign mode, money and date formats, encoding,
// separator or sheet, and the layout fingerprint that makes a changed file layout visible.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {

struct ComponentColumn {
  std::string header;
  contracts::EntryComponentKind kind = contracts::EntryComponentKind::Fee;
  friend bool operator==(const ComponentColumn&, const ComponentColumn&) = default;
};

// The amount is the money cell with the sign written in it.
struct SignedMoney {
  friend bool operator==(const SignedMoney&, const SignedMoney&) = default;
};
// The amount is the credit cell, or the negated debit cell; exactly one must hold a value.
struct DebitCreditMoney {
  std::string debit_column;
  std::string credit_column;
  friend bool operator==(const DebitCreditMoney&, const DebitCreditMoney&) = default;
};
// The money cell, kept or negated by the indicator cell's exact text.
struct IndicatorMoney {
  std::string indicator_column;
  std::string positive_value;
  std::string negative_value;
  friend bool operator==(const IndicatorMoney&, const IndicatorMoney&) = default;
};
using MoneySign = std::variant<SignedMoney, DebitCreditMoney, IndicatorMoney>;

struct MoneyFormat {
  char32_t decimal_separator = U',';
  std::optional<char32_t> grouping_separator = U'.';
  bool exponent_allowed = false;
  std::uint8_t scale = 2;  // 2: amounts in currency units; 0: amounts in whole cents
  friend bool operator==(const MoneyFormat&, const MoneyFormat&) = default;
};

enum class DateFormat : std::uint8_t { DmySlash = 0, IsoDate = 1, Excel1900 = 2, Excel1904 = 3 };
[[nodiscard]] std::string_view spelling(DateFormat format) noexcept;  // "dmy-slash", "iso-date", ...

struct SourceMapping {
  std::string encoding;
  std::string date_column;
  std::string money_column;
  std::vector<ComponentColumn> component_columns;
  std::string currency = "BRL";
  std::string layout_fingerprint;  // "sha256:" + 64 lower-case hex digits
  std::optional<std::string> sheet;
  std::optional<std::string> reference_column;
  std::optional<std::string> description_column;
  MoneySign money_sign = SignedMoney{};
  MoneyFormat money_format;
  DateFormat date_format = DateFormat::DmySlash;
  std::uint8_t separator = 0;  // CSV field separator byte; 0 means none
  friend bool operator==(const SourceMapping&, const SourceMapping&) = default;
};

// The separator is kept as its code when below 256, else as 0 (which no CSV mapping accepts).
[[nodiscard]] SourceMapping new_csv_mapping(std::string_view encoding, char32_t separator, std::string_view date_column,
                                            std::string_view money_column, std::string_view reference_column);
[[nodiscard]] SourceMapping new_ofx_mapping();
[[nodiscard]] SourceMapping new_xlsx_mapping(std::string_view sheet, std::string_view date_column,
                                             std::string_view money_column, std::string_view reference_column);

[[nodiscard]] SourceMapping add_mapping_column(SourceMapping mapping, contracts::EntryComponentKind kind,
                                               std::string_view header, std::string_view fingerprint_kind);
[[nodiscard]] SourceMapping set_mapping_text(SourceMapping mapping, std::string_view description_column,
                                             std::string_view fingerprint_kind);
void refresh_layout_fingerprint(SourceMapping& mapping, std::string_view fingerprint_kind);

// The header names the mapping refers to, in layout order.
[[nodiscard]] std::vector<std::string> mapping_headers(const SourceMapping& mapping);
// The fourteen- (or fifteen-) line layout text that the fingerprint hashes.
[[nodiscard]] std::string layout_text(std::string_view kind, std::string_view sheet,
                                      const std::vector<std::string>& headers, const SourceMapping& mapping);
[[nodiscard]] std::string layout_fingerprint(std::string_view kind, std::string_view sheet,
                                             const std::vector<std::string>& headers, const SourceMapping& mapping);

[[nodiscard]] bool mapping_invalid_for_format(const SourceMapping& mapping, std::string_view format);

using contracts::append_utf8;

}  // namespace ledgrove::engine
