#include "ledgrove/desktop/shell/tray.hpp"

#include <thread>

#include "ledgrove/desktop/commands/backup_keeping.hpp"
#include "ledgrove/desktop/commands/update.hpp"
#include "ledgrove/runs/coordinator.hpp"

namespace ledgrove::desktop::shell {
namespace {

class CoordinatorRunControl final : public RunControl {
 public:
  CoordinatorRunControl(std::shared_ptr<runs::RunCoordinator> coordinator, std::shared_ptr<StagedInstallState> gate)
      : coordinator_(std::move(coordinator)), gate_(std::move(gate)) {}

  // The coordinator's own stop of every live run, not the window's stop of one: the tray acts for
  // whoever sits at the computer, signed in or not, and one run's failure must not keep the
  // others from being stopped.
  std::optional<std::string> stop_and_reap_active_run() override {
    if (auto fault = coordinator_->stop_and_reap_active_run()) return std::string(runs::stop_error_code(*fault));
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
  void withdraw_close_request() override { (void)coordinator_->withdraw_close_request(); }
  std::string run_status_text() override { return coordinator_->run_status_text(); }
  void install_status_hook(std::function<void()> hook) override {
    coordinator_->install_status_hook(commands::status_hook_with_gate(gate_, std::move(hook)));
  }

 private:
  std::shared_ptr<runs::RunCoordinator> coordinator_;
  std::shared_ptr<StagedInstallState> gate_;
};

}  // namespace

std::shared_ptr<RunControl> coordinator_run_control(std::shared_ptr<runs::RunCoordinator> coordinator,
                                                    std::shared_ptr<StagedInstallState> gate) {
  return std::make_shared<CoordinatorRunControl>(std::move(coordinator), std::move(gate));
}

bool IdleRunControl::request_quit_after_stop() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  return true;
}

RunControl::CancelAnswer IdleRunControl::cancel_close_request() {
  std::lock_guard lock(mutex_);
  closing_ = false;
  return CancelAnswer::Done;
}

void IdleRunControl::withdraw_close_request() {
  std::lock_guard lock(mutex_);
  closing_ = false;
}

std::string IdleRunControl::run_status_text() {
  std::lock_guard lock(mutex_);
  return std::string(closing_ ? kStatusClosing : kStatusIdle);
}

void IdleRunControl::install_status_hook(std::function<void()> hook) {
  std::function<void()> run;
  {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
    run = hook_;
  }
  if (run) run();
}

QuitHold backup_key_hold(std::shared_ptr<commands::UnkeptBackups> keeping, std::function<void()> bring_forward) {
  if (!keeping) return {};
  // One per quit task, asked only from that task's thread.
  return [keeping = std::move(keeping), bring_forward = std::move(bring_forward), held = false]() mutable {
    const bool first = !held;
    if (!keeping->quit_waits(first)) return false;
    held = true;
    if (first && bring_forward) bring_forward();
    return true;
  };
}

std::string tray_status_text(RunControl& control, const commands::UnkeptBackups* keeping) {
  if (keeping != nullptr && keeping->quit_waiting()) return std::string(kStatusClosing);
  return control.run_status_text();
}

void stop_active_run(RunControl* control, const StatusSetter& set_status) {
  if (control == nullptr) return;
  (void)control->stop_and_reap_active_run();
  set_status(control->run_status_text());
}

QuitResult quit_after_stop(RunControl* control, const StatusSetter& set_status, const QuitTiming& timing,
                           const QuitHold& hold) {
  using Clock = std::chrono::steady_clock;
  if (control == nullptr) return QuitResult::NoCoordinator;
  // The hold is asked first, whatever the coordinator answers: a backup still being written
  // holds both, and the person is to see its screen from the start.
  const auto may_quit = [&] {
    const bool held = hold && hold();
    return control->request_quit_after_stop() && !held;
  };
  if (may_quit()) return QuitResult::Exit;

  // While every stop succeeds something else still holds the coordinator (a backup, a restore,
  // a synchronization, a run's last commit) or the hold says to wait (a backup's key not kept
  // yet); both end by themselves or by the person, so the quit waits for them.
  for (;;) {
    const auto outcome = control->stop_and_reap_active_run();
    set_status(control->run_status_text());
    if (may_quit()) return QuitResult::Exit;
    if (outcome) break;
    std::this_thread::sleep_for(timing.step);
  }
  // A stop failed: the quit is given up. The closing mark goes as soon as nothing holds the
  // coordinator, and at the limit whatever does, so that runs, backups and the updater are not
  // refused until a restart.
  const auto deadline = Clock::now() + timing.withdraw_limit;
  for (;;) {
    if (control->cancel_close_request() != RunControl::CancelAnswer::Busy) break;
    if (Clock::now() >= deadline) {
      control->withdraw_close_request();
      break;
    }
    std::this_thread::sleep_for(timing.step);
  }
  set_status(control->run_status_text());
  return QuitResult::Withdrawn;
}

QuitResult quit_program(const InstallAttempt& install, RunControl* control, const StatusSetter& set_status,
                        const QuitTiming& timing, const QuitHold& hold) {
  while (hold && hold()) std::this_thread::sleep_for(timing.step);
  if (install && install(StagedInstallTrigger::Quit).kind == StagedInstallOutcome::Kind::Applied) {
    return QuitResult::HandedOff;
  }
  return quit_after_stop(control, set_status, timing, hold);
}

}  // namespace ledgrove::desktop::shell
