// The worker session against scripted workers: the request frames it sends, every reply rule,
// and every way a session can fail, each leaving no worker behind.

#include <gtest/gtest.h>

#include <regex>

#include "ledgrove/runs/worker_session.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::runs {
namespace {

using namespace std::chrono_literals;
using testing::completed_replies;
using testing::executing_line;
using testing::failed_line;
using testing::ScriptedLauncher;
using testing::started_line;
using testing::WorkerScript;

// Holds the inputs of one session. The input built in run() points at the manifest and draws on
// the other members, so a Session has to outlive the call. A test changes a member first and then
// calls run().
struct Session {
  contracts::RunManifest manifest = testing::manifest("run-AAAAAAAAAAAAAAAAAAAAAAA1");
  std::vector<contracts::Entry> entries = testing::small_entries();
  // Shared and atomic because a script sets it from inside its replies, while the session is
  // already running and watching it.
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  WorkerSessionLimits limits{5s, 200ms};

  // The launcher decides what a launch does, so the program path need not exist. The fence path
  // does matter: it reappears in the worker's arguments, which the first test compares in full.
  // Only the test of a missing reader thread passes its own thread starter.
  WorkerOutcome run(WorkerLauncher& launcher, const ThreadStarter& threads = start_detached_thread) {
    WorkerSessionInput input{"/nonexistent/ledgrove-worker", &manifest, entries, stop, limits, "/tmp/fence"};
    return run_worker_session(launcher, input, threads);
  }
};

// A committed result and a held worker both give nullopt, which equals no failure code, so a
// comparison with an expected failure also fails when the session ended in another way.
std::optional<WorkerFailure> failure_of(const WorkerOutcome& outcome) {
  if (const auto* failure = std::get_if<WorkerFailure>(&outcome)) return *failure;
  return std::nullopt;
}

// Sets the answer to the execute request only; how the worker ends and exits stays at the script's
// defaults unless a case changes it.
WorkerScript replying(WorkerScript::Lines lines) {
  WorkerScript script;
  script.on_execute = std::move(lines);
  return script;
}

// With 201 entries the request takes four lines: start, a frame of 200 entries, a frame of one,
// and execute. One more than a full frame is the smallest count that shows the split.
TEST(WorkerSession, CompletesWithTheCheckedResultAndSendsTheFramesInOrder) {
  Session session;
  session.entries = testing::many_entries(201);
  const auto result = [&] {
    contracts::ReconciliationResult r;
    r.run_id = session.manifest.run_id;
    r.pending_ids = {"E-00000"};
    r.residuals = {{"E-00000", "100"}};
    return r;
  }();
  // The script captures the expected result by reference and builds its replies from it once the
  // nonce is known, so the comparison below is between what was sent and what the session put
  // together again.
  ScriptedLauncher launcher(replying([&](std::string_view nonce) { return completed_replies(nonce, result); }));
  WorkerOutcome outcome = session.run(launcher);
  ASSERT_TRUE(std::holds_alternative<worker::CommittedResult>(outcome)) << static_cast<int>(outcome.index());
  EXPECT_EQ(std::get<worker::CommittedResult>(outcome).result(), result);

  ASSERT_TRUE(launcher.last_command);
  EXPECT_EQ(launcher.last_command->args,
            (std::vector<std::string>{"--c5", "--execution-fence", "/tmp/fence"}));
  const auto lines = launcher.last()->lines();
  ASSERT_EQ(lines.size(), 4u);
  // A nonce is 48 lower-case hex digits. The one in the start frame is kept as the reference, and
  // the loop requires the same value in each frame of the session.
  const std::regex nonce_rule(R"re("nonce":"([0-9a-f]{48})")re");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(lines[0], first, nonce_rule));
  const std::vector<std::string> kinds = {"start", "entries", "entries", "execute"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\"kind\":\"" + kinds[i] + "\""), std::string::npos) << lines[i];
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines[i], match, nonce_rule));
    EXPECT_EQ(match[1], first[1]);
  }
  // These prefixes pin the order of members in the text, not only their presence: the start frame
  // opens with its kind, an entries frame with the entries themselves.
  EXPECT_TRUE(lines[0].starts_with(R"({"kind":"start","manifest":)"));
  EXPECT_TRUE(lines[1].starts_with(R"({"entries":[)"));
  // Entry ids count from zero, so the first frame ends with E-00199 and the 201st entry, E-00200,
  // stands alone in the second.
  EXPECT_NE(lines[1].find("E-00199"), std::string::npos);
  EXPECT_EQ(lines[1].find("E-00200"), std::string::npos);
  EXPECT_NE(lines[2].find("E-00200"), std::string::npos);
}

