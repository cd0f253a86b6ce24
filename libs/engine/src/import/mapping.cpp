/*
 * Builds the column mappings for CSV, OFX and XLSX sources, gives each a fingerprint of its
 * layout, and decides whether a mapping can be used for a format. The builders and the two
 * functions that extend a mapping all end in refresh_layout_fingerprint, which hashes the text
 * layout_text makes from the fields and from mapping_headers. Code that changes a hashed field
 * directly must call it again, or the stored fingerprint describes the old layout.
 * mapping_invalid_for_format uses the same header list to find empty and repeated columns.
 */
#include "ledgrove/engine/import/mapping.hpp"

#include <array>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {
namespace {

using contracts::EntryComponentKind;

// First line of the hashed text, so a new value here changes every fingerprint.
constexpr std::string_view kLayoutVersion = "c2-layout-v2";
constexpr std::string_view kFingerprintPrefix = "sha256:";
// Joins header names so their boundaries count: "A", "BC" and "AB", "C" give different texts.
constexpr char kUnitSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exactly 71 characters, the 7 of the prefix and 64 hex digits; upper-case hex is refused.
bool is_fingerprint(std::string_view text) {
  if (text.size() != kFingerprintPrefix.size() + 64 || !text.starts_with(kFingerprintPrefix)) return false;
  for (char c : text.substr(kFingerprintPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

SourceMapping base_mapping(std::string_view encoding, std::string_view date_column, std::string_view money_column) {
  SourceMapping m;
  m.encoding = std::string(encoding);
  m.date_column = std::string(date_column);
  m.money_column = std::string(money_column);
  return m;
}

}  // namespace

std::string_view spelling(DateFormat format) noexcept {
  // Indexed by the enumerator's value, so the order must follow DateFormat. These words are hashed
  // too: respelling one changes the fingerprints of mappings that use it.
  static constexpr std::array<std::string_view, 4> kSpellings{"dmy-slash", "iso-date", "excel-1900", "excel-1904"};
  const auto index = static_cast<std::size_t>(format);
  return index < kSpellings.size() ? kSpellings[index] : std::string_view();
}


SourceMapping new_csv_mapping(std::string_view encoding, char32_t separator, std::string_view date_column,
                              std::string_view money_column, std::string_view reference_column) {
  SourceMapping m = base_mapping(encoding, date_column, money_column);
  // Set even when the argument is empty; the empty header then makes mapping_invalid_for_format
  // refuse the mapping.
  m.reference_column = std::string(reference_column);
  // Decimal comma and grouping dot, as in "1.234,56", with no exponent.
  m.money_format = MoneyFormat{U',', U'.', false, 2};
  m.date_format = DateFormat::DmySlash;
  // One byte is kept: ';' is stored as 59, while a character of 256 or above becomes 0, which the
  // validity check refuses for CSV.
  m.separator = separator < 256 ? static_cast<std::uint8_t>(separator) : 0;
  refresh_layout_fingerprint(m, "csv");
  return m;
}

SourceMapping new_ofx_mapping() {
  SourceMapping m = base_mapping("utf-8", "DTPOSTED", "TRNAMT");
  m.money_format = MoneyFormat{U'.', std::nullopt, true, 2};
  m.date_format = DateFormat::IsoDate;
  // Not checked for OFX, but still written into the layout text, so it affects the fingerprint.
  m.separator = ',';
  refresh_layout_fingerprint(m, "ofx");
  return m;
}

SourceMapping new_xlsx_mapping(std::string_view sheet, std::string_view date_column, std::string_view money_column,
                               std::string_view reference_column) {
  SourceMapping m = base_mapping("utf-8", date_column, money_column);
  m.sheet = std::string(sheet);
  m.reference_column = std::string(reference_column);
  m.money_format = MoneyFormat{U'.', std::nullopt, true, 2};
  m.date_format = DateFormat::IsoDate;
  m.separator = ',';
  refresh_layout_fingerprint(m, "xlsx");
  return m;
}

// Works on its own copy and returns it. The kind is hashed, so pass the one the mapping was built
// with ("csv", "xlsx"), or the fingerprint changes for that reason alone. Components are hashed in
// the order they were added.
SourceMapping add_mapping_column(SourceMapping mapping, EntryComponentKind kind, std::string_view header,
                                 std::string_view fingerprint_kind) {
  mapping.component_columns.push_back(ComponentColumn{std::string(header), kind});
  refresh_layout_fingerprint(mapping, fingerprint_kind);
  return mapping;
}

SourceMapping set_mapping_text(SourceMapping mapping, std::string_view description_column,
                               std::string_view fingerprint_kind) {
  mapping.description_column = std::string(description_column);
  refresh_layout_fingerprint(mapping, fingerprint_kind);
  return mapping;
}

// The old fingerprint is no part of the hashed text, so refreshing an unchanged mapping gives the
// same value again.
void refresh_layout_fingerprint(SourceMapping& mapping, std::string_view fingerprint_kind) {
  mapping.layout_fingerprint =
      layout_fingerprint(fingerprint_kind, mapping.sheet.value_or(std::string()), mapping_headers(mapping), mapping);
}

std::vector<std::string> mapping_headers(const SourceMapping& mapping) {
  std::vector<std::string> headers;
  headers.push_back(mapping.date_column);
  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping.money_sign)) {
    headers.push_back(mapping.money_column);
    headers.push_back(indicator->indicator_column);
  } else if (const auto* debit_credit = std::get_if<DebitCreditMoney>(&mapping.money_sign)) {
    // The two columns replace money_column in the list, though the validity check still wants
    // money_column non-empty.
    headers.push_back(debit_credit->debit_column);
    headers.push_back(debit_credit->credit_column);
  } else {
    headers.push_back(mapping.money_column);
  }
  if (mapping.reference_column) headers.push_back(*mapping.reference_column);
  // A description read from the reference column is named once.
  if (mapping.description_column && mapping.description_column != mapping.reference_column) {
    headers.push_back(*mapping.description_column);
  }
  for (const ComponentColumn& column : mapping.component_columns) headers.push_back(column.header);
  return headers;
}

// The exact bytes are what gets hashed: reordering lines, or adding one for every mapping, changes
// existing fingerprints. A missing sheet or reference column is written as an empty line, so later
// lines keep their positions.
std::string layout_text(std::string_view kind, std::string_view sheet, const std::vector<std::string>& headers,
                        const SourceMapping& mapping) {
  std::string text;
  text.reserve(256);
  auto line = [&text](std::string_view content) {
    text.append(content);
    text.push_back('\n');
  };
  line(kLayoutVersion);
  line(kind);
  line(sheet);
  // "UTF-8" and "utf-8" are one layout and must hash alike.
  line(ascii_lower(mapping.encoding));
  line(std::to_string(mapping.separator));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) text.push_back(kUnitSeparator);
    text.append(headers[i]);
  }
  text.push_back('\n');
  // The header list gives names without roles; these lines fix which column is the date, the
  // amount and the reference.
  line(mapping.date_column);
  line(mapping.money_column);
  line(mapping.reference_column.value_or(std::string()));
  line(spelling(mapping.date_format));
  append_utf8(text, mapping.money_format.decimal_separator);
  text.push_back('\n');
  // No grouping separator is written as U+0000.
  append_utf8(text, mapping.money_format.grouping_separator.value_or(U'\0'));
  text.push_back('\n');
  line(std::to_string(mapping.money_format.scale));

  // For plain signed amounts in BRL without exponent or components this last part reads
  // "false:signed:BRL:".
  text.append(mapping.money_format.exponent_allowed ? "true" : "false");
  text.push_back(':');
  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping.money_sign)) {
    text.append("indicator:").append(indicator->indicator_column).append(":");
    text.append(indicator->positive_value).append(":").append(indicator->negative_value);
  } else if (const auto* debit_credit = std::get_if<DebitCreditMoney>(&mapping.money_sign)) {
    text.append("debit-credit:").append(debit_credit->debit_column).append(":").append(debit_credit->credit_column);
  } else {
    text.append("signed");
  }
  text.push_back(':');
  text.append(mapping.currency);
  text.push_back(':');
  for (std::size_t i = 0; i < mapping.component_columns.size(); ++i) {
    if (i > 0) text.push_back(kRecordSeparator);
    const ComponentColumn& column = mapping.component_columns[i];
    text.append(contracts::spelling(column.kind)).append(":").append(column.header);
  }
  // Added only when present, so a mapping without a description gets no extra line.
  if (mapping.description_column) {
    text.append("\ndescription:").append(*mapping.description_column);
  }
  return text;
}

