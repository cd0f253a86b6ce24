// Run-event synchronization over a real workspace and a scripted service: delivery order, the
// terminal event, the reconciliation caps and the retry of a busy pass.

#include <gtest/gtest.h>

#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::runs {
namespace {

using namespace std::chrono_literals;
using Post = testing::FakeServices::Post;

struct SyncFixture {
  explicit SyncFixture(CoordinatorOptions options = {}) {
    services = std::make_shared<testing::FakeServices>(workspace.vault());
    options.launcher = std::make_shared<testing::ScriptedLauncher>(testing::WorkerScript{});
    coordinator = RunCoordinator::create(workspace.vault(), services, std::move(options));
  }
  // A run that started and ended without its events reaching the service.
  void ended_run(const std::string& id, WorkerFailure how = WorkerFailure::Cancelled) {
    workspace.prepare(id);
    const RunContext context{id, std::string(testing::kRoot), 1};
    auto registration = coordinator->register_live_run(context, vault::RunLease{});
    ASSERT_TRUE(registration);
    auto snapshot = vault::load_run_snapshot(*workspace.vault(), id);
    ASSERT_TRUE(snapshot);
    auto start = coordinator->build_start_snapshot(context, *snapshot);
    ASSERT_TRUE(start);
    ASSERT_TRUE(coordinator->commit_state_transition(start->snapshot, start->event));
    (void)registration->take_worker_ticket();
    ASSERT_TRUE(coordinator->finalize_run(context, how));
  }

  testing::Workspace workspace;
  std::shared_ptr<testing::FakeServices> services;
  std::shared_ptr<RunCoordinator> coordinator;
};

TEST(RunSync, PostsTheLowestOpenEventFirstAndEndsAtTheTerminalOne) {
  SyncFixture f;
  const std::string id = testing::run_id(1);
  f.ended_run(id);
  EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled);
  EXPECT_EQ(f.services->posts(), (std::vector<Post>{{id, 1, 0}, {id, 1, 1}}));
  // Already delivered: answered at once, nothing posted.
  EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled);
  EXPECT_EQ(f.services->posts().size(), 2u);
}

TEST(RunSync, RefusalsByStateLeaseAndService) {
  SyncFixture f;
  const std::string prepared = testing::run_id(2);
  f.workspace.prepare(prepared);
  EXPECT_EQ(f.coordinator->synchronize_run(prepared), std::unexpected(std::string("RUN_SYNC_STATE_INVALID")));

  const std::string id = testing::run_id(3);
  f.ended_run(id, WorkerFailure::ProtocolViolation);
  {
    auto lease = f.workspace.vault()->acquire_run_lease(id);
    ASSERT_TRUE(lease);
    EXPECT_EQ(f.coordinator->synchronize_run(id), std::unexpected(std::string("RUN_STOP_BUSY")));
  }
  f.services->set_service_down(true);
  EXPECT_EQ(f.coordinator->synchronize_run(id), std::unexpected(std::string("CONTROL_UNAVAILABLE")));
  f.services->set_service_down(false);
  f.services->sign_out();
  EXPECT_EQ(f.coordinator->synchronize_run(id), std::unexpected(std::string("SESSION_REQUIRED")));
  f.services->sign_in("user-1");
  EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Failed);
}

TEST(RunSync, AReconcilePassSynchronizesTheSixteenNewestEndedRuns) {
  SyncFixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(testing::run_id(100 + i));
    f.ended_run(ids.back());
  }
  const auto pass = f.coordinator->reconcile_pass();
  EXPECT_EQ(pass.synchronized, 16u);
  EXPECT_EQ(pass.visited, 16u);
  const auto posts = f.services->posts();
  ASSERT_EQ(posts.size(), 32u);
  EXPECT_EQ(posts.front().run_id, ids.back());  // newest first
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::none_of(posts.begin(), posts.end(), [&](const Post& p) { return p.run_id == ids[i]; }));
  }
}

