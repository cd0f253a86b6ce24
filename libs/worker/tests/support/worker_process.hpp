#pragma once
// Starts the built ledgrove-worker over three pipes, the way the desktop program does: an empty
// environment, the given arguments, standard input written by the caller and standard output
// read to its end.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::worker::testing {

class WorkerProcess {
 public:
  WorkerProcess(std::string_view program, const std::vector<std::string>& args);
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Writes all of `bytes` to the worker's standard input; false when the pipe is closed.
  bool write(std::string_view bytes);
  void close_input();
  // Closes our end of the worker's standard output without reading it.
  void close_output();
  // Reads standard output until the worker closes it, for at most `limit`.
  [[nodiscard]] std::string read_output(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the exit, for at most `limit` (then kills the worker); the exit code, or no value
  // when it did not exit normally (a signal, or killed after the wait).
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

// The standard output split into lines, line feeds removed.
[[nodiscard]] std::vector<std::string> split_lines(const std::string& text);

}  // namespace ledgrove::worker::testing
