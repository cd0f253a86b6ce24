// The run and result commands through the dispatcher: the caller and argument table, the order
// of prepare's checks, the worker-session limit at prepare, and status and result pages over
// runs of the real worker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/flow_fixture.hpp"

namespace ledgrove::desktop::commands {
namespace {

using testing::FlowWorld;
using testing::parse;

std::string text_of(const shell::CommandAnswer& answer) {
  return answer ? contracts::json::to_json(*answer) : "error " + answer.error();
}

// The names of an answer's object members in the order the page receives them.
std::vector<std::string> names_written(const json::Value& object) {
  std::vector<std::string> names;
  const auto* members = object.if_ordered_object();
  if (members == nullptr) return {"not an object written member by member: " + contracts::json::to_json(object)};
  for (const auto& member : *members) names.push_back(member.first);
  return names;
}

const std::vector<std::string> kRunIdCommands = {"start_run", "stop_local_run", "resume_local_run",
                                                 "synchronize_run", "get_run_status"};

// Arguments with which each command gets past the bridge.
std::string good_args(const std::string& command) {
  if (command == "preflight_sources") return R"({"mappings":[]})";
  if (command == "prepare_run") return R"({"mappings":[],"windowFrom":"2024-03-01","windowTo":"2024-03-31"})";
  if (command == "get_result_page") return R"({"runId":"run-1","pageSize":10})";
  return R"({"runId":"run-1"})";
}

TEST(RunCommands, EveryCommandChecksItsCallerFirst) {
  FlowWorld world;
  const shell::CallingWindow foreign[] = {
      testing::foreign_window("settings", "ledgrove://localhost/"),
      testing::foreign_window("main", "https://example.com/"),
      testing::foreign_window("main", "ledgrove://localhost.evil/"),
      testing::foreign_window("main", "http://ledgrove.localhost:8080/"),
      // The http form of our own name is not where the program serves its pages.
      testing::foreign_window("main", "http://ledgrove.localhost/"),
  };
  std::vector<std::string> commands = kRunIdCommands;
  commands.insert(commands.end(), {"preflight_sources", "prepare_run", "get_result_page"});
  for (const auto& command : commands) {
    for (const auto& window : foreign) {
      EXPECT_EQ(text_of(world.call(command, good_args(command), window)), "error FORBIDDEN")
          << command << " from " << window.label << " " << window.url;
    }
    // Our own scheme passes, whatever its port.
    EXPECT_NE(text_of(world.call(command, good_args(command),
                                 testing::foreign_window("main", "ledgrove://localhost:8080/"))),
              "error FORBIDDEN")
        << command;
  }
  const auto development = testing::foreign_window("main", "http://localhost:1420/");
  EXPECT_EQ(text_of(world.call("get_run_status", good_args("get_run_status"), development)) == "error FORBIDDEN",
            !shell::kDevelopmentBuild);
}

TEST(RunCommands, ArgumentsAndRunIds) {
  FlowWorld world;
  const auto stranger = testing::foreign_window("other", "https://example.com/");
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
    bool trusted = true;
  };
  const std::string long_id(129, 'a');
  std::vector<Case> cases = {
      // A missing key is the bridge's text even from a page that would be refused.
      {"start_run", "{}", "error invalid args `runId` for command `start_run`: command start_run missing required key runId",
       false},
      {"get_result_page", R"({"runId":"run-1"})",
       "error invalid args `pageSize` for command `get_result_page`: command get_result_page missing required key pageSize",
       false},
      // A fraction where a count is expected.
      {"get_result_page", R"({"runId":"run-1","pageSize":10.0})",
       "error invalid args `pageSize` for command `get_result_page`: expected an integer from 0 to 18446744073709551615, "
       "found a number with a fraction or exponent"},
      {"get_result_page", R"({"runId":"run-1","pageSize":1e1})",
       "error invalid args `pageSize` for command `get_result_page`: expected an integer from 0 to 18446744073709551615, "
       "found a number with a fraction or exponent"},
      {"prepare_run", R"({"mappings":{},"windowFrom":"2024-03-01"})",
       "error invalid args `mappings` for command `prepare_run`: expected a list of source mappings, found a map"},
      // The result page takes the store's looser identifier rule.
      {"get_result_page", R"({"runId":"run_1","pageSize":10})", "error RUN_NOT_FOUND"},
      {"get_result_page", R"({"runId":"run-1","pageSize":0})", "error INVALID_RESULT_PAGE_REQUEST"},
      {"get_result_page", R"({"runId":"run-1","pageSize":101})", "error INVALID_RESULT_PAGE_REQUEST"},
      {"get_result_page", R"({"runId":"run-1","pageSize":100})", "error RUN_NOT_FOUND"},
      {"get_run_status", R"({"runId":"run-1"})", "error RUN_NOT_FOUND"},
      {"start_run", R"({"runId":"run-1"})", "error RUN_START_PERSISTENCE_FAILED"},
      {"stop_local_run", R"({"runId":"run-1"})", "error RUN_STOP_PERSISTENCE_FAILED"},
  };
  for (const auto& command : kRunIdCommands) {
    for (const std::string& id : {long_id, std::string("run_1"), std::string("run.1"), std::string(""),
                                 std::string("ru\xC3\xA7o")}) {
      cases.push_back({command, R"({"runId":")" + id + R"("})", "error INVALID_RUN_ID"});
    }
    cases.push_back({command, R"({"runId":")" + std::string(128, 'a') + R"("})", "", true});
  }
  for (const auto& c : cases) {
    auto answer = world.call(c.command, c.args, c.trusted ? testing::main_window() : stranger);
    if (c.answer.empty()) {
      EXPECT_NE(text_of(answer), "error INVALID_RUN_ID") << c.command << " " << c.args;
    } else {
      EXPECT_EQ(text_of(answer), c.answer) << c.command << " " << c.args;
    }
  }
}

TEST(PrepareRun, ChecksInTheirOrder) {
  FlowWorld signed_out({.signed_in = false});
  EXPECT_EQ(text_of(signed_out.call("prepare_run", R"({"mappings":[7]})")), "error SESSION_REQUIRED");
  EXPECT_EQ(text_of(signed_out.call("preflight_sources", R"({"mappings":[]})")), "error SESSION_REQUIRED");

  FlowWorld world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(3));
  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(3));
  json::Value good = testing::prepare_args(erp, bank);
  struct Case {
    std::string args;
    std::string answer;
  };
  const std::string mappings = contracts::json::to_json(*good.find("mappings"));
  const Case cases[] = {
      // Neither bound: refused before a single mapping is read.
      {R"({"mappings":[7,"x"]})", "error BANK_WINDOW_REQUIRED"},
      {R"({"mappings":[7,"x"],"windowFrom":null,"windowTo":null})", "error BANK_WINDOW_REQUIRED"},
      {R"({"mappings":[7],"windowTo":"2024-03-31"})", "error INVALID_MAPPING_REQUEST"},
      {R"({"mappings":[{"handleId":"h"}],"windowFrom":"2024-03-01","windowTo":"2024-03-31"})",
       "error INVALID_MAPPING_REQUEST"},
      // One bound reaches the import session.
      {R"({"mappings":)" + mappings + R"(,"windowTo":"2024-03-31"})", "error INVALID_BANK_WINDOW"},
      {R"({"mappings":[)" + contracts::json::to_json(testing::csv_mapping(erp, "erp", "erp-1")) +
           R"(],"windowFrom":"2024-03-01","windowTo":"2024-03-31"})",
       "error FLOW_INCOMPLETE"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(world.call("prepare_run", c.args)), c.answer) << c.args;
  EXPECT_TRUE(vault::list_runs_for_root(*world.store, testing::kRoot)->empty());

  EXPECT_EQ(text_of(world.call("preflight_sources", R"({"mappings":[1]})")), "error INVALID_MAPPING_REQUEST");
  EXPECT_EQ(text_of(world.call("preflight_sources", R"({"mappings":[]})")),
            R"({"sources":[],"overall":"adjust","flow":"none","missingRoles":["erp","bank"]})");

  auto prepared = world.invoke("prepare_run", good);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->find("entryCount")->if_unsigned()[0], 6u);
  EXPECT_EQ(*prepared->find("windowFrom"), json::Value("2024-03-01"));
  // The same inputs again: the same run.
  auto again = world.invoke("prepare_run", good);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->find("runId"), *prepared->find("runId"));

  // Blocking work that cannot be handed to the pool answers the command's task code.
  world.pool->join();
  EXPECT_EQ(text_of(world.invoke("prepare_run", good)), "error PREFLIGHT_TASK_FAILED");
  EXPECT_EQ(text_of(world.call("preflight_sources", R"({"mappings":[]})")), "error PREFLIGHT_TASK_FAILED");
}

