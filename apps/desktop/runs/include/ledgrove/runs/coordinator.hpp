#pragma once
// RunCoordinator: the one owner of run execution. It keeps the live-run table (every run that
// holds its lease file; a start or resume is refused while it holds one), the gate (entries,
// quiesce and close), the hook slots, and carries a run from "prepared" through its run thread
// and worker session to its committed end; it stops runs, reaps workers left behind, takes up
// interrupted runs and delivers run events.
//
// Every lock here is a Guarded of rank Alone: held for one look-up or change, never across a
// store call, a hook, a sleep or another lock. A poisoned lock answers a fault, never a crash.
// A start that waits for another start of the same run waits on the lock of the runs being
// started, which it lets go while it waits.
//
// The event generation of a start is one above the highest generation among the run's control
// events (1 for a run that never started); stop, resume and synchronization rebuild the run's
// context from the highest generation stored, which is that of its latest start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/core/guarded.hpp"
#include "ledgrove/desktop/core/run_fault.hpp"
#include "ledgrove/runs/services.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::runs {

// The identity of one start of a run; equal when all three members are.
struct RunContext {
  std::string run_id;
  std::string root;
  std::uint64_t generation = 0;
  friend bool operator==(const RunContext&, const RunContext&) = default;
};

// The coordinator's failure kind (shared with the run preparation).
using desktop::RunFault;
using desktop::to_text;

template <class T>
using RunResult = std::expected<T, RunFault>;
using RunStatus = std::expected<void, RunFault>;

// The state as the commands report it.
enum class RunState : std::uint8_t { Prepared, Running, FinalizationPending, Completed, Cancelled, Failed };
[[nodiscard]] std::string_view to_text(RunState state) noexcept;
[[nodiscard]] RunState run_state_of(vault::StoredRunState state) noexcept;

// What finalization commits: the worker's checked result or the session's failure.
using KeptOutcome = std::variant<worker::CommittedResult, WorkerFailure>;

struct LiveRun {
  std::optional<HeldWorker> parked;
  RunContext context;
  std::optional<KeptOutcome> pending;
  StopFlag stop;
  vault::RunLease lease;
  // The run as its start committed it (or its resume read it): finalization commits its end from
  // this when the store still holds exactly it, instead of reading the whole run back.
  std::shared_ptr<const vault::RunSnapshot> started;
  // The store's mark of the start's commit of `started` (none after a resume): while the store
  // still shows it, the end is committed without reading the run back at all.
  std::optional<vault::StoreMark> started_mark;
  // The run's end is committed and its worker gone; only the run's own thread still has to let
  // go of the entry. Such a run keeps no other from starting: its status already reads its end.
  bool ended = false;
  [[nodiscard]] bool idle() const noexcept { return !parked && !pending; }
};

struct CoordinatorGate {
  std::uint64_t entries = 0;
  // Posts to the control service under way whose delivery has let its entry go for the wait: a
  // quit and an update install wait for them, a backup or a restore does not (PostInFlight).
  std::uint64_t posts = 0;
  bool exclusive = false;
  bool closing = false;
  bool handed_off = false;  // closing for an installer that replaces the program: never withdrawn
  // The ended runs whose background synchronization came due while the closing mark was set:
  // started again when a quit that gave up clears the mark.
  std::set<std::string, std::less<>> put_off;
};