// Runs that the signed-in session does not own are each passed over with their own mismatch;
// that is no failure of the session, so nothing stops the pass early.
TEST(RunSync, AReconcilePassPassesOverRunsOfAnotherIdentityAndGoesOn) {
  SyncFixture f;
  const std::string older = testing::run_id(6);
  const std::string newer = testing::run_id(7);
  f.ended_run(older);
  f.ended_run(newer, WorkerFailure::TimedOut);
  f.services->sign_in("user-2", "98ZYX765");
  const auto refused = f.coordinator->reconcile_pass();
  EXPECT_EQ(refused.faults, (std::vector<RunFault>{RunFault::RootMismatchStatus, RunFault::RootMismatchStatus}));
  EXPECT_FALSE(refused.session_failed);
  EXPECT_EQ(refused.visited, 2u);
  EXPECT_EQ(refused.synchronized, 0u);
  EXPECT_TRUE(f.services->posts().empty());

  f.services->sign_in("user-1");
  const auto delivered = f.coordinator->reconcile_pass();
  EXPECT_TRUE(delivered.faults.empty());
  EXPECT_EQ(delivered.synchronized, 2u);
  EXPECT_EQ(f.services->posts(), (std::vector<Post>{{newer, 1, 0}, {newer, 1, 1}, {older, 1, 0}, {older, 1, 1}}));
}

TEST(RunSync, AReconcilePassVisitsAtMost512Runs) {
  SyncFixture f;
  const std::string oldest = testing::run_id(1);
  f.ended_run(oldest);
  for (int i = 0; i < 512; ++i) f.workspace.prepare(testing::run_id(1000 + i));
  const auto pass = f.coordinator->reconcile_pass();
  EXPECT_EQ(pass.visited, 512u);
  EXPECT_EQ(pass.synchronized, 0u);
  EXPECT_TRUE(f.services->posts().empty());
}

TEST(RunSync, ABusyPassIsRetried) {
  std::shared_ptr<std::optional<vault::RunLease>> held = std::make_shared<std::optional<vault::RunLease>>();
  int sleeps = 0;
  CoordinatorOptions options;
  options.sleep = [&](std::chrono::nanoseconds) {
    sleeps += 1;
    held->reset();  // whoever held the lease lets go during the pause
  };
  SyncFixture f(std::move(options));
  const std::string id = testing::run_id(4);
  f.ended_run(id);
  auto lease = f.workspace.vault()->acquire_run_lease(id);
  ASSERT_TRUE(lease);
  held->emplace(std::move(*lease));
  f.coordinator->reconcile_root_runs();
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(f.services->posts(), (std::vector<Post>{{id, 1, 0}, {id, 1, 1}}));
}

// The 30 s before it are its caller's to wait, on a timer: the synchronization itself sleeps on
// no thread.
TEST(RunSync, AfterTerminalDeliversWithoutSleeping) {
  std::vector<std::chrono::nanoseconds> slept;
  CoordinatorOptions options;
  options.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  SyncFixture f(std::move(options));
  EXPECT_EQ(f.coordinator->after_terminal_delay(), 30s);
  const std::string id = testing::run_id(5);
  f.ended_run(id, WorkerFailure::TimedOut);
  f.coordinator->synchronize_after_terminal(id);
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(f.services->posts().size(), 2u);
}

