/*
 * Checks a value that can be reached only through the access its lock() answers, and the order in
 * which one thread may take several such locks. The first tests follow one value through change,
 * poisoning, moving, contention and waiting: a holder that leaves by an exception makes later
 * locks answer an error, while other ways of letting go keep the value usable. The rank tests,
 * built only without NDEBUG because the rank notes are empty otherwise, take locks together and
 * expect a forbidden order to abort the process.
 */
#include "ledgrove/desktop/core/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ledgrove::desktop {
namespace {

TEST(Guarded, GivesTheValueAndKeepsChanges) {
  Guarded<std::vector<int>> numbers(LockRank::Alone, std::vector<int>{1, 2});
  {
    // Scoped so that the access is gone before the second lock: a thread holding an Alone rank may
    // take no further lock, not even this one again.
    auto access = numbers.lock();
    ASSERT_TRUE(access);
    (*access)->push_back(3);
  }
  auto again = numbers.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, (std::vector<int>{1, 2, 3}));
}

TEST(Guarded, AHolderLeavingByAnExceptionPoisonsForGood) {
  Guarded<std::string> text(LockRank::Session, "before");
  EXPECT_THROW(
      {
        auto access = text.lock();
        ASSERT_TRUE(access);
        **access = "half";
        throw std::runtime_error("hook failed");
      },
      std::runtime_error);
  EXPECT_TRUE(text.is_poisoned());
  // Asked repeatedly because a refused lock must not clear the poison; the half-written value
  // stays out of reach.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text.lock().error(), Poisoned{});
}

TEST(Guarded, AnExceptionCaughtWhileHoldingDoesNotPoison) {
  // Only leaving by an exception poisons; an exception that the holder catches itself does not.
  Guarded<int> value(LockRank::Alone, 1);
  {
    auto access = value.lock();
    ASSERT_TRUE(access);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      **access = 2;
    }
  }
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

TEST(Guarded, ALockTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  // A destructor that runs during unwinding may take and release a lock cleanly.
  Guarded<int> value(LockRank::Alone, 0);
  // The destructor both takes and releases while the runtime_error is in flight, so an exception
  // merely being under way must not count as the holder failing.
  struct Cleanup {
    Guarded<int>& value;
    ~Cleanup() {
      auto access = value.lock();
      if (access) **access = 7;
    }
  };
  EXPECT_THROW(
      {
        Cleanup cleanup{value};
        throw std::runtime_error("x");
      },
      std::runtime_error);
  auto access = value.lock();
  ASSERT_TRUE(access);
  EXPECT_EQ(**access, 7);
}

TEST(Guarded, AMovedAccessReleasesOnce) {
  Guarded<int> value(LockRank::Alone, 0);
  {
    auto first = value.lock();
    ASSERT_TRUE(first);
    // Both objects live to the end of the block and moved is destroyed first; the emptied first
    // must then release nothing.
    auto moved = std::move(*first);
    *moved = 5;
  }
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 5);
}

