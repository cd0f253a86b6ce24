// The page's whole path through the registered commands, with the real worker: preflight,
// prepare, start, status polls until completed, a result page and a review decision.

#include <gtest/gtest.h>

#include <string>

#include "ledgrove/contracts/json_write.hpp"
#include "support/flow_fixture.hpp"

namespace ledgrove::desktop::commands {
namespace {

std::string run_args(std::string_view run_id) { return R"({"runId":")" + std::string(run_id) + R"("})"; }

TEST(CommandFlow, FromPickedFilesToAReviewDecision) {
  testing::FlowWorld world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(4));
  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(4));
  const json::Value prepare = testing::prepare_args(erp, bank);

  auto report = world.invoke("preflight_sources", json::Value(json::Object{{"mappings", *prepare.find("mappings")}}));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report->find("overall"), json::Value("ready"));
  EXPECT_EQ(*report->find("flow"), json::Value("erp-bank"));
  ASSERT_EQ(report->find("sources")->if_array()->size(), 2u);

  auto prepared = world.invoke("prepare_run", prepare);
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run_id = *prepared->find("runId")->if_string();
  EXPECT_EQ(*prepared->find("entryCount"), json::Value::unsigned_integer(8));

  EXPECT_EQ(world.call("get_run_status", run_args(run_id)).value(), json::Value("prepared"));
  auto started = world.call("start_run", run_args(run_id));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, json::Value("running"));
  auto ended = world.wait_for_run_end(run_id);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(*ended, json::Value("completed"));

  auto rows = world.call("get_result_page", R"({"runId":")" + run_id + R"(","pageSize":100})");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->find("rows")->if_array()->size(), 8u);
  EXPECT_TRUE(rows->find("nextCursor")->is_null());

  auto suggestions = world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(","pageSize":10})");
  ASSERT_TRUE(suggestions) << suggestions.error();
  const auto& list = *suggestions->find("suggestions")->if_array();
  ASSERT_EQ(list.size(), 4u);
  const std::uint64_t revision = *suggestions->find("revision")->if_unsigned();
  const std::string suggestion = *list[0].find("suggestionId")->if_string();
  auto applied = world.call("review_run", R"({"runId":")" + run_id + R"(","expectedRevision":)" +
                                              std::to_string(revision) + R"(,"decision":{"action":"accept","suggestionId":")" +
                                              suggestion + R"("}})");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied->find("revision"), json::Value::unsigned_integer(revision + 1));

  auto after = world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(","pageSize":10})");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after->find("suggestions")->if_array()->at(0).find("status"), json::Value("accepted"));
  EXPECT_EQ(*after->find("summary")->find("pending"), json::Value::unsigned_integer(3));
  EXPECT_EQ(*after->find("summary")->find("total"), json::Value::unsigned_integer(4));
}

}  // namespace
}  // namespace ledgrove::desktop::commands
