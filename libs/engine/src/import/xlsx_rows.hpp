#pragma once
// The meaning of a worksheet's rows: the first non-blank row is the header, whose texts name the
// columns and must hold every header the mapping needs with the mapping's layout fingerprint;
// every later non-blank row becomes one entry. The first row that cannot be converted ends the
// import with one diagnostic naming the row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "import/cells.hpp"
#include "import/frame.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

// From a cell's "t" attribute: "s", "inlineStr", "n" or none, "str", "d"; every other type
// (booleans, errors, ...) is Unsupported, which refuses the file only in a column it reads.
enum class CellType : std::uint8_t { SharedString, InlineString, Number, FormulaText, Date, Unsupported };

// One "c" element.
struct WorksheetCell {
  std::string column;  // the letters of the cell reference, upper-cased
  // The "v" text, or the joined "t" texts of an inline string; for a shared-string cell the
  // index until its row ends.
  std::string text;
  // After the row ends, the shared string a shared-string cell stands for. Kept as a view of the
  // table so that a row of many cells naming one long string costs no copies.
  std::optional<std::string_view> shared;
  CellType type = CellType::Number;
  bool has_formula = false;
  bool has_value = false;
  bool has_inline_string = false;

  // The cell's content: the shared string itself for a resolved shared-string cell.
  [[nodiscard]] std::string_view value() const noexcept { return shared ? *shared : std::string_view(text); }
};

struct WorksheetRow {
  std::uint32_t number = 0;
  // In the order the sheet wrote them; no column occurs twice.
  std::vector<WorksheetCell> cells;
};

// Column letters in column-number order (A = 1, Z = 26, AA = 27): a shorter run of letters
// comes first, runs of one length compare by their bytes.
[[nodiscard]] bool column_before(std::string_view a, std::string_view b) noexcept;

// The cell under `column` in the row, or null.
[[nodiscard]] const WorksheetCell* find_row_cell(const WorksheetRow& row, std::string_view column) noexcept;

// The day an Excel serial number stands for as a date text, or nothing ("INVALID_DATE"): plain
// ASCII digits, optionally a "." and the digits of the time of day (no sign, exponent or space);
// 1900 system with its phantom 29 February (serial 60) refused; 1904 system counting from
// 1904-01-01 = 0.
[[nodiscard]] std::optional<std::string> excel_serial_date(std::string_view text, DateFormat format);

// The header field a row failure's diagnostic names: the date header for "INVALID_DATE", the
// money header for "INVALID_MONEY" and "AMBIGUOUS_SIGN", the reference header for
// "INVALID_REFERENCE", none otherwise.
[[nodiscard]] std::optional<std::string> diagnostic_column(ImportCode code, const SourceMapping& mapping);

// Header binding and row conversion over one worksheet's non-blank rows.
class WorksheetRowConverter {
 public:
  WorksheetRowConverter(std::string_view input_sha256, const SourceMapping& mapping, const ImportSourceContext& source,
                        ImportBudget& progress);

  // Room for the entries a worksheet of `worksheet_bytes` can hold, so that a large sheet does
  // not move every entry built so far each time the list grows.
  void reserve_for(std::size_t worksheet_bytes);

  // Binds the header when none is bound yet, else converts the row into an entry. Nothing to go
  // on; the failed outcome that ends the read otherwise.
  [[nodiscard]] std::optional<ImportOutcome> convert_row(const WorksheetRow& row);
  // The outcome at the end of the sheet: the entries, or MISSING_REQUIRED_FIELD when the sheet
  // had no header or no entry.
  [[nodiscard]] ImportOutcome finish_worksheet();

 private:
  // The mapped fields' sheet columns, resolved once when the header is bound.
  struct Columns {
    std::optional<std::string> date;
    std::optional<std::string> money;
    std::optional<std::string> debit;
    std::optional<std::string> credit;
    std::optional<std::string> indicator;
    std::optional<std::string> reference;
    std::optional<std::string> description;
    // Columns where a formula means the value was never exported.
    std::vector<std::string> formula;
    // Every column a row is read from: only there can a cell of an unsupported type refuse.
    std::vector<std::string> read;
  };
  struct RowFailure {
    ImportCode code;
  };
  template <class T>
  using RowStep = std::expected<T, RowFailure>;

  [[nodiscard]] std::optional<ImportOutcome> bind_header(const WorksheetRow& row);
  [[nodiscard]] std::optional<ImportOutcome> convert_data_row(const WorksheetRow& row);
  // Appends the row's entry to entries_.
  [[nodiscard]] RowStep<void> build_row_entry(const WorksheetRow& row, const contracts::Ref& place);
  [[nodiscard]] RowStep<std::string> row_date(const WorksheetRow& row) const;
  [[nodiscard]] RowStep<Cents> row_amount(const WorksheetRow& row) const;
  [[nodiscard]] RowStep<std::vector<contracts::EntryComponent>> row_components(const WorksheetRow& row,
                                                                               const contracts::Ref& place) const;
  [[nodiscard]] std::optional<std::string> column_of(std::string_view header) const;
  // The cell under a mapped column, or a blank cell when the row has none there: writers leave
  // empty cells out, and an absent cell means what an empty one does.
  [[nodiscard]] const WorksheetCell& mapped_cell(const WorksheetRow& row,
                                                 const std::optional<std::string>& column) const noexcept;

  EntryBuilder builder_;
  const SourceMapping& mapping_;
  const ImportSourceContext& source_;
  ImportBudget& progress_;
  MoneyFormat cell_money_format_;

  bool bound_ = false;
  std::unordered_map<std::string, std::string> header_index_;  // header text -> column
  // The header as the shared component rules take it: texts with their place in column order,
  // and the column of each place.
  SheetHeaderMap header_places_;
  std::vector<std::string> place_columns_;
  std::string detected_fingerprint_;
  Columns columns_;
  ImportedEntries entries_;
};

}  // namespace ledgrove::engine
