#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "command_wiring.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/run_events.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/desktop/commands/backup_keeping.hpp"
#include "ledgrove/desktop/commands/update.hpp"
#include "ledgrove/desktop/core/folder_writers.hpp"
#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"
#include "ledgrove/desktop/shell/tray.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/runs/account_services.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/fake_service.hpp"
#include "support/harness.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::desktop::shell {
namespace {

using namespace std::chrono_literals;
using runs::testing::WorkerScript;

// A coordinator whose run ends after a number of stops, or never, or whose stop fails.
class FakeRun final : public RunControl {
 public:
  int stops_until_ended = 0;  // <0: never ends
  std::optional<std::string> stop_error;
  int stops = 0;
  bool closing = false;

  bool active() const { return stops_until_ended < 0 || stops < stops_until_ended; }
  std::optional<std::string> stop_and_reap_active_run() override {
    ++stops;
    return stop_error;
  }
  bool request_quit_after_stop() override {
    closing = true;
    return !active();
  }
  CancelAnswer cancel_close_request() override {
    if (active()) return CancelAnswer::Busy;
    closing = false;
    return CancelAnswer::Done;
  }
  void withdraw_close_request() override { closing = false; }
  std::string run_status_text() override {
    if (closing) return std::string(kStatusClosing);
    return active() ? "Status: execução em andamento" : std::string(kStatusIdle);
  }
  void install_status_hook(std::function<void()>) override {}
};

const QuitTiming kQuick{1ms, 100ms};

TEST(QuitAfterStop, ExitsAsSoonAsNothingRuns) {
  FakeRun idle;
  std::vector<std::string> lines;
  auto set = [&lines](const std::string& t) { lines.push_back(t); };
  EXPECT_EQ(quit_after_stop(&idle, set, kQuick), QuitResult::Exit);
  EXPECT_EQ(idle.stops, 0);

  FakeRun running;
  running.stops_until_ended = 2;
  EXPECT_EQ(quit_after_stop(&running, set, kQuick), QuitResult::Exit);
  EXPECT_EQ(running.stops, 2);
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(quit_after_stop(nullptr, set, kQuick), QuitResult::NoCoordinator);
}

// The withdrawal's limit is for a failed stop only: stops that succeed are repeated for as long
// as something still holds the coordinator.
TEST(QuitAfterStop, WhileStopsSucceedItRepeatsPastTheWithdrawLimit) {
  FakeRun slow;
  slow.stops_until_ended = 300;  // at least 300 ms of 1 ms steps, three times the limit
  EXPECT_EQ(quit_after_stop(&slow, [](const std::string&) {}, kQuick), QuitResult::Exit);
  EXPECT_EQ(slow.stops, 300);
}

TEST(QuitAfterStop, AStopErrorWithdrawsTheQuit) {
  FakeRun failing;
  failing.stops_until_ended = 1;  // the run is over once stopped, but the stop reports the reap pending
  failing.stop_error = "RUN_STOP_REAP_PENDING";
  // The first repetition's request already finds nothing running.
  EXPECT_EQ(quit_after_stop(&failing, [](const std::string&) {}, kQuick), QuitResult::Exit);

  FakeRun active;
  active.stops_until_ended = -1;
  active.stop_error = "RUN_STOP_BUSY";
  std::string last;
  EXPECT_EQ(quit_after_stop(&active, [&last](const std::string& t) { last = t; }, kQuick), QuitResult::Withdrawn);
  EXPECT_EQ(active.stops, 1);
  EXPECT_FALSE(active.closing);  // the withdrawal reached its limit and took the mark back
  EXPECT_EQ(last, "Status: execução em andamento");
}

TEST(StopActiveRun, StopsAndRefreshesTheStatusLine) {
  FakeRun run;
  run.stops_until_ended = 1;
  std::string line;
  stop_active_run(&run, [&line](const std::string& t) { line = t; });
  EXPECT_EQ(run.stops, 1);
  EXPECT_EQ(line, kStatusIdle);
  IdleRunControl idle;
  int hook_runs = 0;
  idle.install_status_hook([&hook_runs] { ++hook_runs; });
  EXPECT_EQ(hook_runs, 1);  // the status line is set at once
  EXPECT_TRUE(idle.request_quit_after_stop());
  EXPECT_EQ(idle.run_status_text(), kStatusClosing);
  EXPECT_EQ(idle.cancel_close_request(), RunControl::CancelAnswer::Done);
  EXPECT_EQ(idle.run_status_text(), kStatusIdle);
}

// --- the tray's entries over the real coordinator and workspace ----------------------------------

// Says "executing" and then waits; confirms a cancel when `answer_cancel`.
WorkerScript stalling(bool answer_cancel, bool ignore_terminate = false) {
  WorkerScript script;
  script.on_execute = [](std::string_view nonce) {
    return std::vector<std::string>{runs::testing::started_line(nonce), runs::testing::executing_line(nonce)};
  };
  script.end_after_execute = false;
  script.exit_after_execute = std::nullopt;
  if (answer_cancel) {
    script.on_cancel = [](std::string_view nonce) {
      return std::vector<std::string>{runs::testing::failed_line(nonce, "CANCELLED")};
    };
  }
  script.ignore_terminate = ignore_terminate;
  return script;
}

// A worker that neither answers a cancel nor dies when told to: its stop keeps failing.
WorkerScript hanging() { return stalling(false, true); }

struct World {
  // `bound`: how long a stop waits for the run's thread and a cancelled worker for its exit. The
  // tests whose worker never goes wait it out, so it is short by default.
  explicit World(std::chrono::milliseconds bound = 300ms) {
    launcher = std::make_shared<runs::testing::ScriptedLauncher>(stalling(true));
    services = std::make_shared<runs::testing::FakeServices>(workspace.vault());
    runs::CoordinatorOptions options;
    options.launcher = launcher;
    options.worker = "/nonexistent/ledgrove-worker";
    options.limits.exit_grace = bound;
    options.stop_wait = bound;
    coordinator = runs::RunCoordinator::create(workspace.vault(), services, std::move(options));
    // As the program wires it: a stopped run gives its input handles up through this hook.
    coordinator->install_run_released_hook([this](std::string_view run_id) {
      const std::lock_guard lock(mutex);
      released.emplace_back(run_id);
    });
    control = coordinator_run_control(coordinator, nullptr);
  }
  std::vector<std::string> released_runs() {
    const std::lock_guard lock(mutex);
    return released;
  }
  // Prepares and starts run `n` and waits until its worker executes.
  std::string start(int n) {
    const std::string id = runs::testing::run_id(n);
    workspace.prepare(id);
    const int before = launcher->launches();
    EXPECT_EQ(coordinator->start_run(id), runs::RunState::Running);
    EXPECT_TRUE(runs::testing::eventually(
        [&] { return launcher->launches() > before && launcher->last()->lines().size() >= 3; }));
    return id;
  }
  // Run `n` made live by hand beside a run already live, as no start makes it (a start is refused
  // while another run is live): the stops still meet every run the table holds.
  std::string start_beside(int n) {
    const std::string id = runs::testing::run_id(n);
    workspace.prepare(id);
    const runs::RunContext context{id, std::string(runs::testing::kRoot), 1};
    auto lease = workspace.vault()->acquire_run_lease(id);
    EXPECT_TRUE(lease);
    auto registration = coordinator->register_live_run(context, lease ? std::move(*lease) : vault::RunLease{});
    auto snapshot = vault::load_run_snapshot(*workspace.vault(), id);
    EXPECT_TRUE(registration && snapshot);
    if (!registration || !snapshot) return id;
    auto start = coordinator->build_start_snapshot(context, *snapshot);
    EXPECT_TRUE(start && coordinator->commit_state_transition(start->snapshot, start->event));
    if (!start) return id;
    const int before = launcher->launches();
    EXPECT_TRUE(coordinator->spawn_run_thread(start->snapshot, registration->take_worker_ticket(), context));
    EXPECT_TRUE(runs::testing::eventually(
        [&] { return launcher->launches() > before && launcher->last()->lines().size() >= 3; }));
    return id;
  }
  // Whether a run's thread has given up on a worker that would not go and parked it. Only then
  // does that worker's own exit leave the run to a stop's reap, which cancels it: gone while its
  // thread still waited for the answer to the cancel, the worker would have failed the run.
  bool worker_parked() { return control->run_status_text() == "Status: aguardando encerramento do worker"; }
  vault::StoredRunState state(std::string_view id) {
    auto header = coordinator->load_run_header(id);
    EXPECT_TRUE(header);
    return header ? header->state : vault::StoredRunState::Prepared;
  }

