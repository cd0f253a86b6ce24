#pragma once
// The passes of one engine run and of one review step, shared by run_matching, the review
// step and the tests. Each pass visits entries, buckets and candidates in the named orders and
// stops at its first error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/engine/matching/types.hpp"

namespace ledgrove::engine {

inline constexpr std::string_view kSyntheticRuleId = "synthetic-reference-v1";
// An evidence holds at most this many origins.
inline constexpr std::size_t kMaxEvidenceOrigins = 64;

// --- entry checks and index ------------------------------------------------------------------

// Every entry checked against the manifest and put under its id; the first failing entry ends
// the run.
[[nodiscard]] MatchingResult<EntryIndex> index_run_entries(const contracts::RunManifest& manifest,
                                                           std::span<const contracts::Entry> entries,
                                                           const CancelToken& token);

// --- candidates ------------------------------------------------------------------------------

// The entry's cents, plus its fee components when a sales entry is matched to settlements.
[[nodiscard]] MatchingResult<Cents> entry_net_cents(AllocationStage stage, const contracts::Entry& entry);

// A sales entry with a reversal takes part in no sales-to-settlement candidate.
[[nodiscard]] bool excluded_from_stage(AllocationStage stage, const contracts::Entry& entry) noexcept;

// The candidates collected so far with the member count of the whole generation.
struct CandidateList {
  std::vector<MatchCandidate> candidates;
  std::uint64_t member_total = 0;
};

// Adds the candidate under both caps; LimitExceeded otherwise.
[[nodiscard]] MatchingStatus push_candidate(CandidateList& list, MatchCandidate candidate,
                                            const MatchingLimits& limits);

// Subsets of two or more positive items that add up to `target`, in lexicographic order of
// their item positions. `steps_used` is the bucket's shared step budget.
[[nodiscard]] MatchingResult<std::vector<std::vector<std::size_t>>> search_compositions(
    std::span<const Cents> items, Cents target, const MatchingLimits& limits, const CancelToken& token,
    std::uint64_t& steps_used);

[[nodiscard]] MatchingResult<std::vector<MatchCandidate>> generate_candidates(const EntryIndex& entries,
                                                                              const MatchingLimits& limits,
                                                                              const CancelToken& token);
// The same generation the plain way, the reference generate_candidates is held to: each side's
// buckets in a map keyed by copies of the key texts, each id looked up by binary search and the
// conflicting resources gathered in a map. Same candidates, same errors, the token polled as
// often.
[[nodiscard]] MatchingResult<std::vector<MatchCandidate>> generate_candidates_plain(const EntryIndex& entries,
                                                                                    const MatchingLimits& limits,
                                                                                    const CancelToken& token);

// --- booking, allocations, suggestions, assembly --------------------------------------------

// One key per entry and per stage of its role, holding its net amount there.
[[nodiscard]] MatchingResult<RemainingAmounts> fill_remaining_amounts(const EntryIndex& entries,
                                                                      const CancelToken& token);
// The same map built by inserting each key as its net is worked out: the plain way
// fill_remaining_amounts is held to.
[[nodiscard]] MatchingResult<RemainingAmounts> fill_remaining_amounts_by_insertion(const EntryIndex& entries,
                                                                                   const CancelToken& token);

[[nodiscard]] MatchingResult<std::vector<StageEntryKey>> resource_keys(const EntryIndex& entries,
                                                                       AllocationStage stage,
                                                                       std::string_view left_id,
                                                                       std::string_view right_id);

// Takes `cents` from every key the pair touches, or changes nothing.
[[nodiscard]] MatchingStatus apply_pair(RemainingAmounts& remaining, const EntryIndex& entries,
                                        AllocationStage stage, std::string_view left_id,
                                        std::string_view right_id, Cents cents);
// Gives `cents` back to every key the pair touches.
[[nodiscard]] MatchingStatus revert_pair(RemainingAmounts& remaining, const EntryIndex& entries,
                                         AllocationStage stage, std::string_view left_id,
                                         std::string_view right_id, Cents cents);

[[nodiscard]] MatchingResult<contracts::Allocation> build_pair_allocation(AllocationStage stage,
                                                                          const contracts::Entry& left,
                                                                          const contracts::Entry& right,
                                                                          Cents cents, bool review,
                                                                          bool reference);

[[nodiscard]] std::string suggestion_key(std::span<const SuggestionMember> members);

[[nodiscard]] MatchingResult<std::vector<SuggestionPreview>> suggestion_previews(const RemainingAmounts& remaining,
                                                                                 const MatchCandidate& candidate);

// What a run or a review step has built, before assembly.
struct MatchingState {
  std::vector<contracts::Allocation> allocations;
  std::vector<SuggestionRecord> suggestions;
  RemainingAmounts remaining;
};

// Exact candidates become allocations, inexact ones suggestions, in candidate order.
[[nodiscard]] MatchingStatus book_candidates(MatchingState& state, const EntryIndex& entries,
                                             std::span<const MatchCandidate> candidates,
                                             const MatchingLimits& limits, const CancelToken& token);

// With `checked_before` (the result the state was built from, which passed the contract's
// check), only what differs from it is checked again; the answer is the whole check's. With
// `checked_equal` (a result that passed the contract's check), a result equal to it is taken
// without checking it again, since the check answers alike for equal results.
[[nodiscard]] MatchingResult<MatchingOutcome> assemble_outcome(
    contracts::RunManifest manifest, MatchingState state, std::vector<ReviewHistoryEvent> history,
    const MatchingLimits& limits, SharedEntryIndex entries, const CancelToken& token,
    const contracts::ReconciliationResult* checked_before = nullptr,
    const contracts::ReconciliationResult* checked_equal = nullptr);

// --- review ----------------------------------------------------------------------------------

[[nodiscard]] MatchingStatus accept_suggestion(MatchingState& state, const EntryIndex& entries,
                                               std::span<const SuggestionMember> members,
                                               const CancelToken& token);
[[nodiscard]] MatchingStatus undo_suggestion(MatchingState& state, const EntryIndex& entries,
                                             std::span<const SuggestionMember> members,
                                             const CancelToken& token);

// --- arithmetic ------------------------------------------------------------------------------

[[nodiscard]] inline MatchingResult<Cents> checked_add(Cents a, Cents b) noexcept {
  Cents sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::unexpected(MatchingError::MoneyOverflow);
  return sum;
}
[[nodiscard]] inline MatchingResult<Cents> checked_sub(Cents a, Cents b) noexcept {
  Cents difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return std::unexpected(MatchingError::MoneyOverflow);
  return difference;
}
[[nodiscard]] MatchingResult<Cents> parse_member_cents(std::string_view text);

}  // namespace ledgrove::engine
