// The review commands over a run of the real worker: the query and page-size rules, folded
// search and its cursor, decisions and their transitions, and bulk acceptance.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/flow_fixture.hpp"

namespace ledgrove::desktop::commands {
namespace {

using testing::FlowWorld;

std::string text_of(const shell::CommandAnswer& answer) {
  return answer ? contracts::json::to_json(*answer) : "error " + answer.error();
}

std::string quoted(std::string_view text) { return contracts::json::to_json(json::Value(text)); }

class ReviewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    run_id = testing::complete_run(world, 3);
    ASSERT_FALSE(run_id.empty());
  }
  shell::CommandAnswer page(std::string_view rest) {
    return world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(",)" + std::string(rest) + "}");
  }
  shell::CommandAnswer decide(std::uint64_t revision, std::string_view action, std::string_view suggestion) {
    return world.call("review_run", R"({"runId":")" + run_id + R"(","expectedRevision":)" + std::to_string(revision) +
                                        R"(,"decision":{"action":)" + quoted(action) + R"(,"suggestionId":)" +
                                        quoted(suggestion) + "}}");
  }
  FlowWorld world;
  std::string run_id;
};

TEST_F(ReviewCommands, QueriesPageSizesAndFoldedSearch) {
  struct Case {
    std::string rest;
    std::string answer;  // "" : a page
  };
  const std::string hundred(100, 'z');
  const Case cases[] = {
      {R"("pageSize":0)", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":101)", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":100)", ""},
      {R"("pageSize":5,"query":{"stage":"bank"})", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"query":{"stage":"all","search":"c"})", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"query":{"stage":"all","search":"  c  "})", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"query":{"stage":"all","search":"   "})", ""},
      {R"("pageSize":5,"query":{"stage":"all","search":")" + hundred + R"("})", ""},
      {R"("pageSize":5,"query":{"stage":"all","search":")" + hundred + R"(z"})", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"cursor":"0|erp-bank|","query":{"stage":"all"})", "error REVIEW_QUERY_MISMATCH"},
      {R"("pageSize":5,"cursor":"|all|")", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"cursor":"+|all|")", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"cursor":"1a|all|")", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"cursor":"+1|all|")", ""},
      {R"("pageSize":5,"cursor":"4|all|")", "error INVALID_REVIEW_REQUEST"},
      {R"("pageSize":5,"query":{"search":"x"})",
       "error invalid args `query` for command `get_review_suggestions`: missing field `stage`"},
  };
  for (const auto& c : cases) {
    auto answer = page(c.rest);
    if (c.answer.empty()) {
      EXPECT_TRUE(answer) << c.rest << ": " << answer.error();
    } else {
      EXPECT_EQ(text_of(answer), c.answer) << c.rest;
    }
  }

  auto all = page(R"("pageSize":100,"query":null)");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("suggestions")->if_array()->size(), 3u);
  EXPECT_EQ(text_of(page(R"("pageSize":100)")), text_of(all));
  EXPECT_EQ(text_of(*all->find("summary")), R"({"total":3,"pending":3,"pendingCents":"3000"})");

  // Letter case and Latin accents fold away: one cursor, one selection.
  auto accented = page(R"("pageSize":1,"query":{"stage":"erp-bank","search":"Cartão"})");
  auto plain = page(R"("pageSize":1,"query":{"stage":"erp-bank","search":"CARTAO"})");
  ASSERT_TRUE(accented) << accented.error();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*accented->find("nextCursor"), json::Value("1|erp-bank|cartao"));
  EXPECT_EQ(text_of(accented), text_of(plain));
  EXPECT_EQ(text_of(*accented->find("summary")), R"({"total":3,"pending":3,"pendingCents":"3000"})");
  auto none = page(R"("pageSize":5,"query":{"stage":"all","search":"boleto"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->find("suggestions")->if_array()->empty());
  EXPECT_TRUE(none->find("nextCursor")->is_null());
}

