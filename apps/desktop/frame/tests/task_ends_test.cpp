// What the exit relies on: every task's thread is counted until the task and what it held are
// gone, the program's timer can be ended with tasks still pending, and a periodic task ends once
// the program begins to end. A test program of its own: the count is the whole process's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"

namespace ledgrove::desktop::shell {
namespace {

using namespace std::chrono_literals;

auto far_ahead() { return std::chrono::steady_clock::now() + 30s; }

// Lets its flag be seen only once its destruction (which takes a while) is over.
struct SlowToLetGo {
  std::atomic<bool>* gone;
  ~SlowToLetGo() {
    std::this_thread::sleep_for(200ms);
    gone->store(true);
  }
};

TEST(TaskEnds, ATaskCountsUntilWhatItHeldIsGone) {
  std::atomic<bool> gone{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(spawn_task("command", [held = std::make_shared<SlowToLetGo>(SlowToLetGo{&gone}), released] {
    released.wait();
  }));
  EXPECT_FALSE(wait_for_live_threads(std::chrono::steady_clock::now() + 100ms)) << "a running task was not counted";
  release.set_value();
  ASSERT_TRUE(wait_for_live_threads(far_ahead()));
  EXPECT_TRUE(gone.load()) << "the task counted as done before what it held was let go";
}

TEST(TaskEnds, APeriodicTaskEndsOnceTheProgramBeginsToEnd) {
  auto signal = std::make_shared<ShutdownSignal>();
  auto passes = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(spawn_task("activity-session", [signal, passes] {
    run_periodic(5ms, [&] { *passes += 1; }, [&](std::chrono::steady_clock::duration time) {
      return signal->wait_for(time);
    });
  }));
  while (passes->load() < 3) std::this_thread::sleep_for(1ms);
  signal->raise();
  ASSERT_TRUE(wait_for_live_threads(far_ahead())) << "the periodic task went on after the end began";
  const int seen = passes->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes->load(), seen) << "a pass ran after the loop ended";
}

// Last: the program's timer is not started again once ended.
TEST(TaskEnds, EndingTheProgramsTimerDropsWhatIsPendingAndRefusesMore) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  ASSERT_TRUE(spawn_task_after("run-sync", 1h, [held, &ran] { ran += 1; }));
  EXPECT_EQ(held.use_count(), 2);
  const auto start = std::chrono::steady_clock::now();
  end_delayed_tasks();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the pending wait held the end up";
  EXPECT_EQ(held.use_count(), 1) << "what the dropped task held was not let go";
  EXPECT_FALSE(spawn_task_after("run-sync", 0ms, [&ran] { ran += 1; }));
  EXPECT_TRUE(wait_for_live_threads(far_ahead()));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace ledgrove::desktop::shell
