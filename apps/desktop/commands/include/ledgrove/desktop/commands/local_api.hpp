#pragma once
// The local API joined to the program: the backend its routes call (the import session's
// preflight and prepare, the run coordinator's start, status and stop, the stored result's
// pages and export snapshot), and the window's four local API commands.
//
// What the shell must create and manage for these commands:
//   - the DesktopState, managed under state_names::kDesktopState; its token registry, local API
//     slot and granted export folders are the API's whole state, so nothing survives a restart;
//   - the shared BlockingPool, which the preflight, prepare and export reads of API requests run
//     on, like the window's own;
//   - the RunCoordinator (the one managed under state_names::kRunCoordinator) with the
//     RunServices it was made with, and the one RunPreparer over the coordinator's store that
//     the window's prepare_run uses too, so the two share the prepare lock and cache;
//   - at exit, disable_local_api (or the DesktopState's end) before the pool is joined: a server
//     that is still serving then answers the task codes instead of running work.
// A running server keeps the coordinator, the preparer, the services and the pool alive; it
// holds the DesktopState only weakly, since the state owns the server's slot.

#include <memory>

#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/session/prepare.hpp"
#include "ledgrove/desktop/session/run_preparer.hpp"
#include "ledgrove/desktop/session/source_status.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/local_api/backend.hpp"
#include "ledgrove/local_api/server.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/runs/services.hpp"

namespace ledgrove::desktop::commands {

struct LocalApiCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<runs::RunCoordinator> coordinator;
  std::shared_ptr<runs::RunServices> services;  // the coordinator's
  std::shared_ptr<session::RunPreparer> preparer;
  session::ImportFunction import = session::engine_import();
  local_api::ServerOptions server_options{};  // shorter deadlines only in tests
};

// Every request is bound to the caller's company root: the preflight and the run creation to the
// signed-in session of that root, the status, result, export and cancel reads to the stored
// local-read identity of that root.
[[nodiscard]] std::shared_ptr<local_api::LocalApiBackend> make_local_api_backend(std::weak_ptr<DesktopState> state,
                                                                                 LocalApiCommandDeps deps);

// The prepare failure's code: the session's or state's own text, or the coordinator's fault
// ("RUN_PREPARE_BUSY", "RUN_ALREADY_PREPARED", "IDEMPOTENCY_KEY_CONFLICT",
// "IDEMPOTENCY_CAPACITY_EXCEEDED", "RANDOM_UNAVAILABLE", else "RUN_PREPARE_PERSISTENCE_FAILED").
[[nodiscard]] std::string prepare_error_text(const session::PrepareError& error);

// enable_local_api, disable_local_api, revoke_local_api_token and get_local_api_status. Each
// passes the caller check first; enabling starts a server over make_local_api_backend.
void register_local_api_commands(shell::CommandRegistry& registry, LocalApiCommandDeps deps);

}  // namespace ledgrove::desktop::commands
