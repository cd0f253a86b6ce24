#include "ledgrove/platform/detached_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

}  // namespace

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

  const pid_t middle = ::_Fork();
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
    // Ignored, so that a Ctrl+C to the whole group, a hang-up or a SIGTERM meant for the program
    // leaves the removals to be done.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &ignore, nullptr);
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
  while (::waitpid(middle, &status, 0) < 0) {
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
