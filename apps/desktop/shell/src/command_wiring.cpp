#include "command_wiring.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/commands/account.hpp"
#include "ledgrove/desktop/commands/activity.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/desktop/commands/local_api.hpp"
#include "ledgrove/desktop/commands/probe.hpp"
#include "ledgrove/desktop/commands/review.hpp"
#include "ledgrove/desktop/commands/runs.hpp"
#include "ledgrove/desktop/commands/selection.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/shell/runtime.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/runs/account_services.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "ledgrove/vault/workspace.hpp"

#if !defined(LEDGROVE_SHELL_AUTOMATION)
#define LEDGROVE_SHELL_AUTOMATION 0
#endif

namespace ledgrove::desktop::shell {
namespace {

// The tray's and the exit path's questions, answered by the coordinator.
class CoordinatorRunControl final : public RunControl {
 public:
  explicit CoordinatorRunControl(std::shared_ptr<runs::RunCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  std::optional<std::string> stop_and_reap_active_run() override {
    for (const std::string& run_id : coordinator_->live_run_ids()) {
      if (auto stopped = coordinator_->stop_local_run(run_id); !stopped) return stopped.error();
    }
    return std::nullopt;
  }
  bool request_quit_after_stop() override { return coordinator_->request_quit_after_stop(); }
  CancelAnswer cancel_close_request() override {
    switch (coordinator_->cancel_close_request()) {
      case 255: return CancelAnswer::Done;
      case 0: return CancelAnswer::Busy;
      default: return CancelAnswer::Unusable;
    }
  }
  void clear_close_request() override { (void)coordinator_->cancel_close_request(); }
  std::string run_status_text() override { return coordinator_->run_status_text(); }
  void install_status_hook(std::function<void()> hook) override {
    coordinator_->install_status_hook(std::move(hook));
  }

 private:
  std::shared_ptr<runs::RunCoordinator> coordinator_;
};

// Where the service calls go: the maker's service; builds with automation may name a test
// service and its certificate authority, which release builds never read.
account::ServiceConfig service_config() {
  account::ServiceConfig config;
  if constexpr (LEDGROVE_SHELL_AUTOMATION) {
    if (const char* origin = std::getenv("LEDGROVE_TEST_SERVICE_ORIGIN"); origin != nullptr && *origin != '\0') {
      config.origin_text = origin;
    }
    if (const char* ca = std::getenv("LEDGROVE_TEST_SERVICE_CA"); ca != nullptr && *ca != '\0') {
      config.ca_file = std::filesystem::path(ca);
    }
  }
  return config;
}

}  // namespace

WiredCommands wire_program_commands(CommandRegistry& registry, ManagedStates& states,
                                    std::shared_ptr<vault::Vault> store, const std::filesystem::path& data_folder,
                                    std::shared_ptr<DialogProvider> dialogs, std::shared_ptr<ShellOpener> opener) {
  auto state = states.get<DesktopState>(state_names::kDesktopState);
  const account::ServiceConfig config = service_config();

  // Lives until the process ends: task closures may still hold it at exit.
  auto pool = std::make_shared<BlockingPool>(BlockingPool::kDefaultThreads);
  auto services = std::make_shared<runs::AccountRunServices>(state, store, config);
  auto coordinator = runs::RunCoordinator::create(store, services);
  states.manage(state_names::kRunCoordinator, coordinator);

  auto preparers = std::make_shared<commands::PreparerSlot>();
  auto reviews = std::make_shared<results::ReviewCache>();
  // A sign-out or another user's sign-in leaves nothing of the previous user's prepares or reviews.
  state->set_prepare_cache_hook([preparers, reviews] {
    preparers->clear();
    reviews->clear();
  });
  auto tracking = std::make_shared<commands::ActivityTracking>(
      state, data_folder, config, [](std::function<void()> task) { (void)spawn_task("activity", std::move(task)); });
  states.manage(state_names::kActivityTracker, tracking);

  commands::register_run_commands(registry, {pool, preparers});
  commands::register_review_commands(registry, {reviews});
  commands::register_export_commands(registry, {pool, dialogs, nullptr});
  commands::register_selection_commands(registry, {pool, dialogs});
  commands::register_backup_commands(registry, {pool, dialogs});
  commands::register_probe_commands(registry, {pool, runs::worker_program_beside_self(), nullptr, {}});
  commands::register_local_api_commands(
      registry, {pool, coordinator, services, preparers->for_store(store), session::engine_import(), {}});
  commands::register_activity_commands(registry, {config});
  commands::AccountCommandDeps account_deps;
  account_deps.opener = std::move(opener);
  account_deps.config = config;
  account_deps.data_folder = data_folder;
  account_deps.reconcile_root_runs = [weak = std::weak_ptr<runs::RunCoordinator>(coordinator)] {
    (void)spawn_task("reconcile", [weak] {
      if (auto held = weak.lock()) held->reconcile_root_runs();
    });
  };
  commands::register_account_commands(registry, std::move(account_deps));

  return {std::make_shared<CoordinatorRunControl>(coordinator)};
}

}  // namespace ledgrove::desktop::shell
