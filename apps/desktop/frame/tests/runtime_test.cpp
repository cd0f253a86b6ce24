// The shutdown mark that long-waiting background tasks sleep on, and the timer that delayed
// tasks wait on.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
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

// The threads of this process, as the system lists them.
std::ptrdiff_t thread_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(TaskTimer, ABurstOfTasksHoldsNoThreadAndEachRunsAtItsTimeInOrder) {
  TaskTimer timer;
  const auto before = thread_count();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> names;
  std::atomic<int> early{0};
  constexpr int kTasks = 400;
  std::promise<void> all_ran;
  const auto base = std::chrono::steady_clock::now() + 300ms;
  // Scheduled from the latest to the soonest, each due 1 ms after the one before: they run by
  // their time, not by their scheduling.
  for (int i = kTasks - 1; i >= 0; --i) {
    const auto due = base + std::chrono::milliseconds(i);
    ASSERT_TRUE(timer.schedule("run-sync", due - std::chrono::steady_clock::now(), [&, i, due] {
      if (std::chrono::steady_clock::now() < due) early += 1;
      const std::lock_guard lock(mutex);
      order.push_back(i);
      names.push_back(this_thread_name());
      if (order.size() == kTasks) all_ran.set_value();
    }));
  }
  EXPECT_LE(thread_count(), before) << "the waiting tasks hold threads";
  ASSERT_EQ(all_ran.get_future().wait_for(30s), std::future_status::ready);
  const std::lock_guard lock(mutex);
  std::vector<int> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(early.load(), 0) << "tasks ran before their time";
  EXPECT_EQ(names.front(), "run-sync") << "a task runs under its own name";
}

TEST(TaskTimer, GoingAwayDropsThePendingTasksUnrunAndWaitsForNone) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  const auto start = std::chrono::steady_clock::now();
  {
    TaskTimer timer;
    for (auto delay : {std::chrono::steady_clock::duration(30s), std::chrono::steady_clock::duration(1h),
                       std::chrono::steady_clock::duration::max()}) {
      ASSERT_TRUE(timer.schedule("run-sync", delay, [held, &ran] { ran += 1; }));
    }
    EXPECT_EQ(held.use_count(), 4);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the pending waits held the timer up";
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1) << "what the dropped tasks held was not let go";
}

TEST(TaskTimer, TheProgramsTimerRunsADelayedTask) {
  std::promise<std::string> ran;
  ASSERT_TRUE(spawn_task_after("run-sync", 10ms, [&ran] { ran.set_value(this_thread_name()); }));
  auto name = ran.get_future();
  ASSERT_EQ(name.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(name.get(), "run-sync");
}

// The program's timer only waits: tasks due together run at the same time, each on a thread of
// its own under its name, so one that waits long (on a slow service, say) holds up none of the
// others. Each task here waits until all of them are running at once.
TEST(TaskTimer, TheProgramsTimerStartsTasksDueTogetherAtOnce) {
  constexpr int kTasks = 4;
  // Shared with the tasks, which may still be letting the lock go when the test has seen enough.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int met = 0;
    std::vector<std::string> names;
    std::promise<void> all_met;
  };
  auto meeting = std::make_shared<Meeting>();
  auto all_met = meeting->all_met.get_future();
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(spawn_task_after("run-sync", 50ms, [meeting] {
      std::unique_lock lock(meeting->mutex);
      meeting->running += 1;
      meeting->names.push_back(this_thread_name());
      meeting->changed.notify_all();
      // Long enough for any start on a loaded machine; one after another, the first waits it out.
      if (!meeting->changed.wait_for(lock, 20s, [&] { return meeting->running == kTasks; })) return;
      if (++meeting->met == kTasks) meeting->all_met.set_value();
    }));
  }
  ASSERT_EQ(all_met.wait_for(30s), std::future_status::ready)
      << "the due tasks ran one after another";
  const std::lock_guard lock(meeting->mutex);
  EXPECT_EQ(meeting->names, std::vector<std::string>(kTasks, "run-sync"));
}

}  // namespace
}  // namespace ledgrove::desktop::shell
