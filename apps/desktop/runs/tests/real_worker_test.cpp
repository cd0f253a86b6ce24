// Whole runs through the real worker program: completion with the commitment checked, a stop,
// a resume after the desktop side died, and runs at the edges of what a prepare accepts.

#include <gtest/gtest.h>

#include <span>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::runs {
namespace {

using namespace std::chrono_literals;

// The worker's session deadline here is the test's, not the product's 60 s: a sanitized worker
// on a machine loaded several times over may take longer, and a run that ends "failed" at the
// deadline says nothing about the run. Every wait for a run is bounded by these options.
CoordinatorOptions real_worker_options() {
  CoordinatorOptions options;
  options.worker = LEDGROVE_WORKER_PATH;
  options.limits.session_timeout = 240s;
  return options;
}

struct RealFixture {
  RealFixture() {
    services = std::make_shared<testing::FakeServices>(workspace.vault());
    coordinator = RunCoordinator::create(workspace.vault(), services, real_worker_options());
  }
  vault::RunSnapshot load(std::string_view id) {
    auto snapshot = vault::load_run_snapshot(*workspace.vault(), id);
    EXPECT_TRUE(snapshot);
    return snapshot ? *snapshot : vault::RunSnapshot{};
  }
  // Waits for the run threads to be over (each ends within the session deadline and the exit
  // grace of the options), then whether the run has ended.
  bool ended(std::string_view id) { return ended(*coordinator, id); }
  bool ended(RunCoordinator& c, std::string_view id) {
    c.join_run_threads();
    return c.live_run_ids().empty() && load(id).state != vault::StoredRunState::Running;
  }
  testing::Workspace workspace;
  std::shared_ptr<testing::FakeServices> services;
  std::shared_ptr<RunCoordinator> coordinator;
};

std::size_t entries_array_bytes(const std::vector<contracts::Entry>& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text.push_back(',');
    contracts::json::write_json(text, contracts::entry_to_value(entries[i]));
  }
  text.push_back(']');
  return text.size();
}

TEST(RealWorker, APreparedRunCompletesWithItsCommitmentChecked) {
  RealFixture f;
  const std::string id = testing::run_id(1);
  f.workspace.prepare(id);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  const auto snapshot = f.load(id);
  ASSERT_EQ(snapshot.state, vault::StoredRunState::Completed);
  ASSERT_TRUE(snapshot.result);
  EXPECT_FALSE(snapshot.result->allocations.empty());  // E1 and B1 match by reference
  auto events = vault::read_control_journal(*f.workspace.vault(), id, 1, 1024);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].result_commitment, contracts::compute_result_commitment(*snapshot.result).value());
}

TEST(RealWorker, AStopEndsTheRunCancelled) {
  RealFixture f;
  const std::string id = testing::run_id(2);
  f.workspace.prepare(id, testing::many_entries(2000));
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  // The stop waits up to 6 s; a worker slower than that to confirm (this build is slow) is
  // finished by the run thread and the stop answers reap pending meanwhile.
  auto stopped = f.coordinator->stop_local_run(id);
  if (!stopped) {
    EXPECT_EQ(stopped.error(), "RUN_STOP_REAP_PENDING");
  }
  ASSERT_TRUE(f.ended(id));
  const auto snapshot = f.load(id);
  EXPECT_EQ(snapshot.state, vault::StoredRunState::Cancelled);
  ASSERT_TRUE(snapshot.checkpoint);
  EXPECT_EQ(snapshot.checkpoint->label, "worker-cancelled");
  // The fence was given up with the worker: the next run starts and completes.
  const std::string next = testing::run_id(3);
  f.workspace.prepare(next);
  ASSERT_EQ(f.coordinator->start_run(next), RunState::Running);
  ASSERT_TRUE(f.ended(next));
  EXPECT_EQ(f.load(next).state, vault::StoredRunState::Completed);
}

TEST(RealWorker, ARunInterruptedByTheDesktopsEndIsResumed) {
  RealFixture f;
  const std::string id = testing::run_id(4);
  f.workspace.prepare(id);
  const RunContext context{id, std::string(testing::kRoot), 1};
  auto start = f.coordinator->build_start_snapshot(context, f.load(id));
  ASSERT_TRUE(start);
  ASSERT_TRUE(f.coordinator->commit_state_transition(start->snapshot, start->event));
  // A fresh coordinator, as after a restart of the program.
  auto restarted = RunCoordinator::create(f.workspace.vault(), f.services, real_worker_options());
  EXPECT_EQ(restarted->resume_local_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(*restarted, id));
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
}

// The two edges of what a prepare accepts, one test each so that each stays well inside the test
// time limit under the sanitizers.
TEST(RealWorker, TenThousandShortEntriesComplete) {
  RealFixture f;
  const std::string id = testing::run_id(5);
  f.workspace.prepare(id, testing::many_entries(10000));
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
}

TEST(RealWorker, LongReferencesUpToTheLargestSessionThatFitsComplete) {
  RealFixture f;
  auto entries = testing::many_entries(6000, 512);
  const auto m = testing::manifest(testing::run_id(6));
  // The largest count that fits, by bisection: each check encodes the whole session.
  std::size_t fits = 0;
  std::size_t over = entries.size() + 1;
  while (over - fits > 1) {
    const std::size_t mid = fits + (over - fits) / 2;
    (fits_worker_session(m, std::span(entries).first(mid)) ? fits : over) = mid;
  }
  entries.resize(fits);
  const std::string id = testing::run_id(6);
  f.workspace.prepare(id, entries);
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  ASSERT_TRUE(f.ended(id));
  EXPECT_EQ(f.load(id).state, vault::StoredRunState::Completed);
  entries.push_back(testing::many_entries(6001, 512).back());
  EXPECT_FALSE(fits_worker_session(m, entries));
  std::cout << "fits: " << entries.size() - 1 << " entries, " << entries_array_bytes(entries) << " bytes\n";
}

}  // namespace
}  // namespace ledgrove::runs
