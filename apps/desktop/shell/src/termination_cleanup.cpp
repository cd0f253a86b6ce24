#include "ledgrove/desktop/shell/termination_cleanup.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace ledgrove::desktop::shell {
namespace {

// The socket, the tray icon's picture with its partial file and their folder, and the names of
// the backups whose recovery keys are not kept yet (six each), with room left.
constexpr std::size_t kSlots = 32;

// A slot's life: Free -> Writing (an adder fills the path) -> Armed -> Free again once the path
// may stay, or Taken by the handler, which the process does not outlive. Each step is one
// compare-and-exchange, so a slot the handler is reading is never written, and a slot being
// written is never read.
enum SlotState : std::uint8_t { kFree, kWriting, kArmed, kTaken };

struct Slot {
  std::atomic<std::uint8_t> state{kFree};
  TerminationRemoval kind = TerminationRemoval::File;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the handler reads the marks without a lock");

Slot slots[kSlots];
std::mutex adding;  // between adders only; the handler takes no lock
bool installed = false;

void remove_every(TerminationRemoval kind) {
  for (Slot& slot : slots) {
    // Taken before its kind is read: nobody writes a slot the handler holds.
    std::uint8_t armed = kArmed;
    if (!slot.state.compare_exchange_strong(armed, kTaken, std::memory_order_acq_rel)) continue;
    if (slot.kind != kind) {
      slot.state.store(kArmed, std::memory_order_release);  // for the pass of its own kind
      continue;
    }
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

std::optional<TerminationEntry> remove_at_termination_until_kept(const std::filesystem::path& path,
                                                                 TerminationRemoval kind) {
  const std::string text = path.string();
  if (text.empty() || text.size() >= PATH_MAX) return std::nullopt;
  std::lock_guard hold(adding);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    std::uint8_t free = kFree;
    if (!slot.state.compare_exchange_strong(free, kWriting, std::memory_order_acq_rel)) continue;
    slot.kind = kind;
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.state.store(kArmed, std::memory_order_release);
    if (!std::exchange(installed, true)) install_handler();
    return TerminationEntry{i};
  }
  return std::nullopt;
}

bool remove_at_termination(const std::filesystem::path& path, TerminationRemoval kind) {
  return remove_at_termination_until_kept(path, kind).has_value();
}

void keep_at_termination(TerminationEntry entry) {
  if (entry.slot >= kSlots) return;
  // A slot the handler has taken meanwhile stays taken: the process is ending by the signal.
  std::uint8_t armed = kArmed;
  (void)slots[entry.slot].state.compare_exchange_strong(armed, kFree, std::memory_order_acq_rel);
}

}  // namespace ledgrove::desktop::shell
