#include "detached_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ledgrove::desktop::detail {
namespace {

void report_and_exit(int pipe_fd, int error) noexcept {
  // Only async-signal-safe calls between fork and exec.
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
    if (::setsid() < 0) report_and_exit(report[1], errno);
    const pid_t installer = ::fork();
    if (installer < 0) report_and_exit(report[1], errno);
    if (installer > 0) ::_exit(0);
    // A "#!" script started from a descriptor is read by its interpreter through /dev/fd, so the
    // descriptor must survive the exec.
    if (::fcntl(fd, F_SETFD, 0) != 0) report_and_exit(report[1], errno);
    ::fexecve(fd, argv.data(), environ);
    report_and_exit(report[1], errno);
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
