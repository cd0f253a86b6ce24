/*
 * Runs one import from the caller's bytes to the final answer, and holds the budget steps and
 * outcome builders the format readers use on the way. import_file checks the source, the mapping
 * and the input size, hashes the input, hands it to the reader for its format and reads the clock
 * once more before giving out entries. Readers charge their work to one ImportBudget, whose steps
 * return the limit that was hit, and limit_outcome turns that into an answer. Broken contracts
 * travel as errors, everything else as an ImportOutcome with a code.
 */
#include "ledgrove/engine/import/import.hpp"

#include <array>
#include <cstdint>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "import/frame.hpp"
#include "import/readers.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;

// The limit kinds are numbered like the first import codes.
static_assert(static_cast<int>(ImportCode::DiagnosticLimit) == static_cast<int>(ImportLimitKind::DiagnosticLimit));
// limit_code casts one enum to the other by number, so a value inserted earlier in only one of the
// lists has to stop the build here.
static_assert(static_cast<int>(ImportCode::ZipMemberLimit) == static_cast<int>(ImportLimitKind::ZipMemberLimit));
constexpr std::size_t kMaxBankFieldBytes = 128;
constexpr std::string_view kOleSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// The flag is looked at first: an import that is both cancelled and late answers Cancelled.
BudgetStep check_flag_and_clock(const ImportContext& context) {
  if (context.cancelled()) return std::unexpected(ImportLimitKind::Cancelled);
  if (context.deadline_passed()) return std::unexpected(ImportLimitKind::DeadlineExceeded);
  return {};
}

// Compares the count from before the increment. With a limit of 3 the third call sees 2 and
// passes, the fourth sees 3 and fails; a limit of 0 fails at once. An accepted item also polls, so
// every loop that counts can be stopped without a check of its own.
BudgetStep count(ImportBudget& b, std::uint64_t& counter, std::uint64_t limit, ImportLimitKind kind) {
  // A full counter is refused before the increment, which would wrap it to 0 and open the limit
  // again.
  if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kind);
  const std::uint64_t before = counter++;
  if (before >= limit) return std::unexpected(kind);
  return budget_poll(b);
}

// The outcome builders start from this one, so failures name the source role just as successes do.
ImportOutcome empty_outcome(contracts::SourceRole role) {
  ImportOutcome outcome;
  outcome.source_roles = {role};
  return outcome;
}

