#include "ledgrove/desktop/core/live_threads.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace ledgrove::desktop {
namespace {

struct Ledger {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

// Never destroyed: a thread counts itself out after main may have returned.
Ledger& ledger() noexcept {
  static auto* held = new Ledger();
  return *held;
}

}  // namespace

LiveThread::LiveThread(LiveThread&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}

LiveThread& LiveThread::operator=(LiveThread&& other) noexcept {
  if (this != &other) {
    leave();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

void LiveThread::leave() noexcept {
  if (!std::exchange(counted_, false)) return;
  // The crypto library keeps state for each thread that used it (the random generators the
  // workspace's page cipher draws from on every write) and frees it as the thread ends, after
  // its body: a thread counted out would then still be freeing it while the library is torn
  // down at the exit, and a thread ending after that loses it. It goes here, before the count,
  // so that a count of zero leaves no such state behind; used again, the library makes it anew.
  OPENSSL_thread_stop();
  Ledger& held = ledger();
  const std::lock_guard lock(held.mutex);
  --held.count;
  // Under the lock: a waiter that sees the count reach zero may return at once.
  held.changed.notify_all();
}

LiveThread count_live_thread() noexcept {
  Ledger& held = ledger();
  {
    const std::lock_guard lock(held.mutex);
    ++held.count;
  }
  LiveThread counted;
  counted.counted_ = true;
  return counted;
}

std::size_t live_thread_count() noexcept {
  Ledger& held = ledger();
  const std::lock_guard lock(held.mutex);
  return held.count;
}

bool wait_for_live_threads(std::chrono::steady_clock::time_point deadline) {
  Ledger& held = ledger();
  std::unique_lock lock(held.mutex);
  return held.changed.wait_until(lock, deadline, [&] { return held.count == 0; });
}

bool wait_for_live_threads(std::chrono::steady_clock::time_point deadline,
                           const std::function<std::size_t()>& not_waited_for) {
  // Those not waited for may grow without the count changing: looked at again at this step.
  constexpr auto kStep = std::chrono::milliseconds(50);
  Ledger& held = ledger();
  for (;;) {
    const std::size_t count = live_thread_count();
    if (count <= not_waited_for()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(held.mutex);
    held.changed.wait_until(lock, std::min(deadline, now + kStep), [&] { return held.count != count; });
  }
}

}  // namespace ledgrove::desktop
