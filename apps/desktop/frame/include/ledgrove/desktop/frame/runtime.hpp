#pragma once
// The shell's asynchronous side: every task runs detached on a thread of its own and ends with
// the process; nothing is awaited, cancelled or restarted. Periodic tasks tick at multiples of
// their period from their start and skip ticks they missed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

namespace ledgrove::desktop::shell {

// Starts fn detached; false when the system refuses a thread (fn is then dropped).
bool spawn_task(std::string_view name, std::function<void()> fn);

// Hands work to the main thread (the event loop); false when it cannot be delivered.
using MainThreadPoster = std::function<bool(std::function<void()>)>;

// The next tick strictly after `now` on the grid start + k * period (k >= 1).
[[nodiscard]] std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point start,
                                                              std::chrono::steady_clock::duration period,
                                                              std::chrono::steady_clock::time_point now);

// The program's one-way "going away" mark, which a waiting task can sleep on: raising it wakes
// every waiter at once, so a background task that waits for hours still ends with the exit.
class ShutdownSignal {
 public:
  void raise() noexcept;
  [[nodiscard]] bool raised() const noexcept;
  // Waits `time`, or less when the mark is raised meanwhile; true when it is raised.
  bool wait_for(std::chrono::steady_clock::duration time);

 private:
  mutable std::mutex mutex_;
  std::condition_variable raised_changed_;
  bool raised_ = false;
};

// Runs `pass` one period after the start and then at every later tick, forever.
[[noreturn]] void run_periodic(std::chrono::steady_clock::duration period, const std::function<void()>& pass);

}  // namespace ledgrove::desktop::shell
