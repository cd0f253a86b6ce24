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
#include <span>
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
  // The file the program made at the path, once known: the path is then removed only while it
  // holds that file, and a file someone else put there (renamed over ours, or made once ours was
  // gone) stays. Written as a sequence: `made_version` is odd while the pair is written, 0 while
  // nothing is known; one the handler finds changing is taken as not known.
  std::atomic<std::uint32_t> made_version{0};
  std::atomic<std::uint64_t> made_device{0};
  std::atomic<std::uint64_t> made_inode{0};
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the handler reads the marks without a lock");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "the handler reads what was made without a lock");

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

// With `adding` held.
void write_made(Slot& slot, platform::FileIdentity made) {
  const std::uint32_t before = slot.made_version.load(std::memory_order_relaxed);
  slot.made_version.store(before | 1U, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.made_device.store(made.device, std::memory_order_relaxed);
  slot.made_inode.store(made.inode, std::memory_order_relaxed);
  slot.made_version.store((before | 1U) + 1, std::memory_order_release);
}

// What was made at the slot's path, when known and not being written this moment.
bool made_at(const Slot& slot, platform::FileIdentity& made) {
  const std::uint32_t before = slot.made_version.load(std::memory_order_acquire);
  if (before == 0 || (before & 1U) != 0) return false;
  made.device = static_cast<dev_t>(slot.made_device.load(std::memory_order_relaxed));
  made.inode = static_cast<ino_t>(slot.made_inode.load(std::memory_order_relaxed));
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.made_version.load(std::memory_order_relaxed) == before;
}

bool remove_path(const Slot& slot) {
  platform::FileIdentity made;
  const bool known = made_at(slot, made);
  return platform::remove_if_made(
      slot.path, slot.kind == TerminationRemoval::File ? platform::RemovedAs::File : platform::RemovedAs::Folder,
      known ? &made : nullptr);
}

// The folder whose child removes a path: a file's own, and a folder itself, which goes after the
// names in it. Its length in the path.
std::size_t folder_length(const Slot& slot) {
  std::size_t length = 0;
  std::size_t separator = 0;
  for (; slot.path[length] != '\0'; ++length) {
    if (slot.path[length] == '/') separator = length;
  }
  return slot.kind == TerminationRemoval::Folder ? length : separator;
}

bool same_folder(const Slot& one, const Slot& other) {
  const std::size_t length = folder_length(one);
  if (folder_length(other) != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (one.path[i] != other.path[i]) return false;
  }
  return true;
}

using Marks = bool[kSlots];

// In a child, which has the table as it stood at the fork and no other thread: the paths of a
// person's folder taken by the handler that are in the folder of `first`, files first, then
// folders (empty by then). Once the process is gone (`again`), a path of which a file of ours was
// removed the first time is not looked at again: whatever is at its name now is someone else's,
// even with the number of ours given again to it.
void remove_folders_paths(std::size_t first, const Marks& taken, Marks& removed, bool again) {
  for (const TerminationRemoval kind : {TerminationRemoval::File, TerminationRemoval::Folder}) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      const Slot& slot = slots[i];
      if (!taken[i] || !slot.persons_folder || slot.kind != kind || !same_folder(slot, slots[first])) continue;
      platform::FileIdentity made;
      if (again && removed[i] && made_at(slot, made)) continue;
      if (remove_path(slot)) removed[i] = true;
    }
  }
}

// The child of one folder: it removes that folder's paths at once (each as soon as the folder
// answers: a write held there lets go of its file once the process is gone and the kernel has
// interrupted it), then waits until the last of the process is gone (the end of a pipe whose
// other end only the process holds) and removes them once more. It keeps nothing of the process
// open: a lock it held would outlive the process, and a pipe of whoever started the program would
// stay open while a folder stalls. One that cannot let go of what it inherited does not wait
// holding it: it removes the paths once and exits. It never returns, but is not declared so: the
// address sanitizer's run-time is called before a call known never to return, and reads the
// thread's stack bounds there, which allocates, while its allocator's lock may have been held by
// another thread at the fork.
void remove_folder_and_end(std::size_t first, const Marks& taken, const int* ends) {
  // Ignored from here on, so that a Ctrl+C to the whole group does not end it early; they stay
  // blocked (the handler's mask) until then.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal_number : kEnding) ::sigaction(signal_number, &ignore, nullptr);
  const bool let_go = ends != nullptr && platform::close_inherited_descriptors(ends[0]);
  if (!let_go && ends != nullptr) {
    // The pipe's writing end is closed by name whatever else works: a child that held it would
    // wait for its own end.
    ::close(ends[1]);
  }
  Marks removed = {};
  remove_folders_paths(first, taken, removed, false);
  if (let_go) {
    char byte = 0;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    remove_folders_paths(first, taken, removed, true);
  }
  // The system call itself rather than _exit: before a call known never to return, the address
  // sanitizer's run-time reads this thread's stack bounds, which allocates, and its allocator's
  // lock may have been held by another thread at the fork.
  ::syscall(SYS_exit_group, 0);
}

