#pragma once
// Small list routines the engine runs while it builds allocations, previews and residuals.
// Each is a pure function of its arguments, except entry_stage_amounts, which polls the token.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/engine/matching/types.hpp"

namespace ledgrove::engine {

// The engine's internal form of an allocation's amount.
struct PairRecord {
  Cents cents = 0;
  std::string left_id;
  std::string right_id;
  AllocationStage stage = AllocationStage::ErpBank;
  friend bool operator==(const PairRecord&, const PairRecord&) = default;
};

struct StageResidual {
  std::string entry_id;
  std::string cents;  // money text
  AllocationStage stage = AllocationStage::ErpBank;
  friend bool operator==(const StageResidual&, const StageResidual&) = default;
};

struct EntryAmountText {
  std::string entry_id;
  std::string cents;  // money text
  friend bool operator==(const EntryAmountText&, const EntryAmountText&) = default;
};

// For each id, in order: its amount in `stage` (InvalidInput when missing) minus every pair that
// names it on either side (MoneyOverflow when the range is left).
[[nodiscard]] MatchingResult<std::vector<StageResidual>> stage_residuals(std::span<const std::string> entry_ids,
                                                                         AllocationStage stage,
                                                                         const RemainingAmounts& amounts,
                                                                         std::span<const PairRecord> pairs);

// `origins` with the origin of every component appended, in component order.
[[nodiscard]] std::vector<contracts::Ref> collect_pair_origins(std::span<const contracts::EntryComponent> components,
                                                               std::vector<contracts::Ref> origins);

// The pairs with their amounts written as money texts, in the same order.
[[nodiscard]] std::vector<SuggestionMember> pair_records_to_texts(std::span<const PairRecord> pairs);

// Which stage an entry's residual is read from. Bank lines belong to "erp-bank" once any
// "erp-bank" allocation or suggestion member names them, else to "settlement-bank"; the view
// collects those names once so that each look-up is a hash probe, not a scan.
class RunStageView {
 public:
  RunStageView(std::span<const contracts::Allocation> allocations,
               std::span<const SuggestionRecord> suggestions,
               const RemainingAmounts& amounts);

  [[nodiscard]] bool touched_in_erp_bank(std::string_view entry_id) const noexcept;
  [[nodiscard]] const RemainingAmounts& amounts() const noexcept { return *amounts_; }

 private:
  std::unordered_set<std::string_view> erp_bank_ids_;  // views into the inputs
  const RemainingAmounts* amounts_;
};

[[nodiscard]] AllocationStage home_stage(const contracts::Entry& entry, const RunStageView& view) noexcept;

// The entry's amount in its home stage; InvalidInput when that key is missing.
[[nodiscard]] MatchingResult<Cents> stage_for_entry(const contracts::Entry& entry, const RunStageView& view);

// For each entry in index order, polling the token before each: (id, its home-stage amount).
// The amounts are read walking the remaining amounts alongside the entries, which share their id
// order within each stage.
[[nodiscard]] MatchingResult<std::vector<EntryAmountText>> entry_stage_amounts(const EntryIndex& entries,
                                                                               const RunStageView& view,
                                                                               const CancelToken& token);
// The same, each amount searched for with stage_for_entry: the reference of the walk.
[[nodiscard]] MatchingResult<std::vector<EntryAmountText>> entry_stage_amounts_by_search(const EntryIndex& entries,
                                                                                         const RunStageView& view,
                                                                                         const CancelToken& token);

}  // namespace ledgrove::engine
