/*
 * Exercises the path from ledger entries to match candidates, pairs as well as compositions of
 * several entries, and checks which come out exact and which inexact. Most tests go through
 * generate(), which runs indexing and generation and folds the outcome into a code and a list of
 * short texts, so expectations are plain strings and their order counts. Two tests call
 * search_compositions and push_candidate directly to pin step counts and caps. The last test runs
 * generate_candidates and generate_candidates_plain over equal inputs and demands equal answers,
 * errors and numbers of cancellation polls, also when a run is stopped midway.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "matching/passes.hpp"
#include "matching_fixture.hpp"

namespace ledgrove::engine {
namespace {

using namespace testing;

// "E erp-bank L1>R1 1000" for an exact one-member candidate; members of a composition joined by " + ".
std::string describe(const MatchCandidate& candidate) {
  // The prefix comes from the candidate as a whole, not from its members, so a composition carries
  // one letter however many members follow.
  std::string text = candidate.exact ? "E " : "I ";
  for (std::size_t i = 0; i < candidate.members.size(); ++i) {
    const auto& m = candidate.members[i];
    if (i != 0) text += " + ";
    text += std::string(contracts::spelling(m.stage)) + " " + m.left_id + ">" + m.right_id + " " +
            contracts::format_cents(m.cents);
  }
  return text;
}

// The code starts as "ok", so a run that gets through needs to set nothing but the candidates.
struct Generated {
  std::string code = "ok";
  std::vector<std::string> candidates;
};

// An error from either step becomes its name with an empty candidate list, which is why failing
// cases expect no candidates even when some had been collected before the failure. The code does
// not tell which of the two steps refused.
Generated generate(const std::vector<Entry>& entries, const MatchingLimits& limits = {}) {
  auto index = index_run_entries(make_manifest(), entries, new_cancel_token());
  if (!index) return {error_name(index.error()), {}};
  auto candidates = generate_candidates(*index, limits, new_cancel_token());
  if (!candidates) return {error_name(candidates.error()), {}};
  Generated out;
  for (const auto& c : *candidates) out.candidates.push_back(describe(c));
  return out;
}

// The stage name must match the spelling that describe() prints for the stage, since the pair test
// puts it straight into its expected texts. Left and right follow the direction of the "L>R" part.
struct StageRoles {
  const char* stage;
  SourceRole left;
  SourceRole right;
};
constexpr StageRoles kStages[] = {
    {"erp-bank", SourceRole::Erp, SourceRole::Bank},
    {"sales-settlement", SourceRole::Sales, SourceRole::Settlement},
    {"settlement-bank", SourceRole::Settlement, SourceRole::Bank},
};

using Ref_ = std::optional<std::string>;

// Runs the same table of two-entry cases against the three stages, so a rule that holds in one
// stage but not in another shows up under the trace of stage and case name.
TEST(CandidateGenerationTest, PairRulesHoldInEveryStage) {
  struct Case {
    const char* name;
    // left cents, left reference, left date, right cents, right reference, right date
    const char* lc;
    // An empty optional means the entry carries no reference, which opens the same-day pass to it;
    // a reference that differs from the other side's closes it.
    Ref_ lr;
    const char* ld;
    const char* rc;
    Ref_ rr;
    const char* rd;
    // The switch acts in two ways. On, a pair with equal references must also share its day to be
    // exact, and entries lacking a reference may be paired by day and amount. Off, the day no
    // longer spoils an exact pair, and the pairing by day and amount does not run.
    bool same_day_rules;
    std::vector<std::string> expected;  // with "$" standing for the stage name
  };
  // A reference pair tolerates unequal amounts: 1000 against 900 yields 900, the smaller, and is
  // inexact. The same-day pass does not: 100 against 101 yields nothing. Zero or negative amounts
  // produce no candidate in either pass.
  const std::vector<Case> cases = {
      {"equal reference, amount and day", "1000", "R1", "2024-03-01", "1000", "R1", "2024-03-01", true,
       {"E $ L>R 1000"}},
      {"equal reference and amount, other day", "1000", "R1", "2024-03-01", "1000", "R1", "2024-03-02", true,
       {"I $ L>R 1000"}},
      {"other day without same-day rules", "1000", "R1", "2024-03-01", "1000", "R1", "2024-03-02", false,
       {"E $ L>R 1000"}},
      {"different amounts take the smaller", "1000", "R1", "2024-03-01", "900", "R1", "2024-03-01", true,
       {"I $ L>R 900"}},
      {"right larger", "800", "R1", "2024-03-01", "900", "R1", "2024-03-01", true, {"I $ L>R 800"}},
      {"zero on one side", "0", "R1", "2024-03-01", "0", "R1", "2024-03-01", true, {}},
      {"negative on one side", "-100", "R1", "2024-03-01", "100", "R1", "2024-03-01", true, {}},
      {"other references", "100", "R1", "2024-03-01", "100", "R2", "2024-03-01", true, {}},
      {"same day, one reference missing", "100", std::nullopt, "2024-03-01", "100", "R2", "2024-03-01", true,
       {"I $ L>R 100"}},
      {"same day, both references missing", "100", std::nullopt, "2024-03-01", "100", std::nullopt, "2024-03-01",
       true, {"I $ L>R 100"}},
      {"same day pass is off without same-day rules", "100", std::nullopt, "2024-03-01", "100", std::nullopt,
       "2024-03-01", false, {}},
      {"same day, unequal amounts", "100", std::nullopt, "2024-03-01", "101", std::nullopt, "2024-03-01", true, {}},
      {"no reference, other days", "100", std::nullopt, "2024-03-01", "100", std::nullopt, "2024-03-02", true, {}},
      {"same day, zero amounts", "0", std::nullopt, "2024-03-01", "0", std::nullopt, "2024-03-01", true, {}},
  };
  for (const StageRoles& stage : kStages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stage.stage) + ": " + c.name);
      MatchingLimits limits;
      limits.same_day_rules = c.same_day_rules;
      const std::vector<Entry> entries{make_entry("L", stage.left, c.lc, c.lr, c.ld),
                                       make_entry("R", stage.right, c.rc, c.rr, c.rd)};
      std::vector<std::string> expected;
      // The loop copies each text because replace() changes it in place. A text without "$" would
      // make find() return npos and replace() throw, so new expectations need the placeholder.
      for (std::string e : c.expected) expected.push_back(e.replace(e.find('$'), 1, stage.stage));
      const Generated got = generate(entries, limits);
      EXPECT_EQ(got.code, "ok");
      EXPECT_EQ(got.candidates, expected);
    }
  }
}

// Sales are matched by their net, the gross amount plus its fee components, while a reversal takes
// the sale out of matching altogether.
TEST(CandidateGenerationTest, SalesNetsAndExclusions) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fees lower the sale's net to the settlement",
       [] {
         // The fees are negative, so the net is 1000 - 20 - 5 = 975. That equals the settlement
         // and makes the pair exact; matching on the gross 1000 would have given an inexact one.
         return std::vector<Entry>{with_components(make_entry("S", SourceRole::Sales, "1000", "A"), {fee("-20"), fee("-5")}),
                                   make_entry("T", SourceRole::Settlement, "975", "A")};
       },
       {"E sales-settlement S>T 975"}},
      {"a reversal is not added to the net but excludes the sale",
       [] {
         // T shares the sale's reference and T2 has none, so the empty result covers the pairing
         // by reference as well as the one by day and amount.
         return std::vector<Entry>{with_components(make_entry("S", SourceRole::Sales, "1000", "A"), {reversal("-1000")}),
                                   make_entry("T", SourceRole::Settlement, "1000", "A"),
                                   make_entry("T2", SourceRole::Settlement, "1000", std::nullopt)};
       },
       {}},
      {"an excluded sale still fills its reference bucket",
       [] {
         // S2 alone would pair with T on reference A. S1 yields no candidate, but it still counts
         // in the bucket, so A has two sales against one settlement and is no longer a one-to-one
         // pair. Dropping excluded sales before the buckets are built would break this case.
         return std::vector<Entry>{with_components(make_entry("S1", SourceRole::Sales, "1000", "A"), {reversal("-1")}),
                                   make_entry("S2", SourceRole::Sales, "1000", "A"),
                                   make_entry("T", SourceRole::Settlement, "1000", "A", "2024-03-02")};
       },
       {}},
      {"fees to nothing: a net of zero takes part in nothing",
       [] {
         // The net is 10 - 10 = 0, so the sale is left out although its gross amount and its
         // reference both agree with the settlement.
         return std::vector<Entry>{with_components(make_entry("S", SourceRole::Sales, "10", "A"), {fee("-10")}),
                                   make_entry("T", SourceRole::Settlement, "10", "A")};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Generated got = generate(c.entries());
    EXPECT_EQ(got.code, "ok");
    EXPECT_EQ(got.candidates, c.expected);
  }
}

// A composition is a set of two or more left entries whose amounts add up to one right entry of
// the same account and day. It comes out inexact, with one member per left entry, and the members
// carry the left amounts.
TEST(CandidateGenerationTest, CompositionsOfOneDay) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    std::vector<std::string> expected;
  };
  // The nets add up to the settlement, 950 + 1900 + 500 = 3350. The flag strips the references
  // from the four entries at once while amounts stay the same, so the two cases that use it differ
  // in nothing else.
  const auto sales = [](bool with_reference) {
    const auto ref = [&](const char* r) { return with_reference ? Ref_(r) : std::nullopt; };
    return std::vector<Entry>{
        with_components(make_entry("S1", SourceRole::Sales, "1000", ref("A1")), {fee("-50")}),   // 950
        with_components(make_entry("S2", SourceRole::Sales, "2000", ref("A2")), {fee("-100")}),  // 1900
        make_entry("S3", SourceRole::Sales, "500", ref("A3")),
        make_entry("T", SourceRole::Settlement, "3350", ref("LOT")),
    };
  };
  const std::vector<Case> cases = {
      {"three sales make the settlement", [&] { return sales(true); },
       {"I sales-settlement S1>T 950 + sales-settlement S2>T 1900 + sales-settlement S3>T 500"}},
      {"without references there is no composition", [&] { return sales(false); }, {}},
      {"a single item equal to the target is not a composition",
       [] {
         // E1 reaches 700 by itself, and its reference differs from the bank line's, so neither
         // the pairing by reference nor the one by day takes it up. A single member does not make
         // a composition, hence the empty result.
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "700", "N1"), make_entry("E2", SourceRole::Erp, "5", "N2"),
                                   make_entry("B", SourceRole::Bank, "700", "DEP")};
       },
       {}},
      {"every subset found, in order of item positions",
       [] {
         // 1 + 2 = 3 is the one composition. E3 hits the target alone and does not count, and 1 +
         // 2 + 3 - 3 = 3 is absent because the negative E4 is not used as an item.
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "1", "N1"), make_entry("E2", SourceRole::Erp, "2", "N2"),
                                   make_entry("E3", SourceRole::Erp, "3", "N3"), make_entry("E4", SourceRole::Erp, "-3", "N4"),
                                   make_entry("B", SourceRole::Bank, "3", "DEP")};
       },
       {"I erp-bank E1>B 1 + erp-bank E2>B 2"}},
      {"two ERP entries sharing a bank line's reference: no reference pair, but a composition",
       [] {
         // The shared reference has two entries on the left, so it gives no pair. The entries stay
         // available to the composition search, which finds 400 + 600 = 1000.
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "400", "NF"), make_entry("E2", SourceRole::Erp, "600", "NF"),
                                   make_entry("B", SourceRole::Bank, "1000", "NF")};
       },
       {"I erp-bank E1>B 400 + erp-bank E2>B 600"}},
      {"settlements composing a bank line, other accounts apart",
       [] {
         // T1 with T3 would also make 500, but T3 belongs to another account and is not mixed into
         // this bucket, so T1 with T2 is the one result.
         return std::vector<Entry>{make_entry("T1", SourceRole::Settlement, "300", "L1"),
                                   make_entry("T2", SourceRole::Settlement, "200", "L2"),
                                   make_entry("T3", SourceRole::Settlement, "200", "L3", "2024-03-01", "acc-2"),
                                   make_entry("B", SourceRole::Bank, "500", "DEP")};
       },
       {"I settlement-bank T1>B 300 + settlement-bank T2>B 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Generated got = generate(c.entries());
    EXPECT_EQ(got.code, "ok");
    EXPECT_EQ(got.candidates, c.expected);
  }
}

// Pins the exact step count of the search, because the count is what the budget is measured
// against: a change in how visits are counted shifts the point at which real inputs are refused.
TEST(CandidateGenerationTest, SearchCountsItsSteps) {
  // Items [a, b] with a + b == target: the root loop visits 3 indexes, the branch of a 2
  // (one reaching the target, one past the end) plus the hit itself, the branch of b 1: 7 steps.
  const std::vector<Cents> items{3, 4};
  struct Case {
    std::uint64_t budget;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{7, "ok"}, {6, "LimitExceeded"}}) {
    SCOPED_TRACE(c.budget);
    MatchingLimits limits;
    // The limit that caps the pairs of a bucket also caps the steps of the search. It is
    // inclusive: a search of 7 steps passes with 7 and fails with 6.
    limits.max_bucket_pairs = c.budget;
    std::uint64_t steps = 0;
    auto found = search_compositions(items, 7, limits, new_cancel_token(), steps);
    EXPECT_EQ(code_of(found), c.expected);
    if (found) {
      EXPECT_EQ(steps, 7u);
      // The result holds positions into the item list, not amounts: {0, 1} stands for 3 + 4.
      EXPECT_EQ(*found, (std::vector<std::vector<std::size_t>>{{0, 1}}));
    }
  }
  // An overshoot counts one step and goes no deeper.
  std::uint64_t steps = 0;
  auto none = search_compositions(std::vector<Cents>{9, 1}, 5, MatchingLimits{}, new_cancel_token(), steps);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // root: idx0 (9 > 5: 1 more), idx1 (branch of 1: idx2), idx2 => 3 + 1 + 1 = 5
  EXPECT_EQ(steps, 5u);

  CancelToken cancelled = new_cancel_token();
  cancelled.cancel();
  // The counter is passed by reference and still holds the 5 steps of the search above, so it is
  // cleared before the next call. The same items and target that succeeded earlier now end in
  // "Cancelled", which shows that even a search this small polls its token.
  steps = 0;
  EXPECT_EQ(code_of(search_compositions(items, 7, MatchingLimits{}, cancelled, steps)), "Cancelled");
}

// The search for B1 and the one for B2 each walk the items 3 and 4 towards 7, at 7 steps apiece.
// Together they need 14, so a budget of 13 fails although either search alone would fit. A counter
// reset per right entry would let the second case pass.
TEST(CandidateGenerationTest, BucketBudgetIsSharedByTheRightEntriesOfTheBucket) {
  const std::vector<Entry> entries{make_entry("E1", SourceRole::Erp, "3", "N1"), make_entry("E2", SourceRole::Erp, "4", "N2"),
                                   make_entry("B1", SourceRole::Bank, "7", "D1"), make_entry("B2", SourceRole::Bank, "7", "D2")};
  struct Case {
    std::uint64_t budget;
    std::string expected;
    std::size_t candidates;
  };
  for (const Case& c : std::vector<Case>{{14, "ok", 2}, {13, "LimitExceeded", 0}}) {
    SCOPED_TRACE(c.budget);
    MatchingLimits limits;
    limits.max_bucket_pairs = c.budget;
    const Generated got = generate(entries, limits);
    EXPECT_EQ(got.code, c.expected);
    EXPECT_EQ(got.candidates.size(), c.candidates);
  }
  // Many small items never reaching the target exhaust the default budget.
  std::vector<Entry> wide;
  // Twelve items of 1 add up to at most 12, so no branch is cut by a hit or an overshoot. Counted
  // as in the step test above, a full walk over n items takes 2^(n+1) - 1 steps: 7 for two items,
  // 8191 for twelve. The two-digit numbers keep the ids in the same order as text and as numbers.
  for (int i = 0; i < 12; ++i) wide.push_back(make_entry("E" + std::to_string(10 + i), SourceRole::Erp, "1", "N" + std::to_string(i)));
  wide.push_back(make_entry("B", SourceRole::Bank, "1000", "D"));
  EXPECT_EQ(generate(wide).code, "LimitExceeded");
}

// Separates the two default bounds, entries per side and pairs per bucket, and shows which buckets
// they apply to. The bounds concern buckets that meet a partner on the other side; 300 entries
// whose reference nobody shares pass.
TEST(CandidateGenerationTest, BucketSizeLimits) {
  // Bank lines on another day unless told, so that only the reference buckets meet.
  const auto many = [](SourceRole role, const char* prefix, int count, const char* reference,
                       const char* date = nullptr) {
    // With the default dates, ERP entries and bank lines fall on different days, which keeps the
    // day-based passes from adding their own limits to the outcome. Cases about day buckets pass
    // the date explicitly.
    if (date == nullptr) date = role == SourceRole::Bank ? "2024-03-09" : "2024-03-01";
    std::vector<Entry> out;
    for (int i = 0; i < count; ++i) {
      // A null reference has to become an empty optional here, since a string must not be built
      // from a null pointer. Counting from 1000 keeps the ids at equal length, so their text order
      // is their numeric order.
      out.push_back(
          make_entry(prefix + std::to_string(1000 + i), role, "1", reference ? Ref_(reference) : std::nullopt, date));
    }
    return out;
  };
  const auto join = [](std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;
  };
  // 257 against 1 breaks the side bound, while 256 against 1 passes. 40 by 30 stays well within
  // that side bound but makes 1200 pairs, so it is the pair bound that refuses it.
  const std::vector<Case> cases = {
      {"257 on one side against one", join(many(SourceRole::Erp, "E", 257, "NF"), many(SourceRole::Bank, "B", 1, "NF")),
       "LimitExceeded"},
      {"256 on one side against one", join(many(SourceRole::Erp, "E", 256, "NF"), many(SourceRole::Bank, "B", 1, "NF")), "ok"},
      {"40 by 30 is 1200 pairs", join(many(SourceRole::Erp, "E", 40, "NF"), many(SourceRole::Bank, "B", 30, "NF")),
       "LimitExceeded"},
      {"a large bucket with no partner bucket",
       join(many(SourceRole::Erp, "E", 300, "NF"), many(SourceRole::Bank, "B", 2, "OTHER")), "ok"},
      {"a large day bucket of referenced lines meeting a bank line of that day",
       join(many(SourceRole::Erp, "E", 257, "NF"), many(SourceRole::Bank, "B", 1, "DEP", "2024-03-01")),
       "LimitExceeded"},
      {"same-day buckets without references have no size bound",
       join(many(SourceRole::Erp, "E", 300, nullptr), many(SourceRole::Bank, "B", 1, nullptr, "2024-03-01")), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate(c.entries).code, c.expected);
  }

  // Both bounds are inclusive.
  struct Bound {
    int left;
    int right;
    std::string expected;
  };
  MatchingLimits limits;
  limits.max_bucket_pairs = 6;
  limits.max_bucket_side = 3;
  // 3 by 2 is 6 pairs and sits on both bounds. 3 by 3 keeps its sides but makes 9 pairs; 4 by 1
  // makes just 4 pairs but has a side of 4. The mirrored rows show that both sides are held to the
  // same bound.
  for (const Bound& b : std::vector<Bound>{{3, 2, "ok"}, {2, 3, "ok"}, {3, 3, "LimitExceeded"}, {4, 1, "LimitExceeded"},
                                           {1, 4, "LimitExceeded"}}) {
    SCOPED_TRACE(std::to_string(b.left) + " by " + std::to_string(b.right));
    EXPECT_EQ(generate(join(many(SourceRole::Erp, "E", b.left, "NF"), many(SourceRole::Bank, "B", b.right, "NF")), limits).code,
              b.expected);
  }
}

// An otherwise exact pair turns inexact when another candidate claims the same entry. Both stay in
// the list; a conflict lowers the flag and removes nothing.
TEST(CandidateGenerationTest, ConflictsMakeCandidatesInexact) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a bank line claimed by an ERP entry and a settlement",
       [] {
         // E and T sit in different stages, yet both take B as their right entry, so the conflict
         // reaches across stages and both pairs lose their exactness.
         return std::vector<Entry>{make_entry("E", SourceRole::Erp, "500", "X"), make_entry("T", SourceRole::Settlement, "500", "X"),
                                   make_entry("B", SourceRole::Bank, "500", "X")};
       },
       {"I erp-bank E>B 500", "I settlement-bank T>B 500"}},
      {"a settlement in both of its stages does not conflict with itself",
       [] {
         // T is the right entry of one pair and the left entry of the other. Those two uses do not
         // compete, so a sale can be followed through its settlement to the bank with both links
         // exact.
         return std::vector<Entry>{make_entry("S", SourceRole::Sales, "500", "X"), make_entry("T", SourceRole::Settlement, "500", "X"),
                                   make_entry("B", SourceRole::Bank, "500", "X")};
       },
       {"E sales-settlement S>T 500", "E settlement-bank T>B 500"}},
      {"an exact pair and a same-day suggestion over its bank line",
       [] {
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "500", "X"), make_entry("B", SourceRole::Bank, "500", "X"),
                                   make_entry("T", SourceRole::Settlement, "500", std::nullopt)};
       },
       // The exact partners are kept out of the same-day pass, so nothing competes.
       {"E erp-bank E1>B 500"}},
      {"a composition competing with an exact pair over an ERP entry",
       [] {
         // Unlike the same-day pass, the composition search still uses entries that already have
         // an exact partner. E1 therefore goes into 300 + 200 = 500 for B2, and that second claim
         // makes its pair with B1 inexact.
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "300", "A"), make_entry("E2", SourceRole::Erp, "200", "C"),
                                   make_entry("B1", SourceRole::Bank, "300", "A", "2024-03-01", "acc-1"),
                                   make_entry("B2", SourceRole::Bank, "500", "D")};
       },
       {"I erp-bank E1>B1 300", "I erp-bank E1>B2 300 + erp-bank E2>B2 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Generated got = generate(c.entries());
    EXPECT_EQ(got.code, "ok");
    EXPECT_EQ(got.candidates, c.expected);
  }
}

// The entries give one exact pair, E1 with B1, and one inexact pair, E2 with B2 at 90. Each switch
// thus has one candidate to drop, and the candidate cap can be tested at 1 and 2.
TEST(CandidateGenerationTest, SwitchesAndCaps) {
  const std::vector<Entry> entries{make_entry("E1", SourceRole::Erp, "100", "A"), make_entry("B1", SourceRole::Bank, "100", "A"),
                                   make_entry("E2", SourceRole::Erp, "100", "C"), make_entry("B2", SourceRole::Bank, "90", "C")};
  struct Case {
    const char* name;
    std::function<void(MatchingLimits&)> change;
    Generated expected;
  };
  const std::vector<Case> cases = {
      {"defaults", [](MatchingLimits&) {}, {"ok", {"E erp-bank E1>B1 100", "I erp-bank E2>B2 90"}}},
      {"automatic matches off", [](MatchingLimits& l) { l.automatic_matches = false; }, {"ok", {"I erp-bank E2>B2 90"}}},
      {"review suggestions off", [](MatchingLimits& l) { l.review_suggestions = false; }, {"ok", {"E erp-bank E1>B1 100"}}},
      {"both off",
       [](MatchingLimits& l) {
         l.automatic_matches = false;
         l.review_suggestions = false;
       },
       {"ok", {}}},
      {"candidate cap reached", [](MatchingLimits& l) { l.max_candidates = 1; }, {"LimitExceeded", {}}},
      {"candidate cap exactly met", [](MatchingLimits& l) { l.max_candidates = 2; }, {"ok", {"E erp-bank E1>B1 100", "I erp-bank E2>B2 90"}}},
      {"member cap reached", [](MatchingLimits& l) { l.max_candidate_members = 1; }, {"LimitExceeded", {}}},
      // Dropped candidates still count while they are collected.
      {"caps count before the switches drop",
       [](MatchingLimits& l) {
         l.review_suggestions = false;
         l.max_candidates = 1;
       },
       {"LimitExceeded", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingLimits limits;
    // The change is applied to fresh limits on each turn, so a case does not inherit the settings
    // of the one before it.
    c.change(limits);
    const Generated got = generate(entries, limits);
    EXPECT_EQ(got.code, c.expected.code);
    EXPECT_EQ(got.candidates, c.expected.candidates);
  }

  // Members of a composition count one by one.
  MatchingLimits limits;
  // 1 + 2 + 4 = 7 uses all three entries, and no smaller set reaches 7, so the run collects one
  // candidate with three members. A cap of 2 refuses it and a cap of 3 is exactly met.
  limits.max_candidate_members = 2;
  const std::vector<Entry> three{make_entry("E1", SourceRole::Erp, "1", "A"), make_entry("E2", SourceRole::Erp, "2", "C"),
                                 make_entry("E3", SourceRole::Erp, "4", "D"), make_entry("B", SourceRole::Bank, "7", "F")};
  EXPECT_EQ(generate(three, limits).code, "LimitExceeded");
  limits.max_candidate_members = 3;
  EXPECT_EQ(generate(three, limits).code, "ok");
}

// Caps of 2 candidates and 3 members are approached from both sides. The second push would bring
// the members to 2 + 2 = 4 and is refused; a push of one member then still fits, which proves that
// the refused one left the totals untouched. The last push adds no members, so the candidate cap
// alone stops it.
TEST(CandidateGenerationTest, PushCandidateHoldsBothCaps) {
  MatchingLimits limits;
  limits.max_candidates = 2;
  limits.max_candidate_members = 3;
  CandidateList list;
  const auto candidate = [](std::size_t members) {
    MatchCandidate c;
    c.members.resize(members);
    return c;
  };
  EXPECT_TRUE(push_candidate(list, candidate(2), limits));
  EXPECT_EQ(code_of(push_candidate(list, candidate(2), limits)), "LimitExceeded");
  EXPECT_TRUE(push_candidate(list, candidate(1), limits));
  EXPECT_EQ(code_of(push_candidate(list, candidate(0), limits)), "LimitExceeded");
  EXPECT_EQ(list.candidates.size(), 2u);
  EXPECT_EQ(list.member_total, 3u);
}

// --- the generation against the plain generation it replaces ---------------------------------

struct Generation {
  MatchingResult<std::vector<MatchCandidate>> candidates;
  std::int64_t polls = 0;
};

using Generator = MatchingResult<std::vector<MatchCandidate>> (*)(const EntryIndex&, const MatchingLimits&,
                                                                   const CancelToken&);

// The token is made for this run and the count is read right after it. polls_read() takes no
// token, so the count must be fetched before another run gets one. The default of -1 lets the
// generator run to its own end.
Generation generate_with(Generator generator, const EntryIndex& index, const MatchingLimits& limits,
                         std::int64_t stop_after = -1) {
  auto candidates = generator(index, limits, token_stopping_after(stop_after));
  return {std::move(candidates), polls_read()};
}

// The ledgers of several accounts over a month, ten referenced pairs per account and day.
EntryIndex monthly_index() {
  EntryIndex index;
  for (int account = 0; account < 4; ++account) {
    for (int i = 0; i < 310; ++i) {
      // i % 31 picks the day, so 310 numbers cover 31 days ten times. For i = 33 the day is 33 %
      // 31 + 1 = 3, padded to "2024-03-03".
      const std::string day = std::string("2024-03-") + (i % 31 + 1 < 10 ? "0" : "") + std::to_string(i % 31 + 1);
      // Accounts start 1000 apart and hold 310 numbers each, so ids and references do not collide
      // between accounts.
      const std::string n = std::to_string(account * 1000 + i);
      const std::string acc = "acct-" + std::to_string(account);
      for (const bool bank : {false, true}) {
        // i / 31 runs from 0 to 9 and sets the ten pairs of a day apart in amount. The bank side
        // is 100 lower, so a pair agrees in reference, day and account but not in amount: for i =
        // 33 it is 100001 against 99901.
        Entry entry = make_entry((bank ? "B" : "E") + n, bank ? SourceRole::Bank : SourceRole::Erp,
                                 std::to_string(100000 + i / 31 - (bank ? 100 : 0)), "NF-" + n, day, acc);
        index.try_emplace(entry.id, std::move(entry));
      }
    }
  }
  return index;
}

// Holds generate_candidates to the behaviour of generate_candidates_plain, including how often the
// token is polled. Adding or moving a poll in one of the two breaks this test even when the
// candidates stay the same.
TEST(CandidateGenerationTest, GenerationAnswersAsThePlainGeneration) {
  struct Case {
    std::string name;
    EntryIndex index;
    MatchingLimits limits;
  };
  std::vector<Case> cases;
  MatchingLimits same_day_off;
  same_day_off.same_day_rules = false;
  MatchingLimits narrow;
  narrow.max_bucket_side = 12;
  cases.push_back({"a month of ledgers", monthly_index(), {}});
  cases.push_back({"a month of ledgers without same-day rules", monthly_index(), same_day_off});
  cases.push_back({"a month of ledgers over the bucket side", monthly_index(), narrow});
  // Marks where the generated cases begin; the stopping loop below starts there and leaves the
  // large monthly ledgers out.
  const std::size_t fixed = cases.size();
  // A fixed seed gives the same engine sequence on each run. The cases share this one engine, so a
  // case depends on the draws before it; the number in its name does not reproduce it alone, and
  // an added draw changes the cases after it.
  std::mt19937 random(20241216);
  for (int seed = 0; seed < 3000; ++seed) {
    cases.push_back({"generated " + std::to_string(seed), generated_index(random), generated_limits(random)});
  }

  std::set<std::string> codes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Generation reference = generate_with(&generate_candidates_plain, c.index, c.limits);
    const Generation sorted = generate_with(&generate_candidates, c.index, c.limits);
    codes.insert(code_of(reference.candidates));
    // The codes are compared first, so that a differing outcome is reported by name before the
    // full results are compared. The assertions end the test at the first case that differs.
    ASSERT_EQ(code_of(sorted.candidates), code_of(reference.candidates));
    ASSERT_EQ(sorted.candidates, reference.candidates);
    ASSERT_EQ(sorted.polls, reference.polls);
  }
  // The generated runs reach every way a generation ends.
  EXPECT_EQ(codes, (std::set<std::string>{"ok", "InvalidMoney", "InvalidInput", "LimitExceeded"}));

  // Stopped at each of its polls in turn, a generated run's generation ends alike both ways.
  for (std::size_t at = fixed; at < cases.size(); at += 29) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    const std::int64_t polls = generate_with(&generate_candidates_plain, c.index, c.limits).polls;
    // Up to 199 polls the step is 1 and each stopping point is tried. Beyond that the step grows,
    // for example 1 + 1000 / 200 = 6 for 1000 polls, which keeps a case to at most 200 stopping
    // points.
    for (std::int64_t stop = 0; stop <= polls; stop += 1 + polls / 200) {
      const Generation reference = generate_with(&generate_candidates_plain, c.index, c.limits, stop);
      const Generation sorted = generate_with(&generate_candidates, c.index, c.limits, stop);
      ASSERT_EQ(sorted.candidates, reference.candidates) << stop;
      ASSERT_EQ(sorted.polls, reference.polls) << stop;
    }
  }
}

}  // namespace
}  // namespace ledgrove::engine
