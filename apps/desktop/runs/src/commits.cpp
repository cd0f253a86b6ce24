// Run state commits: the start transition, finalization and the parking of what cannot be
// committed at once.

#include <limits>

#include "ledgrove/account/diagnostics.hpp"
#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/desktop/wire/worker_probe.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"

namespace ledgrove::runs {
namespace {

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

RunFault store_fault(const vault::VaultError& error) {
  return error.code() == vault::VaultErrorCode::Busy ? RunFault::Busy : RunFault::Persistence;
}

std::string_view outbox_kind(contracts::RunEventKind kind) {
  switch (kind) {
    case contracts::RunEventKind::Started: return "run-started";
    case contracts::RunEventKind::Stopped: return "run-stopped";
    case contracts::RunEventKind::Completed: return "run-completed";
  }
  return "run-stopped";
}

RunStatus append_outbox_entry(vault::RunSnapshot& snapshot, const RunContext& context,
                              const contracts::RunEvent& event) {
  std::uint64_t sequence = 0;
  if (!snapshot.outbox.empty()) {
    if (snapshot.outbox.back().sequence == kMaxCounter) return std::unexpected(RunFault::StateInvalid);
    sequence = snapshot.outbox.back().sequence + 1;
  }
  snapshot.outbox.push_back(vault::OutboxEvent{
      "control-" + context.run_id + "-" + std::to_string(event.generation) + "-" + std::to_string(event.sequence),
      std::string(outbox_kind(event.kind)), sequence});
  return {};
}

void emit_run_diagnostic(std::string_view code) {
  contracts::json::Object event;
  event.emplace("code", std::string(code));
  event.emplace("version", std::string(desktop::wire::kDesktopAppVersion));
  event.emplace("stage", "run");
  (void)desktop::account::check_diagnostic_event(contracts::json::Value(std::move(event)));
}

bool is_terminal(vault::StoredRunState state) {
  return state == vault::StoredRunState::Completed || state == vault::StoredRunState::Cancelled ||
         state == vault::StoredRunState::Failed;
}

}  // namespace

RunResult<contracts::RunEvent> RunCoordinator::next_control_event(const RunContext& context,
                                                                  contracts::RunEventKind kind,
                                                                  std::optional<std::string> commitment) {
  if (context.generation == 0 || context.generation > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(RunFault::StateInvalid);
  }
  auto journal = vault::read_control_journal(*store_, context.run_id, static_cast<std::int64_t>(context.generation),
                                             vault::kMaxControlJournalPage);
  if (!journal) return std::unexpected(store_fault(journal.error()));
  std::uint64_t sequence = 0;
  if (!journal->empty()) {
    if (journal->back().sequence == kMaxCounter) return std::unexpected(RunFault::StateInvalid);
    sequence = journal->back().sequence + 1;
  }
  return contracts::RunEvent{1, context.generation, sequence, kind, std::move(commitment)};
}

RunResult<RunCoordinator::StartTransition> RunCoordinator::build_start_snapshot(const RunContext& context,
                                                                                 vault::RunSnapshot snapshot) {
  auto event = next_control_event(context, contracts::RunEventKind::Started, std::nullopt);
  if (!event) return std::unexpected(event.error());
  snapshot.state = vault::StoredRunState::Running;
  if (snapshot.store_version == kMaxCounter) return std::unexpected(RunFault::StateInvalid);
  snapshot.store_version += 1;
  if (auto appended = append_outbox_entry(snapshot, context, *event); !appended) {
    return std::unexpected(appended.error());
  }
  return StartTransition{std::move(snapshot), std::move(*event)};
}

RunStatus RunCoordinator::commit_state_transition(const vault::RunSnapshot& snapshot,
                                                  const contracts::RunEvent& event) {
  if (snapshot.store_version == 0) return std::unexpected(RunFault::StateInvalid);
  auto committed = vault::commit_result_revision_with_event(*store_, snapshot.store_version - 1, snapshot, event);
  if (!committed) return std::unexpected(store_fault(committed.error()));
  return {};
}

RunStatus RunCoordinator::park_outcome(const RunContext& context, KeptOutcome outcome, RunFault fault) {
  auto table = live_->lock();
  if (!table) return std::unexpected(RunFault::Busy);
  auto found = (*table)->find(context.run_id);
  if (found == (*table)->end()) return std::unexpected(RunFault::StateInvalid);
  if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
  found->second.pending = std::move(outcome);
  return std::unexpected(fault);
}

RunResult<RunCoordinator::TerminalTransition> RunCoordinator::build_terminal_snapshot(const RunContext& context,
                                                                                       vault::RunSnapshot snapshot,
                                                                                       const KeptOutcome& outcome) {
  vault::StoredRunState next_state = vault::StoredRunState::Failed;
  contracts::RunEventKind kind = contracts::RunEventKind::Stopped;
  std::optional<std::string> commitment;
  if (const auto* committed = std::get_if<worker::CommittedResult>(&outcome)) {
    // The commitment the worker's reply was checked by; the record's own reading otherwise (the
    // same answer as through its JSON form).
    const std::string* held = committed->commitment_of(committed->result());
    auto computed = held ? contracts::Result<std::string>(*held) : worker::result_commitment(committed->result());
    if (!computed || committed->result().run_id != context.run_id) return std::unexpected(RunFault::TerminalPending);
    next_state = vault::StoredRunState::Completed;
    kind = contracts::RunEventKind::Completed;
    commitment = std::move(*computed);
  } else if (std::get<WorkerFailure>(outcome) == WorkerFailure::Cancelled) {
    next_state = vault::StoredRunState::Cancelled;
  }

  auto event = next_control_event(context, kind, commitment);
  if (!event) return std::unexpected(event.error());
  snapshot.state = next_state;
  if (next_state == vault::StoredRunState::Completed) {
    snapshot.result = std::get<worker::CommittedResult>(outcome).result();
  } else {
    snapshot.result.reset();
    snapshot.checkpoint = vault::RunCheckpoint{
        next_state == vault::StoredRunState::Cancelled ? "worker-cancelled" : "worker-failed", event->sequence};
  }
  if (snapshot.store_version == kMaxCounter) return std::unexpected(RunFault::StateInvalid);
  snapshot.store_version += 1;
  if (auto appended = append_outbox_entry(snapshot, context, *event); !appended) {
    return std::unexpected(appended.error());
  }
  return TerminalTransition{std::move(snapshot), std::move(*event)};
}

void RunCoordinator::mark_ended(const RunContext& context) {
  auto table = live_->lock();
  if (!table) return;
  if (auto found = (*table)->find(context.run_id); found != (*table)->end() && found->second.context == context) {
    found->second.ended = true;
  }
}

RunStatus RunCoordinator::finalize_run(const RunContext& context, KeptOutcome outcome) {
  std::shared_ptr<const vault::RunSnapshot> started;
  std::optional<vault::StoreMark> started_mark;
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    auto found = (*table)->find(context.run_id);
    if (found == (*table)->end()) return std::unexpected(RunFault::StateInvalid);
    if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
    started = found->second.started;
    started_mark = found->second.started_mark;
  }

