/*
 * Tests cancel tokens, the polling of their flag and deadline, and deadline_after. Most deadline
 * tests run on a hand-set clock: they store a time in fake_now_ns, and fake_now returns it and
 * counts the read in fake_reads. Both atomics are shared by the whole test program, so each test
 * stores the values it depends on before it polls. Together the tests hold that a set flag
 * outranks a deadline, and that a deadline counts as passed at its exact instant.
 */
#include "ledgrove/engine/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace ledgrove::engine {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A clock the test moves by hand; it also counts how often it is read.
std::atomic<std::int64_t> fake_now_ns{0};
std::atomic<int> fake_reads{0};

// Handed over by address as a plain function, so its time and its count have to live in globals.
MonotonicInstant fake_now() noexcept {
  fake_reads.fetch_add(1);
  return MonotonicInstant(nanoseconds(fake_now_ns.load()));
}

MonotonicInstant at_ns(std::int64_t ns) { return MonotonicInstant(nanoseconds(ns)); }

TEST(CancelToken, NewTokenContinuesWithoutDeadline) {
  const CancelToken token = new_cancel_token();
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(token.deadline().has_value());
  EXPECT_EQ(check_cancel(token), CancelCheck::Continue);
}

TEST(CancelToken, CopiesShareOneFlagThatStaysSet) {
  const CancelToken original = new_cancel_token();
  const CancelToken copy = original;
  // A third handle is moved from, so that `original` stays an untouched holder for the checks
  // below.
  CancelToken moved_from = original;
  const CancelToken moved = std::move(moved_from);
  // Holds the flag itself instead of a token, to show that cancelling through a copy sets this
  // very flag.
  const auto watcher = original.shared_flag();

  copy.cancel();
  EXPECT_EQ(check_cancel(original), CancelCheck::Cancelled);
  EXPECT_EQ(check_cancel(moved), CancelCheck::Cancelled);
  EXPECT_TRUE(watcher->load());
  // Setting it again, from any holder, leaves it set.
  original.cancel();
  EXPECT_TRUE(copy.cancelled());
  // A handle that was moved from still holds the flag: cancelling through it is safe.
  EXPECT_TRUE(moved_from.cancelled());

  // Separate tokens do not share.
  EXPECT_EQ(check_cancel(new_cancel_token()), CancelCheck::Continue);
}

TEST(CancelToken, FlagSetOnAnotherThreadIsSeen) {
  const CancelToken token = new_cancel_token();
  std::atomic<bool> started{false};
  // The thread gets its own copy of the token but only a reference to `started`, so it must be
  // joined before `started` goes out of scope.
  std::thread canceller([holder = token, &started] {
    while (!started.load()) std::this_thread::yield();
    holder.cancel();
  });

  // Cannot race with the cancellation: the thread spins until `started` is set on the next line.
  EXPECT_EQ(check_cancel(token), CancelCheck::Continue);
  started.store(true);
  // Bounds the wait, so a flag that is never seen ends in a failed expectation and not in a hang.
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  CancelCheck seen = CancelCheck::Continue;
  while (seen == CancelCheck::Continue && std::chrono::steady_clock::now() < give_up) {
    seen = check_cancel(token);
    std::this_thread::yield();
  }
  // Joined before the result is judged, since destroying a thread that is still joinable
  // terminates the program.
  canceller.join();
  EXPECT_EQ(seen, CancelCheck::Cancelled);
}

