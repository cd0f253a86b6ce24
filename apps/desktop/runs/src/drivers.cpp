// Start, status, stop and reap, resume, and the command bodies over them.

#include <condition_variable>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::runs {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

RunFault store_fault(const vault::VaultError& error) {
  return error.code() == vault::VaultErrorCode::Busy ? RunFault::Busy : RunFault::Persistence;
}

std::string start_code(const vault::VaultError& error) {
  return error.code() == vault::VaultErrorCode::Busy ? "RUN_BUSY" : "RUN_START_PERSISTENCE_FAILED";
}

std::string start_code(RunFault fault) {
  switch (fault) {
    case RunFault::Busy: return "RUN_BUSY";
    case RunFault::StateInvalid: return "RUN_START_STATE_INVALID";
    default: return "RUN_START_PERSISTENCE_FAILED";
  }
}

// A run marked as being started: unmarked, and the starts waiting for it woken, when released or
// dropped on any way out of the start.
class StartTurn {
 public:
  StartTurn(desktop::Guarded<std::set<std::string, std::less<>>>& starting, std::condition_variable& over,
            std::string run_id)
      : starting_(&starting), over_(&over), run_id_(std::move(run_id)) {}
  StartTurn(StartTurn&& other) noexcept
      : starting_(std::exchange(other.starting_, nullptr)), over_(other.over_), run_id_(std::move(other.run_id_)) {}
  StartTurn& operator=(StartTurn&&) = delete;
  StartTurn(const StartTurn&) = delete;
  ~StartTurn() { release(); }

  void release() noexcept {
    if (starting_ == nullptr) return;
    if (auto starting = starting_->lock()) (*starting)->erase(run_id_);
    starting_ = nullptr;
    over_->notify_all();
  }

 private:
  desktop::Guarded<std::set<std::string, std::less<>>>* starting_;
  std::condition_variable* over_;
  std::string run_id_;
};

}  // namespace

