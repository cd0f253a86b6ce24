#pragma once
// The connection-level bodies of the store's run operations: what the public operations of
// ledgrove/vault/store.hpp run under the mutex, and what they share. Each needs exclusive use of
// the connection (the caller holds the mutex); the ones marked "inside the caller's transaction"
// neither begin nor end one.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/store.hpp"
#include "sql/statement.hpp"
#include "store/allocation_index.hpp"

namespace ledgrove::vault {

// Compact JSON texts of an allocation and a result, as the store keeps them. Rendering into a
// fresh buffer cannot fail today; the result type keeps INVALID_SNAPSHOT as the one answer if
// it ever does.
[[nodiscard]] VaultResult<std::string> render_allocation_text(const contracts::Allocation& allocation);
[[nodiscard]] VaultResult<std::string> render_result_text(const contracts::ReconciliationResult& result);
// The same text as render_result_text, made of the allocations' texts the caller already holds
// (render_allocation_text of each allocation, in order) instead of rendering them again.
[[nodiscard]] VaultResult<std::string> render_result_text(const contracts::ReconciliationResult& result,
                                                          std::span<const std::string> allocation_texts);

// Writes every row of a new run. Needs an open write transaction (never commits or rolls back
// itself), a snapshot that passed validate_run_snapshot and no stored run with its id. A value
// that does not fit a signed 64-bit column is INVALID_SNAPSHOT; what the schema refuses
// (a duplicate run id or outbox event id, ...) comes back as the mapped database failure.
[[nodiscard]] VaultStatus insert_run_snapshot(Connection& connection, const RunSnapshot& snapshot);

// --- checks a commit makes of the stored run -----------------------------------------------------

// The checks of validate_run_snapshot that concern the result, the financial history, the
// checkpoint and the outbox, in its order. For a snapshot whose run content is the same as that
// of one that passed validate_run_snapshot, this answers what validate_run_snapshot answers.
[[nodiscard]] VaultStatus validate_revision_parts(const RunSnapshot& stored);
// Whether the result passes its contract's rules. The result is read member by member, without
// building its JSON value tree; the way through the JSON form answers alike and is kept beside it.
[[nodiscard]] bool result_meets_contract(const contracts::ReconciliationResult& result);
[[nodiscard]] bool result_meets_contract_through_json(const contracts::ReconciliationResult& result);
// Whether the result's residuals are keyed by exactly the entry ids and its pending ids are
// distinct entry ids: the rule a stored result is held to. The plain way looks each id up; the
// other walks the sorted ids side by side and answers alike.
[[nodiscard]] bool result_names_entries(const contracts::ReconciliationResult& result,
                                        const std::set<std::string_view>& entry_ids);
[[nodiscard]] bool result_names_entries_plain(const contracts::ReconciliationResult& result,
                                              const std::set<std::string_view>& entry_ids);
// same_run_content's answer, for a `next` that passed validate_run_snapshot (its entry ids are
// unique), without rendering any entry when the entries are equal position by position.
[[nodiscard]] bool same_run_content_of_checked(const RunSnapshot& stored, const RunSnapshot& next);

// --- reading runs back --------------------------------------------------------------------------

// The body of load_run_snapshot: one whole run in a read transaction of its own.
[[nodiscard]] VaultResult<RunSnapshot> read_run_snapshot(Connection& connection, std::string_view run_id);
// The same reads inside the caller's transaction, which it neither begins nor ends.
[[nodiscard]] VaultResult<RunSnapshot> read_run_snapshot_in_transaction(Connection& connection,
                                                                        std::string_view run_id);
// The same reads without the closing validate_run_snapshot: every row is still decoded and
// checked as it is read.
[[nodiscard]] VaultResult<RunSnapshot> read_run_snapshot_unvalidated(Connection& connection, std::string_view run_id);
[[nodiscard]] VaultResult<std::vector<RunListItem>> list_runs_for_root(Connection& connection,
                                                                       std::string_view root);
// Inside the caller's transaction.
[[nodiscard]] VaultResult<RunHeader> read_run_header(Connection& connection, std::string_view run_id);
// The root column of one run; a missing run is the statement layer's no-row outcome.
[[nodiscard]] DatabaseResult<std::string> read_run_root(Connection& connection, std::string_view run_id);

// --- result revisions and control events ----------------------------------------------------------

// A control event to append with a commit, and its encoded wire bytes.
struct ControlEventWrite {
  contracts::RunEvent event;
  std::string wire;
};

// How a commit continuing a stored run does its work. Both give the same answer and leave the
// same rows. `Incremental` skips work whose outcome is already known: the stored run's content
// is not checked again once it equals the new snapshot's (which was just checked), entries are
// compared in order before any is rendered, only entry rows whose projection changes are
// rewritten one by one, and each row statement is prepared once. `Reference` reads and checks
// the whole stored run and rewrites every entry row: the plain form the other is proved against.
enum class CommitMethod : std::uint8_t { Incremental, Reference };

// The body of the commits, in one write transaction of its own. With a `previous`, only the
// step from exactly that stored run at its version is made (the incremental way); anything else,
// a retried commit included, is REVISION_CONFLICT with nothing written.
[[nodiscard]] VaultStatus commit_result_revision_tx(Connection& connection,
                                                    std::optional<std::uint64_t> expected_version,
                                                    const RunSnapshot& snapshot,
                                                    const std::optional<ControlEventWrite>& event,
                                                    CommitMethod method = CommitMethod::Incremental,
                                                    const RunSnapshot* previous = nullptr);
// The advance path of a commit once the stored run `stored` is known (read back and checked, or
// held by the caller as exactly what the store holds) and carries `next`'s content: the result
// and history transition checks, then the writes. Inside the caller's write transaction.
// The allocation texts a commit can take instead of rendering them: `known`, the texts of the
// stored result's allocations, position by position; `rendered` receives the texts of every
// allocation row the commit writes, in order.
struct AllocationTexts {
  const std::vector<std::string>* known = nullptr;
  std::vector<std::string>* rendered = nullptr;
};

// With `projected`, the entry rows' residual and pending columns are known to hold that result's.
[[nodiscard]] VaultStatus advance_from(Connection& connection, const RunSnapshot& stored, const RunSnapshot& next,
                                       const std::optional<ControlEventWrite>& event, CommitMethod method,
                                       const contracts::ReconciliationResult* projected = nullptr,
                                       const AllocationTexts* texts = nullptr);
// validate_run_snapshot's answer for `next`, for a `previous` that passed it: when the two have
// the same content position by position and both a result, only what `next` changes is checked.
[[nodiscard]] VaultStatus validate_next_of(const RunSnapshot& previous, const RunSnapshot& next);
// A write transaction begun on `connection` when the run's row holds `store_version` and the
// store's mark is `mark`: no row has changed since that mark was read. Nothing otherwise (what
// was begun rolls back).
[[nodiscard]] std::optional<StoreTransaction> begin_on_held_run(Connection& connection, std::string_view run_id,
                                                                std::uint64_t store_version, const StoreMark& mark);
// The store's mark, on the locked connection.
[[nodiscard]] VaultResult<StoreMark> read_store_mark(Connection& connection);
// Inside the caller's transaction: checks the per-generation numbering and kind succession, then
// appends the event.
[[nodiscard]] VaultStatus append_control_event(Connection& connection, const RunSnapshot& snapshot,
                                               const contracts::RunEvent& event, std::string_view wire);
// The event with its wire bytes, when it describes the state it is committed with
// (INVALID_SNAPSHOT otherwise); what the event-carrying commits check before taking the mutex.
[[nodiscard]] VaultResult<ControlEventWrite> event_write(const RunSnapshot& snapshot, const contracts::RunEvent& event,
                                                        const worker::CommittedResult* known = nullptr);
// Whether the store already holds exactly this event (kind, wire bytes and commitment).
[[nodiscard]] VaultResult<bool> stored_event_matches(Connection& connection, std::string_view run_id,
                                                     const contracts::RunEvent& event, std::string_view wire);

// --- idempotent run creation ------------------------------------------------------------------------

[[nodiscard]] VaultResult<IdempotentRunOutcome> create_run_idempotent_tx(Connection& connection,
                                                                         const RunSnapshot& snapshot,
                                                                         std::string_view idempotency_key,
                                                                         std::string_view content_key);
[[nodiscard]] VaultResult<IdempotentRunOutcome> bind_idempotency_key_tx(Connection& connection, std::string_view root,
                                                                        std::string_view idempotency_key,
                                                                        std::string_view content_key,
                                                                        std::string_view run_id);

// --- entry and allocation reads (inside the caller's read transaction) ------------------------

// How the rows' allocations are read. By default through an allocation index: the one `cache`
// keeps when it is given and still valid, else one built for this call. `per_entry` reads them
// with one statement per entry instead: the plain form, kept as the reference the index is
// proved against. Both give the same answers.
struct AllocationReads {
  bool per_entry = false;
  AllocationIndexCache* cache = nullptr;
};

[[nodiscard]] VaultResult<std::vector<contracts::LocalReadRow>> get_entry(Connection& connection,
                                                                          const RunHeader& header,
                                                                          std::span<const std::string> entry_ids,
                                                                          AllocationReads reads = {});
[[nodiscard]] VaultResult<contracts::LocalReadProjection> get_entry_page(Connection& connection,
                                                                         const RunHeader& header,
                                                                         const std::optional<std::string>& cursor,
                                                                         std::uint64_t page_size,
                                                                         AllocationReads reads = {});

// --- the control journal ----------------------------------------------------------------------

[[nodiscard]] VaultResult<std::vector<ControlEvent>> read_control_event_page(Connection& connection,
                                                                             std::string_view run_id,
                                                                             std::int64_t generation,
                                                                             std::uint64_t limit);
[[nodiscard]] VaultResult<std::optional<ControlEvent>> read_next_unacknowledged_event(Connection& connection,
                                                                                      std::string_view run_id,
                                                                                      std::int64_t generation);
[[nodiscard]] VaultStatus acknowledge_control_event_tx(Connection& connection, std::string_view run_id,
                                                       std::int64_t generation, std::int64_t sequence);

}  // namespace ledgrove::vault
