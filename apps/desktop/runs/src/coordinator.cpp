// The coordinator's state: gate, hooks, the tray line and the live-run table.

#include <algorithm>
#include <limits>
#include <thread>

#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/error.hpp"

namespace ledgrove::runs {

std::string_view to_text(RunState state) noexcept {
  switch (state) {
    case RunState::Prepared: return "prepared";
    case RunState::Running: return "running";
    case RunState::FinalizationPending: return "finalizationPending";
    case RunState::Completed: return "completed";
    case RunState::Cancelled: return "cancelled";
    case RunState::Failed: return "failed";
  }
  return "?";
}

RunState run_state_of(vault::StoredRunState state) noexcept {
  switch (state) {
    case vault::StoredRunState::Prepared: return RunState::Prepared;
    case vault::StoredRunState::Running: return RunState::Running;
    case vault::StoredRunState::Completed: return RunState::Completed;
    case vault::StoredRunState::Cancelled: return RunState::Cancelled;
    case vault::StoredRunState::Failed: return RunState::Failed;
  }
  return RunState::Failed;
}

CoordinatorEntry::~CoordinatorEntry() {
  if (!gate_) return;
  if (auto gate = gate_->lock()) {
    if ((*gate)->entries > 0) (*gate)->entries -= 1;
  }
}

PostInFlight::~PostInFlight() {
  if (!gate_) return;
  if (auto gate = gate_->lock()) {
    if ((*gate)->posts > 0) (*gate)->posts -= 1;
  }
}

RunResult<CoordinatorEntry> PostInFlight::reenter() && {
  auto held = std::move(gate_);
  if (!held) return std::unexpected(RunFault::Unavailable);
  auto gate = held->lock();
  if (!gate) return std::unexpected(RunFault::Unavailable);
  if ((*gate)->posts > 0) (*gate)->posts -= 1;
  if ((*gate)->entries == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(RunFault::Busy);
  (*gate)->entries += 1;
  return CoordinatorEntry(std::move(held));
}

QuiesceGuard::~QuiesceGuard() {
  if (!gate_) return;
  if (auto gate = gate_->lock()) (*gate)->exclusive = false;
}

namespace {

bool holds_active_run(const std::map<std::string, LiveRun, std::less<>>& table) {
  return std::ranges::any_of(table, [](const auto& run) { return !run.second.ended; });
}

}  // namespace

LiveRunRegistration::~LiveRunRegistration() {
  if (disarmed_ || !table_) return;
  auto table = table_->lock();
  if (!table) return;
  auto found = (*table)->find(run_id_);
  if (found != (*table)->end() && found->second.idle()) (*table)->erase(found);
}

StopFlag LiveRunRegistration::take_worker_ticket() {
  disarmed_ = true;
  table_.reset();
  return std::move(stop_);
}

std::shared_ptr<RunCoordinator> RunCoordinator::create(std::shared_ptr<vault::Vault> store,
                                                       std::shared_ptr<RunServices> services,
                                                       CoordinatorOptions options) {
  return std::shared_ptr<RunCoordinator>(new RunCoordinator(std::move(store), std::move(services), std::move(options)));
}

RunCoordinator::RunCoordinator(std::shared_ptr<vault::Vault> store, std::shared_ptr<RunServices> services,
                               CoordinatorOptions options)
    : store_(std::move(store)),
      services_(std::move(services)),
      options_(std::move(options)),
      live_(std::make_shared<LiveRunTable>(desktop::LockRank::Alone)),
      gate_(std::make_shared<desktop::Guarded<CoordinatorGate>>(desktop::LockRank::Alone)) {
  ignore_sigpipe();
  if (!options_.launcher) options_.launcher = std::make_shared<ProcessLauncher>();
  if (!options_.threads) options_.threads = start_detached_thread;
  if (!options_.owned_threads) options_.owned_threads = start_joinable_thread;
  if (!options_.fence) options_.fence = store_->folder() / "worker.fence";
}

RunCoordinator::~RunCoordinator() {
  // Nobody can follow a run once its coordinator is gone: each ends as "cancelled", and a
  // reconcile pass ends at its next look at the closing mark.
  if (auto gate = gate_->lock()) (*gate)->closing = true;
  if (auto table = live_->lock()) {
    for (auto& [id, run] : **table) run.stop->store(true, std::memory_order_release);
  }
  join_run_threads();
}

bool RunCoordinator::start_owned_thread(std::size_t stack_bytes, std::function<void()> body) {
  // Threads that have ended are joined as new ones start (after the lock is released), so the
  // list stays as long as the number of threads running.
  std::vector<JoinableThread> ended;
  auto threads = owned_threads_.lock();
  if (!threads) return false;
  auto& list = **threads;
  for (auto it = list.begin(); it != list.end();) {
    if (it->finished()) {
      ended.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  // Started under the list's lock, so that a join that runs meanwhile cannot miss it.
  auto started = options_.owned_threads(stack_bytes, std::move(body));
  if (!started) return false;
  list.push_back(std::move(*started));
  return true;
}

void RunCoordinator::join_run_threads() {
  for (;;) {
    std::vector<JoinableThread> taken;
    if (auto threads = owned_threads_.lock()) taken.swap(**threads);
    if (taken.empty()) return;
    taken.clear();  // each handle joins its thread as it goes
  }
}

void RunCoordinator::sleep_for(std::chrono::nanoseconds duration) {
  if (options_.sleep) return options_.sleep(duration);
  std::this_thread::sleep_for(duration);
}

// --- gate ---------------------------------------------------------------------------------------

RunResult<CoordinatorEntry> RunCoordinator::enter_coordinator() {
  auto gate = gate_->lock();
  if (!gate) return std::unexpected(RunFault::Unavailable);
  if ((*gate)->entries == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(RunFault::Busy);
  (*gate)->entries += 1;
  return CoordinatorEntry(gate_);
}

RunResult<CoordinatorEntry> RunCoordinator::try_enter_for_start() {
  {
    auto gate = gate_->lock();
    if (!gate || (*gate)->closing || (*gate)->exclusive ||
        (*gate)->entries == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(RunFault::Busy);
    }
    (*gate)->entries += 1;
  }
  CoordinatorEntry entry(gate_);
  // One run at a time: the worker's execution fence lets one worker in, so a second run would be
  // answered "running" and then fail at its worker's start. It is refused here instead, before
  // anything is written, and stays "prepared". The table is looked at once the gate's lock is let
  // go; the registration looks again under the table's own lock (admit_live_run).
  auto table = live_->lock();
  if (!table || holds_active_run(**table)) return std::unexpected(RunFault::Busy);
  return entry;
}

void RunCoordinator::keep_put_off(CoordinatorGate& gate, std::string_view run_id) {
  // An installer hand-off never gives up, and the program ends with it: nothing to keep then.
  if (!gate.handed_off) gate.put_off.emplace(run_id);
}

RunResult<CoordinatorEntry> RunCoordinator::enter_unless_closing(std::string_view run_id) {
  auto gate = gate_->lock();
  if (!gate) return std::unexpected(RunFault::Unavailable);
  if ((*gate)->closing) {
    keep_put_off(**gate, run_id);
    return std::unexpected(RunFault::Busy);
  }
  if ((*gate)->entries == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(RunFault::Busy);
  (*gate)->entries += 1;
  return CoordinatorEntry(gate_);
}

RunResult<PostInFlight> RunCoordinator::begin_post(CoordinatorEntry entry, std::string_view run_id,
                                                   WhenClosing when_closing) {
  {
    auto gate = gate_->lock();
    if (!gate) return std::unexpected(RunFault::Unavailable);
    if (!(*gate)->closing || when_closing == WhenClosing::Deliver) {
      (*gate)->posts += 1;
      if ((*gate)->entries > 0) (*gate)->entries -= 1;
      entry.gate_.reset();  // counted as the post from here, never as both or neither
      return PostInFlight(gate_);
    }
    if (when_closing == WhenClosing::StopAndKeep) keep_put_off(**gate, run_id);
  }
  return std::unexpected(RunFault::Busy);  // the entry goes with the gate's lock let go
}

RunResult<QuiesceGuard> RunCoordinator::quiesce_runs(QuiesceScope scope) {
  const auto deadline = std::chrono::steady_clock::now() + kEndedRunLetGoLimit;
  for (;;) {
    {
      auto gate = gate_->lock();
      if (!gate || (*gate)->closing || (*gate)->exclusive ||
          (scope == QuiesceScope::Program && ((*gate)->posts != 0 || (*gate)->entries != 0))) {
        return std::unexpected(RunFault::Busy);
      }
      if ((*gate)->entries == 0) {
        (*gate)->exclusive = true;
        break;
      }
    }
    // A backup or restore meets an entry held for a delivery's own reads and writes between its
    // posts: it waits for that short hold, bounded, rather than being refused. A live run is
    // refused at once.
    {
      auto table = live_->lock();
      if (!table || holds_active_run(**table)) return std::unexpected(RunFault::Busy);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(RunFault::Busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QuiesceGuard guard(gate_);  // clears `exclusive` again if we give up below
  // A run that has just ended reads its end before its thread has let go of its place; a backup
  // asked for at that moment waits for it rather than being refused. No run starts meanwhile:
  // `exclusive` is set.
  for (;;) {
    {
      auto table = live_->lock();
      if (!table || holds_active_run(**table)) return std::unexpected(RunFault::Busy);
      if ((*table)->empty()) return guard;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(RunFault::Busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RunCoordinator::request_close() {
  if (auto gate = gate_->lock()) {
    (*gate)->closing = true;
    (*gate)->handed_off = true;
  }
}

bool RunCoordinator::is_closing() {
  auto gate = gate_->lock();
  return !gate || (*gate)->closing;
}

bool RunCoordinator::request_quit_after_stop() {
  {
    auto gate = gate_->lock();
    if (!gate) return false;
    (*gate)->closing = true;
    if ((*gate)->entries != 0 || (*gate)->posts != 0 || (*gate)->exclusive) return false;
  }
  auto table = live_->lock();
  return table && (*table)->empty();
}

std::uint8_t RunCoordinator::cancel_close_request() {
  std::set<std::string, std::less<>> put_off;
  {
    auto gate = gate_->lock();
    if (!gate) return 16;
    if ((*gate)->entries != 0 || (*gate)->posts != 0 || (*gate)->exclusive) return 0;
    (*gate)->closing = (*gate)->handed_off;
    if (!(*gate)->closing) put_off.swap((*gate)->put_off);
  }
  resume_put_off_synchronizations(std::move(put_off));
  return 255;
}

bool RunCoordinator::withdraw_close_request() {
  std::set<std::string, std::less<>> put_off;
  {
    auto gate = gate_->lock();
    if (!gate) return false;
    (*gate)->closing = (*gate)->handed_off;
    if (!(*gate)->closing) put_off.swap((*gate)->put_off);
  }
  resume_put_off_synchronizations(std::move(put_off));
  return true;
}

void RunCoordinator::resume_put_off_synchronizations(std::set<std::string, std::less<>> runs) {
  for (const std::string& run_id : runs) {
    (void)start_owned_thread(kSessionThreadStackBytes, [this, run_id] { synchronize_after_terminal(run_id); });
  }
}

bool RunCoordinator::is_idle() {
  {
    auto gate = gate_->lock();
    if (!gate || (*gate)->closing || (*gate)->entries != 0 || (*gate)->posts != 0 || (*gate)->exclusive) return false;
  }
  auto table = live_->lock();
  return table && (*table)->empty();
}

// --- hooks ----------------------------------------------------------------------------------------

void RunCoordinator::install_status_hook(StatusHook hook) {
  if (auto slot = status_hook_.lock()) **slot = std::make_shared<const StatusHook>(std::move(hook));
  notify_status_changed();
}

void RunCoordinator::install_run_released_hook(RunHook hook) {
  if (auto slot = released_hook_.lock()) **slot = std::make_shared<const RunHook>(std::move(hook));
}

void RunCoordinator::install_terminal_run_hook(RunHook hook) {
  if (auto slot = terminal_hook_.lock()) **slot = std::make_shared<const RunHook>(std::move(hook));
}

void RunCoordinator::install_completed_run_hook(CompletedRunHook hook) {
  if (auto slot = completed_hook_.lock()) **slot = std::make_shared<const CompletedRunHook>(std::move(hook));
}

void RunCoordinator::notify_status_changed() {
  std::shared_ptr<const StatusHook> hook;
  if (auto slot = status_hook_.lock()) hook = **slot;
  if (hook && *hook) (*hook)();
}

void RunCoordinator::notify_run_released(std::string_view run_id) {
  std::shared_ptr<const RunHook> hook;
  if (auto slot = released_hook_.lock()) hook = **slot;
  if (hook && *hook) (*hook)(run_id);
}

void RunCoordinator::notify_run_ended(std::string_view run_id) {
  {
    auto table = live_->lock();
    if (!table || (*table)->contains(run_id)) return;
  }
  // The run's files are given up with its end, whoever follows the run (the window, a script or
  // nobody): a later status read or stop finds nothing left to give up.
  services_->release_run_inputs(run_id);
  std::shared_ptr<const RunHook> hook;
  if (auto slot = terminal_hook_.lock()) hook = **slot;
  if (hook && *hook) (*hook)(run_id);
}

std::string RunCoordinator::run_status_text() {
  if (auto gate = gate_->lock(); gate && (*gate)->closing) return "Status: encerramento em andamento";
  auto table = live_->lock();
  if (!table) return "Status: indisponível";
  bool parked = false;
  bool pending = false;
  for (const auto& [id, run] : **table) {
    parked = parked || run.parked.has_value();
    pending = pending || run.pending.has_value();
  }
  if (parked) return "Status: aguardando encerramento do worker";
  if (pending) return "Status: finalização local pendente";
  if (!(*table)->empty()) return "Status: execução em andamento";
  return "Status: sem execução ativa";
}

// --- live runs ------------------------------------------------------------------------------------

RunResult<LiveRunRegistration> RunCoordinator::register_live_run(RunContext context, vault::RunLease lease) {
  return admit_live_run(std::move(context), std::move(lease), false);
}

RunResult<LiveRunRegistration> RunCoordinator::admit_live_run(RunContext context, vault::RunLease lease, bool alone) {
  auto table = live_->lock();
  if (!table || (*table)->contains(context.run_id) || (alone && holds_active_run(**table))) {
    lease.release();
    return std::unexpected(RunFault::Busy);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::string run_id = context.run_id;
  (*table)->emplace(run_id, LiveRun{std::nullopt, std::move(context), std::nullopt, stop, std::move(lease), nullptr, std::nullopt, false});
  return LiveRunRegistration(std::move(run_id), live_, std::move(stop));
}

RunResult<LiveRunRegistration> RunCoordinator::hold_run_lease(const RunContext& context) {
  auto lease = store_->acquire_run_lease(context.run_id);
  if (!lease) {
    return std::unexpected(lease.error().code() == vault::VaultErrorCode::Busy ? RunFault::Busy
                                                                               : RunFault::Persistence);
  }
  // Two starts of different runs may both have passed their entry before either registered:
  // the one that registers first runs, the other is refused.
  return admit_live_run(context, std::move(*lease), true);
}

std::vector<std::string> RunCoordinator::live_run_ids() {
  std::vector<std::string> ids;
  if (auto table = live_->lock()) {
    for (const auto& [id, run] : **table) ids.push_back(id);
  }
  return ids;
}

bool RunCoordinator::spawn_run_thread(const vault::RunSnapshot& snapshot, StopFlag stop, const RunContext& context) {
  return spawn_run_thread(std::make_shared<const vault::RunSnapshot>(snapshot), std::nullopt, std::move(stop), context);
}

bool RunCoordinator::spawn_run_thread(std::shared_ptr<const vault::RunSnapshot> snapshot,
                                      std::optional<vault::StoreMark> mark, StopFlag stop, const RunContext& context) {
  if (auto table = live_->lock()) {
    if (auto found = (*table)->find(context.run_id); found != (*table)->end() && found->second.context == context) {
      found->second.started = snapshot;
      found->second.started_mark = mark;
    }
  }
  // The thread holds no reference of its own: the coordinator joins it before it goes, so it is
  // never the one to let the coordinator and its store go.
  const bool started = start_owned_thread(kRunThreadStackBytes, [this, context, run = std::move(snapshot), stop]() mutable {
    run_thread_main(std::move(context), std::move(run), std::move(stop));
  });
  if (started) return true;
  // The run is "running" with its entry and lease held: without a thread nothing would ever end
  // it, so it ends here as failed and gives its place up.
  if (finalize_run(context, WorkerFailure::StartFailed)) {
    notify_status_changed();
    notify_run_ended(context.run_id);
  } else {
    remove_live_entry(context);
    notify_status_changed();
  }
  return false;
}

void RunCoordinator::run_thread_main(RunContext context, std::shared_ptr<const vault::RunSnapshot> run,
                                     StopFlag stop) {
  WorkerOutcome outcome = WorkerFailure::StartFailed;
  std::optional<std::filesystem::path> program = options_.worker ? options_.worker : worker_program_beside_self();
  if (program) {
    WorkerSessionInput input{*program, &run->manifest, run->entries, stop, options_.limits, *options_.fence};
    outcome = run_worker_session(*options_.launcher, input, options_.threads);
  }
  const bool finished = finish_worker_run(context, std::move(outcome)).has_value();
  notify_status_changed();
  if (finished) notify_run_ended(context.run_id);
}

void RunCoordinator::remove_live_entry(const RunContext& context) {
  std::optional<LiveRun> removed;
  {
    auto table = live_->lock();
    if (!table) return;
    auto found = (*table)->find(context.run_id);
    if (found == (*table)->end() || !(found->second.context == context)) return;
    removed = std::move(found->second);
    (*table)->erase(found);
  }
  // A worker still held goes only after it was killed and reaped.
  if (removed && removed->parked && removed->parked->child) dispose_worker(*removed->parked->child);
}

}  // namespace ledgrove::runs