// An absent field is fine, but one that is present must hold 1 to 128 bytes without control
// characters. The length is in bytes, so an accented letter in UTF-8 counts as two.
bool bank_field_ok(const std::optional<std::string>& field) {
  if (!field) return true;
  if (field->empty() || field->size() > kMaxBankFieldBytes) return false;
  for (char c : *field) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, so text
    // outside ASCII would be refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The context must be one a real entry could carry: the probe goes through the entry's own checks.
contracts::Status probe_source_context(const ImportSourceContext& source) {
  // The id, date, cents and row are fixed fillers; the role, root, establishment, account and
  // source ids are what is being tested.
  contracts::Entry probe;
  probe.id = "context-validation";
  probe.role = source.role;
  probe.root = source.root;
  probe.establishment = source.establishment;
  probe.account_id = source.account_id;
  probe.date = "2000-01-01";
  probe.cents = "0";
  probe.origin = contracts::Ref{source.source_id, source.file_id, std::nullopt, 1};
  // The round trip through JSON is what applies the parser's rules to the record.
  auto parsed = contracts::parse_entry(contracts::entry_to_json_value(probe));
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

ImportResult read_format(std::string_view input, std::string_view digest, std::optional<ImportFormat> format,
                         const SourceMapping& mapping, const ImportSourceContext& source, const ImportContext& context) {
  // A format text that names no known format arrives here empty and is an answer about the file,
  // not an error.
  if (!format) return refusal_outcome(source, ImportCode::UnsupportedFormat);
  switch (*format) {
    case ImportFormat::Xlsx:
      // The signature is tested before the workbook reader sees the input, so such a file gets its
      // own code and not a general failure from the reader.
      return input.starts_with(kOleSignature) ? refusal_outcome(source, ImportCode::LegacyOrProtectedExcelUnsupported)
                                              : read_xlsx_source(input, digest, mapping, source, context);
    case ImportFormat::Csv: return read_csv_source(input, digest, mapping, source, context);
    case ImportFormat::Xls: return refusal_outcome(source, ImportCode::LegacyExcelUnsupported);
    case ImportFormat::OfxXml: return read_ofx_xml_source(input, digest, mapping, source, context);
    case ImportFormat::OfxSgml: return read_ofx_sgml_source(input, digest, mapping, source, context);
  }
  // The switch covers the listed formats; this answers for an enum value outside them.
  return refusal_outcome(source, ImportCode::UnsupportedFormat);
}

}  // namespace

ImportCode limit_code(ImportLimitKind kind) noexcept { return static_cast<ImportCode>(kind); }

ImportSeverity limit_severity(ImportLimitKind kind) noexcept {
  return kind == ImportLimitKind::Cancelled || kind == ImportLimitKind::DeadlineExceeded ? ImportSeverity::Unreadable
                                                                                          : ImportSeverity::Adjustable;
}

// The deadline is 30 seconds after this call on the context's own clock, so the context is meant
// for one import: one that is kept and reused runs out of time.
ImportContext default_import_context() {
  ImportContext context;
  context.cancel = new_cancel_token().shared_flag();
  context.deadline = deadline_after(context.clock(), std::chrono::seconds(30));
  return context;
}

BudgetStep budget_row(ImportBudget& b) {
  return count(b, b.rows, b.context->max_rows, ImportLimitKind::RowLimit);
}
BudgetStep budget_cell(ImportBudget& b) {
  return count(b, b.cells, b.context->max_cells, ImportLimitKind::CellLimit);
}
BudgetStep budget_shared_string(ImportBudget& b) {
  return count(b, b.shared_strings, b.context->max_shared_strings, ImportLimitKind::SharedStringLimit);
}
BudgetStep budget_diagnostic(ImportBudget& b) {
  return count(b, b.diagnostics, b.context->max_diagnostics, ImportLimitKind::DiagnosticLimit);
}

// Checks base plus added without storing either, so a caller that gathers text in pieces passes
// what it has so far as base. With a limit of 15, 10 and 5 pass while 10 and 6 fail. A sum that
// overflows counts as over the limit; wrapped, it would look small and pass.
BudgetStep budget_cell_text(ImportBudget& b, std::uint64_t base, std::uint64_t added) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(base, added, &total) || total > b.context->max_cell_text_bytes) {
    return std::unexpected(ImportLimitKind::CellTextLimit);
  }
  return budget_poll(b);
}