std::vector<contracts::Entry> cached_entries(FlowWorld& world, std::initializer_list<std::string> handles) {
  std::vector<contracts::Entry> entries;
  for (const auto& handle : handles) {
    auto cached = world.state->cached_preflight_source(handle);
    if (!cached || !*cached) {
      ADD_FAILURE() << "no cached source " << handle;
      continue;
    }
    entries.insert(entries.end(), (*cached)->outcome.entries.begin(), (*cached)->outcome.entries.end());
  }
  return entries;
}

json::Value mappings_only(const json::Value& prepare) {
  return json::Value(json::Object{{"mappings", *prepare.find("mappings")}});
}

// Bank lines with 500-byte references, as many as stay under 4,190,209 bytes of entries: within
// the entry limits, yet about a hundred bytes of framing a frame take the session past the
// worker's 4,194,304-byte request budget.
TEST(PrepareRun, ARunThatNoWorkerSessionCanCarryIsRefused) {
  FlowWorld world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(1));
  const std::string probe = world.add_file("sonda.csv", testing::bank_csv(5700, 500));
  ASSERT_TRUE(world.invoke("preflight_sources", mappings_only(testing::prepare_args(erp, probe))));
  // The longest run of the first n bank lines still under the byte limit.
  const std::vector<contracts::Entry> all = cached_entries(world, {erp, probe});
  ASSERT_EQ(all.size(), 5701u);
  ASSERT_FALSE(wire::check_run_input_limit(all));
  std::size_t under = 1;
  std::size_t over = all.size();
  while (over - under > 1) {
    const std::size_t mid = (under + over) / 2;
    (wire::check_run_input_limit(std::span(all).first(mid)) ? under : over) = mid;
  }
  const std::size_t lines = under - 1;

  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(lines, 500));
  const json::Value args = testing::prepare_args(erp, bank);
  auto report = world.invoke("preflight_sources", mappings_only(args));
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(*report->find("overall"), json::Value("ready")) << text_of(report);
  ASSERT_TRUE(wire::check_run_input_limit(cached_entries(world, {erp, bank})));

  EXPECT_EQ(text_of(world.invoke("prepare_run", args)), "error RUN_INPUT_LIMIT");
  EXPECT_TRUE(vault::list_runs_for_root(*world.store, testing::kRoot)->empty());

  // A hundred lines fewer, it fits and is prepared.
  const std::string shorter = world.add_file("extrato-curto.csv", testing::bank_csv(lines - 100, 500));
  auto prepared = world.invoke("prepare_run", testing::prepare_args(erp, shorter));
  ASSERT_TRUE(prepared) << prepared.error();
  auto stored = vault::load_run_snapshot(*world.store, *prepared->find("runId")->if_string());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(runs::fits_worker_session(stored->manifest, stored->entries));
}

