/*
 * Turns a worksheet's rows, handed over one at a time, into ledger entries. The first row goes to
 * bind_header, which indexes the header texts, compares the layout fingerprint and resolves each
 * mapped field to column letters; later rows go through convert_data_row, which looks cells up by
 * those letters, builds date, amount, reference and components, and appends to entries_. Row steps
 * return an expected whose error code becomes one outcome with the row's place. A caller must stop
 * at the first outcome convert_row returns and call finish_worksheet once, after the last row,
 * since it moves the entries out.
 */
#include "import/xlsx_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::engine {
namespace {

using contracts::Entry;
using contracts::Ref;

constexpr ImportCode kMissing = ImportCode::MissingRequiredField;
constexpr ImportCode kCellType = ImportCode::UnsupportedXlsxCellType;
constexpr ImportCode kInvalidDate = ImportCode::InvalidDate;
constexpr ImportCode kInvalidMoney = ImportCode::InvalidMoney;
constexpr ImportCode kAmbiguousSign = ImportCode::AmbiguousSign;
constexpr ImportCode kFormula = ImportCode::FormulaExportRequired;
constexpr ImportCode kAmbiguousHeader = ImportCode::AmbiguousHeader;
constexpr ImportCode kLayoutChanged = ImportCode::LayoutChanged;
constexpr ImportCode kInvalidEntry = ImportCode::InvalidEntry;

// Day counts of the serial systems, counted from 1899-12-31 (day 1 is 1900-01-01).
constexpr std::int64_t kDaysTo1970 = 25568;     // day count of 1969-12-31
// The years 1900 to 1903 have 4 * 365 = 1460 days, 1900 being no leap year, so serial 0 of the
// 1904 system lands on day count 1461, which is 1904-01-01.
constexpr std::int64_t kDays1904Offset = 1461;  // day count of 1903-12-31, serial 0 of the 1904 system
constexpr std::int64_t kPhantomLeapDay = 60;    // 1900-02-29, which the 1900 system counts but never was
constexpr std::int64_t kMaxDayCount = 2958464;  // 9999-12-31
// Fewer bytes than any row that yields an entry: a row tag and the date and money cells.
constexpr std::size_t kMinEntryRowBytes = 32;
constexpr double kMillisecondsPerDay = 86400000.0;

// What a row reads where it has no cell: an empty cell that any mapped field may take.
const WorksheetCell kAbsentCell{};

// Serves header and end-of-sheet failures, which name no row; a data row's failure goes through
// budgeted_diagnostic_outcome with its place instead.
ImportOutcome adjustable(const ImportSourceContext& source, ImportCode code) {
  return failure_outcome(source, ImportSeverity::Adjustable, code);
}

// Proleptic Gregorian date of a count of days since 1970-01-01 (the civil-from-days rule).
contracts::CalendarDate civil_from_days(std::int64_t z) noexcept {
  // Moves the origin to 0000-03-01, so that a leap day is the last day of its counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of a year begun in
  // March, hence 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so a negative count is first lowered by 146096 to round down;
  // 146097 is the number of days in 400 years.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return contracts::CalendarDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                                 static_cast<std::uint8_t>(day)};
}

// Fills from the right, so 7 at width 2 gives "07". The width must not exceed the 8 bytes of the
// buffer, and digits beyond the width are dropped.
void append_padded(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

// Column letters are a byte or three: compared here a byte at a time, as the library's
// comparisons would (bytes as unsigned), without a call for each of the many comparisons a row
// makes.
bool column_before(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
  }
  // Equal letters do not come before each other, as std::sort requires of its comparison.
  return false;
}

namespace {
// Compares exact bytes without folding case. The converter looks up letters it took from the
// header row's own cells, so both sides are written alike.
bool same_column(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}
}  // namespace

// The result points into row.cells and is valid as long as that vector is left unchanged.
const WorksheetCell* find_row_cell(const WorksheetRow& row, std::string_view column) noexcept {
  for (const WorksheetCell& cell : row.cells) {
    if (same_column(cell.column, column)) return &cell;
  }
  return nullptr;
}

std::optional<std::string> excel_serial_date(std::string_view text, DateFormat format) {
  // A date and time is one serial whose fraction is the time of day.
  std::string_view time;
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    time = text.substr(dot + 1);
    text = text.substr(0, dot);
    // A dot needs digits on both sides: "45000." fails here and ".5" fails at the empty day part
    // below.
    if (time.empty()) return std::nullopt;
    for (char c : time) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;  // no sign, exponent or space
  }
  std::int64_t serial = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
  // Digits alone can still overflow 64 bits; from_chars reports that as an error and the text is
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!time.empty()) {
    // Spreadsheets show a time to the millisecond: a time that rounds to midnight is the next
    // day, as the user sees it in the cell.
    const std::string fraction = "0." + std::string(time.substr(0, 17));
    double day_part = 0;
    std::from_chars(fraction.data(), fraction.data() + fraction.size(), day_part);
    // 0.999999999 of a day is 86399999.91 ms, which rounds to the full 86400000, so
    // "45000.999999999" counts as serial 45001. A fraction of 0.5 leaves the day as it is.
    if (std::nearbyint(day_part * kMillisecondsPerDay) >= kMillisecondsPerDay) {
      if (serial == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
      ++serial;
    }
  }

  std::int64_t day_count = 0;
  if (format == DateFormat::Excel1904) {
    // Bounds the serial before the addition, which could otherwise overflow; the range check after
    // the branches then applies the exact limit, so 2957003 is the last serial accepted here.
    if (serial > kMaxDayCount) return std::nullopt;
    day_count = serial + kDays1904Offset;
  } else if (format == DateFormat::Excel1900) {
    // Tested after the carry from the time of day: "0.999999999" has become serial 1 and passes,
    // while "59.999999999" has become 60 and is refused.
    if (serial == 0 || serial == kPhantomLeapDay) return std::nullopt;
    // Serials past the phantom day are one too high: 59 stays 59, 1900-02-28, and 61 becomes 60,
    // 1900-03-01.
    day_count = serial < kPhantomLeapDay ? serial : serial - 1;
  } else {
    return std::nullopt;
  }
  if (day_count < 1 || day_count > kMaxDayCount) return std::nullopt;

  const contracts::CalendarDate date = civil_from_days(day_count - kDaysTo1970);
  if (date.year < 1 || date.year > 9999) return std::nullopt;
  std::string out;
  out.reserve(10);
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  if (!contracts::parse_date(out)) return std::nullopt;
  return out;
}