  runs::testing::Workspace workspace;
  std::shared_ptr<runs::testing::ScriptedLauncher> launcher;
  std::shared_ptr<runs::testing::FakeServices> services;
  std::mutex mutex;
  std::vector<std::string> released;
  std::shared_ptr<runs::RunCoordinator> coordinator;  // stops and joins its runs as it goes
  std::shared_ptr<RunControl> control;
};

const auto kIgnore = [](const std::string&) {};

// The tray acts for whoever sits at the computer: its stop needs no local-read identity and
// checks no company root, so it stops the run after a sign-out and with another company signed
// in as it does for the user who started it.
TEST(TrayOverCoordinator, StopAndQuitEndTheRunWhoeverIsSignedIn) {
  enum class Who { Starter, SignedOut, OtherCompany };
  for (Who who : {Who::Starter, Who::SignedOut, Who::OtherCompany}) {
    for (bool quit : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(who)) + (quit ? " quit" : " stop"));
      // The worker answers the cancel at once and the stop returns with the run's end; the bound
      // is long only so that a machine too busy to answer within 300 ms does not leave the run
      // live when the stop returns (the stop then rightly reports it pending).
      World w(60s);
      const std::string id = w.start(1);
      if (who == Who::SignedOut) {
        w.services->sign_out();
        w.services->set_local_read_root(std::nullopt);
      } else if (who == Who::OtherCompany) {
        w.services->sign_in("user-2", "99ZZZ999");
        w.services->set_local_read_root("99ZZZ999");
      }
      std::string line;
      const auto set = [&line](const std::string& t) { line = t; };
      if (quit) {
        EXPECT_EQ(quit_after_stop(w.control.get(), set, kQuick), QuitResult::Exit);
        EXPECT_EQ(line, "Status: encerramento em andamento");
      } else {
        stop_active_run(w.control.get(), set);
        EXPECT_EQ(line, kStatusIdle);
      }
      EXPECT_EQ(w.state(id), vault::StoredRunState::Cancelled);
      EXPECT_EQ(w.released_runs(), std::vector<std::string>{id});
    }
  }
}