std::string layout_fingerprint(std::string_view kind, std::string_view sheet, const std::vector<std::string>& headers,
                               const SourceMapping& mapping) {
  std::string fingerprint(kFingerprintPrefix);
  fingerprint.append(contracts::sha256_hex(layout_text(kind, sheet, headers, mapping)));
  return fingerprint;
}

// True means refused. Any format beginning with "ofx" gets the OFX rules, while "csv" and "xlsx"
// must match exactly.
bool mapping_invalid_for_format(const SourceMapping& mapping, std::string_view format) {
  const MoneyFormat& money = mapping.money_format;
  const bool is_csv = format == "csv";
  const bool is_ofx = format.starts_with("ofx");
  if (mapping.currency != "BRL") return true;
  if (mapping.encoding.empty() || mapping.date_column.empty() || mapping.money_column.empty()) return true;
  if (money.scale != 0 && money.scale != 2) return true;
  // Equal separators would leave "1.234" ambiguous. With no grouping separator the comparison is
  // with U+0000, which an ordinary decimal separator passes.
  if (money.decimal_separator == money.grouping_separator.value_or(U'\0')) return true;
  // Tests only the form; the digest is not recomputed from the fields.
  if (!is_fingerprint(mapping.layout_fingerprint)) return true;
  if (format == "xlsx" && (!mapping.sheet || mapping.sheet->empty())) return true;
  if (is_csv && mapping.separator == 0) return true;
  // The CSV reader splits decoded UTF-8 text at the separator byte: a byte of 0x80 or above would
  // cut multi-byte characters apart, and a quote or a line break cannot separate fields at all.
  if (is_csv && (mapping.separator >= 0x80 || mapping.separator == '"' || mapping.separator == '\r' ||
                 mapping.separator == '\n')) {
    return true;
  }
  if (is_ofx && mapping.sheet) return true;
  if (!mapping.component_columns.empty() && !is_csv && format != "xlsx") return true;
  if (is_ofx && mapping.description_column) return true;

  // Each header is compared with those before it, so one column cannot fill two roles. The
  // exception is a description equal to the reference column, which mapping_headers lists once.
  const std::vector<std::string> headers = mapping_headers(mapping);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].empty()) return true;
    for (std::size_t j = 0; j < i; ++j) {
      if (headers[i] == headers[j]) return true;
    }
  }
  // Equal or empty indicator values could not tell a credit from a debit.
  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping.money_sign)) {
    if (indicator->positive_value.empty() || indicator->negative_value.empty() ||
        indicator->positive_value == indicator->negative_value) {
      return true;
    }
  }
  return false;
}

}  // namespace ledgrove::engine
