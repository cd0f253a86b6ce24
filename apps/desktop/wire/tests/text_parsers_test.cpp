/*
 * Checks four converters of the wire layer: folding of text, signed decimals, token scope names
 * and the joining of allocations with entries into demo items. The first two run tables whose row
 * name is traced, so a failure tells which input broke; the other two call the code directly.
 * Folding hands back what it cannot fold, a bad decimal gives an empty optional, and bad scopes or
 * allocations give a WireCode for the whole list. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/text_parsers.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

TEST(TextParsersTest, FoldToAscii) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::string_view folded;
  };
  // Some literals are split after a hex escape because \x takes every hex digit that follows:
  // "\xBA" joined to "blica" would read as \xBAb, which does not fit a byte. Letters that keep
  // their mark are still lowered, so Ñ becomes ñ while the ú in the same word becomes u.
  const std::vector<Row> rows = {
      {"São Paulo", "S\xC3\xA3o Paulo", "sao paulo"},
      {"ÁGUA Pública", "\xC3\x81GUA P\xC3\xBA" "blica", "agua publica"},
      {"Crème Brûlée", "Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9" "e", "creme brulee"},
      {"Ñandú keeps ñ", "\xC3\x91" "and\xC3\xBA", "\xC3\xB1" "andu"},
      {"Straße keeps ß", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      {"combining acute dropped", "e\xCC\x81", "e"},
      {"İstanbul", "\xC4\xB0stanbul", "istanbul"},
      {"digits and punctuation", "NF-e 123/45", "nf-e 123/45"},
      {"Ç and É reach the table", "\xC3\x87\xC3\x89", "ce"},
      {"capital sigma always σ", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},
      {"letters beside the table stay", "\xC3\xA5\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBD\xC3\xBE\xC3\xBF",
       "\xC3\xA5\xC3\xA6\xC3\xB0\xC3\xB7\xC3\xB8\xC3\xBD\xC3\xBE\xC3\xBF"},
      {"Cyrillic and a four-byte character", "\xD0\x96\xF0\x9F\x98\x80", "\xD0\xB6\xF0\x9F\x98\x80"},
      {"invalid bytes copied", "A\xFF" "B", "a\xFF" "b"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fold_to_ascii(row.text), row.folded);
  }
}

TEST(TextParsersTest, ParseSignedDecimal) {
  struct Row {
    std::string_view name;
    std::string_view stretch;
    std::optional<std::int64_t> expected;
  };
  // The smallest value has a magnitude one above INT64_MAX, so a parser that read the digits as a
  // positive int64 and negated last would fail that row.
  const std::vector<Row> rows = {
      {"year", "2026", 2026},
      {"plus sign", "+05", 5},
      {"minus zero", "-0", 0},
      {"leading zeros", "007", 7},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"one above largest", "9223372036854775808", std::nullopt},
      {"one below smallest", "-9223372036854775809", std::nullopt},
      {"empty", "", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"leading space", " 1", std::nullopt},
      {"trailing space", "1 ", std::nullopt},
      {"decimal point", "1.0", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"invalid UTF-8", "1\xFF", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The brackets prove that the parser stays inside its range, whose end is exclusive: "2026"
    // becomes six bytes read from 1 to 5, and the empty row reads from 1 to 1.
    const std::string text = "[" + std::string(row.stretch) + "]";
    EXPECT_EQ(parse_signed_decimal(text, 1, text.size() - 1), row.expected);
  }
  // A stretch inside a timestamp, and positions outside the text.
  EXPECT_EQ(parse_signed_decimal("2026-01-31T10:20:30Z", 5, 7), 1);
  EXPECT_EQ(parse_signed_decimal("12", 1, 3), std::nullopt);
  // Here the start lies after the end, where an unsigned end minus start would wrap to a huge
  // length.
  EXPECT_EQ(parse_signed_decimal("12", 2, 1), std::nullopt);
}

TEST(TextParsersTest, ParseTokenScopes) {
  const std::vector<std::string> ordered = {"results:read", "runs:write"};
  EXPECT_EQ(parse_token_scopes(ordered), (std::vector<LocalApiScope>{LocalApiScope::ResultsRead, LocalApiScope::RunsWrite}));
  // Repeated names are kept, not merged: two in, two out.
  const std::vector<std::string> repeated = {"exports:write", "exports:write"};
  EXPECT_EQ(parse_token_scopes(repeated)->size(), 2U);
  EXPECT_EQ(parse_token_scopes({})->size(), 0U);
  // Names match by exact case, and one unknown name refuses the list even after a good one. In
  // both lists the last name is the bad one, so back() labels the trace.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"Runs:Write"}, std::vector<std::string>{"runs:write", "runs:read"}}) {
    SCOPED_TRACE(bad.back());
    EXPECT_EQ(parse_token_scopes(bad).error(), WireCode::ApiTokenRequestInvalid);
  }
}

TEST(TextParsersTest, BuildDemoAutomaticItems) {
  EntriesById entries;
  contracts::Entry left = testing::sample_entry();
  left.id = "e0";
  // The left date differs from the right one, so the expected item shows which entry each date
  // came from.
  left.date = "2026-01-02";
  contracts::Entry right = testing::sample_entry();
  right.reference.reset();
  entries.emplace(left.id, left);
  entries.emplace(right.id, right);

  const std::vector<contracts::Allocation> paired = {testing::sample_allocation()};
  auto items = build_demo_automatic_items(paired, entries);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::vector<DemoAutomaticItem>{{"NF 1", "2026-01-02", std::nullopt, "2026-01-31", "1050"}}));

  contracts::Allocation unknown = testing::sample_allocation();
  unknown.right_id = "missing";
  // The good allocation comes first, so an id that is not in the map must fail the call even
  // though one item could already be built.
  const std::vector<contracts::Allocation> broken = {testing::sample_allocation(), unknown};
  EXPECT_EQ(build_demo_automatic_items(broken, entries).error(), WireCode::DemoEngineFailed);
}

}  // namespace
}  // namespace ledgrove::desktop::wire
