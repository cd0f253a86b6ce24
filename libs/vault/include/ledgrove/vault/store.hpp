#pragma once
// The store's run operations as callers use them: each takes the store mutex itself, or runs
// inside a read transaction a caller holds through Vault::with_read_transaction. The checks every
// snapshot passes before it is written and after it is read back are here too; they touch no
// database.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/vault.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"

namespace ledgrove::vault {

// Review-history bounds: what one run may carry before the store refuses it.
inline constexpr std::size_t kMaxFinancialHistoryEvents = 20000;
inline constexpr std::size_t kMaxSuggestionIdBytesLessOne = 6600001;
inline constexpr std::size_t kMaxFinancialHistoryTextBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxVersionTextBytes = 128;

// The whole-snapshot check; reads and writes nothing. INVALID_SNAPSHOT, or
// FINANCIAL_HISTORY_LIMIT for too many review events or too much review text.
[[nodiscard]] VaultStatus validate_run_snapshot(const RunSnapshot& snapshot);

// Same manifest, and the same sources, entries, mappings and managed inputs in any order.
[[nodiscard]] bool same_run_content(const RunSnapshot& stored, const RunSnapshot& next);
// same_run_content, then equal state, result, store version, history, checkpoint and outbox.
[[nodiscard]] bool snapshot_equals(const RunSnapshot& stored, const RunSnapshot& next);
[[nodiscard]] bool result_equals(const contracts::ReconciliationResult& a, const contracts::ReconciliationResult& b);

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
[[nodiscard]] VaultResult<RunSnapshot> load_run_snapshot(Vault& vault, std::string_view run_id);
// The runs of one company root in creation order; a manifest that does not parse makes the whole
// list CORRUPT_SNAPSHOT.
[[nodiscard]] VaultResult<std::vector<RunListItem>> list_runs_for_root(Vault& vault, std::string_view root);

// --- result revisions and control events ----------------------------------------------------------

// Applies the next snapshot of a run (or stores a new run when no version is expected and none
// is stored) in one write transaction. A commit that does not continue the stored run is
// REVISION_CONFLICT with nothing written; a retried commit whose snapshot and event the store
// already holds succeeds without writing. The event-carrying one encodes the event and checks
// that it fits the snapshot's state (INVALID_SNAPSHOT otherwise) before taking the mutex.
[[nodiscard]] VaultStatus commit_result_revision(Vault& vault, std::optional<std::uint64_t> expected_version,
                                                 const RunSnapshot& snapshot);
[[nodiscard]] VaultStatus commit_result_revision_with_event(Vault& vault,
                                                            std::optional<std::uint64_t> expected_version,
                                                            const RunSnapshot& snapshot,
                                                            const contracts::RunEvent& event);
// The event-carrying commit for a caller that holds the stored run: `previous` is the snapshot
// it committed or read, `next` the one after it. It succeeds only when the store holds exactly
// `previous` at its version and that run still passes its checks; then it writes what
// commit_result_revision_with_event(previous.store_version, next, event) writes, without the
// caller reading the run back first. Anything else is refused with nothing written
// (REVISION_CONFLICT, a retried commit included, or the stored run's own error); the caller then
// reads the run back and decides again.
[[nodiscard]] VaultStatus commit_next_of_with_event(Vault& vault, const RunSnapshot& previous,
                                                    const RunSnapshot& next, const contracts::RunEvent& event);

// --- a run held as the store holds it --------------------------------------------------------------

// What shows that the database has not changed since a moment: "PRAGMA data_version" (moved by
// every commit of another connection), the count of rows this connection has inserted, updated
// or deleted (every statement counts, committed or rolled back) and the schema cookie. Two equal
// marks of one store mean that no row and no table changed in between.
struct StoreMark {
  std::int64_t data_version = 0;
  std::int64_t changed_rows = 0;
  std::int64_t schema_version = 0;
  friend bool operator==(const StoreMark&, const StoreMark&) = default;
};

// A checked run and the mark of the store state it was read from or committed to.
// `projection_known`: the entry rows' residual and pending columns are known to hold the
// snapshot's result (a commit writes them; a read does not look at them).
// `allocation_texts`: the compact texts of the result's allocations, in order, when the commit
// or the load that answered this rendered them (the next commit takes the ones it keeps instead
// of rendering them again).
struct MarkedRun {
  RunSnapshot snapshot;
  StoreMark mark;
  bool projection_known = false;
  std::shared_ptr<const std::vector<std::string>> allocation_texts;
};

// The store's mark now, inside the caller's read transaction.
[[nodiscard]] VaultResult<StoreMark> read_store_mark(ReadTransaction& transaction);
// load_run_snapshot, with the mark of the state it read (taken under the same hold of the mutex).
[[nodiscard]] VaultResult<MarkedRun> load_marked_run(Vault& vault, std::string_view run_id);
// load_marked_run for a caller about to commit the run's next revisions: the same run and mark,
// with the entry rows' projection checked in the same read (known when every row holds the
// result's) and the result's allocation texts rendered, so that the first commit from it writes
// only what the step changes: the work that commit would otherwise do, done where the caller
// reads the run anyway.
[[nodiscard]] VaultResult<MarkedRun> load_marked_run_to_revise(Vault& vault, std::string_view run_id);
// commit_next_of_with_event, answering the store's mark of the state it left (read under the same hold of
// the mutex): the store holds `next` for as long as its mark stays that.
[[nodiscard]] VaultResult<StoreMark> commit_next_of_with_event_marked(Vault& vault, const RunSnapshot& previous,
                                                                      const RunSnapshot& next,
                                                                      const contracts::RunEvent& event);

// Puts the run's collections in the order load_run_snapshot reads them back in: entries by id,
// sources by source id, mappings by mapping id, managed inputs by source and file id, the outbox
// by sequence and event id. A run just committed, so ordered, is what reading it back answers.
void order_as_stored(RunSnapshot& snapshot);

// The event-carrying commits for a caller that holds the stored run `previous` as the store
// answered it (read back whole, or committed), with `mark`, the store's mark of that moment. They
// answer, and leave the rows, exactly as their references: commit_with_event_from_mark as
// commit_result_revision_with_event(previous.store_version, next, event), and
// commit_next_of_with_event_from_mark as commit_next_of_with_event(previous, next, event). While
// the run's version is `previous`'s and the mark is unchanged, the run is not read back and of
// `next` only what can differ from `previous` is checked. On success, the mark of the state the
// commit left. A "completed" event's commitment is held to `next`'s result; with `known`, whose
// result equals it, that result's commitment is `known`'s and is not computed again.
[[nodiscard]] VaultResult<StoreMark> commit_with_event_from_mark(Vault& vault, const RunSnapshot& previous,
                                                                 const StoreMark& mark, const RunSnapshot& next,
                                                                 const contracts::RunEvent& event);
[[nodiscard]] VaultResult<StoreMark> commit_next_of_with_event_from_mark(
    Vault& vault, const RunSnapshot& previous, const StoreMark& mark, const RunSnapshot& next,
    const contracts::RunEvent& event, const worker::CommittedResult* known = nullptr);

// commit_result_revision, answering the mark of the state the commit left (read under the same
// hold of the mutex): the store holds `snapshot` for as long as its mark stays that.
[[nodiscard]] VaultResult<StoreMark> commit_result_revision_marked(Vault& vault,
                                                                   std::optional<std::uint64_t> expected_version,
                                                                   const RunSnapshot& snapshot);

// The next snapshot of a run the caller holds as `previous` (answered by load_marked_run or by an
// earlier call of this). It answers, and leaves the rows, exactly as
// commit_result_revision(previous.snapshot.store_version, next) would. When the store's mark and
// the run's version are still `previous`'s, the stored run is `previous.snapshot` itself: it is not
// read back, and of `next` only what differs from it is checked. On success, `next` with the mark
// of the state the commit left.
[[nodiscard]] VaultResult<MarkedRun> commit_next_revision(Vault& vault, const MarkedRun& previous, RunSnapshot next);

// --- idempotent run creation ------------------------------------------------------------------------

inline constexpr std::int64_t kMaxBindingsPerRoot = 10000;

struct IdempotentRunOutcome {
  enum class Kind : std::uint8_t { Created = 0, Existing = 1, KeyConflict = 2, CapacityExceeded = 3 };
  Kind kind = Kind::Created;
  std::string run_id;  // Existing only: the run the key (or the content) is bound to
  friend bool operator==(const IdempotentRunOutcome&, const IdempotentRunOutcome&) = default;
};

// Stores a new run bound to its idempotency key, or answers the run the key or the content is
// already bound to. Keys are 64 lowercase hexadecimal characters (INVALID_SNAPSHOT otherwise).
[[nodiscard]] VaultResult<IdempotentRunOutcome> create_run_idempotent(Vault& vault, const RunSnapshot& snapshot,
                                                                      std::string_view idempotency_key,
                                                                      std::string_view content_key);
// Binds a key to a stored run of the same root: Existing, KeyConflict or CapacityExceeded.
[[nodiscard]] VaultResult<IdempotentRunOutcome> bind_idempotency_key(Vault& vault, std::string_view root,
                                                                     std::string_view idempotency_key,
                                                                     std::string_view content_key,
                                                                     std::string_view run_id);

// The run a key is bound to under a root: the content key it was bound with, the run's header and
// its number of entries, read in one transaction. Nothing when the key is not bound.
struct BoundRun {
  std::string content_key;
  RunHeader header;
  std::uint64_t entry_count = 0;
};
[[nodiscard]] VaultResult<std::optional<BoundRun>> find_bound_run(Vault& vault, std::string_view root,
                                                                  std::string_view idempotency_key);

// --- entry and allocation reads (inside the caller's read transaction) ------------------------

inline constexpr std::uint64_t kMaxPageSize = 500;
inline constexpr std::size_t kMaxEntryIdsAsked = 500;
inline constexpr std::int64_t kMaxAllocationsPerEntry = 1024;
inline constexpr std::size_t kMaxAllocationsPerAnswer = 10000;

// The run's header, inside the caller's read transaction: RUN_NOT_FOUND without a row,
// CORRUPT_SNAPSHOT for a row that does not decode or names another run or root.
[[nodiscard]] VaultResult<RunHeader> read_run_header(ReadTransaction& transaction, std::string_view run_id);
// The rows of the given entries, in the order asked (at most 500 distinct store ids).
[[nodiscard]] VaultResult<std::vector<contracts::LocalReadRow>> get_entry(ReadTransaction& transaction,
                                                                          const RunHeader& header,
                                                                          std::span<const std::string> entry_ids);
// One page of the run's entries in entry-id order, with a cursor bound to the run's store
// version and financial revision when more rows follow.
[[nodiscard]] VaultResult<contracts::LocalReadProjection> get_entry_page(ReadTransaction& transaction,
                                                                         const RunHeader& header,
                                                                         const std::optional<std::string>& cursor,
                                                                         std::uint64_t page_size);
// URL-safe Base64 (no padding) of run id, store version, financial revision or "none", and the
// page's last entry id, joined by zero bytes.
[[nodiscard]] std::string encode_page_cursor(std::string_view run_id, std::uint64_t store_version,
                                             std::optional<std::uint64_t> financial_revision,
                                             std::string_view last_entry_id);

// --- the control journal ----------------------------------------------------------------------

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
[[nodiscard]] VaultResult<std::vector<ControlEvent>> read_control_journal(Vault& vault, std::string_view run_id,
                                                                          std::int64_t generation,
                                                                          std::uint64_t limit);
// The lowest-numbered open event of the generation, or none.
[[nodiscard]] VaultResult<std::optional<ControlEvent>> next_unacknowledged_control_event(Vault& vault,
                                                                                         std::string_view run_id,
                                                                                         std::int64_t generation);
// The highest generation among the run's control events, or none when it has none. A start
// numbers its events one above it, so the latest start's events are those of this generation.
[[nodiscard]] VaultResult<std::optional<std::uint64_t>> latest_control_generation(Vault& vault,
                                                                                  std::string_view run_id);
// Records one acknowledgement, strictly in sequence order; a repeated one succeeds unchanged.
[[nodiscard]] VaultStatus acknowledge_control_event(Vault& vault, std::string_view run_id, std::int64_t generation,
                                                    std::int64_t sequence);

}  // namespace ledgrove::vault
