#pragma once
// Joins the command layer to the running program: creates the long-lived parts the commands
// share (the blocking pool, the run coordinator over the open workspace, the preparer, the
// review cache, the activity tracking), manages them under their names and registers every
// area's command functions. Called once, in the setup step, before the event loop runs.

#include <filesystem>
#include <memory>

#include "ledgrove/desktop/shell/dialogs.hpp"
#include "ledgrove/desktop/shell/dispatcher.hpp"
#include "ledgrove/desktop/shell/tray.hpp"

namespace ledgrove::vault {
class Vault;
}

namespace ledgrove::desktop::shell {

struct WiredCommands {
  std::shared_ptr<RunControl> run_control;  // the tray's and the exit's view of the runs
};

[[nodiscard]] WiredCommands wire_program_commands(CommandRegistry& registry, ManagedStates& states,
                                                  std::shared_ptr<vault::Vault> store,
                                                  const std::filesystem::path& data_folder,
                                                  std::shared_ptr<DialogProvider> dialogs,
                                                  std::shared_ptr<ShellOpener> opener);

}  // namespace ledgrove::desktop::shell