// How long a backup, restore or update install waits for a run whose end is committed to let go
// of its place in the live-run table (its thread hands its result over and gives its lease
// back, a matter of milliseconds), before it is refused as if the run were still live.
inline constexpr std::chrono::milliseconds kEndedRunLetGoLimit{2'000};

struct CoordinatorOptions {
  std::shared_ptr<WorkerLauncher> launcher;        // none: real processes
  std::optional<std::filesystem::path> worker;     // none: beside this program's executable
  std::optional<std::filesystem::path> fence;      // none: "worker.fence" in the workspace folder
  WorkerSessionLimits limits;                      // 60 s and 10 s
  ThreadStarter threads;                           // none: start_detached_thread (the session's reader and writer)
  // The threads that hold the coordinator (run threads, reconcile passes); none:
  // start_joinable_thread. The coordinator joins them before it goes.
  JoinableStarter owned_threads;
  std::function<void(std::chrono::nanoseconds)> sleep;  // none: this_thread::sleep_for
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(6);
  std::chrono::nanoseconds after_terminal_delay = std::chrono::seconds(30);
  std::chrono::nanoseconds reconcile_retry_delay = std::chrono::seconds(5);
};

class RunCoordinator;

// A shared entry on the gate; leaving it lowers the count (nothing with a poisoned lock).
class CoordinatorEntry {
 public:
  explicit CoordinatorEntry(std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate) : gate_(std::move(gate)) {}
  CoordinatorEntry(CoordinatorEntry&&) noexcept = default;
  CoordinatorEntry& operator=(CoordinatorEntry&&) = delete;
  CoordinatorEntry(const CoordinatorEntry&) = delete;
  ~CoordinatorEntry();

 private:
  friend class RunCoordinator;  // turns the entry into a post in flight and back, in one step
  std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate_;
};

// A delivery's wait for the control service, its entry let go meanwhile and the wait counted in
// the gate's `posts`; dropping it lowers the count (nothing with a poisoned lock).
class PostInFlight {
 public:
  explicit PostInFlight(std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate) : gate_(std::move(gate)) {}
  PostInFlight(PostInFlight&&) noexcept = default;
  PostInFlight& operator=(PostInFlight&&) = delete;
  PostInFlight(const PostInFlight&) = delete;
  ~PostInFlight();
  // The entry again, in the same step as the count goes down, so that a quit never finds the
  // delivery holding neither; Unavailable with a poisoned lock, Busy at the entries' maximum.
  [[nodiscard]] RunResult<CoordinatorEntry> reenter() &&;

 private:
  std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate_;
};

// What a quiesce holds still. A post in flight only records an acknowledgement in the workspace
// once the service answers, under the store's own lock: a backup or restore copies the workspace
// whole either way. The program's replacement by an installer waits for it to end.
enum class QuiesceScope : std::uint8_t { Workspace, Program };

// Holds runs still for a backup, restore or update install; dropping it clears `exclusive`.
class QuiesceGuard {
 public:
  explicit QuiesceGuard(std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate) : gate_(std::move(gate)) {}
  QuiesceGuard(QuiesceGuard&&) noexcept = default;
  QuiesceGuard& operator=(QuiesceGuard&&) = delete;
  QuiesceGuard(const QuiesceGuard&) = delete;
  ~QuiesceGuard();

 private:
  std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate_;
};

using LiveRunTable = desktop::Guarded<std::map<std::string, LiveRun, std::less<>>>;

// A run's place in the live-run table from its lease until its run thread takes it over.
// Dropped while armed, it removes the entry when that entry is idle.
class LiveRunRegistration {
 public:
  LiveRunRegistration(std::string run_id, std::shared_ptr<LiveRunTable> table, StopFlag stop)
      : run_id_(std::move(run_id)), table_(std::move(table)), stop_(std::move(stop)) {}
  LiveRunRegistration(LiveRunRegistration&&) noexcept = default;
  LiveRunRegistration& operator=(LiveRunRegistration&&) = delete;
  LiveRunRegistration(const LiveRunRegistration&) = delete;
  ~LiveRunRegistration();
  // Disarms the registration and answers the run's stop flag.
  [[nodiscard]] StopFlag take_worker_ticket();

 private:
  std::string run_id_;
  std::shared_ptr<LiveRunTable> table_;
  StopFlag stop_;
  bool disarmed_ = false;
};

enum class StopOutcome : std::uint8_t { Signalled = 2, AlreadyStopped = 5 };

class RunCoordinator : public std::enable_shared_from_this<RunCoordinator> {
 public:
  using StatusHook = std::function<void()>;
  using RunHook = std::function<void(std::string_view run_id)>;
  // The run a completing commit wrote, as it checked it, with the store's mark of that commit.
  using CompletedRunHook = std::function<void(std::shared_ptr<const vault::MarkedRun> run)>;

  [[nodiscard]] static std::shared_ptr<RunCoordinator> create(std::shared_ptr<vault::Vault> store,
                                                              std::shared_ptr<RunServices> services,
                                                              CoordinatorOptions options = {});
  RunCoordinator(const RunCoordinator&) = delete;
  RunCoordinator& operator=(const RunCoordinator&) = delete;
  // Sets every live run's stop flag and joins the threads the coordinator started: none of them
  // outlives it, and none is left to let the store go after its owner.
  ~RunCoordinator();

  [[nodiscard]] vault::Vault& store() const noexcept { return *store_; }
  [[nodiscard]] const std::shared_ptr<vault::Vault>& store_handle() const noexcept { return store_; }

  // --- gate -----------------------------------------------------------------------------------
  [[nodiscard]] RunResult<CoordinatorEntry> enter_coordinator();
  // The entry of a start or a resume: refused (Busy) while the coordinator closes or runs are
  // held still, and while any run is live (running, its end pending or its worker being reaped).
  [[nodiscard]] RunResult<CoordinatorEntry> try_enter_for_start();
  // A shared entry for the background synchronization of the ended run `run_id`: refused as
  // Busy while the closing mark is set, so that it never holds up a quit or an installer
  // hand-off that has begun; the run is then kept to be synchronized once a quit that gave up
  // clears the mark. Checked and taken (or kept) under one lock: a quit either sees the entry or
  // the synchronization sees the mark, and a withdrawal either finds the run kept or the
  // synchronization finds the mark gone.
  [[nodiscard]] RunResult<CoordinatorEntry> enter_unless_closing(std::string_view run_id);
  // Holds runs still (the flag `exclusive`): refused (Busy) while the coordinator closes or a run
  // is live, and for QuiesceScope::Program while an entry is held or a post is in flight. For
  // QuiesceScope::Workspace a held entry (a delivery's reads and writes between its posts) and a
  // run whose end is committed but whose thread still holds its place are waited for, together
  // at most kEndedRunLetGoLimit.
  [[nodiscard]] RunResult<QuiesceGuard> quiesce_runs(QuiesceScope scope = QuiesceScope::Program);
  // The closing mark for an installer hand-off: the program is about to be replaced.
  void request_close();
  [[nodiscard]] bool is_closing();
  [[nodiscard]] bool request_quit_after_stop();
  // 255 after clearing, 0 while something holds the gate, 16 with a poisoned lock. Clearing it
  // starts the background synchronizations that came due while it was set.
  [[nodiscard]] std::uint8_t cancel_close_request();
  // A quit that gave up: clears the closing mark whatever else holds the gate, so that starts,
  // resumes, backups and the updater work again (a hand-off's mark stays), and starts the
  // background synchronizations that came due while it was set. False with a poisoned lock.
  bool withdraw_close_request();
  [[nodiscard]] bool is_idle();

  // --- hooks and the tray line ----------------------------------------------------------------
  void install_status_hook(StatusHook hook);
  void install_run_released_hook(RunHook hook);  // the shell gives up the run's inputs
  void install_terminal_run_hook(RunHook hook);  // the shell synchronizes the ended run
  // Called on the run's thread right after a completion committed from the snapshot the start
  // committed, before the run leaves the live-run table (and so before its status reads
  // "completed" there). A completion committed after reading the run back calls nothing.
  void install_completed_run_hook(CompletedRunHook hook);
  void notify_status_changed();
  void notify_run_released(std::string_view run_id);
  // A run's end, once its end is committed and it has left the live-run table: gives up the
  // run's inputs (RunServices::release_run_inputs) and calls the terminal-run hook. Nothing while
  // the run is still in the table (its worker parked or its outcome pending).
  void notify_run_ended(std::string_view run_id);
  [[nodiscard]] std::string run_status_text();

  // --- live runs ------------------------------------------------------------------------------
  [[nodiscard]] RunResult<LiveRunRegistration> register_live_run(RunContext context, vault::RunLease lease);
  // The registration of a start: the run's lease, then its entry, refused while any run is live.
  [[nodiscard]] RunResult<LiveRunRegistration> hold_run_lease(const RunContext& context);
  // Starts the run thread (2 MiB stack). When the system refuses, the run (already "running")
  // is finalized as failed and leaves the table, so nothing stays busy; false then.
  bool spawn_run_thread(const vault::RunSnapshot& snapshot, StopFlag stop, const RunContext& context);
  // The same for the run its start committed, shared with the thread, and the store's mark of
  // that commit.
  bool spawn_run_thread(std::shared_ptr<const vault::RunSnapshot> snapshot, std::optional<vault::StoreMark> mark,
                        StopFlag stop, const RunContext& context);
  [[nodiscard]] std::vector<std::string> live_run_ids();
  // Waits for every thread the coordinator has started (run threads, reconcile passes) to end,
  // and joins it. What a caller that must know the runs are over waits for: a run leaves the
  // live-run table before its thread has finished with the store and the hooks.
  void join_run_threads();
  [[nodiscard]] std::shared_ptr<LiveRunTable> live_runs() const noexcept { return live_; }

  // --- commits --------------------------------------------------------------------------------
  struct StartTransition {
    vault::RunSnapshot snapshot;
    contracts::RunEvent event;
  };
  [[nodiscard]] RunResult<contracts::RunEvent> next_control_event(const RunContext& context,
                                                                  contracts::RunEventKind kind,
                                                                  std::optional<std::string> commitment);
  [[nodiscard]] RunResult<StartTransition> build_start_snapshot(const RunContext& context,
                                                                vault::RunSnapshot snapshot);
  [[nodiscard]] RunStatus commit_state_transition(const vault::RunSnapshot& snapshot,
                                                  const contracts::RunEvent& event);
  struct TerminalTransition {
    vault::RunSnapshot snapshot;
    contracts::RunEvent event;
  };
  // The run's end as `outcome` makes it of the running `snapshot`; a fault parks the outcome.
  [[nodiscard]] RunResult<TerminalTransition> build_terminal_snapshot(const RunContext& context,
                                                                      vault::RunSnapshot snapshot,
                                                                      const KeptOutcome& outcome);
  [[nodiscard]] RunStatus finalize_run(const RunContext& context, KeptOutcome outcome);
  [[nodiscard]] RunStatus finish_worker_run(const RunContext& context, WorkerOutcome outcome);
  // The context of the run's latest start, rebuilt from the store: NotLive when it never started.
  [[nodiscard]] RunResult<RunContext> stored_run_context(std::string_view run_id, std::string_view root);
  // The run's state, root and version without its entries (what the polls and checks read).
  [[nodiscard]] vault::VaultResult<vault::RunHeader> load_run_header(std::string_view run_id);

  // --- start, status, stop, reap, resume ------------------------------------------------------
  // Keeps the run a prepare has just stored, as the store reads it back, with the store's mark of
  // its commit: its start takes it instead of reading the run back while the store still shows
  // that mark. One run is kept; the next one replaces it, and a start of it takes it away.
  void keep_prepared_run(std::shared_ptr<vault::MarkedRun> run);
  // "running", or the start's code. While another start of the same run is under way it waits
  // for that start to record the run "running" or to give up, and then finds the run as it was
  // left; starts of other runs do not wait for each other. One run is live at a time: while
  // another run is live the start answers "RUN_BUSY" and the run stays "prepared", its inputs
  // kept, for a later start.
  [[nodiscard]] std::expected<RunState, std::string> start_run_driver(std::string_view run_id);
  [[nodiscard]] RunResult<RunState> run_status(std::string_view caller_root, std::string_view run_id);
  [[nodiscard]] RunStatus check_run_root(std::string_view caller_root, std::string_view run_id);
  [[nodiscard]] RunResult<StopOutcome> stop_run_core(const RunContext& context);
  [[nodiscard]] RunResult<RunState> reap_live_run(const RunContext& context);
  [[nodiscard]] RunResult<RunState> stopped_run_state(const RunContext& context);
  [[nodiscard]] RunResult<std::uint64_t> find_resume_sequence(const RunContext& context);
  [[nodiscard]] RunStatus await_reap(const RunContext& context);
  [[nodiscard]] RunStatus stop_run_driver(std::string_view run_id);
  // None: every live run stopped and reaped; else ReapPending or the first other fault.
  [[nodiscard]] std::optional<RunFault> stop_and_reap_active_run();
  [[nodiscard]] RunResult<RunState> resume_run(std::string_view run_id);

  // --- run-event synchronization --------------------------------------------------------------
  // What a synchronization does once the coordinator is closing. A command's (the window's, a
  // script's, a stop's) goes on: its caller waits for its answer. Background work begins no
  // further post and ends as Busy; the after-run synchronization's run is then kept as
  // enter_unless_closing keeps it, a pass leaves its runs to the next pass.
  enum class WhenClosing : std::uint8_t { Deliver, Stop, StopAndKeep };
  // Delivers the run's events up to its terminal one. `entry` is the caller's, held for the
  // synchronization's reads and let go while each post waits for the service (PostInFlight).
  [[nodiscard]] RunResult<RunState> synchronize_run_events(const ServiceClient& client, const RunContext& context,
                                                           CoordinatorEntry entry,
                                                           WhenClosing when_closing = WhenClosing::Deliver);
  // Passed over (none), or the context of a terminal run with an unacknowledged event.
  [[nodiscard]] RunResult<std::optional<RunContext>> run_sync_candidate(std::string_view root,
                                                                        std::string_view run_id);
  struct PassOutcome {
    std::vector<RunFault> faults;
    std::size_t synchronized = 0;
    std::size_t handed_over = 0;
    std::size_t visited = 0;
    bool session_failed = false;
    bool busy = false;
  };
  // Ends before the next run once the coordinator is closing; the next pass takes up the rest.
  [[nodiscard]] PassOutcome reconcile_pass();
  // Single-flight: a request made while a pass runs is served by one further pass; a busy pass
  // is retried at most 12 times, 5 s apart.
  void reconcile_root_runs();
  // Algorithm of a failed synchronization: reconciles when somebody else signed in meanwhile.
  void reconcile_after_failure(RunFault fault, const ServiceClient& client);
  // The background synchronization of an ended run, once after_terminal_delay() has passed since
  // its end. The caller waits that time (on a timer): this call does not. Once the program has
  // begun to quit (or to hand over to an installer) it does nothing but keep the run: a quit
  // that gives up starts it again, on a thread of the coordinator's, when it clears the mark.
  void synchronize_after_terminal(std::string_view run_id);
  [[nodiscard]] std::chrono::nanoseconds after_terminal_delay() const noexcept { return options_.after_terminal_delay; }

  // --- the command bodies (caller check left to the command layer) ----------------------------
  [[nodiscard]] std::expected<RunState, std::string> start_run(std::string_view run_id);
  [[nodiscard]] std::expected<RunState, std::string> get_run_status(std::string_view run_id);
  [[nodiscard]] std::expected<void, std::string> stop_local_run(std::string_view run_id);
  [[nodiscard]] std::expected<RunState, std::string> resume_local_run(std::string_view run_id);
  [[nodiscard]] std::expected<RunState, std::string> synchronize_run(std::string_view run_id);

 private:
  RunCoordinator(std::shared_ptr<vault::Vault> store, std::shared_ptr<RunServices> services,
                 CoordinatorOptions options);
  void run_thread_main(RunContext context, std::shared_ptr<const vault::RunSnapshot> run, StopFlag stop);
  // load_run_header for the status polls: the header read last, with the store's mark of that
  // read, is answered again while the store still shows that mark (no row changed since), shared
  // rather than copied.
  struct PolledHeader;
  [[nodiscard]] vault::VaultResult<std::shared_ptr<const PolledHeader>> polled_run_header(std::string_view run_id);
  // The run to start with the store's mark of the moment it was read: the kept prepared run while
  // the store still shows its mark and version, else the run read back.
  [[nodiscard]] vault::VaultResult<vault::MarkedRun> load_run_to_start(std::string_view run_id);
  RunStatus park_outcome(const RunContext& context, KeptOutcome outcome, RunFault fault);
  void remove_live_entry(const RunContext& context);
  // Marks the run's entry as ended once its end is committed (LiveRun::ended).
  void mark_ended(const RunContext& context);
  // register_live_run; with `alone`, refused while the table holds any run at all.
  [[nodiscard]] RunResult<LiveRunRegistration> admit_live_run(RunContext context, vault::RunLease lease, bool alone);
  void sleep_for(std::chrono::nanoseconds duration);
  // Turns `entry` into a post in flight in one step; once the coordinator is closing, Busy (the
  // entry let go) unless `when_closing` delivers.
  [[nodiscard]] RunResult<PostInFlight> begin_post(CoordinatorEntry entry, std::string_view run_id,
                                                   WhenClosing when_closing);
  // Registers that the background synchronization of `run_id` came due while closing (nothing
  // after an installer hand-off).
  static void keep_put_off(CoordinatorGate& gate, std::string_view run_id);
  // Starts synchronize_after_terminal for each run, each on a thread of its own (their posts
  // wait on the service, not on each other); a run whose thread the system refuses is left to
  // the next synchronization or reconciliation.
  void resume_put_off_synchronizations(std::set<std::string, std::less<>> runs);
  // Starts a thread the coordinator owns and joins; false when the system refuses.
  bool start_owned_thread(std::size_t stack_bytes, std::function<void()> body);
  [[nodiscard]] RunResult<RunState> live_stop(std::string_view identity_root, std::string_view run_id);
  [[nodiscard]] RunStatus stop_not_live(const ServiceClient& client, std::string_view run_id);

  std::shared_ptr<vault::Vault> store_;
  std::shared_ptr<RunServices> services_;
  CoordinatorOptions options_;
  std::shared_ptr<LiveRunTable> live_;
  std::shared_ptr<desktop::Guarded<CoordinatorGate>> gate_;
  desktop::Guarded<std::shared_ptr<const StatusHook>> status_hook_{desktop::LockRank::Alone};
  desktop::Guarded<std::shared_ptr<const RunHook>> released_hook_{desktop::LockRank::Alone};
  desktop::Guarded<std::shared_ptr<const RunHook>> terminal_hook_{desktop::LockRank::Alone};
  desktop::Guarded<std::shared_ptr<const CompletedRunHook>> completed_hook_{desktop::LockRank::Alone};
  desktop::Guarded<std::shared_ptr<vault::MarkedRun>> prepared_{desktop::LockRank::Alone};
  struct PolledHeader {
    std::optional<vault::StoreMark> mark;  // none when it could not be read: such a header is not kept
    vault::RunHeader header;
  };
  desktop::Guarded<std::shared_ptr<const PolledHeader>> polled_{desktop::LockRank::Alone};
  desktop::Guarded<std::vector<JoinableThread>> owned_threads_{desktop::LockRank::Alone};
  // The runs whose start is under way, and the signal that one of those starts is over.
  desktop::Guarded<std::set<std::string, std::less<>>> starting_{desktop::LockRank::Alone};
  std::condition_variable start_over_;
  std::atomic<bool> reconcile_requested_{false};
  std::atomic<bool> reconcile_running_{false};
  friend struct CoordinatorTestAccess;
};

// The session-and-service failure's code in start, stop, resume and synchronization.
inline constexpr std::string_view kControlUnavailable = "CONTROL_UNAVAILABLE";

// "A"-"Z", "a"-"z", "0"-"9" and "-", 1 to 128 bytes.
[[nodiscard]] bool is_valid_run_id_argument(std::string_view run_id) noexcept;

// The code tables of the commands.
[[nodiscard]] std::string_view stop_error_code(RunFault fault) noexcept;    // stop_local_run, both columns
[[nodiscard]] std::string_view resume_error_code(RunFault fault) noexcept;  // resume_local_run
[[nodiscard]] std::string_view run_stop_error_code(RunFault fault) noexcept;  // synchronize_run
[[nodiscard]] std::string_view status_error_code(RunFault fault) noexcept;  // get_run_status

}  // namespace ledgrove::runs
