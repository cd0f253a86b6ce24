#pragma once
// A child process spoken to over two pipes: its standard input written by us, its standard
// output read by us to its end, its standard error on /dev/null.
//
// The child starts with an empty environment, every other descriptor closed (ours are
// close-on-exec, and any that is not is closed in the child before the program runs), default
// signal dispositions and an empty signal mask, in a process group of its own. It is held by a
// pidfd, so waiting and killing name this child and never a later process that reuses its id.
// SIGCHLD is never touched: a program that set it to SIG_IGN would have its children reaped
// behind its back. Writing to a child that has gone raises SIGPIPE; programs that use this
// ignore SIGPIPE, so such a write fails instead.
//
// Child is an interface so that a scripted child can stand in for a process in tests of the code
// that drives one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ledgrove::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  bool exited = false;  // false: ended by `signal`
  int code = 0;         // for exited
  int signal = 0;       // for !exited

  [[nodiscard]] bool success() const noexcept { return exited && code == 0; }
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

using ChildClock = std::chrono::steady_clock;

class Child {
 public:
  virtual ~Child() = default;

  // Writes all of `bytes` to the child's standard input (interrupted writes retried, partial
  // writes continued). Fails when the input is closed or the child has closed its end (EPIPE).
  [[nodiscard]] virtual std::expected<void, std::error_code> write_input(std::string_view bytes) = 0;
  // Closes our end of the child's standard input: the child reads its end. Closing twice is
  // allowed.
  virtual void close_input() noexcept = 0;

  // Reads up to buffer.size() bytes of the child's standard output, waiting for at least one;
  // 0 once the output has ended (or our end was closed).
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read_output(std::span<char> buffer) = 0;
  // Waits until the output has bytes or has ended: false when `deadline` came first.
  [[nodiscard]] virtual std::expected<bool, std::error_code> wait_output(ChildClock::time_point deadline) = 0;
  virtual void close_output() noexcept = 0;

  // Never waits: the exit once the child has ended (the child is then reaped and the exit kept,
  // so later calls answer the same), no value while it runs.
  [[nodiscard]] virtual std::expected<std::optional<ChildExit>, std::error_code> try_wait() = 0;
  // As try_wait, waiting until the child ends or `deadline` passes (no value then).
  [[nodiscard]] virtual std::expected<std::optional<ChildExit>, std::error_code> wait_until(
      ChildClock::time_point deadline) = 0;
  // Sends SIGKILL to the child; success also when it has already ended.
  [[nodiscard]] virtual std::expected<void, std::error_code> terminate() = 0;
};

struct ChildCommand {
  std::filesystem::path program;   // run as given, never looked up on PATH
  std::vector<std::string> args;   // after the program name, which is the program's path
};

// A running process over pipes. The handle owns the process: destroying it closes both pipes,
// and when the child has not been reaped it is killed and reaped first, so no child outlives its
// handle (and none is left a zombie).
class ChildProcess final : public Child {
 public:
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() override;

  [[nodiscard]] std::expected<void, std::error_code> write_input(std::string_view bytes) override;
  void close_input() noexcept override;
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_output(std::span<char> buffer) override;
  [[nodiscard]] std::expected<bool, std::error_code> wait_output(ChildClock::time_point deadline) override;
  void close_output() noexcept override;
  [[nodiscard]] std::expected<std::optional<ChildExit>, std::error_code> try_wait() override;
  [[nodiscard]] std::expected<std::optional<ChildExit>, std::error_code> wait_until(
      ChildClock::time_point deadline) override;
  [[nodiscard]] std::expected<void, std::error_code> terminate() override;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Kills the child when it still runs and waits for it without limit; the exit.
  [[nodiscard]] std::expected<ChildExit, std::error_code> kill_and_reap();

 private:
  friend std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_child(const ChildCommand& command);
  ChildProcess(pid_t pid, int pidfd, int input, int output) noexcept
      : pid_(pid), pidfd_(pidfd), input_(input), output_(output) {}

  pid_t pid_;
  int pidfd_;
  int input_;
  int output_;
  std::optional<ChildExit> exit_;  // set once reaped
};

// Starts `command`. Fails with the system's error when a pipe, the pidfd or the process cannot
// be made (a program that does not exist or cannot be run fails here, with nothing left behind).
[[nodiscard]] std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn_child(const ChildCommand& command);

// Reads the child's output until it ends or `deadline` passes; what came by then.
[[nodiscard]] std::expected<std::string, std::error_code> read_output_until(Child& child,
                                                                            ChildClock::time_point deadline);

}  // namespace ledgrove::platform
