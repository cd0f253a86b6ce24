/*
 * Turns one delimited text into imported entries in a single forward pass. The bytes are brought
 * to UTF-8, the header record is matched against the mapping's stored fingerprint and resolved to
 * column positions, and each later record is read through those positions and appended. One budget
 * runs through the whole call and can end it at a row, a field or an entry. The first problem ends
 * the import and drops the entries built so far: trouble with the file or a limit is answered as
 * an outcome with a code, a broken contract as an error.
 */
#include "csv_source.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "ledgrove/contracts/utf8.hpp"
#include "import/csv_reader.hpp"
#include "import/frame.hpp"
#include "import/text_encoding.hpp"
#include "readers.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;
using HeaderMap = std::unordered_map<std::string_view, std::size_t>;

constexpr ImportCode kMissing = ImportCode::MissingRequiredField;

std::expected<std::size_t, ImportCode> find_header(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::unexpected(kMissing);
  return it->second;
}

// Every field costs one cell and one length check.
BudgetStep budget_fields(ImportBudget& budget, std::span<const std::string_view> fields) {
  for (std::string_view field : fields) {
    // The count goes first, so a field that breaks both limits is reported as CellLimit.
    LEDGROVE_TRY(budget_cell(budget));
    // With a base of 0 each field is measured by itself; lengths do not add up across the record.
    LEDGROVE_TRY(budget_cell_text(budget, 0, field.size()));
  }
  return {};
}

}  // namespace

std::expected<CsvColumnPlan, ImportCode> resolve_csv_columns(std::span<const std::string_view> header,
                                                                   const SourceMapping& mapping) {
  // The keys are views into the header's own text, so the map must not outlive this call.
  HeaderMap headers;
  headers.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    // emplace keeps the first position and reports false for a repeat. Empty names count too: a
    // header of "date", "" and "" is ambiguous.
    if (!headers.emplace(header[i], i).second) return std::unexpected(ImportCode::AmbiguousHeader);
  }

  CsvColumnPlan plan;
  auto resolve = [&headers](std::string_view name, std::optional<std::size_t>& slot) -> std::expected<void, ImportCode> {
    LEDGROVE_TRY_ASSIGN(auto column, find_header(headers, name));
    slot = column;
    return {};
  };
  // The kind of money sign decides which columns must exist. With separate debit and credit
  // columns, money_column is not looked up at all.
  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping.money_sign)) {
    LEDGROVE_TRY(resolve(mapping.money_column, plan.money.amount));
    LEDGROVE_TRY(resolve(indicator->indicator_column, plan.money.indicator));
  } else if (const auto* debit_credit = std::get_if<DebitCreditMoney>(&mapping.money_sign)) {
    LEDGROVE_TRY(resolve(debit_credit->debit_column, plan.money.debit));
    LEDGROVE_TRY(resolve(debit_credit->credit_column, plan.money.credit));
  } else {
    LEDGROVE_TRY(resolve(mapping.money_column, plan.money.amount));
  }
  // The date is the one position held as a plain number, not an optional, so it bypasses the
  // helper above.
  LEDGROVE_TRY_ASSIGN(auto date, find_header(headers, mapping.date_column));
  plan.date = date;
  if (mapping.reference_column) LEDGROVE_TRY(resolve(*mapping.reference_column, plan.reference));
  if (mapping.description_column) LEDGROVE_TRY(resolve(*mapping.description_column, plan.description));
  plan.components.reserve(mapping.component_columns.size());
  for (const ComponentColumn& column : mapping.component_columns) {
    LEDGROVE_TRY_ASSIGN(auto found, find_header(headers, column.header));
    // Positions are pushed in the order of mapping.component_columns, so the same index means the
    // same component in both lists.
    plan.components.push_back(found);
  }
  return plan;
}

