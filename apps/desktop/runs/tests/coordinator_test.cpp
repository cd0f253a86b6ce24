// The coordinator with scripted workers and services over a real workspace: start, commits,
// stop and reap, resume, the gate and the tray line, and the faults mended on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::runs {

// What the tests look at inside the coordinator's gate.
struct CoordinatorTestAccess {
  static bool exclusive(RunCoordinator& coordinator) {
    auto gate = coordinator.gate_->lock();
    return gate && (*gate)->exclusive;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::completed_replies;
using testing::executing_line;
using testing::failed_line;
using testing::started_line;
using testing::WorkerScript;

const std::expected<void, std::string> kDone;

WorkerScript completing() {
  WorkerScript script;
  script.on_execute = [](std::string_view nonce) {
    auto lines = completed_replies(nonce, testing::small_result(""));
    return lines;
  };
  return script;
}

// Completes with the result of the run whose id the "start" frame carried.
WorkerScript completing_for(std::string run_id) {
  WorkerScript script;
  script.on_execute = [run_id](std::string_view nonce) { return completed_replies(nonce, testing::small_result(run_id)); };
  return script;
}

// Says "executing" and then waits; answers a cancel when `answer_cancel`.
WorkerScript stalling(bool answer_cancel, bool ignore_terminate = false) {
  WorkerScript script;
  script.on_execute = [](std::string_view nonce) {
    return std::vector<std::string>{started_line(nonce), executing_line(nonce)};
  };
  script.end_after_execute = false;
  script.exit_after_execute = std::nullopt;
  if (answer_cancel) {
    script.on_cancel = [](std::string_view nonce) { return std::vector<std::string>{failed_line(nonce, "CANCELLED")}; };
  }
  script.ignore_terminate = ignore_terminate;
  return script;
}

struct Fixture {
  explicit Fixture(WorkerScript script, CoordinatorOptions options = {}) {
    launcher = std::make_shared<testing::ScriptedLauncher>(std::move(script));
    services = std::make_shared<testing::FakeServices>(workspace.vault());
    options.launcher = launcher;
    options.worker = "/nonexistent/ledgrove-worker";
    if (options.limits.exit_grace == 10s) options.limits.exit_grace = 300ms;
    coordinator = RunCoordinator::create(workspace.vault(), services, std::move(options));
  }
  // The coordinator goes first: it stops what still runs and joins its threads on the way, so
  // nothing of it outlives the workspace.
  ~Fixture() {
    const std::weak_ptr<RunCoordinator> held = coordinator;
    coordinator.reset();
    EXPECT_TRUE(held.expired());
  }
  vault::RunSnapshot load(std::string_view run_id) {
    auto snapshot = vault::load_run_snapshot(*workspace.vault(), run_id);
    EXPECT_TRUE(snapshot);
    return snapshot ? *snapshot : vault::RunSnapshot{};
  }
  std::vector<vault::ControlEvent> journal(std::string_view run_id, std::int64_t generation = 1) {
    auto events = vault::read_control_journal(*workspace.vault(), run_id, generation, 1024);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<vault::ControlEvent>{};
  }
  // Waits for the coordinator's threads to be over, then whether the run has ended.
  bool ended(std::string_view run_id) {
    coordinator->join_run_threads();
    return coordinator->live_run_ids().empty() && load(run_id).state != vault::StoredRunState::Running;
  }

  testing::Workspace workspace;
  std::shared_ptr<testing::ScriptedLauncher> launcher;
  std::shared_ptr<testing::FakeServices> services;
  std::shared_ptr<RunCoordinator> coordinator;
};

// A start committed by hand, as a start driver whose run thread has not run yet.
void start_by_hand(Fixture& f, const RunContext& context) {
  auto registration = f.coordinator->hold_run_lease(context);
  ASSERT_TRUE(registration);
  auto start = f.coordinator->build_start_snapshot(context, f.load(context.run_id));
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.coordinator->commit_state_transition(start->snapshot, start->event));
  (void)registration->take_worker_ticket();
}

TEST(RunStart, APreparedRunCompletesWithItsCommitmentAndEvents) {
  const std::string id = testing::run_id(1);
  Fixture f(completing_for(id));
  f.workspace.prepare(id);
  std::vector<std::string> statuses;
  std::vector<std::string> ended;
  f.coordinator->install_terminal_run_hook([&](std::string_view run) { ended.emplace_back(run); });
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));

  const auto snapshot = f.load(id);
  EXPECT_EQ(snapshot.state, vault::StoredRunState::Completed);
  ASSERT_TRUE(snapshot.result);
  EXPECT_EQ(*snapshot.result, testing::small_result(id));
  const auto events = f.journal(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, contracts::RunEventKind::Started);
  EXPECT_EQ(events[0].sequence, 0u);
  EXPECT_EQ(events[1].kind, contracts::RunEventKind::Completed);
  EXPECT_EQ(events[1].sequence, 1u);
  EXPECT_EQ(events[1].result_commitment, contracts::compute_result_commitment(testing::small_result(id)).value());
  ASSERT_EQ(snapshot.outbox.size(), 2u);
  EXPECT_EQ(snapshot.outbox[0].event_id, "control-" + id + "-1-0");
  EXPECT_EQ(snapshot.outbox[1].kind, "run-completed");
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(f.coordinator->run_status_text(), "Status: sem execução ativa");
  EXPECT_EQ(f.coordinator->get_run_status(id), RunState::Completed);
  // The lease went with the entry.
  EXPECT_TRUE(f.workspace.vault()->acquire_run_lease(id));
}