TEST(WorkerSession, EmptyResultIsOnePageOfNothing) {
  Session session;
  contracts::ReconciliationResult empty;
  // The run id has to be filled in even for an empty result, since a completed reply that names
  // another run is refused.
  empty.run_id = session.manifest.run_id;
  ScriptedLauncher launcher(replying([&](std::string_view nonce) { return completed_replies(nonce, empty); }));
  WorkerOutcome outcome = session.run(launcher);
  ASSERT_TRUE(std::holds_alternative<worker::CommittedResult>(outcome));
  EXPECT_EQ(std::get<worker::CommittedResult>(outcome).result(), empty);
}

// Replaces the first occurrence of `from` in reply `index` of a complete reply sequence.
WorkerScript::Lines edited(std::size_t index, std::string from, std::string to) {
  // Captures by value, because the returned function is stored in a script and called only when
  // the session runs, long after the arguments of edited() are gone.
  return [=](std::string_view nonce) {
    contracts::ReconciliationResult result = testing::small_result("run-AAAAAAAAAAAAAAAAAAAAAAA1");
    auto lines = completed_replies(nonce, result);
    auto& line = lines.at(index);
    const auto at = line.find(from);
    // Without this check a pattern that no longer matches would leave the reply valid, and the
    // case would test nothing. The condition after it keeps replace() from throwing on npos.
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return lines;
  };
}

struct ReplyCase {
  const char* name;
  WorkerScript script;
  WorkerFailure failure;
};

