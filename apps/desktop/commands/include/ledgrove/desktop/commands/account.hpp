#pragma once
// The account commands: begin_login (sign-in by browser device approval), get_session (who is
// signed in, and at the program's start the restore of the kept sign-in through the service),
// get_session_state (whether a session is held now, from memory alone), open_fenwork_handoff (the service's account page in the browser) and logout, which first waits for
// a restore in flight to answer (wait_for_restores_to_answer in backup.hpp), on a task of its own.
//
// The shell creates once and manages:
//   - "DesktopState": the program's one DesktopState (it keeps the session, its token file and
//     the login-in-progress flag);
//   - "ActivityTracker": the ActivityTracking of activity.hpp, over that same DesktopState.
// It passes in AccountCommandDeps the shell opener (the approval page and the account page go to
// the user's default browser through it), the service configuration (the default, the maker's
// service, in every release build), the per-user data folder that keeps the installation keys,
// and the start of the run coordinator's reconcile_root_runs as a background task that is not
// awaited (a sign-in and a restored session start one).
//
// No token is ever logged, shown or answered: the session summary carries user, root, role and
// expiry only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/device_login.hpp"
#include "ledgrove/desktop/commands/activity.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"

namespace ledgrove::desktop::commands {

struct AccountCommandDeps {
  std::shared_ptr<shell::ShellOpener> opener;
  account::ServiceConfig config;
  std::optional<std::filesystem::path> data_folder;  // none: every sign-in makes a new device key
  std::function<void()> reconcile_root_runs;         // starts the pass and returns at once
  // Told as the session ends (logout), once no restore is in flight and before anything else:
  // none is fine.
  std::function<void()> session_ending;
  // Told once a new session is held (a sign-in, the kept one restored): none is fine.
  std::function<void()> session_began;
  // The sign-in's waits; tests shorten them.
  account::CallbackTimings timings{};
  account::Clock* clock = nullptr;  // none: the system clock
};

void register_account_commands(shell::CommandRegistry& registry, AccountCommandDeps deps);

}  // namespace ledgrove::desktop::commands