// Every live run's stop flag is set before any wait, and one run whose worker does not go keeps
// none of the others from being stopped.
TEST(TrayOverCoordinator, ARunThatWillNotStopKeepsNoOtherRunning) {
  World w;
  w.launcher->push_script(hanging());
  const std::string stuck = w.start(1);  // first in the table's order
  const auto stuck_worker = w.launcher->last();
  const std::string other = w.start_beside(2);
  std::string line;
  stop_active_run(w.control.get(), [&line](const std::string& t) { line = t; });
  EXPECT_EQ(w.state(other), vault::StoredRunState::Cancelled);
  // The stopped run's thread lets its place go a moment after its end.
  EXPECT_TRUE(runs::testing::eventually([&] { return w.coordinator->live_run_ids() == std::vector<std::string>{stuck}; }));
  EXPECT_EQ(w.control->stop_and_reap_active_run(), std::optional<std::string>("RUN_STOP_REAP_PENDING"));
  // Once its worker has gone, the next stop finishes it.
  EXPECT_TRUE(runs::testing::eventually([&] { return w.worker_parked(); }));
  stuck_worker->exit_with(0);
  EXPECT_TRUE(runs::testing::eventually([&] { return !w.control->stop_and_reap_active_run(); }));
  EXPECT_EQ(w.state(stuck), vault::StoredRunState::Cancelled);
  EXPECT_EQ(w.control->run_status_text(), kStatusIdle);
}

// A quit whose stop fails gives up within its limit and takes the closing mark back although
// another task holds a coordinator entry meanwhile: once the stuck run is gone runs start, and once
// the entry is gone too a backup may quiesce the runs and the updater sees the program idle.
TEST(TrayOverCoordinator, AQuitThatGivesUpLeavesNothingRefusing) {
  World w;
  w.launcher->push_script(hanging());
  const std::string stuck = w.start(1);
  const auto stuck_worker = w.launcher->last();
  const std::string next = runs::testing::run_id(2);
  w.workspace.prepare(next);
  {
    auto entry = w.coordinator->enter_coordinator();  // a synchronization, say, under way
    ASSERT_TRUE(entry);
    std::string line;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(quit_after_stop(w.control.get(), [&line](const std::string& t) { line = t; }, {1ms, 200ms}),
              QuitResult::Withdrawn);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(w.coordinator->is_closing());
    // The stuck run is still there, its worker held by its thread or already parked by it.
    EXPECT_TRUE(line == "Status: execução em andamento" || line == "Status: aguardando encerramento do worker")
        << line;
    // One run at a time: refused while the stuck run is live, started once it is gone.
    EXPECT_EQ(w.coordinator->start_run(next), std::unexpected(std::string("RUN_BUSY")));
    EXPECT_TRUE(runs::testing::eventually([&] { return w.worker_parked(); }));
    stuck_worker->exit_with(0);
    EXPECT_TRUE(runs::testing::eventually([&] { return !w.control->stop_and_reap_active_run(); }));
    EXPECT_EQ(w.state(stuck), vault::StoredRunState::Cancelled);
    EXPECT_TRUE(runs::testing::eventually([&] { return w.coordinator->live_run_ids().empty(); }));
    EXPECT_EQ(w.coordinator->start_run(next), runs::RunState::Running);
  }
  EXPECT_TRUE(runs::testing::eventually([&] { return !w.control->stop_and_reap_active_run(); }));
  EXPECT_EQ(w.state(next), vault::StoredRunState::Cancelled);
  EXPECT_TRUE(runs::testing::eventually([&] { return w.coordinator->is_idle(); }));
  EXPECT_TRUE(w.coordinator->quiesce_runs());
}

// While the stops succeed the quit waits, without a limit of its own, for what still holds the
// coordinator (here a backup's quiesce guard) and exits as soon as it is let go.
TEST(TrayOverCoordinator, AQuitWaitsForABackupAndThenExits) {
  World w;
  auto guard = w.coordinator->quiesce_runs();
  ASSERT_TRUE(guard);
  std::atomic<bool> let_go{false};
  std::thread backup([guard = std::move(*guard), &let_go]() mutable {
    std::this_thread::sleep_for(400ms);  // past the withdrawal's limit
    let_go.store(true);
    { auto released = std::move(guard); }
  });
  EXPECT_EQ(quit_after_stop(w.control.get(), kIgnore, {1ms, 100ms}), QuitResult::Exit);
  EXPECT_TRUE(let_go.load()) << "the quit exited while the backup still held the runs";
  backup.join();
}

