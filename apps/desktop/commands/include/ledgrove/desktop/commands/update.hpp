#pragma once
// The update commands: check_for_update, check_release, install_update, install_ready_update_now,
// take_startup_install_outcome, get_update_check_status, snooze_auto_update,
// set_auto_updates_enabled and open_update_download_page. (get_update_policy and
// get_release_trust_status are the shell's own.)
//
// What the shell's setup step must create and manage for them, once per process:
//   - one UpdaterShared (the shared update-check status and the update-in-progress, background-
//     download and installing-now flags) and one StartupOutcomeSlot, handed in below and shared
//     with the update scheduler, the staged-install tasks and the tray's quit path;
//   - the StartupOutcomeSlot filled at setup: create_update_staging_dirs over update_environment()
//     and, when it answers, apply_startup_install_outcome then store(); left as it is when the
//     install lock was held elsewhere, so take_startup_install_outcome evaluates later;
//   - an UpdateCheckStore (load_update_check_state of the data folder) managed under
//     state_names::kUpdateCheckController, taken by the scheduler, check_for_update and
//     get_update_check_status;
//   - a StagedInstallState managed under state_names::kInstallGate, whose idle clock the shell
//     clears on every run status change and when the main window's close is requested;
//   - the runs::RunCoordinator managed under state_names::kRunCoordinator (the install and the
//     status take it from there through run_coordinator_port()).
// The scheduler (run_update_scheduler), the retry (run_staged_install_retry) and the start-up,
// hook and quit attempts (install_ready_update) run over update_environment() too.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/updater/updater.hpp"
#include "ledgrove/runs/coordinator.hpp"

namespace ledgrove::desktop::commands {

struct UpdateCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<UpdaterShared> shared;
  std::shared_ptr<StartupOutcomeSlot> startup_outcome;
  // The application data folder, resolved on every call; none when it cannot be.
  std::function<std::optional<std::filesystem::path>()> data_folder;
  // The feed's origin, storage host, trusted keys, running version and clock.
  ReleaseFeedSettings feed = built_in_feed_settings(std::nullopt);
  std::string publisher_policy{wire::kBuiltInPublisherPolicy};
  std::shared_ptr<Fetcher> fetcher;                // the service's HTTPS client (ServiceFetcher)
  std::shared_ptr<const UrlParser> url_parser;     // WhatwgUrlParser
  std::shared_ptr<PublisherVerifier> verifier;     // none: the system's, which fails closed here
  std::shared_ptr<shell::ShellOpener> opener;      // opens the download page
  StagingPlaces staging;
  std::function<bool()> shutting_down = [] { return false; };
  std::function<bool()> main_window_hidden = [] { return false; };
  // Waits 200 ms, then ends the program with exit code 0 (after an installer was started).
  std::function<void()> exit_after_handoff = [] {};
  UnixClock clock = unix_now_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// The updater's view of the run coordinator: the idle query, the quiesce guard the staging holds
// to its end, and the close request after a hand-off.
[[nodiscard]] std::unique_ptr<RunCoordinatorPort> run_coordinator_port(std::shared_ptr<runs::RunCoordinator> coordinator);

// The environment the updater's operations run in, over `coordinator` (none: not registered).
[[nodiscard]] UpdaterEnvironment update_environment(const UpdateCommandDeps& deps, RunCoordinatorPort* coordinator);

void register_update_commands(shell::CommandRegistry& registry, UpdateCommandDeps deps);

// --- the updater's part of the setup step -------------------------------------------------------

// How the setup step runs the updater's background work: `start` starts a named task detached
// (false when it could not be started), `sleep` waits the given time, or less once the program
// is shutting down, so a waiting task notices the exit at once.
struct UpdaterTasks {
  std::function<bool(std::string_view, std::function<void()>)> start;
  Sleeper sleep;
};

// What the setup step made for the updater, and the one entry through which the program asks
// for a staged release to be installed (start-up, after a run, periodically, at quit).
struct JoinedUpdater {
  std::shared_ptr<UpdateCheckStore> check_store;  // managed as the UpdateCheckController
  std::shared_ptr<StagedInstallState> gate;       // managed as the InstallGate
  // One attempt with the trigger; Busy while shutting down, while another attempt runs, or when
  // the program has no data folder.
  std::function<StagedInstallOutcome(StagedInstallTrigger)> install_now;
};

// The start-up install's conditions: a verified ready release downloaded more than 72 hours ago
// whose installs failed at most once, automatic updates on and not snoozed, and no run active
// or pending.
[[nodiscard]] bool startup_install_due(const AutoInstallSnapshot& snapshot);

// Run once by the setup step, after the run coordinator is managed under its name: judges an
// earlier installer hand-off into `deps.startup_outcome`, manages the check store and the
// install gate, starts the update scheduler, launches the start-up install when it is due
// (marking deps.shared->installing_now until it is not applied) and starts the periodic
// install attempt. Without a data folder nothing is created or started and install_now answers
// Busy.
[[nodiscard]] JoinedUpdater join_updater(shell::ManagedStates& states, const UpdateCommandDeps& deps,
                                         const UpdaterTasks& tasks);

// Starts a named task once a delay has passed, without a thread waiting for it (the runtime's
// timer); false when the task cannot be taken.
using DelayedStarter =
    std::function<bool(std::string_view name, std::chrono::nanoseconds delay, std::function<void()> task)>;

// The coordinator's run hooks: a stopped run gives up its inputs (`release_inputs`; an ended run
// has already given them up in the coordinator), an ended run has its events sent (a task
// running synchronize_after_terminal, started by `start_after` once the coordinator's
// after-terminal delay has passed); either is then followed by one install attempt, as a task
// (`start`), since the program may have just become idle.
void install_run_hooks(const std::shared_ptr<runs::RunCoordinator>& coordinator, const JoinedUpdater& updater,
                       std::function<void(std::string_view run_id)> release_inputs,
                       std::function<bool(std::string_view, std::function<void()>)> start,
                       DelayedStarter start_after);

// The coordinator's status hook: every change of the runs restarts the quiet time an unattended
// install waits for, then `then` runs (the tray's status line).
[[nodiscard]] std::function<void()> status_hook_with_gate(std::shared_ptr<StagedInstallState> gate,
                                                          std::function<void()> then);

}  // namespace ledgrove::desktop::commands
