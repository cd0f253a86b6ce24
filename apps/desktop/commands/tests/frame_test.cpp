/*
 * Checks two helpers that commands rely on: one answers nothing for a good run id and an error
 * code for a bad one, and the other runs a closure on a blocking pool and hands back its value, or
 * the caller's own code when the closure cannot finish.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ledgrove/desktop/commands/frame.hpp"

namespace ledgrove::desktop::commands {
namespace {

TEST(RunIdArgument, AcceptsOnlyLettersDigitsAndDashUpTo128Bytes) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(128, 'a'), true}, {"run-2026-12-15-A9", true}, {"", false},
      {std::string(129, 'a'), false}, {"run_1", false},          {"run.1", false},
      {"run:1", false},               {"ru\xC3\xA7o", false},     {"run 1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!check_run_id_argument(c.id).has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(*check_run_id_argument(c.id), "INVALID_RUN_ID");
    }
  }
}

TEST(RunBlocking, AClosureThatThrowsOrAClosedPoolAnswersTheTaskCode) {
  BlockingPool pool(1);
  auto fine = run_blocking(pool, [] { return 7; }, "X_TASK_FAILED");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 7);
  auto thrown = run_blocking(pool, []() -> int { throw std::runtime_error("fault"); }, "X_TASK_FAILED");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "X_TASK_FAILED");
  // Joining closes the pool, so the next closure must be answered with the code instead of waiting
  // for a thread.
  pool.join();
  auto closed = run_blocking(pool, [] { return 1; }, "X_TASK_FAILED");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "X_TASK_FAILED");
}

}  // namespace
}  // namespace ledgrove::desktop::commands