TEST(RunStart, RefusalsLeaveThePreparedRunUntouched) {
  Fixture f(completing_for(testing::run_id(2)));
  const std::string id = testing::run_id(2);
  f.workspace.prepare(id);
  EXPECT_EQ(f.coordinator->start_run("run_bad"), std::unexpected(std::string("INVALID_RUN_ID")));
  EXPECT_EQ(f.coordinator->start_run(std::string(129, 'a')), std::unexpected(std::string("INVALID_RUN_ID")));
  EXPECT_EQ(f.coordinator->start_run(testing::run_id(999)),
            std::unexpected(std::string("RUN_START_PERSISTENCE_FAILED")));
  {
    auto guard = f.coordinator->quiesce_runs();
    ASSERT_TRUE(guard);
    EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_BUSY")));
  }
  {
    auto lease = f.workspace.vault()->acquire_run_lease(id);
    ASSERT_TRUE(lease);
    EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_BUSY")));
  }
  f.services->sign_in("user-2", "99ZZZ999");
  EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("ROOT_MISMATCH")));
  f.services->sign_out();
  EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("SESSION_REQUIRED")));
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Prepared);
  EXPECT_EQ(f.launcher->launches(), 0);
  f.services->sign_in("user-1");
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_START_STATE_INVALID")));
}

TEST(RunStart, ARunAlreadyLiveIsBusyBeforeTheStoreIsRead) {
  Fixture f(stalling(true));
  // An entry for a run the store does not know: read first, the store would answer
  // "RUN_START_PERSISTENCE_FAILED".
  const std::string unknown = testing::run_id(990);
  {
    auto registered = f.coordinator->register_live_run({unknown, std::string(testing::kRoot), 1}, vault::RunLease{});
    ASSERT_TRUE(registered);
    EXPECT_EQ(f.coordinator->start_run(unknown), std::unexpected(std::string("RUN_BUSY")));
  }
  EXPECT_EQ(f.coordinator->start_run(unknown), std::unexpected(std::string("RUN_START_PERSISTENCE_FAILED")));

  // A run that is live: a second start changes nothing and launches no second worker.
  const std::string id = testing::run_id(20);
  f.workspace.prepare(id);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  const auto before = f.load(id);
  EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_BUSY")));
  EXPECT_EQ(f.load(id).store_version, before.store_version);
  EXPECT_EQ(f.journal(id).size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_BUSY")));
  EXPECT_EQ(f.launcher->launches(), 1);
  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
}

// Two starts of one run at once: the later waits while the earlier is under way and then finds
// the run as the earlier left it, so one worker runs it; a start of another run meanwhile does not
// wait, and the run it starts keeps the others from starting while it is live.
TEST(RunStart, AStartWaitsForAnotherStartOfTheSameRunButNotOfAnother) {
  Fixture f(stalling(true));
  const std::string id = testing::run_id(21);
  const std::string other = testing::run_id(22);
  f.workspace.prepare(id);
  f.workspace.prepare(other);
  // The first start of `id` stops at its first session read, past its look at the live-run table
  // and before its coordinator entry and the run's lease.
  const auto paused_first = [&](std::promise<void>& reached, std::shared_future<void> gone) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    f.services->on_session_read([&reached, gone, armed] {
      if (!armed->exchange(false)) return;
      reached.set_value();
      gone.wait();
    });
    return std::async(std::launch::async, [&] { return f.coordinator->start_run_driver(id); });
  };

  {
    std::promise<void> reached;
    std::promise<void> go;
    auto first = paused_first(reached, go.get_future().share());
    ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] { return f.coordinator->start_run_driver(id); });
    auto another = std::async(std::launch::async, [&] { return f.coordinator->start_run_driver(other); });
    EXPECT_EQ(another.wait_for(20s), std::future_status::ready) << "the start of another run waited";
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second start did not wait";
    go.set_value();
    EXPECT_EQ(another.get(), RunState::Running);
    // `other` is live now: both starts of `id` are refused, and `id` is left as it was.
    EXPECT_EQ(first.get(), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_EQ(second.get(), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_TRUE(f.journal(id).empty());
    EXPECT_EQ(f.load(id).state, vault::StoredRunState::Prepared);
    ASSERT_TRUE(testing::eventually([&] { return f.launcher->launches() == 1; }));
    EXPECT_EQ(f.coordinator->stop_local_run(other), kDone);
    f.coordinator->join_run_threads();
  }

  std::promise<void> reached;
  std::promise<void> go;
  auto first = paused_first(reached, go.get_future().share());
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { return f.coordinator->start_run_driver(id); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second start did not wait";
  go.set_value();
  EXPECT_EQ(first.get(), RunState::Running);
  EXPECT_EQ(second.get(), std::unexpected(std::string("RUN_BUSY")));
  EXPECT_EQ(f.journal(id).size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->launches() == 2; }));
  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
}

