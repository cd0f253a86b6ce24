#pragma once
// The one way into source import: one file of one source becomes checked entries, or an outcome
// carrying an import code and a severity that the desktop shows to the user.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

struct ImportContext {
  std::uint64_t max_input_bytes = 16777216;
  std::uint64_t max_expanded_bytes = 67108864;
  std::uint64_t max_rows = 100000;
  std::uint64_t max_cells = 1000000;
  std::uint64_t max_shared_strings = 100000;
  std::uint64_t max_cell_text_bytes = 32768;
  std::uint64_t max_xml_depth = 64;
  std::uint64_t max_zip_members = 256;
  std::uint64_t max_entries = 100000;
  std::uint64_t clock_check_interval = 1000;  // 0: look at the flag and clock on every entry
  std::uint64_t max_diagnostics = 64;
  // The shared flag of a CancelToken; the import only reads it.
  std::shared_ptr<const std::atomic<bool>> cancel;
  MonotonicInstant deadline{};
  // The clock the deadline is read against; tests put one they control here.
  MonotonicClock clock = &steady_clock_now;

  [[nodiscard]] bool cancelled() const noexcept { return cancel && cancel->load(std::memory_order_acquire); }
  [[nodiscard]] bool deadline_passed() const noexcept { return deadline_reached(clock(), deadline); }
};

// Defaults, a new unset cancel flag and a deadline 30 seconds from now.
[[nodiscard]] ImportContext default_import_context();

struct ConfirmedBankAccount {
  std::string currency;
  std::optional<std::string> bank_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> account_id;
  friend bool operator==(const ConfirmedBankAccount&, const ConfirmedBankAccount&) = default;
};

struct ImportSourceContext {
  std::string source_id;
  std::string file_id;
  std::string root;
  std::string establishment;
  std::string account_id;
  std::optional<ConfirmedBankAccount> bank_account;
  contracts::SourceRole role = contracts::SourceRole::Erp;
};

enum class ImportSeverity : std::uint8_t { Ok = 0, Adjustable = 1, Unsupported = 2, Unreadable = 3 };

struct ImportDiagnostic {
  contracts::Ref origin;
  std::optional<std::string> column;
  std::string code;
  friend bool operator==(const ImportDiagnostic&, const ImportDiagnostic&) = default;
};

struct OfxTransactionId {
  std::string entry_id;
  contracts::Ref origin;
  std::string fitid;
  friend bool operator==(const OfxTransactionId&, const OfxTransactionId&) = default;
};

struct DetectedBankAccount {
  std::string currency;
  std::optional<std::string> bank_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> account_id;
  friend bool operator==(const DetectedBankAccount&, const DetectedBankAccount&) = default;
};

struct ImportOutcome {
  std::vector<contracts::SourceRole> source_roles;
  std::vector<contracts::Entry> entries;
  std::vector<ImportDiagnostic> diagnostics;
  std::vector<OfxTransactionId> transaction_ids;
  std::string input_sha256;
  std::optional<std::string> detected_fingerprint;
  std::optional<DetectedBankAccount> detected_bank;
  std::optional<std::string> code;
  ImportSeverity severity = ImportSeverity::Ok;
};

using ImportResult = contracts::Result<ImportOutcome>;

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
[[nodiscard]] std::string_view limit_code(ImportLimitKind kind) noexcept;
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
// The name the workbook reader uses for the same budget.
using ImportProgress = ImportBudget;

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
[[nodiscard]] ImportOutcome refusal_outcome(const ImportSourceContext& source, std::string_view code);
[[nodiscard]] ImportOutcome limit_outcome(const ImportSourceContext& source, ImportLimitKind kind);
[[nodiscard]] ImportOutcome failure_outcome(const ImportSourceContext& source, ImportSeverity severity,
                                            std::string_view code);
[[nodiscard]] ImportOutcome diagnostic_outcome(const ImportSourceContext& source, ImportSeverity severity,
                                               std::string_view code, contracts::Ref origin,
                                               std::optional<std::string> column);
// A diagnostic for a failing value (severity 1), counted against the diagnostic budget first. A
// cancel or a passed deadline seen there is that outcome; the diagnostic limit itself is the
// contract error OUT_OF_RANGE (readers report at most one diagnostic, so only a limit of 0 hits it).
[[nodiscard]] ImportResult budgeted_diagnostic_outcome(ImportBudget& budget, const ImportSourceContext& source,
                                                        std::string_view code, contracts::Ref origin,
                                                        std::optional<std::string> column);

[[nodiscard]] ImportResult import_file(std::string_view input, std::string_view format, const SourceMapping& mapping,
                                       const ImportSourceContext& source, const ImportContext& context);
[[nodiscard]] ImportResult import_file_with_defaults(std::string_view input, std::string_view format,
                                                     const SourceMapping& mapping, const ImportSourceContext& source);

}  // namespace ledgrove::engine
