#pragma once
// Picking files and folders for the page, which never sees a path: the chosen source files go
// into the desktop state's input store under opaque handles, and a folder chosen for the local
// API's exports into its export-folder grant under a handle of its own.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"

namespace ledgrove::desktop::commands {

// A dialog's choice as a local path: an absolute path, or a "file:" URL with an empty host or
// "localhost" (percent escapes decoded). Anything else (a relative path, another scheme or
// host, an escape that is not two hexadecimal digits, a NUL) is none.
[[nodiscard]] std::optional<std::filesystem::path> local_path_of_choice(const std::filesystem::path& choice);

// A dialog filter for the given extensions in any letter case ("csv" -> "*.[cC][sS][vV]"), since
// file names on Linux are case-sensitive and "RELATORIO.CSV" must show too.
[[nodiscard]] shell::FileFilter extension_filter(std::string name, std::initializer_list<std::string_view> extensions);

// Registers one picked path in the input store and answers its handle (the display name is
// dropped): the codes of DesktopState::register_inputs.
[[nodiscard]] std::expected<std::string, std::string> register_picked_path(DesktopState& state,
                                                                           const std::filesystem::path& path);

// What the two selection commands need beyond the managed states.
struct SelectionCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<shell::DialogProvider> dialogs;
};

// Adds `select_inputs` and `select_local_api_export_destination`. The shell creates the shared
// BlockingPool and its dialog provider and keeps them for the program's life; both commands use
// the managed DesktopState (its session, input store and the local API's export-folder grant).
void register_selection_commands(shell::CommandRegistry& registry, SelectionCommandDeps deps);

}  // namespace ledgrove::desktop::commands