// Gives the mapping's header text, not the sheet's column letters. A code such as kCellType can
// come from the date or a money cell, so it alone does not tell the field and yields nothing.
std::optional<std::string> diagnostic_column(ImportCode code, const SourceMapping& mapping) {
  if (code == kInvalidDate) return mapping.date_column;
  if (code == kInvalidMoney || code == kAmbiguousSign) return mapping.money_column;
  if (code == ImportCode::InvalidReference) return mapping.reference_column;
  return std::nullopt;
}

// The mapping, source and budget are kept by reference and must outlive the converter.
WorksheetRowConverter::WorksheetRowConverter(std::string_view input_sha256, const SourceMapping& mapping,
                                             const ImportSourceContext& source, ImportBudget& progress)
    : builder_(input_sha256, mapping, source),
      mapping_(mapping),
      source_(source),
      progress_(progress),
      // Number cells hold the value as the spreadsheet wrote it: "." and no grouping, whatever
      // the mapping's text format says; only the exponent flag and the scale carry over.
      cell_money_format_{U'.', std::nullopt, mapping.money_format.exponent_allowed, mapping.money_format.scale} {}

// A sheet of 3,200,000 bytes asks for room for 100,000 entries, or max_entries if that is lower.
// This sets capacity alone; budget_entry still counts each entry.
void WorksheetRowConverter::reserve_for(std::size_t worksheet_bytes) {
  const std::uint64_t rows = worksheet_bytes / kMinEntryRowBytes;
  EntryBuilder::reserve(entries_, static_cast<std::size_t>(std::min(rows, progress_.context->max_entries)));
}

// A failed bind_header leaves bound_ false but may have filled the header maps in part, so the
// same converter cannot try another header row.
std::optional<ImportOutcome> WorksheetRowConverter::convert_row(const WorksheetRow& row) {
  return bound_ ? convert_data_row(row) : bind_header(row);
}

