#pragma once
// Time as the account client sees it: a monotonic clock, waits on it, and the wall clock. Tests
// hand in a manual clock so that retry pauses and deadlines are checked without waiting.

#include <chrono>
#include <cstdint>

namespace ledgrove::desktop::account {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Milliseconds since the Unix epoch.
  [[nodiscard]] virtual std::int64_t unix_ms() = 0;
};

// The process's real clocks.
[[nodiscard]] Clock& system_clock() noexcept;

}  // namespace ledgrove::desktop::account
