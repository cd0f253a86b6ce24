/*
 * Pins down how review requests are read from JSON values and how review results are written as
 * JSON text. On the way in, a value becomes a ReviewRequest or an optional query, and
 * review_action_of then narrows a request's action text to one of three actions or an error code.
 * On the way out, whole strings are compared, so member order, null members and the spelling of
 * enum values are all part of the check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/review.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::value_of;

TEST(ReviewTest, ReadsTheDecision) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::optional<ReviewRequest> expected;
  };
  // The record holds the action first, so the array form is action then suggestionId, while an
  // object may name them in either order. The first row gives suggestionId first and still yields
  // {"accept", "s1"}.
  const std::vector<Row> rows = {
      {"object", R"({"suggestionId":"s1","action":"accept"})", ReviewRequest{"accept", "s1"}},
      {"array of two", R"(["undo","s2"])", ReviewRequest{"undo", "s2"}},
      {"a third member", R"({"action":"accept","suggestionId":"s1","expectedRevision":3})", std::nullopt},
      {"no suggestionId", R"({"action":"accept"})", std::nullopt},
      {"action null", R"({"action":null,"suggestionId":"s1"})", std::nullopt},
      {"array of one", R"(["accept"])", std::nullopt},
      {"array of three", R"(["accept","s1","x"])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = read_review_request(value_of(row.text));
    // ASSERT leaves the test on a mismatch, so `request` is not dereferenced below while it holds
    // an error.
    ASSERT_EQ(request.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(*request, *row.expected);
    }
  }
  EXPECT_THAT(read_review_request(value_of(R"(["accept"])")).error().message,
              ::testing::HasSubstr("struct ReviewRequest with 2 elements"));
}

TEST(ReviewTest, ReadsTheOptionalQuery) {
  struct Row {
    std::string_view name;
    std::optional<std::string_view> text;  // nullopt: argument absent
    bool accepted;
    // Compared only for accepted rows, where nullopt means that no query was given. In refused
    // rows it is just a filler.
    std::optional<ReviewQueryRequest> expected;
  };
  // An object may leave `search` out, but the array form needs both positions: ["all",null] passes
  // and ["all"] is refused.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, true, std::nullopt},
      {"null", "null", true, std::nullopt},
      {"stage only", R"({"stage":"all"})", true, ReviewQueryRequest{"all", std::nullopt}},
      {"search null", R"({"stage":"all","search":null})", true, ReviewQueryRequest{"all", std::nullopt}},
      {"search text", R"({"search":"nf","stage":"erp-bank"})", true, ReviewQueryRequest{"erp-bank", "nf"}},
      {"array with null search", R"(["all",null])", true, ReviewQueryRequest{"all", std::nullopt}},
      {"array without search", R"(["all"])", false, std::nullopt},
      {"stage a number", R"({"stage":1})", false, std::nullopt},
      {"search a number", R"({"stage":"all","search":1})", false, std::nullopt},
      {"undeclared member", R"({"stage":"all","page":2})", false, std::nullopt},
      {"a text", R"("all")", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json::Value argument = row.text ? value_of(*row.text) : json::Value();
    // A null pointer stands for an argument that was not sent, which is a different input from a
    // pointer to a JSON null. The first two rows show that both succeed with an empty query.
    auto query = read_review_query_argument(row.text ? &argument : nullptr);
    ASSERT_EQ(query.has_value(), row.accepted);
    if (row.accepted) {
      // `query` wraps an optional in a result, so one dereference gives the optional itself, and
      // an empty one can be compared with nullopt directly.
      EXPECT_EQ(*query, row.expected);
    }
  }
}

TEST(ReviewTest, ReviewRunTakesOnlyItsThreeActions) {
  struct Row {
    std::string_view name;
    ReviewRequest request;
    std::optional<ReviewAction> expected;
  };
  // Action words are case-sensitive, so "Accept" is refused. The suggestion id must hold 1 to 4096
  // bytes: 4096 passes, while 4097 and the empty id fail with the same code as a wrong action
  // word.
  const std::vector<Row> rows = {
      {"accept", {"accept", "s1"}, ReviewAction::Accept},
      {"reject", {"reject", "s1"}, ReviewAction::Reject},
      {"undo with 4096 bytes", {"undo", std::string(4096, 'x')}, ReviewAction::Undo},
      {"Accept", {"Accept", "s1"}, std::nullopt},
      {"empty suggestion id", {"accept", ""}, std::nullopt},
      {"4097 bytes", {"accept", std::string(4097, 'x')}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto action = review_action_of(row.request);
    if (row.expected) {
      ASSERT_TRUE(action.has_value());
      EXPECT_EQ(*action, *row.expected);
    } else {
      ASSERT_FALSE(action.has_value());
      EXPECT_EQ(action.error(), WireCode::InvalidReviewRequest);
    }
  }
}

TEST(ReviewTest, PageGoldenBytes) {
  ReviewSuggestion suggestion;
  suggestion.suggestion_id = "sg1";
  suggestion.stage = contracts::AllocationStage::SalesSettlement;
  suggestion.left_ids = {"e1", "e2"};
  suggestion.right_ids = {"e3"};
  suggestion.cents = "-300";
  suggestion.reason_codes = {contracts::ReasonCode::DocumentedComposition};
  suggestion.residual_preview = {{contracts::AllocationStage::SettlementBank, "e3", "0"}};
  suggestion.status = SuggestionStatus::Rejected;
  suggestion.references = {"NF 9"};

  // `descriptions` is not set above and must still appear as an empty array. The braces {1, 0,
  // "0"} fill the summary in the order total, pending, pendingCents, and the 4 after them is the
  // revision.
  EXPECT_EQ(write_review_page(ReviewPage{{suggestion}, "c2", {1, 0, "0"}, 4}),
            R"({"suggestions":[{"suggestionId":"sg1","stage":"sales-settlement","leftIds":["e1","e2"],"rightIds":["e3"],)"
            R"("cents":"-300","reasonCodes":["documented-composition"],"residualPreview":[{"stage":"settlement-bank",)"
            R"("entryId":"e3","cents":"0"}],"status":"rejected","references":["NF 9"],"descriptions":[]}],)"
            R"("nextCursor":"c2","summary":{"total":1,"pending":0,"pendingCents":"0"},"revision":4})");
  // With no next cursor the member stays in the text as null instead of being dropped.
  EXPECT_EQ(write_review_page(ReviewPage{{}, std::nullopt, {0, 0, "0"}, 0}),
            R"({"suggestions":[],"nextCursor":null,"summary":{"total":0,"pending":0,"pendingCents":"0"},"revision":0})");
}

TEST(ReviewTest, AppliedAndBulkOutcomesGoldenBytes) {
  EXPECT_EQ(write_review_revision(ReviewApplied{"run-1", 7}), R"({"runId":"run-1","revision":7})");
  struct Row {
    std::string_view name;
    BulkReviewOutcome outcome;
    std::string_view text;
  };
  // The record type stored in the row decides the `outcome` text. Accepted and interrupted results
  // carry the same three fields and differ only in that text, while a conflict writes just the
  // pending count, with no run id or revision.
  const std::vector<Row> rows = {
      {"accepted", BulkAccepted{"run-1", 9, 3}, R"({"outcome":"accepted","runId":"run-1","revision":9,"acceptedCount":3})"},
      {"conflict has two members", BulkConflict{5}, R"({"outcome":"conflict","currentPending":5})"},
      {"interrupted", BulkInterrupted{"run-1", 8, 2}, R"({"outcome":"interrupted","runId":"run-1","revision":8,"acceptedCount":2})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write_bulk_review_outcome(row.outcome), row.text);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::wire
