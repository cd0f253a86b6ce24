// The expiry text written back from an instant: the exact inverse of the parser, so that a
// session handed around as text compares equal to the one the state keeps.

#include <gtest/gtest.h>

#include <random>

#include "ledgrove/desktop/state/session.hpp"

namespace ledgrove::desktop {
namespace {

TEST(ExpiryText, KnownInstants) {
  struct Row {
    std::int64_t millis;
    std::string text;
  } rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1835438400500, "2028-02-29T12:00:00.500Z"},
      {4070908800000, "2099-01-01T00:00:00.000Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
  };
  for (const Row& row : rows) EXPECT_EQ(format_expiry_timestamp(instant_from_millis(row.millis)), row.text);
}

TEST(ExpiryText, ReadsBackToTheSameInstant) {
  std::mt19937_64 random(7);
  // Up to the system clock's last representable millisecond (in 2262).
  std::uniform_int_distribution<std::int64_t> millis(0, 9'223'372'036'854);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t value = millis(random);
    const std::string text = format_expiry_timestamp(instant_from_millis(value));
    ASSERT_EQ(parse_expiry_timestamp(text), value) << text;
  }
  // The clock's last instant stands for every later expiry and reads back as itself.
  const std::string last = format_expiry_timestamp(Instant::max());
  ASSERT_TRUE(parse_expiry_timestamp(last));
  EXPECT_EQ(instant_from_millis(*parse_expiry_timestamp(last)), Instant::max());
}

}  // namespace
}  // namespace ledgrove::desktop
