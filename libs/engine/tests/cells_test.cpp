/*
 * Checks how the cells of a source row become an entry: money, dates, references, descriptions,
 * component amounts, and finally the entry with its identifier. Many tests walk a table of rows
 * whose expected value is either the result or the code of the refusal. Others compare the code
 * with a second way to the same answer: plain_number_amount for money, fold_description for
 * descriptions, and a hand-built preimage with SHA-256 for identifiers. The generated texts come
 * from fixed seeds, so a failing text turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "ledgrove/contracts/rules.hpp"
#include "import/cells.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::EntryComponentKind;
using contracts::format_cents;
using contracts::Ref;

// The fields are the decimal mark, the grouping mark if there is one, whether an exponent may
// follow, and the scale, which is the number of decimal places from the written unit down to
// cents. With scale 2 the text "12.5" is 1250 cents; with scale 0 the text already counts cents,
// so "150" stays 150.
const MoneyFormat kBrazilian{U',', U'.', false, 2};
const MoneyFormat kDot{U'.', std::nullopt, false, 2};
const MoneyFormat kDotExponent{U'.', std::nullopt, true, 2};
const MoneyFormat kWholeCents{U'.', std::nullopt, false, 0};

// The refusals pin the grammar as much as the accepted texts do. Under kBrazilian a whole number
// such as "12" is refused, though kDot takes "+7" and "5.". Decimals beyond the scale pass only if
// they are zeros: "12.500" gives 1250, while "12.505" is refused and not rounded.
TEST(MoneyCellTest, AmountTexts) {
  struct Row {
    std::string text;
    MoneyFormat format;
    std::optional<std::string> cents;  // nullopt: refused
  };
  // The longest rows sit on the edge of a signed 128-bit count of cents: 2^127 - 1 ends in 727 and
  // is accepted, and one cent more is refused. The negative side reaches one cent further, to
  // -2^127, which ends in 728. A huge exponent is not refused for its size alone: "0e-999999999"
  // is simply zero, while "1E400" cannot fit.
  const std::vector<Row> rows = {
      {"1.234,56", kBrazilian, "123456"},
      {"1234,56", kBrazilian, "123456"},
      {"-0,00", kBrazilian, "0"},
      {"1234.56", kBrazilian, std::nullopt},
      {"+1,00", kBrazilian, std::nullopt},
      {"12", kBrazilian, std::nullopt},
      {"12.5", kDot, "1250"},
      {"12.500", kDot, "1250"},
      {"12.505", kDot, std::nullopt},
      {"-0.01", kDot, "-1"},
      {".5", kDot, std::nullopt},
      {"5.", kDot, "500"},
      {"+7", kDot, "700"},
      {" 7", kDot, std::nullopt},
      {"7\u00a0", kDot, std::nullopt},  // Unicode white space at the end
      {"\u20037", kDot, std::nullopt},
      {"-", kDot, std::nullopt},
      {"", kDot, std::nullopt},
      {"1.2.3", kDot, std::nullopt},
      {"1e2", kDot, std::nullopt},  // no exponent without exponentAllowed
      {"1.5E2", kDotExponent, "15000"},
      {"1e-2", kDotExponent, "1"},
      {"1E400", kDotExponent, std::nullopt},
      {"1.234e1", kDotExponent, "1234"},
      {"12.3456e2", kDotExponent, "123456"},
      {"12.3456e1", kDotExponent, std::nullopt},
      {"1e+2", kDotExponent, "10000"},
      {"1e", kDotExponent, std::nullopt},
      {"1e+-2", kDotExponent, std::nullopt},
      {"1e99999999999999999999", kDotExponent, std::nullopt},
      {"0e-999999999", kDotExponent, "0"},
      {"150", kWholeCents, "150"},
      {"1.50", kWholeCents, std::nullopt},
      {"1701411834604692317316873037158841057.27", kDot, "170141183460469231731687303715884105727"},
      {"1701411834604692317316873037158841057.28", kDot, std::nullopt},
      {"-1701411834604692317316873037158841057.28", kDot, "-170141183460469231731687303715884105728"},
      {"-1701411834604692317316873037158841057.29", kDot, std::nullopt},
      {"1234567890123456789012345678901234567890", kWholeCents, std::nullopt},  // 40 digits
      {"1.234,5", MoneyFormat{U',', U'.', true, 2}, "123450"},
      {"1.2345,0", MoneyFormat{U',', U'.', true, 2}, std::nullopt},
      {"1 234,50", MoneyFormat{U',', U' ', false, 2}, "123450"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto cents = parse_money_cell(row.text, row.format);
    // ASSERT leaves the test when only one side is a refusal, so below this line a parsed amount
    // means that row.cents can be read as well.
    ASSERT_EQ(cents.has_value(), row.cents.has_value());
    if (cents) {
      EXPECT_EQ(format_cents(*cents), *row.cents);
    }
  }
}

// The amount of a plain number text (sign, digits, optionally "." and digits, optionally an
// exponent) worked out the plain way: every step in 128 bits, checked for overflow.
std::optional<contracts::Cents> plain_number_amount(std::string_view text, std::uint8_t scale) {
  // __extension__ keeps pedantic builds from warning about the non-standard 128-bit type. Because
  // the type is unsigned it wraps instead of overflowing, and the negation at the end relies on
  // that.
  __extension__ typedef unsigned __int128 U128;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  std::int64_t exponent = 0;
  if (const std::size_t e = text.find_first_of("Ee"); e != std::string_view::npos) {
    // stoll throws when no number follows the E and ignores text after the number, so this helper
    // is meant for well-formed texts only. The generator below appends std::to_string of an int,
    // which meets that.
    exponent = std::stoll(std::string(text.substr(e + 1)));
    text = text.substr(0, e);
  }
  std::string digits(text);
  std::size_t fraction = 0;
  if (const std::size_t dot = digits.find('.'); dot != std::string::npos) {
    if (scale == 0) return std::nullopt;  // amounts in whole cents have no fraction
    // The count has to be taken before the dot is erased: "12.50" has size 5 and its dot at 2, so
    // fraction is 2 and digits becomes "1250".
    fraction = digits.size() - dot - 1;
    digits.erase(dot, 1);
  }
  // The largest unsigned 128-bit number has 39 digits. Zeros at the end of the fraction count too,
  // so a text with 20 integer digits and 22 fraction digits is refused here even when its amount
  // would fit, and the parser has to refuse it as well.
  if (digits.size() > 39) return std::nullopt;
  U128 value = 0;
  for (char c : digits) {
    const unsigned d = static_cast<unsigned>(c - '0');
    // The test comes before the multiplication because value * 10 + d would wrap without any sign
    // of it. Taking d off the maximum and dividing by 10 gives the largest value that still has
    // room.
    if (value > (~static_cast<U128>(0) - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Shift is the number of decimal places that digits has beyond cents. "1.5E2" at scale 2 gives 1
  // - 2 - 2 = -3, so 15 is multiplied up to 15000. "12.505" gives 3 - 0 - 2 = 1, and since 12505
  // does not divide evenly by 10 the amount is refused. The loops take one step per power of ten,
  // which stays short because the generated exponents lie between -42 and 42.
  std::int64_t shift = static_cast<std::int64_t>(fraction) - exponent - scale;
  for (; shift < 0; ++shift) {
    if (value > ~static_cast<U128>(0) / 10) return std::nullopt;
    value *= 10;
  }
  for (; shift > 0; --shift) {
    if (value % 10 != 0) return std::nullopt;
    value /= 10;
  }
  // Two's complement has one more negative value than positive ones, so the limit is 2^127 with a
  // minus sign and 2^127 - 1 without. The negation is done before the cast: for 2^127 the unsigned
  // 0 - value is 2^127 again, which the cast turns into the lowest Cents, whereas negating a
  // signed value could overflow.
  const U128 limit = (static_cast<U128>(1) << 127) - (negative ? 0 : 1);
  if (value > limit) return std::nullopt;
  return negative ? static_cast<contracts::Cents>(0 - value) : static_cast<contracts::Cents>(value);
}

// Generated number texts around the widths where the arithmetic changes (19 and 20 digits,
// 64 bits, 10^19 and 10^38 divisors, 128 bits): the parse answers as the plain 128-bit way does.
TEST(MoneyCellTest, NumberTextsAnswerLikeThePlainWay) {
  std::mt19937 random(20240308);
  std::uniform_int_distribution<int> digit(0, 9);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 100000; ++i) {
    // Up to 41 integer digits goes beyond the 39 that 128 bits can hold, so the texts include
    // widths that must be refused.
    const std::size_t integer_digits = std::uniform_int_distribution<std::size_t>(1, 41)(random);
    const std::size_t fraction_digits = std::uniform_int_distribution<std::size_t>(0, 22)(random);
    std::string text = digit(random) < 3 ? "-" : "";
    // Mostly trailing zeros in the fraction, so that dividing by the power of ten comes out even.
    const bool zeros = digit(random) < 6;
    for (std::size_t d = 0; d < integer_digits; ++d) {
      // The first digit is 1 to 9 (a drawn 9 becomes 1), so there are no leading zeros and the
      // number is really as wide as integer_digits says.
      text.push_back(static_cast<char>('0' + (d == 0 ? 1 + digit(random) % 9 : digit(random))));
    }
    if (fraction_digits > 0) {
      text.push_back('.');
      for (std::size_t d = 0; d < fraction_digits; ++d) {
        // The first two fraction digits stay random even in a text of zeros, because scale 2 can
        // take them: "7.3500" is 735 cents.
        text.push_back(zeros && d >= 2 ? '0' : static_cast<char>('0' + digit(random)));
      }
    }
    if (digit(random) < 3) text += "E" + std::to_string(std::uniform_int_distribution<int>(-42, 42)(random));
    // About one text in five gets scale 15, which brings in multiplications by large powers of
    // ten; the others get 0, 1 or 2.
    const std::uint8_t scale =
        std::uniform_int_distribution<int>(0, 4)(random) == 4 ? 15 : static_cast<std::uint8_t>(digit(random) % 3);
    const MoneyFormat format{U'.', std::nullopt, true, scale};
    SCOPED_TRACE(text + " scale " + std::to_string(scale));
    const auto expected = plain_number_amount(text, scale);
    const auto parsed = parse_money_cell(text, format);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) {
      ASSERT_EQ(format_cents(*parsed), format_cents(*expected));
      ++accepted;
    } else {
      ++refused;
    }
  }
  // Agreement would show little if nearly every text fell on one side, so both outcomes must occur
  // more than 10000 times in the 100000 texts. Changing the ranges above can trip these checks
  // without any change in the parser.
  EXPECT_GT(accepted, 10000u);
  EXPECT_GT(refused, 10000u);
}

// With an indicator the sign comes from the second cell, so an amount that already carries a minus
// is ambiguous. With separate debit and credit cells the debit is negated; zeros on both sides or
// two empty cells are ambiguous, while a zero credit beside an empty debit is a plain 0.
TEST(RowAmountTest, SignModes) {
  SourceMapping indicator = new_csv_mapping("utf-8", U';', "d", "v", "r");
  // The text for a positive amount comes before the one for a negative amount: "C" keeps the
  // amount and "D" negates it. The match is exact, so "d" is neither of them.
  indicator.money_sign = IndicatorMoney{"dc", "C", "D"};
  SourceMapping debit_credit = new_csv_mapping("utf-8", U';', "d", "v", "r");
  debit_credit.money_sign = DebitCreditMoney{"deb", "cred"};
  // These are positions in the row's cells, in the order amount, indicator, debit, credit. A
  // position without a value means the column was not found, which is how the row "indicator
  // column missing" gets its MISSING_REQUIRED_FIELD.
  const ResolvedColumns two{0, 1, std::nullopt, std::nullopt};
  const ResolvedColumns dc{std::nullopt, std::nullopt, 0, 1};
  struct Row {
    const char* name;
    const SourceMapping* mapping;
    ResolvedColumns columns;
    std::vector<std::string_view> cells;
    std::string expected;  // cents or a code
  };
  const std::vector<Row> rows = {
      {"indicator negative", &indicator, two, {"10,00", "D"}, "-1000"},
      {"indicator positive", &indicator, two, {"10,00", "C"}, "1000"},
      {"indicator case counts", &indicator, two, {"10,00", "d"}, "AMBIGUOUS_SIGN"},
      {"indicator with signed amount", &indicator, two, {"-10,00", "C"}, "AMBIGUOUS_SIGN"},
      {"indicator bad amount", &indicator, two, {"x", "C"}, "INVALID_MONEY"},
      {"indicator column missing", &indicator, ResolvedColumns{0, std::nullopt, {}, {}}, {"10,00"}, "MISSING_REQUIRED_FIELD"},
      {"debit", &debit_credit, dc, {"10,00", ""}, "-1000"},
      {"credit", &debit_credit, dc, {"", "2,50"}, "250"},
      {"both zero", &debit_credit, dc, {"0,00", "0,00"}, "AMBIGUOUS_SIGN"},
      {"both empty", &debit_credit, dc, {"", ""}, "AMBIGUOUS_SIGN"},
      {"negative debit", &debit_credit, dc, {"-1,00", ""}, "AMBIGUOUS_SIGN"},
      {"bad credit", &debit_credit, dc, {"", "1.0"}, "INVALID_MONEY"},
      {"zero credit", &debit_credit, dc, {"", "0,00"}, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto amount = row_amount(row.cells, row.columns, *row.mapping);
    // Success and refusal are turned into one text so that a single expected column serves both.
    // An amount is digits with an optional minus and a refusal is an upper-case code, so one
    // cannot pass for the other.
    EXPECT_EQ(amount ? format_cents(*amount) : std::string(to_text(amount.error())), row.expected);
  }
}

// The slash format puts the day first and wants two digits for day and month, four for the year, a
// date that exists and nothing after it. A leap day passes in 2024 and fails in 2023. Under both
// Excel formats the text "45000" is refused, so this function does not turn serial day numbers
// into dates.
TEST(DateCellTest, Formats) {
  EXPECT_EQ(parse_cell_date("05/03/2024", DateFormat::DmySlash), "2024-03-05");
  for (const char* bad : {"5/3/2024", "05-03-2024", "31/02/2024", "05/03/2024/", "2024-03-05", "05/03/20245"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_cell_date(bad, DateFormat::DmySlash), std::nullopt);
  }
  EXPECT_EQ(parse_cell_date("2024-02-29", DateFormat::IsoDate), "2024-02-29");
  EXPECT_EQ(parse_cell_date("2023-02-29", DateFormat::IsoDate), std::nullopt);
  EXPECT_EQ(parse_cell_date("45000", DateFormat::Excel1900), std::nullopt);
  EXPECT_EQ(parse_cell_date("45000", DateFormat::Excel1904), std::nullopt);
}

TEST(TextCellTest, ReferenceAndDescription) {
  // An empty cell is a success that holds no reference, not an error, which is why value() can be
  // called here and gives nullopt.
  EXPECT_EQ(reference_cell("").value(), std::nullopt);
  EXPECT_EQ(reference_cell(std::string(512, 'r')).value(), std::string(512, 'r'));
  // A reference that is too long is refused whole, unlike a description, which is cut to 512
  // bytes.
  EXPECT_EQ(to_text(reference_cell(std::string(513, 'r')).error()), "INVALID_REFERENCE");
  EXPECT_EQ(to_text(reference_cell("a\tb").error()), "INVALID_REFERENCE");
  EXPECT_EQ(reference_cell(" NF 1 ").value(), " NF 1 ");  // kept as written

  // Runs of spaces and control characters fold into one space and both ends are trimmed, so a
  // blank text leaves nothing and gives nullopt.
  EXPECT_EQ(normalize_description(" \t  "), std::nullopt);
  EXPECT_EQ(normalize_description("  a \t\n b  "), "a b");
  // The literals are split because a hex escape swallows every hex digit that follows it: written
  // in one piece, "\x7fb" would be a single escape and not a DEL followed by b.
  EXPECT_EQ(normalize_description("a\x7f" "b\xc2\xa0" "c"), "a b\xc2\xa0" "c");  // U+00A0 is kept
  // The cut comes before a character that would pass 512 bytes, with the space before it.
  EXPECT_EQ(normalize_description(std::string(511, 'x') + " y"), std::string(511, 'x'));
  // After 511 bytes there is room for one more, and this character needs two, so it is dropped
  // whole and not split. After 510 bytes it ends exactly at 512 and stays.
  EXPECT_EQ(normalize_description(std::string(511, 'x') + "\xc3\xa7"), std::string(511, 'x'));
  EXPECT_EQ(normalize_description(std::string(510, 'x') + "\xc3\xa7"), std::string(510, 'x') + "\xc3\xa7");
}

TEST(TextCellTest, DescriptionShortcutsAnswerLikeTheFolding) {
  // Texts over separators, kept bytes, whole characters and lone lead bytes of 2 to 4 byte
  // characters (each a character of one byte), at every length near the cut.
  const std::vector<std::string> fragments = {"a", "Z", " ", "  ", "\t", "\n", std::string(1, '\0'), "\x7F", "\xC3\xA7",
                                              "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2", "\xF0", "\x80"};
  std::vector<std::string> texts = {"", " ", "a", "a b", " a", "a ", "a  b", "\xC3 ", "a\xC3 b", "a\xF0  b"};
  for (const std::size_t size : {505, 506, 507, 508, 509, 510, 511, 512, 513, 514}) {
    for (const char* tail : {"", "\xC3", "\xE2", "\xF0", " \xF0", "\xC3\xA7", "\xF0\x9F\x98\x80"}) {
      // The filler shrinks by the length of the tail, so the text is exactly size bytes long. At
      // size 513 a two-byte tail starts at the last byte allowed and ends one past it, which is
      // the case where a cut could split a character.
      std::string text(size - std::string_view(tail).size(), 'x');
      text += tail;
      texts.push_back(text);
      // The second variant has a single space in the middle. Folding leaves such a space alone, so
      // the length at the cut stays the same.
      text[size / 2] = ' ';
      texts.push_back(text);
    }
  }
  std::mt19937 random(512);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Mostly short; one in eight runs to the cut and past it.
    const std::size_t parts = i % 8 == 0 ? 120 + random() % 60 : random() % 12;
    for (std::size_t n = 0; n < parts; ++n) {
      // Plain words with single spaces half the time, so that the copied path is well used.
      const std::size_t kinds = i % 2 == 0 ? 3 : fragments.size();
      text += fragments[random() % kinds];
    }
    texts.push_back(std::move(text));
  }
  int copied_whole = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::optional<std::string> folded = fold_description(text);
    // fold_description sets the answer here. normalize_description must return the same text, and
    // description_keeps_something must say whether there is one.
    EXPECT_EQ(normalize_description(text), folded);
    EXPECT_EQ(description_keeps_something(text), folded.has_value());
    // An optional without a value never equals a string, so this counts only the texts that
    // folding hands back unchanged.
    copied_whole += folded == text ? 1 : 0;
  }
  // The two bounds guard the mix of texts: more than 3000 must come back unchanged, and more than
  // 3000 must be changed or dropped. Otherwise one of the paths would hardly be compared.
  EXPECT_GT(copied_whole, 3000);
  EXPECT_LT(copied_whole, static_cast<int>(texts.size()) - 3000);
}

TEST(TextCellTest, DescriptionShortcutAnswersLikeTheFoldingForEveryByteAndNeighbour) {
  // The shortcut looks at eight bytes a step: every byte value at every position of texts
  // across three steps, and every pair of neighbouring bytes inside a step and across two.
  const auto agrees = [](const std::string& text) {
    const bool same = normalize_description(text) == fold_description(text);
    // ASSERT_TRUE needs a function that returns void, so the lambda reports the text with
    // EXPECT_TRUE and hands the result to its caller, which then stops at the first mismatch.
    EXPECT_TRUE(same) << ::testing::PrintToString(text);
    return same;
  };
  for (std::size_t length = 1; length <= 26; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (unsigned value = 0; value < 256; ++value) {
        std::string text(length, 'x');
        text[position] = static_cast<char>(value);
        ASSERT_TRUE(agrees(text));
        // The space needs a byte after it. At the end of the text it would be trimmed, and the
        // case would no longer be one of a single space between two bytes.
        if (position + 2 < length) {
          text[position + 1] = ' ';  // a byte next to a single space
          ASSERT_TRUE(agrees(text));
        }
      }
    }
  }
  for (const std::size_t position : {std::size_t{4}, std::size_t{8}}) {
    for (unsigned first = 0; first < 256; ++first) {
      for (unsigned second = 0; second < 256; ++second) {
        // At 19 bytes both positions leave an x on either side of the pair, so a space in the pair
        // is an inner one and is not trimmed as an end of the text. The loops make 2 * 256 * 256 =
        // 131072 texts.
        std::string text(19, 'x');
        text[position] = static_cast<char>(first);
        text[position + 1] = static_cast<char>(second);
        ASSERT_TRUE(agrees(text));
      }
    }
  }
}

// make_component takes a positive amount and stores its negative as text, so 150 becomes "-150".
// Zero and negative amounts are refused for every kind tried here, a reversal included.
TEST(ComponentTest, AmountsAreStoredNegated) {
  const Ref origin{"src-1", "file-1", std::nullopt, 2};
  EXPECT_EQ(make_component(EntryComponentKind::Fee, 150, origin)->cents, "-150");
  EXPECT_EQ(to_text(make_component(EntryComponentKind::Fee, 0, origin).error()), "AMBIGUOUS_COMPONENT_SIGN");
  EXPECT_EQ(to_text(make_component(EntryComponentKind::Reversal, -5, origin).error()), "AMBIGUOUS_COMPONENT_SIGN");

  SourceMapping m = add_mapping_column(new_csv_mapping("utf-8", U';', "d", "v", "r"), EntryComponentKind::Fee, "tarifa", "csv");
  m = add_mapping_column(std::move(m), EntryComponentKind::Reversal, "estorno", "csv");
  // One cell index for each component column of the mapping, in the order in which the columns
  // were added: the fee is read from cell 3 and the reversal from cell 4.
  const std::vector<std::size_t> columns{3, 4};
  struct Row {
    std::vector<std::string_view> cells;
    std::string expected;
  };
  // An empty component cell is not taken as zero or skipped: it is INVALID_COMPONENT_MONEY. A
  // written "0,00" does parse and is refused only afterwards, for its sign. One bad cell refuses
  // the whole row even when the other cell is good.
  const std::vector<Row> rows = {
      {{"", "", "", "1,50", "0,25"}, "-150/-25"},
      {{"", "", "", "0,00", "0,25"}, "AMBIGUOUS_COMPONENT_SIGN"},
      {{"", "", "", "", "0,25"}, "INVALID_COMPONENT_MONEY"},
      {{"", "", "", "1,50", "x"}, "INVALID_COMPONENT_MONEY"},
  };
  for (const Row& row : rows) {
    auto got = collect_row_components(row.cells, columns, m, origin);
    std::string text = got ? (*got)[0].cents + "/" + (*got)[1].cents : std::string(to_text(got.error()));
    EXPECT_EQ(text, row.expected);
  }
}

TEST(WorkbookComponentTest, CellsByHeader) {
  SourceMapping m = add_mapping_column(new_xlsx_mapping("S", "d", "v", "r"), EntryComponentKind::Fee, "tarifa", "xlsx");
  // "r" has no header in this map and the components are still collected, so only the component's
  // own header has to be present for this step.
  const SheetHeaderMap headers{{"d", 0}, {"v", 1}, {"tarifa", 4}};
  const Ref origin{"src-1", "file-1", "S", 3};
  using Cells = std::vector<std::pair<std::uint32_t, WorkbookCell>>;
  // A workbook row is a list of column and cell pairs, so an absent cell is simply not in the
  // list. "tarifa" leads to column 4, and a cell in column 3 therefore counts as missing. The flag
  // decides whether the text may be read as a number: "1.5" without it is refused by type. The
  // number itself uses a dot, so "1,5" fails as money.
  EXPECT_EQ(collect_xlsx_components(Cells{{4, {"1.5", true}}}, headers, m, origin)->at(0).cents, "-150");
  EXPECT_EQ(to_text(collect_xlsx_components(Cells{{4, {"1.5", false}}}, headers, m, origin).error()), "UNSUPPORTED_XLSX_CELL_TYPE");
  EXPECT_EQ(to_text(collect_xlsx_components(Cells{{3, {"1.5", true}}}, headers, m, origin).error()), "MISSING_REQUIRED_FIELD");
  EXPECT_EQ(to_text(collect_xlsx_components(Cells{{4, {"1,5", true}}}, headers, m, origin).error()), "INVALID_COMPONENT_MONEY");
  EXPECT_EQ(to_text(collect_xlsx_components(Cells{{4, {"1.5", true}}}, SheetHeaderMap{{"d", 0}}, m, origin).error()),
            "MISSING_REQUIRED_FIELD");

  SourceMapping described = set_mapping_text(new_xlsx_mapping("S", "d", "v", "r"), "hist", "xlsx");
  const SheetHeaderMap sheet{{"hist", 7}, {"v", 2}, {"d", 2}, {"r", 5}};
  // The description column 7 is left out because a description is optional. "d" and "v" share
  // column 2 and fall together in the set, which leaves 2 and 5.
  EXPECT_EQ(required_column_set(mapping_headers(described), described, sheet), (std::set<std::uint32_t>{2, 5}));
  // Here the description uses the same header as the reference. Column 5 must stay required, since
  // leaving out the description must not take the reference with it.
  SourceMapping same = set_mapping_text(new_xlsx_mapping("S", "d", "v", "r"), "r", "xlsx");
  EXPECT_EQ(required_column_set(mapping_headers(same), same, sheet), (std::set<std::uint32_t>{2, 5}));
}

TEST(BuildEntryTest, IdentifiersAreStableAndCoverTheirInputs) {
  const SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  const ImportSourceContext source = testing::source_context();
  const Ref origin{"src-1", "file-1", std::nullopt, 2};
  const std::string digest(64, 'a');
  auto build = [&](std::string_view sha, const SourceMapping& m, const ImportSourceContext& s, const Ref& o,
                   std::optional<std::string_view> description) {
    auto entry = build_entry(sha, m, s, o, "2024-03-05", 123456, std::string("NF-1"), description, {});
    EXPECT_TRUE(entry.has_value());
    // A refused build has already failed the expectation above; the empty Entry only lets the
    // lambda return something, as it cannot use ASSERT.
    return entry.value_or(contracts::Entry{});
  };
  const contracts::Entry base = build(digest, mapping, source, origin, std::nullopt);
  // "entry:" is 6 characters and a SHA-256 in hex is 64, which makes 70.
  EXPECT_EQ(base.id.size(), 70u);
  EXPECT_TRUE(base.id.starts_with("entry:"));
  EXPECT_EQ(base.cents, "123456");
  // The description is not part of the identifier: adding one leaves the id as it was, although
  // the entry carries the normalized text.
  EXPECT_EQ(build(digest, mapping, source, origin, "  outra  descrição ").id, base.id);
  EXPECT_EQ(build(digest, mapping, source, origin, "  outra  descrição ").description, "outra descrição");

  ImportSourceContext other_file = source;
  other_file.file_id = "file-2";
  Ref other_row = origin;
  other_row.row = 3;
  // Only the delimiter differs from the base mapping. It reaches the identifier through the layout
  // fingerprint, so the same row read under another layout gets another id.
  const SourceMapping other_mapping = new_csv_mapping("utf-8", U',', "data", "valor", "documento");
  EXPECT_NE(build(std::string(64, 'b'), mapping, source, origin, std::nullopt).id, base.id);
  EXPECT_NE(build(digest, other_mapping, source, origin, std::nullopt).id, base.id);
  EXPECT_NE(build(digest, mapping, other_file, origin, std::nullopt).id, base.id);
  EXPECT_NE(build(digest, mapping, source, other_row, std::nullopt).id, base.id);
}

// The identifier preimage written out independently: each field is its length in bytes as a 64-bit
// little-endian number, then its bytes.
std::string preimage(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view field : fields) {
    const std::uint64_t n = field.size();
    // The lowest byte goes first, so "erp" is written as 3, seven zero bytes, then its letters.
    // The lengths keep the borders between fields apart: "ab", "c" and "a", "bc" give different
    // bytes. An empty field still adds its eight zero bytes and so keeps its place.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(field);
  }
  return out;
}

TEST(BuildEntryTest, TheDocumentedMappingPinsItsFingerprintAndIdentifier) {
  const SourceMapping mapping = new_csv_mapping("UTF-8", U';', "data", "valor", "documento");
  // These literals catch what a recomputed expectation would miss: the next test hashes with the
  // project's own sha256_hex and takes the fingerprint from the mapping, so a change in either
  // would move both of its sides together. A failure here means that identifiers made before no
  // longer match.
  EXPECT_EQ(mapping.layout_fingerprint, "sha256:edfaa82e5c2e01736ba121a657ad952c8f90bad59cc72b7b273b7926840d9c96");
  auto entry = build_entry(std::string(64, 'a'), mapping, testing::source_context(), Ref{"src-1", "file-1", std::nullopt, 2},
                           "2024-03-05", 123456, std::string("NF-1"), std::nullopt, {});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->id, "entry:cc732b65bef46aca0c68b4a5d2737c189b8e204aad30b3a97a68a66f8845a3a8");
}

TEST(BuildEntryTest, IdentifierPreimages) {
  const SourceMapping mapping = new_csv_mapping("UTF-8", U';', "data", "valor", "documento");
  const std::string fp = mapping.layout_fingerprint;
  const std::string sha(64, 'a');
  const std::string other_sha(64, '0');
  const Ref plain{"src-1", "file-1", std::nullopt, 2};
  // The row number is the largest that 32 bits can hold, so the preimage shows it written out in
  // full and unsigned.
  const Ref in_sheet{"src-1", "file-1", "Extrato", 4294967295u};
  using contracts::EntryComponent;
  using contracts::SourceRole;
  struct Row {
    const char* name;
    std::string digest;
    SourceRole role;
    Ref origin;
    contracts::Cents cents;
    std::optional<std::string> reference;
    std::vector<EntryComponent> components;
    std::string expected;  // the preimage
  };
  // An absent sheet or reference becomes an empty field and is not left out, so the base is
  // fourteen fields in every row. Each component then adds its kind, cents, source, file, sheet
  // and row, which makes 14 + 2 * 6 = 26 fields in the last case.
  const std::vector<Row> rows = {
      {"the fourteen fields in order", sha, SourceRole::Erp, plain, 123456, "NF-1", {},
       preimage({"c2-entry-v1", sha, fp, "src-1", "file-1", "12ABC345", "12ABC34501DE35", "acct-1", "erp", "", "2",
                 "2024-03-05", "123456", "NF-1"})},
      {"a sheet, the largest row, no reference, a negative amount", other_sha, SourceRole::Bank, in_sheet, -1000,
       std::nullopt, {},
       preimage({"c2-entry-v1", other_sha, fp, "src-1", "file-1", "12ABC345", "12ABC34501DE35", "acct-1", "bank",
                 "Extrato", "4294967295", "2024-03-05", "-1000", ""})},
      {"zero cents, another role", sha, SourceRole::Settlement, plain, 0, "0",
       {},
       preimage({"c2-entry-v1", sha, fp, "src-1", "file-1", "12ABC345", "12ABC34501DE35", "acct-1", "settlement", "",
                 "2", "2024-03-05", "0", "0"})},
      {"six fields per component, in list order", sha, SourceRole::Sales, plain, 5000, std::nullopt,
       {EntryComponent{EntryComponentKind::Fee, "-150", plain},
        EntryComponent{EntryComponentKind::Reversal, "-200", Ref{"src-1", "file-1", "S", 7}}},
       preimage({"c2-entry-v1", sha, fp, "src-1", "file-1", "12ABC345", "12ABC34501DE35", "acct-1", "sales", "", "2",
                 "2024-03-05", "5000", "", "fee", "-150", "src-1", "file-1", "", "2", "reversal", "-200", "src-1",
                 "file-1", "S", "7"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = build_entry(row.digest, mapping, testing::source_context(row.role), row.origin, "2024-03-05",
                             row.cents, row.reference, std::nullopt, row.components);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->id, "entry:" + contracts::sha256_hex(row.expected));
  }
}

TEST(BuildEntryTest, RefusedByTheEntryCheck) {
  const SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  const Ref origin{"src-1", "file-1", std::nullopt, 2};
  // Each of the 65 components is well formed on its own, so it is their number that gets the entry
  // refused.
  const std::vector<contracts::EntryComponent> many(65, contracts::EntryComponent{EntryComponentKind::Fee, "-1", origin});
  auto too_many = build_entry(std::string(64, 'a'), mapping, testing::source_context(contracts::SourceRole::Sales),
                              origin, "2024-03-05", 1, std::nullopt, std::nullopt, many);
  EXPECT_EQ(too_many.error(), contracts::ContractError::InvalidContract);
  // The date has the right shape but does not exist, and build_entry reports it with an error of
  // its own, InvalidDate, not as InvalidContract.
  auto bad_date = build_entry(std::string(64, 'a'), mapping, testing::source_context(), origin, "2024-02-30", 1,
                              std::nullopt, std::nullopt, {});
  EXPECT_EQ(bad_date.error(), contracts::ContractError::InvalidDate);
}

}  // namespace
}  // namespace ledgrove::engine
