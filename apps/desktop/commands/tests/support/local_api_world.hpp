#pragma once
// The local API over the real program parts: a signed-in desktop state over the scripted secret
// store, an ERP file and a bank statement picked as inputs, a real workspace, the run coordinator
// driving the real worker (with the coordinator's scripted session and control service), and
// the local API commands registered in a dispatcher that runs tasks inline.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/commands/local_api.hpp"
#include "support/harness.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::desktop::commands::testing {

// The root the coordinator's scripted services sign in with.
inline constexpr std::string_view kApiRoot = runs::testing::kRoot;

struct LocalApiWorld {
  // `launcher` starts the run workers (none: the real worker as a process of its own).
  explicit LocalApiWorld(std::shared_ptr<runs::WorkerLauncher> launcher = nullptr);
  ~LocalApiWorld();
  LocalApiWorld(const LocalApiWorld&) = delete;
  LocalApiWorld& operator=(const LocalApiWorld&) = delete;

  // A session of `root` valid for an hour from the clock's reading.
  void sign_in(std::string_view root, std::string_view user = "user-1");
  // Dispatches the command as `window` (none: the main window) and waits for its answer.
  [[nodiscard]] shell::CommandAnswer call(std::string_view name, json::Object args = {},
                                          const shell::CallingWindow* window = nullptr);
  // enable_local_api with every scope: {port, token}; fails the test otherwise.
  [[nodiscard]] std::pair<std::uint16_t, std::string> enable_all_scopes();
  // The body of a run creation (or, without a window, a preflight) over both inputs (and one
  // more ERP source, of a branch, for each of `branch_erp_handles`).
  [[nodiscard]] std::string run_body(std::string_view from = "2024-03-01", std::string_view to = "2024-03-31") const;
  [[nodiscard]] std::string preflight_body() const;

  TempDir dir;
  runs::testing::Workspace workspace;
  std::shared_ptr<runs::testing::FakeServices> services;
  std::shared_ptr<runs::RunCoordinator> coordinator;
  std::shared_ptr<session::RunPreparer> preparer;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<std::chrono::system_clock::time_point> clock;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<shell::ManagedStates> states = std::make_shared<shell::ManagedStates>();
  std::shared_ptr<shell::CommandRegistry> registry = std::make_shared<shell::CommandRegistry>();
  std::string erp_handle;
  std::string bank_handle;
  std::vector<std::string> branch_erp_handles;
};

// Runs Debian's curl with `arguments` and answers what it printed.
[[nodiscard]] std::string curl(const std::string& arguments);

// "http://127.0.0.1:<port>": curl then sends the one Host the server accepts.
[[nodiscard]] std::string base_url(std::uint16_t port);

}  // namespace ledgrove::desktop::commands::testing