// The paths of a person's folder, files first, to the removal service, which removes them at once
// and again once the whole process is gone: its removers were forked by a process that holds none
// of the program's files, so they remove while a share holds this process's closes. True when the
// service took them all.
bool hand_persons_paths_to_service(const Marks& taken) {
  platform::ServiceRemoval names[kSlots];
  platform::FileIdentity made[kSlots];
  std::size_t count = 0;
  for (const TerminationRemoval kind : {TerminationRemoval::File, TerminationRemoval::Folder}) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      const Slot& slot = slots[i];
      if (!taken[i] || !slot.persons_folder || slot.kind != kind) continue;
      names[count++] = platform::ServiceRemoval{
          slot.path, kind == TerminationRemoval::File ? platform::RemovedAs::File : platform::RemovedAs::Folder,
          made_at(slot, made[i]) ? &made[i] : nullptr};
    }
  }
  return platform::hand_to_removal_service(std::span(names, count), true);
}

// The paths of a person's folder go to the removal service, or where it is not running (or did
// not take them) to children forked with the table as it stands, one for each folder, so that a
// folder that answers is not held behind one that stalls (an unlink holds its folder's lock in the
// kernel while it waits), and the ending thread waits for none of them. Those children close what
// they inherited first, so their removals may wait behind closes a share holds. Marks in `handed`
// the paths a child took.
void hand_persons_paths_over(const Marks& taken, Marks& handed) {
  const auto persons = [&taken](std::size_t i) { return taken[i] && slots[i].persons_folder; };
  bool any = false;
  for (std::size_t i = 0; i < kSlots; ++i) any = any || persons(i);
  if (!any) return;
  if (hand_persons_paths_to_service(taken)) {
    for (std::size_t i = 0; i < kSlots; ++i) handed[i] = persons(i);
    return;
  }
  int ends[2];
  const bool piped = ::pipe2(ends, O_CLOEXEC) == 0;
  bool forked = false;
  for (std::size_t first = 0; first < kSlots; ++first) {
    if (!persons(first)) continue;
    bool earlier = false;
    for (std::size_t i = 0; i < first && !earlier; ++i) earlier = persons(i) && same_folder(slots[i], slots[first]);
    if (earlier) continue;
    const pid_t child = ::_Fork();
    if (child == 0) remove_folder_and_end(first, taken, piped ? ends : nullptr);
    if (child < 0) continue;
    forked = true;
    for (std::size_t i = first; i < kSlots; ++i) {
      if (persons(i) && same_folder(slots[i], slots[first])) handed[i] = true;
    }
  }
  if (piped) {
    ::close(ends[0]);
    if (!forked) ::close(ends[1]);  // else held until the process is gone
  }
}

// The whole removal, by whoever took `ending`: every armed path is taken first (nobody lets go of
// one or writes another over it from then on), the paths in a person's folder handed to the
// children, then the runtime folder's files, then its folders. Where no child could be forked for
// a folder, the person's paths there are removed here, as the one way left to take them (it may
// then wait for a folder that stalls).
void remove_everything_armed() {
  Marks taken = {};
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::uint8_t armed = kArmed;
    taken[i] = slots[i].state.compare_exchange_strong(armed, kTaken, std::memory_order_acq_rel);
  }
  Marks handed = {};
  hand_persons_paths_over(taken, handed);
  for (const TerminationRemoval kind : {TerminationRemoval::File, TerminationRemoval::Folder}) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (taken[i] && !handed[i] && slots[i].kind == kind) (void)remove_path(slots[i]);
    }
  }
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
    slot.made_version.store(0, std::memory_order_relaxed);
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

void made_at_termination(TerminationEntry entry, platform::FileIdentity made) {
  if (entry.slot >= kSlots) return;
  std::lock_guard hold(adding);
  if (slots[entry.slot].state.load(std::memory_order_acquire) == kFree) return;
  write_made(slots[entry.slot], made);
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
