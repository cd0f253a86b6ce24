#include "command_wiring.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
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
#include "ledgrove/desktop/commands/update.hpp"
#include "ledgrove/desktop/core/folder_writers.hpp"
#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/shell/app.hpp"
#include "ledgrove/desktop/shell/termination_cleanup.hpp"
#include "ledgrove/desktop/shell/worker_gate.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/updater/service_fetcher.hpp"
#include "ledgrove/local_api/export_destination.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/runs/account_services.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/workspace.hpp"

#if !defined(LEDGROVE_SHELL_AUTOMATION)
#define LEDGROVE_SHELL_AUTOMATION 0
#endif

namespace ledgrove::desktop::shell {
namespace {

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

// The feed and the downloads go over the service's HTTPS client, trusting what the service
// calls trust (a test authority only where a test build named one).
std::shared_ptr<Fetcher> release_fetcher(const account::ServiceConfig& config) {
  ServiceFetcherSettings settings;
  settings.ca_file = config.ca_file;
  return std::make_shared<ServiceFetcher>(std::move(settings));
}

}  // namespace

commands::DelayedStarter delayed_task_starter() {
  return [](std::string_view name, std::chrono::nanoseconds delay, std::function<void()> task) {
    // A wait that ends while the program goes away starts nothing: the exit neither waits for it
    // nor has it reach what the exit is taking down.
    return spawn_task_after(name, delay, [task = std::move(task)] {
      if (!is_shutting_down()) task();
    });
  };
}

WiredCommands wire_program_commands(CommandRegistry& registry, ManagedStates& states,
                                    std::shared_ptr<vault::Vault> store, const std::filesystem::path& data_folder,
                                    ShellHandles handles) {
  auto dialogs = handles.dialogs;
  auto state = states.get<DesktopState>(state_names::kDesktopState);
  const account::ServiceConfig config = service_config();

  // Lives until the process ends: task closures may still hold it at exit, which ends its threads
  // once every task is done.
  auto pool = std::make_shared<BlockingPool>(BlockingPool::kDefaultThreads);
  // The writes into folders the person chose, each on a task of its own: one such folder that
  // stops answering holds its writes, and none of the pool's threads; held exports take the
  // exports' places only, never a backup's or a restore's.
  auto writers = std::make_shared<FolderWriters>(
      FolderWriters::kDefaultCap,
      [](std::string_view name, std::function<void()> task) { return spawn_task(name, std::move(task)); });
  auto services = std::make_shared<runs::AccountRunServices>(state, store, config);
  runs::CoordinatorOptions run_options;
  run_options.launcher = gated_worker_launcher_from_environment();  // none outside the end-to-end tests
  auto coordinator = runs::RunCoordinator::create(store, services, std::move(run_options));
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
  // Both passes end once the program begins to exit: the exit waits for every thread, and the
  // exit path itself ends the usage session and sends its last event.
  (void)spawn_task("activity-flush", [tracking] {
    run_periodic(std::chrono::seconds(300), [&] { tracking->flush_pass(); }, sleep_unless_shutting_down);
  });
  (void)spawn_task("activity-session", [tracking] {
    run_periodic(std::chrono::seconds(10), [&] { tracking->session_pass(); }, sleep_unless_shutting_down);
  });

  commands::register_run_commands(registry, {pool, preparers});
  commands::register_review_commands(registry, {reviews});
  commands::seed_reviews_from_completions(*coordinator, reviews);
  commands::register_export_commands(registry, {pool, writers, dialogs, nullptr});
  commands::register_selection_commands(registry, {pool, dialogs});
  auto unkept_backups = std::make_shared<commands::UnkeptBackups>(commands::UnkeptBackups::Arming{
      .arm = [](const std::filesystem::path& path) -> std::optional<std::size_t> {
        auto entry = remove_at_termination_until_kept(path, TerminationRemoval::File);
        if (!entry) return std::nullopt;
        return entry->slot;
      },
      .let_go = [](std::size_t slot) { keep_at_termination(TerminationEntry{slot}); },
      .made = [](std::size_t slot, platform::FileIdentity made) { made_at_termination(TerminationEntry{slot}, made); },
  });
  commands::register_backup_commands(registry, {pool, writers, dialogs, unkept_backups});
  // The private copy that "Validar backup" or a restore makes of a picked backup, and the copy a
  // restore writes into its destination, go with the process at a termination signal; what a
  // killed inspection left goes now (none a living instance holds).
  vault::set_source_copy_arming(vault::SourceCopyArming{
      .arm = [](const std::filesystem::path& path, vault::SourceCopyEntry entry) -> std::optional<std::size_t> {
        auto armed = remove_at_termination_until_kept(
            path, entry == vault::SourceCopyEntry::Folder ? TerminationRemoval::Folder : TerminationRemoval::File);
        if (!armed) return std::nullopt;
        return armed->slot;
      },
      .let_go = [](std::size_t slot) { keep_at_termination(TerminationEntry{slot}); },
      .made = [](std::size_t slot, platform::FileIdentity made) { made_at_termination(TerminationEntry{slot}, made); },
  });
  // An export's temporary and lock file go with the process too, the local API's in a granted
  // folder and the window's beside the file the person chose: a folder whose writes stall keeps
  // its export busy past the exit's bound, and the exit that gives up removes them.
  local_api::set_export_temporary_arming(local_api::ExportTemporaryArming{
      .arm = [](const std::filesystem::path& path) -> std::optional<std::size_t> {
        auto armed = remove_at_termination_until_kept(path, TerminationRemoval::File);
        if (!armed) return std::nullopt;
        return armed->slot;
      },
      .let_go = [](std::size_t slot) { keep_at_termination(TerminationEntry{slot}); },
      .made = [](std::size_t slot, platform::FileIdentity made) { made_at_termination(TerminationEntry{slot}, made); },
  });
  // "Sair" during the copy ends it at its next chunk: the exit waits for it only so long.
  vault::set_source_copy_stop([] { return is_shutting_down(); });
  (void)spawn_task("backup-copy-sweep", [] { vault::remove_abandoned_source_copies(); });
  commands::register_probe_commands(registry, {pool, runs::worker_program_beside_self(), nullptr, {}});
  commands::register_local_api_commands(
      registry, {pool, coordinator, services, preparers->for_store(store), session::engine_import(), {}});
  commands::register_activity_commands(registry, {config});
  commands::AccountCommandDeps account_deps;
  account_deps.opener = handles.opener;
  account_deps.session_ending = [unkept_backups] { unkept_backups->session_ended(); };
  account_deps.session_began = [unkept_backups] { unkept_backups->session_began(); };
  account_deps.config = config;
  account_deps.data_folder = data_folder;
  account_deps.reconcile_root_runs = [weak = std::weak_ptr<runs::RunCoordinator>(coordinator)] {
    (void)spawn_task("reconcile", [weak] {
      if (auto held = weak.lock()) held->reconcile_root_runs();
    });
  };
  commands::register_account_commands(registry, std::move(account_deps));

  // The updater: one shared status and start-up outcome for the commands and the tasks.
  commands::UpdateCommandDeps update_deps;
  update_deps.pool = pool;
  update_deps.shared = std::make_shared<UpdaterShared>();
  update_deps.startup_outcome = std::make_shared<StartupOutcomeSlot>();
  update_deps.data_folder = [data_folder]() -> std::optional<std::filesystem::path> { return data_folder; };
  update_deps.feed = built_in_feed_settings(config.origin_text);
  update_deps.fetcher = release_fetcher(config);
  update_deps.url_parser = std::make_shared<WhatwgUrlParser>();
  update_deps.opener = handles.opener;
  update_deps.shutting_down = [] { return is_shutting_down(); };
  update_deps.main_window_hidden = handles.main_window_hidden;
  update_deps.exit_after_handoff = [request_exit = handles.request_exit] {
    (void)spawn_task("exit-after-handoff", [request_exit] {
      // The installer gets a moment to take over before the program goes away.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      request_exit();
    });
  };
  commands::register_update_commands(registry, update_deps);
  const commands::JoinedUpdater updater = commands::join_updater(
      states, update_deps,
      {[](std::string_view name, std::function<void()> task) { return spawn_task(name, std::move(task)); },
       [](std::chrono::seconds time) { (void)sleep_unless_shutting_down(time); }});

  commands::install_run_hooks(
      coordinator, updater,
      [weak_state = std::weak_ptr<DesktopState>(state)](std::string_view run_id) {
        if (auto held = weak_state.lock()) (void)held->release_run_inputs(run_id);
      },
      [](std::string_view name, std::function<void()> task) { return spawn_task(name, std::move(task)); },
      delayed_task_starter());

  return {coordinator_run_control(coordinator, updater.gate), updater.install_now, pool, unkept_backups};
}

}  // namespace ledgrove::desktop::shell