// A background synchronization that comes due once the program has begun to quit, or to hand
// over to an installer, starts nothing, so that it cannot hold up an exit that is waiting for
// the coordinator; the run's events stay open for a later synchronization. The window's own
// synchronization still delivers them.
TEST(RunSync, AfterTerminalStartsNothingWhileTheProgramCloses) {
  struct Case {
    const char* name;
    void (*close)(RunCoordinator&);
  };
  const Case cases[] = {
      {"a quit", [](RunCoordinator& c) { (void)c.request_quit_after_stop(); }},
      {"an installer hand-off", [](RunCoordinator& c) { c.request_close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    const std::string id = testing::run_id(8);
    f.ended_run(id);
    c.close(*f.coordinator);
    f.coordinator->synchronize_after_terminal(id);
    EXPECT_TRUE(f.services->posts().empty());
    auto open = vault::next_unacknowledged_control_event(*f.workspace.vault(), id, 1);
    ASSERT_TRUE(open);
    EXPECT_TRUE(*open) << "its events were taken as delivered";
    EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled);
    EXPECT_EQ(f.services->posts(), (std::vector<Post>{{id, 1, 0}, {id, 1, 1}}));
  }
}

// A quit that gives up, whichever way it takes the closing mark back, starts the background
// synchronizations that came due while it was asked, and the next one that comes due delivers
// as before. An installer hand-off never gives up: what came due during it stays undelivered.
TEST(RunSync, AQuitThatGivesUpStartsTheSynchronizationsThatCameDueMeanwhile) {
  struct Case {
    const char* name;
    void (*close)(RunCoordinator&);
    void (*give_up)(RunCoordinator&);
    bool delivers;
  };
  const Case cases[] = {
      {"withdrawn at the limit", [](RunCoordinator& c) { (void)c.request_quit_after_stop(); },
       [](RunCoordinator& c) { ASSERT_TRUE(c.withdraw_close_request()); }, true},
      {"cancelled once nothing holds the coordinator", [](RunCoordinator& c) { (void)c.request_quit_after_stop(); },
       [](RunCoordinator& c) { ASSERT_EQ(c.cancel_close_request(), 255); }, true},
      {"an installer hand-off", [](RunCoordinator& c) { c.request_close(); },
       [](RunCoordinator& c) {
         ASSERT_TRUE(c.withdraw_close_request());
         ASSERT_EQ(c.cancel_close_request(), 255);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    const std::string due = testing::run_id(9);
    const std::string later = testing::run_id(10);
    f.ended_run(due);
    f.ended_run(later);
    c.close(*f.coordinator);
    f.coordinator->synchronize_after_terminal(due);
    EXPECT_TRUE(f.services->posts().empty());
    c.give_up(*f.coordinator);
    f.coordinator->join_run_threads();
    if (c.delivers) {
      EXPECT_EQ(f.services->posts(), (std::vector<Post>{{due, 1, 0}, {due, 1, 1}}));
      f.coordinator->synchronize_after_terminal(later);
      EXPECT_EQ(f.services->posts(), (std::vector<Post>{{due, 1, 0}, {due, 1, 1}, {later, 1, 0}, {later, 1, 1}}));
    } else {
      EXPECT_TRUE(f.services->posts().empty());
      EXPECT_TRUE(f.coordinator->is_closing());
    }
  }
}

// While a post waits for the service its synchronization holds no entry: a backup holds the runs
// still beside it (an update install, which replaces the program, still waits for it), and a quit
// asked meanwhile waits for that post only. After it a command's synchronization delivers the
// rest (its caller waits for the answer), the after-run one begins no further post and keeps the
// run for a quit that gives up, and a pass ends before its next run.
TEST(RunSync, APostWaitsForTheServiceHoldingNoEntry) {
  enum class Who { Command, AfterRun, Pass };
  struct Case {
    const char* name;
    Who who;
    bool goes_on;         // posts the run's second event after the quit was asked
    bool kept_for_later;  // a quit that gives up posts it then
  };
  const Case cases[] = {
      {"the window's synchronization", Who::Command, true, false},
      {"the after-run synchronization", Who::AfterRun, false, true},
      {"a reconciliation pass", Who::Pass, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    f.ended_run(testing::run_id(11));  // older: a pass would come to it next
    const std::string id = testing::run_id(12);
    f.ended_run(id);
    int posts = 0;
    bool backup = false;
    bool install = true;
    bool quit = true;
    f.services->on_post([&] {
      if (posts++ != 0) return;
      backup = f.coordinator->quiesce_runs(QuiesceScope::Workspace).has_value();
      install = f.coordinator->quiesce_runs(QuiesceScope::Program).has_value();
      quit = f.coordinator->request_quit_after_stop();  // the quit is asked here and waits
    });
    switch (c.who) {
      case Who::Command: EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled); break;
      case Who::AfterRun: f.coordinator->synchronize_after_terminal(id); break;
      case Who::Pass: (void)f.coordinator->reconcile_pass(); break;
    }
    EXPECT_TRUE(backup) << "a backup was refused while only a post was under way";
    EXPECT_FALSE(install) << "an update install went on beside a post";
    EXPECT_FALSE(quit) << "the quit did not wait for the post under way";
    const std::vector<Post> first{{id, 1, 0}};
    const std::vector<Post> both{{id, 1, 0}, {id, 1, 1}};
    EXPECT_EQ(f.services->posts(), c.goes_on ? both : first);
    EXPECT_TRUE(f.coordinator->request_quit_after_stop()) << "something still holds the coordinator";
    ASSERT_TRUE(f.coordinator->withdraw_close_request());
    f.coordinator->join_run_threads();
    EXPECT_EQ(f.services->posts(), c.goes_on || c.kept_for_later ? both : first);
  }
}

}  // namespace
}  // namespace ledgrove::runs
