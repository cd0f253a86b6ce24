#include "ledgrove/desktop/frame/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace ledgrove::desktop::shell {

bool spawn_task(std::string_view name, std::function<void()> fn) {
  try {
    std::thread thread([name = std::string(name.substr(0, 15)), fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      fn();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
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