// An unmapped column and a missing cell both give kAbsentCell, whose type is Number and whose text
// is empty. Callers that must tell it from a written empty cell compare addresses, as row_date
// does.
const WorksheetCell& WorksheetRowConverter::mapped_cell(const WorksheetRow& row,
                                                       const std::optional<std::string>& column) const noexcept {
  const WorksheetCell* cell = column ? find_row_cell(row, *column) : nullptr;
  return cell ? *cell : kAbsentCell;
}

// Matches the whole header text byte for byte, with no trimming or case folding.
std::optional<std::string> WorksheetRowConverter::column_of(std::string_view header) const {
  const auto found = header_index_.find(std::string(header));
  if (found == header_index_.end()) return std::nullopt;
  return found->second;
}

std::optional<ImportOutcome> WorksheetRowConverter::bind_header(const WorksheetRow& row) {
  // All cells are searched for formulas before any type is judged, so a header with both problems
  // reports kFormula whichever cell comes first.
  for (const WorksheetCell& cell : row.cells) {
    if (cell.has_formula) return adjustable(source_, kFormula);
  }
  // Every header cell is read, so none may be of a type we cannot read.
  for (const WorksheetCell& cell : row.cells) {
    if (cell.type == CellType::Unsupported) return failure_outcome(source_, ImportSeverity::Unsupported, kCellType);
  }
  // Sorts indices because the row is const. Cells written as C, A, B get places 0 for A, 1 for B
  // and 2 for C, so the order of writing does not reach the fingerprint.
  std::vector<std::size_t> order(row.cells.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return column_before(row.cells[a].column, row.cells[b].column); });
  // Places are stored as 32-bit numbers; this keeps the cast below from cutting one short.
  if (order.size() > std::numeric_limits<std::uint32_t>::max())
    return limit_outcome(source_, ImportLimitKind::CellLimit);

  std::vector<std::string> header_texts;
  header_texts.reserve(order.size());
  for (std::size_t index : order) {
    const WorksheetCell& cell = row.cells[index];
    const std::string_view text = cell.value();
    // A header cell that is present but empty is refused, whereas a column with no cell is simply
    // not seen. Headers in A and C alone get places 0 and 1, so a place is not a column number and
    // place_columns_ leads back to the letters.
    if (text.empty()) return adjustable(source_, kAmbiguousHeader);
    // The mapping names columns by header text, so a text under two columns could not be resolved.
    if (!header_index_.emplace(std::string(text), cell.column).second) return adjustable(source_, kAmbiguousHeader);
    header_places_.emplace_back(std::string(text), static_cast<std::uint32_t>(place_columns_.size()));
    place_columns_.push_back(cell.column);
    header_texts.emplace_back(text);
  }

  // Runs before the fingerprint comparison, so a lost required header is reported as kMissing
  // rather than as a changed layout.
  const std::vector<std::string> required = mapping_headers(mapping_);
  for (const std::string& header : required) {
    if (!header_index_.contains(header)) return adjustable(source_, kMissing);
  }
  detected_fingerprint_ = layout_fingerprint("xlsx", mapping_.sheet.value_or(std::string()), header_texts, mapping_);
  if (detected_fingerprint_ != mapping_.layout_fingerprint) {
    ImportOutcome outcome = adjustable(source_, kLayoutChanged);
    outcome.detected_fingerprint = detected_fingerprint_;
    return outcome;
  }

  // Fields the mapping's sign rule does not use stay empty, and mapped_cell then treats them as
  // absent.
  columns_.date = column_of(mapping_.date_column);
  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping_.money_sign)) {
    columns_.money = column_of(mapping_.money_column);
    columns_.indicator = column_of(indicator->indicator_column);
  } else if (const auto* debit_credit = std::get_if<DebitCreditMoney>(&mapping_.money_sign)) {
    columns_.debit = column_of(debit_credit->debit_column);
    columns_.credit = column_of(debit_credit->credit_column);
  } else {
    columns_.money = column_of(mapping_.money_column);
  }
  if (mapping_.reference_column) columns_.reference = column_of(*mapping_.reference_column);
  if (mapping_.description_column) columns_.description = column_of(*mapping_.description_column);
  // The set holds header places, but rows are searched by letters, so each place is translated.
  for (std::uint32_t place : required_column_set(required, mapping_, header_places_)) {
    columns_.formula.push_back(place_columns_[place]);
  }
  for (const std::optional<std::string>* column : {&columns_.date, &columns_.money, &columns_.debit, &columns_.credit,
                                                   &columns_.indicator, &columns_.reference, &columns_.description}) {
    if (*column) columns_.read.push_back(**column);
  }
  for (const ComponentColumn& component : mapping_.component_columns) {
    if (std::optional<std::string> column = column_of(component.header)) columns_.read.push_back(std::move(*column));
  }
  // Set last, so that rows are converted only once every column has been resolved.
  bound_ = true;
  return std::nullopt;
}

