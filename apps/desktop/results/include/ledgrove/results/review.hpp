#pragma once
// Review of a completed run: accept, reject or undo one suggestion, accept every pending
// suggestion a query selects, and page through the suggestions. Each decision is a new result
// revision committed with its decision record; the review state itself is never stored: the
// engine recomputes it from the stored manifest and entries and replays the stored decisions,
// and a one-entry ReviewCache spares that work between consecutive operations on one run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/core/guarded.hpp"
#include "ledgrove/desktop/wire/review.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::results {

// The error of every review operation; review_error_text gives its code.
enum class ReviewErrorKind : std::uint8_t {
  Busy = 0,               // a lock is poisoned or the store is busy
  StoreFailed = 1,        // any other store failure
  RootMismatch = 2,       // the run belongs to another company root
  StateUnavailable = 3,   // no such run, no result, another rule or engine version, a failed or
                          // differing recomputation
  StaleRevision = 4,      // not the current revision, or the store's version check refused
  UnknownSuggestion = 5,
  InvalidTransition = 6,  // the action is not allowed in the suggestion's state
  LimitExceeded = 7,      // the decision history is full
  InvalidRequest = 8,     // page size, cursor, counters, or a decision the engine refuses otherwise
  QueryMismatch = 9,      // the cursor was made for another query
  BulkCompeting = 10,     // the selected suggestions cannot all be accepted together
};

// "REVIEW_BUSY", "REVIEW_STATE_UNAVAILABLE", "LOCAL_READ_ROOT_MISMATCH", "REVIEW_STATE_UNAVAILABLE",
// "REVIEW_STALE_REVISION", "REVIEW_UNKNOWN_SUGGESTION", "REVIEW_INVALID_TRANSITION",
// "REVIEW_LIMIT_EXCEEDED", "INVALID_REVIEW_REQUEST", "REVIEW_QUERY_MISMATCH", "REVIEW_BULK_COMPETING".
[[nodiscard]] std::string_view review_error_text(ReviewErrorKind kind) noexcept;

template <class T>
using ReviewResult = std::expected<T, ReviewErrorKind>;

// --- queries and cursors ---------------------------------------------------------------------------

// A stage filter (none: "all") and a search text already trimmed and folded (empty: no search).
struct ReviewQuery {
  std::optional<contracts::AllocationStage> stage;
  std::string search;
  friend bool operator==(const ReviewQuery&, const ReviewQuery&) = default;
};

inline constexpr std::size_t kMaxSearchCharacters = 100;

// Stage "all", "erp-bank", "sales-settlement" or "settlement-bank"; the search trimmed of white
// space, 0 characters meaning none, 1 or more than 100 refused; anything else InvalidRequest.
[[nodiscard]] ReviewResult<ReviewQuery> parse_review_query(std::string_view stage,
                                                           const std::optional<std::string>& search);

// "<position>|<stage name>|<search>".
[[nodiscard]] std::string encode_review_cursor(const ReviewQuery& query, std::uint64_t position);
// The position, InvalidRequest for a malformed cursor, QueryMismatch for another query's.
[[nodiscard]] ReviewResult<std::uint64_t> decode_review_cursor(const ReviewQuery& query, std::string_view cursor);
// True without search text; otherwise whether the text occurs in a folded reference or, failing
// that, in a folded description.
[[nodiscard]] bool review_search_matches(const ReviewQuery& query, std::span<const std::string> references,
                                         std::span<const std::string> descriptions);

// --- the review cache ------------------------------------------------------------------------------

// One run's review state: the snapshot it was checked against, with the store's mark of the
// state that snapshot was read from or committed to, and the engine's context, shared read-only
// between the cache and the operations that use it. In the cache, a seeded run has no context
// yet; every operation answers a state with one.
struct ReviewState {
  std::shared_ptr<const vault::MarkedRun> run;
  std::shared_ptr<const engine::MatchingOutcome> context;
};

// The one-entry cache of the run coordinator. Its lock is held only to read or replace the entry,
// never while the engine runs or the store is called. clear() (the user-bound reset) counts a
// generation; a state computed before a clear is never stored after it.
class ReviewCache {
 public:
  struct Entry {
    std::string run_id;
    std::uint64_t key = 0;  // the number of decision records the context reflects
    ReviewState state;
  };

  ReviewCache() = default;
  ReviewCache(const ReviewCache&) = delete;
  ReviewCache& operator=(const ReviewCache&) = delete;

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Empties the entry and counts a generation; a poisoned lock changes nothing.
  void clear() noexcept;
  // Replaces the entry when no clear happened since `generation` was read; otherwise drops it.
  void store(std::uint64_t generation, Entry entry) noexcept;
  // Replaces the entry unconditionally (after a committed decision); a poisoned lock leaves it.
  void put(Entry entry) noexcept;
  // Replaces the entry with a run a commit just wrote and checked, with the store's mark of that
  // commit and no review state yet (the first operation on it computes the state from it without
  // reading the run back, while the store's version and mark are still the run's). A run with
  // recorded decisions or without a result is not kept; nor is one seeded before a clear that
  // happened since `generation` was read.
  void seed(std::uint64_t generation, std::string run_id, std::shared_ptr<const vault::MarkedRun> run) noexcept;
  // A copy of the entry when it is for `run_id`; Poisoned when the lock is.
  [[nodiscard]] std::expected<std::optional<Entry>, desktop::Poisoned> find(std::string_view run_id);

  // Tests: poisons the lock as a holder leaving by an exception would.
  void poison_for_test();

 private:
  desktop::Guarded<std::optional<Entry>> entry_{desktop::LockRank::Alone};
  std::atomic<std::uint64_t> generation_{0};
};

// --- the operations --------------------------------------------------------------------------------

// The rebuilt (or cached) review state of a stored run, checked against the stored result.
[[nodiscard]] ReviewResult<ReviewState> load_review_context(vault::Vault& store, ReviewCache& cache,
                                                            std::string_view root, std::string_view run_id);

// One decision at an expected revision; `root` is the review identity's company root and
// `actor_id` the signed-in session's.
[[nodiscard]] ReviewResult<desktop::wire::ReviewApplied> record_review_decision(
    vault::Vault& store, ReviewCache& cache, std::string_view root, std::string_view actor_id,
    std::string_view run_id, std::uint64_t expected_revision, engine::ReviewAction action,
    std::string_view suggestion_id);

// Accepts every pending suggestion the query selects, one committed revision each, after proving
// on a copy that all of them can be accepted together.
[[nodiscard]] ReviewResult<desktop::wire::BulkReviewOutcome> accept_pending_suggestions(
    vault::Vault& store, ReviewCache& cache, std::string_view root, std::string_view actor_id,
    std::string_view run_id, std::uint64_t expected_revision, const ReviewQuery& query,
    std::uint64_t expected_pending);

inline constexpr std::uint64_t kMaxReviewPageSize = 100;

// One page (1 to 100 suggestions) of what the query selects, after the cursor's position.
[[nodiscard]] ReviewResult<desktop::wire::ReviewPage> review_suggestions_page(
    vault::Vault& store, ReviewCache& cache, std::string_view root, std::string_view run_id,
    const std::optional<std::string>& cursor, std::uint64_t page_size, const ReviewQuery& query);

}  // namespace ledgrove::results