ImportResult read_csv_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                             const ImportSourceContext& source, const ImportContext& context) {
  ImportBudget budget(context);
  // Asked before decoding, so a cancelled or late import does not pay for converting the whole
  // input.
  if (auto step = budget_check_clock(budget); !step) return limit_outcome(source, step.error());

  const std::optional<Encoding> encoding = encoding_for_label(mapping.encoding);
  // An unknown encoding label is a fault of the mapping, not of the file, hence an error and not
  // an outcome.
  if (!encoding) return std::unexpected(ContractError::InvalidContract);
  // Valid UTF-8 under UTF-8 decodes to itself: it is read where it lies, not from a copy.
  std::string decoded;
  std::string_view whole = input;
  if (*encoding == Encoding::Utf8) {
    if (contracts::utf8_error_offset(input) != input.size()) {
      return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::InvalidEncoding);
    }
  } else {
    auto converted = decode_whole(*encoding, input);
    if (!converted) return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::InvalidEncoding);
    decoded = std::move(*converted);
    // From here on the text is a view into decoded, which therefore has to stay alive and
    // unchanged until the last record is read.
    whole = decoded;
  }
  // A mark left in place would become part of the first header name, and the exact lookup would
  // then miss that column.
  const std::string_view text = drop_byte_order_mark(whole);

  auto reader = CsvReader::create(text, mapping.separator);
  if (!reader) return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::InvalidCsv);
  CsvRecord record;
  auto header_read = reader->next_record(record);
  // An input that yields no record at all has no header and is treated like malformed CSV.
  if (!header_read || !*header_read) return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::InvalidCsv);

  // The header row is the first row of the row budget.
  if (context.max_rows == 0) return limit_outcome(source, ImportLimitKind::RowLimit);
  // Set by hand, so the data rows start from 1: with max_rows of 1 the header fits and the first
  // record after it is over the limit.
  budget.rows = 1;
  if (auto step = budget_check_clock(budget); !step) return limit_outcome(source, step.error());
  if (auto step = budget_fields(budget, record.fields); !step) return limit_outcome(source, step.error());

  const std::vector<std::string> header_names(record.fields.begin(), record.fields.end());
  std::string fingerprint = layout_fingerprint("csv", "", header_names, mapping);
  // Compared before any column is looked up, so a renamed column is answered as LayoutChanged
  // together with the fingerprint found, not as a missing field.
  if (fingerprint != mapping.layout_fingerprint) {
    ImportOutcome outcome = failure_outcome(source, ImportSeverity::Adjustable, ImportCode::LayoutChanged);
    outcome.detected_fingerprint = std::move(fingerprint);
    return outcome;
  }
  // This must happen before the next read refills record. The plan keeps positions only, so it
  // stays valid afterwards.
  auto plan = resolve_csv_columns(record.fields, mapping);
  if (!plan) return failure_outcome(source, ImportSeverity::Adjustable, plan.error());

  // A component failure names this first component column, whichever of them caused it.
  const std::optional<std::string> first_component_header =
      mapping.component_columns.empty() ? std::nullopt : std::optional(mapping.component_columns.front().header);
  ImportedEntries entries;
  // One entry per line at most: reserving up front spares moving every entry on each growth.
  EntryBuilder::reserve(
      entries, std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                                     context.max_entries < SIZE_MAX ? static_cast<std::size_t>(context.max_entries)
                                                                    : SIZE_MAX));
  EntryBuilder builder(input_sha256, mapping, source);
  for (std::uint64_t k = 0;; ++k) {
    auto read = reader->next_record(record);
    if (read && !*read) break;
    // The end of the input is not charged, but a malformed record is: past the row limit it is
    // reported as RowLimit and not as InvalidCsv.
    if (auto step = budget_row(budget); !step) return limit_outcome(source, step.error());
    if (!read) return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::InvalidCsv);
    if (auto step = budget_fields(budget, record.fields); !step) return limit_outcome(source, step.error());
    // A record of empty fields only (";;;") is how spreadsheet programs write an empty row of
    // a table: it says nothing, like an empty line. It keeps its row number.
    if (std::all_of(record.fields.begin(), record.fields.end(), [](std::string_view f) { return f.empty(); })) {
      continue;
    }

    // k starts at 0 on the record after the header, which is row 1, so the first data record is
    // row 2. Skipped empty records advance k as well.
    const std::uint64_t row = k + 2;
    // The origin stores the row in 32 bits; checking first keeps the cast below from wrapping to a
    // wrong row number.
    if (row > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ContractError::OutOfRange);
    const contracts::Ref origin{source.source_id, source.file_id, std::nullopt, static_cast<std::uint32_t>(row)};
    const std::span<const std::string_view> cells = record.fields;

    auto date = parse_cell_date(cells[plan->date], mapping.date_format);
    if (!date) return budgeted_diagnostic_outcome(budget, source, ImportCode::InvalidDate, origin, mapping.date_column);
    auto amount = row_amount(cells, plan->money, mapping);
    if (!amount) return budgeted_diagnostic_outcome(budget, source, amount.error(), origin, mapping.money_column);
    std::optional<std::string> reference;
    if (plan->reference) {
      auto taken = reference_cell(cells[*plan->reference]);
      if (!taken) {
        return diagnostic_outcome(source, ImportSeverity::Adjustable, taken.error(), origin, mapping.reference_column);
      }
      reference = std::move(*taken);
    }
    std::optional<std::string_view> description;
    // Still a view into the current record, so it has to be consumed by append before the next
    // turn reads over it.
    if (plan->description) description = cells[*plan->description];
    auto components = collect_row_components(cells, plan->components, mapping, origin);
    if (!components) {
      return budgeted_diagnostic_outcome(budget, source, components.error(), origin, first_component_header);
    }
    // Charged only once every cell has been accepted, so a row with a bad value reports that value
    // even when the entry limit is already used up.
    if (auto step = budget_entry(budget); !step) return limit_outcome(source, step.error());
    LEDGROVE_TRY(builder.append(entries, origin, *date, *amount, std::move(reference), description,
                                std::move(*components)));
  }
  // Reached by a file with only a header, or with nothing but empty records after it.
  if (entries.empty()) return failure_outcome(source, ImportSeverity::Adjustable, kMissing);
  return success_outcome(std::move(entries), source.role, {}, std::move(fingerprint));
}

}  // namespace ledgrove::engine
