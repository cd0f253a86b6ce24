/*
 * Supplies what command tests need around the code they call: windows, a folder of their own,
 * scripted file dialogs, and folder writers whose threads are waited for. A test queues dialog
 * answers first; the dialog methods then record each request and take the oldest answer of their
 * kind. One mutex guards the queues and the record, so test and command may be on different
 * threads.
 */
#include "support/harness.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"

namespace ledgrove::desktop::commands::testing {

shell::CallingWindow main_window() { return {"main", "ledgrove://localhost/"}; }

shell::CallingWindow foreign_window(std::string label, std::string url) { return {std::move(label), std::move(url)}; }

// The path is a macro, fixed when the tests are built and not looked up at run time.
std::filesystem::path worker_program() { return LEDGROVE_WORKER_PROGRAM; }

TempDir::TempDir() {
  // Shared by all instances in the process. The process id separates test programs running side by
  // side, and the counter separates folders within one.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("ledgrove-commands-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random()));
    std::error_code ec;
    // Returns false when the name already exists, so a folder made by someone else is never
    // adopted; the next attempt uses a new name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void ScriptedDialogs::push_open(Files answer) {
  std::lock_guard lock(mutex_);
  open_.push_back(std::move(answer));
}
void ScriptedDialogs::push_save(One answer) {
  std::lock_guard lock(mutex_);
  save_.push_back(std::move(answer));
}
void ScriptedDialogs::push_folder(One answer) {
  std::lock_guard lock(mutex_);
  folder_.push_back(std::move(answer));
}

std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {
// The caller must hold the mutex. An empty queue gives an error, which differs from a scripted
// empty optional.
template <class T>
T next(std::deque<T>& queue) {
  if (queue.empty()) return std::unexpected(std::string("no scripted answer"));
  T answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}
}  // namespace

ScriptedDialogs::Files ScriptedDialogs::open_files(const std::string& title,
                                                   const std::vector<shell::FileFilter>& filters, bool multiple) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is taken, so a dialog without a script still shows up in
  // requests().
  requests_.push_back({"open", title, {}, filters, multiple});
  return next(open_);
}

ScriptedDialogs::One ScriptedDialogs::save_file(const std::string& title, const std::string& default_name,
                                                const std::vector<shell::FileFilter>& filters) {
  std::lock_guard lock(mutex_);
  requests_.push_back({"save", title, default_name, filters, false});
  return next(save_);
}

ScriptedDialogs::One ScriptedDialogs::pick_folder(const std::string& title) {
  std::lock_guard lock(mutex_);
  requests_.push_back({"folder", title, {}, {}, false});
  return next(folder_);
}

std::shared_ptr<FolderWriters> folder_writers(std::size_t cap, FolderWriters::Starter start) {
  // An empty std::function tests false, so leaving `start` out selects the program's own task
  // starter.
  if (!start) {
    start = [](std::string_view name, std::function<void()> task) { return shell::spawn_task(name, std::move(task)); };
  }
  // The writes' threads are detached, as the program's tasks are: once the writers go they are
  // waited for, as the program's exit waits, so that none is still ending (its crypto library
  // state not yet let go) as the test program ends.
  return std::shared_ptr<FolderWriters>(
      new FolderWriters(cap, std::move(start)),
      [](FolderWriters* writers) {
        // The wait is bounded at 60 seconds and its result is dropped, so a stuck thread delays
        // the test but does not hang it.
        delete writers;
        (void)wait_for_live_threads(std::chrono::steady_clock::now() + std::chrono::seconds(60));
      });
}

// Linux lists one entry per thread in this folder, and a default-made iterator marks the end. The
// calling thread is counted too, so the result is at least 1.
std::ptrdiff_t thread_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

}  // namespace ledgrove::desktop::commands::testing