// One run at a time: while another run is live, whatever it is doing, a start is refused before
// it writes anything or starts a worker. The refused run stays "prepared" with its inputs, and
// starts and completes once the other has left the live-run table.
TEST(RunStart, AnotherLiveRunRefusesTheStartAndLeavesTheRunPreparedForLater) {
  const std::string id = testing::run_id(40);
  const std::string other = testing::run_id(41);
  const RunContext other_context{other, std::string(testing::kRoot), 1};
  const auto worker_executing = [](Fixture& f) {
    return testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; });
  };
  struct Case {
    std::string_view what;
    std::string_view tray;
    // Makes `other` live and answers what ends it (and takes it out of the table).
    std::function<std::function<void()>(Fixture&)> live;
  };
  const Case cases[] = {
      {"running", "Status: execução em andamento",
       [&](Fixture& f) -> std::function<void()> {
         f.launcher->push_script(stalling(true));
         EXPECT_EQ(f.coordinator->start_run(other), RunState::Running);
         EXPECT_TRUE(worker_executing(f));
         return [&f, &other] { EXPECT_EQ(f.coordinator->stop_local_run(other), kDone); };
       }},
      {"its start under way, not yet handed to its thread", "Status: execução em andamento",
       [&](Fixture& f) -> std::function<void()> {
         auto registration = std::make_shared<RunResult<LiveRunRegistration>>(f.coordinator->hold_run_lease(other_context));
         EXPECT_TRUE(*registration);
         return [registration]() mutable { registration.reset(); };
       }},
      {"its end not yet committed", "Status: finalização local pendente",
       [&](Fixture& f) -> std::function<void()> {
         start_by_hand(f, other_context);
         // A result of another run fails its check: kept, not committed.
         EXPECT_EQ(f.coordinator->finish_worker_run(
                       other_context, *worker::CommittedResult::of(testing::small_result(testing::run_id(42)))),
                   std::unexpected(RunFault::TerminalPending));
         return [&f, &other, &other_context] {
           if (auto table = f.coordinator->live_runs()->lock()) {
             (*table)->at(other).pending = KeptOutcome(*worker::CommittedResult::of(testing::small_result(other)));
           }
           EXPECT_EQ(f.coordinator->reap_live_run(other_context), RunState::Completed);
         };
       }},
      {"stopped, its worker not yet gone", "Status: aguardando encerramento do worker",
       [&](Fixture& f) -> std::function<void()> {
         start_by_hand(f, other_context);
         auto child = std::make_shared<testing::ScriptedChild>(WorkerScript{});
         EXPECT_TRUE(f.coordinator->finish_worker_run(other_context, HeldWorker{WorkerFailure::Cancelled, child}));
         return [&f, &other_context, child] {
           child->exit_with(0);
           EXPECT_EQ(f.coordinator->reap_live_run(other_context), RunState::Cancelled);
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(completing_for(id));
    f.workspace.prepare(id);
    f.workspace.prepare(other);
    const auto end_other = c.live(f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(f.coordinator->run_status_text(), c.tray);
    const int launches = f.launcher->launches();
    const auto before = f.load(id);

    EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_EQ(f.coordinator->start_run(id), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_EQ(f.coordinator->get_run_status(id), RunState::Prepared);
    const auto after = f.load(id);
    EXPECT_EQ(after.state, vault::StoredRunState::Prepared);
    EXPECT_EQ(after.store_version, before.store_version);
    EXPECT_TRUE(f.journal(id).empty());
    EXPECT_EQ(after.outbox.size(), before.outbox.size());
    EXPECT_EQ(f.launcher->launches(), launches) << "a worker was started for the refused run";
    EXPECT_EQ(f.coordinator->live_run_ids(), std::vector<std::string>{other});
    // Nothing of the refused run was let go: its inputs stay bound and its lease is free.
    const auto released = f.services->released();
    EXPECT_TRUE(std::ranges::find(released, id) == released.end());
    EXPECT_TRUE(f.workspace.vault()->acquire_run_lease(id));

    end_other();
    f.coordinator->join_run_threads();
    ASSERT_TRUE(f.coordinator->live_run_ids().empty());
    ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
    ASSERT_TRUE(f.ended(id));
    EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
    EXPECT_EQ(f.journal(id).size(), 2u);
  }
}

// A run whose end is committed keeps no other from starting while its thread still lets go of its
// entry: a script that has read "completed" may create its next run at once.
TEST(RunStart, ARunWhoseEndIsCommittedKeepsNoOtherFromStarting) {
  const std::string first = testing::run_id(45);
  const std::string next = testing::run_id(46);
  Fixture f(completing_for(next));
  f.launcher->push_script(completing_for(first));
  f.workspace.prepare(first);
  f.workspace.prepare(next);
  std::atomic<int> calls{0};
  bool still_in_table = false;
  std::optional<std::expected<RunState, std::string>> started;
  // Called on the first run's thread after its completing commit, before it leaves the table.
  f.coordinator->install_completed_run_hook([&](const auto&) {
    if (calls.fetch_add(1) != 0) return;
    const auto live = f.coordinator->live_run_ids();
    still_in_table = std::ranges::find(live, first) != live.end();
    EXPECT_EQ(f.coordinator->get_run_status(first), RunState::Completed);
    started = f.coordinator->start_run(next);
  });
  ASSERT_EQ(f.coordinator->start_run(first), RunState::Running);
  ASSERT_TRUE(f.ended(first));
  ASSERT_TRUE(f.ended(next));
  EXPECT_TRUE(still_in_table);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, RunState::Running);
  EXPECT_EQ(f.load(first).state, vault::StoredRunState::Completed);
  EXPECT_EQ(f.load(next).state, vault::StoredRunState::Completed);
}

// A backup (or restore, or update install) asked for once a run's end is committed, while the
// run's thread still holds its place, waits for the thread to let go and then holds the runs
// still; a run still live refuses it at once.
TEST(CoordinatorGate, AQuiesceWaitsForAnEndedRunToLetGoAndRefusesALiveOne) {
  const std::string id = testing::run_id(47);
  Fixture f(completing_for(id));
  f.workspace.prepare(id);
  std::atomic<int> calls{0};
  std::future<bool> quiesced;
  bool waited_in_table = false;
  // Called on the run's thread after its completing commit, before it leaves the table.
  f.coordinator->install_completed_run_hook([&](const auto&) {
    if (calls.fetch_add(1) != 0) return;
    quiesced = std::async(std::launch::async, [&] { return f.coordinator->quiesce_runs().has_value(); });
    // The quiesce has begun once it holds starts off: it is looking at the run still here.
    waited_in_table = testing::eventually([&] { return CoordinatorTestAccess::exclusive(*f.coordinator); }) &&
                      !f.coordinator->live_run_ids().empty();
  });
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  EXPECT_TRUE(waited_in_table);
  ASSERT_TRUE(quiesced.valid());
  EXPECT_TRUE(quiesced.get()) << "refused while the ended run let go of its place";

  const std::string live = testing::run_id(48);
  f.launcher->push_script(stalling(true));
  f.workspace.prepare(live);
  ASSERT_EQ(f.coordinator->start_run(live), RunState::Running);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.coordinator->quiesce_runs());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kEndedRunLetGoLimit) << "a live run was waited for";
  EXPECT_EQ(f.coordinator->stop_and_reap_active_run(), std::nullopt);
}

// Two starts of different runs at once, each past the look at the live-run table before the
// other registered: the one that takes its lease first runs, the other is refused and stays
// "prepared", whether it was held before its coordinator entry or after it.
TEST(RunStart, TwoStartsOfDifferentRunsAtOnceRunOneAndRefuseTheOther) {
  struct Case {
    std::string_view where;
    int session_read;  // the start's session reads: before its entry (1, 2) and after it (3)
  };
  const Case cases[] = {{"before its entry", 1}, {"after its entry, before its lease", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string id = testing::run_id(43);
    const std::string other = testing::run_id(44);
    Fixture f(stalling(true));
    f.workspace.prepare(id);
    f.workspace.prepare(other);
    std::promise<void> reached;
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::atomic<int> reads{0};
    f.services->on_session_read([&] {
      if (reads.fetch_add(1) + 1 != c.session_read) return;
      reached.set_value();
      gone.wait();
    });
    auto held = std::async(std::launch::async, [&] { return f.coordinator->start_run_driver(id); });
    ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.coordinator->start_run_driver(other), RunState::Running);
    go.set_value();
    EXPECT_EQ(held.get(), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_EQ(f.load(id).state, vault::StoredRunState::Prepared);
    EXPECT_TRUE(f.journal(id).empty());
    EXPECT_TRUE(f.workspace.vault()->acquire_run_lease(id)) << "the refused start kept the run's lease";
    ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
    EXPECT_EQ(f.launcher->launches(), 1);
    EXPECT_EQ(f.coordinator->stop_local_run(other), kDone);
  }
}

TEST(RunStart, ARefusedRunThreadEndsTheRunAsFailedAndFreesIt) {
  CoordinatorOptions options;
  options.owned_threads = [](std::size_t, std::function<void()>) { return std::optional<JoinableThread>(); };
  Fixture f(completing(), std::move(options));
  const std::string id = testing::run_id(3);
  f.workspace.prepare(id);
  EXPECT_EQ(f.coordinator->start_run(id), RunState::Failed);
  const auto snapshot = f.load(id);
  EXPECT_EQ(snapshot.state, vault::StoredRunState::Failed);
  ASSERT_TRUE(snapshot.checkpoint);
  EXPECT_EQ(snapshot.checkpoint->label, "worker-failed");
  EXPECT_TRUE(f.coordinator->live_run_ids().empty());
  EXPECT_TRUE(f.coordinator->is_idle());
  EXPECT_TRUE(f.workspace.vault()->acquire_run_lease(id));
  EXPECT_TRUE(f.coordinator->quiesce_runs());
  EXPECT_EQ(f.launcher->launches(), 0);
}

TEST(RunStart, AWorkerBreakingTheProtocolFailsTheRunAndCommitsNoResult) {
  WorkerScript script;
  script.on_execute = [](std::string_view nonce) {
    auto lines = completed_replies(nonce, testing::small_result(testing::run_id(4)));
    lines[2].replace(lines[2].find("\"pageCount\":6"), 13, "\"pageCount\":0");
    return lines;
  };
  Fixture f(script);
  const std::string id = testing::run_id(4);
  f.workspace.prepare(id);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  const auto snapshot = f.load(id);
  EXPECT_EQ(snapshot.state, vault::StoredRunState::Failed);
  EXPECT_FALSE(snapshot.result);
  EXPECT_EQ(snapshot.checkpoint, (vault::RunCheckpoint{"worker-failed", 1}));
  EXPECT_TRUE(f.launcher->last()->gone());
}

TEST(RunStop, AStopCancelsTheRunAndReleasesItsInputs) {
  Fixture f(stalling(true));
  const std::string id = testing::run_id(5);
  f.workspace.prepare(id);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  EXPECT_EQ(f.coordinator->run_status_text(), "Status: execução em andamento");
  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
  const auto snapshot = f.load(id);
  EXPECT_EQ(snapshot.state, vault::StoredRunState::Cancelled);
  EXPECT_EQ(snapshot.checkpoint, (vault::RunCheckpoint{"worker-cancelled", 1}));
  // The run's end gives its inputs up, and the stop once more (by then nothing is left).
  f.coordinator->join_run_threads();
  EXPECT_EQ(f.services->released(), (std::vector<std::string>{id, id}));
  const auto events = f.journal(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, contracts::RunEventKind::Stopped);
  EXPECT_FALSE(events[1].acknowledged_sequence);
}

TEST(RunStop, ALiveRunOfAnotherRootIsNotTouched) {
  Fixture f(stalling(true));
  auto& c = *f.coordinator;
  // Live here for another company (its start was made under that company's session); the
  // local-read identity is this company's. The run is not in this workspace's store either, so
  // an answer from the not-live path would be "RUN_STOP_PERSISTENCE_FAILED".
  const std::string id = testing::run_id(21);
  auto registered = c.register_live_run({id, "99ZZZ999", 1}, vault::RunLease{});
  ASSERT_TRUE(registered);
  EXPECT_EQ(c.stop_local_run(id), std::unexpected(std::string("LOCAL_READ_ROOT_MISMATCH")));
  if (auto table = c.live_runs()->lock()) {
    ASSERT_TRUE((*table)->contains(id));
    EXPECT_FALSE((*table)->at(id).stop->load()) << "the stop flag of another root's run was set";
  }
  EXPECT_TRUE(f.services->released().empty());
  EXPECT_TRUE(f.services->posts().empty());
}

TEST(RunStop, AParkedWorkerIsReapedLaterAndItsOutcomeCommitted) {
  CoordinatorOptions options;
  options.stop_wait = 100ms;
  Fixture f(stalling(false, true), std::move(options));
  const std::string id = testing::run_id(6);
  f.workspace.prepare(id);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  EXPECT_EQ(f.coordinator->stop_local_run(id), std::unexpected(std::string("RUN_STOP_REAP_PENDING")));
  // The cancel deadline and the exit grace pass; the worker is still there, so it is parked.
  ASSERT_TRUE(testing::eventually([&] {
    return f.coordinator->run_status_text() == "Status: aguardando encerramento do worker";
  }));
  EXPECT_EQ(f.coordinator->get_run_status(id), RunState::FinalizationPending);
  EXPECT_EQ(f.coordinator->stop_local_run(id), std::unexpected(std::string("RUN_STOP_REAP_PENDING")));
  EXPECT_EQ(f.coordinator->resume_local_run(id), std::unexpected(std::string("RUN_RESUME_BUSY")));
  f.launcher->last()->exit_with(0);
  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Cancelled);
  EXPECT_EQ(f.coordinator->run_status_text(), "Status: sem execução ativa");
}

// A worker that never answers the cancel and then goes (exit status 0, output ended, nothing
// written): the run's end follows from where its thread was when the worker went. Once the thread
// has given up waiting for the answer, the run is cancelled whether the thread itself sees the
// worker go or a later stop reaps the parked worker. A worker that ends its output while the
// thread still waits for the answer has failed the session, and the run fails.
TEST(RunStop, AWorkerThatNeverAnswersTheCancelEndsTheRunByWhereItsThreadWas) {
  enum class Goes { WhenTerminated, AfterBeingParked, BeforeTheThreadGivesUp };
  struct Case {
    const char* name;
    Goes goes;
    vault::StoredRunState state;
    const char* checkpoint;
  };
  const Case cases[] = {
      {"when its thread terminates it", Goes::WhenTerminated, vault::StoredRunState::Cancelled, "worker-cancelled"},
      {"after its thread parked it", Goes::AfterBeingParked, vault::StoredRunState::Cancelled, "worker-cancelled"},
      {"while its thread waits for the answer", Goes::BeforeTheThreadGivesUp, vault::StoredRunState::Failed,
       "worker-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerScript script = stalling(false, c.goes == Goes::AfterBeingParked);
    CoordinatorOptions options;
    // The stop waits for the thread's end, except where the worker outlives it on purpose.
    options.stop_wait = c.goes == Goes::AfterBeingParked ? 100ms : 60s;
    if (c.goes == Goes::BeforeTheThreadGivesUp) {
      // The worker leaves as the cancel reaches it, long before its thread would stop waiting.
      script.on_cancel = [](std::string_view) { return std::vector<std::string>{}; };
      options.limits.exit_grace = 60s;
    }
    Fixture f(std::move(script), std::move(options));
    const std::string id = testing::run_id(8);
    f.workspace.prepare(id);
    ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
    ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
    const auto worker = f.launcher->last();
    if (c.goes == Goes::AfterBeingParked) {
      EXPECT_EQ(f.coordinator->stop_local_run(id), std::unexpected(std::string("RUN_STOP_REAP_PENDING")));
      ASSERT_TRUE(testing::eventually([&] {
        return f.coordinator->run_status_text() == "Status: aguardando encerramento do worker";
      }));
      worker->exit_with(0);
      EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
    } else if (c.goes == Goes::WhenTerminated) {
      EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
    } else {
      // The run has ended failed under the stop: nothing is left to cancel.
      EXPECT_EQ(f.coordinator->stop_local_run(id), std::unexpected(std::string("RUN_STOP_STATE_INVALID")));
    }
    EXPECT_TRUE(f.ended(id));
    EXPECT_TRUE(worker->gone());
    const auto snapshot = f.load(id);
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.checkpoint, (vault::RunCheckpoint{c.checkpoint, 1}));
    const auto events = f.journal(id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, contracts::RunEventKind::Stopped);
  }
}

TEST(RunStop, StoppedRunsThatAreNotLive) {
  Fixture f(stalling(true));
  const std::string id = testing::run_id(7);
  f.workspace.prepare(id);
  EXPECT_EQ(f.coordinator->stop_local_run(id), std::unexpected(std::string("RUN_STOP_STATE_INVALID")));
  EXPECT_EQ(f.coordinator->stop_local_run(testing::run_id(998)),
            std::unexpected(std::string("RUN_STOP_PERSISTENCE_FAILED")));
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  ASSERT_TRUE(f.coordinator->stop_local_run(id));

  // Already cancelled, nobody signed in: the stop is done, its events wait.
  f.services->sign_out();
  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
  EXPECT_TRUE(f.services->posts().empty());
  // Signed in again: the stop delivers the run's events, oldest first.
  f.services->sign_in("user-1");
  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
  EXPECT_EQ(f.services->posts(), (std::vector<testing::FakeServices::Post>{{id, 1, 0}, {id, 1, 1}}));
  // The service unreachable: a not-live stop answers the session-and-service code.
  const std::string other = testing::run_id(8);
  f.workspace.prepare(other);
  ASSERT_EQ(f.coordinator->start_run(other), RunState::Running);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last()->lines().size() >= 3; }));
  ASSERT_TRUE(f.coordinator->stop_local_run(other));
  f.services->set_service_down(true);
  EXPECT_EQ(f.coordinator->stop_local_run(other), std::unexpected(std::string("CONTROL_UNAVAILABLE")));
}

