#pragma once
// The threads the program starts, counted from before their start to the end of their body, so
// that the exit can tell when every one of them is done: the process's statics (a clock, a
// command table, a mutex of the updater) are destroyed once main returns, and a thread still
// running then would use them destroyed.
//
// Every place that starts a thread takes a LiveThread first and hands it to the body, which
// lets it go as the last thing it does, after everything else the body held is gone. A thread
// that could not be started lets its LiveThread go with the start.

#include <chrono>
#include <cstddef>
#include <functional>

namespace ledgrove::desktop {

class LiveThread {
 public:
  LiveThread() noexcept = default;  // counts nothing
  LiveThread(LiveThread&& other) noexcept;
  LiveThread& operator=(LiveThread&& other) noexcept;
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
  ~LiveThread() { leave(); }

  // Counts the thread out, first freeing what the crypto library keeps for the calling thread
  // (it is let go on the counted thread itself); later calls do nothing.
  void leave() noexcept;

 private:
  friend LiveThread count_live_thread() noexcept;
  bool counted_ = false;
};

// Counts one more thread of the program's until the answer is let go.
[[nodiscard]] LiveThread count_live_thread() noexcept;
[[nodiscard]] std::size_t live_thread_count() noexcept;
// Waits until no counted thread is left, or until `deadline`; true when none is left.
[[nodiscard]] bool wait_for_live_threads(std::chrono::steady_clock::time_point deadline);
// The same, but for the counted threads that `not_waited_for` answers for (threads the exit no
// longer waits for, each counted until it ends and let go of there only after it is done): true
// once every thread left is one of them. It is asked after each look at the count, so a thread
// that is done and counted out between the two is never taken for one still left.
[[nodiscard]] bool wait_for_live_threads(std::chrono::steady_clock::time_point deadline,
                                         const std::function<std::size_t()>& not_waited_for);

}  // namespace ledgrove::desktop
