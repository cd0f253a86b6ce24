// Committing the next snapshot of a run, with and without control events.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

// The remaining fields keep their defaults, so a Completed event built here still lacks its result
// commitment; completed_event adds it. Generation 1 is the default, so a case needs the third
// argument just to open another generation.
contracts::RunEvent run_event(contracts::RunEventKind kind, std::uint64_t sequence, std::uint64_t generation = 1) {
  contracts::RunEvent event;
  event.generation = generation;
  event.sequence = sequence;
  event.kind = kind;
  return event;
}

// Each test starts from a fresh vault holding run-1 at store version 0 and advances it through
// commits that name the version they expect to replace. The snapshot itself must carry the
// following version, so running() goes with expected version 0 and completed() with expected
// version 1. The members are public because the case lambdas in Conflicts reach them through a
// plain StoreCommitTest reference, which protected access would not allow.
class StoreCommitTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    prepared_ = fixtures::prepared_snapshot("run-1");
    // No expected version means the run must be new. This stores version 0, the base for the first
    // advance in the tests below.
    ASSERT_EQ(code_of(commit_result_revision(vault(), std::nullopt, prepared_)), std::nullopt);
  }
  Vault& vault() { return *vault_; }
  std::int64_t count(std::string_view sql) { return fixtures::integer_locked(vault(), sql); }

  // The stored prepared run moved to "running" at version 1.
  RunSnapshot running() const {
    RunSnapshot s = prepared_;
    s.state = StoredRunState::Running;
    s.store_version = 1;
    return s;
  }
  // running() completed at version 2 with its first result.
  RunSnapshot completed() const {
    RunSnapshot s = fixtures::completed_snapshot("run-1");
    s.store_version = 2;
    return s;
  }
  // The snapshot must already hold its final result, because the commitment is computed from it;
  // changing the result afterwards would leave the event with a stale value. The store version can
  // still change, since just the result is passed in.
  contracts::RunEvent completed_event(const RunSnapshot& s, std::uint64_t sequence) {
    auto event = run_event(contracts::RunEventKind::Completed, sequence);
    event.result_commitment = contracts::compute_result_commitment(*s.result).value();
    return event;
  }

  // Members are destroyed in reverse order, so the vault goes before the copy recorder and the
  // directory it was opened with. Moving vault_ above them would reverse that.
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
  RunSnapshot prepared_;
};

TEST_F(StoreCommitTest, StateOnlyAdvanceWritesTheRunsRow) {
  ASSERT_EQ(code_of(commit_result_revision(vault(), 0, running())), std::nullopt);
  EXPECT_EQ(count("SELECT store_version FROM runs"), 1);
  // Counts cannot be negative, so a sum of zero proves that all four tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions") + count("SELECT COUNT(*) FROM outbox") +
                count("SELECT COUNT(*) FROM checkpoints") + count("SELECT COUNT(*) FROM control_events"),
            0);
  EXPECT_EQ(load_run_snapshot(vault(), "run-1").value(), running());
}