TEST_F(ReviewCommands, DecisionsAndBulkAcceptance) {
  auto first = page(R"("pageSize":100)");
  ASSERT_TRUE(first);
  const std::uint64_t revision = *first->find("revision")->if_unsigned();
  const auto& suggestions = *first->find("suggestions")->if_array();
  ASSERT_EQ(suggestions.size(), 3u);
  const std::string a = *suggestions[0].find("suggestionId")->if_string();
  const std::string b = *suggestions[1].find("suggestionId")->if_string();

  struct Case {
    std::uint64_t revision;
    std::string action;
    std::string suggestion;
    std::string answer;  // "" : a new revision
  };
  const Case cases[] = {
      {revision, "Accept", a, "error INVALID_REVIEW_REQUEST"},
      {revision, "accept", "", "error INVALID_REVIEW_REQUEST"},
      {revision, "accept", std::string(4097, 's'), "error INVALID_REVIEW_REQUEST"},
      {revision, "accept", "no-such-suggestion", "error REVIEW_UNKNOWN_SUGGESTION"},
      {revision + 1, "accept", a, "error REVIEW_STALE_REVISION"},
      {revision, "undo", a, "error REVIEW_INVALID_TRANSITION"},
      {revision, "accept", a, ""},
      {revision + 1, "accept", a, "error REVIEW_INVALID_TRANSITION"},
      {revision + 1, "undo", a, ""},
      {revision + 2, "reject", b, ""},
      {revision + 3, "undo", b, "error REVIEW_INVALID_TRANSITION"},
  };
  std::uint64_t current = revision;
  for (const auto& c : cases) {
    auto answer = decide(c.revision, c.action, c.suggestion);
    if (c.answer.empty()) {
      ASSERT_TRUE(answer) << c.action << " " << c.suggestion << ": " << answer.error();
      current += 1;
      EXPECT_EQ(text_of(answer), R"({"runId":")" + run_id + R"(","revision":)" + std::to_string(current) + "}");
    } else {
      EXPECT_EQ(text_of(answer), c.answer) << c.action << " " << c.suggestion;
    }
  }

  // Two are pending now (a was undone, b rejected).
  const std::string bulk = R"({"runId":")" + run_id + R"(","expectedRevision":)" + std::to_string(current);
  EXPECT_EQ(text_of(world.call("accept_pending_review_suggestions", bulk + R"(,"expectedPending":0})")),
            "error INVALID_REVIEW_REQUEST");
  EXPECT_EQ(text_of(world.call("accept_pending_review_suggestions", bulk + R"(,"expectedPending":3})")),
            R"({"outcome":"conflict","currentPending":2})");
  EXPECT_EQ(text_of(world.call("accept_pending_review_suggestions",
                               bulk + R"(,"expectedPending":2,"query":{"stage":"all","search":"x"}})")),
            "error INVALID_REVIEW_REQUEST");
  EXPECT_EQ(text_of(world.call("accept_pending_review_suggestions", bulk + R"(,"expectedPending":2})")),
            R"({"outcome":"accepted","runId":")" + run_id + R"(","revision":)" + std::to_string(current + 2) +
                R"(,"acceptedCount":2})");

  // Signed out, the user's identity is gone with the session: nothing is read or decided.
  ASSERT_TRUE(world.state->clear_session_state());
  EXPECT_EQ(text_of(decide(current + 2, "undo", a)), "error LOCAL_READ_IDENTITY_REQUIRED");
  EXPECT_EQ(text_of(page(R"("pageSize":5)")), "error LOCAL_READ_IDENTITY_REQUIRED");
}

