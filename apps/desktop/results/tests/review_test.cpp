// Review decisions, bulk accepts and suggestion pages over runs seeded in a real workspace.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/results/review.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::results {
namespace {

using namespace testing;
using engine::ReviewAction;
using K = ReviewErrorKind;

// Gives an error kind as its public text, the form the tables below compare.
std::string text_of(K kind) { return std::string(review_error_text(kind)); }

// Maps success to "ok", so one table can hold accepted and refused calls of any result type.
template <class T>
std::string code_of(const ReviewResult<T>& result) {
  return result ? std::string("ok") : text_of(result.error());
}

// A bad argument is reported as a test failure, and the default query is then returned so that the
// helper does not read a value that is not there.
ReviewQuery query(std::string_view stage = "all", std::optional<std::string> search = std::nullopt) {
  auto parsed = parse_review_query(stage, search);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(ReviewQuery{});
}

// Each test begins with run-r completed at store version 1, revision 0, with three pending
// suggestions of 900 cents. The calls of one test share a single cache, so a later call may meet
// state that an earlier one left behind.
class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override { seed_run(store(), prepared_run("run-r", suggestion_pairs(3))); }
  vault::Vault& store() { return workspace_.store(); }

  std::vector<std::string> suggestion_ids() {
    auto state = load_review_context(store(), cache_, kRoot, "run-r");
    EXPECT_TRUE(state.has_value());
    std::vector<std::string> ids;
    for (const auto& s : state->context->suggestions) ids.push_back(s.suggestion_id);
    return ids;
  }
  // The revision is the one the caller believes to be current. A decision is taken only when it
  // matches, and success moves the run to the next number.
  ReviewResult<desktop::wire::ReviewApplied> decide(ReviewAction action, const std::string& id, std::uint64_t revision) {
    return record_review_decision(store(), cache_, kRoot, "user-1", "run-r", revision, action, id);
  }
  // Reads from the store without going through the review cache, so the checks see what was
  // committed.
  vault::RunSnapshot stored() {
    auto snapshot = vault::load_run_snapshot(store(), "run-r");
    EXPECT_TRUE(snapshot.has_value());
    return *snapshot;
  }

  Workspace workspace_;
  ReviewCache cache_;
};

// Each decision passes the revision left by the one before: 0, 1, then 2, ending at 3. The undo in
// the middle is needed, because an accepted suggestion cannot be rejected directly. Undo adds a
// record of its own and keeps the accept, so the history holds three.
TEST_F(ReviewTest, AcceptUndoRejectGivesThreeRevisionsAndRecords) {
  const auto ids = suggestion_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(code_of(decide(ReviewAction::Accept, ids[0], 0)), "ok");
  EXPECT_EQ(code_of(decide(ReviewAction::Undo, ids[0], 1)), "ok");
  auto last = decide(ReviewAction::Reject, ids[0], 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->run_id, "run-r");
  EXPECT_EQ(last->revision, 3u);

  const auto snapshot = stored();
  ASSERT_EQ(snapshot.financial_history.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(snapshot.financial_history[k].ordinal, k);
    // Ordinals start at 0 and revisions at 1, because revision 0 is the result before any
    // decision.
    EXPECT_EQ(snapshot.financial_history[k].financial_revision, k + 1);
    EXPECT_EQ(snapshot.financial_history[k].suggestion_id, ids[0]);
  }
  EXPECT_EQ(snapshot.financial_history[2].action, vault::ReviewAction::Reject);
  EXPECT_EQ(snapshot.result->revision, 3u);
  // The two counters differ by one. Seeding leaves the store version at 1 and the revision at 0,
  // and three decisions add three to both, giving 4 and 3.
  EXPECT_EQ(snapshot.store_version, 4u);

  // After a restart (empty cache, store reopened) the rebuilt state is the same.
  workspace_.reopen();
  // An empty cache forces the state to be rebuilt from the stored result and its history.
  ReviewCache fresh;
  auto page = review_suggestions_page(store(), fresh, kRoot, "run-r", std::nullopt, 10, query());
  ASSERT_TRUE(page.has_value()) << code_of(page);
  EXPECT_EQ(page->revision, 3u);
  EXPECT_EQ(page->suggestions[0].status, desktop::wire::SuggestionStatus::Rejected);
  EXPECT_EQ(page->summary.total, 3u);
  EXPECT_EQ(page->summary.pending, 2u);
  // Two suggestions of 900 remain, so 1800; the rejected one counts in the total but not in the
  // pending amount.
  EXPECT_EQ(page->summary.pending_cents, "1800");
}