// A backup's key not kept yet holds the quit past the backup's own end, without a limit: the quit
// exits once the person has kept the key, or at once when the backup fails. The hold is asked
// while the backup still holds the coordinator too, so the window comes forward from the start;
// and no staged install is tried while it holds (a hand-off would end the program as surely).
TEST(TrayOverCoordinator, AQuitWaitsForABackupsKeyToBeKept) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the backup fails" : "the key is kept");
    World w;
    commands::UnkeptBackups keeping;
    const auto ticket = keeping.begin(commands::KeyShown::OnScreen).value();
    auto guard = w.coordinator->quiesce_runs();
    ASSERT_TRUE(guard);
    std::atomic<int> asked{0};
    std::atomic<int> asked_while_held{0};
    std::atomic<bool> guard_gone{false};
    std::atomic<bool> ended{false};
    std::vector<StagedInstallTrigger> installs;
    const QuitHold hold = [&] {
      // Counted as held before it counts as asked: the person lets the guard go once three asks
      // are counted, and each of those must have looked before that.
      if (!guard_gone.load()) ++asked_while_held;
      ++asked;
      return keeping.unkept();
    };
    std::thread person([&, guard = std::move(*guard)]() mutable {
      // The quit is waiting behind the backup before it ends...
      while (asked.load() < 3) std::this_thread::yield();
      if (!fails) {
        ASSERT_TRUE(keeping.placed(ticket));
      }
      guard_gone.store(true);
      { auto released = std::move(guard); }
      // ...and still waits for the key once the backup has let the runs go.
      const int before = asked.load();
      while (asked.load() < before + 3) std::this_thread::yield();
      ended.store(true);
      if (fails) {
        keeping.failed(ticket);
      } else {
        keeping.kept();
      }
    });
    const InstallAttempt install = [&](StagedInstallTrigger trigger) {
      installs.push_back(trigger);
      return StagedInstallOutcome{StagedInstallOutcome::Kind::NotEligible, ""};
    };
    EXPECT_EQ(quit_program(install, w.control.get(), kIgnore, {1ms, 100ms}, hold), QuitResult::Exit);
    EXPECT_TRUE(ended.load()) << "the quit exited with the backup's key not kept";
    EXPECT_GE(asked_while_held.load(), 3);
    EXPECT_EQ(installs, std::vector<StagedInstallTrigger>{StagedInstallTrigger::Quit});
    person.join();
  }
}

// Every "Sair" chosen while a quit waits for a backup's key brings the window forward, not only the
// first (the window may have been closed to the tray meanwhile), and is counted for the page, which
// brings the key into view for each; the status line says the program is closing for as long as it
// waits, whatever the runs' own line says, and then the quits go on: each exits once the key is kept,
// or once the backup is taken away (a script's sign-out), and nothing waits any more.
TEST(TrayOverCoordinator, EverySairWhileAQuitWaitsBringsTheKeyForward) {
  enum class Ends { Kept, SessionEnds };
  for (const Ends how : {Ends::Kept, Ends::SessionEnds}) {
    SCOPED_TRACE(how == Ends::Kept ? "the key is kept" : "the session ends under the page");
    World w;
    auto keeping = std::make_shared<commands::UnkeptBackups>();
    const commands::testing::TempDir folder;
    const auto ticket = keeping->begin(commands::KeyShown::OnScreen).value();
    ASSERT_TRUE(keeping->writing(ticket, folder.path() / "b.db", folder.path() / ".b.db.1.partial"));
    std::ofstream(folder.path() / "b.db") << "x";
    ASSERT_TRUE(keeping->placed(ticket));
    EXPECT_EQ(tray_status_text(*w.control, keeping.get()), kStatusIdle);
    // However the test ends, the quits it started are let go: a failed check does not leave them waiting.
    struct LetGo {
      commands::UnkeptBackups& keeping;
      ~LetGo() { keeping.kept(); }
    };
    std::atomic<int> forward{0};
    const InstallAttempt install = [](StagedInstallTrigger) {
      return StagedInstallOutcome{StagedInstallOutcome::Kind::NotEligible, ""};
    };
    auto sair = [&] {
      return std::async(std::launch::async, [&, hold = backup_key_hold(keeping, [&] { ++forward; })] {
        return quit_program(install, w.control.get(), kIgnore, {1ms, 100ms}, hold);
      });
    };
    std::future<QuitResult> first;
    std::future<QuitResult> second;
    const LetGo let_go{*keeping};  // after the futures: it lets the quits go before they are waited for
    first = sair();
    ASSERT_TRUE(runs::testing::eventually([&] { return forward.load() == 1; }));
    EXPECT_EQ(keeping->quit_requests(), 1U);
    EXPECT_EQ(tray_status_text(*w.control, keeping.get()), kStatusClosing);
    EXPECT_EQ(w.control->run_status_text(), kStatusIdle) << "the runs' own line is not the one to show";
    // The first quit keeps asking; it brings nothing forward again by itself.
    const auto asked_until = std::chrono::steady_clock::now() + 50ms;
    while (std::chrono::steady_clock::now() < asked_until) std::this_thread::yield();
    EXPECT_EQ(forward.load(), 1);
    second = sair();
    ASSERT_TRUE(runs::testing::eventually([&] { return forward.load() == 2; }));
    EXPECT_EQ(keeping->quit_requests(), 2U);
    EXPECT_EQ(tray_status_text(*w.control, keeping.get()), kStatusClosing);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "a quit went on with the key not kept";
    if (how == Ends::Kept) {
      keeping->kept();
      EXPECT_TRUE(std::filesystem::exists(folder.path() / "b.db"));
    } else {
      keeping->session_ended();
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "b.db"));
      EXPECT_EQ(keeping->take_lost().value_or(""), commands::kBackupLostSessionEnded);
    }
    EXPECT_EQ(first.get(), QuitResult::Exit);
    EXPECT_EQ(second.get(), QuitResult::Exit);
    EXPECT_FALSE(keeping->quit_waiting());
    EXPECT_EQ(tray_status_text(*w.control, keeping.get()), w.control->run_status_text());
    // Nothing unkept: a later "Sair" neither waits nor brings anything forward.
    EXPECT_EQ(sair().get(), QuitResult::Exit);
    EXPECT_EQ(forward.load(), 2);
  }
  // No record of backups: nothing holds.
  EXPECT_FALSE(backup_key_hold(nullptr, [] {}));
}

