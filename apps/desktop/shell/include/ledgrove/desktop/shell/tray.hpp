#pragma once
// The tray menu's content and what its stop and quit entries do. The run coordinator is reached
// through RunControl, the part of it the shell needs; until a coordinator is registered the shell
// uses IdleRunControl, which never has a run.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // Stops every live run and waits for its worker to be reaped: nullopt, or one stop error code.
  virtual std::optional<std::string> stop_and_reap_active_run() = 0;
  // Sets the closing mark; true when no run is active and no worker is left.
  virtual bool request_quit_after_stop() = 0;
  // Clears the closing mark unless a run is active.
  virtual CancelAnswer cancel_close_request() = 0;
  // Clears the closing mark whatever runs: the quit was given up.
  virtual void clear_close_request() = 0;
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
  void clear_close_request() override;
  std::string run_status_text() override;
  void install_status_hook(std::function<void()> hook) override;

 private:
  std::mutex mutex_;
  bool closing_ = false;
  std::function<void()> hook_;
};

struct QuitTiming {
  std::chrono::milliseconds step{10};
  std::chrono::milliseconds limit{5'000};  // for the stop repetition and for the withdrawal each
};

enum class QuitResult { Exit, Withdrawn, NoCoordinator };

using StatusSetter = std::function<void(const std::string&)>;

// "Parar execução": stop and reap, then refresh the status line.
void stop_active_run(RunControl* control, const StatusSetter& set_status);

// "Sair" after the install step: Exit when the program may end now. A run that does not end
// within the limit is stopped once more and the quit is withdrawn with the closing mark cleared,
// so the program is never left half-closed.
QuitResult quit_after_stop(RunControl* control, const StatusSetter& set_status, const QuitTiming& timing = {});

}  // namespace ledgrove::desktop::shell