// One ERP line and two bank lines of the same amount on the same day, none with a reference:
// two suggestions claim the one ERP line, so accepting every pending one is refused whole.
TEST(ReviewBulkCommand, CompetingSuggestionsAreRefusedAndNothingIsAccepted) {
  FlowWorld world;
  const std::string erp = world.add_file("razao.csv", "data;valor;documento;historico\n05/03/2024;5,00;;Venda\n");
  const std::string bank = world.add_file(
      "extrato.csv", "data;valor;documento;historico\n05/03/2024;5,00;;Deposito\n05/03/2024;5,00;;Deposito\n");
  auto prepared = world.invoke("prepare_run", testing::prepare_args(erp, bank));
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run_id = *prepared->find("runId")->if_string();
  const std::string run = R"({"runId":")" + run_id + R"("})";
  ASSERT_EQ(text_of(world.call("start_run", run)), R"("running")");
  ASSERT_EQ(text_of(world.wait_for_run_end(run_id)), R"("completed")");

  const std::string page_args = R"({"runId":")" + run_id + R"(","pageSize":100})";
  auto before = world.call("get_review_suggestions", page_args);
  ASSERT_TRUE(before) << before.error();
  const std::uint64_t revision = *before->find("revision")->if_unsigned();
  const std::size_t pending = before->find("suggestions")->if_array()->size();
  ASSERT_GE(pending, 2u) << "the engine no longer proposes competing suggestions";

  EXPECT_EQ(text_of(world.call("accept_pending_review_suggestions",
                               R"({"runId":")" + run_id + R"(","expectedRevision":)" + std::to_string(revision) +
                                   R"(,"expectedPending":)" + std::to_string(pending) + "}")),
            "error REVIEW_BULK_COMPETING");
  // Refused before any commit: the same revision, every suggestion still pending.
  EXPECT_EQ(text_of(world.call("get_review_suggestions", page_args)), text_of(before));
}

// The completing commit hands its checked run to the review cache. Every answer from that seed
// is the answer of the run read back from the store (the cache cleared), and the seed is used
// only while the store still provably holds it: a row written behind it sends the next call to
// the store, which answers what it holds, damaged or not.
class ReviewSeeding : public ::testing::Test {
 protected:
  void SetUp() override {
    run_id = testing::complete_run(world, 12, "Venda Cartão Crédito");
    ASSERT_FALSE(run_id.empty());
    // The status reads "completed" once the commit is in; the run's thread hands the run to the
    // cache just after, so the seed is there once that thread has ended.
    world.coordinator->join_run_threads();
    auto found = world.reviews->find(run_id);
    ASSERT_TRUE(found && *found);
    seeded = (*found)->state.run;
    ASSERT_TRUE(seeded);
    EXPECT_EQ((*found)->state.context, nullptr);
  }
  std::string call(std::string_view rest) {
    return text_of(world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(",)" + std::string(rest) + "}"));
  }
  void seed(std::shared_ptr<const vault::MarkedRun> run) {
    world.reviews->clear();
    world.reviews->seed(world.reviews->generation(), run_id, std::move(run));
  }
  // Whether the cache holds `run` itself with its computed review state.
  bool served_from(const std::shared_ptr<const vault::MarkedRun>& run) {
    auto entry = world.reviews->find(run_id);
    return entry && *entry && (*entry)->state.run == run && (*entry)->state.context != nullptr;
  }
  FlowWorld world;
  std::string run_id;
  std::shared_ptr<const vault::MarkedRun> seeded;
};

