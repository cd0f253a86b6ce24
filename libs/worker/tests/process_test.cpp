// The built program over real pipes: command line, fence, exit codes, a whole session, the probe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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

// Starts the built worker as a child process, feeds its standard input through a pipe, and checks
// the frames it prints, its exit code and what it does to the fence file. The fixture gives each
// test its own folder, and most tests drive the child through WorkerProcess. The closed-stream
// test spawns it by hand, because the child there has to begin life with one of its standard
// descriptors missing. Output lines are reduced to their "kind" for comparison.
constexpr std::string_view kProgram = LEDGROVE_WORKER_PATH;

class WorkerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running side by side out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("ledgrove-worker-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. Tests that expect the
    // fence to be absent at first depend on it.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Gives the path without creating the file; whether the worker creates it is part of what is
  // tested.
  [[nodiscard]] std::string fence() const { return (folder_ / "run.fence").string(); }
  [[nodiscard]] std::vector<std::string> session_args() const { return {"--c5", "--execution-fence", fence()}; }

  fs::path folder_;
};

// Anything without a text "kind", including a line that is not strict JSON, becomes "?", so a bad
// line shows up as a mismatch in the compared kinds.
std::string kind_of(const std::string& line) {
  auto value = contracts::json::read_strict_json(line);
  if (!value || !value->find("kind") || !value->find("kind")->is_string()) return "?";
  return *value->find("kind")->if_string();
}

TEST_F(WorkerProgram, RunsAWholeSession) {
  const auto entries = small_run_entries();
  // The same matching run in this process gives the page count and the commitment the worker has
  // to print.
  auto expected = engine::run_matching_fresh(manifest(), entries, engine::MatchingLimits{});
  ASSERT_TRUE(expected.has_value());
  const auto& result = expected->result;
  // One page per item: 2 allocations, 1 pending id and 1 residual would make 4 pages and 7 lines,
  // counting "started", "executing" and the closing frame. This needs a result with at least one
  // item, because an empty one still gets a page.
  const std::size_t pages = result.allocations.size() + result.pending_ids.size() + result.residuals.size();

  WorkerProcess worker(kProgram, session_args());
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.write(start_line() + entries_line(entries) + execute_line()));
  // Output is read to its end before waiting. In the other order, a child that filled the pipe
  // would block while this process waited for it.
  const auto lines = split_lines(worker.read_output());
  EXPECT_EQ(worker.wait(), 0);

  // Fatal, because the lines are indexed below.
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
    // When false, the input stays open and the worker has to end by itself.
    bool close_input;
    int exit_code;
    std::vector<std::string> kinds;
  };
  // Exit code 0 goes with a session that reached a closing frame, even a "failed" one, as after a
  // cancel or an engine refusal. Input that ends early or a refused frame gives 1 and no closing
  // frame.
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
  // Each row departs from the accepted form in one way: a missing or extra argument, letter case,
  // "=" in place of a space, or order. An empty command line is not listed because it starts the
  // probe.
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
    // The time limit turns a worker that wrongly waits for more input into a failure instead of a
    // hang.
    EXPECT_EQ(worker.wait(10s), 1);
    EXPECT_EQ(worker.read_output(1s), "");
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(WorkerProgram, LeavesWhenTheFenceIsHeldOrCannotBeOpened) {
  // Kept until the test ends, so the first path meets a lock held by another process.
  auto held = platform::acquire_lock_file(fence());
  ASSERT_TRUE(held.has_value());
  // The second path lies in a folder that does not exist, so the file cannot be created there.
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
  // Closed before the start line is sent, so the first reply meets a pipe without a reader. Such a
  // write raises SIGPIPE, which by default kills the process.
  worker.close_output();
  ASSERT_TRUE(worker.write(start_line()));
  EXPECT_EQ(worker.wait(10s), 1);  // no value would mean a signal ended it
}