TEST_F(ReviewTest, RefusedDecisionsStoreNothing) {
  const auto ids = suggestion_ids();
  ASSERT_EQ(code_of(decide(ReviewAction::Accept, ids[0], 0)), "ok");  // ids[0] accepted, revision 1
  ASSERT_EQ(code_of(decide(ReviewAction::Reject, ids[1], 1)), "ok");  // ids[1] rejected, revision 2
  // Taken after the two set-up decisions, so the final comparison covers only what the refused
  // calls did.
  const auto before = stored();
  struct Case {
    const char* name;
    ReviewAction action;
    std::string id;
    std::uint64_t revision;
    std::string code;
  };
  // Rejection is final, an accepted suggestion can only be undone, and a pending one has nothing
  // to undo. The stale case uses a pending suggestion, where accepting is otherwise allowed, so
  // the revision alone can refuse it.
  const std::vector<Case> cases = {
      {"reject after reject", ReviewAction::Reject, ids[1], 2, "REVIEW_INVALID_TRANSITION"},
      {"undo after reject", ReviewAction::Undo, ids[1], 2, "REVIEW_INVALID_TRANSITION"},
      {"accept after accept", ReviewAction::Accept, ids[0], 2, "REVIEW_INVALID_TRANSITION"},
      {"reject after accept", ReviewAction::Reject, ids[0], 2, "REVIEW_INVALID_TRANSITION"},
      {"undo of a pending one", ReviewAction::Undo, ids[2], 2, "REVIEW_INVALID_TRANSITION"},
      {"one revision behind", ReviewAction::Accept, ids[2], 1, "REVIEW_STALE_REVISION"},
      {"unknown suggestion", ReviewAction::Accept, "v1|nope", 2, "REVIEW_UNKNOWN_SUGGESTION"},
  };
  // A refusal does not move the revision, which is why the cases can go on using 2 whatever their
  // order.
  for (const auto& c : cases) EXPECT_EQ(code_of(decide(c.action, c.id, c.revision)), c.code) << c.name;
  EXPECT_EQ(stored(), before);
}

// The cached state serves only while the store provably holds what it was checked against: a row
// another program changes without moving the run's version is seen by the next review call.
TEST_F(ReviewTest, ARunChangedBehindTheStoreIsReadBack) {
  const auto ids = suggestion_ids();
  ASSERT_EQ(code_of(decide(ReviewAction::Accept, ids[0], 0)), "ok");
  // Fills the cache with a state that reads well at the current version. Without this the next
  // call would have to read the store anyway and would prove nothing about the cache.
  ASSERT_EQ(code_of(review_suggestions_page(store(), cache_, kRoot, "run-r", std::nullopt, 10, query())), "ok");
  workspace_.tamper("UPDATE entries SET entry_json = '{}' WHERE rowid = 1");
  EXPECT_EQ(code_of(review_suggestions_page(store(), cache_, kRoot, "run-r", std::nullopt, 10, query())),
            "REVIEW_STATE_UNAVAILABLE");
  // The revision passed is the right one, so the refusal comes from the damaged run and not from a
  // stale number.
  EXPECT_EQ(code_of(decide(ReviewAction::Accept, ids[1], 1)), "REVIEW_STATE_UNAVAILABLE");
  // The store itself also refuses to load the run, so no path serves the changed row.
  EXPECT_FALSE(vault::load_run_snapshot(store(), "run-r").has_value());
}

