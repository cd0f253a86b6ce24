// The identifier rule reads a byte table; these tests hold it to the plain comparisons it
// replaced, kept here as the reference, on every input shape that could tell them apart.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/contract_fixtures.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::contracts {
namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;

// The rule as first written: one comparison after another for every byte.
bool reference_is_identifier(std::string_view text) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto is_letter_or_digit = [&](char c) { return is_digit(c) || is_upper(c) || is_lower(c); };
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  if (text == "__proto__" || text == "prototype" || text == "constructor") return false;
  if (!is_letter_or_digit(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_letter_or_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Compares both ways on `text`; returns whether they agreed, so loops can stop at the first
// disagreement instead of printing thousands.
bool agrees(std::string_view text) {
  const bool expected = reference_is_identifier(text);
  EXPECT_EQ(is_identifier(text), expected) << "text of " << text.size() << " bytes: " << ::testing::PrintToString(text);
  return is_identifier(text) == expected;
}

TEST(IdentifierRuleDifferentialTest, EveryByteInEveryPositionOfShortTexts) {
  // Bases that are valid, that start badly, and that are one byte from a refused name.
  const std::vector<std::string> bases = {"a", "0b", "Z9z", "a-b.", "x:y_z", "_abc", "prototypf", "constructos",
                                          "__proto_"};
  for (const std::string& base : bases) {
    for (std::size_t position = 0; position <= base.size(); ++position) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::string replaced = base;
        if (position < base.size()) {
          replaced[position] = static_cast<char>(byte);
        } else {
          replaced.push_back(static_cast<char>(byte));
        }
        ASSERT_TRUE(agrees(replaced));
      }
    }
  }
}

TEST(IdentifierRuleDifferentialTest, EveryLengthAroundTheBound) {
  for (std::size_t length = 0; length <= kMaxIdentifierBytes + 3; ++length) {
    const std::string valid(length, 'a');
    ASSERT_TRUE(agrees(valid));
    for (const char last : {'-', '_', '/', '\x80', '\xFF', '\0'}) {
      if (length == 0) continue;
      std::string ending = valid;
      ending.back() = last;
      ASSERT_TRUE(agrees(ending));
      std::string starting = valid;
      starting.front() = last;
      ASSERT_TRUE(agrees(starting));
    }
  }
}

// Every string and every member name of the contract fixtures, the identifiers among them.
void collect_texts(const json::Value& value, std::vector<std::string>& texts) {
  if (const std::string* text = value.if_string()) texts.push_back(*text);
  if (const json::Array* array = value.if_array()) {
    for (const json::Value& element : *array) collect_texts(element, texts);
  }
  if (const json::Object* object = value.if_object()) {
    for (const auto& [name, member] : *object) {
      texts.push_back(name);
      collect_texts(member, texts);
    }
  }
}

TEST(IdentifierRuleDifferentialTest, EveryTextOfTheFixtures) {
  std::vector<std::string> texts;
  for (const json::Value& value :
       {fixtures::ref_value(), fixtures::component_value(), fixtures::entry_value(), fixtures::manifest_value(),
        fixtures::evidence_value(), fixtures::allocation_value(), fixtures::result_value(), fixtures::row_value(),
        fixtures::projection_value()}) {
    collect_texts(value, texts);
  }
  std::size_t accepted = 0;
  for (const std::string& text : texts) {
    ASSERT_TRUE(agrees(text));
    accepted += is_identifier(text) ? 1 : 0;
  }
  // The fixtures hold identifiers as well as other texts, so both answers were compared.
  EXPECT_GT(accepted, 0U);
  EXPECT_LT(accepted, texts.size());
}

// Texts built from pieces chosen to land near every decision the rule makes.
std::string generated_text(std::mt19937_64& random) {
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", "9", "m", "-", ".", ":", "_", "/", " ", "@", "`", "{", "[", "\x7F", std::string(1, '\0'),
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",  // well-formed UTF-8
      "\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF8", "\xFF",  // malformed UTF-8
      "__proto__", "prototype", "constructor"};
  static const std::array<std::size_t, 10> kBoundLengths = {0, 1, 2, 9, 11, 70, 127, 128, 129, 130};
  std::uniform_int_distribution<std::size_t> choice(0, 99);
  const std::size_t shape = choice(random);
  if (shape < 5) return pieces[choice(random) % pieces.size()];
  std::size_t length = shape < 30 ? kBoundLengths[choice(random) % kBoundLengths.size()]
                                  : std::uniform_int_distribution<std::size_t>(0, 140)(random);
  std::string text;
  if (shape < 70) {
    // Mostly valid texts, with at most one foreign byte, so that acceptance is common.
    static constexpr std::string_view kValid = "abcxyzABCXYZ0189-.:_";
    std::uniform_int_distribution<std::size_t> valid(0, kValid.size() - 1);
    for (std::size_t i = 0; i < length; ++i) text.push_back(kValid[valid(random)]);
    if (!text.empty() && choice(random) < 40) {
      text[choice(random) % text.size()] = static_cast<char>(choice(random) * 256 / 100);
    }
    return text;
  }
  while (text.size() < length) text += pieces[choice(random) % pieces.size()];
  return text;
}

TEST(IdentifierRuleDifferentialTest, GeneratedTexts) {
  std::mt19937_64 random(20240310);
  std::size_t accepted = 0;
  constexpr std::size_t kTexts = 200000;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string text = generated_text(random);
    ASSERT_TRUE(agrees(text));
    accepted += is_identifier(text) ? 1 : 0;
  }
  // Both answers must be common, or the comparison would prove little.
  EXPECT_GT(accepted, kTexts / 10);
  EXPECT_LT(accepted, kTexts - kTexts / 10);
}

}  // namespace
}  // namespace ledgrove::contracts
