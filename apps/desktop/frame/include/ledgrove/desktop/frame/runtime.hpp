#pragma once
// The shell's asynchronous side: every task runs detached on a thread of its own and ends with
// the process; nothing is awaited, cancelled or restarted. Periodic tasks tick at multiples of
// their period from their start and skip ticks they missed. A task that is to start after a
// delay waits on the runtime's timer, not on a thread of its own, and then starts as any task.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ledgrove::desktop::shell {

// Starts fn detached; false when the system refuses a thread (fn is then dropped).
bool spawn_task(std::string_view name, std::function<void()> fn);

// Tasks that start after a delay, kept in one queue by due time and run by one thread of the
// timer's own, one after another, each under its name while it runs. However many tasks wait,
// none holds a thread; a task due while another runs starts once that one returns.
class TaskTimer {
 public:
  // Starts the timer's thread; throws std::system_error when the system refuses it.
  TaskTimer();
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;
  // Waits for a task that is running, drops the ones not yet due without running them, and ends
  // the thread: a pending wait of any length never holds the destruction up. Not to be
  // destroyed by one of its own tasks.
  ~TaskTimer();

  // Runs fn once `delay` has passed (a delay beyond a year waits a year). False only while the
  // timer is being destroyed; fn is then dropped.
  bool schedule(std::string_view name, std::chrono::steady_clock::duration delay, std::function<void()> fn);

 private:
  struct Task {
    std::string name;
    std::function<void()> fn;
  };
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  // By due time; tasks due at the same time run in the order they were scheduled.
  std::multimap<std::chrono::steady_clock::time_point, Task> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it reads is built
};

// Starts fn as a task (spawn_task, under `name`) once `delay` has passed. The wait is kept on the
// program's timer, which lives until the process ends (so the process never waits for a task
// still pending at its exit) and only waits: tasks due together start together, and a long one
// holds up no other. A task whose thread the system refuses when it is due is dropped. False
// when the timer's thread cannot be started; the next call tries again.
bool spawn_task_after(std::string_view name, std::chrono::steady_clock::duration delay, std::function<void()> fn);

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