bool is_valid_run_id_argument(std::string_view run_id) noexcept {
  if (run_id.empty() || run_id.size() > 128) return false;
  for (char c : run_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view stop_error_code(RunFault fault) noexcept {
  switch (fault) {
    case RunFault::Busy: return "RUN_STOP_BUSY";
    case RunFault::NotLive:
    case RunFault::StateInvalid: return "RUN_STOP_STATE_INVALID";
    case RunFault::SessionService: return kControlUnavailable;
    case RunFault::TerminalPending: return "RUN_STOP_TERMINAL_PENDING";
    case RunFault::ReapPending: return "RUN_STOP_REAP_PENDING";
    case RunFault::RootMismatch:
    case RunFault::RootMismatchStatus: return "LOCAL_READ_ROOT_MISMATCH";
    default: return "RUN_STOP_PERSISTENCE_FAILED";
  }
}

std::string_view resume_error_code(RunFault fault) noexcept {
  switch (fault) {
    case RunFault::Busy: return "RUN_RESUME_BUSY";
    case RunFault::NotLive:
    case RunFault::StateInvalid: return "RUN_RESUME_STATE_INVALID";
    case RunFault::SessionService: return kControlUnavailable;
    case RunFault::TerminalPending: return "RUN_RESUME_TERMINAL_PENDING";
    case RunFault::ReapPending: return "RUN_RESUME_REAP_PENDING";
    case RunFault::RootMismatch:
    case RunFault::RootMismatchStatus: return "LOCAL_READ_ROOT_MISMATCH";
    default: return "RUN_RESUME_PERSISTENCE_FAILED";
  }
}

std::string_view run_stop_error_code(RunFault fault) noexcept {
  if (fault == RunFault::NotLive) return "RUN_SYNC_STATE_INVALID";
  return stop_error_code(fault);
}

std::string_view status_error_code(RunFault fault) noexcept {
  switch (fault) {
    case RunFault::Busy: return "RUN_BUSY";
    case RunFault::NotFound: return "RUN_NOT_FOUND";
    case RunFault::RootMismatchStatus: return "LOCAL_READ_ROOT_MISMATCH";
    default: return "RUN_START_PERSISTENCE_FAILED";
  }
}

// --- start ------------------------------------------------------------------------------------

void RunCoordinator::keep_prepared_run(std::shared_ptr<vault::MarkedRun> run) {
  if (auto slot = prepared_.lock()) **slot = std::move(run);
}

vault::VaultResult<vault::MarkedRun> RunCoordinator::load_run_to_start(std::string_view run_id) {
  std::shared_ptr<vault::MarkedRun> kept;
  if (auto slot = prepared_.lock(); slot && **slot && (**slot)->snapshot.manifest.run_id == run_id) {
    kept = std::exchange(**slot, nullptr);
  }
  if (kept) {
    // With the mark unchanged no row changed since the prepare stored the run, so reading it back
    // would answer the run as kept.
    auto current = store_->with_read_transaction(
        [&](vault::ReadTransaction& transaction) -> vault::VaultResult<std::optional<vault::StoreMark>> {
          auto header = vault::read_run_header(transaction, run_id);
          if (!header) return std::unexpected(header.error());
          if (header->store_version != kept->snapshot.store_version || header->state != kept->snapshot.state) {
            return std::optional<vault::StoreMark>();
          }
          auto mark = vault::read_store_mark(transaction);
          if (!mark) return std::unexpected(mark.error());
          return std::optional<vault::StoreMark>(*mark);
        });
    if (current && *current && **current == kept->mark) return std::move(*kept);
  }
  return vault::load_marked_run(*store_, run_id);
}

std::expected<RunState, std::string> RunCoordinator::start_run_driver(std::string_view run_id) {
  // Two starts of one run at once (two requests with the same key, say): the later one waits for
  // the earlier, and then finds the run live and "running", or still "prepared" and not live, to
  // start itself. Without the wait it would meet the run held by the earlier start and not yet
  // "running", and answer busy for a run that is about to run. The waiting start holds nothing,
  // not even an entry, so neither a quiesce nor a close waits for it; it waits as long as the
  // earlier start, which waits on nothing outside the process, and a closing coordinator then
  // refuses it at its own entry.
  std::optional<StartTurn> turn;
  {
    auto starting = starting_.lock();
    if (!starting) return std::unexpected("RUN_BUSY");
    if (!starting->wait(start_over_, [&](const auto& ids) { return !ids.contains(run_id); })) {
      return std::unexpected("RUN_BUSY");
    }
    std::string id(run_id);
    (*starting)->insert(id);
    turn.emplace(starting_, start_over_, std::move(id));
  }
  {
    auto table = live_->lock();
    if (!table || (*table)->contains(run_id)) return std::unexpected("RUN_BUSY");
  }
  if (!services_->current_session()) return std::unexpected(std::string(kControlUnavailable));
  // The run with the store's mark of the moment it was read: the start's commit continues from it
  // without reading it back while the store still shows that mark.
  auto marked = load_run_to_start(run_id);
  if (!marked) return std::unexpected(start_code(marked.error()));
  const vault::RunSnapshot* loaded = &marked->snapshot;
  if (loaded->state != vault::StoredRunState::Prepared) return std::unexpected("RUN_START_STATE_INVALID");
  {
    auto session = services_->current_session();
    if (!session) return std::unexpected(std::string(kControlUnavailable));
    if (session->root != loaded->manifest.root) return std::unexpected("ROOT_MISMATCH");
  }
  auto entry = try_enter_for_start();
  if (!entry) return std::unexpected("RUN_BUSY");
  if (!services_->current_session()) return std::unexpected(std::string(kControlUnavailable));

  // A new start numbers its events one generation above every earlier start.
  auto latest = vault::latest_control_generation(*store_, run_id);
  if (!latest) return std::unexpected(start_code(latest.error()));
  const std::uint64_t generation = latest->value_or(0) + 1;
  if (generation > 9007199254740991ULL) return std::unexpected("RUN_START_STATE_INVALID");
  const RunContext context{std::string(run_id), loaded->manifest.root, generation};

  auto registration = hold_run_lease(context);
  if (!registration) return std::unexpected(start_code(registration.error()));
  const std::uint64_t loaded_version = loaded->store_version;
  const vault::StoredRunState loaded_state = loaded->state;
  auto transition = build_start_snapshot(context, *loaded);
  if (!transition) return std::unexpected(start_code(transition.error()));
  auto again = load_run_header(run_id);
  if (!again) return std::unexpected(start_code(again.error()));
  if (again->store_version != loaded_version || again->state != loaded_state) return std::unexpected("RUN_BUSY");
  // As commit_state_transition commits it, from the run read above.
  if (transition->snapshot.store_version == 0) return std::unexpected("RUN_START_PERSISTENCE_FAILED");
  auto committed = vault::commit_with_event_from_mark(*store_, *loaded, marked->mark, transition->snapshot,
                                                      transition->event);
  if (!committed) {
    return std::unexpected(committed.error().code() == vault::VaultErrorCode::Busy ? "RUN_BUSY"
                                                                                  : "RUN_START_PERSISTENCE_FAILED");
  }
  // Live and "running": what a start waiting for this one is to find. The thread and the hooks
  // below are not waited for.
  turn->release();
  StopFlag stop = registration->take_worker_ticket();
  // A refused thread has already ended the run as failed and freed its place.
  if (!spawn_run_thread(std::make_shared<const vault::RunSnapshot>(std::move(transition->snapshot)), *committed,
                        std::move(stop), context)) {
    return RunState::Failed;
  }
  notify_status_changed();
  return RunState::Running;
}

// --- status and stop ----------------------------------------------------------------------------

vault::VaultResult<std::shared_ptr<const RunCoordinator::PolledHeader>> RunCoordinator::polled_run_header(
    std::string_view run_id) {
  std::shared_ptr<const PolledHeader> held;
  if (auto slot = polled_.lock(); slot && **slot && (**slot)->header.manifest.run_id == run_id) held = **slot;
  bool fresh = false;
  auto read = store_->with_read_transaction(
      [&](vault::ReadTransaction& transaction) -> vault::VaultResult<std::shared_ptr<const PolledHeader>> {
        auto mark = vault::read_store_mark(transaction);
        if (mark && held && held->mark == *mark) return held;
        auto header = vault::read_run_header(transaction, run_id);
        if (!header) return std::unexpected(header.error());
        fresh = mark.has_value();
        return std::make_shared<const PolledHeader>(
            PolledHeader{mark ? std::optional<vault::StoreMark>(*mark) : std::nullopt, std::move(*header)});
      });
  if (read && fresh) {
    if (auto slot = polled_.lock()) **slot = *read;
  }
  return read;
}

RunResult<RunState> RunCoordinator::run_status(std::string_view caller_root, std::string_view run_id) {
  auto polled = polled_run_header(run_id);
  if (!polled) {
    if (polled.error().code() == vault::VaultErrorCode::RunNotFound) return std::unexpected(RunFault::NotFound);
    return std::unexpected(store_fault(polled.error()));
  }
  const vault::RunHeader* loaded = &(*polled)->header;
  if (loaded->manifest.root != caller_root) return std::unexpected(RunFault::RootMismatchStatus);
  auto table = live_->lock();
  if (!table) return std::unexpected(RunFault::Busy);
  if (auto found = (*table)->find(run_id); found != (*table)->end()) {
    // Between the commit of its end and the mark of that end in the table the run would read
    // ended while a start or a backup still finds it live: for that moment it reads pending.
    const bool end_unmarked = !found->second.ended && loaded->state != vault::StoredRunState::Running &&
                              loaded->state != vault::StoredRunState::Prepared;
    if (!found->second.idle() || end_unmarked) return RunState::FinalizationPending;
  }
  return run_state_of(loaded->state);
}

RunStatus RunCoordinator::check_run_root(std::string_view caller_root, std::string_view run_id) {
  auto loaded = load_run_header(run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  if (loaded->manifest.root != caller_root) return std::unexpected(RunFault::RootMismatch);
  return {};
}

RunResult<StopOutcome> RunCoordinator::stop_run_core(const RunContext& context) {
  auto entry = enter_coordinator();
  if (!entry) return std::unexpected(entry.error());
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    if (auto found = (*table)->find(context.run_id); found != (*table)->end()) {
      if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
      found->second.stop->store(true, std::memory_order_release);
      return StopOutcome::Signalled;
    }
  }
  auto loaded = load_run_header(context.run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  if (loaded->state == vault::StoredRunState::Cancelled) return StopOutcome::AlreadyStopped;
  return std::unexpected(RunFault::NotLive);
}

RunResult<RunState> RunCoordinator::stopped_run_state(const RunContext& context) {
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    if (auto found = (*table)->find(context.run_id); found != (*table)->end()) {
      if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
      if (!found->second.idle()) return RunState::FinalizationPending;
    }
  }
  auto loaded = load_run_header(context.run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  return run_state_of(loaded->state);
}

RunResult<RunState> RunCoordinator::reap_live_run(const RunContext& context) {
  std::optional<HeldWorker> parked;
  std::optional<KeptOutcome> pending;
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    auto found = (*table)->find(context.run_id);
    if (found == (*table)->end()) return std::unexpected(RunFault::NotLive);
    if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
    parked = std::exchange(found->second.parked, std::nullopt);
    pending = found->second.pending;
  }
  if (!parked && !pending) return std::unexpected(RunFault::NotLive);

  KeptOutcome outcome = WorkerFailure::StartFailed;
  if (parked) {
    auto exit = parked->child ? parked->child->try_wait() : std::expected<std::optional<platform::ChildExit>, std::error_code>(platform::ChildExit{true, 0, 0});
    if (!exit || !*exit) {
      std::optional<RunFault> refused;
      {
        auto table = live_->lock();
        if (!table) {
          refused = RunFault::Busy;
        } else if (auto found = (*table)->find(context.run_id); found == (*table)->end()) {
          refused = RunFault::NotLive;
        } else if (!(found->second.context == context) || found->second.parked) {
          refused = RunFault::SessionService;
        } else {
          found->second.parked = std::move(*parked);
          return std::unexpected(RunFault::ReapPending);
        }
      }
      if (parked->child) dispose_worker(*parked->child);
      return std::unexpected(*refused);
    }
    parked->child->close_input();
    parked->child->close_output();
    outcome = parked->failure;
  } else {
    outcome = std::move(*pending);
  }
  auto finalized = finalize_run(context, std::move(outcome));
  notify_status_changed();
  if (!finalized) return std::unexpected(finalized.error());
  notify_run_ended(context.run_id);
  return stopped_run_state(context);
}

RunResult<std::uint64_t> RunCoordinator::find_resume_sequence(const RunContext& context) {
  auto journal = vault::read_control_journal(*store_, context.run_id, static_cast<std::int64_t>(context.generation),
                                             vault::kMaxControlJournalPage);
  if (!journal) return std::unexpected(store_fault(journal.error()));
  for (auto it = journal->rbegin(); it != journal->rend(); ++it) {
    if (it->kind == contracts::RunEventKind::Started) return it->sequence;
  }
  return std::unexpected(RunFault::StateInvalid);
}

RunStatus RunCoordinator::await_reap(const RunContext& context) {
  // While the run thread still owns the worker the run cannot be "cancelled" yet, so the store
  // is read only once the entry is gone or holds something: one short table look-up per round
  // keeps the store free for the run thread's own commit.
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
  for (;;) {
    bool owned_by_thread = false;
    {
      auto table = live_->lock();
      if (!table) return std::unexpected(RunFault::Busy);
      auto found = (*table)->find(context.run_id);
      owned_by_thread = found != (*table)->end() && found->second.context == context && found->second.idle();
    }
    if (owned_by_thread && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    auto loaded = load_run_header(context.run_id);
    if (!loaded) return std::unexpected(store_fault(loaded.error()));
    if (loaded->state == vault::StoredRunState::Cancelled) return {};
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    auto found = (*table)->find(context.run_id);
    if (found == (*table)->end()) return std::unexpected(RunFault::NotLive);
    if (!(found->second.context == context)) return std::unexpected(RunFault::SessionService);
    if (found->second.parked) return std::unexpected(RunFault::ReapPending);
    if (found->second.pending) return std::unexpected(RunFault::TerminalPending);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(RunFault::ReapPending);
  }
}

RunStatus RunCoordinator::stop_run_driver(std::string_view run_id) {
  RunContext context;
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    auto found = (*table)->find(run_id);
    if (found == (*table)->end()) return std::unexpected(RunFault::NotLive);
    context = found->second.context;
  }
  auto reaped = reap_live_run(context);
  if (!reaped) {
    if (reaped.error() != RunFault::NotLive) return std::unexpected(reaped.error());
    auto stopped = stop_run_core(context);
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped == StopOutcome::Signalled) {
      if (auto waited = await_reap(context); !waited) return waited;
    }
    if (auto state = stopped_run_state(context); !state) return std::unexpected(state.error());
  }
  notify_run_released(run_id);
  return {};
}

std::optional<RunFault> RunCoordinator::stop_and_reap_active_run() {
  std::vector<std::string> ids;
  {
    auto table = live_->lock();
    if (!table) return RunFault::Busy;
    for (const auto& [id, run] : **table) ids.push_back(id);
  }
  std::optional<RunFault> remembered;
  for (const std::string& id : ids) {
    std::optional<RunContext> context;
    {
      auto table = live_->lock();
      if (!table) return RunFault::Busy;
      if (auto found = (*table)->find(id); found != (*table)->end()) context = found->second.context;
    }
    if (!context) continue;
    auto stopped = stop_run_core(*context);
    if (!stopped && stopped.error() != RunFault::NotLive && !remembered) remembered = stopped.error();
  }
  bool reap_pending = false;
  for (const std::string& id : ids) {
    RunStatus result = [&]() -> RunStatus {
      auto entry = enter_coordinator();
      if (!entry) return std::unexpected(entry.error());
      return stop_run_driver(id);
    }();
    if (result) continue;
    if (result.error() == RunFault::ReapPending) {
      reap_pending = true;
    } else if (result.error() != RunFault::NotLive && !remembered) {
      remembered = result.error();
    }
  }
  if (reap_pending) return RunFault::ReapPending;
  return remembered;
}

RunResult<RunState> RunCoordinator::live_stop(std::string_view identity_root, std::string_view run_id) {
  auto entry = enter_coordinator();
  if (!entry) return std::unexpected(entry.error());
  std::string root;
  {
    auto table = live_->lock();
    if (!table) return std::unexpected(RunFault::Busy);
    auto found = (*table)->find(run_id);
    if (found == (*table)->end()) return std::unexpected(RunFault::NotLive);
    root = found->second.context.root;
  }
  if (root != identity_root) return std::unexpected(RunFault::RootMismatch);
  if (auto stopped = stop_run_driver(run_id); !stopped) return std::unexpected(stopped.error());
  return RunState::Cancelled;
}

RunStatus RunCoordinator::stop_not_live(const ServiceClient& client, std::string_view run_id) {
  auto entry = enter_coordinator();
  if (!entry) return std::unexpected(entry.error());
  if (!services_->current_session()) return std::unexpected(RunFault::SessionService);
  auto loaded = load_run_header(run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  auto context = stored_run_context(loaded->manifest.run_id, loaded->manifest.root);
  if (!context) return std::unexpected(context.error());
  auto stopped = stop_run_core(*context);
  if (!stopped) return std::unexpected(stopped.error());
  if (*stopped == StopOutcome::Signalled) {
    if (auto waited = await_reap(*context); !waited) return waited;
  }
  auto synced = synchronize_run_events(client, *context, std::move(*entry));
  if (!synced) return std::unexpected(synced.error());
  return {};
}

// --- resume -----------------------------------------------------------------------------------------

RunResult<RunState> RunCoordinator::resume_run(std::string_view run_id) {
  auto entry = try_enter_for_start();
  if (!entry) return std::unexpected(RunFault::Busy);
  auto session = services_->current_session();
  if (!session) return std::unexpected(RunFault::SessionService);
  auto loaded = load_run_header(run_id);
  if (!loaded) return std::unexpected(store_fault(loaded.error()));
  if (loaded->manifest.root != session->root) return std::unexpected(RunFault::RootMismatch);
  if (loaded->state != vault::StoredRunState::Running) return run_state_of(loaded->state);
  auto lease = store_->acquire_run_lease(run_id);
  if (!lease) return std::unexpected(store_fault(lease.error()));
  auto context = stored_run_context(loaded->manifest.run_id, loaded->manifest.root);
  if (!context) return std::unexpected(context.error());
  auto registration = admit_live_run(*context, std::move(*lease), true);
  if (!registration) return std::unexpected(registration.error());
  auto again = vault::load_run_snapshot(*store_, run_id);
  if (!again) return std::unexpected(store_fault(again.error()));
  if (again->state != vault::StoredRunState::Running) return std::unexpected(RunFault::NotLive);
  StopFlag stop = registration->take_worker_ticket();
  if (!spawn_run_thread(*again, std::move(stop), *context)) return RunState::Failed;
  notify_status_changed();
  return RunState::Running;
}

// --- command bodies -----------------------------------------------------------------------------------

std::expected<RunState, std::string> RunCoordinator::start_run(std::string_view run_id) {
  if (!is_valid_run_id_argument(run_id)) return std::unexpected("INVALID_RUN_ID");
  if (auto session = services_->current_session(); !session) return std::unexpected(session.error());
  return start_run_driver(run_id);
}

std::expected<RunState, std::string> RunCoordinator::get_run_status(std::string_view run_id) {
  if (!is_valid_run_id_argument(run_id)) return std::unexpected("INVALID_RUN_ID");
  auto root = services_->local_read_root();
  if (!root) return std::unexpected(root.error());
  auto state = run_status(*root, run_id);
  if (!state) return std::unexpected(std::string(status_error_code(state.error())));
  return *state;
}

std::expected<void, std::string> RunCoordinator::stop_local_run(std::string_view run_id) {
  if (!is_valid_run_id_argument(run_id)) return std::unexpected("INVALID_RUN_ID");
  auto root = services_->local_read_root();
  if (!root) return std::unexpected(root.error());
  auto live = live_stop(*root, run_id);
  if (!live) {
    if (live.error() != RunFault::NotLive) return std::unexpected(std::string(stop_error_code(live.error())));
    if (auto checked = check_run_root(*root, run_id); !checked) {
      return std::unexpected(std::string(stop_error_code(checked.error())));
    }
    auto client = services_->control_client();
    if (!client) {
      // A run that is already cancelled is stopped, whoever is signed in: its events wait for
      // a later synchronization instead of turning a finished stop into a failure.
      auto loaded = load_run_header(run_id);
      bool live = true;
      if (auto table = live_->lock()) live = (*table)->contains(run_id);
      const bool cancelled = loaded && loaded->state == vault::StoredRunState::Cancelled && !live;
      if (!cancelled) return std::unexpected(client.error());
    } else if (auto stopped = stop_not_live(**client, run_id); !stopped) {
      return std::unexpected(std::string(stop_error_code(stopped.error())));
    }
  }
  services_->release_run_inputs(run_id);
  return {};
}

std::expected<RunState, std::string> RunCoordinator::resume_local_run(std::string_view run_id) {
  if (!is_valid_run_id_argument(run_id)) return std::unexpected("INVALID_RUN_ID");
  if (auto session = services_->current_session(); !session) return std::unexpected(session.error());
  auto resumed = resume_run(run_id);
  if (!resumed) return std::unexpected(std::string(resume_error_code(resumed.error())));
  return *resumed;
}

}  // namespace ledgrove::runs
