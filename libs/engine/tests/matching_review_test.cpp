/*
 * Checks how review decisions change the outcome of a matching run. A run proposes suggestions;
 * apply_review_decisions takes an outcome, a decision and an actor, and gives back a new outcome
 * with its amounts, allocations, history and revision moved on, or an error. Most tests start from
 * review_run and chain decisions through decide, feeding each outcome into the next step. The last
 * two tests go below and beside that path: one calls accept_suggestion and undo_suggestion
 * directly, the other compares the two ways of checking a result.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "matching/passes.hpp"
#include "matching_fixture.hpp"

namespace ledgrove::engine {
namespace {

using namespace testing;

// A suggestion id is "v1" followed by stage, left id, right id and cents, each led by its length:
// "erp-bank" has 8 characters and "900" has 3. Changing an amount or an id in review_run changes
// these texts too.
constexpr const char* kByReference = "v1|8:erp-bank|2:E1|2:B1|3:900";
constexpr const char* kSameDay = "v1|8:erp-bank|2:E2|2:B2|3:500";

// Three ERP and bank pairs with three fates. E1 and B1 share a reference but differ in amount
// (1000 and 900), giving a suggestion of 900. E2 and B2 agree on 500 without a reference, giving a
// same-day suggestion. E3 and B3 agree on both and are allocated by the run itself, so there is
// one allocation before any decision.
MatchingOutcome review_run() {
  auto outcome = run({make_entry("E1", SourceRole::Erp, "1000", "NF"), make_entry("B1", SourceRole::Bank, "900", "NF"),
                      make_entry("E2", SourceRole::Erp, "500", std::nullopt), make_entry("B2", SourceRole::Bank, "500", std::nullopt),
                      make_entry("E3", SourceRole::Erp, "200", "X"), make_entry("B3", SourceRole::Bank, "200", "X")});
  EXPECT_TRUE(outcome);
  return *outcome;
}

// Takes the revision from the outcome itself, so the decision is never stale. A test about
// revisions has to build its own ReviewDecision.
MatchingResult<MatchingOutcome> decide(const MatchingOutcome& outcome, ReviewAction action, std::string id,
                                       std::string_view actor = "user-1") {
  return apply_review_decisions(outcome, ReviewDecision{action, std::move(id), outcome.result.revision}, actor);
}

// Keeps the stored order of the codes, so comparisons with this list check their order as well.
std::vector<std::string> reasons(const contracts::Allocation& a) {
  std::vector<std::string> out;
  for (auto code : a.evidence.reason_codes) out.emplace_back(contracts::spelling(code));
  return out;
}

TEST(ReviewDecisionTest, AcceptBooksTheMembers) {
  const MatchingOutcome before = review_run();
  ASSERT_EQ(before.suggestions.size(), 2u);
  EXPECT_EQ(before.suggestions[0].suggestion_id, kByReference);
  EXPECT_EQ(before.suggestions[1].suggestion_id, kSameDay);
  ASSERT_EQ(before.result.allocations.size(), 1u);

  auto accepted = decide(before, ReviewAction::Accept, kByReference);
  ASSERT_TRUE(accepted) << error_name(accepted.error());
  EXPECT_EQ(accepted->result.revision, 1u);
  ASSERT_EQ(accepted->history.size(), 1u);
  EXPECT_EQ(accepted->history[0], (ReviewHistoryEvent{kByReference, "user-1", ReviewAction::Accept}));
  ASSERT_EQ(accepted->result.allocations.size(), 2u);
  // The accepted pair is added after the automatic one, which keeps index 0.
  const auto& a = accepted->result.allocations[1];
  EXPECT_EQ(a.left_id, "E1");
  EXPECT_EQ(a.right_id, "B1");
  EXPECT_EQ(a.cents, "900");
  EXPECT_EQ(reasons(a), (std::vector<std::string>{"reference-match", "review-approved"}));
  // E1 keeps 1000 - 900 = 100 and so stays pending, while B1 is used up and leaves the pending
  // list.
  EXPECT_EQ(accepted->result.residuals.at("E1"), "100");
  EXPECT_EQ(accepted->result.residuals.at("B1"), "0");
  EXPECT_EQ(accepted->result.pending_ids, (std::vector<std::string>{"B2", "E1", "E2"}));
  // Suggestions and previews stay as the run made them.
  EXPECT_EQ(accepted->suggestions, before.suggestions);
  // A decision works on a copy: the outcome passed in still has revision 0 and its single
  // allocation.
  EXPECT_EQ(before.result.revision, 0u);
  EXPECT_EQ(before.result.allocations.size(), 1u);

  auto same_day = decide(*accepted, ReviewAction::Accept, kSameDay, "user-2");
  ASSERT_TRUE(same_day);
  EXPECT_EQ(same_day->result.revision, 2u);
  // This pair had no reference in common, so the approval is its only reason. Its 500 settles both
  // sides, leaving E1 as the last pending id.
  EXPECT_EQ(reasons(same_day->result.allocations.back()), (std::vector<std::string>{"review-approved"}));
  EXPECT_TRUE(same_day->result.pending_ids == std::vector<std::string>{"E1"});
}

// Every step shares the run's entry index; outcomes compare by the entries themselves, and an
// outcome that edits its entries leaves every other holder of the index as it was.
TEST(ReviewDecisionTest, StepsShareTheRunsEntriesAndEditsStayOwn) {
  const MatchingOutcome start = review_run();
  // A copy by value, taken before any decision, to hold the shared index against later.
  const EntryIndex run_entries = *start.entries;
  auto accepted = decide(start, ReviewAction::Accept, kByReference);
  ASSERT_TRUE(accepted);
  auto undone = decide(*accepted, ReviewAction::Undo, kByReference);
  ASSERT_TRUE(undone);
  // Compares addresses, not contents: the steps must point at the very same index instead of
  // copying it each time.
  EXPECT_EQ(&*accepted->entries, &*start.entries);
  EXPECT_EQ(&*undone->entries, &*start.entries);

  struct Case {
    const char* name;
    void (*edit)(EntryIndex&);
    bool equal;
  };
  const Case cases[] = {
      {"copied unchanged", [](EntryIndex&) {}, true},
      {"a reference changed", [](EntryIndex& e) { e.at("B1").reference = "NF-2"; }, false},
      {"an entry dropped", [](EntryIndex& e) { e.erase("E3"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingOutcome edited = *accepted;
    // The copied outcome still shares the index until edit() is called. That call gives it an
    // index of its own, even when the edit then changes nothing, which is why the first row
    // expects another address but equal outcomes.
    c.edit(edited.entries.edit());
    EXPECT_NE(&*edited.entries, &*start.entries);
    EXPECT_EQ(edited == *accepted, c.equal);
    EXPECT_TRUE(*accepted->entries == run_entries);
    EXPECT_TRUE(*start.entries == run_entries);
    // A step from the edited outcome keeps the edited entries, not the run's.
    auto next = decide(edited, ReviewAction::Undo, kByReference);
    // The step may be refused over edited entries, and then there is no outcome to look at.
    if (next) {
      EXPECT_TRUE(*next->entries == *edited.entries);
    }
  }
  // A default outcome already holds an empty index, so dereferencing its entries is valid.
  EXPECT_EQ(MatchingOutcome{}.entries->size(), 0u);
}

// A pending suggestion can be accepted or rejected, an accepted one can only be undone, and a
// rejected one takes no further decision. Undoing leads back to pending, from where accept and
// reject are open again.
TEST(ReviewDecisionTest, TransitionsFollowTheSuggestionState) {
  using A = ReviewAction;
  struct Case {
    const char* name;
    std::vector<A> before;
    A action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pending, accept", {}, A::Accept, "ok"},
      {"pending, reject", {}, A::Reject, "ok"},
      {"pending, undo", {}, A::Undo, "DecisionRefused"},
      {"accepted, accept", {A::Accept}, A::Accept, "DecisionRefused"},
      {"accepted, reject", {A::Accept}, A::Reject, "DecisionRefused"},
      {"accepted, undo", {A::Accept}, A::Undo, "ok"},
      {"rejected, accept", {A::Reject}, A::Accept, "DecisionRefused"},
      {"rejected, reject", {A::Reject}, A::Reject, "DecisionRefused"},
      {"rejected, undo", {A::Reject}, A::Undo, "DecisionRefused"},
      {"undone, accept again", {A::Accept, A::Undo}, A::Accept, "ok"},
      {"undone, undo again", {A::Accept, A::Undo}, A::Undo, "DecisionRefused"},
      {"undone, reject", {A::Accept, A::Undo}, A::Reject, "ok"},
      {"an action byte outside the three", {}, static_cast<A>(3), "DecisionRefused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingOutcome outcome = review_run();
    for (A step : c.before) {
      auto next = decide(outcome, step, kByReference);
      ASSERT_TRUE(next);
      // The outcome moves forward with each step because decide reads its revision for the next
      // one.
      outcome = std::move(*next);
    }
    auto result = decide(outcome, c.action, kByReference);
    EXPECT_EQ(code_of(result), c.expected);
    if (result) {
      // Each decision adds one to the revision and one event to the history, undo included:
      // "undone, accept again" has two steps before it and ends at 3.
      EXPECT_EQ(result->result.revision, c.before.size() + 1);
      EXPECT_EQ(result->history.size(), c.before.size() + 1);
    }
  }
}

TEST(ReviewDecisionTest, UndoGivesTheAmountsBack) {
  const MatchingOutcome start = review_run();
  auto accepted = decide(start, ReviewAction::Accept, kByReference);
  ASSERT_TRUE(accepted);
  auto undone = decide(*accepted, ReviewAction::Undo, kByReference);
  ASSERT_TRUE(undone);
  // Amounts, allocations and pending ids return to their first values, but the revision goes on to
  // 2 and does not fall back to 0.
  EXPECT_EQ(undone->result.revision, 2u);
  EXPECT_EQ(undone->result.allocations, start.result.allocations);
  EXPECT_EQ(undone->result.residuals, start.result.residuals);
  EXPECT_EQ(undone->result.pending_ids, start.result.pending_ids);
  EXPECT_EQ(undone->remaining, start.remaining);
  // The state is read from the history: an accept followed by an undo counts as pending again,
  // while the earlier outcome's own history still says accepted.
  EXPECT_EQ(suggestion_state(undone->history, kByReference), SuggestionState::Pending);
  EXPECT_EQ(suggestion_state(accepted->history, kByReference), SuggestionState::Accepted);
}

TEST(ReviewDecisionTest, ActorAndRevisionAreChecked) {
  const MatchingOutcome outcome = review_run();
  struct Case {
    const char* name;
    std::string actor;
    std::uint64_t revision;
    std::string suggestion;
    std::string expected;
  };
  // An actor has 1 to 128 bytes, and the revision must equal the outcome's. Both are checked
  // before the suggestion is looked up, so an empty actor with an unknown suggestion gives
  // InvalidDecision, not DecisionRefused. The last row appends a "0" to a known id, which must not
  // match by its beginning.
  const std::vector<Case> cases = {
      {"valid", "user-1", 0, kByReference, "ok"},
      {"128 bytes", std::string(128, 'a'), 0, kByReference, "ok"},
      {"129 bytes", std::string(129, 'a'), 0, kByReference, "InvalidDecision"},
      {"empty", "", 0, kByReference, "InvalidDecision"},
      {"prototype", "prototype", 0, kByReference, "InvalidDecision"},
      {"__proto__", "__proto__", 0, kByReference, "InvalidDecision"},
      {"constructor", "constructor", 0, kByReference, "InvalidDecision"},
      {"starts with a dash", "-user", 0, kByReference, "InvalidDecision"},
      {"a space inside", "user 1", 0, kByReference, "InvalidDecision"},
      {"all allowed signs", "u-1.a:b_c", 0, kByReference, "ok"},
      {"revision ahead", "user-1", 1, kByReference, "InvalidDecision"},
      {"bad actor beats an unknown suggestion", "", 0, "v1|nothing", "InvalidDecision"},
      {"unknown suggestion", "user-1", 0, "v1|nothing", "DecisionRefused"},
      {"suggestion ids compare whole", "user-1", 0, std::string(kByReference) + "0", "DecisionRefused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(apply_review_decisions(outcome, ReviewDecision{ReviewAction::Accept, c.suggestion, c.revision}, c.actor)),
              c.expected);
  }
  // A decision made against revision 0 is stale once another one moved the run to 1.
  auto moved = decide(outcome, ReviewAction::Reject, kSameDay);
  ASSERT_TRUE(moved);
  EXPECT_EQ(code_of(apply_review_decisions(*moved, ReviewDecision{ReviewAction::Accept, kByReference, 0}, "user-1")),
            "InvalidDecision");
  // The same decision passes once it names revision 1: rejecting the same-day suggestion left this
  // one pending.
  EXPECT_EQ(code_of(apply_review_decisions(*moved, ReviewDecision{ReviewAction::Accept, kByReference, 1}, "user-1")), "ok");
}

TEST(ReviewDecisionTest, SharedEntriesAreBookedOnce) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string first;
    std::string second;
    std::string expected;
  };
  // In the first row E1 has 2000, the first accept takes 1000, and the second wants 2000 where
  // 1000 is left. In the others B1 has 1000 and gives 300 to the ERP stage: 700 covers a
  // settlement of 400 but not one of 800.
  const std::vector<Case> cases = {
      {"one ERP entry, two bank lines: the first takes too much",
       {make_entry("E1", SourceRole::Erp, "2000", "A"), make_entry("B1", SourceRole::Bank, "1000", "A"),
        make_entry("B2", SourceRole::Bank, "2000", std::nullopt)},
       "v1|8:erp-bank|2:E1|2:B1|4:1000", "v1|8:erp-bank|2:E1|2:B2|4:2000", "DecisionRefused"},
      {"a bank line across both bank stages, enough left",
       {make_entry("E1", SourceRole::Erp, "300", "A"), make_entry("T1", SourceRole::Settlement, "400", "A"),
        make_entry("B1", SourceRole::Bank, "1000", "A")},
       "v1|8:erp-bank|2:E1|2:B1|3:300", "v1|15:settlement-bank|2:T1|2:B1|3:400", "ok"},
      {"a bank line across both bank stages, too little left",
       {make_entry("E1", SourceRole::Erp, "300", "A"), make_entry("T1", SourceRole::Settlement, "800", "A"),
        make_entry("B1", SourceRole::Bank, "1000", "A")},
       "v1|8:erp-bank|2:E1|2:B1|3:300", "v1|15:settlement-bank|2:T1|2:B1|3:800", "DecisionRefused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(c.entries);
    ASSERT_TRUE(outcome) << error_name(outcome.error());
    auto first = decide(*outcome, ReviewAction::Accept, c.first);
    ASSERT_TRUE(first) << error_name(first.error());
    auto second = decide(*first, ReviewAction::Accept, c.second);
    EXPECT_EQ(code_of(second), c.expected);
    if (second) {
      // The bank line is listed under two stages but has one amount to give. Each booking lowers
      // both, so 1000 - 300 - 400 leaves 300 in either place.
      EXPECT_EQ(second->remaining.at(StageEntryKey{AllocationStage::ErpBank, "B1"}), 300);
      EXPECT_EQ(second->remaining.at(StageEntryKey{AllocationStage::SettlementBank, "B1"}), 300);
      EXPECT_EQ(second->result.residuals.at("B1"), "300");
    }
  }
}

// The fee lowers what the sale can match: 1000 - 30 = 970, and the settlement takes 900, which
// leaves 70. The component is what brings in the documented-composition reason.
TEST(ReviewDecisionTest, AcceptedSaleWithFeesCarriesAllThreeReasons) {
  auto outcome = run({with_components(make_entry("S1", SourceRole::Sales, "1000", "A"), {fee("-30")}),
                      make_entry("T1", SourceRole::Settlement, "900", "A")});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->suggestions.size(), 1u);
  auto accepted = decide(*outcome, ReviewAction::Accept, outcome->suggestions[0].suggestion_id);
  ASSERT_TRUE(accepted) << error_name(accepted.error());
  EXPECT_EQ(reasons(accepted->result.allocations.back()),
            (std::vector<std::string>{"documented-composition", "reference-match", "review-approved"}));
  EXPECT_EQ(accepted->result.residuals.at("S1"), "70");
}

TEST(ReviewDecisionTest, HistoryIsBounded) {
  const MatchingOutcome start = review_run();
  struct Case {
    std::size_t events;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{19999, "ok"}, {20000, "LimitExceeded"}}) {
    SCOPED_TRACE(c.events);
    MatchingOutcome full = start;
    // The filler events name another suggestion, so the one decided below is still pending and the
    // length of the history is what the rows vary.
    full.history.assign(c.events, ReviewHistoryEvent{"v1|elsewhere", "user-1", ReviewAction::Reject});
    // Keeps the revision level with the number of events, as a real chain of decisions would.
    full.result.revision = c.events;
    auto next = decide(full, ReviewAction::Accept, kSameDay);
    EXPECT_EQ(code_of(next), c.expected);
    if (next) {
      // With 19999 events there is room for exactly one more; at 20000 the next decision is
      // refused.
      EXPECT_EQ(next->result.revision, 20000u);
    }
  }
}

TEST(ReviewDecisionTest, UndoNeverRemovesAnAutomaticMatch) {
  auto index = index_run_entries(make_manifest(),
                                 std::vector<Entry>{make_entry("E1", SourceRole::Erp, "100", "X"),
                                                    make_entry("B1", SourceRole::Bank, "100", "X")},
                                 new_cancel_token());
  ASSERT_TRUE(index);
  MatchingState state;
  state.remaining = *fill_remaining_amounts(*index, new_cancel_token());
  const auto automatic = build_pair_allocation(AllocationStage::ErpBank, index->at("E1"), index->at("B1"), 100, false, true);
  ASSERT_TRUE(automatic);
  // The state is put together by hand to hold an automatic allocation with the same stage, ids and
  // cents as the suggestion's member. Agreement in those fields must not be enough for an undo.
  state.allocations.push_back(*automatic);
  const std::vector<SuggestionMember> members{{"E1", "B1", "100", AllocationStage::ErpBank}};
  EXPECT_EQ(code_of(undo_suggestion(state, *index, members, new_cancel_token())), "DecisionRefused");

  // With a reviewed twin after it, the undo takes the reviewed one and leaves the automatic one.
  MatchingState twin = state;
  ASSERT_TRUE(revert_pair(twin.remaining, *index, AllocationStage::ErpBank, "E1", "B1", 100));
  ASSERT_TRUE(accept_suggestion(twin, *index, members, new_cancel_token()));
  // Two allocations of the same pair now stand side by side, the automatic one first and the
  // reviewed one after it.
  ASSERT_EQ(twin.allocations.size(), 2u);
  ASSERT_TRUE(undo_suggestion(twin, *index, members, new_cancel_token()));
  EXPECT_EQ(twin.allocations, std::vector<contracts::Allocation>{*automatic});
}

// The review step checks only what a decision changes in the result; the whole check it replaces
// runs beside it on generated decision sequences, over outcomes whose suggestions were damaged
// so that some steps must fail, and both must give the same outcome or the same error each time.
TEST(ReviewDecisionTest, TheStepCheckAnswersAsTheWholeCheck) {
  std::vector<Entry> entries;
  for (int i = 0; i < 12; ++i) {
    // Gives 10 to 21, which serves both as two-digit day of the month and as ending of the ids, so
    // every date is valid.
    const std::string n = std::to_string(10 + i);
    const std::string date = "2024-03-" + n;
    // By reference (900 of 1000), and on the same day without one: two suggestions per day.
    entries.push_back(make_entry("E" + n, SourceRole::Erp, "1000", "NF-" + n, date));
    entries.push_back(make_entry("B" + n, SourceRole::Bank, "900", "NF-" + n, date));
    entries.push_back(make_entry("F" + n, SourceRole::Erp, "300", std::nullopt, date));
    entries.push_back(make_entry("C" + n, SourceRole::Bank, "300", std::nullopt, date));
  }
  auto run_outcome = run(entries);
  ASSERT_TRUE(run_outcome) << error_name(run_outcome.error());
  // The damages below index suggestions 1 to 3, so the run must have made enough of them.
  ASSERT_GE(run_outcome->suggestions.size(), 12u);

  struct Damage {
    const char* name;
    void (*apply)(MatchingOutcome&);
  };
  // Each damage makes some decisions fail in a way of its own, and the rest still succeed. "0900"
  // has the value of 900 but not its proper spelling. The last one edits the outcome's own copy of
  // the entries, leaving the run's index as it was.
  const Damage damages[] = {
      {"none", [](MatchingOutcome&) {}},
      {"member amount not money", [](MatchingOutcome& o) { o.suggestions[1].members[0].cents = "9x"; }},
      {"member amount with a leading zero", [](MatchingOutcome& o) { o.suggestions[2].members[0].cents = "0900"; }},
      {"member naming no entry", [](MatchingOutcome& o) { o.suggestions[3].members[0].right_id = "B99"; }},
      {"entry reference too long for an allocation",
       [](MatchingOutcome& o) { o.entries.edit().at("B12").origin.sheet = std::string(200, 'x'); }},
  };
  for (const Damage& damage : damages) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(damage.name) + " / seed " + std::to_string(seed));
      MatchingOutcome outcome = *run_outcome;
      damage.apply(outcome);
      // A fixed seed repeats the same sequence on each run, and the trace names it, so a failing
      // step can be replayed.
      std::mt19937 random(seed);
      std::uniform_int_distribution<std::size_t> pick(0, outcome.suggestions.size() - 1);
      std::uniform_int_distribution<int> act(0, 5);
      for (int step = 0; step < 40; ++step) {
        // Suggestions are drawn with repetition from the full list, so the sequences also try to
        // accept twice, undo what is pending or decide on what was rejected.
        const std::string id = outcome.suggestions[pick(random)].suggestion_id;
        const int a = act(random);
        // Of the six values, 0 to 2 accept, 3 and 4 undo, and 5 rejects. Rejecting is kept rare
        // because it closes a suggestion for good.
        const ReviewAction action = a < 3 ? ReviewAction::Accept : a < 5 ? ReviewAction::Undo : ReviewAction::Reject;
        const ReviewDecision decision{action, id, outcome.result.revision};
        // Both checks get the same outcome and the same decision, so a difference can come from
        // the check alone.
        auto step_checked = apply_review_decisions(outcome, decision, "user-1", ResultCheck::Step);
        auto whole = apply_review_decisions(outcome, decision, "user-1", ResultCheck::Whole);
        ASSERT_EQ(step_checked.has_value(), whole.has_value()) << "step " << step;
        if (!whole) {
          EXPECT_EQ(step_checked.error(), whole.error()) << "step " << step;
          // A refused step leaves the outcome as it was, and the sequence goes on from there.
          continue;
        }
        ASSERT_EQ(*step_checked, *whole) << "step " << step;
        outcome = std::move(*whole);
      }
    }
  }
}

}  // namespace
}  // namespace ledgrove::engine
