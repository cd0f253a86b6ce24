// Run-event synchronization: the events of ended runs posted in sequence order, the
// reconciliation passes over a root's runs, and the background synchronization after a run ended.

#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::runs {
namespace {

// Both limits are tested before the next run is visited, so a pass ends after 512 runs looked at
// or 16 handed over, whichever comes first. With 40 runs waiting to be posted, one pass takes 16
// of them.
constexpr std::size_t kMaxVisitedRuns = 512;
constexpr std::size_t kMaxSynchronizedRuns = 16;
// Counted per call of reconcile_root_runs: after 12 retries, a thirteenth busy pass asks for no
// further one.
constexpr int kMaxBusyRetries = 12;

// Busy stays apart from the other store errors because callers act on it: a reconciliation pass
// that meets it while synchronizing is tried again, while Persistence is only reported.
RunFault store_fault(const vault::VaultError& error) {
  return error.code() == vault::VaultErrorCode::Busy ? RunFault::Busy : RunFault::Persistence;
}

// Doubles as the test for an ended run, since a state without a terminal event gives no value.
// Cancelled and Failed share Stopped, so the journal alone does not tell them apart.
std::optional<contracts::RunEventKind> terminal_kind(vault::StoredRunState state) {
  switch (state) {
    case vault::StoredRunState::Completed: return contracts::RunEventKind::Completed;
    case vault::StoredRunState::Cancelled:
    case vault::StoredRunState::Failed: return contracts::RunEventKind::Stopped;
    default: return std::nullopt;
  }
}

}  // namespace

