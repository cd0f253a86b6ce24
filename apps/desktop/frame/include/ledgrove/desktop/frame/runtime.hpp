#pragma once
// The shell's asynchronous side: every task runs detached on a thread of its own; nothing is
// cancelled or restarted, but every task's thread is counted (core/live_threads.hpp) until its
// body and all it held are gone, so that the exit can wait for them. Periodic tasks tick at
// multiples of their period from their start, skip ticks they missed and end with the program.
// A task that is to start after a delay waits on the runtime's timer, not on a thread of its
// own, and then starts as any task.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ledgrove::desktop::shell {

// Starts fn detached, counted as a live thread of the program until fn has returned and is
// destroyed; false when the system refuses a thread (fn is then dropped).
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
  // stop(). Not to be destroyed by one of its own tasks.
  ~TaskTimer();

  // Waits for a task that is running, drops the ones not yet due without running them, and ends
  // the thread: a pending wait of any length never holds it up. Later schedules are refused.
  void stop();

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
  std::mutex join_mutex_;  // one stop joins the thread, another waits for that
  std::thread thread_;     // last: started once everything it reads is built
};

// Starts fn as a task (spawn_task, under `name`) once `delay` has passed. The wait is kept on the
// program's timer, which only waits: tasks due together start together, and a long one holds up
// no other. A task whose thread the system refuses when it is due is dropped. False when the
// timer's thread cannot be started (the next call tries again) and after end_delayed_tasks.
bool spawn_task_after(std::string_view name, std::chrono::steady_clock::duration delay, std::function<void()> fn);

// The exit's end of the program's timer: tasks not yet due are dropped without running (the
// process never waits for a delay), one being handed over is waited for, and the timer's thread
// ends. Later spawn_task_after calls answer false.
void end_delayed_tasks();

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

// Runs `pass` one period after the start and then at every later tick, until the program ends:
// `sleep_unless_ending` sleeps the time given, or less when the program begins to end meanwhile,
// and answers true once it has begun to (as sleep_unless_shutting_down does); the loop then
// returns without another pass.
void run_periodic(std::chrono::steady_clock::duration period, const std::function<void()>& pass,
                  const std::function<bool(std::chrono::steady_clock::duration)>& sleep_unless_ending);

}  // namespace ledgrove::desktop::shell