  // Most runs end from the snapshot their start committed, which the store still holds: the end
  // is committed from it without reading the whole run back. The store refuses that commit with
  // nothing written unless it holds exactly that run at that version and the run passes its
  // checks; then the run is read back and decided on as if the attempt had not been made.
  bool committed = false;
  std::optional<vault::StoredRunState> next_state;
  if (started && started->state == vault::StoredRunState::Running) {
    if (auto transition = build_terminal_snapshot(context, *started, outcome)) {
      // With the mark of the start's commit the store is not even read back while it shows it.
      const auto* worker_result = std::get_if<worker::CommittedResult>(&outcome);
      auto mark = started_mark ? vault::commit_next_of_with_event_from_mark(*store_, *started, *started_mark,
                                                                            transition->snapshot, transition->event,
                                                                            worker_result)
                               : vault::commit_next_of_with_event_marked(*store_, *started, transition->snapshot,
                                                                         transition->event);
      if (mark) {
        committed = true;
        next_state = transition->snapshot.state;
        mark_ended(context);
        if (*next_state == vault::StoredRunState::Completed) {
          std::shared_ptr<const CompletedRunHook> hook;
          if (auto slot = completed_hook_.lock()) hook = **slot;
          // The commit wrote every entry row's projection of the new result.
          if (hook && *hook) {
            (*hook)(std::make_shared<const vault::MarkedRun>(
                vault::MarkedRun{std::move(transition->snapshot), *mark, true, nullptr}));
          }
        }
      }
    }
  }

