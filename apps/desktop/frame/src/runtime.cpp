#include "ledgrove/desktop/frame/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace ledgrove::desktop::shell {

namespace {

void name_this_thread(std::string_view name) {
  const std::string shown(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace

bool spawn_task(std::string_view name, std::function<void()> fn) {
  try {
    std::thread thread([name = std::string(name), fn = std::move(fn)]() mutable {
      name_this_thread(name);
      fn();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

TaskTimer::TaskTimer() : thread_([this] { serve(); }) {}

TaskTimer::~TaskTimer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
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

bool spawn_task_after(std::string_view name, std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  // Never destroyed: its pending tasks end with the process instead of holding the exit up.
  static auto* guard = new std::mutex();
  static TaskTimer* timer = nullptr;
  TaskTimer* started = nullptr;
  {
    const std::lock_guard lock(*guard);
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

void run_periodic(std::chrono::steady_clock::duration period, const std::function<void()>& pass) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(next_tick(start, period, std::chrono::steady_clock::now()));
    pass();
  }
}

}  // namespace ledgrove::desktop::shell
