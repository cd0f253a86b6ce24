/*
 * Tests matching from whole runs down to the routines beneath them. A run takes ERP, sales,
 * settlement and bank entries and gives allocations for exact pairs, suggestions for the rest it
 * can relate, residuals, pending ids and the amounts remaining per stage and entry. The later
 * tests take the steps by hand: entries are indexed, the remaining amounts are filled from the
 * index, and pairs are then applied to them or reverted. Three tests compare a routine with a
 * slower reference on generated input, using fixed seeds so that a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "matching/support.hpp"
#include "matching/passes.hpp"
#include "matching_fixture.hpp"

namespace ledgrove::engine {
namespace {

using namespace testing;
using contracts::ReasonCode;

// Keeps the order in which the evidence lists its codes, so comparing the result checks that order
// too.
std::vector<std::string> reason_texts(const contracts::Allocation& allocation) {
  std::vector<std::string> out;
  for (ReasonCode code : allocation.evidence.reason_codes) out.emplace_back(contracts::spelling(code));
  return out;
}

std::map<std::string, std::string, std::less<>> residuals_of(const MatchingOutcome& outcome) {
  return outcome.result.residuals;
}

TEST(AllocationTest, ExactErpBankPair) {
  // Same amount and same reference, which is what turns a pair into an allocation instead of a
  // suggestion.
  const Entry erp = make_entry("E1", SourceRole::Erp, "1000", "NF-1");
  const Entry bank = make_entry("B1", SourceRole::Bank, "1000", "NF-1");
  auto outcome = run({erp, bank});
  // The streamed part is evaluated only when the assertion fails, so error() is never called on an
  // outcome that holds a value.
  ASSERT_TRUE(outcome) << error_name(outcome.error());
  ASSERT_EQ(outcome->result.allocations.size(), 1u);
  const auto& a = outcome->result.allocations.front();
  EXPECT_EQ(a.stage, AllocationStage::ErpBank);
  EXPECT_EQ(a.left_id, "E1");
  EXPECT_EQ(a.right_id, "B1");
  EXPECT_EQ(a.cents, "1000");
  EXPECT_EQ(a.evidence.rule_id, "synthetic-reference-v1");
  EXPECT_EQ(reason_texts(a), (std::vector<std::string>{"reference-match"}));
  // Bank before ERP in origin order (by source id).
  EXPECT_EQ(a.evidence.origins, (std::vector<contracts::Ref>{bank.origin, erp.origin}));
  EXPECT_EQ(residuals_of(*outcome), (std::map<std::string, std::string, std::less<>>{{"B1", "0"}, {"E1", "0"}}));
  EXPECT_TRUE(outcome->result.pending_ids.empty());
  EXPECT_TRUE(outcome->suggestions.empty());
  // Both bank stage amounts fell together.
  EXPECT_EQ(outcome->remaining.at(StageEntryKey{AllocationStage::ErpBank, "B1"}), 0);
  EXPECT_EQ(outcome->remaining.at(StageEntryKey{AllocationStage::SettlementBank, "B1"}), 0);
}

TEST(AllocationTest, ExactSalesPairWithFeesIsDocumented) {
  // Each call of fee gives the component an origin of its own, so both fees appear separately in
  // the evidence. The net is 1000 - 20 - 5 = 975, exactly the settlement's amount.
  const auto fee1 = fee("-20");
  const auto fee2 = fee("-5");
  const Entry sale = with_components(make_entry("S1", SourceRole::Sales, "1000", "AUT"), {fee1, fee2});
  const Entry settlement = make_entry("T1", SourceRole::Settlement, "975", "AUT");
  auto outcome = run({sale, settlement});
  ASSERT_TRUE(outcome) << error_name(outcome.error());
  ASSERT_EQ(outcome->result.allocations.size(), 1u);
  const auto& a = outcome->result.allocations.front();
  EXPECT_EQ(a.cents, "975");
  // Listed by the bytes of their spellings, the order the result's readers accept.
  EXPECT_EQ(reason_texts(a), (std::vector<std::string>{"documented-composition", "reference-match"}));
  EXPECT_EQ(a.evidence.origins, (std::vector<contracts::Ref>{fee1.origin, fee2.origin, sale.origin, settlement.origin}));
  // The sale is settled in full; the settlement still waits for its bank line.
  EXPECT_EQ(residuals_of(*outcome),
            (std::map<std::string, std::string, std::less<>>{{"S1", "0"}, {"T1", "975"}}));
  EXPECT_EQ(outcome->result.pending_ids, (std::vector<std::string>{"T1"}));
  EXPECT_EQ(outcome->remaining.at(StageEntryKey{AllocationStage::SalesSettlement, "T1"}), 0);
  // A settlement's two stages are separate claims: being paired with the sale uses up 975 in
  // sales-settlement and leaves 975 in settlement-bank. A bank line differs, as its two amounts
  // fall together.
  EXPECT_EQ(outcome->remaining.at(StageEntryKey{AllocationStage::SettlementBank, "T1"}), 975);
}

TEST(AllocationTest, InexactPairBecomesASuggestion) {
  auto outcome = run({make_entry("E1", SourceRole::Erp, "1000", "NF"), make_entry("B1", SourceRole::Bank, "900", "NF")});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->result.allocations.empty());
  ASSERT_EQ(outcome->suggestions.size(), 1u);
  const SuggestionRecord& s = outcome->suggestions.front();
  // The suggested amount is the smaller of 1000 and 900. The id is built from the stage, the two
  // ids and that amount, each with its length in front.
  EXPECT_EQ(s.suggestion_id, "v1|8:erp-bank|2:E1|2:B1|3:900");
  EXPECT_EQ(s.members, (std::vector<SuggestionMember>{{"E1", "B1", "900", AllocationStage::ErpBank}}));
  // The previews show what would be left if the suggestion were taken: 1000 - 900 = 100 and 900 -
  // 900 = 0. The residuals below stay at the full amounts, because a suggestion takes nothing by
  // itself.
  EXPECT_EQ(s.previews, (std::vector<SuggestionPreview>{{"E1", "100", AllocationStage::ErpBank},
                                                        {"B1", "0", AllocationStage::ErpBank}}));
  EXPECT_EQ(residuals_of(*outcome),
            (std::map<std::string, std::string, std::less<>>{{"B1", "900"}, {"E1", "1000"}}));
  EXPECT_EQ(outcome->result.pending_ids, (std::vector<std::string>{"B1", "E1"}));
}

TEST(AllocationTest, CompositionPreviewsCoverTheWholeBucket) {
  // No references agree here, so the match rests on the sum: 400 + 600 = 1000 on entries with the
  // same default date. E3 is in the same group but not a member, and its preview keeps the full
  // 50.
  auto outcome = run({make_entry("E1", SourceRole::Erp, "400", "N1"), make_entry("E2", SourceRole::Erp, "600", "N2"),
                      make_entry("E3", SourceRole::Erp, "50", "N3"), make_entry("B1", SourceRole::Bank, "1000", "DEP")});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->suggestions.size(), 1u);
  const SuggestionRecord& s = outcome->suggestions.front();
  EXPECT_EQ(s.suggestion_id, "v1|8:erp-bank|2:E1|2:B1|3:400|8:erp-bank|2:E2|2:B1|3:600");
  EXPECT_EQ(s.previews, (std::vector<SuggestionPreview>{{"B1", "0", AllocationStage::ErpBank},
                                                        {"E1", "0", AllocationStage::ErpBank},
                                                        {"E2", "0", AllocationStage::ErpBank},
                                                        {"E3", "50", AllocationStage::ErpBank}}));
}

TEST(AllocationTest, ResidualsComeFromTheHomeStage) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    std::map<std::string, std::string, std::less<>> residuals;
    std::vector<std::string> pending;
  };
  const std::vector<Case> cases = {
      {"a bank line touched only in settlement-bank",
       [] {
         // T2 has another date and no reference, so 300 + 700 = 1000 is not put together. T1 and
         // B1 share a reference but not an amount, and all three keep what they had.
         return std::vector<Entry>{make_entry("T1", SourceRole::Settlement, "300", "L"), make_entry("B1", SourceRole::Bank, "1000", "L"),
                                   make_entry("T2", SourceRole::Settlement, "700", std::nullopt, "2024-03-05")};
       },
       {{"B1", "1000"}, {"T1", "300"}, {"T2", "700"}},
       {"B1", "T1", "T2"}},
      {"a bank line with an ERP suggestion reads from erp-bank",
       [] {
         // E1 and B1 agree in amount but not by reference, so they are only suggested. That is
         // enough to move the bank line's home stage to erp-bank, while its amount stays at 1000.
         return std::vector<Entry>{make_entry("T1", SourceRole::Settlement, "300", "L"), make_entry("B1", SourceRole::Bank, "1000", "L"),
                                   make_entry("E1", SourceRole::Erp, "1000", std::nullopt)};
       },
       {{"B1", "1000"}, {"E1", "1000"}, {"T1", "300"}},
       {"B1", "E1", "T1"}},
      {"an exact partner is kept out of the same-day pass",
       [] {
         // The reference pair T1 and B1 uses up the bank line, so E1 stays pending although its
         // amount also equals 300.
         return std::vector<Entry>{make_entry("T1", SourceRole::Settlement, "300", "L"), make_entry("B1", SourceRole::Bank, "300", "L"),
                                   make_entry("E1", SourceRole::Erp, "300", std::nullopt)};
       },
       {{"B1", "0"}, {"E1", "300"}, {"T1", "0"}},
       {"E1"}},
      {"an exact settlement-bank pair settles both",
       [] {
         return std::vector<Entry>{make_entry("T1", SourceRole::Settlement, "300", "L"), make_entry("B1", SourceRole::Bank, "300", "L")};
       },
       {{"B1", "0"}, {"T1", "0"}},
       {}},
      {"zero is settled, a negative amount stays pending",
       [] {
         // Pending means a residual other than zero, not one above zero: -40 is still listed.
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "0", std::nullopt), make_entry("B1", SourceRole::Bank, "-40", "X")};
       },
       {{"B1", "-40"}, {"E1", "0"}},
       {"B1"}},
      {"a sale's residual is its net after fees",
       [] {
         // 100 - 3 = 97. The reversal of -100 does not enter the net; counting it would give -3.
         return std::vector<Entry>{with_components(make_entry("S1", SourceRole::Sales, "100", std::nullopt), {fee("-3"), reversal("-100")})};
       },
       {{"S1", "97"}},
       {"S1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(c.entries());
    ASSERT_TRUE(outcome) << error_name(outcome.error());
    EXPECT_EQ(outcome->result.residuals, c.residuals);
    EXPECT_EQ(outcome->result.pending_ids, c.pending);
    // A bank line has one sum of money listed under two stages, so both amounts must agree after
    // every run. If one stage fell alone, the same money could be matched twice. Entries found in
    // erp-bank only, such as ERP ones, have no second amount to compare.
    for (const auto& [key, cents] : outcome->remaining) {
      if (key.stage != AllocationStage::ErpBank) continue;
      auto other = outcome->remaining.find(StageEntryKey{AllocationStage::SettlementBank, key.entry_id});
      if (other != outcome->remaining.end()) {
        EXPECT_EQ(other->second, cents) << key.entry_id;
      }
    }
  }
}

TEST(AllocationTest, EvidenceOriginsAreBounded) {
  const auto sale_with_fees = [](std::size_t count) {
    std::vector<contracts::EntryComponent> fees;
    for (std::size_t i = 0; i < count; ++i) fees.push_back(fee("-1"));
    return with_components(make_entry("S1", SourceRole::Sales, "1000", "AUT"), fees);
  };
  struct Case {
    std::size_t fees;
    std::string expected;
  };
  // Sale and settlement origins plus one per fee: 64 in all is the most an evidence holds.
  for (const Case& c : std::vector<Case>{{62, "ok"}, {63, "LimitExceeded"}, {64, "LimitExceeded"}}) {
    SCOPED_TRACE(c.fees);
    // Each fee is -1, so the net is 1000 less their number. The settlement gets exactly that
    // amount, so that the pair is allocated and evidence has to be built.
    const std::string net = std::to_string(1000 - static_cast<int>(c.fees));
    EXPECT_EQ(code_of(run({sale_with_fees(c.fees), make_entry("T1", SourceRole::Settlement, net, "AUT")})), c.expected);
  }
  // Repeated origins collapse before the bound is applied.
  std::vector<contracts::EntryComponent> same(64, fee("-1"));
  // The 64 copies share one origin, so the evidence holds three. The money still counts every
  // copy: 1000 - 64 = 936.
  EXPECT_EQ(code_of(run({with_components(make_entry("S1", SourceRole::Sales, "1000", "AUT"), same),
                         make_entry("T1", SourceRole::Settlement, "936", "AUT")})),
            "ok");
}

// Filled stage by stage at the map's end, the remaining amounts are the ones inserted key by key:
// the same map, the same error from the same entry, the token polled as often.
TEST(AllocationTest, RemainingAmountsFilledInOrderAnswerAsInserted) {
  // One generator runs through all rounds, so a round depends on the draws of those before it and
  // cannot be repeated alone.
  std::mt19937 random(20241217);
  std::set<std::string> codes;
  for (int seed = 0; seed < 2000; ++seed) {
    SCOPED_TRACE(seed);
    const EntryIndex index = generated_index(random);
    // Every index is filled twice, once with -1 and once with a stopping point from 0 to 23, so
    // that the token can interrupt the filling at different entries.
    for (const std::int64_t stop : {std::int64_t{-1}, std::int64_t(random() % 24)}) {
      auto reference = fill_remaining_amounts_by_insertion(index, token_stopping_after(stop));
      // The count has to be saved before the next token is made, because the second filling is
      // counted afresh and would replace it.
      const std::int64_t reference_polls = polls_read();
      auto filled = fill_remaining_amounts(index, token_stopping_after(stop));
      codes.insert(code_of(reference));
      ASSERT_EQ(filled, reference);
      ASSERT_EQ(polls_read(), reference_polls);
    }
  }
  // Equal answers would prove little if every round ended alike. This requires success, bad money
  // and a stop to have each occurred at least once.
  EXPECT_EQ(codes, (std::set<std::string>{"ok", "InvalidMoney", "DeadlineExceeded"}));
}

TEST(AllocationTest, ApplyAndRevertPair) {
  // The index has to exist first: filling the amounts, finding the keys of a pair, and applying or
  // reverting a pair all read it.
  auto index = index_run_entries(make_manifest(),
                                 std::vector<Entry>{make_entry("E1", SourceRole::Erp, "100", std::nullopt),
                                                    make_entry("B1", SourceRole::Bank, "100", std::nullopt),
                                                    make_entry("T1", SourceRole::Settlement, "100", std::nullopt)},
                                 new_cancel_token());
  ASSERT_TRUE(index);
  auto filled = fill_remaining_amounts(*index, new_cancel_token());
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->size(), 5u);  // E1 once, T1 and B1 in two stages each

  // One pair touches three amounts, since the bank line is lowered in both of its stages. The keys
  // come sorted by stage and then by id.
  auto keys = resource_keys(*index, AllocationStage::SettlementBank, "T1", "B1");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<StageEntryKey>{{AllocationStage::ErpBank, "B1"},
                                                {AllocationStage::SettlementBank, "B1"},
                                                {AllocationStage::SettlementBank, "T1"}}));
  struct Case {
    const char* name;
    const char* left;
    Cents cents;
    std::string expected;
  };
  // The rows share one map, so their order matters. Taking 60 with E1 leaves B1 at 40 in both
  // stages; 50 for T1 is then refused although T1 itself still has 100, and 40 is accepted.
  const std::vector<Case> cases = {
      {"zero", "E1", 0, "DecisionRefused"},
      {"negative", "E1", -1, "DecisionRefused"},
      {"more than remains", "E1", 101, "DecisionRefused"},
      {"unknown entry", "E9", 10, "InvalidInput"},
      {"part", "E1", 60, "ok"},
      {"the rest of the bank line is now too little", "T1", 50, "DecisionRefused"},
      {"what remains", "T1", 40, "ok"},
  };
  // Works on a copy, so that filled stays as the starting point for the comparison after the
  // reverts.
  RemainingAmounts remaining = *filled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused pair must change nothing. Lowering one amount before finding the other too small
    // would leave the map half changed.
    const RemainingAmounts before = remaining;
    const AllocationStage stage = std::string_view(c.left) == "T1" ? AllocationStage::SettlementBank : AllocationStage::ErpBank;
    auto applied = apply_pair(remaining, *index, stage, c.left, "B1", c.cents);
    EXPECT_EQ(code_of(applied), c.expected);
    if (!applied) {
      EXPECT_EQ(remaining, before);
    }
  }
  EXPECT_EQ(remaining.at(StageEntryKey{AllocationStage::ErpBank, "B1"}), 0);
  // 100 - 40 = 60: the 60 taken from the bank line by E1 did not touch T1.
  EXPECT_EQ(remaining.at(StageEntryKey{AllocationStage::SettlementBank, "T1"}), 60);
  // The pairs are given back in the opposite order of applying. B1 rises from 0 to 40 and then to
  // 100 in both stages, and the whole map equals the first one again.
  ASSERT_TRUE(revert_pair(remaining, *index, AllocationStage::SettlementBank, "T1", "B1", 40));
  ASSERT_TRUE(revert_pair(remaining, *index, AllocationStage::ErpBank, "E1", "B1", 60));
  EXPECT_EQ(remaining, *filled);
  EXPECT_EQ(code_of(revert_pair(remaining, *index, AllocationStage::ErpBank, "E1", "X", 1)), "InvalidInput");
}

TEST(AllocationTest, SuggestionKeyFramesEveryField) {
  // Each field is written with its length in front, so "1000" becomes 4:1000 and "erp-bank"
  // becomes 8:erp-bank. The version mark v1 comes first and is all that is left for an empty list.
  const std::vector<SuggestionMember> one{{"E1", "B1", "1000", AllocationStage::ErpBank}};
  EXPECT_EQ(suggestion_key(one), "v1|8:erp-bank|2:E1|2:B1|4:1000");
  // An id holding the separators cannot pass for two fields.
  const std::vector<SuggestionMember> tricky{{"E|2:B", "B1", "-5", AllocationStage::SettlementBank}};
  EXPECT_EQ(suggestion_key(tricky), "v1|15:settlement-bank|5:E|2:B|2:B1|2:-5");
  EXPECT_EQ(suggestion_key({}), "v1");
}

TEST(SupportRoutinesTest, StageResiduals) {
  // T1 is the left side of one pair and the right side of the other, and both count: 1000 - 300 -
  // 200 = 500. B1 is in one pair only: 500 - 300 = 200. The answer follows the order of the ids
  // asked for and is not sorted.
  RemainingAmounts amounts{{{AllocationStage::SettlementBank, "T1"}, 1000}, {{AllocationStage::SettlementBank, "B1"}, 500}};
  const std::vector<PairRecord> pairs{{300, "T1", "B1", AllocationStage::SettlementBank},
                                      {200, "T0", "T1", AllocationStage::SettlementBank}};
  const std::vector<std::string> ids{"T1", "B1"};
  auto residuals = stage_residuals(ids, AllocationStage::SettlementBank, amounts, pairs);
  ASSERT_TRUE(residuals);
  EXPECT_EQ(*residuals, (std::vector<StageResidual>{{"T1", "500", AllocationStage::SettlementBank},
                                                    {"B1", "200", AllocationStage::SettlementBank}}));
  const std::vector<std::string> missing{"X1"};
  EXPECT_EQ(code_of(stage_residuals(missing, AllocationStage::SettlementBank, amounts, {})), "InvalidInput");
  // Another stage's key is another key.
  EXPECT_EQ(code_of(stage_residuals(ids, AllocationStage::ErpBank, amounts, {})), "InvalidInput");
  // Only 100 lies between this amount and the smallest value, so taking off 300 has to be reported
  // instead of wrapping round.
  amounts[{AllocationStage::SettlementBank, "T1"}] = std::numeric_limits<Cents>::min() + 100;
  EXPECT_EQ(code_of(stage_residuals(ids, AllocationStage::SettlementBank, amounts, pairs)), "MoneyOverflow");
}

TEST(SupportRoutinesTest, OriginsAndTexts) {
  const std::vector<contracts::Ref> start{origin_of(SourceRole::Erp, 1)};
  EXPECT_EQ(collect_pair_origins({}, start), start);
  const auto f = fee("-1");
  // Repeated origins are kept at this point and follow the ones already there. A caller that has a
  // bound to keep must collapse them first.
  EXPECT_EQ(collect_pair_origins(std::vector<contracts::EntryComponent>{f, f}, start),
            (std::vector<contracts::Ref>{start[0], f.origin, f.origin}));
  // The smallest value has no positive counterpart in its type, so writing it by negating and
  // adding a minus sign would overflow. The text must still be exact.
  const Cents lowest = std::numeric_limits<Cents>::min();
  EXPECT_EQ(pair_records_to_texts(std::vector<PairRecord>{{lowest, "a", "b", AllocationStage::SalesSettlement}}),
            (std::vector<SuggestionMember>{
                {"a", "b", "-170141183460469231731687303715884105728", AllocationStage::SalesSettlement}}));
}

TEST(SupportRoutinesTest, EntryStageAmounts) {
  // E1 and B1 share a reference but not an amount, so they meet in a suggestion, which is enough
  // to count as touched in erp-bank. B2 has no partner there and is therefore homed in
  // settlement-bank.
  auto outcome = run({make_entry("E1", SourceRole::Erp, "70", "N"), make_entry("B1", SourceRole::Bank, "100", "N"),
                      make_entry("B2", SourceRole::Bank, "5", std::nullopt)});
  ASSERT_TRUE(outcome);
  const RunStageView view(outcome->result.allocations, outcome->suggestions, outcome->remaining);
  EXPECT_TRUE(view.touched_in_erp_bank("B1"));
  EXPECT_FALSE(view.touched_in_erp_bank("B2"));
  EXPECT_EQ(home_stage(outcome->entries->at("B2"), view), AllocationStage::SettlementBank);
  auto amounts = entry_stage_amounts(*outcome->entries, view, new_cancel_token());
  ASSERT_TRUE(amounts);
  // The list is ordered by entry id, and the amounts are the full ones, as the suggestion has
  // taken nothing.
  EXPECT_EQ(*amounts, (std::vector<EntryAmountText>{{"B1", "100"}, {"B2", "5"}, {"E1", "70"}}));

  CancelToken cancelled = new_cancel_token();
  cancelled.cancel();
  EXPECT_EQ(code_of(entry_stage_amounts(*outcome->entries, view, cancelled)), "Cancelled");
  // Without any amounts even a known entry cannot be answered; this must be an error and not a
  // zero.
  const RemainingAmounts empty;
  const RunStageView bare(outcome->result.allocations, outcome->suggestions, empty);
  EXPECT_EQ(code_of(stage_for_entry(outcome->entries->at("E1"), bare)), "InvalidInput");
}

// The view's hashed ids against the sorted, deduplicated list with a binary search it replaces
// (kept here as the reference): generated allocations and suggestion members of every stage,
// ids that are prefixes of one another, repeated, empty, and ids asked for that no one names.
TEST(SupportRoutinesTest, StageViewFindsTheErpBankIdsAsTheSortedSearch) {
  const AllocationStage stages[] = {AllocationStage::ErpBank, AllocationStage::SalesSettlement,
                                    AllocationStage::SettlementBank};
  // Three letters, alone or with a number below 20, plus the empty id make 64 possible ids. With
  // so few, repeats are common and the questions asked below hit as well as miss.
  const auto id_of = [](std::mt19937& random) {
    return random() % 9 == 0 ? std::string() : std::string(1, static_cast<char>('a' + random() % 3)) +
                                                   (random() % 4 == 0 ? "" : std::to_string(random() % 20));
  };
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<contracts::Allocation> allocations(random() % 30);
    for (auto& allocation : allocations) {
      allocation.stage = stages[random() % 3];
      allocation.left_id = id_of(random);
      allocation.right_id = id_of(random);
    }
    std::vector<SuggestionRecord> suggestions(random() % 4);
    for (auto& suggestion : suggestions) {
      for (std::uint32_t k = random() % 5; k > 0; --k) {
        suggestion.members.push_back(SuggestionMember{id_of(random), id_of(random), "1", stages[random() % 3]});
      }
    }
    // These views point into the strings of allocations and suggestions, so neither may change
    // until the comparison is over.
    std::vector<std::string_view> sorted;
    for (const auto& allocation : allocations) {
      if (allocation.stage != AllocationStage::ErpBank) continue;
      sorted.push_back(allocation.left_id);
      sorted.push_back(allocation.right_id);
    }
    for (const auto& suggestion : suggestions) {
      for (const auto& member : suggestion.members) {
        if (member.stage != AllocationStage::ErpBank) continue;
        sorted.push_back(member.left_id);
        sorted.push_back(member.right_id);
      }
    }
    // unique removes only neighbours that are equal, so the sort has to come first. The binary
    // search below must use the same TextOrder, or it could miss ids that are present.
    std::sort(sorted.begin(), sorted.end(), TextOrder{});
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Left empty because the question of which ids erp-bank touched is answered from allocations
    // and suggestions alone.
    const RemainingAmounts remaining;
    const RunStageView view(allocations, suggestions, remaining);
    for (int k = 0; k < 40; ++k) {
      const std::string asked = id_of(random);
      EXPECT_EQ(view.touched_in_erp_bank(asked), std::binary_search(sorted.begin(), sorted.end(), asked, TextOrder{}))
          << asked;
    }
  }
}

// The walk over the remaining amounts against the search for each amount it replaces, on
// generated runs: every role, bank lines with and without an ERP partner, ids of different
// lengths that share prefixes, keys missing from any stage, amounts at the ends of the range.
TEST(SupportRoutinesTest, EntryStageAmountsWalkAnswersAsTheSearch) {
  const SourceRole roles[] = {SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement, SourceRole::Bank};
  const AllocationStage stages[] = {AllocationStage::ErpBank, AllocationStage::SalesSettlement,
                                    AllocationStage::SettlementBank};
  const Cents extremes[] = {0, -1, std::numeric_limits<Cents>::max(), std::numeric_limits<Cents>::min()};
  // Counts the runs that gave an answer, so that the end of the loop can tell whether refusals
  // took place as well.
  int answered = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    EntryIndex entries;
    RemainingAmounts remaining;
    std::vector<contracts::Allocation> allocations;
    std::vector<SuggestionRecord> suggestions(1);
    const std::size_t count = random() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      // "a", "a1", "a10", "b2", ...: ids that are prefixes of one another.
      const std::string id = std::string(1, static_cast<char>('a' + random() % 3)) +
                             (random() % 4 == 0 ? "" : std::to_string(random() % 30));
      Entry entry = make_entry(id, roles[random() % 4], "1", std::nullopt);
      // Ids repeat in the draw. A later entry replaces an earlier one, and the role that counts is
      // the last one drawn.
      entries.insert_or_assign(id, entry);
    }
    for (const auto& [id, entry] : entries) {
      for (const AllocationStage stage : stages) {
        // In one run of four a key goes missing now and then (the run is refused there).
        if (seed % 4 == 0 && random() % 12 == 0) continue;
        // One amount in five is an extreme, the others lie between -1000 and 999. The cast comes
        // before the subtraction because an unsigned difference would wrap instead of going
        // negative.
        const Cents cents = random() % 5 == 0 ? extremes[random() % 4] : static_cast<Cents>(random() % 2000) - 1000;
        remaining.emplace(StageEntryKey{stage, id}, cents);
      }
      // About half of the bank lines get an ERP partner, through an allocation or a suggestion.
      // This moves their home stage from settlement-bank to erp-bank, so the walk has to find bank
      // amounts in both stages.
      if (entry.role == SourceRole::Bank && random() % 2 == 0) {
        if (random() % 2 == 0) {
          contracts::Allocation allocation;
          allocation.stage = AllocationStage::ErpBank;
          allocation.left_id = "e-partner";
          allocation.right_id = id;
          allocations.push_back(allocation);
        } else {
          suggestions.front().members.push_back(SuggestionMember{"e-partner", id, "1", AllocationStage::ErpBank});
        }
      }
    }
    // Keys of ids no entry has, between and after the entries'.
    for (int k = 0; k < 3; ++k) remaining.emplace(StageEntryKey{stages[random() % 3], "a" + std::to_string(random() % 99)}, 7);
    // The extra keys were added with emplace, which keeps an amount already there, so an id shared
    // with an entry does not overwrite that entry's value.
    const RunStageView view(allocations, suggestions, remaining);
    const auto walked = entry_stage_amounts(entries, view, new_cancel_token());
    const auto searched = entry_stage_amounts_by_search(entries, view, new_cancel_token());
    // Stops here if one side failed alone, since the branches below read the value or the error of
    // both.
    ASSERT_EQ(walked.has_value(), searched.has_value());
    answered += searched.has_value() ? 1 : 0;
    if (searched) {
      EXPECT_EQ(*walked, *searched);
    } else {
      EXPECT_EQ(walked.error(), searched.error());
    }
  }
  // Both paths were taken often.
  EXPECT_GT(answered, 200);
  // Keys are left out only when the seed is a multiple of 4, in 75 of the 300 runs. The other 225
  // are expected to answer, so the lower bound leaves room, and this bound demands at least one
  // refusal.
  EXPECT_LT(answered, 300);

  // A missing home-stage key whose next key is the same id in the following stage.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, SourceRole>> entries;
    std::vector<StageEntryKey> keys;
  };
  // In the first two cases a walk that compared only ids would take the amount of the wrong stage.
  // In the third the bank line has no ERP partner, so its home is settlement-bank, and the walk
  // runs out of keys while looking for it.
  const std::vector<Case> cases = {
      {"the first entry", {{"E1", SourceRole::Erp}}, {{AllocationStage::SalesSettlement, "E1"}}},
      {"after another of its stage",
       {{"E1", SourceRole::Erp}, {"E2", SourceRole::Erp}},
       {{AllocationStage::ErpBank, "E1"}, {AllocationStage::SalesSettlement, "E2"}}},
      {"a bank line homed in the last stage", {{"B1", SourceRole::Bank}}, {{AllocationStage::ErpBank, "B1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryIndex entries;
    for (const auto& [id, role] : c.entries) entries.emplace(id, make_entry(id, role, "1", std::nullopt));
    RemainingAmounts remaining;
    for (const auto& key : c.keys) remaining.emplace(key, 1);
    const RunStageView view({}, {}, remaining);
    // The reference is checked as well, so the expected error is known to be the search's own
    // answer and not merely one that both sides share.
    EXPECT_EQ(code_of(entry_stage_amounts_by_search(entries, view, new_cancel_token())), "InvalidInput");
    EXPECT_EQ(code_of(entry_stage_amounts(entries, view, new_cancel_token())), "InvalidInput");
  }
}

}  // namespace
}  // namespace ledgrove::engine
