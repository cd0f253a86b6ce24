// The shutdown mark that long-waiting background tasks sleep on.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "ledgrove/desktop/frame/runtime.hpp"

namespace ledgrove::desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignal, RaisingWakesEveryWaiterWhateverItsWait) {
  ShutdownSignal signal;
  std::vector<std::future<bool>> waiters;
  // Hours, and far beyond what a clock's deadline can hold.
  for (auto wait : {std::chrono::steady_clock::duration(1h), std::chrono::steady_clock::duration::max()}) {
    waiters.push_back(std::async(std::launch::async, [&signal, wait] { return signal.wait_for(wait); }));
  }
  for (auto& waiter : waiters) EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "woke before the raise";
  signal.raise();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "a waiter slept through the raise";
    EXPECT_TRUE(waiter.get());
  }
}

TEST(ShutdownSignal, AWaitEndsAtItsTimeUnlessRaisedAndARaisedMarkStays) {
  ShutdownSignal signal;
  EXPECT_FALSE(signal.raised());
  EXPECT_FALSE(signal.wait_for(1ms));
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.raised());
  EXPECT_TRUE(signal.wait_for(1h)) << "a wait that begins after the raise returns at once";
}

}  // namespace
}  // namespace ledgrove::desktop::shell
