#pragma once
// Joins the command layer to the running program: creates the long-lived parts the commands
// share (the blocking pool, the run coordinator over the open workspace, the preparer, the
// review cache, the activity tracking, the updater's status, gate and tasks), manages them under
// their names, installs the coordinator's run hooks and registers every area's command
// functions. Called once, in the setup step, before the event loop runs.

#include <filesystem>
#include <functional>
#include <memory>

#include "ledgrove/desktop/commands/backup_keeping.hpp"
#include "ledgrove/desktop/commands/update.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/shell/tray.hpp"
#include "ledgrove/desktop/updater/updater.hpp"

namespace ledgrove::vault {
class Vault;
}

namespace ledgrove::desktop::shell {

// What the joined parts need of the window and the event loop; each may be called from any thread.
struct ShellHandles {
  std::shared_ptr<DialogProvider> dialogs;
  std::shared_ptr<ShellOpener> opener;
  std::function<bool()> main_window_hidden;
  // Ends the program with exit code 0 through the event loop (after an installer was started).
  std::function<void()> request_exit;
};

struct WiredCommands {
  std::shared_ptr<RunControl> run_control;  // the tray's and the exit's view of the runs
  // The one way the shell asks for a staged update to be installed: answers once the attempt
  // is over (after a hand-off the program is already on its way out).
  std::function<StagedInstallOutcome(StagedInstallTrigger)> install_staged_update_now;
  // The pool every area's blocking work runs on, for the exit to end its threads.
  std::shared_ptr<BlockingPool> pool;
  // The backups whose recovery keys are not kept yet, their names given to the termination
  // handler: a page that ends and the tray's quit ask it.
  std::shared_ptr<commands::UnkeptBackups> unkept_backups;
};

// How the program starts a task once a delay has passed (an ended run's synchronization): the
// program's timer waits, then the task starts as a task of its own, unless the program is going
// away by then.
[[nodiscard]] commands::DelayedStarter delayed_task_starter();

[[nodiscard]] WiredCommands wire_program_commands(CommandRegistry& registry, ManagedStates& states,
                                                  std::shared_ptr<vault::Vault> store,
                                                  const std::filesystem::path& data_folder, ShellHandles handles);

}  // namespace ledgrove::desktop::shell
