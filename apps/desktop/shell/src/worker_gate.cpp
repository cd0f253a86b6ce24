#include "ledgrove/desktop/shell/worker_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ledgrove::desktop::shell {

GatedWorkerLauncher::GatedWorkerLauncher(std::filesystem::path gate, std::shared_ptr<runs::WorkerLauncher> launcher)
    : gate_(std::move(gate)), launcher_(std::move(launcher)) {}

std::expected<std::shared_ptr<platform::Child>, std::error_code> GatedWorkerLauncher::launch(
    const platform::ChildCommand& command) {
  pass_worker_gate(gate_);
  return launcher_->launch(command);
}

void pass_worker_gate(const std::filesystem::path& gate) {
  // Only a FIFO holds a launch: anything else at the path (a flow's leftover, a plain file) lets
  // it through, and an open that would block on something else is never tried.
  struct stat found {};
  if (::lstat(gate.c_str(), &found) != 0 || !S_ISFIFO(found.st_mode)) return;
  int fd = -1;
  do {
    fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  // The writer's close is the end of the hold; whatever it wrote meanwhile means nothing.
  char bytes[64];
  for (;;) {
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

std::shared_ptr<runs::WorkerLauncher> gated_worker_launcher_from_environment() {
#if !LEDGROVE_SHELL_AUTOMATION
  // A release build starts every worker at once.
  return nullptr;
#else
  const char* gate = std::getenv(std::string(kWorkerGateVariable).c_str());
  if (gate == nullptr || *gate == '\0') return nullptr;
  return std::make_shared<GatedWorkerLauncher>(std::filesystem::path(gate), std::make_shared<runs::ProcessLauncher>());
#endif
}

}  // namespace ledgrove::desktop::shell
