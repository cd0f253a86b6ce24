#pragma once
// The matching engine: one run's manifest and entries in, the checked result and everything a
// later review step needs out. A run is a pure, single-threaded computation; the cancel token is
// the only thing it shares. Every failure is one MatchingError and nothing partial is returned.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/engine/matching/orderings.hpp"
#include "ledgrove/engine/matching/types.hpp"

namespace ledgrove::engine {

// The run's entries keyed by id, in ascending byte order of the id; every pass visits them so.
using EntryIndex = std::map<std::string, contracts::Entry, EntryIdOrder>;

// A run's entry index as its outcomes hold it: a review step never changes the entries, so every
// outcome of a run and of the steps after it shares the one index instead of copying it. Two are
// equal when their entries are; `edit` gives the outcome a copy of its own to change.
class SharedEntryIndex {
 public:
  SharedEntryIndex() = default;
  explicit SharedEntryIndex(EntryIndex index) : index_(std::make_shared<const EntryIndex>(std::move(index))) {}

  [[nodiscard]] const EntryIndex& operator*() const noexcept { return index_ ? *index_ : empty(); }
  [[nodiscard]] const EntryIndex* operator->() const noexcept { return &**this; }
  // The entries, copied into an index no other outcome holds.
  [[nodiscard]] EntryIndex& edit();

  friend bool operator==(const SharedEntryIndex& a, const SharedEntryIndex& b) noexcept {
    return a.index_ == b.index_ || *a == *b;
  }

 private:
  [[nodiscard]] static const EntryIndex& empty() noexcept;
  std::shared_ptr<const EntryIndex> index_;
};

// What is left of each entry in each stage of its role (a bank line in both bank stages, a
// settlement in both of its stages), keyed by stage name and then entry id.
using RemainingAmounts = std::map<StageEntryKey, Cents, StageEntryKeyOrder>;

struct MatchingOutcome {
  contracts::RunManifest manifest;
  // Already checked by the contract parse; its revision equals history.size().
  contracts::ReconciliationResult result;
  std::vector<SuggestionRecord> suggestions;  // in candidate order
  std::vector<ReviewHistoryEvent> history;    // oldest first; empty after a run
  MatchingLimits limits;
  SharedEntryIndex entries;
  RemainingAmounts remaining;
  friend bool operator==(const MatchingOutcome&, const MatchingOutcome&) = default;
};

// Polls the token, checks the manifest through its JSON form, bounds and indexes the entries,
// generates candidates, books the exact ones and assembles the outcome. `entries` may be in any
// order: the outcome is the same.
[[nodiscard]] MatchingResult<MatchingOutcome> run_matching(const contracts::RunManifest& manifest,
                                                           std::span<const contracts::Entry> entries,
                                                           const MatchingLimits& limits,
                                                           const CancelToken& token);

// run_matching with a token of its own, never cancelled and without a deadline.
[[nodiscard]] MatchingResult<MatchingOutcome> run_matching_fresh(const contracts::RunManifest& manifest,
                                                                 std::span<const contracts::Entry> entries,
                                                                 const MatchingLimits& limits);

// run_matching_fresh of a run whose result is known already: `checked` passed the contract's
// rules (a stored result does). A run that assembles a result equal to `checked` takes it without
// holding it to the rules again through its JSON form; every other answer is run_matching_fresh's.
[[nodiscard]] MatchingResult<MatchingOutcome> rerun_matching_fresh(const contracts::RunManifest& manifest,
                                                                   std::span<const contracts::Entry> entries,
                                                                   const MatchingLimits& limits,
                                                                   const contracts::ReconciliationResult& checked);

// run_matching with the caller's token, which another thread may cancel at any time.
[[nodiscard]] MatchingResult<MatchingOutcome> run_matching_with_token(const contracts::RunManifest& manifest,
                                                                      std::span<const contracts::Entry> entries,
                                                                      const MatchingLimits& limits,
                                                                      const CancelToken& token);

// One review decision over an outcome; the given outcome is left as it was. InvalidDecision for
// a bad actor id or a stale expected revision, DecisionRefused for an unknown suggestion or a
// transition its state does not allow, LimitExceeded when the history is full.
//
// The new result is held to the contract's rules like every result. `Step` checks only what the
// decision changed, since the rest is the given outcome's result, which passed them; `Whole`
// checks the whole result again, the plain way the other is proved against. Both answer alike.
enum class ResultCheck : std::uint8_t { Step, Whole };
[[nodiscard]] MatchingResult<MatchingOutcome> apply_review_decisions(const MatchingOutcome& outcome,
                                                                     const ReviewDecision& decision,
                                                                     std::string_view actor_id,
                                                                     ResultCheck check = ResultCheck::Step);

// 1 to 128 bytes, not "__proto__", "prototype" or "constructor", a letter or digit first, then
// letters, digits, "-", ".", ":" and "_".
[[nodiscard]] bool review_identifier_guard(std::string_view text) noexcept;

// The state of a suggestion after `history`: the newest event naming it decides; none, or an
// undo, is pending.
[[nodiscard]] SuggestionState suggestion_state(std::span<const ReviewHistoryEvent> history,
                                               std::string_view suggestion_id) noexcept;

}  // namespace ledgrove::engine
