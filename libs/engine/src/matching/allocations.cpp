// Booking amounts against what remains of each entry, building allocations and suggestions,
// and assembling the checked result.

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/engine/matching/orderings.hpp"
#include "matching/support.hpp"
#include "matching/passes.hpp"

namespace ledgrove::engine {

using contracts::Allocation;
using contracts::Entry;
using contracts::ReasonCode;
using contracts::SourceRole;

namespace {

// The stages whose allocations may touch an entry of the role, in stage order.
std::span<const AllocationStage> stages_of_role(SourceRole role) noexcept {
  static constexpr AllocationStage kErp[] = {AllocationStage::ErpBank};
  static constexpr AllocationStage kSales[] = {AllocationStage::SalesSettlement};
  static constexpr AllocationStage kSettlement[] = {AllocationStage::SalesSettlement,
                                                    AllocationStage::SettlementBank};
  static constexpr AllocationStage kBank[] = {AllocationStage::ErpBank, AllocationStage::SettlementBank};
  switch (role) {
    case SourceRole::Erp: return kErp;
    case SourceRole::Sales: return kSales;
    case SourceRole::Settlement: return kSettlement;
    case SourceRole::Bank: return kBank;
  }
  return {};
}

const Entry* find_entry(const EntryIndex& entries, std::string_view id) {
  auto found = entries.find(id);
  return found == entries.end() ? nullptr : &found->second;
}

std::vector<PairRecord> member_pairs(std::span<const CandidateMember> members) {
  std::vector<PairRecord> pairs;
  pairs.reserve(members.size());
  for (const auto& m : members) pairs.push_back(PairRecord{m.cents, m.left_id, m.right_id, m.stage});
  return pairs;
}

}  // namespace

MatchingResult<RemainingAmounts> fill_remaining_amounts(const EntryIndex& entries, const CancelToken& token) {
  // The nets are worked out in the reference's order, entry by entry, and gathered per stage;
  // entries come in id order and the keys order by stage and then id, so the stages' lists one
  // after the other are the map's order and each key goes in at the end.
  struct Net {
    const std::string* id;
    Cents cents;
  };
  constexpr std::size_t kStages = static_cast<std::size_t>(AllocationStage::SettlementBank) + 1;
  std::array<std::vector<Net>, kStages> by_stage;
  for (const auto& [id, entry] : entries) {
    LEDGROVE_TRY(poll_matching_token(token));
    for (AllocationStage stage : stages_of_role(entry.role)) {
      LEDGROVE_TRY_ASSIGN(auto net, entry_net_cents(stage, entry));
      by_stage[static_cast<std::size_t>(stage)].push_back(Net{&id, net});
    }
  }
  RemainingAmounts remaining;
  for (std::size_t stage = 0; stage < kStages; ++stage) {
    for (const Net& net : by_stage[stage]) {
      remaining.emplace_hint(remaining.end(), StageEntryKey{static_cast<AllocationStage>(stage), *net.id}, net.cents);
    }
  }
  return remaining;
}

MatchingResult<RemainingAmounts> fill_remaining_amounts_by_insertion(const EntryIndex& entries,
                                                                     const CancelToken& token) {
  RemainingAmounts remaining;
  for (const auto& [id, entry] : entries) {
    LEDGROVE_TRY(poll_matching_token(token));
    for (AllocationStage stage : stages_of_role(entry.role)) {
      LEDGROVE_TRY_ASSIGN(auto net, entry_net_cents(stage, entry));
      remaining.insert_or_assign(StageEntryKey{stage, id}, net);
    }
  }
  return remaining;
}

MatchingResult<std::vector<StageEntryKey>> resource_keys(const EntryIndex& entries, AllocationStage stage,
                                                         std::string_view left_id, std::string_view right_id) {
  std::vector<StageEntryKey> keys;
  keys.reserve(4);
  for (std::string_view id : {left_id, right_id}) {
    const Entry* entry = find_entry(entries, id);
    if (entry == nullptr) return std::unexpected(MatchingError::InvalidInput);
    if (entry->role == SourceRole::Bank) {
      // A bank line's money is the same in both bank stages: taking it in one takes it in both.
      keys.push_back(StageEntryKey{AllocationStage::ErpBank, std::string(id)});
      keys.push_back(StageEntryKey{AllocationStage::SettlementBank, std::string(id)});
    } else {
      keys.push_back(StageEntryKey{stage, std::string(id)});
    }
  }
  std::sort(keys.begin(), keys.end(), StageEntryKeyOrder{});
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

MatchingStatus apply_pair(RemainingAmounts& remaining, const EntryIndex& entries, AllocationStage stage,
                          std::string_view left_id, std::string_view right_id, Cents cents) {
  if (cents <= 0) return std::unexpected(MatchingError::DecisionRefused);
  LEDGROVE_TRY_ASSIGN(auto keys, resource_keys(entries, stage, left_id, right_id));
  std::vector<RemainingAmounts::iterator> slots;
  slots.reserve(keys.size());
  for (const auto& key : keys) {
    auto found = remaining.find(key);
    if (found == remaining.end()) return std::unexpected(MatchingError::InvalidInput);
    if (found->second < cents) return std::unexpected(MatchingError::DecisionRefused);
    slots.push_back(found);
  }
  // Every key holds at least `cents`, so no difference below can leave the range; the check
  // stays so that a broken invariant fails instead of wrapping.
  std::vector<Cents> next;
  next.reserve(slots.size());
  for (auto slot : slots) {
    LEDGROVE_TRY_ASSIGN(auto difference, checked_sub(slot->second, cents));
    next.push_back(difference);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i]->second = next[i];
  return {};
}

MatchingStatus revert_pair(RemainingAmounts& remaining, const EntryIndex& entries, AllocationStage stage,
                           std::string_view left_id, std::string_view right_id, Cents cents) {
  LEDGROVE_TRY_ASSIGN(auto keys, resource_keys(entries, stage, left_id, right_id));
  for (const auto& key : keys) {
    auto found = remaining.find(key);
    if (found == remaining.end()) return std::unexpected(MatchingError::InvalidInput);
    LEDGROVE_TRY_ASSIGN(auto sum, checked_add(found->second, cents));
    found->second = sum;
  }
  return {};
}

MatchingResult<Allocation> build_pair_allocation(AllocationStage stage, const Entry& left, const Entry& right,
                                                 Cents cents, bool review, bool reference) {
  std::vector<contracts::Ref> origins{left.origin, right.origin};
  const bool documented = stage == AllocationStage::SalesSettlement && !left.components.empty();
  if (documented) origins = collect_pair_origins(left.components, std::move(origins));

  std::vector<ReasonCode> reasons;
  if (reference) reasons.push_back(ReasonCode::ReferenceMatch);
  if (documented) reasons.push_back(ReasonCode::DocumentedComposition);
  if (review) reasons.push_back(ReasonCode::ReviewApproved);
  std::stable_sort(reasons.begin(), reasons.end(), ReasonCodeOrder{});

  std::stable_sort(origins.begin(), origins.end(), OriginOrder{});
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  if (origins.size() > kMaxEvidenceOrigins) return std::unexpected(MatchingError::LimitExceeded);

  Allocation allocation;
  allocation.stage = stage;
  allocation.left_id = left.id;
  allocation.right_id = right.id;
  allocation.cents = contracts::format_cents(cents);
  allocation.evidence.rule_id = std::string(kSyntheticRuleId);
  allocation.evidence.origins = std::move(origins);
  allocation.evidence.reason_codes = std::move(reasons);
  return allocation;
}

std::string suggestion_key(std::span<const SuggestionMember> members) {
  // Each field carries its length, so no id or amount can imitate a separator.
  std::string key = "v1";
  const auto field = [&key](std::string_view bytes) {
    key += '|';
    key += std::to_string(bytes.size());
    key += ':';
    key += bytes;
  };
  for (const auto& member : members) {
    field(contracts::spelling(member.stage));
    field(member.left_id);
    field(member.right_id);
    field(member.cents);
  }
  return key;
}

MatchingResult<std::vector<SuggestionPreview>> suggestion_previews(const RemainingAmounts& remaining,
                                                                   const MatchCandidate& candidate) {
  if (candidate.members.empty()) return std::unexpected(MatchingError::InvalidInput);
  const AllocationStage stage = candidate.members.front().stage;
  const std::vector<PairRecord> pairs = member_pairs(candidate.members);
  LEDGROVE_TRY_ASSIGN(auto residuals, stage_residuals(candidate.ids, stage, remaining, pairs));
  std::vector<SuggestionPreview> previews;
  previews.reserve(residuals.size());
  for (auto& residual : residuals) {
    previews.push_back(SuggestionPreview{std::move(residual.entry_id), std::move(residual.cents), residual.stage});
  }
  return previews;
}

MatchingStatus book_candidates(MatchingState& state, const EntryIndex& entries,
                               std::span<const MatchCandidate> candidates, const MatchingLimits& limits,
                               const CancelToken& token) {
  std::set<std::string, TextOrder> keys;
  for (const MatchCandidate& candidate : candidates) {
    LEDGROVE_TRY(poll_matching_token(token));
    if (candidate.exact && limits.automatic_matches) {
      for (const CandidateMember& member : candidate.members) {
        LEDGROVE_TRY(apply_pair(state.remaining, entries, member.stage, member.left_id, member.right_id,
                                member.cents));
        const Entry* left = find_entry(entries, member.left_id);
        const Entry* right = find_entry(entries, member.right_id);
        if (left == nullptr || right == nullptr) return std::unexpected(MatchingError::InvalidInput);
        LEDGROVE_TRY_ASSIGN(auto allocation,
                            build_pair_allocation(member.stage, *left, *right, member.cents, false, true));
        state.allocations.push_back(std::move(allocation));
      }
    } else if (limits.review_suggestions) {
      SuggestionRecord suggestion;
      suggestion.members = pair_records_to_texts(member_pairs(candidate.members));
      suggestion.suggestion_id = suggestion_key(suggestion.members);
      if (!keys.insert(suggestion.suggestion_id).second) return std::unexpected(MatchingError::InvalidInput);
      LEDGROVE_TRY_ASSIGN(auto previews, suggestion_previews(state.remaining, candidate));
      suggestion.previews = std::move(previews);
      state.suggestions.push_back(std::move(suggestion));
    }
  }
  return {};
}

namespace {

// The contract's bounds on a result's lists; a result beyond one is checked whole.
constexpr std::size_t kMaxResultAllocations = 1'000'000;
constexpr std::size_t kMaxResultIds = 200'000;
// A step that brings more new allocations than this is checked whole.
constexpr std::size_t kMaxStepAllocations = 64;

// The contract's check of a result holds element by element (the run id, each allocation, each
// pending id, each residual, the revision, in that order) within bounds on the counts. For a
// result that follows `before`, which passed it, the elements `before` already held pass again,
// so the elements that are new, gathered in their order into one small result, fail first with
// the code the whole check would give. Answers nothing when the step is not worth checking apart.
[[nodiscard]] std::optional<contracts::ReconciliationResult> changed_part(const contracts::ReconciliationResult& before,
                                                                          const contracts::ReconciliationResult& result) {
  if (result.run_id != before.run_id || result.allocations.size() > kMaxResultAllocations ||
      result.pending_ids.size() > kMaxResultIds || result.residuals.size() != before.residuals.size()) {
    return std::nullopt;
  }
  const std::size_t shorter = std::min(before.allocations.size(), result.allocations.size());
  std::size_t prefix = 0;
  while (prefix < shorter && before.allocations[prefix] == result.allocations[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && before.allocations[before.allocations.size() - 1 - suffix] ==
                                          result.allocations[result.allocations.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t fresh_end = result.allocations.size() - suffix;
  if (fresh_end - prefix > kMaxStepAllocations) return std::nullopt;

  contracts::ReconciliationResult part;
  part.run_id = result.run_id;
  part.revision = result.revision;
  part.allocations.assign(result.allocations.begin() + static_cast<std::ptrdiff_t>(prefix),
                          result.allocations.begin() + static_cast<std::ptrdiff_t>(fresh_end));
  // A pending id that is a residual key of `before` passed the same identifier rule there.
  for (const auto& id : result.pending_ids) {
    if (before.residuals.find(id) == before.residuals.end()) part.pending_ids.push_back(id);
  }
  for (auto a = before.residuals.begin(), b = result.residuals.begin(); b != result.residuals.end(); ++a, ++b) {
    if (a->first != b->first) return std::nullopt;
    if (a->second != b->second) part.residuals.emplace(b->first, b->second);
  }
  return part;
}

}  // namespace

MatchingResult<MatchingOutcome> assemble_outcome(contracts::RunManifest manifest, MatchingState state,
                                                 std::vector<ReviewHistoryEvent> history,
                                                 const MatchingLimits& limits, SharedEntryIndex entries,
                                                 const CancelToken& token,
                                                 const contracts::ReconciliationResult* checked_before,
                                                 const contracts::ReconciliationResult* checked_equal) {
  const RunStageView view(state.allocations, state.suggestions, state.remaining);
  LEDGROVE_TRY_ASSIGN(auto amounts, entry_stage_amounts(*entries, view, token));

  contracts::ReconciliationResult result;
  result.run_id = manifest.run_id;
  for (auto& amount : amounts) {
    if (amount.cents != "0") result.pending_ids.push_back(amount.entry_id);
    // Ids arrive ascending, so each residual goes at the end of the map.
    result.residuals.emplace_hint(result.residuals.end(), std::move(amount.entry_id), std::move(amount.cents));
  }
  result.allocations = std::move(state.allocations);
  result.revision = history.size();

  // The result is held to every rule its readers will hold it to, before anyone sees it.
  std::optional<contracts::ReconciliationResult> part;
  if (checked_before != nullptr) part = changed_part(*checked_before, result);
  if (checked_equal != nullptr && result == *checked_equal) {
    // Equal to a result that passed: it passes, and reading it back gives it again.
  } else if (part) {
    auto checked = contracts::parse_reconciliation_result(contracts::result_to_json_value(*part));
    if (!checked) return std::unexpected(to_matching_error(checked.error()));
  } else {
    auto checked = contracts::parse_reconciliation_result(contracts::result_to_json_value(result));
    if (!checked) return std::unexpected(to_matching_error(checked.error()));
    result = std::move(*checked);
  }

  MatchingOutcome outcome;
  outcome.manifest = std::move(manifest);
  outcome.result = std::move(result);
  outcome.suggestions = std::move(state.suggestions);
  outcome.history = std::move(history);
  outcome.limits = limits;
  outcome.entries = std::move(entries);
  outcome.remaining = std::move(state.remaining);
  return outcome;
}

}  // namespace ledgrove::engine