TEST_F(ReviewTest, RunsThatCannotBeReviewed) {
  // A run that is only prepared has no result to take suggestions from. It gives the same code as
  // a run that does not exist, while a run of another root is told apart by its own code.
  seed_run(store(), prepared_run("run-p", suggestion_pairs(1)), false);
  EXPECT_EQ(code_of(load_review_context(store(), cache_, kRoot, "run-p")), "REVIEW_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(load_review_context(store(), cache_, kRoot, "run-none")), "REVIEW_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(load_review_context(store(), cache_, kOtherRoot, "run-r")), "LOCAL_READ_ROOT_MISMATCH");
  // Another engine version made the run: its suggestions are not this program's.
  auto prepared = prepared_run("run-v", suggestion_pairs(1));
  // The other manifest fields keep the values of prepared_run, so the engine version is the one
  // thing that makes this run unreviewable.
  prepared.manifest.engine_version = "0.0.9";
  seed_run(store(), prepared);
  EXPECT_EQ(code_of(load_review_context(store(), cache_, kRoot, "run-v")), "REVIEW_STATE_UNAVAILABLE");
  // run-r is a completed run under the right root, so REVIEW_BUSY here comes from the state of the
  // cache and not from the run.
  cache_.poison_for_test();
  EXPECT_EQ(code_of(load_review_context(store(), cache_, kRoot, "run-r")), "REVIEW_BUSY");
}

// The calls fix the order of the checks. An expected count of 0 is refused outright. With count 2
// and revision 7 both wrong, the count is reported first. With the count corrected to 3, the
// revision is reported.
TEST_F(ReviewTest, BulkAcceptChecksTheCountThenTheRevision) {
  EXPECT_EQ(code_of(accept_pending_suggestions(store(), cache_, kRoot, "user-1", "run-r", 0, query(), 0)),
            "INVALID_REVIEW_REQUEST");
  auto conflict = accept_pending_suggestions(store(), cache_, kRoot, "user-1", "run-r", 7, query(), 2);
  ASSERT_TRUE(conflict.has_value());
  // A count that no longer matches is an answer and not an error: the result has a value, and it
  // carries the current number so that the caller can ask again.
  EXPECT_EQ(std::get<desktop::wire::BulkConflict>(*conflict).current_pending, 3u);
  EXPECT_EQ(code_of(accept_pending_suggestions(store(), cache_, kRoot, "user-1", "run-r", 7, query(), 3)),
            "REVIEW_STALE_REVISION");
  // The store version is still the 1 left by seeding, so none of the three calls above wrote
  // anything.
  EXPECT_EQ(stored().store_version, 1u);

  auto accepted = accept_pending_suggestions(store(), cache_, kRoot, "user-1", "run-r", 0, query(), 3);
  ASSERT_TRUE(accepted.has_value()) << code_of(accepted);
  const auto& outcome = std::get<desktop::wire::BulkAccepted>(*accepted);
  EXPECT_EQ(outcome.accepted_count, 3u);
  // A bulk accept is not one step in the numbering. Each accepted suggestion takes its own
  // revision and its own history record, so three of them lead from 0 to 3.
  EXPECT_EQ(outcome.revision, 3u);
  const auto snapshot = stored();
  EXPECT_EQ(snapshot.financial_history.size(), 3u);
  EXPECT_EQ(snapshot.result->revision, 3u);
  // The cached state is the committed one: the next page needs no rebuild and agrees.
  auto page = review_suggestions_page(store(), cache_, kRoot, "run-r", std::nullopt, 10, query());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->summary.pending, 0u);
  EXPECT_EQ(page->summary.pending_cents, "0");
}

TEST(ReviewBulkTest, CompetingSuggestionsAreRefusedBeforeAnyCommit) {
  // One erp line of 500 and two bank lines of 500 on the same day without references: two
  // suggestions for the same erp amount, which cannot both be accepted.
  Workspace workspace;
  using contracts::SourceRole;
  seed_run(workspace.store(),
           prepared_run("run-c", {entry("e1", SourceRole::Erp, "500", std::nullopt),
                                  entry("b1", SourceRole::Bank, "500", std::nullopt),
                                  entry("b2", SourceRole::Bank, "500", std::nullopt)}));
  ReviewCache cache;
  auto state = load_review_context(workspace.store(), cache, kRoot, "run-c");
  ASSERT_TRUE(state.has_value());
  // The count is taken from the engine and not written as a literal. A wrong number would end in a
  // count conflict before the check for competing suggestions was reached.
  const auto pending = state->context->suggestions.size();
  ASSERT_GE(pending, 2u) << "the engine no longer proposes competing suggestions";
  auto refused = accept_pending_suggestions(workspace.store(), cache, kRoot, "user-1", "run-c", 0, ReviewQuery{}, pending);
  EXPECT_EQ(code_of(refused), "REVIEW_BULK_COMPETING");
  // Still version 1, so the first of the competing suggestions was not committed before the second
  // was found to clash.
  EXPECT_EQ(vault::load_run_snapshot(workspace.store(), "run-c")->store_version, 1u);
}