// Counts first and compares after, so with max_entries of 3 the fourth entry fails. It does not go
// through budget_poll but keeps the pace set by clock_check_interval: 100 checks at entries 100,
// 200 and so on, and 0 checks at every entry.
BudgetStep budget_entry(ImportBudget& b) {
  if (b.entries == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(ImportLimitKind::EntryLimit);
  const std::uint64_t counted = ++b.entries;
  if (counted > b.context->max_entries) return std::unexpected(ImportLimitKind::EntryLimit);
  const std::uint64_t interval = b.context->clock_check_interval;
  if (interval != 0 && counted % interval != 0) return {};
  return check_flag_and_clock(*b.context);
}

BudgetStep budget_check_clock(const ImportBudget& b) { return check_flag_and_clock(*b.context); }

BudgetStep budget_poll_clock(ImportBudget& b) {
  // The count has just reached 0. Left there, the next decrement would wrap it and the clock would
  // go unread for about four billion polls. Starting from 1, the clock is read at poll 1, then at
  // poll 257.
  b.polls_to_clock = kPollsPerClockReading;
  // Only the deadline is tested, since budget_poll has looked at the cancel flag just before.
  if (b.context->deadline_passed()) return std::unexpected(ImportLimitKind::DeadlineExceeded);
  return {};
}

void advise_huge_pages(const void* block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only the whole huge pages inside the block: the advice must not reach memory it shares.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  // The start is rounded up and the end down to 2 MiB. A 6 MiB block starting at 3 MiB gives 4 to
  // 8 MiB; a block that holds no whole huge page leaves last at or below first, and nothing is
  // asked for.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// The code stays unset, which is how import_file recognises an import that succeeded.
ImportOutcome success_outcome(ImportedEntries entries, contracts::SourceRole role,
                              OfxTransactionIds transaction_ids, std::optional<std::string> fingerprint) {
  ImportOutcome outcome = empty_outcome(role);
  outcome.entries = std::move(entries);
  outcome.transaction_ids = std::move(transaction_ids);
  outcome.detected_fingerprint = std::move(fingerprint);
  return outcome;
}

ImportOutcome failure_outcome(const ImportSourceContext& source, ImportSeverity severity, ImportCode code) {
  ImportOutcome outcome = empty_outcome(source.role);
  outcome.code = code;
  outcome.severity = severity;
  return outcome;
}

ImportOutcome refusal_outcome(const ImportSourceContext& source, ImportCode code) {
  return failure_outcome(source, ImportSeverity::Unsupported, code);
}

ImportOutcome limit_outcome(const ImportSourceContext& source, ImportLimitKind kind) {
  return failure_outcome(source, limit_severity(kind), limit_code(kind));
}

ImportOutcome diagnostic_outcome(const ImportSourceContext& source, ImportSeverity severity, ImportCode code,
                                 contracts::Ref origin, std::optional<std::string> column) {
  ImportOutcome outcome = failure_outcome(source, severity, code);
  outcome.diagnostics.push_back(ImportDiagnostic{std::move(origin), std::move(column), code});
  return outcome;
}

ImportResult budgeted_diagnostic_outcome(ImportBudget& budget, const ImportSourceContext& source,
                                         ImportCode code, contracts::Ref origin,
                                         std::optional<std::string> column) {
  // Counting the diagnostic also polls, so a cancel or a passed deadline can turn up in place of
  // the limit.
  if (auto step = budget_diagnostic(budget); !step) {
    // A stop request seen here is the import's answer like at any other check.
    if (step.error() != ImportLimitKind::DiagnosticLimit) return limit_outcome(source, step.error());
    return std::unexpected(ContractError::OutOfRange);
  }
  return diagnostic_outcome(source, ImportSeverity::Adjustable, code, std::move(origin), std::move(column));
}

ImportResult import_file(std::string_view input, std::string_view format, const SourceMapping& mapping,
                         const ImportSourceContext& source, const ImportContext& context) {
  // Contract checks come before any look at the input, so a bad source or mapping is an error
  // whatever the file holds.
  LEDGROVE_TRY(probe_source_context(source));
  if (source.bank_account) {
    const ConfirmedBankAccount& account = *source.bank_account;
    if (account.currency != "BRL" || !bank_field_ok(account.bank_id) || !bank_field_ok(account.branch_id) ||
        !bank_field_ok(account.account_id)) {
      return std::unexpected(ContractError::InvalidContract);
    }
  }
  if (mapping_invalid_for_format(mapping, format)) return std::unexpected(ContractError::InvalidContract);
  // Component columns are accepted for the Sales role only.
  if (!mapping.component_columns.empty() && source.role != contracts::SourceRole::Sales) {
    return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::ComponentRoleUnsupported);
  }
  // Checked before hashing and reading, both of which would go through an oversized input.
  if (input.size() > context.max_input_bytes) {
    return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::InputLimit);
  }
  if (auto step = check_flag_and_clock(context); !step) return limit_outcome(source, step.error());

  // Taken over the raw bytes as given, before any decoding. The readers receive the same digest
  // that is set on the outcome below.
  const std::string digest = contracts::sha256_hex(input);
  ImportResult result = read_format(input, digest, import_format_from_text(format), mapping, source, context);
  // The readers look at the clock only now and then; entries are not handed over after the deadline.
  if (result && !result->code) {
    // The whole outcome is replaced, entries included. A result that already has a code keeps it,
    // even when the deadline has passed meanwhile.
    if (auto step = check_flag_and_clock(context); !step) *result = limit_outcome(source, step.error());
  }
  if (result) result->input_sha256 = digest;
  return result;
}

ImportResult import_file(std::string_view input, ImportFormat format, const SourceMapping& mapping,
                         const ImportSourceContext& source, const ImportContext& context) {
  // Goes through the text form so that both overloads share one set of checks.
  return import_file(input, to_text(format), mapping, source, context);
}

ImportResult import_file_with_defaults(std::string_view input, std::string_view format, const SourceMapping& mapping,
                                       const ImportSourceContext& source) {
  const ImportContext context = default_import_context();
  return import_file(input, format, mapping, source, context);
}

}  // namespace ledgrove::engine