// A file that cannot be opened reads as empty. The "output closed" row relies on this, since its
// output file is not created.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The descriptor under which the running process `pid` holds `file`, once it does (for at most
// 10 s); no value when it never did.
std::optional<int> descriptor_of(pid_t pid, const fs::path& file) {
  // The links under /proc show resolved paths, so a temporary folder reached through a symbolic
  // link would otherwise not match.
  const fs::path target = fs::canonical(file);
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    // The error_code forms do not throw when the process ends or a descriptor closes during the
    // scan; the scan just stops or skips, and the outer loop tries again until the deadline.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code unread;
      // The link's own name is the descriptor number: /proc/123/fd/3 gives 3.
      if (fs::read_symlink(it->path(), unread) == target) return std::stoi(it->path().filename().string());
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Started as a shell starts it with "<&-", ">&-" or "2>&-": the worker must not take the closed
// descriptor for its fence, where its input would be read from the fence file, its frames written
// into it, or the fence held as its error stream. The fence file here holds a whole session that
// would be run if it were read.
TEST_F(WorkerProgram, NeverTakesAClosedStandardStreamForItsFence) {
  struct Row {
    std::string name;
    int closed;
    int exit_code;
    std::vector<std::string> kinds;
  };
  const std::vector<Row> rows = {
      // The input ends at once, before any start: no frame, exit 1.
      {"input closed", STDIN_FILENO, 1, {}},
      // The first reply cannot be written: exit 1, as for a reader that has gone.
      {"output closed", STDOUT_FILENO, 1, {}},
      // Nothing goes to the error stream: the session runs as it would with it.
      {"error closed", STDERR_FILENO, 0, {"started", "failed"}},
  };
  // Also written into the fence file. A worker that read its fence as input would run this session
  // and exit 0, where the "input closed" row expects 1.
  const std::string session = start_line() + cancel_line();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path fence_path = fence();
    const fs::path out = folder_ / "out.txt";
    const fs::path err = folder_ / "err.txt";
    { std::ofstream(fence_path, std::ios::binary | std::ios::trunc) << session; }

    int input[2] = {-1, -1};
    // Close-on-exec keeps the pipe's write end out of the child. If the child held a copy, its
    // input would not end when this process closes its own.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    if (row.closed == STDIN_FILENO) {
      ::posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    }
    const std::pair<int, std::string> outputs[] = {{STDOUT_FILENO, out.string()}, {STDERR_FILENO, err.string()}};
    for (const auto& [fd, path] : outputs) {
      if (row.closed == fd) {
        ::posix_spawn_file_actions_addclose(&actions, fd);
      } else {
        ::posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
    }
    std::vector<std::string> args = {std::string(kProgram)};
    for (const auto& arg : session_args()) args.push_back(arg);
    std::vector<char*> argv;
    // Pointers are taken after the last argument is added, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* no_environment[] = {nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), no_environment);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);

    // With its input closed, the worker leaves at once, so there is no moment at which the fence
    // could be looked up.
    if (row.closed != STDIN_FILENO) {
      // The worker holds its fence while it waits for its first frame.
      const auto held = descriptor_of(pid, fence_path);
      ASSERT_TRUE(held.has_value());
      // The system hands out the lowest free descriptor, so a closed output would let the first
      // file opened take number 1. The fence has to sit above 2.
      EXPECT_GT(*held, STDERR_FILENO);
      const std::string_view bytes = session;
      // Sent after the lookup, because a worker given its session earlier could finish before its
      // descriptor was seen.
      EXPECT_EQ(::write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit code means something only for a process that exited by itself; one ended by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), row.exit_code);
    std::vector<std::string> kinds;
    for (const std::string& line : split_lines(file_text(out))) kinds.push_back(kind_of(line));
    EXPECT_EQ(kinds, row.kinds);
    // The fence must come out byte for byte as it went in, neither emptied nor written to.
    EXPECT_EQ(file_text(fence_path), session);
    // Removed so that a row which does not create the file cannot read the previous row's output.
    fs::remove(out);
    fs::remove(err);
  }
}

TEST_F(WorkerProgram, AnswersTheProbe) {
  struct Row {
    std::string name;
    std::string input;
    std::string output;
    int exit_code;
    // A lower bound alone, since a busy machine can make a run take any amount longer.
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
    // No arguments at all select the probe instead of a session.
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
