#pragma once
// The cancel token shared by an engine call and whoever may stop it.
//
// A token is a cheap handle: copies share one atomic flag, so the thread that runs the work
// and the thread that wants it stopped each hold a copy. Setting the flag is one-way. A token
// may also carry a deadline on the monotonic clock, fixed when the token is made; the clock is
// read only when there is a deadline, so polling a token without one is a single atomic load.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace ledgrove::engine {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Reads the monotonic clock. A plain function pointer keeps tokens trivially shareable across
// threads; tests pass a function that returns a time they control.
using MonotonicClock = MonotonicInstant (*)() noexcept;

// The process's monotonic clock (std::chrono::steady_clock).
[[nodiscard]] MonotonicInstant steady_clock_now() noexcept;

// What a poll found. Callers map the two stops to their own codes.
enum class CancelCheck : std::uint8_t {
  Continue = 0,
  Cancelled = 1,
  DeadlineExceeded = 2,
};

// A deadline is reached when the clock reads the deadline or later.
[[nodiscard]] bool deadline_reached(MonotonicInstant now, MonotonicInstant deadline) noexcept;

// `now` moved `ahead` into the future; `now` itself when the sum leaves the clock's range.
[[nodiscard]] MonotonicInstant deadline_after(MonotonicInstant now,
                                              std::chrono::nanoseconds ahead) noexcept;

// The poll behind check_cancel, for holders of a bare shared flag (the import keeps the flag
// and its deadline apart): the flag first, then the deadline if there is one. A null clock
// reads steady_clock_now.
[[nodiscard]] CancelCheck poll_cancel(const std::atomic<bool>& flag,
                                      const std::optional<MonotonicInstant>& deadline,
                                      MonotonicClock clock) noexcept;

class CancelToken {
 public:
  // A fresh flag, cleared, with no deadline; the same as new_cancel_token().
  CancelToken();
  // Copy-only on purpose: a moved-from handle would have no flag, so a move copies instead
  // and every token ever seen holds one.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;
  ~CancelToken() = default;

  // Sets the shared flag; every copy of this token sees it. Never cleared again.
  void cancel() const noexcept;

  [[nodiscard]] bool cancelled() const noexcept;
  [[nodiscard]] const std::atomic<bool>& flag() const noexcept { return *flag_; }
  [[nodiscard]] const std::optional<MonotonicInstant>& deadline() const noexcept { return deadline_; }
  [[nodiscard]] MonotonicClock clock() const noexcept { return clock_; }

  // The flag alone, read-only, for code that must only watch it (the import context).
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> shared_flag() const noexcept { return flag_; }

 private:
  friend CancelToken new_cancel_token_with_deadline(MonotonicInstant, MonotonicClock);

  std::shared_ptr<std::atomic<bool>> flag_;
  std::optional<MonotonicInstant> deadline_;
  MonotonicClock clock_ = &steady_clock_now;
};

// A token with the flag cleared and no deadline.
[[nodiscard]] CancelToken new_cancel_token();

// A token with the flag cleared that stops at `deadline`, read from `clock` (null: steady clock).
[[nodiscard]] CancelToken new_cancel_token_with_deadline(MonotonicInstant deadline,
                                                         MonotonicClock clock = &steady_clock_now);

// Cancelled when the flag is set (even if the deadline has also passed), else DeadlineExceeded
// when the token has a deadline the clock has reached, else Continue.
[[nodiscard]] CancelCheck check_cancel(const CancelToken& token) noexcept;

}  // namespace ledgrove::engine
