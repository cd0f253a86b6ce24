#pragma once
// Work done in another process, for tests of what a process leaves behind or holds: killed
// midway, or holding something until the test lets go.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace ledgrove::platform::testing {

// Runs `body` in a forked child (core dumps off) and answers the signal that ended it, or 0
// when it exited.
inline int signal_ending(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A forked child that runs `body` and, when the body calls the `hold` it is given, stays there
// until the value goes (or `finish` is called): whatever the body holds at that moment is held
// by another process in the meantime. The child exits with the body's answer.
class OtherProcess {
 public:
  using Body = std::function<int(const std::function<void()>& hold)>;

  explicit OtherProcess(const Body& body) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "no pipe for the other process";
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "no other process";
      return;
    }
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const auto hold = [&] {
        const char byte = 1;
        (void)::write(ready[1], &byte, 1);
        char got = 0;
        while (::read(release[0], &got, 1) < 0 && errno == EINTR) {
        }
      };
      // _exit: nothing of the test's own state is torn down twice, and what the body still holds
      // ends with the process, as it would for a process that is killed.
      ::_exit(body(hold));
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    ssize_t got;
    do {
      got = ::read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    holding_ = got == 1;
    ::close(ready[0]);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() { (void)finish(); }

  // Whether the body reached its hold (false when it answered before).
  [[nodiscard]] bool holding() const noexcept { return holding_; }

  // Lets the child go on and answers its exit status (255 when it did not exit normally).
  int finish() {
    if (pid_ <= 0) return 255;
    ::close(release_fd_);  // the child's read ends
    release_fd_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }

 private:
  int pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

}  // namespace ledgrove::platform::testing