TEST_F(StoreCommitTest, FirstResultAndRetry) {
  const auto start = run_event(contracts::RunEventKind::Started, 0);
  ASSERT_EQ(code_of(commit_result_revision_with_event(vault(), 0, running(), start)), std::nullopt);
  const RunSnapshot done = completed();
  const auto finish = completed_event(done, 1);
  ASSERT_EQ(code_of(commit_result_revision_with_event(vault(), 1, done, finish)), std::nullopt);
  // The first result has revision 0 although the run is at store version 2: the two numbers
  // advance independently.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions WHERE revision = 0"), 1);
  EXPECT_EQ(count("SELECT MIN(ordinal) FROM allocations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE residual_cents = '0' AND pending = 0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM control_events"), 2);

  // The same commit again: accepted without a write; without its event it is a conflict.
  EXPECT_EQ(code_of(commit_result_revision_with_event(vault(), 1, done, finish)), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM control_events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions"), 1);
  // The run is now at version 2, so expected version 1 is stale. The retry above passes because
  // snapshot and event both match what is stored; the same snapshot without the event does not
  // count as that commit.
  EXPECT_EQ(code_of(commit_result_revision(vault(), 1, done)), VaultErrorCode::RevisionConflict);
  EXPECT_EQ(load_run_snapshot(vault(), "run-1").value(), done);
}

// A refused commit must leave the stored run as it was, so all cases share one vault and start
// from version 0. The checks after each commit confirm this, including that no row for run-2
// appears.
TEST_F(StoreCommitTest, Conflicts) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expected;
    std::function<RunSnapshot(const StoreCommitTest&)> build;
  };
  const std::vector<Case> cases = {
      {"stale expected version", 5, [](const StoreCommitTest& t) { return t.running(); }},
      {"version not one more", 0,
       [](const StoreCommitTest& t) {
         auto s = t.running();
         s.store_version = 2;
         return s;
       }},
      {"new run without expected version but version 1", std::nullopt,
       [](const StoreCommitTest& t) {
         auto s = t.running();
         s.manifest = fixtures::manifest("run-2");
         return s;
       }},
      {"stored run committed again without expected version", std::nullopt,
       [](const StoreCommitTest& t) { return t.prepared_; }},
      {"first result at revision 1", 0,
       [](const StoreCommitTest& t) {
         auto s = t.completed();
         s.store_version = 1;
         s.result->revision = 1;
         s.financial_history = {{1, 0, "s-1", "actor-1", ReviewAction::Accept}};
         return s;
       }},
      {"entries changed", 0,
       [](const StoreCommitTest& t) {
         auto s = t.running();
         s.entries[0].cents = "999";
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(commit_result_revision(vault(), c.expected, c.build(*this))), VaultErrorCode::RevisionConflict);
    EXPECT_EQ(count("SELECT store_version FROM runs WHERE run_id = 'run-1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  }
}

TEST_F(StoreCommitTest, ResultRevisions) {
  RunSnapshot first = completed();
  first.store_version = 1;
  ASSERT_EQ(code_of(commit_result_revision(vault(), 0, first)), std::nullopt);

  // The result's content changes while its revision stays 0. A stored revision cannot be replaced
  // by different content, even under a correct new store version.
  RunSnapshot other_result = first;
  other_result.store_version = 2;
  other_result.result->pending_ids = {"e-1"};
  EXPECT_EQ(code_of(commit_result_revision(vault(), 1, other_result)), VaultErrorCode::RevisionConflict);

  // The history links 0 to 1 and 1 to 2, but one commit may not move the result from revision 0 to
  // 2.
  RunSnapshot two_events = first;
  two_events.store_version = 2;
  two_events.result->revision = 2;
  two_events.financial_history = {{1, 0, "s-1", "actor-1", ReviewAction::Accept},
                                  {2, 1, "s-2", "actor-1", ReviewAction::Accept}};
  EXPECT_EQ(code_of(commit_result_revision(vault(), 1, two_events)), VaultErrorCode::RevisionConflict);

  // One history entry and one revision step, 0 to 1, are accepted together. The new history row
  // records store version 2, the commit that brought it, and e-2 is stored as pending under result
  // revision 1.
  RunSnapshot advanced = first;
  advanced.store_version = 2;
  advanced.result->revision = 1;
  advanced.result->pending_ids = {"e-2"};
  advanced.result->residuals["e-2"] = "-1000";
  advanced.financial_history = {{1, 0, "s-1", "actor-1", ReviewAction::Reject}};
  ASSERT_EQ(code_of(commit_result_revision(vault(), 1, advanced)), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM financial_history WHERE financial_revision = 1 AND created_store_version = 2"), 1);
  EXPECT_EQ(count("SELECT pending FROM entries WHERE entry_id = 'e-2' AND result_revision = 1"), 1);
  EXPECT_EQ(load_run_snapshot(vault(), "run-1").value(), advanced);
}

TEST_F(StoreCommitTest, OutboxAndCheckpoint) {
  // The first outbox sequence need not be 0; here it is 7, and later entries must continue from
  // it.
  RunSnapshot seven = running();
  seven.outbox = {{"ev-7", "run-started", 7}};
  seven.checkpoint = RunCheckpoint{"cp-1", 3};
  ASSERT_EQ(code_of(commit_result_revision(vault(), 0, seven)), std::nullopt);

  // Sequence 9 directly after 7 leaves a gap. The refusal keeps the run at version 1, so the next
  // attempts expect 1 again.
  RunSnapshot nine_alone = seven;
  nine_alone.store_version = 2;
  nine_alone.outbox.push_back({"ev-9", "run-stopped", 9});
  EXPECT_EQ(code_of(commit_result_revision(vault(), 1, nine_alone)), VaultErrorCode::RevisionConflict);

  // A new checkpoint id needs a higher number: cp-2 may not reuse the 3 that belongs to cp-1.
  RunSnapshot relabelled = seven;
  relabelled.store_version = 2;
  relabelled.checkpoint = RunCheckpoint{"cp-2", 3};
  EXPECT_EQ(code_of(commit_result_revision(vault(), 1, relabelled)), VaultErrorCode::RevisionConflict);

  // Several outbox entries may arrive in one commit if they are contiguous, here 8 and 9 after 7.
  // The checkpoint moves from 3 to 4, and the earlier one stays stored. Just two outbox rows carry
  // version 2, so ev-7 keeps the version that created it.
  RunSnapshot eight_nine = seven;
  eight_nine.store_version = 2;
  eight_nine.outbox.push_back({"ev-8", "run-stopped", 8});
  eight_nine.outbox.push_back({"ev-9", "run-started", 9});
  eight_nine.checkpoint = RunCheckpoint{"cp-2", 4};
  ASSERT_EQ(code_of(commit_result_revision(vault(), 1, eight_nine)), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE created_store_version = 2"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 2);
}

TEST_F(StoreCommitTest, ControlEventSuccession) {
  using contracts::RunEventKind;
  ASSERT_EQ(code_of(commit_result_revision_with_event(vault(), 0, running(), run_event(RunEventKind::Started, 0))),
            std::nullopt);
  struct Case {
    const char* name;
    contracts::RunEvent event;
    StoredRunState state;
    bool checkpoint;
    std::optional<VaultErrorCode> expected;
  };
  // Events are numbered from 0 within each generation. Breaking the order gives RevisionConflict,
  // while an event that disagrees with its snapshot gives InvalidSnapshot, as with a stopped event
  // for a running run. The accepted case comes last because it advances the stored version.
  const std::vector<Case> cases = {
      {"second started in a row", run_event(RunEventKind::Started, 1), StoredRunState::Running, false,
       VaultErrorCode::RevisionConflict},
      {"sequence skips one", run_event(RunEventKind::Stopped, 2), StoredRunState::Failed, false,
       VaultErrorCode::RevisionConflict},
      {"first event of a new generation at sequence 1", run_event(RunEventKind::Started, 1, 2),
       StoredRunState::Running, false, VaultErrorCode::RevisionConflict},
      {"first stopped of a generation, running run", run_event(RunEventKind::Stopped, 0, 2), StoredRunState::Running,
       true, VaultErrorCode::InvalidSnapshot},
      {"first stopped of a generation, failed run with checkpoint", run_event(RunEventKind::Stopped, 0, 2),
       StoredRunState::Failed, true, std::nullopt},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSnapshot next = running();
    next.state = c.state;
    next.store_version = version + 1;
    if (c.checkpoint) next.checkpoint = RunCheckpoint{"cp-1", 1};
    EXPECT_EQ(code_of(commit_result_revision_with_event(vault(), version, next, c.event)), c.expected);
    // Refused cases leave the run at version 1, so just an expected success moves the counter, to
    // 2 after the last case.
    if (!c.expected) ++version;
  }
  // After "stopped" in generation 1, "completed" is refused; "started" is accepted.
  RunSnapshot failed = running();
  failed.state = StoredRunState::Failed;
  failed.store_version = version + 1;
  failed.checkpoint = RunCheckpoint{"cp-1", 1};
  // Generation 1 last saw sequence 0, so this event takes sequence 1 even though generation 2
  // already has an event. The checkpoint repeats the one stored by the last case.
  ASSERT_EQ(code_of(commit_result_revision_with_event(vault(), version, failed, run_event(RunEventKind::Stopped, 1))),
            std::nullopt);
  ++version;
  RunSnapshot done = completed();
  done.store_version = version + 1;
  done.checkpoint = RunCheckpoint{"cp-1", 1};
  // Sequence 2 is the next number in generation 1 and the commitment matches the result, so the
  // refusal comes from completed following stopped.
  EXPECT_EQ(code_of(commit_result_revision_with_event(vault(), version, done, completed_event(done, 2))),
            VaultErrorCode::RevisionConflict);
}

TEST_F(StoreCommitTest, EventMustFitTheSnapshot) {
  using contracts::RunEventKind;
  // "started" for a prepared snapshot, and a completed event with another commitment.
  RunSnapshot prepared_next = prepared_;
  prepared_next.store_version = 1;
  EXPECT_EQ(code_of(commit_result_revision_with_event(vault(), 0, prepared_next, run_event(RunEventKind::Started, 0))),
            VaultErrorCode::InvalidSnapshot);
  RunSnapshot done = completed();
  done.store_version = 1;
  auto event = completed_event(done, 0);
  // Everything else still fits, leaving the replaced commitment as the mismatch between event and
  // result.
  event.result_commitment = std::string(64, 'a');
  EXPECT_EQ(code_of(commit_result_revision_with_event(vault(), 0, done, event)), VaultErrorCode::InvalidSnapshot);
  // Version 0 shows that neither refused commit advanced the run.
  EXPECT_EQ(count("SELECT store_version FROM runs"), 0);
}

}  // namespace
}  // namespace ledgrove::vault
