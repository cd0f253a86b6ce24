#include "ledgrove/platform/detached_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

// The system call itself rather than _exit: before a call known never to return, the address
// sanitizer's run-time reads the thread's stack bounds, which allocates, and its allocator's lock
// may have been held by another thread at the fork.
[[noreturn]] void end_child(int status) noexcept {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// Ignored by every process that removes, so that a Ctrl+C to the whole group, a hang-up or a
// SIGTERM meant for the program leaves the removals to be done.
void ignore_ending_signals() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &ignore, nullptr);
}

// One name on the service's socket, one message each (a sequenced-packet socket keeps each whole):
// the fixed part, then the path with its terminator, sent only as long as it is.
struct Record {
  std::uint64_t removal = 0;  // the names handed over together carry the same number
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint8_t as = 0;  // RemovedAs
  std::uint8_t made_known = 0;
  std::uint8_t again = 0;     // removed once more when the program is gone
  std::uint8_t last = 0;      // the removal's last name: its removers start
  std::uint8_t removed = 0;   // in a remover: its file of ours went the first time
  char path[PATH_MAX] = {};
};
constexpr std::size_t kRecordHead = offsetof(Record, path);

// The program's end of the service's socket; -1 while none runs.
std::atomic<int> service_end{-1};
std::atomic<std::uint64_t> next_removal{1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "a signal handler hands names over without a lock");

// The folder whose remover takes a name: a file's own, and a folder itself, which goes after the
// names in it. Its length in the path.
std::size_t folder_length(const Record& record) noexcept {
  std::size_t length = 0;
  std::size_t separator = 0;
  for (; record.path[length] != '\0'; ++length) {
    if (record.path[length] == '/') separator = length;
  }
  return record.as == static_cast<std::uint8_t>(RemovedAs::Folder) ? length : separator;
}

bool same_folder(const Record& one, const Record& other) noexcept {
  const std::size_t length = folder_length(one);
  return folder_length(other) == length && std::memcmp(one.path, other.path, length) == 0;
}

// Names of removals whose last name has not come yet, at most this many at once: each removal's
// names are sent one after the other, so only those being sent this moment wait here. Mapped only
// as they are written.
constexpr std::size_t kWaitingAtMost = 8192;

// In a remover forked by the service: the names of `first`'s removal in its folder, in their order.
void remove_folders_names(Record* waiting, std::size_t count, std::size_t first, bool again) noexcept {
  for (std::size_t i = first; i < count; ++i) {
    Record& record = waiting[i];
    if (record.removal != waiting[first].removal || !same_folder(record, waiting[first])) continue;
    // Once the program is gone, a name whose file of ours went the first time is not looked at
    // again: whatever is at it now is someone else's, even with the number of ours given again.
    if (again && record.removed != 0 && record.made_known != 0) continue;
    const FileIdentity made{static_cast<dev_t>(record.device), static_cast<ino_t>(record.inode)};
    if (remove_if_made(record.path, static_cast<RemovedAs>(record.as), record.made_known != 0 ? &made : nullptr)) {
      record.removed = 1;
    }
  }
}

// The remover of one folder of a removal: it holds nothing but, for a removal made again once the
// program is gone, the reading end of a pipe whose other end only the service holds, closed once
// the program's end of the socket is. The service forked it holding nothing of the program's, so
// nothing it lets go of is a call into a share.
[[noreturn]] void remove_folder(Record* waiting, std::size_t count, std::size_t first, int program_gone) noexcept {
  const bool again = waiting[first].again != 0;
  const bool let_go = close_inherited_descriptors(again ? program_gone : -1);
  remove_folders_names(waiting, count, first, false);
  if (again && let_go) {
    char byte = 0;
    while (::read(program_gone, &byte, 1) < 0 && errno == EINTR) {
    }
    remove_folders_names(waiting, count, first, true);
  }
  end_child(0);
}