// A backup whose key a script asked the window's command for holds no "Sair": no screen shows a
// key for the person to keep. Being written it holds the runs, and the quit waits for that alone;
// then (or at once, with the backup in place) it exits without the window brought forward or the
// tray saying it is closing for a key, and the program's end takes the backup away.
TEST(TrayOverCoordinator, AQuitGoesOnPastAKeyOnlyAScriptHolds) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "the backup in place" : "the backup still written");
    World w;
    auto keeping = std::make_shared<commands::UnkeptBackups>();
    const commands::testing::TempDir folder;
    const auto ticket = keeping->begin(commands::KeyShown::Nowhere).value();
    ASSERT_TRUE(keeping->writing(ticket, folder.path() / "b.db", folder.path() / ".b.db.1.partial"));
    std::ofstream(folder.path() / "b.db") << "x";
    // The quit's questions, counted: the backup ends once the quit has waited behind it. A hold
    // that answers "wait" is counted too, and let go after a few, so that a quit held for the
    // key fails the check instead of waiting for good.
    std::atomic<int> asked{0};
    std::atomic<int> held{0};
    std::atomic<int> forward{0};
    const QuitHold key_hold = backup_key_hold(keeping, [&] { ++forward; });
    const QuitHold hold = [&] {
      ++asked;
      const bool waits = key_hold();
      if (waits) ++held;
      return waits && held.load() < 20;
    };
    std::thread backup;
    std::atomic<bool> placed{false};
    if (written) {
      ASSERT_TRUE(keeping->placed(ticket));
    } else {
      auto guard = w.coordinator->quiesce_runs();
      ASSERT_TRUE(guard);
      backup = std::thread([&, guard = std::move(*guard)]() mutable {
        while (asked.load() < 3) std::this_thread::yield();
        placed.store(keeping->placed(ticket));
        { auto released = std::move(guard); }
      });
    }
    const InstallAttempt install = [](StagedInstallTrigger) {
      return StagedInstallOutcome{StagedInstallOutcome::Kind::NotEligible, ""};
    };
    const QuitResult result = quit_program(install, w.control.get(), kIgnore, kQuick, hold);
    if (backup.joinable()) backup.join();
    EXPECT_EQ(result, QuitResult::Exit);
    EXPECT_EQ(held.load(), 0) << "the quit waited for a key no screen shows";
    EXPECT_EQ(placed.load(), !written) << "the quit went on while the backup still held the runs";
    EXPECT_EQ(forward.load(), 0) << "the window was brought forward for a key it does not show";
    EXPECT_FALSE(keeping->quit_waiting());
    EXPECT_EQ(keeping->quit_requests(), 0U);
    EXPECT_EQ(tray_status_text(*w.control, keeping.get()), w.control->run_status_text())
        << "the tray says the quit waits for a key";
    EXPECT_TRUE(keeping->program_ending());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "b.db"));
  }
}

