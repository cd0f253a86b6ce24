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
};

using BudgetStep = std::expected<void, ImportLimitKind>;

[[nodiscard]] BudgetStep budget_row(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_cell(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_shared_string(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_diagnostic(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_cell_text(const ImportBudget& budget, std::uint64_t base, std::uint64_t added);
[[nodiscard]] BudgetStep budget_entry(ImportBudget& budget);
[[nodiscard]] BudgetStep budget_check_clock(const ImportBudget& budget);

// Outcome builders shared by every reader; `input_sha256` stays empty (import_file sets it).
[[nodiscard]] ImportOutcome success_outcome(std::vector<contracts::Entry> entries, contracts::SourceRole role,
                                            std::vector<OfxTransactionId> transaction_ids,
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
