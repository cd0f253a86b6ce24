#include "ledgrove/engine/cancel.hpp"

#include <limits>

namespace ledgrove::engine {

MonotonicInstant steady_clock_now() noexcept { return std::chrono::steady_clock::now(); }

bool deadline_reached(MonotonicInstant now, MonotonicInstant deadline) noexcept {
  // One tick count holds seconds and the sub-second part, so comparing it compares
  // seconds first and then the fraction.
  return now >= deadline;
}

MonotonicInstant deadline_after(MonotonicInstant now, std::chrono::nanoseconds ahead) noexcept {
  using Duration = MonotonicInstant::duration;
  using Rep = Duration::rep;
  // Converting to the clock's ticks cannot overflow while those ticks are no finer than
  // nanoseconds, which holds for steady_clock on every platform we build for.
  static_assert(std::ratio_less_equal_v<std::nano, Duration::period>);
  const Rep base = now.time_since_epoch().count();
  const Rep step = std::chrono::duration_cast<Duration>(ahead).count();
  if (step > 0 && base > std::numeric_limits<Rep>::max() - step) return now;
  if (step < 0 && base < std::numeric_limits<Rep>::min() - step) return now;
  return MonotonicInstant(Duration(base + step));
}

CancelCheck poll_cancel(const std::atomic<bool>& flag,
                        const std::optional<MonotonicInstant>& deadline,
                        MonotonicClock clock) noexcept {
  if (flag.load(std::memory_order_acquire)) return CancelCheck::Cancelled;
  if (deadline) {
    const MonotonicInstant now = clock != nullptr ? clock() : steady_clock_now();
    if (deadline_reached(now, *deadline)) return CancelCheck::DeadlineExceeded;
  }
  return CancelCheck::Continue;
}

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

void CancelToken::cancel() const noexcept { flag_->store(true, std::memory_order_release); }

bool CancelToken::cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

CancelToken new_cancel_token() { return CancelToken(); }

CancelToken new_cancel_token_with_deadline(MonotonicInstant deadline, MonotonicClock clock) {
  CancelToken token;
  token.deadline_ = deadline;
  token.clock_ = clock != nullptr ? clock : &steady_clock_now;
  return token;
}

CancelCheck check_cancel(const CancelToken& token) noexcept {
  return poll_cancel(token.flag(), token.deadline(), token.clock());
}

}  // namespace ledgrove::engine