TEST_F(ReviewSeeding, TheCompletedRunAnswersAsTheStoredRun) {
  auto stored = vault::load_run_snapshot(*world.store, run_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(seeded->snapshot, *stored);

  // The first result page, as the review screen asks it, leaves the seed in place.
  const std::string rows =
      text_of(world.call("get_result_page", R"({"runId":")" + run_id + R"(","cursor":null,"pageSize":50})"));
  EXPECT_EQ(rows.rfind("error", 0), std::string::npos) << rows;
  EXPECT_EQ(call(R"("pageSize":5)").rfind("error", 0), std::string::npos);
  EXPECT_TRUE(served_from(seeded));
  // The review state computed from the seed is the plain engine run over the stored run.
  {
    auto entry = world.reviews->find(run_id);
    ASSERT_TRUE(entry && *entry && (*entry)->state.context);
    auto plain = engine::run_matching_fresh(stored->manifest, stored->entries, engine::MatchingLimits{});
    ASSERT_TRUE(plain);
    EXPECT_EQ(*(*entry)->state.context, *plain);
  }

  const std::string requests[] = {
      R"("pageSize":5)",
      R"("pageSize":100,"query":null)",
      R"("pageSize":5,"cursor":"5|all|")",
      R"("pageSize":3,"query":{"stage":"erp-bank","search":"NF-1"})",
      R"("pageSize":5,"query":{"stage":"sales-settlement"})",
      R"("pageSize":5,"query":{"stage":"all","search":"cartao credito"})",
      R"("pageSize":5,"cursor":"13|all|")",
  };
  for (const auto& request : requests) {
    seed(seeded);
    const std::string from_seed = call(request);
    EXPECT_TRUE(served_from(seeded)) << request;
    world.reviews->clear();
    EXPECT_EQ(from_seed, call(request)) << request;
  }

  // Another program's commit moves the store's mark, though no row of the run changed: read
  // back, with the same answers.
  seed(seeded);
  world.tamper("CREATE TABLE elsewhere(x); INSERT INTO elsewhere VALUES (1);");
  const std::string after_touch = call(R"("pageSize":100)");
  EXPECT_FALSE(served_from(seeded));
  auto read_back = world.reviews->find(run_id);
  ASSERT_TRUE(read_back && *read_back);
  const std::shared_ptr<const vault::MarkedRun> current = (*read_back)->state.run;
  world.reviews->clear();
  EXPECT_EQ(after_touch, call(R"("pageSize":100)"));

  // A decision on a seeded run commits from it, and the run answers as the stored run after it.
  seed(current);
  auto page = world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(","pageSize":1})");
  ASSERT_TRUE(page);
  EXPECT_TRUE(served_from(current));
  const std::string id = *(*page->find("suggestions")->if_array())[0].find("suggestionId")->if_string();
  EXPECT_EQ(text_of(world.call("review_run", R"({"runId":")" + run_id +
                                                 R"(","expectedRevision":0,"decision":{"action":"accept","suggestionId":)" +
                                                 contracts::json::to_json(json::Value(id)) + "}}")),
            R"({"runId":")" + run_id + R"(","revision":1})");
  const std::string decided = call(R"("pageSize":100)");
  world.reviews->clear();
  EXPECT_EQ(decided, call(R"("pageSize":100)"));
}

// A held result the run does not come to is refused, whichever part of it differs.
TEST_F(ReviewSeeding, AHeldResultTheRunDoesNotGiveIsRefused) {
  using Change = std::function<void(contracts::ReconciliationResult&)>;
  const Change changes[] = {
      [](contracts::ReconciliationResult& r) { r.residuals.begin()->second = "1"; },
      [](contracts::ReconciliationResult& r) { r.pending_ids.clear(); },
      [](contracts::ReconciliationResult& r) { ++r.revision; },
  };
  for (const Change& change : changes) {
    auto changed = std::make_shared<vault::MarkedRun>(*seeded);
    change(*changed->snapshot.result);
    seed(changed);
    EXPECT_EQ(call(R"("pageSize":100)"), "error REVIEW_STATE_UNAVAILABLE");
  }
  // The seed itself still answers.
  seed(seeded);
  EXPECT_EQ(call(R"("pageSize":100)").rfind("error", 0), std::string::npos);
}

TEST_F(ReviewSeeding, ADamagedRowBehindTheSeedIsReadBack) {
  world.tamper("UPDATE entries SET entry_json = '{}' WHERE rowid = 1");
  EXPECT_EQ(call(R"("pageSize":100)"), "error REVIEW_STATE_UNAVAILABLE");
  EXPECT_FALSE(served_from(seeded));
  world.reviews->clear();
  EXPECT_EQ(call(R"("pageSize":100)"), "error REVIEW_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace ledgrove::desktop::commands
