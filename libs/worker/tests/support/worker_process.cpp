/*
 * Runs one child process for a test and folds failures into plain values: a failed spawn leaves
 * the child pointer null, after which writes return false, reads an empty string, waits no value,
 * and closes do nothing.
 */
#include "support/worker_process.hpp"

#include <signal.h>

namespace ledgrove::worker::testing {

WorkerProcess::WorkerProcess(std::string_view program, const std::vector<std::string>& args) {
  // Our own writes into a worker that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  auto child = platform::spawn_child({std::string(program), args});
  if (child) child_ = std::move(*child);
}

WorkerProcess::~WorkerProcess() = default;

bool WorkerProcess::write(std::string_view bytes) { return child_ && child_->write_input(bytes).has_value(); }

void WorkerProcess::close_input() {
  if (child_) child_->close_input();
}

void WorkerProcess::close_output() {
  if (child_) child_->close_output();
}

std::string WorkerProcess::read_output(std::chrono::milliseconds limit) {
  if (!child_) return {};
  // A failed read also comes back as an empty string, just like no output.
  return platform::read_output_until(*child_, platform::ChildClock::now() + limit).value_or(std::string());
}

std::optional<int> WorkerProcess::wait(std::chrono::milliseconds limit) {
  // The exit is collected once; a second call gives no value even if the first returned a code.
  if (!child_ || waited_) return std::nullopt;
  waited_ = true;
  auto exit = child_->wait_until(platform::ChildClock::now() + limit);
  if (!exit || !*exit) {
    (void)child_->kill_and_reap();
    return std::nullopt;
  }
  if (!(*exit)->exited) return std::nullopt;
  return (*exit)->code;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // An unterminated last line is kept: "a\nb" and "a\nb\n" both give "a", "b".
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace ledgrove::worker::testing
