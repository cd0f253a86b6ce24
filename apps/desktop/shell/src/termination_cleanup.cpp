#include "ledgrove/desktop/shell/termination_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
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

#include "ledgrove/platform/detached_removal.hpp"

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
  // A path in a person's folder (a backup and its temporary's names, an export's temporary and
  // lock, a restore's copy, an inspection's private copy), which may be on a share that stalls:
  // a write held there holds the file's inode lock, and an unlink of it waits for the write. Such
  // a path is removed only by a child that outlives the process, never by the ending thread. It
  // may also be made again by name while the process is ending (a backup's writer creates its
  // temporary and companions as it goes), so the child removes it at once and again once the
  // whole process is gone.
  bool persons_folder = false;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the handler reads the marks without a lock");

Slot slots[kSlots];
std::mutex adding;  // between adders only; the handler takes no lock
bool installed = false;

// Set by the first entry into the handler, in whichever thread, or by an exit that gives up on a
// busy thread: it does the removal and ends the process. A termination signal sent to the process
// lands in any thread that does not block it, so a second one, of the same kind or not, may come
// in another thread while the first is still removing; that entry waits, and the first one's
// signal (or the exit) ends the process.
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler takes the flag without a lock");

void remove_path(const Slot& slot) {
  if (slot.kind == TerminationRemoval::File) {
    ::unlink(slot.path);
  } else {
    ::rmdir(slot.path);
  }
}

// The ending thread's own removal: the paths of one kind in the program's runtime folder (or, as
// a last resort, every path of that kind).
void remove_every(TerminationRemoval kind, bool persons_folder_too) {
  for (Slot& slot : slots) {
    if (slot.persons_folder && !persons_folder_too) continue;
    // Taken before its kind is read: nobody writes a slot the handler holds.
    std::uint8_t armed = kArmed;
    if (!slot.state.compare_exchange_strong(armed, kTaken, std::memory_order_acq_rel)) continue;
    if (slot.kind != kind) {
      slot.state.store(kArmed, std::memory_order_release);  // for the pass of its own kind
      continue;
    }
    remove_path(slot);
  }
}

// In the child, which has the table as it stood at the fork and no other thread: every armed path
// of a person's folder, files first, then folders (empty by then). The marks stay as they are, for
// the second pass.
void remove_persons_paths() {
  for (const TerminationRemoval kind : {TerminationRemoval::File, TerminationRemoval::Folder}) {
    for (const Slot& slot : slots) {
      if (slot.persons_folder && slot.kind == kind && slot.state.load(std::memory_order_relaxed) == kArmed) {
        remove_path(slot);
      }
    }
  }
}

// The paths of a person's folder go to a child forked with the table as it stands, and the ending
// thread does not wait for it. The child removes them at once (each as soon as its folder
// answers: a write held there lets go of its file once the process is gone and the kernel has
// interrupted it), then waits until the last of the process is gone (the end of a pipe whose
// other end only the process holds) and removes them once more. It keeps nothing of the process
// open: a lock it held would outlive the process, and a pipe of whoever started the program would
// stay open while a folder stalls. One that cannot let go of what it inherited does not wait
// holding it: it removes the paths once and exits. False when no child could be forked.
bool hand_persons_paths_over() {
  bool any = false;
  for (const Slot& slot : slots) {
    if (slot.persons_folder && slot.state.load(std::memory_order_acquire) == kArmed) any = true;
  }
  if (!any) return true;
  int ends[2];
  const bool piped = ::pipe2(ends, O_CLOEXEC) == 0;
  const pid_t child = ::_Fork();
  if (child == 0) {
    // Ignored from here on, so that a Ctrl+C to the whole group does not end it early; they stay
    // blocked (the handler's mask) until then.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal_number : kEnding) ::sigaction(signal_number, &ignore, nullptr);
    const bool let_go = piped && platform::close_inherited_descriptors(ends[0]);
    if (!let_go && piped) {
      // The pipe's writing end is closed by name whatever else works: a child that held it would
      // wait for its own end.
      ::close(ends[1]);
    }
    remove_persons_paths();
    if (let_go) {
      char byte = 0;
      while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      remove_persons_paths();
    }
    // The system call itself rather than _exit: before a call known never to return, the
    // address sanitizer's run-time reads this thread's stack bounds, which allocates, and its
    // allocator's lock may have been held by another thread at the fork.
    ::syscall(SYS_exit_group, 0);
  }
  if (piped) {
    ::close(ends[0]);
    if (child < 0) ::close(ends[1]);  // else held until the process is gone
  }
  return child > 0;
}

// The whole removal, by whoever took `ending`: the paths in a person's folder handed to the
// child, then the runtime folder's files, then its folders. A process that cannot fork any more
// removes the person's paths itself, as the one way left to take them (it may then wait for a
// folder that stalls).
void remove_everything_armed() {
  const bool handed = hand_persons_paths_over();
  remove_every(TerminationRemoval::File, !handed);
  remove_every(TerminationRemoval::Folder, !handed);
}

extern "C" void remove_and_end(int signal_number) {
  // Only async-signal-safe calls here. The three signals are blocked in this thread meanwhile.
  if (ending.exchange(true, std::memory_order_seq_cst)) {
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

std::optional<TerminationEntry> add(const std::filesystem::path& path, TerminationRemoval kind, bool persons_folder) {
  const std::string text = path.string();
  if (text.empty() || text.size() >= PATH_MAX) return std::nullopt;
  std::lock_guard hold(adding);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    std::uint8_t free = kFree;
    if (!slot.state.compare_exchange_strong(free, kWriting, std::memory_order_acq_rel)) continue;
    slot.kind = kind;
    slot.persons_folder = persons_folder;
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.state.store(kArmed, std::memory_order_seq_cst);
    if (persons_folder && ending.load(std::memory_order_seq_cst)) {
      // The process is ending, and the child that removes a person's paths may have been forked
      // before this one was armed: the caller takes it as not given, and removes what it made.
      std::uint8_t armed = kArmed;
      (void)slot.state.compare_exchange_strong(armed, kFree, std::memory_order_acq_rel);
      return std::nullopt;
    }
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
  if (ending.exchange(true, std::memory_order_seq_cst)) {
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