  if (!committed) {
    auto loaded = vault::load_run_snapshot(*store_, context.run_id);
    if (!loaded) return park_outcome(context, std::move(outcome), store_fault(loaded.error()));
    if (loaded->state != vault::StoredRunState::Running) {
      if (is_terminal(loaded->state)) {
        // Someone else already ended the run: keeping this outcome would leave the run
        // "finalizationPending" for good, so it is dropped with the run's place in the table.
        remove_live_entry(context);
        return std::unexpected(RunFault::StateInvalid);
      }
      return park_outcome(context, std::move(outcome), RunFault::StateInvalid);
    }
    auto transition = build_terminal_snapshot(context, std::move(*loaded), outcome);
    if (!transition) return park_outcome(context, std::move(outcome), transition.error());
    if (auto done = commit_state_transition(transition->snapshot, transition->event); !done) {
      return park_outcome(context, std::move(outcome), done.error());
    }
    next_state = transition->snapshot.state;
    mark_ended(context);
  }
  if (next_state == vault::StoredRunState::Completed) emit_run_diagnostic("RUN_COMPLETED");
  if (next_state == vault::StoredRunState::Failed) emit_run_diagnostic("RUN_FAILED");

  auto table = live_->lock();
  if (!table) return std::unexpected(RunFault::Busy);
  auto found = (*table)->find(context.run_id);
  // The end committed here is the run's end even when another finalization of the same outcome
  // (a second reap) found it ended and dropped its place first: this caller is the one that
  // reports the end, so that the run's inputs and its synchronization are not lost.
  if (found == (*table)->end()) return {};
  if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
  (*table)->erase(found);
  return {};
}

RunStatus RunCoordinator::finish_worker_run(const RunContext& context, WorkerOutcome outcome) {
  if (auto* held = std::get_if<HeldWorker>(&outcome)) {
    std::optional<RunFault> refused;
    {
      auto table = live_->lock();
      if (!table) {
        refused = RunFault::Busy;
      } else if (auto found = (*table)->find(context.run_id); found == (*table)->end()) {
        refused = RunFault::StateInvalid;
      } else if (!(found->second.context == context) || found->second.parked) {
        refused = RunFault::SessionService;
      } else {
        found->second.parked = std::move(*held);
        return {};
      }
    }
    // Nobody waits for this worker: it is killed and reaped before its handles go, so it cannot
    // keep the execution fence from the next run.
    if (held->child) dispose_worker(*held->child);
    return std::unexpected(*refused);
  }
  if (auto* result = std::get_if<worker::CommittedResult>(&outcome)) return finalize_run(context, std::move(*result));
  return finalize_run(context, std::get<WorkerFailure>(outcome));
}

vault::VaultResult<vault::RunHeader> RunCoordinator::load_run_header(std::string_view run_id) {
  return store_->with_read_transaction(
      [&](vault::ReadTransaction& transaction) { return vault::read_run_header(transaction, run_id); });
}

RunResult<RunContext> RunCoordinator::stored_run_context(std::string_view run_id, std::string_view root) {
  auto generation = vault::latest_control_generation(*store_, run_id);
  if (!generation) return std::unexpected(store_fault(generation.error()));
  if (!*generation || **generation == 0) return std::unexpected(RunFault::NotLive);
  return RunContext{std::string(run_id), std::string(root), **generation};
}

}  // namespace ledgrove::runs
