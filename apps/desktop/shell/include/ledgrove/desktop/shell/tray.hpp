#pragma once
// The tray menu's content and what its stop and quit entries do. The run coordinator is reached
// through RunControl, the part of it the shell needs (coordinator_run_control); until a
// coordinator is registered the shell uses IdleRunControl, which never has a run.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/updater/updater.hpp"

namespace ledgrove::runs {
class RunCoordinator;
}
namespace ledgrove::desktop::commands {
class UnkeptBackups;
}

namespace ledgrove::desktop::shell {

struct TrayItem {
  std::string_view id;
  std::string_view text;
  bool enabled;
};

inline constexpr std::string_view kTrayId = "ledgrove-tray";
inline constexpr std::string_view kTrayTooltip = "Ledgrove Varneth";
inline constexpr std::array<TrayItem, 4> kTrayItems = {{
    {"show-main", "Abrir", true},
    {"stop-active-run", "Parar execução", true},
    {"run-status", "Status: sem execução ativa", false},
    {"quit-after-stop", "Sair", true},
}};

inline constexpr std::string_view kStatusIdle = "Status: sem execução ativa";
inline constexpr std::string_view kStatusClosing = "Status: encerramento em andamento";

class RunControl {
 public:
  enum class CancelAnswer { Done, Busy, Unusable };
  virtual ~RunControl() = default;
  // Stops every live run at once (every stop flag is set before any wait) and waits for each to
  // be reaped; asks no identity of whoever is signed in. nullopt, or one stop error code.
  virtual std::optional<std::string> stop_and_reap_active_run() = 0;
  // Sets the closing mark; true when nothing holds the coordinator and no run is live.
  virtual bool request_quit_after_stop() = 0;
  // Clears the closing mark unless something holds the coordinator or a run is live.
  virtual CancelAnswer cancel_close_request() = 0;
  // Clears the closing mark whatever holds the coordinator: the quit was given up.
  virtual void withdraw_close_request() = 0;
  [[nodiscard]] virtual std::string run_status_text() = 0;
  // Stores the hook, runs it once, and runs it after every change of the run status.
  virtual void install_status_hook(std::function<void()> hook) = 0;
};

// No run ever: stopping finds nothing, quitting is always allowed.
class IdleRunControl final : public RunControl {
 public:
  std::optional<std::string> stop_and_reap_active_run() override { return std::nullopt; }
  bool request_quit_after_stop() override;
  CancelAnswer cancel_close_request() override;
  void withdraw_close_request() override;
  std::string run_status_text() override;
  void install_status_hook(std::function<void()> hook) override;

 private:
  std::mutex mutex_;
  bool closing_ = false;
  std::function<void()> hook_;
};

// The tray's and the exit's view of the runs, answered by the run coordinator. Every change of
// the runs also restarts the quiet time an unattended install waits for (`gate`, may be none).
[[nodiscard]] std::shared_ptr<RunControl> coordinator_run_control(std::shared_ptr<runs::RunCoordinator> coordinator,
                                                                  std::shared_ptr<StagedInstallState> gate);

struct QuitTiming {
  std::chrono::milliseconds step{10};
  std::chrono::milliseconds withdraw_limit{5'000};  // after a failed stop
};

enum class QuitResult { Exit, Withdrawn, NoCoordinator, HandedOff };

using StatusSetter = std::function<void(const std::string&)>;
// The staged-update attempt: the updater's install entry with its trigger.
using InstallAttempt = std::function<StagedInstallOutcome(StagedInstallTrigger)>;

// "Parar execução": stop and reap every live run, then refresh the status line.
void stop_active_run(RunControl* control, const StatusSetter& set_status);

// True while the quit must wait for something the person has to do first (keep the recovery key
// of a backup just made); asked at every step, so it may bring the window forward the first time.
using QuitHold = std::function<bool()>;

// The hold of one "Sair" on the backups whose keys are not kept (none: it never holds). The first
// time it holds, the quit is counted as a new "Sair" for the page, which brings the key into view
// again, and `bring_forward` runs (the window comes forward, also when it was closed to the tray
// meanwhile): every "Sair" chosen while a quit waits shows the key, not only the first.
[[nodiscard]] QuitHold backup_key_hold(std::shared_ptr<commands::UnkeptBackups> keeping,
                                       std::function<void()> bring_forward);

// The tray's status line: while a quit waits for a backup's key the program is closing, and the
// line says so whatever the runs' own text; otherwise the runs' own text.
[[nodiscard]] std::string tray_status_text(RunControl& control, const commands::UnkeptBackups* keeping);

// "Sair" after the install step: Exit when the program may end now, and never while `hold` says
// to wait (it is asked at every step, also while the coordinator is held). While the stops succeed it
// stops and asks again every step, without a limit, and exits as soon as nothing holds the
// coordinator; after a failed stop it withdraws the closing mark within the withdraw limit
// (at once when nothing holds the coordinator any more, at the limit whatever does) and the
// program keeps running, so it is never left half-closed.
QuitResult quit_after_stop(RunControl* control, const StatusSetter& set_status, const QuitTiming& timing = {},
                           const QuitHold& hold = {});

// The whole of "Sair": while `hold` says to wait, nothing (an installer's hand-off would end the
// program as surely as the quit); then the staged-update attempt with the quit trigger, then
// quit_after_stop. After a hand-off (applied) the quit stops here: the installer's exit task ends
// the program.
QuitResult quit_program(const InstallAttempt& install, RunControl* control, const StatusSetter& set_status,
                        const QuitTiming& timing = {}, const QuitHold& hold = {});

}  // namespace ledgrove::desktop::shell
