#pragma once
// The store's run operations: writing a whole run snapshot and the checks every snapshot passes
// before it is written and after it is read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/statement.hpp"

namespace ledgrove::vault {

// Review-history bounds: what one run may carry before the store refuses it.
inline constexpr std::size_t kMaxFinancialHistoryEvents = 20000;
inline constexpr std::size_t kMaxSuggestionIdBytesLessOne = 6600001;
inline constexpr std::size_t kMaxFinancialHistoryTextBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxVersionTextBytes = 128;

// Compact JSON texts of an allocation and a result, as the store keeps them. Rendering into a
// fresh buffer cannot fail today; the result type keeps INVALID_SNAPSHOT as the one answer if
// it ever does.
[[nodiscard]] VaultResult<std::string> render_allocation_text(const contracts::Allocation& allocation);
[[nodiscard]] VaultResult<std::string> render_result_text(const contracts::ReconciliationResult& result);

// Writes every row of a new run. Needs an open write transaction (never commits or rolls back
// itself), a snapshot that passed validate_run_snapshot and no stored run with its id. A value
// that does not fit a signed 64-bit column is INVALID_SNAPSHOT; what the schema refuses
// (a duplicate run id or outbox event id, ...) comes back as the mapped database failure.
[[nodiscard]] VaultStatus insert_run_snapshot(Connection& connection, const RunSnapshot& snapshot);

// The whole-snapshot check; reads and writes nothing. INVALID_SNAPSHOT, or
// FINANCIAL_HISTORY_LIMIT for too many review events or too much review text.
[[nodiscard]] VaultStatus validate_run_snapshot(const RunSnapshot& snapshot);

// Same manifest, and the same sources, entries, mappings and managed inputs in any order.
[[nodiscard]] bool same_run_content(const RunSnapshot& stored, const RunSnapshot& next);
// same_run_content, then equal state, result, store version, history, checkpoint and outbox.
[[nodiscard]] bool snapshot_equals(const RunSnapshot& stored, const RunSnapshot& next);
[[nodiscard]] bool result_equals(const contracts::ReconciliationResult& a, const contracts::ReconciliationResult& b);

}  // namespace ledgrove::vault

namespace ledgrove::vault {

// --- reading runs back --------------------------------------------------------------------------

// What the desktop's own read transactions need of a run before they read its entries.
struct RunHeader {
  std::optional<std::uint64_t> financial_revision;
  contracts::RunManifest manifest;
  std::uint64_t store_version = 0;
  bool has_financial_revision = false;  // set exactly when financial_revision is present
  StoredRunState state = StoredRunState::Prepared;
  friend bool operator==(const RunHeader&, const RunHeader&) = default;
};

// Exact, case-sensitive recognition of the five state texts.
[[nodiscard]] std::optional<StoredRunState> parse_stored_run_state(std::string_view text) noexcept;

// One whole run in a read transaction of its own, checked by validate_run_snapshot before it
// is handed out. RUN_NOT_FOUND, CORRUPT_SNAPSHOT, FINANCIAL_HISTORY_LIMIT, the validation's
// own error, or a mapped database failure.
[[nodiscard]] VaultResult<RunSnapshot> read_run_snapshot(Connection& connection, std::string_view run_id);
// The same reads inside the caller's transaction, which it neither begins nor ends.
[[nodiscard]] VaultResult<RunSnapshot> read_run_snapshot_in_transaction(Connection& connection,
                                                                        std::string_view run_id);
// The runs of one company root in creation order; a manifest that does not parse makes the whole
// list CORRUPT_SNAPSHOT.
[[nodiscard]] VaultResult<std::vector<RunListItem>> list_runs_for_root(Connection& connection,
                                                                       std::string_view root);
// Inside the caller's transaction.
[[nodiscard]] VaultResult<RunHeader> read_run_header(Connection& connection, std::string_view run_id);
// The root column of one run; a missing run is the statement layer's no-row outcome.
[[nodiscard]] DatabaseResult<std::string> read_run_root(Connection& connection, std::string_view run_id);

}  // namespace ledgrove::vault

// --- the public operations on the open store (each takes the store mutex) ----------------------

namespace ledgrove::vault {

class Vault;

[[nodiscard]] VaultResult<RunSnapshot> load_run_snapshot(Vault& vault, std::string_view run_id);
[[nodiscard]] VaultResult<std::vector<RunListItem>> list_runs_for_root(Vault& vault, std::string_view root);

}  // namespace ledgrove::vault
