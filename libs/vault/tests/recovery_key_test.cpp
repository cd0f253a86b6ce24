/*
 * Checks the text form of a 32-byte workspace key in both directions. Formatting must give 64
 * upper-case hex digits in dashed groups of four; parsing must take that text and some looser
 * typed forms back to the same key, and answer InvalidRecoveryKey for malformed ones. The parse
 * tests build their inputs from the formatter's output, so the literal texts in the format test
 * are what ties both directions to a fixed spelling. The last test covers moving and clearing the
 * text object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ledgrove/vault/backup.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

WorkspaceKey filled_key(std::uint8_t value) {
  WorkspaceKey key{};
  key.fill(value);
  return key;
}

// Every nibble value at both positions of a byte, so a swapped or mis-cased digit shows.
WorkspaceKey mixed_key() {
  WorkspaceKey key{};
  // The cast keeps the low eight bits: i = 15 gives 0xFF, i = 16 gives 0x110 + 1, cut to 0x11, and
  // i = 31 gives 0x20F + 1, cut to 0x10, the one byte whose two halves differ.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 0x11 + (i >> 4));
  return key;
}

TEST(RecoveryKeyFormat, WritesSixteenUpperCaseGroupsOfFour) {
  struct Row {
    const char* name;
    WorkspaceKey key;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"zero bytes", filled_key(0x00),
       "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000"},
      {"0xFF bytes", filled_key(0xFF),
       "FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF-FFFF"},
      {"high half first, bytes in order", fixtures::test_key(0x01),
       "0102-0304-0506-0708-090A-0B0C-0D0E-0F10-1112-1314-1516-1718-191A-1B1C-1D1E-1F20"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RecoveryKey text = format_recovery_key(row.key);
    EXPECT_EQ(text.text(), row.text);
    // Sixteen groups of four digits and fifteen dashes make 79 characters, which ties the constant
    // to the literal texts.
    EXPECT_EQ(text.text().size(), kRecoveryKeyLength);
  }
}

TEST(RecoveryKeyParse, ReadsBackEveryFormThatTheUserMayType) {
  const auto lower = [](std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  // Builds a new string because the replacement may be empty or longer than the dash it stands
  // for.
  const auto replaced = [](std::string text, const std::string& with) {
    std::string out;
    for (const char c : text) {
      if (c == '-') {
        out += with;
      } else {
        out += c;
      }
    }
    return out;
  };
  for (const WorkspaceKey& key : {filled_key(0x00), filled_key(0xFF), fixtures::test_key(0xA7), mixed_key()}) {
    const std::string formatted(format_recovery_key(key).text());
    struct Row {
      const char* name;
      std::string text;
    };
    // In the mixed-case row the cut at 40 falls after eight groups of five characters, dash
    // included, so the first half of the key stays upper case and the second is lowered.
    const std::vector<Row> rows = {
        {"as formatted", formatted},
        {"lower case", lower(formatted)},
        {"spaces for dashes", replaced(formatted, " ")},
        {"no separators", replaced(formatted, "")},
        {"space, dash, space between groups", replaced(formatted, " - ")},
        {"mixed case", formatted.substr(0, 40) + lower(formatted.substr(40))},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ": " + row.text);
      auto parsed = parse_recovery_key(row.text);
      // Stops before the dereference below when a form is refused.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, key);
    }
  }
}

TEST(RecoveryKeyParse, RefusesMalformedTexts) {
  const std::string good(format_recovery_key(mixed_key()).text());
  // The same 64 digits without dashes, so that the rows below can cut and insert at exact digit
  // positions.
  const std::string digits = [&] {
    std::string out;
    for (const char c : good)
      if (c != '-') out += c;
    return out;
  }();
  struct Row {
    const char* name;
    std::string text;
  };
  // After the first three, each row makes one change to an otherwise accepted text, so nothing
  // else can explain the refusal. For example, "G" replaces the first digit and the length stays
  // 64, while substr(5) skips the dash at index 4 that the new separator replaces. The NUL is
  // built by count, since a "\0" literal would convert to an empty string.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"lone dash", "-"},
      {"lone space", " "},
      {"leading space", " " + good},
      {"trailing space", good + " "},
      {"leading dash", "-" + good},
      {"trailing dash", good + "-"},
      {"double dash between groups", good.substr(0, 4) + "--" + good.substr(5)},
      {"double dash inside the digits", digits.substr(0, 10) + "--" + digits.substr(10)},
      {"63 digits", digits.substr(0, 63)},
      {"65 digits", digits + "0"},
      {"63 digits in groups", good.substr(0, good.size() - 1)},
      {"a letter beyond F", "G" + digits.substr(1)},
      {"a lower-case letter beyond f", digits.substr(0, 63) + "g"},
      {"tab between groups", good.substr(0, 4) + "\t" + good.substr(5)},
      {"line break at the end", good + "\n"},
      {"underscore for a dash", good.substr(0, 4) + "_" + good.substr(5)},
      {"non-ASCII separator", good.substr(0, 4) + "\xE2\x80\x93" + good.substr(5)},
      {"NUL among the digits", digits.substr(0, 32) + std::string(1, '\0') + digits.substr(32)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(parse_recovery_key(row.text)), VaultErrorCode::InvalidRecoveryKey);
  }
}

TEST(RecoveryKeyText, ClearsItsCharactersWhenCleared) {
  RecoveryKey text = format_recovery_key(filled_key(0xFF));
  RecoveryKey moved = std::move(text);
  // A move must leave no second copy of the key text readable in the source object.
  EXPECT_TRUE(text.text().empty());  // NOLINT: the moved-from value is defined to be empty
  EXPECT_EQ(moved.text().size(), kRecoveryKeyLength);
  moved.clear();
  EXPECT_TRUE(moved.text().empty());
}

}  // namespace
}  // namespace ledgrove::vault
