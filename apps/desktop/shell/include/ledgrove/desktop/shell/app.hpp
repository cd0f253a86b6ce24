#pragma once
// The desktop program: the single-instance guard, the application context, the main window
// with its web view, the setup step, the tray, and the exit path.

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>

#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/frame/permissions.hpp"
#include "ledgrove/desktop/shell/web_files.hpp"

namespace ledgrove::desktop::shell {

struct ApplicationContext {
  MainWindowRecord window;
  const StoredWebFiles* web_files = nullptr;
  const std::array<std::uint8_t, kIconSize * kIconSize * 4>* window_icon = nullptr;
  PackageIdentity package;
  std::shared_ptr<const CommandAuthority> authority;
};

[[nodiscard]] ApplicationContext build_application_context(const StoredWebFiles& files);

// Set on an exit request and on the exit; never cleared.
[[nodiscard]] bool is_shutting_down() noexcept;
void request_shutdown() noexcept;
// Sleeps `time`, or less when the program begins to exit meanwhile; true once it is exiting.
bool sleep_unless_shutting_down(std::chrono::steady_clock::duration time);

struct DesktopOptions {
  bool automation = false;  // honoured only by builds with automation compiled in
};

// Runs the program; answers the process exit code.
int run_desktop(const DesktopOptions& options);

}  // namespace ledgrove::desktop::shell