// "Sair" tries the staged update first; when the installer has been handed the program, the quit
// stops there (the hand-off's own exit task ends the program) and touches no run. Any other
// outcome goes on to stop the run and quit.
TEST(TrayOverCoordinator, AnAppliedInstallEndsTheQuitsOwnSequence) {
  using Kind = StagedInstallOutcome::Kind;
  for (Kind kind : {Kind::Applied, Kind::Deferred, Kind::NotEligible, Kind::Busy, Kind::Failed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    World w(60s);  // the run's worker goes when stopped: the bound only meets a busy machine
    const std::string id = w.start(1);
    std::vector<StagedInstallTrigger> triggers;
    const InstallAttempt install = [&](StagedInstallTrigger trigger) {
      triggers.push_back(trigger);
      return StagedInstallOutcome{kind, kind == Kind::Failed ? "RELEASE_INSTALLER_UNAVAILABLE" : ""};
    };
    const QuitResult result = quit_program(install, w.control.get(), kIgnore, kQuick);
    EXPECT_EQ(triggers, std::vector<StagedInstallTrigger>{StagedInstallTrigger::Quit});
    if (kind == Kind::Applied) {
      EXPECT_EQ(result, QuitResult::HandedOff);
      EXPECT_EQ(w.coordinator->live_run_ids(), std::vector<std::string>{id});
      EXPECT_EQ(w.state(id), vault::StoredRunState::Running);
      EXPECT_FALSE(w.coordinator->is_closing());
    } else {
      EXPECT_EQ(result, QuitResult::Exit);
      EXPECT_EQ(w.state(id), vault::StoredRunState::Cancelled);
    }
  }
  World none;
  EXPECT_EQ(quit_program(nullptr, none.control.get(), kIgnore, kQuick), QuitResult::Exit);
}

// --- "Sair" and "Criar backup" while ended runs are being synchronized -----------------------------

namespace account = desktop::account;

// The longest one synchronization of an ended run takes against a service that answers none of
// its events in time: every attempt at its first event runs to the request's timeout, with the
// pauses between the attempts, and the synchronization then ends with the event undelivered.
constexpr std::chrono::milliseconds one_synchronization_bound() {
  std::chrono::milliseconds bound = account::kControlTotalTimeout * account::kRunEventAttempts;
  for (int failed = 0; failed + 1 < account::kRunEventAttempts; ++failed) {
    bound += account::kRetryPauseStep * (failed + 1);
  }
  return bound;
}
// What the machine adds to it: the connections, the store's commits, the quit's steps.
constexpr auto kSlack = 4s;

std::string events_path(std::string_view run_id) { return "/api/control/v1/runs/" + std::string(run_id) + "/events"; }

// The program's parts around the runs' synchronization: a signed-in desktop state, the
// coordinator's services over the account library and the fake control service, the
// coordinator with the program's run hooks (the program's timer and tasks), the tray's view of
// the runs and the backup commands in a dispatcher.
struct SynchronizingWorld {
  // `start_after` waits out the delay before an ended run's synchronization (none: the program's
  // timer).
  explicit SynchronizingWorld(std::chrono::nanoseconds after_terminal_delay,
                              commands::DelayedStarter start_after = delayed_task_starter()) {
    state = std::make_shared<DesktopState>(DesktopStateOptions{std::make_unique<ScriptedSecretStore>(), {}});
    auto attempt = state->login_in_progress_flag();
    EXPECT_TRUE(attempt);
    const DesktopSession record{
        .user_id = "user-1",
        .root = std::string(runs::testing::kRoot),
        .installation_id = "123e4567-e89b-12d3-a456-426614174000",
        .expires_at = instant_from_millis(*parse_expiry_timestamp("2099-01-01T00:00:00.000Z")),
        .generation = 1,
        .role = wire::AccountRole::Owner,
    };
    if (attempt) {
      EXPECT_TRUE(state->store_session(*attempt, record, BearerToken(std::string(43, 'A'))));
    }
    auto services = std::make_shared<runs::AccountRunServices>(state, workspace.vault(), service.config());
    runs::CoordinatorOptions options;
    options.launcher = launcher;
    options.worker = "/nonexistent/ledgrove-worker";
    options.limits.exit_grace = 300ms;
    options.stop_wait = 300ms;
    options.after_terminal_delay = after_terminal_delay;
    coordinator = runs::RunCoordinator::create(workspace.vault(), services, std::move(options));
    commands::JoinedUpdater updater;
    updater.install_now = [](StagedInstallTrigger) {
      return StagedInstallOutcome{StagedInstallOutcome::Kind::NotEligible, ""};
    };
    commands::install_run_hooks(
        coordinator, updater, [state = state](std::string_view run_id) { (void)state->release_run_inputs(run_id); },
        [](std::string_view name, std::function<void()> task) { return spawn_task(name, std::move(task)); },
        std::move(start_after));
    control = coordinator_run_control(coordinator, nullptr);

    auto managed = std::make_shared<ManagedStates>();
    managed->manage(state_names::kDesktopState, state);
    managed->manage(state_names::kRunCoordinator, coordinator);
    auto registry = std::make_shared<CommandRegistry>();
    commands::register_backup_commands(
        *registry, {std::make_shared<BlockingPool>(2),
                    // Its writes' threads are waited for once it goes, as the program's exit
                    // waits for them.
                    std::shared_ptr<FolderWriters>(
                        new FolderWriters(FolderWriters::kDefaultCap,
                                          [](std::string_view name, std::function<void()> task) {
                                            return spawn_task(name, std::move(task));
                                          }),
                        [](FolderWriters* writers) {
                          delete writers;
                          (void)wait_for_live_threads(std::chrono::steady_clock::now() + std::chrono::seconds(60));
                        }),
                    dialogs, nullptr});
    dispatcher = std::make_unique<Dispatcher>(registry, managed, [](std::function<void()> task) {
      task();
      return true;
    });
    held = coordinator.use_count();
  }
  ~SynchronizingWorld() {
    // A synchronization's task lets the coordinator go a moment after its entry.
    EXPECT_TRUE(runs::testing::eventually([&] { return coordinator.use_count() == held; }));
  }
  SynchronizingWorld(const SynchronizingWorld&) = delete;
  SynchronizingWorld& operator=(const SynchronizingWorld&) = delete;

  // Every event is answered only once the request's timeout has passed, as many times as asked.
  void answer_events_late(int replies) const {
    const auto late = std::chrono::duration_cast<std::chrono::seconds>(account::kControlTotalTimeout + 5s);
    script_events(R"({"status": 200, "delay": )" + std::to_string(late.count()) + "}", replies);
  }
  // Every event is answered as usual, but only after `late`, as many times as asked.
  void answer_events_after(std::chrono::seconds late, int replies) const {
    script_events(R"({"usual": true, "delay": )" + std::to_string(late.count()) + "}", replies);
  }
  void script_events(const std::string& reply, int replies) const {
    std::string script = R"({"/api/control/v1/runs/": [)";
    for (int i = 0; i < replies; ++i) script += (i == 0 ? "" : ",") + reply;
    service.script(script + "]}");
  }
  // Runs that end at the same moment, each failing at its start, their events undelivered.
  std::vector<std::string> end_runs_together(int count, int first = 200) {
    launcher->refuse = true;
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(runs::testing::run_id(first + i));
      workspace.prepare(ids.back());
      EXPECT_EQ(coordinator->start_run(ids.back()), runs::RunState::Running);
      coordinator->join_run_threads();
    }
    launcher->refuse = false;
    return ids;
  }
  // Whether no event of any of these runs is left unacknowledged.
  [[nodiscard]] bool all_delivered(const std::vector<std::string>& ids) const {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      auto open = vault::next_unacknowledged_control_event(*workspace.vault(), id, 1);
      return open && !*open;
    });
  }
  // A destination for "Criar backup", picked as the window picks it, as the command's argument.
  std::string backup_destination(const std::filesystem::path& file) {
    dialogs->push_save(std::optional(file));
    auto picked = call("select_backup_destination", "{}");
    EXPECT_TRUE(picked) << picked.error();
    if (!picked) return "{}";
    return R"({"destinationHandle":")" + *picked->find("handle")->if_string() + R"("})";
  }
  // Whether the synchronization of every one of these runs has sent its first event.
  [[nodiscard]] bool all_sending(const std::vector<std::string>& ids) const {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return service.count_requests(events_path(id)) > 0;
    });
  }
  CommandAnswer call(std::string_view name, const std::string& args) {
    auto parsed = contracts::json::read_json(args);
    EXPECT_TRUE(parsed) << args;
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(dispatcher->dispatch(InvokeCall{std::string(name), std::move(*parsed), commands::testing::main_window(),
                                                [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer.value_or(std::unexpected(std::string("unanswered")));
  }

  account::testing::FakeService service;
  runs::testing::Workspace workspace;
  std::shared_ptr<runs::testing::ScriptedLauncher> launcher =
      std::make_shared<runs::testing::ScriptedLauncher>(stalling(true));
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<runs::RunCoordinator> coordinator;
  std::shared_ptr<RunControl> control;
  std::shared_ptr<commands::testing::ScriptedDialogs> dialogs = std::make_shared<commands::testing::ScriptedDialogs>();
  std::unique_ptr<Dispatcher> dispatcher;
  long held = 0;
};

// The program's timer for the ended runs' synchronizations, held by the test: what comes due waits
// until the test takes it.
struct HeldTimers {
  commands::DelayedStarter starter() {
    return [this](std::string_view, std::chrono::nanoseconds, std::function<void()> task) {
      const std::lock_guard lock(mutex);
      due.push_back(std::move(task));
      return true;
    };
  }
  std::vector<std::function<void()>> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(due, {});
  }
  std::mutex mutex;
  std::vector<std::function<void()>> due;
};

// Runs that ended together, and a service that answers no event within the request's timeout:
// their synchronizations run at once, so "Sair" waits as long as one of them may take rather
// than as long as all of them one after another. The run the quit itself stops comes due while
// the quit waits, and its synchronization, begun after the quit was asked, starts nothing.
TEST(WhileEndedRunsSynchronize, SairExitsWithinOneSynchronizationsBound) {
  constexpr auto kDelay = 8s;  // beyond the slack: a synchronization begun during the quit shows
  SynchronizingWorld w(kDelay);
  w.answer_events_late(40);
  const auto ended = w.end_runs_together(4);
  const std::string live = runs::testing::run_id(9);
  w.workspace.prepare(live);
  ASSERT_EQ(w.coordinator->start_run(live), runs::RunState::Running);
  ASSERT_TRUE(runs::testing::eventually(
      [&] { return w.launcher->launches() == 1 && w.launcher->last()->lines().size() >= 3; }));
  EXPECT_TRUE(runs::testing::eventually([&] { return w.all_sending(ended); }, kDelay + 10s))
      << "the synchronizations that came due together ran one after another";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(quit_after_stop(w.control.get(), kIgnore), QuitResult::Exit);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LE(took, one_synchronization_bound() + kSlack)
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  ASSERT_GT(took, kDelay) << "the stopped run's wait did not come due while the quit waited";
  auto stopped = w.coordinator->load_run_header(live);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, vault::StoredRunState::Cancelled);
  EXPECT_EQ(w.service.count_requests(events_path(live)), 0u) << "a synchronization began after the quit was asked";
  for (const auto& id : ended) {
    EXPECT_EQ(w.service.count_requests(events_path(id)), std::size_t{account::kRunEventAttempts}) << id;
  }
}

// Deliveries of every kind wait for a slow service at once: the after-run synchronizations of runs
// that ended together, a start's reconciliation pass and the window's own synchronization. None of
// them holds "Criar backup" back: round after round it makes its backup while each of those posts
// is still waiting for its answer. A run that is live is still refused at once.
TEST(WhileEndedRunsSynchronize, CriarBackupIsNotRefusedWhileOnlyDeliveryRuns) {
  HeldTimers timers;
  SynchronizingWorld w(30s, timers.starter());
  w.answer_events_late(60);
  // Oldest first: the pass takes the newest run first, which no other delivery touches.
  const auto by_window = w.end_runs_together(1, 300);
  (void)timers.take();
  const auto after_run = w.end_runs_together(4, 310);
  auto came_due = timers.take();
  const auto by_pass = w.end_runs_together(1, 320);
  (void)timers.take();
  ASSERT_EQ(came_due.size(), after_run.size());

  std::vector<std::thread> deliveries;
  for (auto& task : came_due) deliveries.emplace_back(std::move(task));
  deliveries.emplace_back([&] { w.coordinator->reconcile_root_runs(); });
  deliveries.emplace_back([&] { (void)w.coordinator->synchronize_run(by_window.front()); });
  std::vector<std::string> delivering = after_run;
  delivering.insert(delivering.end(), {by_window.front(), by_pass.front()});
  ASSERT_TRUE(runs::testing::eventually([&] { return w.all_sending(delivering); }, 30s));

  // A post that has not begun its last attempt is still waiting for the service: each round counts
  // only when, after its backup, none of them has.
  const auto all_waiting = [&] {
    return std::all_of(delivering.begin(), delivering.end(), [&](const std::string& id) {
      return w.service.count_requests(events_path(id)) < account::kRunEventAttempts;
    });
  };
  const commands::testing::TempDir files;
  std::vector<std::string> refusals;
  int rounds = 0;
  for (int i = 0; i < 20; ++i) {
    auto made = w.call("create_vault_backup", w.backup_destination(files.path() / ("backup-" + std::to_string(i) + ".db")));
    if (!made) refusals.push_back(made.error());
    if (!all_waiting()) break;
    rounds += 1;
  }
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, first: " << refusals.front();
  // How many rounds fit is the machine's: a loaded one makes fewer backups within the posts' wait.
  EXPECT_GE(rounds, 1) << "the deliveries ended before a backup could be tried beside them";

  const std::string live = runs::testing::run_id(330);
  w.workspace.prepare(live);
  ASSERT_EQ(w.coordinator->start_run(live), runs::RunState::Running);
  ASSERT_TRUE(runs::testing::eventually(
      [&] { return w.launcher->launches() == 1 && w.launcher->last()->lines().size() >= 3; }));
  const std::string destination = w.backup_destination(files.path() / "during-the-run.db");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(w.call("create_vault_backup", destination), std::unexpected(std::string("RUN_ACTIVE")));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, runs::kEndedRunLetGoLimit) << "not refused at once";
  EXPECT_FALSE(w.control->stop_and_reap_active_run());

  // The service answers at once again; every delivery ends, and the window's synchronization
  // delivers whatever one of them gave up on.
  w.service.reset();
  for (auto& thread : deliveries) thread.join();
  w.coordinator->join_run_threads();
  for (const auto& id : delivering) EXPECT_EQ(w.coordinator->synchronize_run(id), runs::RunState::Failed) << id;
  EXPECT_TRUE(w.all_delivered(delivering));
}