TEST(RunStatusAndResultPages, OverARunOfTheRealWorker) {
  FlowWorld world;
  const std::string run_id = testing::complete_run(world, 3);
  ASSERT_FALSE(run_id.empty());
  const std::string run = R"({"runId":")" + run_id + R"("})";

  // Polled twice, completed twice; the finished run's inputs are given up.
  EXPECT_EQ(text_of(world.call("get_run_status", run)), R"("completed")");
  EXPECT_EQ(text_of(world.call("get_run_status", run)), R"("completed")");
  EXPECT_EQ(world.state->input_count().value(), 0u);

  // A null cursor is an absent one.
  auto absent = world.call("get_result_page", R"({"runId":")" + run_id + R"(","pageSize":4})");
  auto null = world.call("get_result_page", R"({"runId":")" + run_id + R"(","cursor":null,"pageSize":4})");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(text_of(absent), text_of(null));
  EXPECT_EQ(*absent->find("runId"), json::Value(run_id));
  ASSERT_EQ(absent->find("rows")->if_array()->size(), 4u);
  // The page, its rows and their entries keep their declared order.
  const auto written = contracts::json::read_json_ordered(text_of(absent));
  ASSERT_TRUE(written);
  EXPECT_EQ(names_written(*written), (std::vector<std::string>{"runId", "rows", "nextCursor"}));
  const json::Value& row = written->find("rows")->if_array()->front();
  EXPECT_EQ(names_written(row),
            (std::vector<std::string>{"entry", "allocations", "residualCents", "state", "revision"}));
  EXPECT_EQ(names_written(*row.find("entry")->find("origin")),
            (std::vector<std::string>{"sourceId", "fileId", "sheet", "row"}));
  const json::Value* cursor = absent->find("nextCursor");
  ASSERT_TRUE(cursor->is_string());
  auto next = world.call("get_result_page", R"({"runId":")" + run_id + R"(","cursor":")" + *cursor->if_string() +
                                                R"(","pageSize":4})");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->find("rows")->if_array()->size(), 2u);
  EXPECT_TRUE(next->find("nextCursor")->is_null());
  EXPECT_EQ(text_of(world.call("get_result_page", R"({"runId":")" + run_id + R"(","cursor":"nope","pageSize":4})")),
            "error LOCAL_RESULT_INVALID");

  // Stopping a completed run changes nothing; synchronizing delivers its events.
  EXPECT_EQ(text_of(world.call("stop_local_run", run)), "error RUN_STOP_STATE_INVALID");
  EXPECT_EQ(text_of(world.call("synchronize_run", run)), R"("completed")");
  EXPECT_GE(world.services->posted.load(), 2);
  EXPECT_EQ(text_of(world.call("resume_local_run", run)), R"("completed")");
  EXPECT_EQ(text_of(world.call("start_run", run)), "error RUN_START_STATE_INVALID");
}

