#include "ledgrove/desktop/shell/termination_cleanup.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace ledgrove::desktop::shell {
namespace {

// The socket, the tray icon's picture with its partial file, and their folder, with room left.
constexpr std::size_t kSlots = 8;

struct Slot {
  // Set once the path is written; the handler reads nothing of a slot before it.
  std::atomic<bool> armed{false};
  TerminationRemoval kind = TerminationRemoval::File;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the marks without a lock");

Slot slots[kSlots];
std::mutex adding;  // between adders only; the handler takes no lock
std::size_t used = 0;
bool installed = false;

void remove_every(TerminationRemoval kind) {
  for (Slot& slot : slots) {
    if (!slot.armed.load(std::memory_order_acquire) || slot.kind != kind) continue;
    if (kind == TerminationRemoval::File) {
      ::unlink(slot.path);
    } else {
      ::rmdir(slot.path);
    }
  }
}

extern "C" void remove_and_end(int signal_number) {
  // Only async-signal-safe calls here. The handler was reset to the default action on entry, so
  // the signal raised again ends the process as if nothing had caught it.
  remove_every(TerminationRemoval::File);
  remove_every(TerminationRemoval::Folder);
  ::raise(signal_number);
}

void install_handler() {
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the program was started to ignore (nohup, a background job) stays ignored.
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

bool remove_at_termination(const std::filesystem::path& path, TerminationRemoval kind) {
  const std::string text = path.string();
  std::lock_guard hold(adding);
  if (text.empty() || text.size() >= PATH_MAX || used == kSlots) return false;
  Slot& slot = slots[used++];
  slot.kind = kind;
  std::memcpy(slot.path, text.c_str(), text.size() + 1);
  slot.armed.store(true, std::memory_order_release);
  if (!std::exchange(installed, true)) install_handler();
  return true;
}

}  // namespace ledgrove::desktop::shell