// Starts the removers of `removal`, one for each of its folders, and forgets its names.
void start_removal(Record* waiting, std::size_t& count, std::uint64_t removal, int program_gone) noexcept {
  for (std::size_t first = 0; first < count; ++first) {
    if (waiting[first].removal != removal) continue;
    bool earlier = false;
    for (std::size_t i = 0; i < first && !earlier; ++i) {
      earlier = waiting[i].removal == removal && same_folder(waiting[i], waiting[first]);
    }
    if (earlier) continue;
    // A folder whose remover cannot be forked keeps its names: they are leftovers, as after a
    // power cut. The service itself never removes: a folder that stalls would hold every other.
    if (::_Fork() == 0) remove_folder(waiting, count, first, program_gone);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (waiting[i].removal == removal) continue;
    if (kept != i) std::memcpy(&waiting[kept], &waiting[i], sizeof(Record));
    ++kept;
  }
  count = kept;
}

// The service, in the process forked at the program's start: it reads the names and starts their
// removers, and waits for nothing else. Its children are reaped by the kernel (SIGCHLD ignored).
// Once the program is gone it lets the removers that remove again know, waits for its children and
// ends. Raw system calls only: the program may already have had threads at the fork.
[[noreturn]] void serve(int channel) noexcept {
  ignore_ending_signals();
  struct sigaction reaped {};
  reaped.sa_handler = SIG_IGN;
  sigemptyset(&reaped.sa_mask);
  ::sigaction(SIGCHLD, &reaped, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)close_inherited_descriptors(channel);
  // The program's current folder may be on a share; every path handed over is whole.
  (void)::chdir("/");
  int program_gone[2];
  void* mapped = ::mmap(nullptr, kWaitingAtMost * sizeof(Record), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED || ::pipe2(program_gone, O_CLOEXEC) != 0) end_child(1);
  auto* waiting = static_cast<Record*>(mapped);
  std::size_t count = 0;
  for (;;) {
    Record& record = waiting[count];
    const ssize_t got = ::recv(channel, &record, sizeof(Record), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the program's end is closed: the last of the program is gone
    const auto length = static_cast<std::size_t>(got);
    if (length <= kRecordHead || record.path[length - kRecordHead - 1] != '\0' || record.path[0] != '/') continue;
    record.removed = 0;
    ++count;
    // A removal that fills the table starts as it stands; the rest of its names follow as another.
    if (record.last != 0 || count == kWaitingAtMost) start_removal(waiting, count, record.removal, program_gone[0]);
  }
  // A removal whose last name never came was not taken: its sender removed the names another way.
  ::close(program_gone[1]);
  while (::wait(nullptr) >= 0 || errno == EINTR) {
  }
  end_child(0);
}

}  // namespace

std::expected<void, std::error_code> start_removal_service() {
  if (service_end.load(std::memory_order_acquire) >= 0) return {};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  const pid_t service = ::_Fork();
  if (service < 0) {
    const int failed = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(std::error_code(failed, std::system_category()));
  }
  if (service == 0) serve(ends[1]);
  ::close(ends[1]);
  service_end.store(ends[0], std::memory_order_release);
  return {};
}

bool hand_to_removal_service(std::span<const ServiceRemoval> names, bool again_once_gone) noexcept {
  const int channel = service_end.load(std::memory_order_acquire);
  if (channel < 0) return false;
  for (const ServiceRemoval& name : names) {
    if (name.path == nullptr || name.path[0] != '/' || ::strnlen(name.path, PATH_MAX) == PATH_MAX) return false;
  }
  if (names.empty()) return true;
  const std::uint64_t removal = next_removal.fetch_add(1, std::memory_order_relaxed);
  // One record on the stack, rewritten for each name: no allocation.
  Record record;
  record.removal = removal;
  record.again = again_once_gone ? 1 : 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ServiceRemoval& name = names[i];
    const std::size_t length = ::strnlen(name.path, PATH_MAX);
    record.as = static_cast<std::uint8_t>(name.as);
    record.made_known = name.made != nullptr ? 1 : 0;
    record.device = name.made != nullptr ? static_cast<std::uint64_t>(name.made->device) : 0;
    record.inode = name.made != nullptr ? static_cast<std::uint64_t>(name.made->inode) : 0;
    record.last = i + 1 == names.size() ? 1 : 0;
    std::memcpy(record.path, name.path, length + 1);
    // MSG_NOSIGNAL: a service gone answers EPIPE instead of raising SIGPIPE.
    ssize_t sent = 0;
    do {
      sent = ::send(channel, &record, kRecordHead + length + 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(kRecordHead + length + 1)) return false;
  }
  return true;
}

