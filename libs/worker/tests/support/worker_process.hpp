#pragma once
// Starts the built ledgrove-worker as the desktop program does (the platform's child process: an
// empty environment, the given arguments, standard input written by the caller and standard
// output read to its end), with the waits a test needs.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/platform/child_process.hpp"

namespace ledgrove::worker::testing {

class WorkerProcess {
 public:
  WorkerProcess(std::string_view program, const std::vector<std::string>& args);
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  [[nodiscard]] bool started() const { return child_ != nullptr; }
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
  std::unique_ptr<platform::ChildProcess> child_;
  bool waited_ = false;
};

// The standard output split into lines, line feeds removed.
[[nodiscard]] std::vector<std::string> split_lines(const std::string& text);

}  // namespace ledgrove::worker::testing
