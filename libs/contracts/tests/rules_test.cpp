/*
 * Pins the behaviour of the contract rules: money texts, decimal amounts, dates and windows, text
 * formats, JSON value checks and the mapping of reader failures to error codes. Tests are mainly
 * tables of rows that pair an input with its expected value or error code, and a trace naming the
 * row is added to the failure messages. Outcomes of differing result types pass through one helper
 * that turns them into an optional code, so acceptance and refusal can be compared in a single
 * expression. Where a rule has several entry points, the same row is sent through each, so they
 * cannot drift apart unnoticed. The tests share constants and helpers but no mutable state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::contracts {

// Failure messages show the code's text instead of its byte.
static void PrintTo(ContractError code, std::ostream* os) { *os << to_text(code); }

namespace {

// The limits come from the type and the texts below are written out by hand, so a change in the
// width of Cents breaks the range tests. The digits are those of 2^127 - 1 and -2^127.
constexpr Cents kMax = std::numeric_limits<Cents>::max();
constexpr Cents kMin = std::numeric_limits<Cents>::min();
// The two magnitudes differ by one, ending in 727 and 728, so a parser that builds a positive
// number first and then negates it would lose the minimum.
constexpr std::string_view kMaxText = "170141183460469231731687303715884105727";
constexpr std::string_view kMinText = "-170141183460469231731687303715884105728";

// The outcome of a Status or Result as a code, nullopt meaning success.
template <class E>
std::optional<ContractError> code_of(const E& result) {
  // The test on the result comes first because error() is meaningful only on failure. Nothing here
  // touches the success value, which lets the same template serve Status, which carries none, as
  // well as Result.
  if (result) return std::nullopt;
  return result.error();
}

// The string constructor takes the count before the character. Swapping them would still compile,
// because both convert to each other: repeat('9', 60) would then give 57 copies of '<' in ASCII.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// --- money texts -----------------------------------------------------------------------------

TEST(ParseCentsTest, AcceptsCanonicalTextsAcrossTheWholeRange) {
  // The expected values are 128-bit numbers. Small ones can be plain literals, but the extremes
  // need the named constants, since C++ has no integer literal that wide; kMin + 1 covers the
  // negative number with the same digits as kMax.
  struct Row { std::string_view text; Cents expected; };
  const std::vector<Row> rows = {
      {"0", 0},
      {"15", 15},
      {"-15", -15},
      {"1000000007", 1000000007},
      {kMaxText, kMax},
      {kMinText, kMin},
      {"-170141183460469231731687303715884105727", kMin + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Result<Cents> got = parse_cents(row.text);
    // A fatal check guards the dereference below, as a failed result holds no value to read. It
    // also ends the test at that row, so later rows are not tried.
    ASSERT_TRUE(got.has_value());
    // EXPECT_TRUE sees just a boolean and cannot show the two amounts, so the trace text above is
    // what identifies a failing row.
    EXPECT_TRUE(*got == row.expected);
  }
}

// Two kinds of refusal are kept apart: InvalidMoney for a text that is not canonical, OutOfRange
// for a well-formed one that does not fit. The first two long numbers are kMax + 1 and kMin - 1.
// Leading zeros, a plus sign and "-0" count as malformed, so an amount has one spelling.
TEST(ParseCentsTest, RefusesMalformedAndOutOfRangeTexts) {
  // The text is an owning string because some rows are built from temporaries; a string_view to
  // those would dangle once the table is initialised.
  struct Row { std::string text; ContractError code; };
  const std::vector<Row> rows = {
      {"", ContractError::InvalidMoney},
      {"-", ContractError::InvalidMoney},
      {"-0", ContractError::InvalidMoney},
      {"-00", ContractError::InvalidMoney},
      {"00", ContractError::InvalidMoney},
      {"015", ContractError::InvalidMoney},
      {"+1", ContractError::InvalidMoney},
      {"1.5", ContractError::InvalidMoney},
      {"1,5", ContractError::InvalidMoney},
      {" 15", ContractError::InvalidMoney},
      {"15 ", ContractError::InvalidMoney},
      {"--1", ContractError::InvalidMoney},
      {"1-", ContractError::InvalidMoney},
      {"170141183460469231731687303715884105728", ContractError::OutOfRange},
      {"-170141183460469231731687303715884105729", ContractError::OutOfRange},
      {"1701411834604692317316873037158841057270", ContractError::OutOfRange},
      {"-" + repeat('9', 200), ContractError::OutOfRange},
      // The form is checked before the size: a bad byte after an overflowing prefix is still malformed.
      {repeat('9', 60) + "x", ContractError::InvalidMoney},
      {"0" + repeat('9', 60), ContractError::InvalidMoney},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The optional is compared with a bare code. An empty optional equals no code, so a text that
    // is wrongly accepted fails here too.
    EXPECT_EQ(code_of(parse_cents(row.text)), row.code);
  }
}

// Parsing and then formatting must return the identical text, which works because the accepted
// form has no alternative spellings.
TEST(FormatCentsTest, RoundTripsTheExtremesAndSmallValues) {
  const std::vector<std::string_view> texts = {"0", "7", "-7", "10", "-100", kMaxText, kMinText};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const Result<Cents> cents = parse_cents(text);
    ASSERT_TRUE(cents.has_value());
    EXPECT_EQ(format_cents(*cents), text);
  }
  // These two start from the numeric limits instead of parsed values, so the formatter is also
  // checked without the parser. The minimum is the delicate one: its magnitude, 2^127, has no
  // positive counterpart in Cents, so a plain negation would overflow.
  EXPECT_EQ(format_cents(kMin), kMinText);
  EXPECT_EQ(format_cents(kMax), kMaxText);
}

// The rows sit on both sides of each limit: kMax - 1 plus 1 still fits, kMax plus 1 does not.
// Adding kMax and kMin gives -1, showing that large operands alone are no reason to refuse.
TEST(AddCentsTest, ReportsOverflowAtBothEnds) {
  // An empty sum means that the addition must report MoneyOverflow.
  struct Row { const char* name; Cents a; Cents b; std::optional<Cents> sum; };
  const std::vector<Row> rows = {
      {"plain", 150, -275, Cents{-125}},
      {"reaches max", kMax - 1, 1, kMax},
      {"reaches min", kMin + 1, -1, kMin},
      {"extremes cancel", kMax, kMin, Cents{-1}},
      {"above max", kMax, 1, std::nullopt},
      {"below min", kMin, -1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<Cents> got = add_cents(row.a, row.b);
    if (row.sum) {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == *row.sum);
    } else {
      EXPECT_EQ(code_of(got), ContractError::MoneyOverflow);
    }
  }
}

// --- decimal amounts -----------------------------------------------------------------------

TEST(ParseDecimalAmountTest, NormalisesBrazilianAmounts) {
  // The result is in cents, so "1.234.567,89" becomes 123456789. This form is looser than the
  // canonical one: grouping dots are optional, leading zeros are dropped ("007,50" gives 750) and
  // "-0,00" is plain zero. The last two rows are kMax and kMin with separators added.
  struct Row { std::string_view text; Cents expected; };
  const std::vector<Row> rows = {
      {"1.234.567,89", 123456789},
      {"1234567,89", 123456789},
      {"007,50", 750},
      {"0,00", 0},
      {"-0,05", -5},
      {"-0,00", 0},
      {"000.000,01", 1},
      {"-12,34", -1234},
      {"1.701.411.834.604.692.317.316.873.037.158.841.057,27", kMax},
      {"-1.701.411.834.604.692.317.316.873.037.158.841.057,28", kMin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Result<Cents> got = parse_decimal_amount(row.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == row.expected);
  }
}

// Once dots appear, the first group has one to three digits and each later one exactly three, so
// "1234.567,89" and "1.2345,00" fail. The comma is required, with at least one digit before it and
// exactly two after. The last two rows, one cent beyond each limit, are well formed and therefore
// give OutOfRange.
TEST(ParseDecimalAmountTest, RefusesOtherShapes) {
  struct Row { std::string_view text; ContractError code; };
  const std::vector<Row> rows = {
      {"1.2345,00", ContractError::InvalidMoney},
      {"1234.567,89", ContractError::InvalidMoney},
      {".123,45", ContractError::InvalidMoney},
      {"1..234,45", ContractError::InvalidMoney},
      {"1.234.,45", ContractError::InvalidMoney},
      {"1.234,5", ContractError::InvalidMoney},
      {"1.234,567", ContractError::InvalidMoney},
      {"1,234,56", ContractError::InvalidMoney},
      {"+1,00", ContractError::InvalidMoney},
      {"--1,00", ContractError::InvalidMoney},
      {"1.234", ContractError::InvalidMoney},
      {"1 234,56", ContractError::InvalidMoney},
      {",50", ContractError::InvalidMoney},
      {"-,50", ContractError::InvalidMoney},
      {"1,5a", ContractError::InvalidMoney},
      {"", ContractError::InvalidMoney},
      {"-", ContractError::InvalidMoney},
      {"1701411834604692317316873037158841057,28", ContractError::OutOfRange},
      {"-1701411834604692317316873037158841057,29", ContractError::OutOfRange},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(code_of(parse_decimal_amount(row.text)), row.code);
  }
}

// --- dates and windows ---------------------------------------------------------------------

TEST(ParseDateTest, AcceptsRealDatesOnly) {
  // An empty expected date stands for InvalidDate. The shape is strict, with four, two and two
  // digits joined by hyphens and nothing after them; "+024-01-01" has the right length but a sign
  // where a digit belongs. Years run from 1 to 9999, and the century rule shows in 2000, which has
  // a 29 February, and 1900, which has not.
  struct Row { std::string_view text; std::optional<CalendarDate> expected; };
  const std::vector<Row> rows = {
      {"2024-02-29", CalendarDate{2024, 2, 29}},
      {"2000-02-29", CalendarDate{2000, 2, 29}},
      {"0001-01-01", CalendarDate{1, 1, 1}},
      {"9999-12-31", CalendarDate{9999, 12, 31}},
      {"2024-04-30", CalendarDate{2024, 4, 30}},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"+024-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Result<CalendarDate> got = parse_date(row.text);
    if (row.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.expected);
    } else {
      EXPECT_EQ(code_of(got), ContractError::InvalidDate);
    }
  }
}

// Day zero is 0001-01-01, so a value is the number of days elapsed since then. Year 1 has 365
// days, which puts its last day at 364 and the start of year 2 at 365.
TEST(DaysFromCivilTest, CountsFromTheFirstDayOfYearOne) {
  struct Row { CalendarDate date; std::int64_t days; };
  const std::vector<Row> rows = {
      {{1, 1, 1}, 0},
      {{1, 12, 31}, 364},
      {{2, 1, 1}, 365},
      {{5, 1, 1}, 4 * 365 + 1},  // year 4 is a leap year
      {{1970, 1, 1}, 719162},
      {{2000, 3, 1}, 730179},
      {{9999, 12, 31}, 3652058},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.days);
    EXPECT_EQ(days_from_civil(row.date), row.days);
  }
}

// Complements the fixed points above: those anchor the count at a few dates, while this shows that
// consecutive dates differ by exactly one.
TEST(DaysFromCivilTest, AdvancesByOneForEveryValidDate) {
  // Walks the whole range of the date rule, so no month boundary or leap rule can be off by one.
  std::int64_t expected = 0;
  for (unsigned year = 1; year <= 9999; ++year) {
    // The leap rule is written out here independently of the code under test. 2000 is divisible by
    // 400 and is leap; 1900 is divisible by 100 but not by 400 and is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned lengths[12] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day = 1; day <= lengths[month - 1]; ++day) {
        // The casts make the narrowing explicit, as a braced initialiser rejects it for
        // non-constant values. Nothing is lost: the largest year is 9999 and the largest month and
        // day are 12 and 31.
        const CalendarDate date{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                                static_cast<std::uint8_t>(day)};
        // The comparison is a plain if with a fatal failure, so the walk stops at the first wrong
        // date. A single shift would otherwise be reported again for the remaining dates, which
        // could be millions of messages.
        if (days_from_civil(date) != expected) {
          FAIL() << year << "-" << month << "-" << day << " gave " << days_from_civil(date) << ", expected "
                 << expected;
        }
        // Advanced after the comparison, so the first date is held against 0 and the last,
        // 9999-12-31, against 3652058.
        ++expected;
      }
    }
  }
}

// Both ends count towards the limit: 1 to 31 January is 31 days with a difference of 30, and one
// day more is refused. From 2024-02-15 to 2024-03-16 the difference is 14 + 16 = 30; without the
// leap day, 2023 reaches 17 March. Equal dates form a valid window of one day.
TEST(CheckWindowTest, AllowsAtMostThirtyOneDaysInOrder) {
  // An empty code means an accepted window. InvalidDate takes precedence over InvalidWindow, since
  // an order or a length exists only once both ends are real dates.
  struct Row { std::string_view from; std::string_view to; std::optional<ContractError> code; };
  const std::vector<Row> rows = {
      {"2024-01-01", "2024-01-31", std::nullopt},
      {"2024-01-01", "2024-02-01", ContractError::InvalidWindow},
      {"2024-02-15", "2024-03-16", std::nullopt},
      {"2024-02-15", "2024-03-17", ContractError::InvalidWindow},
      {"2023-02-15", "2023-03-17", std::nullopt},  // no leap day: still 30 days
      {"2024-01-02", "2024-01-01", ContractError::InvalidWindow},
      {"2024-05-05", "2024-05-05", std::nullopt},
      {"2023-12-15", "2024-01-14", std::nullopt},
      {"0001-01-01", "9999-12-31", ContractError::InvalidWindow},
      {"2024-1-01", "2024-13-01", ContractError::InvalidDate},  // the start is looked at first
      {"2024-1-01", "2023-01-01", ContractError::InvalidDate},
      {"2024-01-01", "2024-02-30", ContractError::InvalidDate},
  };
  for (const Row& row : rows) {
    // The views are copied into strings because operator+ for strings does not join a string_view
    // with a literal.
    SCOPED_TRACE(std::string(row.from) + " .. " + std::string(row.to));
    EXPECT_EQ(code_of(check_window(row.from, row.to)), row.code);
  }
}

// --- text rules ----------------------------------------------------------------------------

struct TextRow {
  // Owned for the same reason as in the money tables: several rows are concatenated on the spot.
  std::string text;
  bool accepted;
};

// Runs one table against both forms of a rule, the predicate on text and the check on a JSON
// value. Since C++17 noexcept is part of a function's type, so a predicate passed here has to be
// declared noexcept, or the call does not compile.
void expect_rule(bool (*rule)(std::string_view) noexcept, Status (*check)(const json::Value&),
                 const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.text);
    // Non-fatal on purpose of coverage: if the predicate disagrees with the row, the JSON form is
    // still tried and reported.
    EXPECT_EQ(rule(row.text), row.accepted);
    // The text is wrapped as a JSON string, so the kind matches and a refusal comes from the text
    // rule itself. Whatever the text lacks, the code is InvalidContract.
    EXPECT_EQ(code_of(check(json::Value(row.text))),
              row.accepted ? std::nullopt : std::optional(ContractError::InvalidContract));
  }
}

// The length limit is 128 bytes: one letter plus 127 passes, plus 128 fails. A letter or digit
// must come first, with ':', '-', '_' and '.' allowed after it, and non-ASCII bytes are refused.
// The reserved words match as whole texts and by exact case, so "Prototype", "constructors" and
// "a__proto__" pass.
TEST(IdentifierRuleTest, LettersDigitsAndFourPunctuationMarks) {
  expect_rule(is_identifier, check_identifier,
              {
                  {"a", true},
                  {"A1", true},
                  {"0", true},
                  {"e1:row-7_x.y", true},
                  {"Prototype", true},
                  {"constructors", true},
                  {"a__proto__", true},
                  {"a" + repeat('b', 127), true},
                  {"", false},
                  {"a" + repeat('b', 128), false},
                  {"-a", false},
                  {"_a", false},
                  {".a", false},
                  {":a", false},
                  {"a/b", false},
                  {"a b", false},
                  {"caf\xC3\xA9", false},
                  {"__proto__", false},
                  {"prototype", false},
                  {"constructor", false},
              });
}

// Lower case is refused, not converted, and the length is exact: seven and nine characters both
// fail.
TEST(RootRuleTest, EightUpperCaseLettersOrDigits) {
  expect_rule(is_root_code, check_root_code,
              {
                  {"ABCD1234", true},
                  {"12345678", true},
                  {"abcd1234", false},
                  {"ABCD123", false},
                  {"ABCD12345", false},
                  {"ABCD-234", false},
              });
}

TEST(Sha256RuleTest, SixtyFourLowerCaseHexDigits) {
  // The 16 distinct digits cover the whole hexadecimal alphabet, and 48 more characters bring the
  // length to 64.
  const std::string good = "0123456789abcdef" + repeat('a', 48);
  std::string upper = good;
  // Index 20 falls in the run of 'a', so the text still denotes the same number and differs in
  // letter case alone.
  upper[20] = 'A';
  std::string not_hex = good;
  // The last position is the one a loop ending too early would miss.
  not_hex[63] = 'g';
  expect_rule(is_sha256_hex, check_sha256_hex,
              {
                  {good, true},
                  {upper, false},
                  {not_hex, false},
                  {good.substr(0, 63), false},
                  {good + "0", false},
              });
}

// The limit is 64 bytes, one letter plus 63 digits. The plus sign is accepted inside the text but
// not at its start, and a slash or a space is refused.
TEST(EngineVersionRuleTest, AllowsPlusAmongTheMarks) {
  expect_rule(is_engine_version, check_engine_version,
              {
                  {"1.2.3+build:7_x", true},
                  {"v" + repeat('1', 63), true},
                  {"x-y", true},
                  {"", false},
                  {"+1.2", false},
                  {"1.2 3", false},
                  {"v" + repeat('1', 64), false},
                  {"1/2", false},
              });
}

// The establishment rule has no boolean form, so it gets its own table.
TEST(EstablishmentRuleTest, ChecksBothRegistrationCheckDigits) {
  // The accepted rows fit a modulus 11 sum in which a character counts as its ASCII code minus 48,
  // so 'A' is 17. For "12ABC34501DE" the weights 5,4,3,2,9,8,7,6,5,4,3,2 give 459, remainder 8,
  // and 11 - 8 = 3. With that 3 appended and a leading weight of 6, the sum is 424, remainder 6,
  // digit 5. Remainders 0 and 1 give 0. The two check positions take digits only, even where
  // letters are allowed before them.
  struct Row { std::string_view text; bool accepted; };
  const std::vector<Row> rows = {
      {"12ABC34501DE35", true},
      {"11222333000181", true},  // an all-digit number keeps its classic check digits
      {"00000000000000", true},
      {"12ABC34501D105", true},  // remainder 1 gives the check digit 0
      {"ABCDEFGH004000", true},  // remainder 1 for both digits
      {"ABCDEFGH003100", true},  // remainder 0 for both digits
      {"12ABC34501DE36", false},  // wrong second check digit
      {"12ABC34501DE45", false},  // wrong first check digit
      {"12abc34501de35", false},
      {"12ABC34501DE3A", false},
      {"12ABC34501DEA5", false},
      {"12ABC34501DE3", false},
      {"12ABC34501DE350", false},
      {"12ABC-4501DE35", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(code_of(check_establishment(row.text)),
              row.accepted ? std::nullopt : std::optional(ContractError::InvalidContract));
  }
}

// A character carries six bits, so two encode one byte with four bits left over, and three encode
// two bytes with two left over. Those must be zero: "QQ" ends in 010000 and passes, while "AB"
// ends in 000001 and "AI" in 001000. A length of 4n + 1 cannot hold whole bytes, which rules out
// "A" and "AAAAA". The 1025 row breaks that rule as well as the limit of 1024; 1028 has a valid
// shape and so tests the limit alone.
TEST(CursorRuleTest, UnpaddedUrlSafeBase64WithZeroTrailingBits) {
  struct Row { std::string text; bool accepted; };
  const std::vector<Row> rows = {
      {"AA", true},
      {"AAA", true},
      {"AAAA", true},
      {"QQ", true},
      {"QUE", true},
      {"-_-_", true},
      {"AAAA-w", true},
      {repeat('A', 1024), true},
      {"A", false},
      {"AAAAA", false},
      {"AB", false},
      {"AI", false},
      {"AAB", false},
      {"AA==", false},
      {"AA+/", false},
      {"", false},
      {repeat('A', 1025), false},
      {repeat('A', 1028), false},
  };
  for (const Row& row : rows) {
    // Long rows are traced by their length, to keep a thousand letters out of the message.
    SCOPED_TRACE(row.text.size() > 40 ? std::to_string(row.text.size()) + " bytes" : row.text);
    const std::optional<ContractError> expected =
        row.accepted ? std::nullopt : std::optional(ContractError::InvalidContract);
    // The plain text form and the JSON form must give the same outcome for a row.
    EXPECT_EQ(code_of(check_cursor(row.text)), expected);
    EXPECT_EQ(code_of(check_cursor_value(json::Value(row.text))), expected);
  }
}

// --- JSON values ---------------------------------------------------------------------------

TEST(JsonValueChecksTest, RefuseValuesOfAnotherKind) {
  // One value for each JSON kind other than string, which is the kind these checks read.
  const std::vector<std::pair<const char*, json::Value>> values = {
      {"null", json::Value()},
      {"boolean", json::Value(true)},
      {"number", json::Value::unsigned_integer(15)},
      {"array", json::Value(json::Array{json::Value("a")})},
      {"object", json::Value(json::Object{})},
  };
  using Check = Status (*)(const json::Value&);
  // The money check belongs here because a wrong kind gives InvalidContract, not a money code: the
  // value is refused before there is a text to parse.
  const std::vector<std::pair<const char*, Check>> checks = {
      {"identifier", check_identifier}, {"root", check_root_code},     {"sha256", check_sha256_hex},
      {"engine", check_engine_version}, {"cursor", check_cursor_value}, {"money", check_money_value},
  };
  for (const auto& [check_name, check] : checks) {
    for (const auto& [value_name, value] : values) {
      // Names both the check and the value, since either loop variable alone would leave the
      // failing pair unclear.
      SCOPED_TRACE(std::string(check_name) + " on " + value_name);
      EXPECT_EQ(code_of(check(value)), ContractError::InvalidContract);
    }
  }
}

// Once the value is a string, the parser's own code comes through unchanged, so "-0" stays
// InvalidMoney and kMax + 1 stays OutOfRange. The number 15 is refused although the string "15"
// passes.
TEST(CheckMoneyValueTest, PassesTheMoneyCodesThrough) {
  struct Row { const char* name; json::Value value; std::optional<ContractError> code; };
  const std::vector<Row> rows = {
      {"string 15", json::Value("15"), std::nullopt},
      {"number 15", json::Value::unsigned_integer(15), ContractError::InvalidContract},
      {"string -0", json::Value("-0"), ContractError::InvalidMoney},
      {"string above max", json::Value("170141183460469231731687303715884105728"), ContractError::OutOfRange},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(check_money_value(row.value)), row.code);
  }
}

TEST(SafeIntegerRuleTest, TakesEveryNumberFormByOneRule) {
  // For accepted rows the code is left as {} and never compared, because the branch below looks at
  // the result first.
  struct Row { const char* name; json::Value value; std::optional<std::uint64_t> result; ContractError code; };
  const double inf = std::numeric_limits<double>::infinity();
  // The largest accepted value is 2^53 - 1, whether held as an integer or a double. Whole doubles
  // count as integers, and -0.0 reads as 0. Sign and wholeness weigh more than size: -1e300 is
  // InvalidContract, while the whole number 1e300 is OutOfRange. The 2^64 row matters because
  // converting such a double to a 64-bit integer is undefined, so the range has to be settled
  // before any conversion.
  const std::vector<Row> rows = {
      {"0", json::Value::unsigned_integer(0), 0, {}},
      {"max safe", json::Value::unsigned_integer(9007199254740991ULL), 9007199254740991ULL, {}},
      {"7.0", json::Value::floating(7.0), 7, {}},
      {"20e-1", json::Value::floating(2.0), 2, {}},
      {"-0.0", json::Value::floating(-0.0), 0, {}},
      {"max safe as double", json::Value::floating(9007199254740991.0), 9007199254740991ULL, {}},
      {"2^53", json::Value::unsigned_integer(9007199254740992ULL), std::nullopt, ContractError::OutOfRange},
      {"2^53 as double", json::Value::floating(9007199254740992.0), std::nullopt, ContractError::OutOfRange},
      {"2^64 in digits", json::Value::floating(18446744073709551616.0), std::nullopt, ContractError::OutOfRange},
      {"u64 max", json::Value::unsigned_integer(18446744073709551615ULL), std::nullopt, ContractError::OutOfRange},
      {"1e300", json::Value::floating(1e300), std::nullopt, ContractError::OutOfRange},
      {"-1", json::Value::integer(-1), std::nullopt, ContractError::InvalidContract},
      {"i64 min", json::Value::integer(std::numeric_limits<std::int64_t>::min()), std::nullopt,
       ContractError::InvalidContract},
      {"-1.5", json::Value::floating(-1.5), std::nullopt, ContractError::InvalidContract},
      {"-1e300", json::Value::floating(-1e300), std::nullopt, ContractError::InvalidContract},
      {"0.5", json::Value::floating(0.5), std::nullopt, ContractError::InvalidContract},
      {"1.5", json::Value::floating(1.5), std::nullopt, ContractError::InvalidContract},
      {"5e-324", json::Value::floating(5e-324), std::nullopt, ContractError::InvalidContract},
      {"infinity", json::Value::floating(inf), std::nullopt, ContractError::InvalidContract},
      {"nan", json::Value::floating(std::nan("")), std::nullopt, ContractError::InvalidContract},
      {"string 7", json::Value("7"), std::nullopt, ContractError::InvalidContract},
      {"null", json::Value(), std::nullopt, ContractError::InvalidContract},
      {"boolean", json::Value(true), std::nullopt, ContractError::InvalidContract},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same value goes through the reader that returns a code and the one that returns a reader
    // failure; the check without a value follows in both branches.
    const Result<std::uint64_t> read = read_safe_integer(row.value);
    const ReadResult<std::uint64_t> member = read_contract_integer(row.value);
    if (row.result) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *row.result);
      EXPECT_TRUE(check_safe_integer_value(row.value).has_value());
      ASSERT_TRUE(member.has_value());
      EXPECT_EQ(*member, *row.result);
    } else {
      EXPECT_EQ(code_of(read), row.code);
      EXPECT_EQ(code_of(check_safe_integer_value(row.value)), row.code);
      ASSERT_FALSE(member.has_value());
      // The reader failure carries the code as text in its description, which is how the reason
      // survives the change of error type.
      EXPECT_EQ(member.error().description, to_text(row.code));
    }
  }
}

// The limit is 2^32 - 1 = 4294967295, also when given as a double. One more is still a safe
// integer but does not fit, and 2^53 exceeds both limits; the two report the same OUT_OF_RANGE
// text.
TEST(ReadContractU32Test, ReadsUpToTheThirtyTwoBitLimit) {
  // The failure text is empty for accepted rows, where it is not read.
  struct Row { const char* name; json::Value value; std::optional<std::uint32_t> result; std::string_view failure; };
  const std::vector<Row> rows = {
      {"0", json::Value::unsigned_integer(0), 0u, ""},
      {"u32 max", json::Value::unsigned_integer(4294967295ULL), 4294967295u, ""},
      {"u32 max as double", json::Value::floating(4294967295.0), 4294967295u, ""},
      {"u32 max + 1", json::Value::unsigned_integer(4294967296ULL), std::nullopt, "OUT_OF_RANGE"},
      {"above safe", json::Value::unsigned_integer(9007199254740992ULL), std::nullopt, "OUT_OF_RANGE"},
      {"-1", json::Value::integer(-1), std::nullopt, "INVALID_CONTRACT"},
      {"string", json::Value("1"), std::nullopt, "INVALID_CONTRACT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<std::uint32_t> got = read_contract_u32(row.value);
    if (row.result) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().description, row.failure);
    }
  }
}

// --- reader failure mapping ----------------------------------------------------------------

TEST(ReaderFailureCodeTest, OnlyAnUnknownFieldMentionMapsToUnknownField) {
  // The code column also drives the predicate: UnknownField means the phrase must be found. It may
  // stand anywhere in the description, but case and the single space must match, so "Unknown
  // field" and a doubled space do not count.
  struct Row { std::string_view description; ContractError code; };
  const std::vector<Row> rows = {
      {"unknown field", ContractError::UnknownField},
      {"unknown field `extra`, expected one of `id`, `role`", ContractError::UnknownField},
      {"at entries[3]: unknown field `x`", ContractError::UnknownField},
      {"OUT_OF_RANGE", ContractError::InvalidContract},
      {"INVALID_CONTRACT", ContractError::InvalidContract},
      {"Unknown field `x`", ContractError::InvalidContract},
      {"unknown  field", ContractError::InvalidContract},
      {"unknown fiel", ContractError::InvalidContract},
      {"", ContractError::InvalidContract},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(mentions_unknown_field(row.description), row.code == ContractError::UnknownField);
    // The code names inside a description are not translated back: a text of "OUT_OF_RANGE" still
    // yields InvalidContract.
    EXPECT_EQ(reader_failure_code(ReaderFailure{std::string(row.description)}), row.code);
  }
}

// Joins the two steps with a real failure instead of a handwritten description. 4294967296 is
// refused with the text OUT_OF_RANGE, which does not mention an unknown field, so the mapping ends
// at InvalidContract and the range reason is not kept.
TEST(ReaderFailureCodeTest, AnOutOfRangeRowBecomesInvalidContract) {
  const ReadResult<std::uint32_t> row = read_contract_u32(json::Value::unsigned_integer(4294967296ULL));
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(reader_failure_code(row.error()), ContractError::InvalidContract);
}

}  // namespace
}  // namespace ledgrove::contracts