// The window's flow over two picked files: once the finished run's status is read its inputs are
// given up, and what their preflight kept goes with them.
TEST(RunStatusAndResultPages, AFinishedRunsInputsTakeTheirPreflightEntriesWithThem) {
  FlowWorld world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(3));
  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(3));
  const json::Value args = testing::prepare_args(erp, bank);
  auto report = world.invoke("preflight_sources", mappings_only(args));
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(*report->find("overall"), json::Value("ready")) << text_of(report);
  ASSERT_EQ(cached_entries(world, {erp, bank}).size(), 6u);
  // The report and each source's status keep their declared order.
  const auto written = contracts::json::read_json_ordered(text_of(report));
  ASSERT_TRUE(written);
  EXPECT_EQ(names_written(*written), (std::vector<std::string>{"sources", "overall", "flow", "missingRoles"}));
  ASSERT_EQ(written->find("sources")->if_array()->size(), 2u);
  EXPECT_EQ(names_written(written->find("sources")->if_array()->front()),
            (std::vector<std::string>{"handleId", "displayName", "detectedFormat", "status", "code", "sourceRoles",
                                      "entryCount", "diagnostics", "detectedBank", "detectedFingerprint"}));

  auto prepared = world.invoke("prepare_run", args);
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run = R"({"runId":")" + *prepared->find("runId")->if_string() + R"("})";
  ASSERT_EQ(text_of(world.call("start_run", run)), R"("running")");
  ASSERT_EQ(text_of(world.wait_for_run_end(*prepared->find("runId")->if_string())), R"("completed")");

  EXPECT_EQ(world.state->input_count().value(), 0u);
  for (const auto& handle : {erp, bank}) {
    auto cached = world.state->cached_preflight_source(handle);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->has_value()) << handle;
  }
}

TEST(RunStatusAndResultPages, AnotherRootAndAStillPreparedRun) {
  FlowWorld world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(2));
  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(2));
  auto prepared = world.invoke("prepare_run", testing::prepare_args(erp, bank));
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run_id = *prepared->find("runId")->if_string();
  const std::string run = R"({"runId":")" + run_id + R"("})";
  EXPECT_EQ(text_of(world.call("get_run_status", run)), R"("prepared")");
  EXPECT_EQ(text_of(world.call("get_result_page", R"({"runId":")" + run_id + R"(","pageSize":5})")),
            "error LOCAL_RESULT_UNAVAILABLE");
  EXPECT_EQ(world.state->input_count().value(), 2u);  // still bound to the prepared run

  // Another company root signs in: the run is not its own.
  testing::sign_in(*world.state, "99ZZZ999", "user-2");
  EXPECT_EQ(text_of(world.call("get_run_status", run)), "error LOCAL_READ_ROOT_MISMATCH");
  EXPECT_EQ(text_of(world.call("get_result_page", R"({"runId":")" + run_id + R"(","pageSize":5})")),
            "error LOCAL_READ_ROOT_MISMATCH");
  EXPECT_EQ(text_of(world.call("start_run", run)), "error ROOT_MISMATCH");
}