// The indexes passed to edited() follow from the small result's six pages: reply 0 is started,
// replies 2 to 7 are the pages 0 to 5, and reply 8 is completed. A change to that fixture's page
// count moves them.
std::vector<ReplyCase> reply_cases() {
  std::vector<ReplyCase> cases;
  const auto add = [&](const char* name, WorkerScript script, WorkerFailure failure) {
    cases.push_back({name, std::move(script), failure});
  };
  const auto pv = WorkerFailure::ProtocolViolation;
  add("member too many", replying(edited(0, R"("kind":"started")", R"("code":"X","kind":"started")")), pv);
  // Equal as a number, yet refused: the version has to be written as an integer.
  add("version 1.0", replying(edited(1, R"("version":1)", R"("version":1.0)")), pv);
  add("page count 0", replying(edited(2, R"("pageCount":6)", R"("pageCount":0)")), pv);
  add("page count 40001", replying(edited(2, R"("pageCount":6)", R"("pageCount":40001)")), pv);
  add("page out of order", replying(edited(3, R"("pageIndex":1)", R"("pageIndex":2)")), pv);
  add("commitment in upper case", replying([](std::string_view nonce) {
        auto lines = completed_replies(nonce, testing::small_result("run-AAAAAAAAAAAAAAAAAAAAAAA1"));
        auto& last = lines.back();
        // The 20 is the length of the searched text, so the position is that of the first of the
        // commitment's 64 hex digits. Upper-casing changes only the letters among them; the value
        // they spell stays the same.
        const auto at = last.find("\"resultCommitment\":\"") + 20;
        for (std::size_t i = at; i < at + 64; ++i) last[i] = static_cast<char>(std::toupper(last[i]));
        return lines;
      }), pv);
  add("completed for another run", replying(edited(8, "run-AAAAAAAAAAAAAAAAAAAAAAA1", "run-AAAAAAAAAAAAAAAAAAAAAAA2")), pv);
  add("executing before started", replying([](std::string_view nonce) {
        return std::vector<std::string>{executing_line(nonce)};
      }), pv);
  // This nonce has the right length and alphabet, so only its difference from the session's own
  // can cause the refusal.
  add("another nonce", replying([](std::string_view) { return std::vector<std::string>{started_line(std::string(48, 'f'))}; }), pv);
  add("trailing text", replying([](std::string_view nonce) {
        auto line = started_line(nonce);
        // A reply line ends with its line feed, so inserting at size() - 1 puts the text after the
        // JSON object but on the same line.
        line.insert(line.size() - 1, "x");
        return std::vector<std::string>{line};
      }), pv);
  // A failure the worker reports itself is not passed on under its own code; of the codes tried
  // here only CANCELLED leads to a different outcome.
  add("the worker's own failure code", replying([](std::string_view nonce) {
        return std::vector<std::string>{started_line(nonce), failed_line(nonce, "C5_ENGINE_FAILED")};
      }), pv);
  // The sequence is complete and valid up to its last line, so a result must not be accepted as
  // soon as completed arrives; what follows it still counts.
  add("a line after completed", replying([](std::string_view nonce) {
        auto lines = completed_replies(nonce, testing::small_result("run-AAAAAAAAAAAAAAAAAAAAAAA1"));
        lines.push_back(started_line(nonce));
        return lines;
      }), pv);
  add("a last line without a line feed", replying([](std::string_view nonce) {
        auto line = started_line(nonce);
        // Removes the line feed. The unfinished line counts as a protocol violation, whereas
        // output that stops after a whole line gives OutputEnded.
        line.pop_back();
        return std::vector<std::string>{line};
      }), pv);
  add("a reply line over 65,536 bytes", replying([](std::string_view nonce) {
        auto line = started_line(nonce);
        // The added blanks are legal JSON whitespace, so the length alone makes this line wrong:
        // 65,536 blanks plus the reply itself pass the limit.
        line.insert(line.size() - 1, std::string(65536, ' '));
        return std::vector<std::string>{line};
      }), pv);
  {
    WorkerScript script = replying([](std::string_view nonce) {
      auto lines = completed_replies(nonce, testing::small_result("run-AAAAAAAAAAAAAAAAAAAAAAA1"));
      lines.pop_back();
      return lines;
    });
    add("an exit before completed", script, WorkerFailure::OutputEnded);
  }
  {
    WorkerScript script = replying([](std::string_view nonce) {
      return completed_replies(nonce, testing::small_result("run-AAAAAAAAAAAAAAAAAAAAAAA1"));
    });
    // The replies are all in order, so this shows that a result also depends on the worker's exit
    // status.
    script.exit_after_execute = 1;
    add("a complete sequence, then exit status 1", script, WorkerFailure::WorkerExitFailed);
  }
  // Nobody sets the stop flag here; the worker's acknowledgement alone is enough for Cancelled.
  add("an unasked cancel acknowledgement", replying([](std::string_view nonce) {
        return std::vector<std::string>{started_line(nonce), executing_line(nonce), failed_line(nonce, "CANCELLED")};
      }), WorkerFailure::Cancelled);
  {
    WorkerScript script = replying([](std::string_view nonce) {
      return std::vector<std::string>{started_line(nonce), executing_line(nonce), failed_line(nonce, "CANCELLED")};
    });
    // The same replies as in the case before, but the exit status outranks the acknowledgement.
    script.exit_after_execute = 1;
    add("an unasked cancel acknowledgement, then exit status 1", script, WorkerFailure::WorkerExitFailed);
  }
  {
    WorkerScript script = replying([](std::string_view nonce) { return std::vector<std::string>{started_line(nonce)}; });
    // With the output left open and no exit, nothing but the session's deadline can end this case.
    script.end_after_execute = false;
    script.exit_after_execute = std::nullopt;
    add("no reply before the deadline", script, WorkerFailure::TimedOut);
  }
  {
    WorkerScript script;
    script.fail_writes = true;
    // The output stays open so that the failed write, not the end of the output, is what the
    // session reports.
    script.end_after_execute = false;
    add("requests that cannot be written", script, WorkerFailure::DeliveryFailed);
  }
  return cases;
}

TEST(WorkerSession, EveryReplyOutsideItsRuleFailsAndLeavesNoWorker) {
  for (ReplyCase& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    Session session;
    // The case without a reply runs for this whole time, so it is kept short. The other cases must
    // reach their own failure before it, or they would end as TimedOut.
    session.limits.session_timeout = 600ms;
    ScriptedLauncher launcher(c.script);
    WorkerOutcome outcome = session.run(launcher);
    EXPECT_EQ(failure_of(outcome), c.failure);
    ASSERT_NE(launcher.last(), nullptr);
    EXPECT_TRUE(launcher.last()->gone());
  }
}

TEST(WorkerSession, AStopSendsOneCancelAndEndsCancelled) {
  Session session;
  WorkerScript script = replying([&](std::string_view nonce) {
    // Execute is the last request, so the flag rises only after all requests have gone out, and
    // the stop meets a worker that is already computing.
    session.stop->store(true);
    return std::vector<std::string>{started_line(nonce), executing_line(nonce)};
  });
  script.end_after_execute = false;
  script.exit_after_execute = std::nullopt;
  script.on_cancel = [](std::string_view nonce) { return std::vector<std::string>{failed_line(nonce, "CANCELLED")}; };
  ScriptedLauncher launcher(script);
  EXPECT_EQ(failure_of(session.run(launcher)), WorkerFailure::Cancelled);
  // The flag stays set until the session ends, so a count of one shows that the cancel is not
  // repeated while the acknowledgement is awaited.
  const auto lines = launcher.last()->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("\"kind\":\"cancel\"") != std::string::npos; }),
            1);
}