bool close_inherited_descriptors(int kept) noexcept {
  if (kept < 0) {
    if (::close_range(0, ~0U, 0) == 0) return true;
  } else {
    const auto at = static_cast<unsigned>(kept);
    if ((at == 0 || ::close_range(0, at - 1, 0) == 0) && ::close_range(at + 1, ~0U, 0) == 0) return true;
  }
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
      for (ssize_t offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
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

bool remove_if_made(const char* path, RemovedAs as, const FileIdentity* made) noexcept {
  if (made != nullptr) {
    struct stat now {};
    if (::lstat(path, &now) != 0 || now.st_dev != made->device || now.st_ino != made->inode) return false;
  }
  return (as == RemovedAs::File ? ::unlink(path) : ::rmdir(path)) == 0;
}

std::expected<void, std::error_code> remove_detached(std::span<const DetachedRemoval> paths) {
  // Everything the removing processes read is made before the fork: they may not allocate after it.
  struct Name {
    std::string text;
    RemovedAs as;
    std::optional<FileIdentity> made;
  };
  std::vector<Name> names;
  std::vector<std::string> folders;  // one removing process each
  std::vector<std::size_t> folder_of;
  names.reserve(paths.size());
  for (const DetachedRemoval& removal : paths) {
    if (removal.path.empty()) continue;
    std::error_code failed;
    const fs::path whole = fs::absolute(removal.path, failed);
    if (failed) return std::unexpected(failed);
    // A folder goes with the names in it, after them.
    const std::string folder = (removal.as == RemovedAs::Folder ? whole : whole.parent_path()).string();
    const auto found = std::find(folders.begin(), folders.end(), folder);
    folder_of.push_back(static_cast<std::size_t>(found - folders.begin()));
    if (found == folders.end()) folders.push_back(folder);
    names.push_back({whole.string(), removal.as, removal.made});
  }
  if (names.empty()) return {};

  std::vector<ServiceRemoval> handed;
  handed.reserve(names.size());
  for (const Name& name : names) handed.push_back({name.text.c_str(), name.as, name.made ? &*name.made : nullptr});
  if (hand_to_removal_service(handed, false)) return {};

  // No service (another program, a test that did not start it, or the service gone). The middle
  // process shares this process's table of descriptors (CLONE_FILES) rather than copying it, so
  // that its exit, which the wait below waits for, closes nothing: a close of a file on a share
  // is a call into it, which a share gone quiet holds. The removers it forks do copy the table
  // and close their copies first, which that share holds too: their removals then wait behind
  // those closes, which nobody waits for.
  const long middle = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (middle < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (middle == 0) {
    // The middle process only forks those that remove, one for each folder, and ends: they are
    // then nobody's children to wait for, and the caller's wait below is over at once.
    std::size_t folder = 0;
    for (; folder < folders.size(); ++folder) {
      const pid_t remover = ::_Fork();
      if (remover < 0) end_child(1);
      if (remover == 0) break;
    }
    if (folder == folders.size()) end_child(0);
    ignore_ending_signals();
    // What it inherited goes first: a lock or a pipe's end held while a removal waits would be
    // held for as long as the folder stalls. One it could not tell is still let go of once the
    // removals are done.
    (void)close_inherited_descriptors(-1);
    // The current folder too, which may be on the share; every path is whole.
    (void)::chdir("/");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (folder_of[i] != folder) continue;
      const Name& name = names[i];
      (void)remove_if_made(name.text.c_str(), name.as, name.made ? &*name.made : nullptr);
    }
    end_child(0);
  }
  int status = 0;
  while (::waitpid(static_cast<pid_t>(middle), &status, 0) < 0) {
    // ECHILD: the program lets the kernel reap its children (SIGCHLD ignored), so its status is
    // not known; the remover was most likely started.
    if (errno != EINTR) return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return {};
}

}  // namespace ledgrove::platform
