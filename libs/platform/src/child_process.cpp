#include "ledgrove/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ledgrove::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The wait for a poll, in whole milliseconds rounded up, so a wait never ends before its
// deadline; at most a day at a time (the caller loops).
int poll_timeout(ChildClock::time_point deadline) {
  const auto left = deadline - ChildClock::now();
  if (left <= ChildClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 86400000));
}

// Waits until `fd` is readable or `deadline` passes: false for the deadline.
std::expected<bool, std::error_code> wait_readable(int fd, ChildClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    if (ready == 0 && ChildClock::now() >= deadline) return false;
  }
}

class SpawnParts {
 public:
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
  ~SpawnParts() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_child(const ChildCommand& command) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  const auto fail = [&](std::error_code error) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    return std::unexpected(error);
  };
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(last_error());
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(last_error());

  SpawnParts parts;
  // dup2 clears close-on-exec on the copies; closefrom closes whatever else the child inherited
  // without close-on-exec (another library's descriptor), so the child holds fds 0 to 2 only.
  int error = posix_spawn_file_actions_adddup2(&parts.actions, in[0], STDIN_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&parts.actions, out[1], STDOUT_FILENO);
  if (error == 0) error = posix_spawn_file_actions_addopen(&parts.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&parts.actions, STDERR_FILENO + 1);

  // Every signal at its default and none blocked, whatever this program does with them (it
  // ignores SIGPIPE, which the child must not inherit); a process group of its own, so a signal
  // sent to ours (a terminal's interrupt) does not reach it.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&parts.attributes, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&parts.attributes, &none);
  if (error == 0) error = posix_spawnattr_setpgroup(&parts.attributes, 0);
  if (error == 0) {
    error = posix_spawnattr_setflags(&parts.attributes,
                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  if (error != 0) return fail({error, std::generic_category()});

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  pid_t pid = -1;
  error = ::posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(), envp);
  if (error != 0) return fail({error, std::generic_category()});
  close_fd(in[0]);
  close_fd(out[1]);

  // The child cannot be reaped before we wait for it, so its id still names it here.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::error_code open_error = last_error();
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(open_error);
  }
  const int input = in[1];
  const int output = out[0];
  in[1] = -1;
  out[0] = -1;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd, input, output));
}

ChildProcess::~ChildProcess() {
  close_input();
  close_output();
  if (!exit_) (void)kill_and_reap();
  close_fd(pidfd_);
}

std::expected<void, std::error_code> ChildProcess::write_input(std::string_view bytes) {
  if (input_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ChildProcess::close_input() noexcept { close_fd(input_); }

std::expected<std::size_t, std::error_code> ChildProcess::read_output(std::span<char> buffer) {
  if (output_ < 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(output_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<bool, std::error_code> ChildProcess::wait_output(ChildClock::time_point deadline) {
  if (output_ < 0) return true;  // a closed end reads as the end at once
  return wait_readable(output_, deadline);
}

void ChildProcess::close_output() noexcept { close_fd(output_); }

std::expected<std::optional<ChildExit>, std::error_code> ChildProcess::try_wait() {
  if (exit_) return exit_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  // WNOHANG with the child still running leaves si_pid at 0.
  if (info.si_pid == 0) return std::optional<ChildExit>();
  ChildExit exit;
  exit.exited = info.si_code == CLD_EXITED;
  (exit.exited ? exit.code : exit.signal) = info.si_status;
  exit_ = exit;
  return exit_;
}

std::expected<std::optional<ChildExit>, std::error_code> ChildProcess::wait_until(ChildClock::time_point deadline) {
  for (;;) {
    auto exit = try_wait();
    if (!exit || *exit) return exit;
    // The pidfd turns readable when the child ends.
    auto ended = wait_readable(pidfd_, deadline);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return try_wait();
  }
}

std::expected<void, std::error_code> ChildProcess::terminate() {
  if (exit_) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0) return {};
  // ESRCH: the child has ended and waits to be reaped.
  if (errno == ESRCH) return {};
  return std::unexpected(last_error());
}

std::expected<ChildExit, std::error_code> ChildProcess::kill_and_reap() {
  if (exit_) return *exit_;
  if (auto killed = terminate(); !killed) return std::unexpected(killed.error());
  auto exit = wait_until(ChildClock::time_point::max());
  if (!exit) return std::unexpected(exit.error());
  if (!*exit) return std::unexpected(std::make_error_code(std::errc::timed_out));
  return **exit;
}

std::expected<std::string, std::error_code> read_output_until(Child& child, ChildClock::time_point deadline) {
  std::string text;
  std::vector<char> buffer(65536);
  for (;;) {
    auto ready = child.wait_output(deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return text;
    auto count = child.read_output(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return text;
    text.append(buffer.data(), *count);
  }
}

}  // namespace ledgrove::platform
