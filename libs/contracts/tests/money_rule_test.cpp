// Money texts are read and written in 64-bit steps where the amount allows; these tests hold
// both to the all-128-bit ways they replaced, kept here as the reference.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/rules.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

constexpr Cents kMax = std::numeric_limits<Cents>::max();
constexpr Cents kMin = std::numeric_limits<Cents>::min();

// The reading as first written: every digit checked against the 128-bit range.
Result<Cents> reference_parse_cents(std::string_view text) {
  const auto all_digits = [](std::string_view t) {
    for (char c : t) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (text.empty()) return std::unexpected(ContractError::InvalidMoney);
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !all_digits(digits)) return std::unexpected(ContractError::InvalidMoney);
  if (digits.size() > 1 && digits.front() == '0') return std::unexpected(ContractError::InvalidMoney);
  if (negative && digits == "0") return std::unexpected(ContractError::InvalidMoney);
  Cents value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return std::unexpected(ContractError::OutOfRange);
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return std::unexpected(ContractError::OutOfRange);
      value = value * 10 + digit;
    }
  }
  return value;
}

// The writing as first written: every digit divided out in 128 bits.
std::string reference_format_cents(Cents cents) {
  using Magnitude = unsigned __int128;
  Magnitude magnitude = cents < 0 ? Magnitude{0} - static_cast<Magnitude>(cents) : static_cast<Magnitude>(cents);
  std::array<char, 41> buffer{};
  std::size_t at = buffer.size();
  do {
    buffer[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (cents < 0) buffer[--at] = '-';
  return std::string(buffer.data() + at, buffer.size() - at);
}

bool parse_agrees(const std::string& text) {
  const Result<Cents> expected = reference_parse_cents(text);
  const Result<Cents> actual = parse_cents(text);
  const bool same = actual.has_value() == expected.has_value() &&
                    (actual ? *actual == *expected : actual.error() == expected.error());
  EXPECT_TRUE(same) << ::testing::PrintToString(text);
  return same;
}

bool format_agrees(Cents cents) {
  const std::string expected = reference_format_cents(cents);
  const std::string actual = format_cents(cents);
  EXPECT_EQ(actual, expected);
  return actual == expected;
}

// Powers of ten and of two, with their neighbours: where 64-bit and 128-bit steps meet.
std::vector<Cents> boundary_values() {
  std::vector<Cents> values = {0, 1, -1, 9, 10, kMax, kMin, kMax - 1, kMin + 1};
  Cents power = 1;
  for (int i = 0; i <= 38; ++i) {
    for (const Cents near : {power - 1, power, power + 1}) {
      values.push_back(near);
      values.push_back(-near);
    }
    if (i < 38) power *= 10;
  }
  for (int bit = 1; bit < 127; ++bit) {
    const Cents two = Cents{1} << bit;
    for (const Cents near : {two - 1, two, two + 1}) {
      values.push_back(near);
      values.push_back(-near);
    }
  }
  return values;
}

TEST(MoneyRuleDifferentialTest, BoundaryValuesReadAndWriteAlike) {
  for (const Cents value : boundary_values()) {
    ASSERT_TRUE(format_agrees(value));
    const std::string text = reference_format_cents(value);
    ASSERT_TRUE(parse_agrees(text));
    // One digit more or less, and the other sign, across each bound.
    ASSERT_TRUE(parse_agrees(text + "0"));
    ASSERT_TRUE(parse_agrees(text + "9"));
    ASSERT_TRUE(parse_agrees(text.substr(0, text.size() - 1)));
    ASSERT_TRUE(parse_agrees(text.front() == '-' ? text.substr(1) : "-" + text));
  }
}

TEST(MoneyRuleDifferentialTest, EveryDigitCountWithEveryLeadingByte) {
  // Lengths on both sides of the 64-bit step and of the 128-bit range, each led by any byte.
  for (std::size_t length = 0; length <= 42; ++length) {
    for (const char fill : {'0', '1', '9'}) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        const std::string body(length, fill);
        ASSERT_TRUE(parse_agrees(std::string(1, static_cast<char>(byte)) + body));
        ASSERT_TRUE(parse_agrees("-" + std::string(1, static_cast<char>(byte)) + body));
        ASSERT_TRUE(parse_agrees(body + std::string(1, static_cast<char>(byte))));
      }
    }
  }
}

TEST(MoneyRuleDifferentialTest, TheFixturesAmounts) {
  const Entry entry = fixtures::bank_entry();
  ASSERT_TRUE(parse_agrees(entry.cents));
  for (const EntryComponent& component : entry.components) ASSERT_TRUE(parse_agrees(component.cents));
  ASSERT_TRUE(parse_agrees(fixtures::allocation().cents));
}

TEST(MoneyRuleDifferentialTest, GeneratedAmountsAndTexts) {
  std::mt19937_64 random(20240310);
  std::uniform_int_distribution<int> choice(0, 99);
  constexpr int kRounds = 100000;
  for (int i = 0; i < kRounds; ++i) {
    // Values of every magnitude: a random 128-bit pattern shifted down by a random amount.
    const auto high = static_cast<unsigned __int128>(random()) << 64;
    const auto pattern = high | random();
    const auto value = static_cast<Cents>(pattern >> std::uniform_int_distribution<int>(0, 127)(random));
    const Cents signed_value = choice(random) < 50 ? value : (value == kMin ? kMin : -value);
    ASSERT_TRUE(format_agrees(signed_value));
    std::string text = reference_format_cents(signed_value);
    ASSERT_TRUE(parse_agrees(text));
    // And damaged texts: a byte replaced, a digit added, a leading zero.
    const int damage = choice(random);
    if (damage < 30) {
      text[static_cast<std::size_t>(random() % text.size())] = static_cast<char>(random() % 256);
    } else if (damage < 60) {
      text.insert(static_cast<std::size_t>(random() % (text.size() + 1)), 1, static_cast<char>('0' + random() % 10));
    } else if (damage < 70) {
      text.insert(text.front() == '-' ? 1 : 0, "0");
    }
    ASSERT_TRUE(parse_agrees(text));
  }
}

}  // namespace
}  // namespace ledgrove::contracts
