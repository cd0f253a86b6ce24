#pragma once
// What every format reader shares: the counters of one import checked against the context's
// limits, and the builders of the outcomes the readers answer with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/import/codes.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {

enum class ImportLimitKind : std::uint8_t {
  Cancelled = 0,
  DeadlineExceeded = 1,
  ExpandedLimit = 2,
  RowLimit = 3,
  CellLimit = 4,
  SharedStringLimit = 5,
  CellTextLimit = 6,
  XmlDepthLimit = 7,
  ZipMemberLimit = 8,
  EntryLimit = 9,
  DiagnosticLimit = 10,
};
[[nodiscard]] ImportCode limit_code(ImportLimitKind kind) noexcept;
[[nodiscard]] ImportSeverity limit_severity(ImportLimitKind kind) noexcept;

// The counters of one reader call, checked against the context's limits.
struct ImportBudget {
  explicit ImportBudget(const ImportContext& ctx) : context(&ctx) {}

  const ImportContext* context;
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;
  std::uint64_t shared_strings = 0;
  std::uint64_t entries = 0;
  std::uint64_t diagnostics = 0;
  // Bytes unpacked from a container so far (workbooks).
  std::uint64_t expanded_bytes = 0;
  // Polls left until the next one reads the clock; the first poll always does.
  std::uint32_t polls_to_clock = 1;
};

// A poll reads the cancel flag every time but the clock only every this many times: reading the
// clock costs more than a small step of work, and a few hundred steps take far less time than any
// deadline is set with. Whatever a reader polled, import_file reads the clock once more before it
// answers, so an import that ends after its deadline is still reported as past it.
inline constexpr std::uint32_t kPollsPerClockReading = 256;

using BudgetStep = std::expected<void, ImportLimitKind>;

[[nodiscard]] BudgetStep budget_row(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_cell(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_shared_string(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_diagnostic(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_cell_text(ImportBudget& budget, std::uint64_t base, std::uint64_t added);
[[nodiscard]] BudgetStep budget_entry(ImportBudget& budget);
// The flag and the clock, both read now.
[[nodiscard]] BudgetStep budget_check_clock(const ImportBudget& budget);
// The clock's part of budget_poll: the count of polls started again, then the clock.
[[nodiscard]] BudgetStep budget_poll_clock(ImportBudget& budget);
// The flag now, the clock at every kPollsPerClockReading-th poll (the counting steps poll too).
// Inline: the workbook readers poll before every event, millions of times in a large sheet.
[[nodiscard]] inline BudgetStep budget_poll(ImportBudget& budget) {
  if (budget.context->cancelled()) return std::unexpected(ImportLimitKind::Cancelled);
  if (--budget.polls_to_clock != 0) return {};
  return budget_poll_clock(budget);
}

// Asks for the whole huge pages inside the block to be backed by huge pages, where the system
// offers them. Advice only: where it is refused, small pages serve as before.
void advise_huge_pages(const void* block, std::size_t bytes) noexcept;

// Room for `count` items in a vector an import fills at once (entries, transactions). Taking
// such a block a small page at a time costs one page fault per 4 KiB, more than all the other
// work on the items, so a large one is asked for in huge pages.
template <class T>
void reserve_in_huge_pages(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  advise_huge_pages(items.data(), items.capacity() * sizeof(T));
}

// Outcome builders shared by every reader; `input_sha256` stays empty (import_file sets it).
[[nodiscard]] ImportOutcome success_outcome(ImportedEntries entries, contracts::SourceRole role,
                                            OfxTransactionIds transaction_ids,
                                            std::optional<std::string> fingerprint);
[[nodiscard]] ImportOutcome refusal_outcome(const ImportSourceContext& source, ImportCode code);
[[nodiscard]] ImportOutcome limit_outcome(const ImportSourceContext& source, ImportLimitKind kind);
[[nodiscard]] ImportOutcome failure_outcome(const ImportSourceContext& source, ImportSeverity severity,
                                            ImportCode code);
[[nodiscard]] ImportOutcome diagnostic_outcome(const ImportSourceContext& source, ImportSeverity severity,
                                               ImportCode code, contracts::Ref origin,
                                               std::optional<std::string> column);
// A diagnostic for a failing value (severity 1), counted against the diagnostic budget first. A
// cancel or a passed deadline seen there is that outcome; the diagnostic limit itself is the
// contract error OUT_OF_RANGE (readers report at most one diagnostic, so only a limit of 0 hits it).
[[nodiscard]] ImportResult budgeted_diagnostic_outcome(ImportBudget& budget, const ImportSourceContext& source,
                                                        ImportCode code, contracts::Ref origin,
                                                        std::optional<std::string> column);

}  // namespace ledgrove::engine