// However a run ends, its inputs are given up with its end, once, and only once it has left the
// live-run table: nobody has to follow the run (read its status, stop it) for them to go back.
TEST(RunEnd, EveryEndGivesUpTheRunsInputsOnceItHasLeftTheTable) {
  const std::string id = testing::run_id(30);
  const RunContext context{id, std::string(testing::kRoot), 1};
  CoordinatorOptions refused_thread;
  refused_thread.owned_threads = [](std::size_t, std::function<void()>) { return std::optional<JoinableThread>(); };
  struct Case {
    std::string_view what;
    CoordinatorOptions options;
    vault::StoredRunState end;
    // Ends the run; `still_live` is called where the run is still in the table, with its end
    // not yet committed.
    std::function<void(Fixture&, const std::function<void()>& still_live)> run;
  };
  const Case cases[] = {
      {"completed", {}, vault::StoredRunState::Completed,
       [&](Fixture& f, const auto&) { ASSERT_EQ(f.coordinator->start_run(id), RunState::Running); }},
      {"the worker cannot be started", {}, vault::StoredRunState::Failed,
       [&](Fixture& f, const auto&) {
         f.launcher->refuse = true;
         ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
       }},
      {"the run thread is refused", refused_thread, vault::StoredRunState::Failed,
       [&](Fixture& f, const auto&) { ASSERT_EQ(f.coordinator->start_run(id), RunState::Failed); }},
      {"resumed after the program died", {}, vault::StoredRunState::Completed,
       [&](Fixture& f, const auto&) {
         auto start = f.coordinator->build_start_snapshot(context, f.load(id));
         ASSERT_TRUE(start);
         ASSERT_TRUE(f.coordinator->commit_state_transition(start->snapshot, start->event));
         ASSERT_EQ(f.coordinator->resume_local_run(id), RunState::Running);
       }},
      {"its finalization pending, then committed by a reap", {}, vault::StoredRunState::Completed,
       [&](Fixture& f, const auto& still_live) {
         start_by_hand(f, context);
         ASSERT_EQ(f.coordinator->finish_worker_run(
                       context, *worker::CommittedResult::of(testing::small_result(testing::run_id(31)))),
                   std::unexpected(RunFault::TerminalPending));
         still_live();
         if (auto table = f.coordinator->live_runs()->lock()) {
           (*table)->at(id).pending = KeptOutcome(*worker::CommittedResult::of(testing::small_result(id)));
         }
         ASSERT_EQ(f.coordinator->reap_live_run(context), RunState::Completed);
       }},
      {"its worker parked, then reaped", {}, vault::StoredRunState::Failed,
       [&](Fixture& f, const auto& still_live) {
         start_by_hand(f, context);
         auto child = std::make_shared<testing::ScriptedChild>(WorkerScript{});
         ASSERT_TRUE(f.coordinator->finish_worker_run(context, HeldWorker{WorkerFailure::TimedOut, child}));
         f.coordinator->notify_run_ended(id);  // as the run thread does after parking
         EXPECT_EQ(f.coordinator->reap_live_run(context), std::unexpected(RunFault::ReapPending));
         still_live();
         child->exit_with(0);
         ASSERT_EQ(f.coordinator->reap_live_run(context), RunState::Failed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(completing_for(id), c.options);
    f.workspace.prepare(id);
    std::atomic<int> while_live{0};
    f.services->on_release([&](std::string_view run) {
      const auto live = f.coordinator->live_run_ids();
      if (std::find(live.begin(), live.end(), run) != live.end()) while_live += 1;
    });
    c.run(f, [&] { EXPECT_TRUE(f.services->released().empty()) << "given up before the run ended"; });
    f.coordinator->join_run_threads();
    EXPECT_TRUE(f.coordinator->live_run_ids().empty());
    EXPECT_EQ(f.load(id).state, c.end);
    EXPECT_EQ(f.services->released(), std::vector<std::string>{id});
    EXPECT_EQ(while_live.load(), 0) << "given up while the run was still in the table";
  }
}

TEST(RunFinalization, AnOutcomeForARunAlreadyEndedIsDiscarded) {
  Fixture f(completing());
  const std::string id = testing::run_id(9);
  f.workspace.prepare(id);
  auto& c = *f.coordinator;
  const RunContext context{id, std::string(testing::kRoot), 1};
  // Start the run by hand, as a start driver whose thread has not run yet.
  auto registration = c.hold_run_lease(context);
  ASSERT_TRUE(registration);
  auto start = c.build_start_snapshot(context, f.load(id));
  ASSERT_TRUE(start);
  ASSERT_TRUE(c.commit_state_transition(start->snapshot, start->event));
  (void)registration->take_worker_ticket();
  ASSERT_TRUE(c.finalize_run(context, WorkerFailure::Cancelled));
  // A second outcome for the same run (a reap racing the run thread) finds it "cancelled".
  auto again = c.register_live_run(context, vault::RunLease{});
  ASSERT_TRUE(again);
  (void)again->take_worker_ticket();
  EXPECT_EQ(c.finalize_run(context, WorkerFailure::ProtocolViolation), std::unexpected(RunFault::StateInvalid));
  EXPECT_TRUE(c.live_run_ids().empty());
  EXPECT_EQ(c.run_status_text(), "Status: sem execução ativa");
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Cancelled);
}

// Two finalizations of one run (two reaps of a kept outcome, say): the second finds the run
// ended and drops its place before the first has removed it. The first committed the end, so it
// is the one that reports it.
TEST(RunFinalization, TheEndIsReportedByTheFinalizationThatCommittedIt) {
  const std::string id = testing::run_id(32);
  Fixture f(completing_for(id));
  f.workspace.prepare(id);
  auto& c = *f.coordinator;
  std::optional<RunStatus> second;
  c.install_completed_run_hook([&](const std::shared_ptr<const vault::MarkedRun>&) {
    second = c.finalize_run({id, std::string(testing::kRoot), 1}, WorkerFailure::Cancelled);
  });
  std::vector<std::string> ended;
  c.install_terminal_run_hook([&](std::string_view run) { ended.emplace_back(run); });
  ASSERT_EQ(c.start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  EXPECT_EQ(second, RunStatus(std::unexpected(RunFault::StateInvalid)));
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
  EXPECT_EQ(ended, std::vector<std::string>{id});
  EXPECT_EQ(f.services->released(), std::vector<std::string>{id});
}

TEST(RunFinalization, AnUnwantedWorkerIsKilledAndReapedBeforeItsHandlesGo) {
  Fixture f(completing());
  auto child = std::make_shared<testing::ScriptedChild>(WorkerScript{});
  const RunContext context{testing::run_id(10), std::string(testing::kRoot), 1};
  EXPECT_EQ(f.coordinator->finish_worker_run(context, HeldWorker{WorkerFailure::TimedOut, child}),
            std::unexpected(RunFault::StateInvalid));
  EXPECT_EQ(child->terminations(), 1);
  EXPECT_TRUE(child->gone());
}

TEST(RunFinalization, AFailedCommitKeepsTheOutcomeForALaterStop) {
  Fixture f(completing());
  const std::string id = testing::run_id(11);
  f.workspace.prepare(id);
  auto& c = *f.coordinator;
  const RunContext context{id, std::string(testing::kRoot), 1};
  auto registration = c.hold_run_lease(context);
  ASSERT_TRUE(registration);
  auto start = c.build_start_snapshot(context, f.load(id));
  ASSERT_TRUE(start);
  ASSERT_TRUE(c.commit_state_transition(start->snapshot, start->event));
  (void)registration->take_worker_ticket();
  // A result of another run fails its check: kept, not committed.
  EXPECT_EQ(c.finish_worker_run(context, *worker::CommittedResult::of(testing::small_result(testing::run_id(12)))),
            std::unexpected(RunFault::TerminalPending));
  EXPECT_EQ(c.run_status_text(), "Status: finalização local pendente");
  EXPECT_EQ(c.get_run_status(id), RunState::FinalizationPending);
  EXPECT_EQ(c.stop_local_run(id), std::unexpected(std::string("RUN_STOP_TERMINAL_PENDING")));
  // Mend the kept outcome as a later reap would find it.
  if (auto table = c.live_runs()->lock()) (*table)->at(id).pending = KeptOutcome(*worker::CommittedResult::of(testing::small_result(id)));
  EXPECT_EQ(c.stop_local_run(id), kDone);
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
}

// The end of a run is committed from what its start committed only while the store holds
// exactly that; a run that moved on behind the coordinator's back is read back and ends from
// what is stored.
TEST(RunFinalization, ARunChangedWhileRunningEndsFromWhatIsStored) {
  Fixture f(stalling(true));
  const std::string id = testing::run_id(14);
  f.workspace.prepare(id);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  vault::RunSnapshot moved = f.load(id);
  ASSERT_EQ(moved.state, vault::StoredRunState::Running);
  const std::uint64_t started_version = moved.store_version;
  moved.store_version += 1;
  moved.checkpoint = vault::RunCheckpoint{"behind-the-back", 0};
  ASSERT_TRUE(vault::commit_result_revision(*f.workspace.vault(), started_version, moved));

  EXPECT_EQ(f.coordinator->stop_local_run(id), kDone);
  const auto snapshot = f.load(id);
  EXPECT_EQ(snapshot.state, vault::StoredRunState::Cancelled);
  EXPECT_EQ(snapshot.store_version, started_version + 2);
  EXPECT_EQ(snapshot.checkpoint, (vault::RunCheckpoint{"worker-cancelled", 1}));
  ASSERT_EQ(f.journal(id).size(), 2u);
}

TEST(RunResume, AnInterruptedRunRunsAgainInItsGeneration) {
  const std::string id = testing::run_id(13);
  Fixture f(completing_for(id));
  f.workspace.prepare(id);
  // A start committed "running" and then the program died: no entry, the lease free.
  const RunContext context{id, std::string(testing::kRoot), 1};
  auto start = f.coordinator->build_start_snapshot(context, f.load(id));
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.coordinator->commit_state_transition(start->snapshot, start->event));
  EXPECT_EQ(f.coordinator->get_run_status(id), RunState::Running);
  EXPECT_EQ(f.coordinator->find_resume_sequence(context), 0u);

  EXPECT_EQ(f.coordinator->resume_local_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
  const auto events = f.journal(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, contracts::RunEventKind::Completed);
  // Nothing more to resume.
  EXPECT_EQ(f.coordinator->resume_local_run(id), RunState::Completed);
  EXPECT_EQ(f.coordinator->resume_local_run(testing::run_id(997)),
            std::unexpected(std::string("RUN_RESUME_PERSISTENCE_FAILED")));
  f.services->sign_out();
  EXPECT_EQ(f.coordinator->resume_local_run(id), std::unexpected(std::string("SESSION_REQUIRED")));
}

TEST(RunResume, ARunningRunWithoutAStartedEventCannotBeResumed) {
  Fixture f(completing());
  const std::string id = testing::run_id(22);
  f.workspace.prepare(id);
  // Stored as "running" with no control event: there is no generation to resume in.
  auto snapshot = f.load(id);
  snapshot.state = vault::StoredRunState::Running;
  const std::uint64_t stored_version = snapshot.store_version++;
  ASSERT_TRUE(vault::commit_result_revision(*f.workspace.vault(), stored_version, snapshot));

  EXPECT_EQ(f.coordinator->resume_local_run(id), std::unexpected(std::string("RUN_RESUME_STATE_INVALID")));
  // Nothing changed and nothing is held: no entry, the lease free, no worker.
  EXPECT_TRUE(f.coordinator->live_run_ids().empty());
  EXPECT_TRUE(f.workspace.vault()->acquire_run_lease(id));
  EXPECT_EQ(f.launcher->launches(), 0);
  EXPECT_EQ(f.load(id).store_version, snapshot.store_version);
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Running);
}

TEST(CoordinatorGate, StartsStopsQuiesceAndQuit) {
  Fixture f(stalling(true));
  auto& c = *f.coordinator;
  EXPECT_TRUE(c.is_idle());
  {
    auto entry = c.enter_coordinator();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(c.quiesce_runs());
    EXPECT_EQ(c.cancel_close_request(), 0);
  }
  const std::string id = testing::run_id(14);
  f.workspace.prepare(id);
  ASSERT_EQ(c.start_run(id), RunState::Running);
  EXPECT_FALSE(c.quiesce_runs());
  EXPECT_FALSE(c.request_quit_after_stop());
  EXPECT_EQ(c.run_status_text(), "Status: encerramento em andamento");
  f.workspace.prepare(testing::run_id(15));
  EXPECT_EQ(c.start_run(testing::run_id(15)), std::unexpected(std::string("RUN_BUSY")));
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  EXPECT_EQ(c.stop_and_reap_active_run(), std::nullopt);
  EXPECT_TRUE(c.request_quit_after_stop());
  EXPECT_EQ(c.cancel_close_request(), 255);
  EXPECT_TRUE(c.is_idle());
}

// A backup meets a delivery's entry, held for its reads and writes between two posts: it waits
// for that short hold instead of being refused, up to the ended-run bound; a hold that outlasts
// it, and a live run, refuse the backup, the live run at once. The updater's quiesce still
// refuses any held entry.
TEST(CoordinatorGate, ABackupWaitsForAShortHoldAndRefusesALiveRunAtOnce) {
  Fixture f(stalling(true));
  auto& c = *f.coordinator;
  {
    std::optional<CoordinatorEntry> held;
    held.emplace(*c.enter_coordinator());
    EXPECT_FALSE(c.quiesce_runs(QuiesceScope::Program));
    auto backup = std::async(std::launch::async, [&] { return c.quiesce_runs(QuiesceScope::Workspace).has_value(); });
    held.reset();
    EXPECT_TRUE(backup.get());
  }
  {
    auto entry = c.enter_coordinator();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(c.quiesce_runs(QuiesceScope::Workspace));
  }
  const std::string id = testing::run_id(16);
  f.workspace.prepare(id);
  ASSERT_EQ(c.start_run(id), RunState::Running);
  {
    auto entry = c.enter_coordinator();
    ASSERT_TRUE(entry);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.quiesce_runs(QuiesceScope::Workspace));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kEndedRunLetGoLimit);
  }
  ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
  EXPECT_EQ(c.stop_and_reap_active_run(), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return c.is_idle(); }));
  EXPECT_TRUE(c.quiesce_runs(QuiesceScope::Workspace));
}

