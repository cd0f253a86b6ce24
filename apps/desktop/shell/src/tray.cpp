#include "ledgrove/desktop/shell/tray.hpp"

#include <thread>

namespace ledgrove::desktop::shell {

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

void IdleRunControl::clear_close_request() {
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

void stop_active_run(RunControl* control, const StatusSetter& set_status) {
  if (control == nullptr) return;
  (void)control->stop_and_reap_active_run();
  set_status(control->run_status_text());
}

QuitResult quit_after_stop(RunControl* control, const StatusSetter& set_status, const QuitTiming& timing) {
  using Clock = std::chrono::steady_clock;
  if (control == nullptr) return QuitResult::NoCoordinator;
  if (control->request_quit_after_stop()) return QuitResult::Exit;

  bool stop_failed = false;
  const auto stop_deadline = Clock::now() + timing.limit;
  for (;;) {
    const auto outcome = control->stop_and_reap_active_run();
    set_status(control->run_status_text());
    if (control->request_quit_after_stop()) return QuitResult::Exit;
    if (outcome) {
      stop_failed = true;
      break;
    }
    if (Clock::now() >= stop_deadline) break;
    std::this_thread::sleep_for(timing.step);
  }
  if (!stop_failed) {
    // The run kept going for the whole limit: one last stop, as the tray's stop entry does,
    // then the quit is given up.
    (void)control->stop_and_reap_active_run();
    if (control->request_quit_after_stop()) return QuitResult::Exit;
    control->clear_close_request();
    set_status(control->run_status_text());
    return QuitResult::Withdrawn;
  }
  const auto withdraw_deadline = Clock::now() + timing.limit;
  for (;;) {
    if (control->cancel_close_request() != RunControl::CancelAnswer::Busy) break;
    if (Clock::now() >= withdraw_deadline) {
      control->clear_close_request();
      break;
    }
    std::this_thread::sleep_for(timing.step);
  }
  set_status(control->run_status_text());
  return QuitResult::Withdrawn;
}

}  // namespace ledgrove::desktop::shell