// Earlier runs whose events never reached the service (the program quit before their
// synchronization), and a service that answers each post 10 s late: the start's reconciliation
// pass posts them one after another, and "Sair" during it waits for the post under way, not for
// the pass. The next start, with the service quick again, delivers every event.
TEST(WhileEndedRunsSynchronize, SairDuringAStartsReconciliationExitsWithinOneSynchronizationsBound) {
  constexpr auto kLate = 10s;
  SynchronizingWorld w(30s, [](std::string_view, std::chrono::nanoseconds, std::function<void()>) { return true; });
  const auto ended = w.end_runs_together(16);
  w.answer_events_after(kLate, 64);
  std::thread start_pass([&] { w.coordinator->reconcile_root_runs(); });
  // Under way: an event acknowledged and the next post waiting.
  EXPECT_TRUE(runs::testing::eventually(
      [&] { return w.service.count_requests("/api/control/v1/runs/") >= 2; }, kLate * 3));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(quit_after_stop(w.control.get(), kIgnore), QuitResult::Exit);
  start_pass.join();  // the program's exit waits for its tasks
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LE(took, one_synchronization_bound() + kSlack)
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  const auto left = std::count_if(ended.begin(), ended.end(), [&](const std::string& id) {
    return !w.all_delivered({id});
  });
  EXPECT_GE(left, 14) << "the pass went on after the quit was asked";

  w.service.reset();
  auto services = std::make_shared<runs::AccountRunServices>(w.state, w.workspace.vault(), w.service.config());
  auto next_start = runs::RunCoordinator::create(w.workspace.vault(), services);
  next_start->reconcile_root_runs();
  EXPECT_TRUE(w.all_delivered(ended));
}

