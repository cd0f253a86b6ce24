// An entry's reference, description and sheet name are checked eight bytes at a time; these
// tests hold that check to the byte-by-byte one it replaced, kept here as the reference, through
// the entry check the readers call.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

constexpr std::size_t kMaxEntryTextBytes = 512;
constexpr std::size_t kMaxSheetBytes = 128;

// The rule as first written: 1 to `max_bytes` bytes, each compared on its own.
bool reference_is_bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Each field of a valid entry that holds a bounded text, and its bound.
struct TextField {
  std::string_view name;
  std::size_t max_bytes;
  std::function<void(Entry&, const std::string&)> set;
};

const std::vector<TextField>& text_fields() {
  static const std::vector<TextField> fields = {
      {"description", kMaxEntryTextBytes, [](Entry& e, const std::string& t) { e.description = t; }},
      {"reference", kMaxEntryTextBytes, [](Entry& e, const std::string& t) { e.reference = t; }},
      {"origin sheet", kMaxSheetBytes, [](Entry& e, const std::string& t) { e.origin.sheet = t; }},
      {"component sheet", kMaxSheetBytes, [](Entry& e, const std::string& t) { e.components[0].origin.sheet = t; }},
  };
  return fields;
}

// Whether the entry check and the reference agree on `text` in every field.
bool agrees(const std::string& text) {
  const Entry valid = fixtures::bank_entry();
  for (const TextField& field : text_fields()) {
    Entry entry = valid;
    field.set(entry, text);
    const bool expected = reference_is_bounded_text(text, field.max_bytes);
    const bool accepted = check_entry_fields(entry).has_value();
    EXPECT_EQ(accepted, expected) << field.name << ", " << text.size() << " bytes: " << ::testing::PrintToString(text);
    if (accepted != expected) return false;
  }
  return true;
}

TEST(EntryTextRuleDifferentialTest, EveryByteInEveryPositionAcrossTwoWords) {
  // Up to 24 bytes: whole eight-byte steps, the bytes after them, and texts shorter than one step.
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[position] = static_cast<char>(byte);
        ASSERT_TRUE(agrees(text));
      }
    }
  }
}

TEST(EntryTextRuleDifferentialTest, EveryPairOfNeighbouringBytes) {
  // A borrow from one byte into the next is where a word-wide test could go wrong.
  for (const std::size_t position : {std::size_t{3}, std::size_t{7}}) {
    for (unsigned first = 0; first < 256; ++first) {
      for (unsigned second = 0; second < 256; ++second) {
        std::string text(16, 'a');
        text[position] = static_cast<char>(first);
        text[position + 1] = static_cast<char>(second);
        const Entry valid = fixtures::bank_entry();
        Entry entry = valid;
        entry.description = text;
        ASSERT_EQ(check_entry_fields(entry).has_value(), reference_is_bounded_text(text, kMaxEntryTextBytes))
            << ::testing::PrintToString(text);
      }
    }
  }
}

TEST(EntryTextRuleDifferentialTest, EveryLengthAroundBothBounds) {
  for (std::size_t length = 0; length <= kMaxEntryTextBytes + 9; ++length) {
    const std::string plain(length, 'x');
    ASSERT_TRUE(agrees(plain));
    if (length == 0) continue;
    for (const char control : {'\0', '\x1F', '\x7F', '\n'}) {
      for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
        std::string text = plain;
        text[at] = control;
        ASSERT_TRUE(agrees(text));
      }
    }
  }
}

// Texts near every decision of the check: bytes on both sides of each control range, UTF-8
// sequences whole and broken, and lengths around the bounds and the eight-byte steps.
std::string generated_text(std::mt19937_64& random) {
  static const std::vector<std::string> pieces = {
      "a", " ", "~", "\x1F", "\x7F", "\x80", "\x9F", "\xA0", "\xFF", std::string(1, '\0'), "\t", "\x20\x1F",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\xC0\x80", "\x7E\x7F\x80"};
  static const std::array<std::size_t, 12> kLengths = {0, 1, 7, 8, 9, 15, 16, 127, 128, 129, 512, 513};
  std::uniform_int_distribution<std::size_t> choice(0, 99);
  const std::size_t shape = choice(random);
  const std::size_t length = shape < 30 ? kLengths[choice(random) % kLengths.size()]
                                        : std::uniform_int_distribution<std::size_t>(0, 530)(random);
  std::string text;
  if (shape < 75) {
    // Printable texts, some with one control byte, so that both answers are common.
    std::uniform_int_distribution<int> printable(0x20, 0xFF);
    while (text.size() < length) {
      const int byte = printable(random);
      if (byte != 0x7F) text.push_back(static_cast<char>(byte));
    }
    if (!text.empty() && choice(random) < 40) {
      text[choice(random) % text.size()] = choice(random) < 50 ? '\x7F' : static_cast<char>(choice(random) % 0x20);
    }
    return text;
  }
  while (text.size() < length) text += pieces[choice(random) % pieces.size()];
  return text;
}

TEST(EntryTextRuleDifferentialTest, GeneratedTexts) {
  std::mt19937_64 random(20261215);
  constexpr std::size_t kTexts = 100000;
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string text = generated_text(random);
    ASSERT_TRUE(agrees(text));
    accepted += reference_is_bounded_text(text, kMaxSheetBytes) ? 1 : 0;
  }
  // Both answers must be common, or the comparison would prove little.
  EXPECT_GT(accepted, kTexts / 10);
  EXPECT_LT(accepted, kTexts - kTexts / 10);
}

}  // namespace
}  // namespace ledgrove::contracts