// The worker answers neither the cancel nor the termination. The session must not report a plain
// failure while the process lives: it returns the worker itself, together with the failure that
// would have been reported.
TEST(WorkerSession, AWorkerThatIgnoresTerminationIsHandedBackHeld) {
  Session session;
  WorkerScript script = replying([&](std::string_view nonce) {
    session.stop->store(true);
    return std::vector<std::string>{started_line(nonce), executing_line(nonce)};
  });
  script.end_after_execute = false;
  script.exit_after_execute = std::nullopt;
  script.ignore_terminate = true;
  ScriptedLauncher launcher(script);
  WorkerOutcome outcome = session.run(launcher);
  ASSERT_TRUE(std::holds_alternative<HeldWorker>(outcome));
  EXPECT_EQ(std::get<HeldWorker>(outcome).failure, WorkerFailure::Cancelled);
  EXPECT_GE(launcher.last()->terminations(), 1);
  EXPECT_FALSE(launcher.last()->gone());
  launcher.last()->exit_with(0);  // let the reader thread go
}

TEST(WorkerSession, FailuresBeforeAndAtTheStart) {
  {
    SCOPED_TRACE("10,001 entries: nothing is started");
    Session session;
    // One entry above the 10,000 that the request queue test accepts.
    session.entries = testing::many_entries(10001);
    ScriptedLauncher launcher({});
    EXPECT_EQ(failure_of(session.run(launcher)), WorkerFailure::ProtocolViolation);
    EXPECT_EQ(launcher.launches(), 0);
  }
  {
    SCOPED_TRACE("the program cannot be started");
    Session session;
    ScriptedLauncher launcher({});
    launcher.refuse = true;
    EXPECT_EQ(failure_of(session.run(launcher)), WorkerFailure::StartFailed);
  }
  {
    SCOPED_TRACE("no thread for the reader: the started worker is killed");
    Session session;
    WorkerScript script;
    script.end_after_execute = false;
    ScriptedLauncher launcher(script);
    // This starter refuses without calling the function it is given. The worker has already been
    // launched by then, so the session has to end it before returning.
    EXPECT_EQ(failure_of(session.run(launcher, [](std::size_t, std::function<void()>) { return false; })),
              WorkerFailure::StartFailed);
    EXPECT_TRUE(launcher.last()->gone());
  }
  {
    SCOPED_TRACE("a frame whose line passes 65,536 bytes");
    Session session;
    // A single entry cannot be divided among frames, so one with a reference of 70,000 bytes can
    // never fit a line. Unlike the surplus of entries above, this is found with a worker already
    // launched, which must then be gone.
    session.entries = testing::many_entries(1, 70000);
    ScriptedLauncher launcher({});
    EXPECT_EQ(failure_of(session.run(launcher)), WorkerFailure::ProtocolViolation);
    EXPECT_TRUE(launcher.last()->gone());
  }
}

// Start and execute always take a line each, so the entries frames number two fewer than the
// lines. In the last case 200 references of 512 bytes make 102,400 bytes, too many for one line;
// with the other members of each entry they fill three frames, hence five lines.
TEST(RequestQueue, SplitsEntriesByCountAndBytesWithinTheBudget) {
  const auto m = testing::manifest("run-AAAAAAAAAAAAAAAAAAAAAAA1");
  const std::string nonce(48, 'a');
  struct Case {
    std::size_t count;
    std::size_t reference_bytes;
    std::optional<std::size_t> lines;  // none: refused
  } cases[] = {
      {0, 0, 2},        // start, execute
      {201, 0, 4},      // start, 200, 1, execute
      {10000, 0, 52},   // start, 50 x 200, execute
      {200, 512, 5},    // long references: cut by bytes, not by count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " entries, references of " << c.reference_bytes);
    const auto entries = testing::many_entries(c.count, c.reference_bytes);
    auto queue = build_request_queue(nonce, m, entries);
    ASSERT_EQ(queue.has_value(), c.lines.has_value());
    if (!queue) continue;
    EXPECT_EQ(queue->size(), *c.lines);
    // The limit is inclusive: a line of exactly 65,536 bytes is allowed.
    for (const auto& line : *queue) EXPECT_LE(line.size(), 65536u);
  }
}

}  // namespace
}  // namespace ledgrove::runs
