/*
 * Builds the program's context at start and keeps the process-wide shutdown state: a flag to poll
 * and a signal that sleeping tasks wait on.
 */
#include <atomic>

#include "ledgrove/desktop/shell/app.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"

namespace ledgrove::desktop::shell {
namespace {
std::atomic<bool> shutting_down{false};
// Never destroyed: detached tasks may still be waking from it while the process ends.
ShutdownSignal& shutdown_signal() {
  static auto* signal = new ShutdownSignal();
  return *signal;
}
}

ApplicationContext build_application_context(const StoredWebFiles& files) {
  ApplicationContext context;
  context.window = kMainWindow;
  // Only the address is kept, so the files must outlive the context.
  context.web_files = &files;
  SemanticVersion version;
  (void)parse_semantic_version(kVersion, version);
  context.package.version = version;
  context.window_icon = &default_window_icon();
  context.authority = std::make_shared<const CommandAuthority>(build_command_authority());
  return context;
}

bool is_shutting_down() noexcept { return shutting_down.load(); }
// An ordinary quit comes here twice, from exit_program and again from exit_path; the flag is never
// set back.
void request_shutdown() noexcept {
  (void)shutting_down.exchange(true);
  // Raised after the flag is set, so a task this wakes already finds is_shutting_down() true.
  shutdown_signal().raise();
}
bool sleep_unless_shutting_down(std::chrono::steady_clock::duration time) { return shutdown_signal().wait_for(time); }

}  // namespace ledgrove::desktop::shell
