// The count the exit waits on. A test program of its own: the count is the whole process's.

#include "ledgrove/desktop/core/live_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

namespace ledgrove::desktop {
namespace {

using namespace std::chrono_literals;

bool none_left_now() { return wait_for_live_threads(std::chrono::steady_clock::now()); }

TEST(LiveThreads, EachCountedThreadIsCountedOutOnceWhateverHandsItOn) {
  ASSERT_TRUE(none_left_now());
  {
    LiveThread first = count_live_thread();
    LiveThread second = count_live_thread();
    EXPECT_EQ(live_thread_count(), 2u);
    LiveThread moved = std::move(first);  // handed to the thread's body
    first.leave();                        // what was handed on is not counted out here
    EXPECT_EQ(live_thread_count(), 2u);
    moved = std::move(second);  // the one it held goes, the one it takes stays counted
    EXPECT_EQ(live_thread_count(), 1u);
    moved.leave();
    moved.leave();
    EXPECT_TRUE(none_left_now());
    LiveThread last = count_live_thread();
    EXPECT_FALSE(none_left_now());
  }
  EXPECT_TRUE(none_left_now()) << "a counted thread that went was not counted out";
}

TEST(LiveThreads, TheWaitEndsWhenTheLastThreadIsDoneOrAtItsDeadline) {
  std::thread thread([live = count_live_thread()]() mutable {
    std::this_thread::sleep_for(300ms);
    live.leave();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_live_threads(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(wait_for_live_threads(start + 30s));
  thread.join();
}

}  // namespace
}  // namespace ledgrove::desktop