// A quit that gives up, signed in: the synchronizations of runs that ended just before "Sair" come
// due while the quit waits for a run whose worker will not stop (they are let start from the
// quit's first status line, which it shows with the closing mark set), and once the quit is
// withdrawn their events all reach the service.
TEST(WhileEndedRunsSynchronize, AQuitThatGivesUpDeliversWhatCameDueWhileItWaited) {
  HeldTimers timers;
  SynchronizingWorld w(30s, timers.starter());
  const auto ended = w.end_runs_together(4);
  w.launcher->push_script(hanging());
  const std::string stuck = runs::testing::run_id(9);
  w.workspace.prepare(stuck);
  ASSERT_EQ(w.coordinator->start_run(stuck), runs::RunState::Running);
  ASSERT_TRUE(runs::testing::eventually(
      [&] { return w.launcher->launches() == 1 && w.launcher->last()->lines().size() >= 3; }));
  const auto stuck_worker = w.launcher->last();
  std::size_t came_due = 0;
  bool closing_when_due = false;
  const auto come_due = [&](const std::string&) {
    auto due = timers.take();
    if (due.empty()) return;
    closing_when_due = w.coordinator->is_closing();
    came_due += due.size();
    for (auto& task : due) task();
  };
  {
    // Something else holds the coordinator meanwhile, so the quit gives up only at its limit.
    auto entry = w.coordinator->enter_coordinator();
    ASSERT_TRUE(entry);
    EXPECT_EQ(quit_after_stop(w.control.get(), come_due, {10ms, 1s}), QuitResult::Withdrawn);
    EXPECT_FALSE(w.coordinator->is_closing());
  }
  ASSERT_EQ(came_due, ended.size());
  ASSERT_TRUE(closing_when_due);
  EXPECT_TRUE(runs::testing::eventually([&] { return w.all_delivered(ended); }, 60s))
      << "the events of runs that came due while the quit waited were left undelivered";
  stuck_worker->exit_with(0);
  EXPECT_TRUE(runs::testing::eventually([&] { return !w.control->stop_and_reap_active_run(); }));
  w.coordinator->join_run_threads();
}

}  // namespace
}  // namespace ledgrove::desktop::shell
