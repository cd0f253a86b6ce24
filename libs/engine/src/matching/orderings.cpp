/*
 * Defines the three-way comparisons that give the engine's keys, members and candidates one fixed
 * order, with the spellings and the stage-to-group mapping beside them. Composite comparisons go
 * field by field and return at the first difference, handing their texts to compare_text. Stages
 * and resource groups take a numeric short cut for known values and fall back to their spellings
 * otherwise. Nothing here keeps state, and only sort_candidates changes its argument.
 */
#include "ledgrove/engine/matching/orderings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ledgrove::engine {

// When the common bytes are equal the length decides, so a text sorts after its own prefix: "ab"
// against "abc" finds two equal bytes, then 2 <=> 3 gives less.
std::strong_ordering compare_text(std::string_view a, std::string_view b) noexcept {
  // memcmp compares unsigned bytes, which for UTF-8 is code-point order.
  const std::size_t common = std::min(a.size(), b.size());
  // An empty view may hold a null data pointer, which memcmp must not be given even for a length
  // of zero.
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_stage(AllocationStage a, AllocationStage b) noexcept {
  // The stages are numbered in the order of their names, so two known stages compare as their
  // numbers do; the names decide for any other value.
  const auto x = static_cast<std::uint8_t>(a);
  const auto y = static_cast<std::uint8_t>(b);
  // Holds only while SettlementBank has the highest number and the numbers follow the spellings. A
  // stage added out of that order would make this branch disagree with compare_stage_by_name.
  if (x <= static_cast<std::uint8_t>(AllocationStage::SettlementBank) &&
      y <= static_cast<std::uint8_t>(AllocationStage::SettlementBank)) {
    return x <=> y;
  }
  return compare_stage_by_name(a, b);
}

std::strong_ordering compare_stage_by_name(AllocationStage a, AllocationStage b) noexcept {
  return compare_text(contracts::spelling(a), contracts::spelling(b));
}

std::strong_ordering compare_digest_key(const DigestKey& a, const DigestKey& b) noexcept {
  if (auto c = compare_text(a.source_id, b.source_id); c != 0) return c;
  return compare_text(a.file_id, b.file_id);
}

std::strong_ordering compare_bucket_key(const BucketKey& a, const BucketKey& b) noexcept {
  if (auto c = compare_text(a.root, b.root); c != 0) return c;
  if (auto c = compare_text(a.account_id, b.account_id); c != 0) return c;
  return compare_text(a.value, b.value);
}

// With the stage leading, a map in this order holds each stage's keys as one run with ascending
// ids, which the cursors of entry_stage_amounts depend on.
std::strong_ordering compare_stage_entry_key(const StageEntryKey& a, const StageEntryKey& b) noexcept {
  if (auto c = compare_stage(a.stage, b.stage); c != 0) return c;
  return compare_text(a.entry_id, b.entry_id);
}

std::strong_ordering compare_resource_group(ResourceGroup a, ResourceGroup b) noexcept {
  // Numbered in the order of their names too.
  const auto x = static_cast<std::uint8_t>(a);
  const auto y = static_cast<std::uint8_t>(b);
  if (x <= static_cast<std::uint8_t>(ResourceGroup::SettlementBank) &&
      y <= static_cast<std::uint8_t>(ResourceGroup::SettlementBank)) {
    return x <=> y;
  }
  // A group numbered past SettlementBank is spelled "bank-global" by group_spelling, so it
  // compares equal to BankGlobal here.
  return compare_text(group_spelling(a), group_spelling(b));
}

std::strong_ordering compare_resource_key(const ResourceKey& a, const ResourceKey& b) noexcept {
  if (auto c = compare_resource_group(a.group, b.group); c != 0) return c;
  return compare_text(a.entry_id, b.entry_id);
}

// The cents decide only between members that name the same pair in the same stage.
std::strong_ordering compare_candidate_member(const CandidateMember& a, const CandidateMember& b) noexcept {
  if (auto c = compare_stage(a.stage, b.stage); c != 0) return c;
  if (auto c = compare_text(a.left_id, b.left_id); c != 0) return c;
  if (auto c = compare_text(a.right_id, b.right_id); c != 0) return c;
  return a.cents <=> b.cents;
}

// Lexicographic over the members as they are stored: the first differing member decides, and a
// candidate that is a prefix of another comes first. The same members in another order compare as
// different.
std::strong_ordering compare_candidates(const MatchCandidate& a, const MatchCandidate& b) noexcept {
  const std::size_t common = std::min(a.members.size(), b.members.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_candidate_member(a.members[i], b.members[i]); c != 0) return c;
  }
  return a.members.size() <=> b.members.size();
}

std::strong_ordering compare_origins(const contracts::Ref& a, const contracts::Ref& b) noexcept {
  return contracts::compare_origin(a, b);
}

std::strong_ordering compare_reason_codes(contracts::ReasonCode a, contracts::ReasonCode b) noexcept {
  // By the bytes of the spellings, not by the codes' numbers: the result's readers refuse any
  // other order, so "documented-composition" comes before "reference-match".
  return compare_text(contracts::spelling(a), contracts::spelling(b));
}

void sort_candidates(std::vector<MatchCandidate>& candidates) {
  // Stable, so candidates that compare equal keep the order they were generated in.
  std::stable_sort(candidates.begin(), candidates.end(), CandidateOrder{});
}

std::string_view group_spelling(ResourceGroup group) noexcept {
  switch (group) {
    case ResourceGroup::BankGlobal: return "bank-global";
    case ResourceGroup::ErpBank: return "erp-bank";
    case ResourceGroup::SalesSettlement: return "sales-settlement";
    case ResourceGroup::SettlementBank: return "settlement-bank";
  }
  return "bank-global";
}

ResourceGroup stage_group(AllocationStage stage) noexcept {
  switch (stage) {
    case AllocationStage::ErpBank: return ResourceGroup::ErpBank;
    case AllocationStage::SalesSettlement: return ResourceGroup::SalesSettlement;
    case AllocationStage::SettlementBank: return ResourceGroup::SettlementBank;
  }
  // Reached only for a value none of the cases names; the function is noexcept and has no error to
  // return, so it settles on one group.
  return ResourceGroup::ErpBank;
}

}  // namespace ledgrove::engine
