#include "ledgrove/desktop/shell/termination_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
  // A path that may be made again by name while the process is ending (a backup's temporary and
  // its companions, which its writer creates and opens as it goes): removed once more after the
  // whole process is gone.
  bool after_exit = false;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the handler reads the marks without a lock");

Slot slots[kSlots];
std::mutex adding;  // between adders only; the handler takes no lock
bool installed = false;

void remove_every(TerminationRemoval kind, bool only_after_exit = false) {
  for (Slot& slot : slots) {
    if (only_after_exit && !slot.after_exit) continue;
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

// The other threads run on while this handler does: one writing a backup can make its temporary
// again by name after the unlink here, and before the signal raised below ends the process. So a
// child, forked with the table as it stands, waits until the last of the process is gone (the
// end of a pipe whose other end only the process holds) and removes those paths once more. It
// keeps nothing of the process open meanwhile: a lock it held would outlive the process.
void remove_again_after_exit() {
  bool any = false;
  for (const Slot& slot : slots) {
    if (slot.after_exit && slot.state.load(std::memory_order_acquire) == kArmed) any = true;
  }
  if (!any) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t child = ::_Fork();
  if (child == 0) {
    const unsigned reading = static_cast<unsigned>(ends[0]);
    if (reading > 0) ::close_range(0, reading - 1, 0);
    ::close_range(reading + 1, ~0U, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &ignore, nullptr);
    char byte = 0;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    remove_every(TerminationRemoval::File, true);
    remove_every(TerminationRemoval::Folder, true);
    ::_exit(0);
  }
  ::close(ends[0]);
  if (child < 0) ::close(ends[1]);  // else held until the process is gone
}

extern "C" void remove_and_end(int signal_number) {
  // Only async-signal-safe calls here. The handler was reset to the default action on entry, so
  // the signal raised again ends the process as if nothing had caught it.
  remove_again_after_exit();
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

namespace {

std::optional<TerminationEntry> add(const std::filesystem::path& path, TerminationRemoval kind, bool after_exit) {
  const std::string text = path.string();
  if (text.empty() || text.size() >= PATH_MAX) return std::nullopt;
  std::lock_guard hold(adding);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    std::uint8_t free = kFree;
    if (!slot.state.compare_exchange_strong(free, kWriting, std::memory_order_acq_rel)) continue;
    slot.kind = kind;
    slot.after_exit = after_exit;
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.state.store(kArmed, std::memory_order_release);
    if (!std::exchange(installed, true)) install_handler();
    return TerminationEntry{i};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TerminationEntry> remove_at_termination_until_kept(const std::filesystem::path& path,
                                                                 TerminationRemoval kind) {
  return add(path, kind, true);
}

bool remove_at_termination(const std::filesystem::path& path, TerminationRemoval kind) {
  return add(path, kind, false).has_value();
}

void keep_at_termination(TerminationEntry entry) {
  if (entry.slot >= kSlots) return;
  // A slot the handler has taken meanwhile stays taken: the process is ending by the signal.
  std::uint8_t armed = kArmed;
  (void)slots[entry.slot].state.compare_exchange_strong(armed, kFree, std::memory_order_acq_rel);
}

}  // namespace ledgrove::desktop::shell