// Fixes the sequence of the run's terminal event as the target, then posts until that event is
// acknowledged. The entry is consumed whatever the outcome; the result is the state from the
// header loaded at the start.
RunResult<RunState> RunCoordinator::synchronize_run_events(const ServiceClient& client, const RunContext& context,
                                                           CoordinatorEntry entry, WhenClosing when_closing) {
  // Optional because the entry is given away for each post and a new one put in its place
  // afterwards. A return in between releases whatever is held.
  std::optional<CoordinatorEntry> held(std::move(entry));
  auto session = services_->current_session();
  if (!session) return std::unexpected(RunFault::SessionService);
  // The client must belong to the current session and the run to that session's root, or events
  // would go out under another identity.
  if (!(client.session() == *session) || context.root != session->root) {
    return std::unexpected(RunFault::SessionService);
  }
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    // A run may still be in the live table and pass, provided its context is the same and it is
    // neither parked nor pending. The block ends the table lock before the store is used.
    if (auto found = (*table)->find(context.run_id); found != (*table)->end()) {
      if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
      if (found->second.parked) return std::unexpected(RunFault::ReapPending);
      if (found->second.pending) return std::unexpected(RunFault::TerminalPending);
    }
  }
  auto lease = store_->acquire_run_lease(context.run_id);
  if (!lease) return std::unexpected(store_fault(lease.error()));
  auto loaded = load_run_header(context.run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  const auto kind = terminal_kind(loaded->state);
  // The generation is unsigned here and signed in the journal calls. The bound is checked before
  // the cast, so a value above INT64_MAX is refused instead of turning negative.
  if (!kind || context.generation > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(RunFault::NotLive);
  const auto generation = static_cast<std::int64_t>(context.generation);

  const auto read_journal = [&] {
    return vault::read_control_journal(*store_, context.run_id, generation, vault::kMaxControlJournalPage);
  };
  auto journal = read_journal();
  if (!journal) return std::unexpected(store_fault(journal.error()));
  std::optional<std::uint64_t> target;
  // Searched from the back so that the last matching event wins: with Stopped listed at 4 and then
  // at 9, the target is 9.
  for (auto it = journal->rbegin(); it != journal->rend(); ++it) {
    if (it->kind == *kind) {
      target = it->sequence;
      break;
    }
  }
  if (!target) return std::unexpected(RunFault::NotLive);

  for (;;) {
    // Read again each round, because acknowledgements are what the posts are expected to change.
    // If 7, 8 and 9 are open, the target is 9 and each post settles one, the fourth round returns.
    journal = read_journal();
    if (!journal) return std::unexpected(store_fault(journal.error()));
    const vault::ControlEvent* terminal = nullptr;
    for (const auto& event : *journal) {
      if (event.kind == *kind && event.sequence == *target) terminal = &event;
    }
    if (terminal == nullptr) return std::unexpected(RunFault::NotLive);
    if (terminal->acknowledged_sequence == target) return run_state_of(loaded->state);
    auto next = vault::next_unacknowledged_control_event(*store_, context.run_id, generation);
    if (!next) return std::unexpected(store_fault(next.error()));
    // The target is still unacknowledged here, so an open event at or before it must exist. If
    // there is none, more posts could not reach the target, and the loop ends instead of spinning.
    if (!*next || (*next)->sequence > *target) return std::unexpected(RunFault::NotLive);
    // The wait for the service holds no entry: a backup goes on meanwhile, and a quit waits only
    // for this post. The lease stays, so no other synchronization of the run posts beside it.
    auto post = begin_post(std::move(*held), context.run_id, when_closing);
    held.reset();
    if (!post) return std::unexpected(post.error());
    // Every failed post becomes SessionService, the fault that makes reconcile_pass give up on its
    // remaining runs.
    if (!services_->post_run_event(client, context)) return std::unexpected(RunFault::SessionService);
    // The next round reads the store and needs an entry again. If none is to be had, the call
    // fails although this post went through.
    auto back = std::move(*post).reenter();
    if (!back) return std::unexpected(back.error());
    held.emplace(std::move(*back));
  }
}

// Gives one of three answers: a context to synchronize, an empty value when the run needs nothing,
// or a fault for the pass to record. The entry lasts only for this lookup, so
// synchronize_run_events checks the run afresh under its own.
RunResult<std::optional<RunContext>> RunCoordinator::run_sync_candidate(std::string_view root,
                                                                        std::string_view run_id) {
  auto entry = enter_coordinator();
  if (!entry) return std::unexpected(entry.error());
  auto loaded = load_run_header(run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  if (!terminal_kind(loaded->state) || loaded->manifest.root != root) return std::optional<RunContext>();
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    // Stricter than synchronize_run_events: a run in the live table is left out here whatever its
    // flags.
    if ((*table)->contains(run_id)) return std::optional<RunContext>();
  }
  auto session = services_->current_session();
  if (!session) return std::unexpected(RunFault::SessionService);
  auto context = stored_run_context(loaded->manifest.run_id, loaded->manifest.root);
  if (!context) {
    if (context.error() == RunFault::NotLive) return std::optional<RunContext>();
    return std::unexpected(context.error());
  }
  // A run of another identity than the signed-in one is this run's own mismatch, not a failure of
  // the session: the pass goes on with the root's other runs.
  if (context->root != session->root) return std::unexpected(RunFault::RootMismatchStatus);
  auto next = vault::next_unacknowledged_control_event(*store_, run_id, static_cast<std::int64_t>(context->generation));
  if (!next) return std::unexpected(store_fault(next.error()));
  if (!*next) return std::optional<RunContext>();
  return std::optional<RunContext>(std::move(*context));
}

// Gathers faults instead of returning at the first: a run that fails is recorded and the next one
// is tried. Only a SessionService fault from the synchronization itself cuts the pass short.
// Having no control client is not counted as a fault.
RunCoordinator::PassOutcome RunCoordinator::reconcile_pass() {
  PassOutcome outcome;
  auto client = services_->control_client();
  if (!client) return outcome;
  auto root = services_->local_read_root();
  if (!root) {
    outcome.faults.push_back(RunFault::SessionService);
    return outcome;
  }
  auto runs = vault::list_runs_for_root(*store_, *root);
  if (!runs) {
    outcome.faults.push_back(store_fault(runs.error()));
    return outcome;
  }
  // Goes from the end of the list to its front, so the runs listed first are the ones the limits
  // leave out.
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    if (outcome.visited >= kMaxVisitedRuns || outcome.handed_over >= kMaxSynchronizedRuns) break;
    // A quit waits for the posts under way, not for the runs after them.
    if (is_closing()) break;
    outcome.visited += 1;
    auto candidate = run_sync_candidate(*root, it->run_id);
    if (!candidate) {
      outcome.faults.push_back(candidate.error());
      continue;
    }
    if (!*candidate) continue;
    // Counted before the attempt, so failed synchronizations use up the limit of 16 as well.
    outcome.handed_over += 1;
    auto synced = [&]() -> RunResult<RunState> {
      auto entry = enter_coordinator();
      if (!entry) return std::unexpected(entry.error());
      return synchronize_run_events(**client, **candidate, std::move(*entry), WhenClosing::Stop);
    }();
    if (synced) {
      outcome.synchronized += 1;
      continue;
    }
    outcome.faults.push_back(synced.error());
    if (synced.error() == RunFault::SessionService) {
      outcome.session_failed = true;
      break;
    }
    if (synced.error() == RunFault::Busy) outcome.busy = true;
  }
  return outcome;
}

