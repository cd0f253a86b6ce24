/*
 * Pins down the orderings that matching sorts by: text, stages, resource groups, compound keys,
 * candidates, origins and reason codes. Most tests shuffle a small list, sort it with the order
 * under test and compare it with the list written out in full. Results are listed in these orders,
 * so a change here would reorder what a run gives back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ledgrove/engine/matching/orderings.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ReasonCode;
using contracts::Ref;

// The two bytes of \xC3\xA9 must come last. Compared as unsigned, 0xC3 is 195 and lies above '~'
// at 126; as signed characters they would be negative and come first. "10" precedes "9" because
// text is not read as a number.
TEST(OrderingsTest, TextOrderIsUnsignedBytes) {
  std::vector<std::string> ids{"e1", "E2", "E10", "B1", "a1", "10", "9", "\xC3\xA9", "~", "E1"};
  std::stable_sort(ids.begin(), ids.end(), EntryIdOrder{});
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "9", "B1", "E1", "E10", "E2", "a1", "e1", "~", "\xC3\xA9"}));
  EXPECT_EQ(compare_text("", ""), std::strong_ordering::equal);
  // When one text is the beginning of the other, the shorter is less.
  EXPECT_EQ(compare_text("ab", "abc"), std::strong_ordering::less);
}

TEST(OrderingsTest, StagesAndResourceGroupsByName) {
  EXPECT_TRUE(StageOrder{}(AllocationStage::ErpBank, AllocationStage::SalesSettlement));
  EXPECT_TRUE(StageOrder{}(AllocationStage::SalesSettlement, AllocationStage::SettlementBank));
  std::vector<ResourceKey> keys{{ResourceGroup::SettlementBank, "A"}, {ResourceGroup::BankGlobal, "Z"},
                                {ResourceGroup::ErpBank, "B"}, {ResourceGroup::SalesSettlement, "A"},
                                {ResourceGroup::ErpBank, "A"}};
  // The group decides before the id, so BankGlobal with "Z" still precedes ErpBank with "A".
  std::sort(keys.begin(), keys.end(), ResourceKeyOrder{});
  EXPECT_EQ(keys, (std::vector<ResourceKey>{{ResourceGroup::BankGlobal, "Z"}, {ResourceGroup::ErpBank, "A"},
                                            {ResourceGroup::ErpBank, "B"}, {ResourceGroup::SalesSettlement, "A"},
                                            {ResourceGroup::SettlementBank, "A"}}));
  std::vector<StageEntryKey> remaining{{AllocationStage::SettlementBank, "A"}, {AllocationStage::ErpBank, "b"},
                                       {AllocationStage::ErpBank, "B"}};
  std::sort(remaining.begin(), remaining.end(), StageEntryKeyOrder{});
  EXPECT_EQ(remaining, (std::vector<StageEntryKey>{{AllocationStage::ErpBank, "B"}, {AllocationStage::ErpBank, "b"},
                                                   {AllocationStage::SettlementBank, "A"}}));
}

// Stages and resource groups compare by their numbers where those are known; every pair of
// byte values, known or not, compares as the names do.
TEST(OrderingsTest, StageAndGroupNumbersCompareAsTheirNames) {
  // Runs 256 times 256, or 65,536 pairs, for stages and for groups alike. ASSERT ends the test at
  // the first mismatch instead of printing thousands.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const auto sa = static_cast<AllocationStage>(a);
      const auto sb = static_cast<AllocationStage>(b);
      ASSERT_EQ(compare_stage(sa, sb), compare_stage_by_name(sa, sb)) << a << " " << b;
      const auto ga = static_cast<ResourceGroup>(a);
      const auto gb = static_cast<ResourceGroup>(b);
      ASSERT_EQ(compare_resource_group(ga, gb), compare_text(group_spelling(ga), group_spelling(gb))) << a << " " << b;
    }
  }
}

TEST(OrderingsTest, BucketAndDigestKeysFieldByField) {
  std::vector<BucketKey> buckets{{"R1", "acc-2", "A"}, {"R1", "acc-1", "Z"}, {"R0", "acc-9", "Z"}, {"R1", "acc-1", "B"}};
  // A later field counts only when the earlier ones tie: within R1, "acc-1" with "Z" comes before
  // "acc-2" with "A".
  std::sort(buckets.begin(), buckets.end(), BucketKeyOrder{});
  EXPECT_EQ(buckets, (std::vector<BucketKey>{{"R0", "acc-9", "Z"}, {"R1", "acc-1", "B"}, {"R1", "acc-1", "Z"},
                                             {"R1", "acc-2", "A"}}));
  EXPECT_TRUE(DigestKeyOrder{}(DigestKey{"a", "z"}, DigestKey{"b", "a"}));
  EXPECT_TRUE(DigestKeyOrder{}(DigestKey{"a", "a"}, DigestKey{"a", "b"}));
}

TEST(OrderingsTest, CandidatesMemberByMember) {
  const auto one = [](const char* left, const char* right, Cents cents,
                      AllocationStage stage = AllocationStage::ErpBank) {
    return CandidateMember{cents, left, right, stage};
  };
  // The tag is stored as the candidate's only id, so the order can be read back from ids.front()
  // after sorting.
  const auto candidate = [](std::vector<CandidateMember> members, const char* tag) {
    return MatchCandidate{std::move(members), {tag}, false};
  };
  std::vector<MatchCandidate> list{
      candidate({one("A", "B", 5), one("C", "B", 1)}, "two members"),
      candidate({one("A", "C", 1)}, "other right"),
      candidate({one("A", "B", 5)}, "prefix"),
      candidate({one("A", "B", -7)}, "negative amount"),
      candidate({one("A", "B", 1, AllocationStage::SalesSettlement)}, "later stage"),
      candidate({one("A", "B", 5)}, "equal to the prefix, later"),
      candidate({one("A", "B", 10)}, "larger amount"),
  };
  // Stage outweighs the rest, so the SalesSettlement candidate is last despite its amount of 1.
  // The right id comes before the amount, and amounts compare as numbers, 5 before 10. A list that
  // begins another precedes it. Candidates with equal members keep their input order; their ids do
  // not break the tie, or "equal to the prefix, later" would precede "prefix".
  sort_candidates(list);
  std::vector<std::string> tags;
  for (const auto& c : list) tags.push_back(c.ids.front());
  EXPECT_EQ(tags, (std::vector<std::string>{"negative amount", "prefix", "equal to the prefix, later", "two members",
                                            "larger amount", "other right", "later stage"}));
}

TEST(OrderingsTest, OriginsAndReasonCodes) {
  const auto ref = [](const char* file, std::optional<std::string> sheet, std::uint32_t row) {
    return Ref{"src", file, std::move(sheet), row};
  };
  std::vector<Ref> origins{ref("f", "Plan1", 1), ref("f", "A", 10), ref("f", std::nullopt, 99), ref("f", "A", 9),
                           ref("e", "Z", 1)};
  // A missing sheet comes before a named one, whatever the row: no sheet at row 99 precedes sheet
  // "A" at row 9. Rows compare as numbers, so 9 precedes 10.
  std::sort(origins.begin(), origins.end(), OriginOrder{});
  EXPECT_EQ(origins, (std::vector<Ref>{ref("e", "Z", 1), ref("f", std::nullopt, 99), ref("f", "A", 9), ref("f", "A", 10),
                                       ref("f", "Plan1", 1)}));

  std::vector<ReasonCode> codes{ReasonCode::ReviewApproved, ReasonCode::ReferenceMatch, ReasonCode::DocumentedComposition};
  std::sort(codes.begin(), codes.end(), ReasonCodeOrder{});
  // By spelling: documented-composition < reference-match < review-approved.
  EXPECT_EQ(codes, (std::vector<ReasonCode>{ReasonCode::DocumentedComposition, ReasonCode::ReferenceMatch,
                                            ReasonCode::ReviewApproved}));
}

}  // namespace
}  // namespace ledgrove::engine
