/*
 * Tests a command that adds two signed 64-bit integers in a separate worker process once a vault
 * self-test has passed. One group drives the whole command through a fixture that counts
 * self-tests and launches, so a test can tell how far a refused call got. Another calls the
 * exchange with the worker directly, putting shell scripts in the worker's place to control its
 * reply, exit and timing. Those scripts leave their input and process id in a temporary folder,
 * which the tests read after the exchange has ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/probe.hpp"
#include "ledgrove/platform/data_protection.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands {
namespace {

using testing::TempDir;
using Clock = std::chrono::steady_clock;
namespace json = contracts::json;

// The real self-test, its master key kept in a folder of the test's own.
CipherSelfTest real_self_test(std::filesystem::path master_folder) {
  // The folder is captured by value at both levels, so the self-test doesn't depend on the
  // caller's argument staying alive.
  return [master_folder] {
    return vault::probe_vault([master_folder](std::span<const std::uint8_t> input, vault::ProtectDirection direction)
                                  -> std::optional<std::vector<std::uint8_t>> {
      auto out = direction == vault::ProtectDirection::Protect
                     ? platform::protect_with_master_key(master_folder, input)
                     : platform::unprotect_with_master_key(master_folder, input);
      // A failure in either direction reaches the probe as an empty optional, with no further
      // detail.
      if (!out) return std::nullopt;
      return std::vector<std::uint8_t>(out->span().begin(), out->span().end());
    });
  };
}

// Passes every check the command makes on a report. The refusal table further down changes one
// field at a time from here, so this must stay a passing report.
vault::VaultProbeReport good_report() {
  return {.cipher_version = "4.5.5 community",
          .value_read = "synthetic-only",
          .wrong_key_rejected = true,
          .keyless_rejected = true,
          .plaintext_found = false};
}

// Real processes, counted.
class CountingLauncher final : public runs::WorkerLauncher {
 public:
  // Counts attempts, including launches that fail, and records the command before starting it.
  // `last` is a plain field, so read it only once the command has answered.
  std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(const platform::ChildCommand& command) override {
    ++launches;
    last = command;
    return real.launch(command);
  }
  runs::ProcessLauncher real;
  std::atomic<int> launches{0};
  platform::ChildCommand last;
};

struct Probe {
  // Passing `std::nullopt` stands for an installation whose worker path could not be found.
  explicit Probe(std::optional<std::filesystem::path> worker = testing::worker_program()) {
    deps.pool = std::make_shared<BlockingPool>(2);
    deps.worker = std::move(worker);
    deps.launcher = launcher;
    // Looks up `self_test` when called, not here, so a test may assign another one after
    // construction. The lambda holds `this`, so the fixture must stay where it was built.
    deps.self_test = [this] {
      ++self_tests;
      return self_test();
    };
  }

  // Calls the registered handler directly, without the dispatcher and its argument checks. `args`
  // must hold both `left` and `right`, because both lookups are dereferenced; they are passed by
  // position, left first.
  shell::CommandAnswer sum(const std::string& args, std::optional<shell::CallingWindow> window = testing::main_window()) {
    shell::CommandRegistry registry;
    register_probe_commands(registry, deps);
    auto parsed = json::read_json(args);
    EXPECT_TRUE(parsed && parsed->is_object()) << args;
    std::vector<json::Value> values{*parsed->find("left"), *parsed->find("right")};
    shell::ManagedStates states;
    shell::CommandContext context{window ? &*window : nullptr, values, &states};
    return (*registry.find("sum_in_worker"))(context);
  }

  // Must stay above `self_test`, whose initializer reads this folder's path; members are
  // initialized in the order they are declared.
  TempDir master;
  CipherSelfTest self_test = real_self_test(master.path());
  std::atomic<int> self_tests{0};
  std::shared_ptr<CountingLauncher> launcher = std::make_shared<CountingLauncher>();
  ProbeCommandDeps deps;
};

// Turns a success into text that equals no error code, so a call that should have failed shows its
// answer in the test output: 3 becomes "(answered 3)". An answer that is not unsigned shows as 0.
std::string error_of(const shell::CommandAnswer& answer) {
  return answer ? "(answered " + std::to_string(answer->if_unsigned() ? *answer->if_unsigned() : 0) + ")"
                : answer.error();
}

std::string code_of(const std::expected<std::int64_t, std::string>& answer) {
  return answer ? "(sum " + std::to_string(*answer) + ")" : answer.error();
}

// --- the real worker -----------------------------------------------------------------------------

TEST(WorkerProbe, TheRealWorkerAddsAfterHoldingItsAnswer) {
  Probe p;
  const auto began = Clock::now();
  auto answer = p.sum(R"({"left":9000,"right":1000})");
  const auto took = Clock::now() - began;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::Value::integer(10000));
  // The request asks the worker to hold its answer for 500 ms. Only the lower bound is checked, so
  // a slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_EQ(p.self_tests.load(), 1);
  EXPECT_EQ(p.launcher->last.program, testing::worker_program());
  // The numbers travel in the worker's standard input, not on its command line.
  EXPECT_TRUE(p.launcher->last.args.empty());
}

TEST(WorkerProbe, TheRealWorkerOnSignedAndOverflowingSums) {
  // The extremes of the 64-bit range: the largest plus the smallest is -1 and fits, while one step
  // past either end has no answer and must be refused rather than wrap.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"({"left":-9000,"right":-1000})", -10000},
      {R"({"left":9223372036854775807,"right":-9223372036854775808})", -1},
      {R"({"left":9223372036854775807,"right":1})", std::nullopt},
      {R"({"left":-9223372036854775808,"right":-1})", std::nullopt},
  };
  for (const auto& [args, sum] : cases) {
    Probe p;
    p.self_test = [] { return good_report(); };  // the real one ran above
    auto answer = p.sum(args);
    if (sum) {
      // `value_or` turns a failed answer into a default value that differs from the sum, so the
      // case fails with its error text instead of dereferencing an error.
      EXPECT_EQ(answer.value_or(json::Value()), json::Value::integer(*sum)) << args << ": " << error_of(answer);
    } else {
      EXPECT_EQ(error_of(answer), "WORKER_REJECTED_REQUEST") << args;
    }
  }
}

// --- the exchange, against scripted workers --------------------------------------------------------

// A /bin/sh worker: reads its whole input into `request` beside it, then runs `body`.
std::filesystem::path script(const TempDir& dir, const std::string& body) {
  // `cat` returns only at end of input, so `body` runs after the caller has closed its end. `$$`
  // is the shell's own id, and a body that starts with `exec` keeps it, so the pid file names the
  // process that is really running.
  const auto path = dir.path() / "worker.sh";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before anything runs it.
  std::ofstream(path) << "#!/bin/sh\n/bin/cat > '" << (dir.path() / "request").string() << "'\n"
                      << "echo $$ > '" << (dir.path() / "pid").string() << "'\n"
                      << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
// has waited for still exists, so true also means it was reaped. A missing or empty file reads as
// 0 and gives false.
bool process_gone(const std::filesystem::path& pid_file) {
  const int pid = std::atoi(read_file(pid_file).c_str());
  return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(WorkerProbe, TheRequestIsTheExactCompactTextAndEndsWithTheInput) {
  const std::pair<std::pair<std::int64_t, std::int64_t>, const char*> cases[] = {
      {{9000, 1000}, R"({"command":"sum","hold_ms":500,"left":9000,"right":1000,"version":1})"},
      {{-5, 0}, R"({"command":"sum","hold_ms":500,"left":-5,"right":0,"version":1})"},
  };
  for (const auto& [sum, bytes] : cases) {
    EXPECT_EQ(probe_request(sum.first, sum.second), bytes);
    TempDir dir;
    runs::ProcessLauncher launcher;
    // 7 is the sum of neither pair, so getting it back shows that the value comes from the
    // worker's reply.
    const auto worker = script(dir, R"(printf '{"version":1,"ok":true,"value":7}\n')");
    EXPECT_EQ(run_worker_probe(launcher, worker, sum.first, sum.second).value_or(0), 7);
    EXPECT_EQ(read_file(dir.path() / "request"), bytes);  // no line feed: the closed input ends it
  }
}

TEST(WorkerProbe, RepliesAndExitsOfAScriptedWorker) {
  const std::string reply = R"({"version":1,"ok":true,"value":5})";
  // Trailing spaces are legal JSON whitespace, so the padding changes only the size: the reply is
  // 33 bytes, and 991 spaces bring it to exactly 1024. One more space crosses the limit.
  const std::string padded_1024 = reply + std::string(1024 - reply.size(), ' ');
  const std::string padded_1025 = padded_1024 + " ";
  struct Case {
    const char* name;
    std::string body;
    std::expected<std::int64_t, std::string> answer;
  };
  // The exit status outranks the reply: a valid reply followed by exit 1 is still a rejected
  // request.
  const Case cases[] = {
      {"a reply and a line feed", R"(printf '{"version":1,"ok":true,"value":5}\n')", 5},
      {"members in another order", R"(printf '{"value":-2,"ok":true,"version":1}')", -2},
      {"exactly 1024 bytes", "printf '%s' '" + padded_1024 + "'", 5},
      {"1025 bytes", "printf '%s' '" + padded_1025 + "'", std::unexpected("WORKER_RESPONSE_TOO_LARGE")},
      {"another character after the object", R"(printf '{"version":1,"ok":true,"value":5}x')",
       std::unexpected("WORKER_PROTOCOL_ERROR")},
      {"an extra member", R"(printf '{"version":1,"ok":true,"value":5,"x":1}')",
       std::unexpected("WORKER_PROTOCOL_ERROR")},
      {"version 2", R"(printf '{"version":2,"ok":true,"value":5}')", std::unexpected("WORKER_PROTOCOL_ERROR")},
      {"not ok", R"(printf '{"version":1,"ok":false,"value":5}')", std::unexpected("WORKER_PROTOCOL_ERROR")},
      {"nothing", "exit 0", std::unexpected("WORKER_PROTOCOL_ERROR")},
      {"a failing exit with a good reply", R"(printf '{"version":1,"ok":true,"value":5}'; exit 1)",
       std::unexpected("WORKER_REJECTED_REQUEST")},
      {"ended by a signal", "kill -9 $$", std::unexpected("WORKER_REJECTED_REQUEST")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    runs::ProcessLauncher launcher;
    // The request is 1 + 2, yet replies of 5 and -2 are accepted: the exchange checks the form of
    // a reply, not its arithmetic.
    EXPECT_EQ(run_worker_probe(launcher, script(dir, c.body), 1, 2), c.answer) << c.name;
  }
}

TEST(WorkerProbe, AWorkerThatDoesNotExitInTimeIsKilled) {
  // Both bodies use `exec`, so the recorded pid belongs to the program that must be killed, not to
  // a shell waiting for it.
  const std::pair<const char*, const char*> cases[] = {
      {"never exits", "exec /bin/sleep 30"},
      // The reply is read only after the exit: a reply larger than the pipe keeps it waiting.
      {"writes more than the pipe holds", "exec /usr/bin/head -c 200000 /dev/zero"},
  };
  for (const auto& [name, body] : cases) {
    TempDir dir;
    runs::ProcessLauncher launcher;
    const auto began = Clock::now();
    EXPECT_EQ(code_of(run_worker_probe(launcher, script(dir, body), 1, 2)), "WORKER_TIMEOUT") << name;
    const auto took = Clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(2000)) << name;
    // Far below the 30 seconds of the sleep, so the return cannot come from the worker ending by
    // itself.
    EXPECT_LT(took, std::chrono::milliseconds(4000)) << name;
    EXPECT_TRUE(process_gone(dir.path() / "pid")) << name;
  }
}

TEST(WorkerProbe, AMissingWorkerFailsToStart) {
  TempDir dir;
  runs::ProcessLauncher launcher;
  EXPECT_EQ(code_of(run_worker_probe(launcher, dir.path() / "ledgrove-worker", 1, 2)), "WORKER_START_FAILED");
}

// --- the command ---------------------------------------------------------------------------------

TEST(WorkerProbe, ASelfTestThatProvesNothingStartsNoWorker) {
  struct Case {
    const char* name;
    std::expected<vault::VaultProbeReport, vault::ProbeFailure> report;
    const char* code;
  };
  // Each changed report differs from the good one in a single field, so a refusal can be put down
  // to that field.
  auto changed = [](auto change) {
    vault::VaultProbeReport report = good_report();
    change(report);
    return report;
  };
  const Case cases[] = {
      {"no cipher version", changed([](auto& r) { r.cipher_version.clear(); }), "VAULT_PROBE_FAILED"},
      {"another value read back", changed([](auto& r) { r.value_read = "synthetic-onlY"; }), "VAULT_PROBE_FAILED"},
      {"the wrong key opened it", changed([](auto& r) { r.wrong_key_rejected = false; }), "VAULT_PROBE_FAILED"},
      {"no key opened it", changed([](auto& r) { r.keyless_rejected = false; }), "VAULT_PROBE_FAILED"},
      {"the plaintext is in the file", changed([](auto& r) { r.plaintext_found = true; }), "VAULT_PROBE_FAILED"},
      {"the self-test failed", std::unexpected(vault::ProbeFailure::Temp), "VAULT_TEMP_FAILED"},
  };
  for (const auto& c : cases) {
    Probe p;
    p.self_test = [report = c.report] { return report; };
    EXPECT_EQ(error_of(p.sum(R"({"left":1,"right":2})")), c.code) << c.name;
    EXPECT_EQ(p.launcher->launches.load(), 0) << c.name;
  }
  // The counterpart to the table: the unchanged report lets the worker run, and 1 + 2 gives 3.
  Probe p;
  p.self_test = [] { return good_report(); };
  EXPECT_EQ(p.sum(R"({"left":1,"right":2})").value_or(json::Value()), json::Value::integer(3));
}

TEST(WorkerProbe, RefusalsBeforeTheSelfTest) {
  {
    Probe p;
    // No window at all, then the right address under another name, then the right name at another
    // address: neither a matching name nor a matching address is enough alone.
    for (const auto& caller : {std::optional<shell::CallingWindow>(),
                               std::optional(testing::foreign_window("second", "ledgrove://localhost/")),
                               std::optional(testing::foreign_window("main", "http://localhost:1421/"))}) {
      EXPECT_EQ(error_of(p.sum(R"({"left":1,"right":2})", caller)), "FORBIDDEN");
    }
    EXPECT_EQ(p.self_tests.load(), 0);
  }
  {
    Probe p(std::nullopt);
    EXPECT_EQ(error_of(p.sum(R"({"left":1,"right":2})")), "WORKER_PATH_UNAVAILABLE");
    EXPECT_EQ(p.self_tests.load(), 0);
  }
  {
    Probe p;
    // A joined pool takes no more work, so the command has to answer with an error and start no
    // worker.
    p.deps.pool->join();
    EXPECT_EQ(error_of(p.sum(R"({"left":1,"right":2})")), "FOUNDATION_TASK_FAILED");
    EXPECT_EQ(p.launcher->launches.load(), 0);
  }
}

TEST(WorkerProbe, TheDispatcherRefusesNumbersThatAreNotSigned64BitIntegers) {
  // 9223372036854775808 is one past the largest signed value. 1e3 is a whole number but is refused
  // because of how it is written. The last case leaves out `left`, which the fixture's own `sum`
  // could not pass on.
  const char* const cases[] = {R"({"left":1.5,"right":1})", R"({"left":1,"right":9223372036854775808})",
                               R"({"left":1e3,"right":1})", R"({"right":1})"};
  for (const char* args : cases) {
    Probe p;
    auto registry = std::make_shared<shell::CommandRegistry>();
    register_probe_commands(*registry, p.deps);
    // Runs each task at once on the calling thread, so the answer is already set when `dispatch`
    // returns and the reply may capture it by reference.
    shell::Dispatcher dispatcher(registry, std::make_shared<shell::ManagedStates>(), [](std::function<void()> task) {
      task();
      return true;
    });
    std::optional<shell::CommandAnswer> answer;
    ASSERT_TRUE(dispatcher.dispatch(shell::InvokeCall{"sum_in_worker", *json::read_json(args), testing::main_window(),
                                                      [&](shell::CommandAnswer a) { answer = std::move(a); }}));
    ASSERT_TRUE(answer.has_value()) << args;
    EXPECT_TRUE(error_of(*answer).starts_with("invalid args `")) << args << ": " << error_of(*answer);
    EXPECT_EQ(p.self_tests.load(), 0) << args;
  }
}

}  // namespace
}  // namespace ledgrove::desktop::commands
