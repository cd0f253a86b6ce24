/*
 * Reads remaining amounts and pairs and turns them into the money texts and lists the engine
 * reports. Amounts are looked up by stage and entry id, and a missing key is an InvalidInput
 * error, not a zero. A RunStageView is built first from the allocations and suggestions;
 * home_stage then asks it which stage a bank entry is read from, and both ways of listing the
 * entry amounts go through home_stage. The view only borrows its inputs, so they must outlive it
 * and keep their ids in place.
 */
#include "matching/support.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "matching/passes.hpp"

namespace ledgrove::engine {

using contracts::SourceRole;

// Works through all pairs for each id. With an amount of 1000 and pairs of 300 and 200 the
// residual is 500; zero is no floor, so a single pair of 1200 would leave -200 without an error.
MatchingResult<std::vector<StageResidual>> stage_residuals(std::span<const std::string> entry_ids,
                                                           AllocationStage stage, const RemainingAmounts& amounts,
                                                           std::span<const PairRecord> pairs) {
  std::vector<StageResidual> residuals;
  residuals.reserve(entry_ids.size());
  for (const std::string& id : entry_ids) {
    auto found = amounts.find(StageEntryKey{stage, id});
    if (found == amounts.end()) return std::unexpected(MatchingError::InvalidInput);
    Cents left = found->second;
    for (const PairRecord& pair : pairs) {
      // A pair's own stage plays no part here, so the caller chooses which pairs count. A pair
      // naming the id on both sides is subtracted once.
      if (pair.left_id != id && pair.right_id != id) continue;
      LEDGROVE_TRY_ASSIGN(auto next, checked_sub(left, pair.cents));
      left = next;
    }
    residuals.push_back(StageResidual{id, contracts::format_cents(left), stage});
  }
  return residuals;
}

// Takes `origins` by value, so a caller can move its list in and get the same storage back
// extended.
std::vector<contracts::Ref> collect_pair_origins(std::span<const contracts::EntryComponent> components,
                                                 std::vector<contracts::Ref> origins) {
  origins.reserve(origins.size() + components.size());
  for (const auto& component : components) origins.push_back(component.origin);
  return origins;
}

std::vector<SuggestionMember> pair_records_to_texts(std::span<const PairRecord> pairs) {
  std::vector<SuggestionMember> members;
  members.reserve(pairs.size());
  for (const PairRecord& pair : pairs) {
    members.push_back(SuggestionMember{pair.left_id, pair.right_id, contracts::format_cents(pair.cents), pair.stage});
  }
  return members;
}

RunStageView::RunStageView(std::span<const contracts::Allocation> allocations,
                           std::span<const SuggestionRecord> suggestions, const RemainingAmounts& amounts)
    : amounts_(&amounts) {
  // Two ids per allocation is the most this loop can add; ids from suggestions may still make the
  // set grow.
  erp_bank_ids_.reserve(2 * allocations.size());
  for (const auto& allocation : allocations) {
    if (allocation.stage != AllocationStage::ErpBank) continue;
    // Both sides go in without asking which one is the bank line. The other ids do not matter,
    // since home_stage asks only about entries without a fixed stage.
    erp_bank_ids_.insert(allocation.left_id);
    erp_bank_ids_.insert(allocation.right_id);
  }
  for (const auto& suggestion : suggestions) {
    for (const auto& member : suggestion.members) {
      if (member.stage != AllocationStage::ErpBank) continue;
      erp_bank_ids_.insert(member.left_id);
      erp_bank_ids_.insert(member.right_id);
    }
  }
}

bool RunStageView::touched_in_erp_bank(std::string_view entry_id) const noexcept {
  return erp_bank_ids_.contains(entry_id);
}

// A settlement entry is read at the settlement-bank stage, not at sales-settlement. Bank lines,
// and any role not listed, leave the switch and are decided by the view.
AllocationStage home_stage(const contracts::Entry& entry, const RunStageView& view) noexcept {
  switch (entry.role) {
    case SourceRole::Erp: return AllocationStage::ErpBank;
    case SourceRole::Sales: return AllocationStage::SalesSettlement;
    case SourceRole::Settlement: return AllocationStage::SettlementBank;
    case SourceRole::Bank: break;
  }
  // Both bank stage amounts fall together, so either holds the residual; the ERP stage is the
  // one the user looks at whenever the line has an ERP partner.
  return view.touched_in_erp_bank(entry.id) ? AllocationStage::ErpBank : AllocationStage::SettlementBank;
}

MatchingResult<Cents> stage_for_entry(const contracts::Entry& entry, const RunStageView& view) {
  auto found = view.amounts().find(StageEntryKey{home_stage(entry, view), entry.id});
  if (found == view.amounts().end()) return std::unexpected(MatchingError::InvalidInput);
  return found->second;
}

MatchingResult<std::vector<EntryAmountText>> entry_stage_amounts(const EntryIndex& entries,
                                                                 const RunStageView& view,
                                                                 const CancelToken& token) {
  // Keys order by stage, then by entry id in the index's order, so the entries of one home stage
  // meet their keys ascending: one cursor per stage only moves forward.
  const RemainingAmounts& remaining = view.amounts();
  constexpr std::size_t kStages = 3;
  // An empty optional means no entry of that stage has come up yet. The end iterator could not say
  // so, because it is also a real position once the keys run out.
  std::array<std::optional<RemainingAmounts::const_iterator>, kStages> cursors;
  std::vector<EntryAmountText> amounts;
  amounts.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    LEDGROVE_TRY(poll_matching_token(token));
    const AllocationStage stage = home_stage(entry, view);
    // The modulo keeps the index inside the array whatever number the stage has.
    auto& cursor = cursors[static_cast<std::size_t>(stage) % kStages];
    if (!cursor) {
      cursor = remaining.lower_bound(StageEntryKey{stage, entry.id});
    } else {
      // Passes keys whose entries have their home elsewhere. With erp-bank keys a, b and c but
      // only a and c at home there, the cursor rests on a, then steps over b to c. The stage test
      // stops it at the end of the run, so it never wanders through another stage's keys.
      while (*cursor != remaining.end() && (*cursor)->first.stage == stage &&
             compare_text((*cursor)->first.entry_id, entry.id) < 0) {
        ++*cursor;
      }
    }
    // The cursor may rest at the end, on another stage or on a larger id; each means the entry has
    // no key in its home stage. The end test must come first, as the others dereference the
    // cursor.
    if (*cursor == remaining.end() || (*cursor)->first.stage != stage || (*cursor)->first.entry_id != entry.id) {
      return std::unexpected(MatchingError::InvalidInput);
    }
    amounts.push_back(EntryAmountText{id, contracts::format_cents((*cursor)->second)});
  }
  return amounts;
}

// Each key is looked up on its own, so this does not need entries and keys to share an id order as
// the cursors do. Both ways use home_stage, so comparing them says nothing about the choice of
// stage.
MatchingResult<std::vector<EntryAmountText>> entry_stage_amounts_by_search(const EntryIndex& entries,
                                                                           const RunStageView& view,
                                                                           const CancelToken& token) {
  std::vector<EntryAmountText> amounts;
  amounts.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    LEDGROVE_TRY(poll_matching_token(token));
    LEDGROVE_TRY_ASSIGN(auto amount, stage_for_entry(entry, view));
    amounts.push_back(EntryAmountText{id, contracts::format_cents(amount)});
  }
  return amounts;
}

}  // namespace ledgrove::engine
