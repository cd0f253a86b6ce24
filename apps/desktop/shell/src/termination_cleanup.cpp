#include "ledgrove/desktop/shell/termination_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace ledgrove::desktop::shell {
namespace {

// The socket, the tray icon's picture with its partial file and their folder, the names of the
// backups whose recovery keys are not kept yet (six each), the private copy of a backup being
// inspected (its folder and the names in it) and a restore's copy in its destination (five), with
// room left.
constexpr std::size_t kSlots = 64;

constexpr int kEnding[] = {SIGTERM, SIGINT, SIGHUP};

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

// Closes every descriptor the child inherited but `kept`; false when it cannot tell which are
// open. The pipe's writing end is closed by name whatever else works: a child that held it would
// wait for its own end. Where close_range is missing (an older kernel) or refused (a seccomp
// filter), the open ones are read from /proc/self/fd, or else tried one by one up to the limit on
// descriptors when that is small. Raw system calls only: no allocation after the fork.
bool close_inherited(int kept, int writing) {
  ::close(writing);
  const auto from = static_cast<unsigned>(kept);
  if ((from == 0 || ::close_range(0, from - 1, 0) == 0) && ::close_range(from + 1, ~0U, 0) == 0) return true;
  if (const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listing >= 0) {
    alignas(struct dirent64) char buffer[4096];
    bool whole = false;
    for (;;) {
      const ssize_t got = ::getdents64(listing, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        whole = got == 0;
        break;
      }
      // The listing goes by descriptor number, so closing those already read leaves the rest in it.
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        int fd = 0;
        bool number = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; number && *c != '\0'; ++c) {
          number = *c >= '0' && *c <= '9' && fd < INT_MAX / 10;
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd != kept && fd != listing) ::close(fd);
      }
    }
    ::close(listing);
    if (whole) return true;
  }
  constexpr rlim_t kOneByOneAtMost = 1 << 16;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kOneByOneAtMost) {
    return false;
  }
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
    if (fd != kept) ::close(fd);
  }
  return true;
}

// The other threads run on while this handler does: one writing a backup can make its temporary
// again by name after the unlink here, and before the signal raised below ends the process. So a
// child, forked with the table as it stands, waits until the last of the process is gone (the
// end of a pipe whose other end only the process holds) and removes those paths once more. It
// keeps nothing of the process open meanwhile: a lock it held would outlive the process. One that
// cannot let go of what it inherited does not wait holding it: it removes the paths at once and
// exits.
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
    // Ignored from here on, so that a Ctrl+C to the whole group does not end it early; they stay
    // blocked (the handler's mask) until then.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal_number : kEnding) ::sigaction(signal_number, &ignore, nullptr);
    if (close_inherited(ends[0], ends[1])) {
      char byte = 0;
      while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    remove_every(TerminationRemoval::File, true);
    remove_every(TerminationRemoval::Folder, true);
    // The system call itself rather than _exit: before a call known never to return, the
    // address sanitizer's run-time reads this thread's stack bounds, which allocates, and its
    // allocator's lock may have been held by another thread at the fork.
    ::syscall(SYS_exit_group, 0);
  }
  ::close(ends[0]);
  if (child < 0) ::close(ends[1]);  // else held until the process is gone
}

// Set by the first entry into the handler, in whichever thread, or by an exit that gives up on a
// busy thread: it does the removal and ends the process. A termination signal sent to the process
// lands in any thread that does not block it, so a second one, of the same kind or not, may come
// in another thread while the first is still removing; that entry waits, and the first one's
// signal (or the exit) ends the process.
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler takes the flag without a lock");

// The whole removal, by whoever took `ending`: the helper forked with the table as it stands,
// then every file, then every folder (empty by then).
void remove_everything_armed() {
  remove_again_after_exit();
  remove_every(TerminationRemoval::File);
  remove_every(TerminationRemoval::Folder);
}

extern "C" void remove_and_end(int signal_number) {
  // Only async-signal-safe calls here. The three signals are blocked in this thread meanwhile.
  if (ending.exchange(true, std::memory_order_acq_rel)) {
    for (;;) ::pause();
  }
  remove_everything_armed();
  // The signal raised again with its default action ends the process as if nothing had caught it.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

void install_handler() {
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kEnding) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : kEnding) {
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

[[noreturn]] void exit_removing_what_termination_removes(int status) {
  // Blocked here first: a signal taken by this thread after the flag would wait for a removal that
  // could then never go on. Taken by another thread, it waits there for this exit.
  sigset_t ending_signals;
  sigemptyset(&ending_signals);
  for (const int signal_number : kEnding) sigaddset(&ending_signals, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);
  if (ending.exchange(true, std::memory_order_acq_rel)) {
    // A handler is removing already, and its signal ends the process once it is done.
    for (;;) ::pause();
  }
  remove_everything_armed();
  std::_Exit(status);
}

void keep_at_termination(TerminationEntry entry) {
  if (entry.slot >= kSlots) return;
  // A slot the handler has taken meanwhile stays taken: the process is ending by the signal.
  std::uint8_t armed = kArmed;
  (void)slots[entry.slot].state.compare_exchange_strong(armed, kFree, std::memory_order_acq_rel);
}

}  // namespace ledgrove::desktop::shell
