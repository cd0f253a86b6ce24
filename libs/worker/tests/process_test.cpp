// The built program over real pipes: command line, fence, exit codes, a whole session, the probe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/platform/lock_file.hpp"
#include "support/worker_fixtures.hpp"
#include "support/worker_process.hpp"

namespace ledgrove::worker {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kProgram = LEDGROVE_WORKER_PATH;

class WorkerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("ledgrove-worker-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  [[nodiscard]] std::string fence() const { return (folder_ / "run.fence").string(); }
  [[nodiscard]] std::vector<std::string> session_args() const { return {"--c5", "--execution-fence", fence()}; }

  fs::path folder_;
};

std::string kind_of(const std::string& line) {
  auto value = contracts::json::read_strict_json(line);
  if (!value || !value->find("kind") || !value->find("kind")->is_string()) return "?";
  return *value->find("kind")->if_string();
}

TEST_F(WorkerProgram, RunsAWholeSession) {
  const auto entries = small_run_entries();
  auto expected = engine::run_matching_fresh(manifest(), entries, engine::MatchingLimits{});
  ASSERT_TRUE(expected.has_value());
  const auto& result = expected->result;
  const std::size_t pages = result.allocations.size() + result.pending_ids.size() + result.residuals.size();

  WorkerProcess worker(kProgram, session_args());
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.write(start_line() + entries_line(entries) + execute_line()));
  const auto lines = split_lines(worker.read_output());
  EXPECT_EQ(worker.wait(), 0);

  ASSERT_EQ(lines.size(), pages + 3);
  EXPECT_EQ(kind_of(lines[0]), "started");
  EXPECT_EQ(kind_of(lines[1]), "executing");
  for (std::size_t i = 0; i < pages; ++i) EXPECT_EQ(kind_of(lines[i + 2]), "resultPage");
  EXPECT_NE(lines.back().find(*contracts::compute_result_commitment(result)), std::string::npos) << lines.back();
  // A fence that did not exist is created, left empty and left in place.
  EXPECT_TRUE(fs::exists(fence()));
  EXPECT_EQ(fs::file_size(fence()), 0u);
}

TEST_F(WorkerProgram, EndsEachSessionWithItsExitCode) {
  struct Row {
    std::string name;
    std::string input;
    bool close_input;
    int exit_code;
    std::vector<std::string> kinds;
  };
  const std::vector<Row> rows = {
      {"cancel before execute", start_line() + cancel_line(), false, 0, {"started", "failed"}},
      {"input closed before execute", start_line() + entries_line(small_run_entries()), true, 1, {"started"}},
      {"input closed at once", "", true, 1, {}},
      {"refused frame", start_line() + "{\"version\":1,\"kind\":\"start\"\n", false, 1, {"started"}},
      {"engine refuses duplicate entries",
       start_line() + entries_line({small_run_entries()[0], small_run_entries()[0]}) + execute_line(), false, 0,
       {"started", "executing", "failed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerProcess worker(kProgram, session_args());
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.write(row.input));
    if (row.close_input) worker.close_input();
    std::vector<std::string> kinds;
    for (const std::string& line : split_lines(worker.read_output())) kinds.push_back(kind_of(line));
    EXPECT_EQ(worker.wait(), row.exit_code);
    EXPECT_EQ(kinds, row.kinds);
  }
}

TEST_F(WorkerProgram, RefusesOtherCommandLinesWithoutTouchingTheFence) {
  const std::string path = fence();
  const std::vector<std::vector<std::string>> rows = {
      {"--c5"},
      {"--c5", "--execution-fence"},
      {"--c5", "--execution-fence", path, "extra"},
      {"--C5", "--execution-fence", path},
      {"--c5", "--Execution-Fence", path},
      {"--c5", "--execution-fence=" + path},
      {"--execution-fence", path, "--c5"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
    WorkerProcess worker(kProgram, args);
    ASSERT_TRUE(worker.started());
    (void)worker.write(start_line());
    EXPECT_EQ(worker.wait(10s), 1);
    EXPECT_EQ(worker.read_output(1s), "");
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(WorkerProgram, LeavesWhenTheFenceIsHeldOrCannotBeOpened) {
  auto held = platform::acquire_lock_file(fence());
  ASSERT_TRUE(held.has_value());
  const std::vector<std::string> paths = {fence(), (folder_ / "missing" / "run.fence").string()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Input stays open: a worker that read it would wait instead of leaving.
    WorkerProcess worker(kProgram, {"--c5", "--execution-fence", path});
    ASSERT_TRUE(worker.started());
    EXPECT_EQ(worker.wait(10s), 1);
    EXPECT_EQ(worker.read_output(1s), "");
  }
}

TEST_F(WorkerProgram, FailsOnAClosedOutputWithoutDyingOfTheSignal) {
  WorkerProcess worker(kProgram, session_args());
  ASSERT_TRUE(worker.started());
  worker.close_output();
  ASSERT_TRUE(worker.write(start_line()));
  EXPECT_EQ(worker.wait(10s), 1);  // no value would mean a signal ended it
}

TEST_F(WorkerProgram, AnswersTheProbe) {
  struct Row {
    std::string name;
    std::string input;
    std::string output;
    int exit_code;
    std::chrono::milliseconds at_least;
  };
  const std::vector<Row> rows = {
      {"two and three", R"({"version":1,"command":"sum","left":2,"right":3,"hold_ms":0})", "{\"version\":1,\"ok\":true,\"value\":5}\n", 0, 0ms},
      {"held half a second", R"({"version":1,"command":"sum","left":2,"right":3,"hold_ms":500})", "{\"version\":1,\"ok\":true,\"value\":5}\n", 0, 500ms},
      {"empty input", "", "", 1, 0ms},
      {"hold too long", R"({"version":1,"command":"sum","left":2,"right":3,"hold_ms":1001})", "", 1, 0ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto begin = std::chrono::steady_clock::now();
    WorkerProcess worker(kProgram, {});
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.write(row.input));
    worker.close_input();  // the probe answers once its input has ended
    EXPECT_EQ(worker.read_output(10s), row.output);
    EXPECT_EQ(worker.wait(10s), row.exit_code);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, row.at_least);
  }
}

}  // namespace
}  // namespace ledgrove::worker