TEST(CancelToken, DeadlineOnInjectedClock) {
  struct Row {
    std::string name;
    std::int64_t now_ns;
    bool cancelled;
    CancelCheck expected;
  };
  // The odd 123 ns catch a comparison that treats seconds and fraction separately: at
  // 6'000'000'000 the fraction is 0, less than 123, yet the deadline has passed.
  constexpr std::int64_t kDeadline = 5'000'000'123;  // 5 s and 123 ns
  const std::vector<Row> rows = {
      {"well before", 0, false, CancelCheck::Continue},
      {"one nanosecond before", kDeadline - 1, false, CancelCheck::Continue},
      {"same second, earlier fraction", 5'000'000'000, false, CancelCheck::Continue},
      {"exactly at the deadline", kDeadline, false, CancelCheck::DeadlineExceeded},
      {"one nanosecond after", kDeadline + 1, false, CancelCheck::DeadlineExceeded},
      {"a later second, smaller fraction", 6'000'000'000, false, CancelCheck::DeadlineExceeded},
      {"flag wins over a passed deadline", kDeadline + 1, true, CancelCheck::Cancelled},
      {"flag before the deadline", 0, true, CancelCheck::Cancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CancelToken token = new_cancel_token_with_deadline(at_ns(kDeadline), &fake_now);
    ASSERT_TRUE(token.deadline().has_value());
    if (row.cancelled) token.cancel();
    // Set after the token is made, so the row shows that the time is read when the token is
    // checked.
    fake_now_ns.store(row.now_ns);
    EXPECT_EQ(check_cancel(token), row.expected);
  }
}

// One token is checked at 0, 999 and 1'000 ns against a deadline of 1'000, so an answer of
// Continue must not be remembered from one check to the next.
TEST(CancelToken, DeadlinePassesAsTheClockMoves) {
  fake_now_ns.store(0);
  const CancelToken token = new_cancel_token_with_deadline(at_ns(1'000), &fake_now);
  EXPECT_EQ(check_cancel(token), CancelCheck::Continue);
  fake_now_ns.store(999);
  EXPECT_EQ(check_cancel(token), CancelCheck::Continue);
  fake_now_ns.store(1'000);
  EXPECT_EQ(check_cancel(token), CancelCheck::DeadlineExceeded);
  // The deadline travels with copies.
  const CancelToken copy = token;
  EXPECT_EQ(check_cancel(copy), CancelCheck::DeadlineExceeded);
}

TEST(CancelToken, ClockIsReadOnlyWhenThereIsADeadline) {
  const std::atomic<bool> flag{false};
  fake_now_ns.store(0);
  // Reset because earlier tests read the same clock; the counts below are exact.
  fake_reads.store(0);
  EXPECT_EQ(poll_cancel(flag, std::nullopt, &fake_now), CancelCheck::Continue);
  EXPECT_EQ(fake_reads.load(), 0);

  EXPECT_EQ(poll_cancel(flag, at_ns(10), &fake_now), CancelCheck::Continue);
  EXPECT_EQ(fake_reads.load(), 1);

  // A set flag answers before the clock is looked at.
  const std::atomic<bool> set{true};
  EXPECT_EQ(poll_cancel(set, at_ns(10), &fake_now), CancelCheck::Cancelled);
  // Still 1 from the poll before, which proves that the set flag returned without a read.
  EXPECT_EQ(fake_reads.load(), 1);
}

// Runs on the real clock, so the deadlines lie a second behind and an hour ahead: the time the
// test itself takes cannot change an answer.
TEST(CancelToken, MissingClockFallsBackToTheSteadyClock) {
  const MonotonicInstant now = steady_clock_now();
  EXPECT_EQ(check_cancel(new_cancel_token_with_deadline(now - seconds(1), nullptr)),
            CancelCheck::DeadlineExceeded);
  EXPECT_EQ(check_cancel(new_cancel_token_with_deadline(now + std::chrono::hours(1), nullptr)),
            CancelCheck::Continue);
  const std::atomic<bool> flag{false};
  EXPECT_EQ(poll_cancel(flag, now - seconds(1), nullptr), CancelCheck::DeadlineExceeded);
}

// On overflow the expected result is `now` itself, not the nearest limit. A deadline equal to now
// already counts as reached, by the rule tested above.
TEST(DeadlineAfter, AddsOrKeepsNowWhenTheSumOverflows) {
  using Rep = MonotonicInstant::duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  struct Row {
    std::string name;
    Rep now;
    nanoseconds ahead;
    Rep expected;
  };
  // The limit rows sit one step apart. kMax - 30'000'000'000 plus thirty seconds lands exactly on
  // kMax, while starting one nanosecond later would need kMax + 1, so the start comes back.
  // Likewise kMin + 5 minus 6 falls one below kMin.
  const std::vector<Row> rows = {
      {"thirty seconds", 1'000, seconds(30), 1'000 + 30'000'000'000},
      {"zero", 42, nanoseconds(0), 42},
      {"up to the largest instant", kMax - 30'000'000'000, seconds(30), kMax},
      {"one past the largest instant", kMax - 29'999'999'999, seconds(30), kMax - 29'999'999'999},
      {"backwards", 100, nanoseconds(-40), 60},
      {"backwards past the smallest instant", kMin + 5, nanoseconds(-6), kMin + 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MonotonicInstant result = deadline_after(at_ns(row.now), row.ahead);
    EXPECT_EQ(result.time_since_epoch().count(), row.expected);
  }
}

}  // namespace
}  // namespace ledgrove::engine