// A quit that gave up takes its closing mark back even while another task holds an entry (a
// backup's or a synchronization's), so that nothing is left refusing until a restart; the mark
// an installer hand-off set stays.
TEST(CoordinatorGate, AWithdrawnQuitFreesStartsWhileAnEntryIsHeld) {
  Fixture f(completing_for(testing::run_id(18)));
  auto& c = *f.coordinator;
  const std::string id = testing::run_id(18);
  f.workspace.prepare(id);
  {
    auto entry = c.enter_coordinator();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(c.request_quit_after_stop());
    EXPECT_EQ(c.run_status_text(), "Status: encerramento em andamento");
    EXPECT_EQ(c.cancel_close_request(), 0);
    EXPECT_EQ(c.start_run(id), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_TRUE(c.withdraw_close_request());
    EXPECT_FALSE(c.is_closing());
    EXPECT_EQ(c.run_status_text(), "Status: sem execução ativa");
    ASSERT_EQ(c.start_run(id), RunState::Running);
  }
  ASSERT_TRUE(f.ended(id));
  EXPECT_TRUE(c.is_idle());
  EXPECT_TRUE(c.quiesce_runs());

  c.request_close();
  EXPECT_TRUE(c.withdraw_close_request());
  EXPECT_EQ(c.cancel_close_request(), 255);
  EXPECT_TRUE(c.is_closing()) << "the program is being replaced by its installer";
}

// No thread of the coordinator holds it, or its store, once its owner lets it go: a run thread
// still busy with its hooks after the run left the live-run table is joined, and one whose worker
// still works is stopped first.
TEST(RunThreads, NoneOutlivesTheCoordinator) {
  struct Case {
    const char* name;
    bool stalls;
    vault::StoredRunState after;
  };
  for (const Case& c : {Case{"ended, hooks still running", false, vault::StoredRunState::Completed},
                        Case{"worker still working", true, vault::StoredRunState::Cancelled}}) {
    SCOPED_TRACE(c.name);
    const std::string id = testing::run_id(19);
    Fixture f(c.stalls ? stalling(true) : completing_for(id));
    f.workspace.prepare(id);
    const long store_holders = f.workspace.vault().use_count() - 1;  // without the coordinator
    std::atomic<int> hooks{0};
    f.coordinator->install_terminal_run_hook([&hooks](std::string_view) {
      std::this_thread::sleep_for(300ms);
      hooks.fetch_add(1);
    });
    ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
    if (c.stalls) {
      ASSERT_TRUE(testing::eventually([&] { return f.launcher->last() && f.launcher->last()->lines().size() >= 3; }));
    } else {
      ASSERT_TRUE(testing::eventually([&] { return f.coordinator->live_run_ids().empty(); }));
    }
    const std::weak_ptr<RunCoordinator> held = f.coordinator;
    f.coordinator.reset();
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(f.workspace.vault().use_count(), store_holders);
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_EQ(f.load(id).state, c.after);
  }
}

TEST(CoordinatorTray, ParkedWorkersComeBeforePendingOutcomes) {
  Fixture f(completing());
  auto& c = *f.coordinator;
  {
  auto first = c.register_live_run({testing::run_id(16), std::string(testing::kRoot), 1}, vault::RunLease{});
  auto second = c.register_live_run({testing::run_id(17), std::string(testing::kRoot), 1}, vault::RunLease{});
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(c.register_live_run({testing::run_id(16), std::string(testing::kRoot), 1}, vault::RunLease{}));
  auto child = std::make_shared<testing::ScriptedChild>(WorkerScript{});
  if (auto table = c.live_runs()->lock()) {
    (*table)->at(testing::run_id(16)).pending = KeptOutcome(WorkerFailure::TimedOut);
    (*table)->at(testing::run_id(17)).parked = HeldWorker{WorkerFailure::TimedOut, child};
  }
  EXPECT_EQ(c.run_status_text(), "Status: aguardando encerramento do worker");
  }
  // Busy entries stay when their registrations go.
  EXPECT_EQ(c.live_run_ids().size(), 2u);
  if (auto table = c.live_runs()->lock()) (*table)->clear();
}

}  // namespace
}  // namespace ledgrove::runs