TEST(Guarded, SerialisesWriters) {
  Guarded<long> counter(LockRank::Alone, 0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) {
        auto access = counter.lock();
        if (access) ++**access;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto access = counter.lock();
  ASSERT_TRUE(access);
  // 4 threads times 10000 steps: a lost update or a refused lock would leave the sum short.
  EXPECT_EQ(**access, 40000);
}

// A waiter holds nothing while it waits: a writer takes the lock meanwhile, and the waiter looks
// again at each wake-up until the value is done. One poisoned meanwhile answers false.
TEST(Guarded, AWaitLetsTheLockGoUntilTheValueIsDone) {
  for (const bool poison : {false, true}) {
    Guarded<int> value(LockRank::Alone, 0);
    std::condition_variable changed;
    std::atomic<bool> waiting{false};
    // The flag is set while the main thread holds the lock, so the writer gets in only once wait()
    // lets it go. Step 1 leaves the value at 1, which does not satisfy the waiter; step 2 makes it
    // 2, and in the poison round throws with the access still held.
    std::thread writer([&] {
      while (!waiting) std::this_thread::yield();
      for (int step = 1; step <= 2; ++step) {
        try {
          auto access = value.lock();
          if (!access) return;
          **access = step;
          if (poison && step == 2) throw std::runtime_error("writer failed");
        } catch (const std::runtime_error&) {
        }
        // Outside the try, so the waiter is also woken after the throw; by then the access is gone
        // and the value already poisoned.
        changed.notify_all();
      }
    });
    auto access = value.lock();
    ASSERT_TRUE(access);
    waiting = true;
    const bool done = access->wait(changed, [](const int& v) { return v == 2; });
    writer.join();
    EXPECT_EQ(done, !poison) << poison;
    if (!poison) {
      EXPECT_EQ(**access, 2);
    }
  }
}

#ifndef NDEBUG
struct OrderCase {
  const char* name;
  std::vector<LockRank> taken;  // in this order, all held together
  bool allowed;
};

class LockOrder : public ::testing::TestWithParam<OrderCase> {};

// Each Guarded sits behind a pointer so that the growing vector never moves a lock an access
// refers to. The accesses are let go latest first, before the locks go. A refused lock aborts
// without the order message, so it cannot pass for an order violation in the death test.
void take_all(const std::vector<LockRank>& ranks) {
  std::vector<std::unique_ptr<Guarded<int>>> locks;
  std::vector<Guarded<int>::Access> held;
  for (LockRank rank : ranks) {
    locks.push_back(std::make_unique<Guarded<int>>(rank, 0));
    auto access = locks.back()->lock();
    if (!access) std::abort();
    held.push_back(std::move(*access));
  }
  while (!held.empty()) held.pop_back();
}

TEST_P(LockOrder, FollowsTheWrittenOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OrderCase& c = GetParam();
  if (c.allowed) {
    take_all(c.taken);
    SUCCEED();
  } else {
    EXPECT_DEATH(take_all(c.taken), "error: lock order violated");
  }
}

// A new rank is checked against every rank held, not just the latest. GateEpochAlone passes since
// Alone may follow Gate and SignInEpoch, but AloneUnderSession dies on the held Session.
// SameRankTwice dies because other ranks must strictly rise.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockOrder,
    ::testing::Values(
        OrderCase{"GateSessionToken", {LockRank::Gate, LockRank::Session, LockRank::SessionToken}, true},
        OrderCase{"GateEpochSession", {LockRank::Gate, LockRank::SignInEpoch, LockRank::Session}, true},
        OrderCase{"GateEpochAlone", {LockRank::Gate, LockRank::SignInEpoch, LockRank::Alone}, true},
        OrderCase{"GateLocalApi", {LockRank::Gate, LockRank::LocalApi}, true},
        OrderCase{"TokenBeforeSession", {LockRank::SessionToken, LockRank::Session}, false},
        OrderCase{"IdentityBeforeBlock", {LockRank::Identity, LockRank::IdentityBlocked}, false},
        OrderCase{"SessionThenGate", {LockRank::Session, LockRank::Gate}, false},
        OrderCase{"TwoAlone", {LockRank::Alone, LockRank::Alone}, false},
        OrderCase{"AloneUnderSession", {LockRank::Gate, LockRank::Session, LockRank::Alone}, false},
        OrderCase{"SessionUnderAlone", {LockRank::Alone, LockRank::Session}, false},
        OrderCase{"SameRankTwice", {LockRank::Session, LockRank::Session}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockOrderRelease, AnEarlyOuterReleaseFreesItsRank) {
  Guarded<int> gate(LockRank::Gate, 0);
  Guarded<int> session(LockRank::Session, 0);
  Guarded<int> alone(LockRank::Alone, 0);
  auto g = gate.lock();
  auto s = session.lock();
  ASSERT_TRUE(g && s);
  // Takes Session out of this thread's held ranks while s itself lives on, leaving only Gate; with
  // Session still noted, taking Alone would abort.
  s->release();
  // Session released: an Alone lock under the gate is fine again.
  auto a = alone.lock();
  EXPECT_TRUE(a);
}
#endif

}  // namespace
}  // namespace ledgrove::desktop
