#include "detached_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <span>

extern char** environ;

namespace ledgrove::desktop::detail {
namespace {

// Closes every descriptor but those in `keep` (ascending) at once: a descriptor of ours that the
// installer's process still holds keeps what it stands for (a lock taken with flock, say) taken
// until that process has gone, which nobody waits for. `open_max` bounds the one-by-one fallback
// where the kernel has no close_range. Only async-signal-safe calls between fork and exec.
void close_all_but(std::span<const int> keep, int open_max) noexcept {
  unsigned from = 0;
  bool ranged = true;
  for (const int fd : keep) {
    const auto kept = static_cast<unsigned>(fd);
    if (ranged && kept > from) ranged = ::close_range(from, kept - 1, 0) == 0;
    from = std::max(from, kept + 1);
  }
  if (ranged && ::close_range(from, UINT_MAX, 0) == 0) return;
  for (int fd = 0; fd < open_max; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) (void)::close(fd);
  }
}

// A start that cannot go on gives up everything it inherited before it reports, so that once the
// failure is read nothing of ours is held by a process that is about to go.
[[noreturn]] void report_and_exit(int pipe_fd, int error, int open_max) noexcept {
  close_all_but(std::span(&pipe_fd, 1), open_max);
  (void)!::write(pipe_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::expected<void, std::error_code> start_detached_from_descriptor(int fd, const std::string& name,
                                                                    const std::vector<std::string>& arguments) {
  // Everything the child needs is built before fork: allocation is not safe after it.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int open_max = limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;

  // The start's failure comes back through a pipe that closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  if (middle == 0) {
    ::close(report[0]);
    // A session of its own, then a second fork, so that the installer outlives us and is never a
    // child we would have to reap.
    if (::setsid() < 0) report_and_exit(report[1], errno, open_max);
    const pid_t installer = ::fork();
    if (installer < 0) report_and_exit(report[1], errno, open_max);
    if (installer > 0) ::_exit(0);
    // The installer keeps its standard streams and the program, and nothing else of ours: what
    // closes only at the exec (the install lock among them) would otherwise be let go after the
    // end of the report pipe, which is what we wait for.
    std::array<int, 5> kept{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, fd, report[1]};
    std::sort(kept.begin(), kept.end());
    close_all_but(kept, open_max);
    // A "#!" script started from a descriptor is read by its interpreter through /dev/fd, so the
    // descriptor must survive the exec.
    if (::fcntl(fd, F_SETFD, 0) != 0) report_and_exit(report[1], errno, open_max);
    ::fexecve(fd, argv.data(), environ);
    report_and_exit(report[1], errno, open_max);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(std::error_code(error, std::system_category()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  }
  return {};
}

}  // namespace ledgrove::desktop::detail