WorksheetRowConverter::RowStep<std::string> WorksheetRowConverter::row_date(const WorksheetRow& row) const {
  const WorksheetCell* cell = &mapped_cell(row, columns_.date);
  if (mapping_.date_format == DateFormat::IsoDate) {
    // A serial number under an ISO mapping is a type failure. The absent cell is also of type
    // Number, so it is recognised by address and left to parse_date.
    if (cell->type == CellType::Number && cell != &kAbsentCell) return std::unexpected(RowFailure{kCellType});
    if (!contracts::parse_date(cell->value())) return std::unexpected(RowFailure{kInvalidDate});
    return std::string(cell->value());
  }
  // Text cells pass on purpose of this test: a string cell holding "45000" is read as a serial
  // just as a number cell is.
  if (cell->type == CellType::Date) return std::unexpected(RowFailure{kCellType});
  std::optional<std::string> date = excel_serial_date(cell->value(), mapping_.date_format);
  if (!date) return std::unexpected(RowFailure{kInvalidDate});
  return std::move(*date);
}

WorksheetRowConverter::RowStep<Cents> WorksheetRowConverter::row_amount(const WorksheetRow& row) const {
  auto number_cell = [&](const std::optional<std::string>& column) -> RowStep<const WorksheetCell*> {
    const WorksheetCell* cell = &mapped_cell(row, column);
    // An absent cell passes as an empty number; whether empty is acceptable is settled by the sign
    // rules and the money parser.
    if (cell->type != CellType::Number) return std::unexpected(RowFailure{kCellType});
    return cell;
  };
  auto money = [this](const WorksheetCell& cell) -> RowStep<Cents> {
    std::optional<Cents> value = read_number_cell_money(cell.value(), cell_money_format_);
    if (!value) return std::unexpected(RowFailure{kInvalidMoney});
    return *value;
  };

  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping_.money_sign)) {
    LEDGROVE_TRY_ASSIGN(auto cell, number_cell(columns_.money));
    auto value = money(*cell);
    if (!value) return value;
    // The marker alone carries the sign, so a negative amount beside it would state the sign
    // twice. An amount of 1250 cents becomes -1250 under the negative marker, and a marker
    // matching neither text is refused.
    if (*value < 0) return std::unexpected(RowFailure{kAmbiguousSign});
    const WorksheetCell& marker = mapped_cell(row, columns_.indicator);
    if (marker.value() == indicator->positive_value) return *value;
    if (marker.value() == indicator->negative_value) return -*value;
    return std::unexpected(RowFailure{kAmbiguousSign});
  }
  if (std::holds_alternative<DebitCreditMoney>(mapping_.money_sign)) {
    LEDGROVE_TRY_ASSIGN(auto debit, number_cell(columns_.debit));
    LEDGROVE_TRY_ASSIGN(auto credit, number_cell(columns_.credit));
    const bool has_debit = !debit->value().empty();
    const bool has_credit = !credit->value().empty();
    // Exactly one side must be filled. A written "0" counts as filled, so "0" beside "12.50" is
    // refused; a lone debit of 1250 cents becomes -1250 and a lone credit stays 1250.
    if (has_debit == has_credit) return std::unexpected(RowFailure{kAmbiguousSign});
    auto value = money(has_credit ? *credit : *debit);
    if (!value) return value;
    if (*value < 0) return std::unexpected(RowFailure{kAmbiguousSign});
    return has_credit ? *value : -*value;
  }
  LEDGROVE_TRY_ASSIGN(auto cell, number_cell(columns_.money));
  return money(*cell);
}

