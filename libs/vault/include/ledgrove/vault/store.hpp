#pragma once
// The store's run operations: writing a whole run snapshot and the checks every snapshot passes
// before it is written and after it is read back.

#include <cstdint>
#include <optional>
#include <span>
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

// --- result revisions and control events ----------------------------------------------------------

namespace ledgrove::vault {

// A control event to append with a commit, and its encoded wire bytes.
struct ControlEventWrite {
  contracts::RunEvent event;
  std::string wire;
};

// Applies the next snapshot of a run (or stores a new run when no version is expected and none
// is stored) in one write transaction. A commit that does not continue the stored run is
// REVISION_CONFLICT with nothing written; a retried commit whose snapshot and event the store
// already holds succeeds without writing.
[[nodiscard]] VaultStatus commit_result_revision_tx(Connection& connection,
                                                    std::optional<std::uint64_t> expected_version,
                                                    const RunSnapshot& snapshot,
                                                    const std::optional<ControlEventWrite>& event);
// Inside the caller's transaction: checks the per-generation numbering and kind succession, then
// appends the event.
[[nodiscard]] VaultStatus append_control_event(Connection& connection, const RunSnapshot& snapshot,
                                               const contracts::RunEvent& event, std::string_view wire);
// Whether the store already holds exactly this event (kind, wire bytes and commitment).
[[nodiscard]] VaultResult<bool> stored_event_matches(Connection& connection, std::string_view run_id,
                                                     const contracts::RunEvent& event, std::string_view wire);

// The public commits, under the store mutex. The event-carrying one encodes the event and checks
// that it fits the snapshot's state (INVALID_SNAPSHOT otherwise) before taking the mutex.
[[nodiscard]] VaultStatus commit_result_revision(Vault& vault, std::optional<std::uint64_t> expected_version,
                                                 const RunSnapshot& snapshot);
[[nodiscard]] VaultStatus commit_result_revision_with_event(Vault& vault,
                                                            std::optional<std::uint64_t> expected_version,
                                                            const RunSnapshot& snapshot,
                                                            const contracts::RunEvent& event);

}  // namespace ledgrove::vault

// --- idempotent run creation ------------------------------------------------------------------------

namespace ledgrove::vault {

inline constexpr std::int64_t kMaxBindingsPerRoot = 10000;

struct IdempotentRunOutcome {
  enum class Kind : std::uint8_t { Created = 0, Existing = 1, KeyConflict = 2, CapacityExceeded = 3 };
  Kind kind = Kind::Created;
  std::string run_id;  // Existing only: the run the key (or the content) is bound to
  friend bool operator==(const IdempotentRunOutcome&, const IdempotentRunOutcome&) = default;
};

// Stores a new run bound to its idempotency key, or answers the run the key or the content is
// already bound to. Keys are 64 lowercase hexadecimal characters (INVALID_SNAPSHOT otherwise).
[[nodiscard]] VaultResult<IdempotentRunOutcome> create_run_idempotent_tx(Connection& connection,
                                                                         const RunSnapshot& snapshot,
                                                                         std::string_view idempotency_key,
                                                                         std::string_view content_key);
// Binds a key to a stored run of the same root: Existing, KeyConflict or CapacityExceeded.
[[nodiscard]] VaultResult<IdempotentRunOutcome> bind_idempotency_key_tx(Connection& connection, std::string_view root,
                                                                        std::string_view idempotency_key,
                                                                        std::string_view content_key,
                                                                        std::string_view run_id);

[[nodiscard]] VaultResult<IdempotentRunOutcome> create_run_idempotent(Vault& vault, const RunSnapshot& snapshot,
                                                                      std::string_view idempotency_key,
                                                                      std::string_view content_key);
[[nodiscard]] VaultResult<IdempotentRunOutcome> bind_idempotency_key(Vault& vault, std::string_view root,
                                                                     std::string_view idempotency_key,
                                                                     std::string_view content_key,
                                                                     std::string_view run_id);

}  // namespace ledgrove::vault

// --- entry and allocation reads (inside the caller's read transaction) ------------------------

namespace ledgrove::vault {

inline constexpr std::uint64_t kMaxPageSize = 500;
inline constexpr std::size_t kMaxEntryIdsAsked = 500;
inline constexpr std::int64_t kMaxAllocationsPerEntry = 1024;
inline constexpr std::size_t kMaxAllocationsPerAnswer = 10000;

// The rows of the given entries, in the order asked (at most 500 distinct store ids).
[[nodiscard]] VaultResult<std::vector<contracts::LocalReadRow>> get_entry(Connection& connection,
                                                                          const RunHeader& header,
                                                                          std::span<const std::string> entry_ids);
// One page of the run's entries in entry-id order, with a cursor bound to the run's store
// version and financial revision when more rows follow.
[[nodiscard]] VaultResult<contracts::LocalReadProjection> get_entry_page(Connection& connection,
                                                                         const RunHeader& header,
                                                                         const std::optional<std::string>& cursor,
                                                                         std::uint64_t page_size);
// URL-safe Base64 (no padding) of run id, store version, financial revision or "none", and the
// page's last entry id, joined by zero bytes.
[[nodiscard]] std::string encode_page_cursor(std::string_view run_id, std::uint64_t store_version,
                                             std::optional<std::uint64_t> financial_revision,
                                             std::string_view last_entry_id);

}  // namespace ledgrove::vault

// --- the control journal ----------------------------------------------------------------------

namespace ledgrove::vault {

inline constexpr std::uint64_t kMaxControlJournalPage = 1024;

// One checked row of the control journal; `wire` is the exact stored event bytes.
struct ControlEvent {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  contracts::RunEventKind kind = contracts::RunEventKind::Started;
  std::vector<std::uint8_t> wire;
  std::optional<std::string> result_commitment;
  std::optional<std::uint64_t> acknowledged_sequence;
  friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};

// Every event of one run generation in sequence order; more than `limit` (1 to 1024) is
// CONTROL_JOURNAL_TRUNCATED. Each row is proved against its stored bytes (CORRUPT_SNAPSHOT).
[[nodiscard]] VaultResult<std::vector<ControlEvent>> read_control_event_page(Connection& connection,
                                                                             std::string_view run_id,
                                                                             std::int64_t generation,
                                                                             std::uint64_t limit);
// The lowest-numbered open event of the generation, or none.
[[nodiscard]] VaultResult<std::optional<ControlEvent>> read_next_unacknowledged_event(Connection& connection,
                                                                                      std::string_view run_id,
                                                                                      std::int64_t generation);
// Records one acknowledgement, strictly in sequence order; a repeated one succeeds unchanged.
[[nodiscard]] VaultStatus acknowledge_control_event_tx(Connection& connection, std::string_view run_id,
                                                       std::int64_t generation, std::int64_t sequence);

[[nodiscard]] VaultResult<std::vector<ControlEvent>> read_control_journal(Vault& vault, std::string_view run_id,
                                                                          std::int64_t generation,
                                                                          std::uint64_t limit);
[[nodiscard]] VaultResult<std::optional<ControlEvent>> next_unacknowledged_control_event(Vault& vault,
                                                                                         std::string_view run_id,
                                                                                         std::int64_t generation);
[[nodiscard]] VaultStatus acknowledge_control_event(Vault& vault, std::string_view run_id, std::int64_t generation,
                                                    std::int64_t sequence);

}  // namespace ledgrove::vault