// The status polls answer the header they read last again only while the store shows the mark of
// that read: every change behind the store, to the run or elsewhere, is read and answered as it
// is, and after it the polls go on from the new state.
TEST(RunStatusAndResultPages, PollsAnswerEveryChangeBehindTheStore) {
  FlowWorld world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(2));
  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(2));
  auto prepared = world.invoke("prepare_run", testing::prepare_args(erp, bank));
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run = R"({"runId":")" + *prepared->find("runId")->if_string() + R"("})";
  struct Case {
    const char* change;
    const char* status;
  };
  const Case cases[] = {
      {nullptr, R"("prepared")"},
      {"CREATE TABLE elsewhere(x)", R"("prepared")"},
      {"UPDATE runs SET state = 'failed'", R"("failed")"},
      {"UPDATE runs SET state = 'cancelled'", R"("cancelled")"},
      {"UPDATE runs SET state = 'Running'", "error RUN_START_PERSISTENCE_FAILED"},
      {"UPDATE runs SET state = 'completed'", R"("completed")"},
      {"UPDATE runs SET manifest_json = 'x'", "error RUN_START_PERSISTENCE_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change != nullptr ? c.change : "none");
    if (c.change != nullptr) world.tamper(c.change);
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(text_of(world.call("get_run_status", run)), c.status);
  }
}

// A prepare hands the run it stored to the coordinator, and the start takes it instead of reading
// the run back while the store still shows the mark of that commit. Against the start that reads
// the run back (the kept run dropped), in a twin workspace given the same files and the same
// change behind the store between prepare and start: the start, the run's end and its review
// answer alike.
TEST(StartRun, TheRunAPrepareStoredStartsAsTheStoredRun) {
  struct Case {
    const char* name;
    const char* change;  // run on the workspace between prepare and start, or nothing
    const char* started;
  };
  const Case cases[] = {
      {"untouched", nullptr, R"("running")"},
      {"another program's table", "CREATE TABLE elsewhere(x); INSERT INTO elsewhere VALUES (1);", R"("running")"},
      {"a description changed", "UPDATE entries SET entry_json = replace(entry_json, 'Venda', 'Venda Outra')",
       R"("running")"},
      {"an entry row damaged", "UPDATE entries SET entry_json = '{}' WHERE rowid = 1",
       "error RUN_START_PERSISTENCE_FAILED"},
      {"started elsewhere", "UPDATE runs SET state = 'cancelled'", "error RUN_START_STATE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers[2];
    for (const bool kept : {true, false}) {
      FlowWorld world;
      const std::string erp = world.add_file("razao.csv", testing::erp_csv(4));
      const std::string bank = world.add_file("extrato.csv", testing::bank_csv(4));
      auto prepared = world.invoke("prepare_run", testing::prepare_args(erp, bank));
      ASSERT_TRUE(prepared) << prepared.error();
      const std::string run_id = *prepared->find("runId")->if_string();
      if (!kept) world.coordinator->keep_prepared_run(nullptr);
      if (c.change != nullptr) world.tamper(c.change);
      const std::string run = R"({"runId":")" + run_id + R"("})";
      std::vector<std::string>& answer = answers[kept ? 0 : 1];
      answer.push_back(text_of(world.call("start_run", run)));
      if (answer.back() == R"("running")") {
        answer.push_back(text_of(world.wait_for_run_end(run_id)));
        world.coordinator->join_run_threads();
        answer.push_back(text_of(world.call("get_result_page", R"({"runId":")" + run_id + R"(","pageSize":100})")));
        answer.push_back(text_of(world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(","pageSize":100})")));
        EXPECT_EQ(answer.back().rfind("{", 0), 0u) << answer.back();
      }
      // Each world draws its own run id.
      for (std::string& text : answer) {
        for (std::size_t at = text.find(run_id); at != std::string::npos; at = text.find(run_id)) text.replace(at, run_id.size(), "RUN");
      }
    }
    EXPECT_EQ(answers[0], answers[1]);
    ASSERT_FALSE(answers[0].empty());
    EXPECT_EQ(answers[0].front(), c.started);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::commands
