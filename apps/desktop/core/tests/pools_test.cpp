/*
 * Exercises the blocking pool purely through the futures that run returns: a callable's result or
 * exception arrives there, join drains what was queued before it, and move-only values pass in
 * both directions.
 */
#include "ledgrove/desktop/core/pools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ledgrove::desktop {
namespace {

TEST(BlockingPool, RunsAwayFromTheCallerAndAnswersTheResult) {
  BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  auto where = pool.run([] { return std::this_thread::get_id(); });
  EXPECT_NE(where.get(), caller);
  auto text = pool.run([] { return std::string("done"); });
  EXPECT_EQ(text.get(), "done");
}

TEST(BlockingPool, AThrowingCallableReachesTheWaiterAndThePoolGoesOn) {
  // A pool of one has no spare worker to hide a loss, so the 7 below also shows that the exception
  // did not cost it its thread.
  BlockingPool pool(1);
  auto failing = pool.run([]() -> int { throw std::runtime_error("engine fault"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(pool.run([] { return 7; }).get(), 7);
}

TEST(BlockingPool, JoinWaitsForQueuedWorkAndRefusesLaterWork) {
  // Declared before the pool, so it outlives the pool and the queued callables that refer to it.
  std::atomic<int> done{0};
  BlockingPool pool(2);
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 32; ++i) queued.push_back(pool.run([&done] { done.fetch_add(1); }));
  pool.join();
  EXPECT_EQ(done.load(), 32);
  bool ran = false;
  auto late = pool.run([&ran] { ran = true; });
  EXPECT_THROW(late.get(), std::future_error);
  EXPECT_FALSE(ran);
}

TEST(BlockingPool, MoveOnlyCallablesAndResults) {
  BlockingPool pool(1);
  auto owned = std::make_unique<int>(41);
  auto answer = pool.run([owned = std::move(owned)]() mutable { return std::make_unique<int>(*owned + 1); });
  EXPECT_EQ(*answer.get(), 42);
}

}  // namespace
}  // namespace ledgrove::desktop