// 120 suggestions in pages of 50 give 50, 50 and 20. The summary describes the whole query on each
// page, so its total stays 120 and its pending amount 120 × 900 = 108000 cents.
TEST(ReviewPagesTest, PagesOf50OverOneStageCarryPositionCursors) {
  Workspace workspace;
  seed_run(workspace.store(), prepared_run("run-p", suggestion_pairs(120)));
  ReviewCache cache;
  const ReviewQuery erp_bank = query("erp-bank");
  std::vector<std::size_t> sizes;
  std::vector<std::optional<std::string>> cursors;
  std::optional<std::string> cursor;
  do {
    auto page = review_suggestions_page(workspace.store(), cache, kRoot, "run-p", cursor, 50, erp_bank);
    ASSERT_TRUE(page.has_value()) << code_of(page);
    sizes.push_back(page->suggestions.size());
    cursors.push_back(page->next_cursor);
    EXPECT_EQ(page->summary.total, 120u);
    EXPECT_EQ(page->summary.pending_cents, "108000");
    cursor = page->next_cursor;
  } while (cursor);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  // A cursor is the position of the next suggestion, the stage and the folded search, joined by
  // bars. With no search the last part is empty and the trailing bar remains.
  EXPECT_EQ(cursors, (std::vector<std::optional<std::string>>{"50|erp-bank|", "100|erp-bank|", std::nullopt}));

  auto first = review_suggestions_page(workspace.store(), cache, kRoot, "run-p", std::nullopt, 1, erp_bank);
  ASSERT_TRUE(first.has_value());
  const auto& item = first->suggestions.at(0);
  EXPECT_EQ(item.stage, contracts::AllocationStage::ErpBank);
  EXPECT_EQ(item.left_ids, (std::vector<std::string>{"p-e0000"}));
  EXPECT_EQ(item.right_ids, (std::vector<std::string>{"p-b0000"}));
  EXPECT_EQ(item.cents, "900");
  EXPECT_EQ(item.reason_codes, (std::vector{contracts::ReasonCode::ReferenceMatch}));
  EXPECT_EQ(item.references, (std::vector<std::string>{"NF-p-0000"}));
  EXPECT_EQ(item.status, desktop::wire::SuggestionStatus::Pending);

  // Search over references, folded: one match.
  auto searched = review_suggestions_page(workspace.store(), cache, kRoot, "run-p", std::nullopt, 100,
                                          query("all", std::string("  nf-P-0119 ")));
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(searched->summary.total, 1u);
  EXPECT_EQ(searched->suggestions.at(0).left_ids.at(0), "p-e0119");

  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::uint64_t page_size;
    ReviewQuery query;
    std::string code;
  };
  // A well-formed cursor made for another query is a mismatch; one that cannot be read as a
  // position is an invalid request. The number 18446744073709551616 is one above the largest
  // unsigned 64-bit value. Position 120 equals the number of suggestions and is accepted as the
  // end, while 121 is refused. A plus sign is allowed, but only with digits after it.
  const std::vector<Case> cases = {
      {"page size 0", std::nullopt, 0, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"page size 101", std::nullopt, 101, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"cursor of another stage", std::string("50|all|"), 50, erp_bank, "REVIEW_QUERY_MISMATCH"},
      {"cursor of another search", std::string("50|erp-bank|nf"), 50, erp_bank, "REVIEW_QUERY_MISMATCH"},
      {"empty position", std::string("|erp-bank|"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"negative position", std::string("-1|erp-bank|"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"lone sign", std::string("+|erp-bank|"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"not a number", std::string("x|erp-bank|"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"no bar", std::string("50"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"beyond 64 bits", std::string("18446744073709551616|erp-bank|"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"beyond the suggestions", std::string("121|erp-bank|"), 50, erp_bank, "INVALID_REVIEW_REQUEST"},
      {"at the end", std::string("+120|erp-bank|"), 50, erp_bank, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(review_suggestions_page(workspace.store(), cache, kRoot, "run-p", c.cursor, c.page_size, c.query)),
              c.code)
        << c.name;
  }
}

TEST(ReviewQueryTest, QueriesAreParsedAndFolded) {
  struct Case {
    const char* stage;
    std::optional<std::string> search;
    std::string expected;  // the folded search, or the code
  };
  // Length is judged after trimming: one character is refused, 2 to 100 are accepted, and blank
  // text counts as no search instead of one that is too short. Folding drops accents but keeps the
  // tilde of ñ, and leaves æ as it is. White space inside the text is kept, and stage names must
  // match in case.
  const std::vector<Case> cases = {
      {"all", std::nullopt, ""},
      {"settlement-bank", std::string("   "), ""},
      {"all", std::string(" Ação Pública "), "acao publica"},
      {"all", std::string("E\xCC\x81XITO"), "exito"},  // E + combining acute
      {"all", std::string("Ñandú Æ"), "ñandu æ"},
      {"all", std::string("x"), "INVALID_REVIEW_REQUEST"},
      {"all", std::string(101, 'a'), "INVALID_REVIEW_REQUEST"},
      // Unicode white space is trimmed at both ends, whatever its width; U+FEFF is none.
      {"all", std::string("\u00A0a\u00A0"), "INVALID_REVIEW_REQUEST"},
      {"all", std::string("\u3000a\u3000"), "INVALID_REVIEW_REQUEST"},
      {"all", std::string("\u2003\u2003\u2003"), ""},
      {"all", std::string("\u0085ab\u0085"), "ab"},
      {"all", std::string("\u2028\u1680 NF\u3000 12\u205F\u202F\u2029"), "nf\u3000 12"},
      {"all", std::string("\uFEFFa"), "\uFEFFa"},
      {"all", "\u00A0" + std::string(100, 'a') + "\u00A0", std::string(100, 'a')},
      {"all", "\u00A0" + std::string(101, 'a') + "\u00A0", "INVALID_REVIEW_REQUEST"},
      {"All", std::nullopt, "INVALID_REVIEW_REQUEST"},
      {"bank", std::nullopt, "INVALID_REVIEW_REQUEST"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_review_query(c.stage, c.search);
    // Success and refusal are brought to one string, so a single expected column serves both.
    EXPECT_EQ(parsed ? parsed->search : text_of(parsed.error()), c.expected) << c.stage;
  }
  EXPECT_EQ(parse_review_query("all", std::string(100, 'a'))->search.size(), 100u);
  const ReviewQuery q = query("sales-settlement", std::string("nf 1"));
  EXPECT_EQ(encode_review_cursor(q, 7), "7|sales-settlement|nf 1");
  // Decoding takes the query as well, since the stage and search inside the cursor have to agree
  // with it.
  EXPECT_EQ(decode_review_cursor(q, "7|sales-settlement|nf 1").value(), 7u);
  // Matching looks for the folded search inside a text: "nf 1" occurs in "pago nf 12". It does not
  // occur in "nf-1", because a dash is not treated as a space.
  EXPECT_TRUE(review_search_matches(q, std::vector<std::string>{"X"}, std::vector<std::string>{"Pago NF 12"}));
  EXPECT_FALSE(review_search_matches(q, std::vector<std::string>{"NF-1"}, std::vector<std::string>{}));
}

TEST(ReviewCacheTest, AStateComputedBeforeAClearIsDropped) {
  ReviewCache cache;
  // A caller notes the generation before it starts computing and hands it back with the result.
  // Clearing moves the generation on, so a state computed from data older than the clear cannot
  // return to the cache.
  const std::uint64_t before = cache.generation();
  cache.clear();
  cache.store(before, ReviewCache::Entry{"run-1", 0, {}});
  // The inner optional tells whether the run is cached; the outer layer is the outcome of the
  // lookup itself.
  EXPECT_FALSE(cache.find("run-1")->has_value());
  cache.store(cache.generation(), ReviewCache::Entry{"run-1", 0, {}});
  EXPECT_TRUE(cache.find("run-1")->has_value());
  EXPECT_FALSE(cache.find("run-2")->has_value());
  cache.clear();
  EXPECT_FALSE(cache.find("run-1")->has_value());
}

}  // namespace
}  // namespace ledgrove::results
