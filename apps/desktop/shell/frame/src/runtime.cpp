/*
 * Starts detached, named threads and repeats a pass on a fixed grid of ticks, so a slow pass skips
 * ticks instead of shifting later ones.
 */
#include "ledgrove/desktop/shell/runtime.hpp"

#include <pthread.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace ledgrove::desktop::shell {

bool spawn_task(std::string_view name, std::function<void()> fn) {
  try {
    // Linux refuses thread names over 15 bytes plus the terminator, so a longer one is cut.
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

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now) {
  if (now < start + period) return start + period;
  const auto passed = (now - start) / period;  // whole periods already behind us
  // With start 0, period 10 and now 25, passed is 2 and the result 30; at exactly 20 it is also
  // 30, so no tick repeats.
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