// Folds overlapping calls into one runner. If B calls while A is in a pass, B sets the request,
// fails to take the running flag and returns; A then finds the request and makes another pass for
// it.
void RunCoordinator::reconcile_root_runs() {
  reconcile_requested_.store(true);
  int retries = 0;
  for (;;) {
    if (!reconcile_requested_.load()) return;
    // Set anew each round, since a failed exchange overwrites it with the value found.
    bool expected = false;
    if (!reconcile_running_.compare_exchange_strong(expected, true)) return;
    // Another thread may have served the request between the load above and taking the flag. The
    // flag is given back and the request looked at once more, so one that arrived meanwhile is not
    // lost.
    if (!reconcile_requested_.exchange(false)) {
      reconcile_running_.store(false);
      continue;
    }
    const PassOutcome pass = reconcile_pass();
    // Cleared before the request is read again at the top. In the opposite order, a caller
    // arriving in between would see a runner that no longer looks.
    reconcile_running_.store(false);
    if (is_closing()) return;
    if (pass.busy && retries < kMaxBusyRetries) {
      retries += 1;
      // The request is set before the sleep while no one holds the running flag, so another caller
      // can make the retry pass during the delay.
      reconcile_requested_.store(true);
      sleep_for(options_.reconcile_retry_delay);
    }
  }
}

// Starts a pass only if the current session is no longer the one the client was made for; with the
// same session the fault just stands. The pass gets its own thread, so the caller does not wait
// for its posts.
void RunCoordinator::reconcile_after_failure(RunFault fault, const ServiceClient& client) {
  if (fault != RunFault::Busy && fault != RunFault::SessionService) return;
  auto session = services_->current_session();
  if (!session || client.session() == *session) return;
  (void)start_owned_thread(kSessionThreadStackBytes, [this] { reconcile_root_runs(); });
}

std::expected<RunState, std::string> RunCoordinator::synchronize_run(std::string_view run_id) {
  if (!is_valid_run_id_argument(run_id)) return std::unexpected("INVALID_RUN_ID");
  auto root = services_->local_read_root();
  if (!root) return std::unexpected(root.error());
  if (auto checked = check_run_root(*root, run_id); !checked) {
    return std::unexpected(std::string(run_stop_error_code(checked.error())));
  }
  auto client = services_->control_client();
  if (!client) return std::unexpected(client.error());
  // The lambda bounds the entry's life: on every path it is released before
  // reconcile_after_failure runs.
  auto synced = [&]() -> RunResult<RunState> {
    auto entry = enter_coordinator();
    if (!entry) return std::unexpected(entry.error());
    if (!services_->current_session()) return std::unexpected(RunFault::SessionService);
    auto loaded = load_run_header(run_id);
    if (!loaded) return std::unexpected(store_fault(loaded.error()));
    auto context = stored_run_context(loaded->manifest.run_id, loaded->manifest.root);
    if (!context) return std::unexpected(context.error());
    return synchronize_run_events(**client, *context, std::move(*entry));
  }();
  if (!synced) {
    reconcile_after_failure(synced.error(), **client);
    return std::unexpected(std::string(run_stop_error_code(synced.error())));
  }
  return *synced;
}

// Has no caller to report to: a failure before the synchronization ends quietly, and one during it
// can at most start a reconciliation.
void RunCoordinator::synchronize_after_terminal(std::string_view run_id) {
  if (!is_valid_run_id_argument(run_id)) return;
  // A quit that has begun waits for every entry and post: a wait that came due meanwhile starts
  // nothing but is kept for a quit that gives up, and so is one whose next post would begin after
  // the quit was asked. The entry is taken first and held to the end, but for the posts' waits.
  auto entry = enter_unless_closing(run_id);
  if (!entry) return;
  auto root = services_->local_read_root();
  if (!root || !check_run_root(*root, run_id)) return;
  auto client = services_->control_client();
  if (!client) return;
  auto synced = [&]() -> RunResult<RunState> {
    if (!services_->current_session()) return std::unexpected(RunFault::SessionService);
    auto loaded = load_run_header(run_id);
    if (!loaded) return std::unexpected(store_fault(loaded.error()));
    auto context = stored_run_context(loaded->manifest.run_id, loaded->manifest.root);
    if (!context) return std::unexpected(context.error());
    return synchronize_run_events(**client, *context, std::move(*entry), WhenClosing::StopAndKeep);
  }();
  if (!synced) reconcile_after_failure(synced.error(), **client);
}

}  // namespace ledgrove::runs
