/*
 * Supplies the real Clock: the steady clock for measuring waits and the system clock for calendar
 * time in milliseconds.
 */
#include "ledgrove/account/clock.hpp"

#include <thread>

namespace ledgrove::desktop::account {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::int64_t unix_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

// Built on the first call, thread-safe under the language rules, and shared by later callers.
Clock& system_clock() noexcept {
  static SystemClock clock;
  return clock;
}

}  // namespace ledgrove::desktop::account
