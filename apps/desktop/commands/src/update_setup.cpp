// The updater's background side, started once by the setup step: the judgement of an earlier
// installer hand-off, the scheduler's checks, the start-up install and the periodic attempt.
#include <string>
#include <utility>

#include "ledgrove/desktop/commands/update.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace names = shell::state_names;

// An environment together with the coordinator view its raw pointer refers to, so a task can
// keep both alive for as long as it runs.
struct BoundEnvironment {
  std::shared_ptr<const UpdateCommandDeps> deps;
  std::unique_ptr<RunCoordinatorPort> port;
  UpdaterEnvironment env;
};

std::shared_ptr<BoundEnvironment> bind_environment(std::shared_ptr<const UpdateCommandDeps> deps,
                                                   const std::weak_ptr<runs::RunCoordinator>& coordinator) {
  auto bound = std::make_shared<BoundEnvironment>();
  bound->deps = std::move(deps);
  bound->port = run_coordinator_port(coordinator.lock());
  bound->env = update_environment(*bound->deps, bound->port.get());
  return bound;
}

}  // namespace

bool startup_install_due(const AutoInstallSnapshot& snapshot) {
  return snapshot.ready_age_seconds && *snapshot.ready_age_seconds > kStartupInstallAgeSeconds &&
         snapshot.has_ready_version && snapshot.ready_failures <= 1 && snapshot.auto_updates_enabled &&
         !snapshot.snoozed && snapshot.coordinator_idle;
}

JoinedUpdater join_updater(shell::ManagedStates& states, const UpdateCommandDeps& deps, const UpdaterTasks& tasks) {
  auto shared_deps = std::make_shared<const UpdateCommandDeps>(deps);
  // Held weakly: install_now ends up in the coordinator's own run hooks, and a strong hold there
  // would keep the coordinator alive through itself.
  const std::weak_ptr<runs::RunCoordinator> coordinator = states.get<runs::RunCoordinator>(names::kRunCoordinator);
  JoinedUpdater joined;
  joined.install_now = [](StagedInstallTrigger) { return StagedInstallOutcome{StagedInstallOutcome::Kind::Busy, {}}; };

  const auto setup = bind_environment(shared_deps, coordinator);
  if (!setup->env.data_folder) return joined;
  const std::filesystem::path data = *setup->env.data_folder;

  // An earlier hand-off's outcome, for take_startup_install_outcome. When another process holds
  // the install lock nothing is judged now; the command judges it when it is asked.
  if (auto evaluation = create_update_staging_dirs(setup->env)) {
    apply_startup_install_outcome(data, *evaluation);
    if (deps.startup_outcome) deps.startup_outcome->store(*evaluation);
  }

  joined.check_store = std::make_shared<UpdateCheckStore>(data);
  states.manage(names::kUpdateCheckController, joined.check_store);
  const Sleeper sleep = tasks.sleep;
  (void)tasks.start("update-scheduler", [bound = bind_environment(shared_deps, coordinator),
                                         store = joined.check_store, sleep] {
    run_update_scheduler(bound->env, *bound->deps->shared, *store, sleep);
  });

  joined.gate = std::make_shared<StagedInstallState>();
  states.manage(names::kInstallGate, joined.gate);
  joined.install_now = [shared_deps, coordinator, gate = joined.gate](StagedInstallTrigger trigger) {
    const auto bound = bind_environment(shared_deps, coordinator);
    return install_ready_update(bound->env, *shared_deps->shared, *gate, trigger);
  };

  if (startup_install_due(read_update_status(setup->env))) {
    shared_deps->shared->installing_now.store(true);
    const bool started = tasks.start("startup-install", [install = joined.install_now, shared = shared_deps->shared] {
      // After a hand-off the flag stays set until the program ends.
      if (install(StagedInstallTrigger::Startup).kind != StagedInstallOutcome::Kind::Applied) {
        shared->installing_now.store(false);
      }
    });
    if (!started) shared_deps->shared->installing_now.store(false);
  }

  (void)tasks.start("staged-install-retry", [bound = bind_environment(shared_deps, coordinator), gate = joined.gate,
                                             sleep] {
    run_staged_install_retry(bound->env, *bound->deps->shared, *gate, sleep);
  });
  return joined;
}

void install_run_hooks(const std::shared_ptr<runs::RunCoordinator>& coordinator, const JoinedUpdater& updater,
                       std::function<void(std::string_view)> release_inputs,
                       std::function<bool(std::string_view, std::function<void()>)> start,
                       DelayedStarter start_after) {
  const auto install_after_run = [install = updater.install_now, start] {
    (void)start("staged-update", [install] { (void)install(StagedInstallTrigger::Background); });
  };
  coordinator->install_run_released_hook([release_inputs = std::move(release_inputs),
                                          install_after_run](std::string_view run_id) {
    if (release_inputs) release_inputs(run_id);
    install_after_run();
  });
  // Weak: the hook lives inside the coordinator. The wait before the synchronization is the
  // timer's: no thread waits it out, however many runs end at once.
  coordinator->install_terminal_run_hook([weak = std::weak_ptr<runs::RunCoordinator>(coordinator),
                                          delay = coordinator->after_terminal_delay(),
                                          start_after = std::move(start_after),
                                          install_after_run](std::string_view run_id) {
    (void)start_after("run-sync", delay, [weak, run_id = std::string(run_id)] {
      if (auto held = weak.lock()) held->synchronize_after_terminal(run_id);
    });
    install_after_run();
  });
}

std::function<void()> status_hook_with_gate(std::shared_ptr<StagedInstallState> gate, std::function<void()> then) {
  return [gate = std::move(gate), then = std::move(then)] {
    if (gate) gate->clear_guarded_slot();
    if (then) then();
  };
}

}  // namespace ledgrove::desktop::commands
