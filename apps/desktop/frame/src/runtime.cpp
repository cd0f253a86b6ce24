#include "ledgrove/desktop/frame/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "ledgrove/desktop/core/live_threads.hpp"

namespace ledgrove::desktop::shell {

namespace {

void name_this_thread(std::string_view name) {
  const std::string shown(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace

bool spawn_task(std::string_view name, std::function<void()> fn) {
  try {
    std::thread thread([live = count_live_thread(), name = std::string(name), fn = std::move(fn)]() mutable {
      name_this_thread(name);
      fn();
      // What the task held goes before the thread counts as done: the exit waits for the count.
      fn = nullptr;
      name = std::string();
      live.leave();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

TaskTimer::TaskTimer() : thread_([this] { serve(); }) {}

TaskTimer::~TaskTimer() { stop(); }

void TaskTimer::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const std::lock_guard joining(join_mutex_);
  if (thread_.joinable()) thread_.join();
  // What the dropped tasks hold goes now, not with the timer (the program's is never destroyed).
  decltype(queue_) dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

bool TaskTimer::schedule(std::string_view name, std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  // Capped, so that the due time cannot overflow the clock.
  const auto capped = std::clamp<std::chrono::steady_clock::duration>(delay, std::chrono::steady_clock::duration::zero(),
                                                                      std::chrono::hours(24 * 365));
  const auto due = std::chrono::steady_clock::now() + capped;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.emplace(due, Task{std::string(name), std::move(fn)});
  }
  changed_.notify_all();
  return true;
}

void TaskTimer::serve() {
  name_this_thread("timer");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = queue_.begin();
    if (const auto due = first->first; std::chrono::steady_clock::now() < due) {
      // Woken early by a new task (perhaps due sooner) or by the destruction: look again.
      changed_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    name_this_thread(task.name);
    task.fn();
    task = Task{};  // what the task held goes before the next one runs
    name_this_thread("timer");
    lock.lock();
  }
}

namespace {

// The program's timer. Never destroyed (a task may still ask for it while the process ends);
// the exit stops it instead, and it is not started again after that.
struct ProgramTimer {
  std::mutex guard;
  TaskTimer* timer = nullptr;
  bool ended = false;
};

ProgramTimer& program_timer() {
  static auto* held = new ProgramTimer();
  return *held;
}

}  // namespace

bool spawn_task_after(std::string_view name, std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  ProgramTimer& program = program_timer();
  TaskTimer* started = nullptr;
  {
    const std::lock_guard lock(program.guard);
    if (program.ended) return false;
    TaskTimer*& timer = program.timer;
    if (timer == nullptr) {
      try {
        timer = new TaskTimer();
      } catch (const std::system_error&) {
        return false;
      }
    }
    started = timer;
  }
  // The timer's own thread only hands the task over, so that it never runs one task after
  // another: a task that waits on a slow peer would hold up every other one due meanwhile.
  return started->schedule(name, delay, [name = std::string(name), fn = std::move(fn)]() mutable {
    (void)spawn_task(name, std::move(fn));
  });
}

void ShutdownSignal::raise() noexcept {
  {
    const std::lock_guard lock(mutex_);
    raised_ = true;
  }
  raised_changed_.notify_all();
}

bool ShutdownSignal::raised() const noexcept {
  const std::lock_guard lock(mutex_);
  return raised_;
}

void end_delayed_tasks() {
  ProgramTimer& program = program_timer();
  TaskTimer* timer = nullptr;
  {
    const std::lock_guard lock(program.guard);
    program.ended = true;
    timer = program.timer;
  }
  if (timer != nullptr) timer->stop();
}

bool ShutdownSignal::wait_for(std::chrono::steady_clock::duration time) {
  std::unique_lock lock(mutex_);
  // A wait of hours or days cannot overflow the deadline: it is capped at a year.
  const auto capped = std::min<std::chrono::steady_clock::duration>(time, std::chrono::hours(24 * 365));
  return raised_changed_.wait_for(lock, capped, [this] { return raised_; });
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now) {
  if (now < start + period) return start + period;
  const auto passed = (now - start) / period;  // whole periods already behind us
  return start + (passed + 1) * period;
}

void run_periodic(std::chrono::steady_clock::duration period, const std::function<void()>& pass,
                  const std::function<bool(std::chrono::steady_clock::duration)>& sleep_unless_ending) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (sleep_unless_ending(next_tick(start, period, now) - now)) return;
    pass();
  }
}

}  // namespace ledgrove::desktop::shell