WorksheetRowConverter::RowStep<std::vector<contracts::EntryComponent>> WorksheetRowConverter::row_components(
    const WorksheetRow& row, const Ref& place) const {
  if (mapping_.component_columns.empty()) return std::vector<contracts::EntryComponent>();
  // The component rule finds cells by header place; hand it the row's cells under the
  // component headers (a header or cell it does not find is its MISSING_REQUIRED_FIELD).
  std::vector<std::pair<std::uint32_t, WorkbookCell>> cells;
  cells.reserve(mapping_.component_columns.size());
  for (const ComponentColumn& component : mapping_.component_columns) {
    const auto header = std::find_if(header_places_.begin(), header_places_.end(),
                                     [&](const auto& entry) { return entry.first == component.header; });
    // Skipped rather than failed here, so that collect_xlsx_components reports the gap under its
    // own rule.
    if (header == header_places_.end()) continue;
    const WorksheetCell& cell = mapped_cell(row, place_columns_[header->second]);
    cells.emplace_back(header->second, WorkbookCell{std::string(cell.value()), cell.type == CellType::Number});
  }
  auto components = collect_xlsx_components(cells, header_places_, mapping_, place);
  if (!components) return std::unexpected(RowFailure{components.error()});
  return std::move(*components);
}

// The order of the steps decides which code a row with several faults reports: formula, date,
// amount, reference, components, then the entry itself. Nothing before the final append touches
// entries_.
WorksheetRowConverter::RowStep<void> WorksheetRowConverter::build_row_entry(const WorksheetRow& row,
                                                                            const Ref& place) {
  // A formula cell may still carry its last computed value, which the later steps would read like
  // typed input, so this comes first.
  for (const std::string& column : columns_.formula) {
    const WorksheetCell* cell = find_row_cell(row, column);
    if (cell && cell->has_formula) return std::unexpected(RowFailure{kFormula});
  }
  LEDGROVE_TRY_ASSIGN(auto date, row_date(row));
  auto amount = row_amount(row);
  if (!amount) return std::unexpected(amount.error());

  std::optional<std::string> reference;
  if (mapping_.reference_column) {
    auto taken = reference_cell(mapped_cell(row, columns_.reference).value());
    if (!taken) return std::unexpected(RowFailure{taken.error()});
    reference = std::move(*taken);
  }
  std::optional<std::string_view> description;
  if (columns_.description) {
    const WorksheetCell* cell = find_row_cell(row, *columns_.description);
    // A computed description only loses its text: it never decides an amount or a match.
    if (cell && !cell->has_formula) description = cell->value();
  }
  LEDGROVE_TRY_ASSIGN(auto components, row_components(row, place));

  auto built = builder_.append(entries_, place, date, *amount, std::move(reference), description, std::move(components));
  if (!built) return std::unexpected(RowFailure{kInvalidEntry});
  return {};
}

std::optional<ImportOutcome> WorksheetRowConverter::convert_data_row(const WorksheetRow& row) {
  // A boolean, error or other cell we cannot read refuses the file only where the row is read.
  for (const std::string& column : columns_.read) {
    // Runs ahead of build_row_entry, so the date and amount steps do not meet an Unsupported cell,
    // and the outcome spends nothing from the diagnostic budget.
    const WorksheetCell* cell = find_row_cell(row, column);
    if (cell && cell->type == CellType::Unsupported) {
      return failure_outcome(source_, ImportSeverity::Unsupported, kCellType);
    }
  }
  Ref place{source_.source_id, source_.file_id, mapping_.sheet, row.number};
  auto entry = build_row_entry(row, place);
  if (!entry) {
    const ImportCode code = entry.error().code;
    auto outcome =
        budgeted_diagnostic_outcome(progress_, source_, code, std::move(place), diagnostic_column(code, mapping_));
    // The frame reports a full diagnostic budget as a contract fault; for a workbook it is the
    // import's own DIAGNOSTIC_LIMIT.
    if (!outcome) return limit_outcome(source_, ImportLimitKind::DiagnosticLimit);
    return std::move(*outcome);
  }
  // The entry is already in the list when it is counted, so one over the limit is taken off again.
  if (auto step = budget_entry(progress_); !step) {
    entries_.pop_back();
    return limit_outcome(source_, step.error());
  }
  return std::nullopt;
}

// An empty sheet and one with just a header end alike. Entries from rows before a failed one would
// still yield success here, so a failed convert_row must end the read.
ImportOutcome WorksheetRowConverter::finish_worksheet() {
  if (!bound_ || entries_.empty()) return adjustable(source_, kMissing);
  return success_outcome(std::move(entries_), source_.role, {}, std::move(detected_fingerprint_));
}

}  // namespace ledgrove::engine
