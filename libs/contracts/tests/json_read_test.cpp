/*
 * Checks the JSON readers by feeding them small texts and comparing the value, or the failure's
 * message and position, with what is expected. Table rows go through a loop whose trace names the
 * row, so a failure points at its input. The strict and ordinary readers are held to the same
 * grammar and part ways on repeated member names, which the strict one refuses and the ordinary
 * one resolves to the last value. The ordered reader is tied back to the ordinary one by comparing
 * their canonical output. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::contracts::json {
namespace {

// Writes all the openers and then all the closers, with nothing between them: depth 3 with
// brackets gives "[[[]]]". That is valid JSON for arrays, but an object opener ending in a colon
// still needs an innermost value put in.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// `depth` objects, each the only member of its parent; the innermost is empty.
std::string nested_objects(std::size_t depth) {
  // The opener {"a": is five bytes long, so (depth - 1) * 5 is the offset just after the last
  // opener. For depth 2, nested gives {"a":} and the insertion at 5 makes {"a":{}}. Depth must be
  // at least 1, because depth - 1 is unsigned and would wrap at 0.
  return nested(depth - 1, "{\"a\":", "}").insert((depth - 1) * 5, "{}");
}

TEST(JsonReadTest, AcceptsOneValueWithSurroundingWhitespace) {
  struct Row { std::string_view name; std::string_view text; Value expected; };
  const std::vector<Row> rows = {
      {"object then CR LF", "{\"a\":1}\r\n", Value(Object{{"a", Value::unsigned_integer(1)}})},
      {"empty object then CR", "{}\r", Value(Object{})},
      {"empty array then LF", "[]\n", Value(Array{})},
      {"empty array then spaces", "[]   ", Value(Array{})},
      {"tabs and spaces around", " \t[ true , false , null ]\t ", Value(Array{Value(true), Value(false), Value()})},
      {"bare string", "\"x\"", Value("x")},
      {"bare number", "0", Value::unsigned_integer(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = read_strict_json(row.text);
    // The assertion leaves the test at the first refused row, so the dereference below is reached
    // only when there is a value.
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value, row.expected);
  }
}

TEST(JsonReadTest, RefusesMalformedDocuments) {
  struct Row { std::string_view name; std::string_view text; };
  // No row repeats a member name, so each refusal has to come from the grammar and not from the
  // rule on duplicates. That is why both readers must fail on the same texts.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"whitespace only", " \t\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"form feed is not whitespace", "\f{}"},
      {"object then letter", "{} x"},
      {"two objects", "{}{}"},
      {"two values on one line", "1 2"},
      {"value then comma", "{\"a\":1},"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", "{\"a\":1,}"},
      {"missing comma", "[1 2]"},
      {"missing colon", "{\"a\" 1}"},
      {"key not a string", "{1:2}"},
      {"unquoted key", "{a:1}"},
      {"unclosed array", "[1"},
      {"unclosed object", "{\"a\":1"},
      {"misspelt literal", "tru"},
      {"capital literal", "True"},
      {"literal with suffix", "nullx"},
      {"single quotes", "'a'"},
      {"leading plus", "+1"},
      {"leading zero", "01"},
      {"negative leading zero", "-01"},
      {"bare minus", "-"},
      {"minus without digit", "-a"},
      {"bare dot", ".5"},
      {"no digit after dot", "1."},
      {"no digit in exponent", "1e"},
      {"exponent sign only", "1e+"},
      {"hexadecimal", "0x10"},
      {"infinity word", "Infinity"},
      {"nan word", "NaN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(read_strict_json(row.text).has_value());
    EXPECT_FALSE(read_json(row.text).has_value());
  }
}

TEST(JsonReadTest, NumbersKeepTheKindTheyWereWrittenIn) {
  struct Row { std::string_view text; Kind kind; Value expected; };
  // The integer rows sit on the edges of the 64-bit types: 18446744073709551615 is the largest
  // unsigned value and one more becomes a double, just as one below INT64_MIN does. A dot or an
  // exponent makes a double even when the value is whole, and "-0" is a double because an integer
  // has no negative zero. Values too small for a double, such as 1e-400, are accepted as zero,
  // whereas values too large are refused in the next test.
  const std::vector<Row> rows = {
      {"0", Kind::Unsigned, Value::unsigned_integer(0)},
      {"18446744073709551615", Kind::Unsigned, Value::unsigned_integer(18446744073709551615ULL)},
      {"18446744073709551616", Kind::Double, Value::floating(18446744073709551616.0)},
      {"-3", Kind::Negative, Value::integer(-3)},
      {"-9223372036854775808", Kind::Negative, Value::integer(INT64_MIN)},
      {"-9223372036854775809", Kind::Double, Value::floating(-9223372036854775809.0)},
      {"1.5", Kind::Double, Value::floating(1.5)},
      {"1.0", Kind::Double, Value::floating(1.0)},
      {"1e0", Kind::Double, Value::floating(1.0)},
      {"1E+2", Kind::Double, Value::floating(100.0)},
      {"25e-1", Kind::Double, Value::floating(2.5)},
      {"-0", Kind::Double, Value::floating(-0.0)},
      {"1e-400", Kind::Double, Value::floating(0.0)},
      {"0.0000000000000000000000000000001e-300", Kind::Double, Value::floating(0.0)},
      {"1e308", Kind::Double, Value::floating(1e308)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto value = read_strict_json(row.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(value->kind(), row.kind);
    EXPECT_EQ(*value, row.expected);
  }
  // Minus zero keeps its sign; 1 and 1.0 are different values.
  EXPECT_TRUE(std::signbit(*read_strict_json("-0")->if_double()));
  // The sign must also survive when the number underflows to zero. An ordinary double comparison
  // treats 0.0 and -0.0 as equal, so the sign bit is read directly.
  EXPECT_TRUE(std::signbit(*read_strict_json("-1e-400")->if_double()));
  EXPECT_NE(*read_strict_json("1.0"), Value::unsigned_integer(1));
}

TEST(JsonReadTest, NumbersBeyondTheDoubleRangeFail) {
  const std::string many_digits(400, '9');
  // The largest double is about 1.797e308, so 1.8e308 lies just past it. The 400 nines overflow
  // through digits alone, with no exponent, and the last row's exponent is itself too long for a
  // 64-bit integer.
  const std::vector<std::string> rows = {"1e400", "-1e400", "1.8e308", many_digits, "-" + many_digits,
                                         "1e99999999999999999999999999"};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    auto value = read_strict_json(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "JSON number out of range");
    EXPECT_FALSE(parse_strict_reply(text).has_value());
  }
}

TEST(JsonReadTest, DecodesStringsAndEscapes) {
  struct Row { std::string_view name; std::string_view text; std::string_view expected; };
  // The raw literals pass backslashes through to the reader, which has to do the decoding. The
  // pair d83d de00 combines to U+1F600, that is 0x10000 + (0x3D << 10) + 0x200, written as F0 9F
  // 98 80. The escaped NUL row gives its length of 3 because a plain literal would end at the NUL,
  // and F4 8F BF BF is U+10FFFF, the highest code point.
  const std::vector<Row> rows = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e7\u00C7")", "\xC3\xA7\xC3\x87"},
      {"escaped NUL", R"("a\u0000b")", std::string_view("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"raw UTF-8 kept", "\"\xC3\xA7\xE2\x82\xAC\xF4\x8F\xBF\xBF\"", "\xC3\xA7\xE2\x82\xAC\xF4\x8F\xBF\xBF"},
      {"DEL kept", "\"\x7F\"", "\x7F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = read_strict_json(row.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    ASSERT_TRUE(value->is_string());
    EXPECT_EQ(*value->if_string(), row.expected);
  }
}

TEST(JsonReadTest, RefusesBadStrings) {
  struct Row { std::string_view name; std::string_view text; };
  // The raw NUL row needs its explicit length of 5: without it the view would stop at the NUL and
  // the row would only test an unterminated string. The overlong rows encode a slash in more bytes
  // than it needs, ED A0 80 would decode to the surrogate U+D800, and F4 90 80 80 to U+110000, one
  // past the last code point.
  const std::vector<Row> rows = {
      {"raw tab", "\"a\tb\""},
      {"raw line feed", "\"a\nb\""},
      {"raw NUL", std::string_view("\"a\0b\"", 5)},
      {"unknown escape", R"("\x41")"},
      {"short unicode escape", R"("\u12")"},
      {"non-hex unicode escape", R"("\u12G4")"},
      {"lone high surrogate", R"("\ud83d")"},
      {"high surrogate then text", R"("\ud83dx")"},
      {"high surrogate then non-surrogate", R"("\ud83d\u0041")"},
      {"lone low surrogate", R"("\ude00")"},
      {"unterminated", "\"abc"},
      {"continuation byte alone", "\"\x80\""},
      {"overlong slash", "\"\xC0\xAF\""},
      {"overlong three-byte", "\"\xE0\x80\xAF\""},
      {"overlong four-byte", "\"\xF0\x80\x80\xAF\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"F5 lead byte", "\"\xF5\x80\x80\x80\""},
      {"truncated sequence", "\"\xE2\x82\""},
      {"truncated at end", "\"\xE2\x82"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(read_strict_json(row.text).has_value());
    EXPECT_FALSE(read_json(row.text).has_value());
  }
}

TEST(JsonReadTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string mixed_ok;
  std::string mixed_deep;
  // With 127 levels the innermost index is 126, which is even and so an array, and "[]" is
  // complete as it stands. The 128-level text swaps the parity so that its innermost index, 127,
  // is an array too. An innermost object would lack its value and fail for the wrong reason.
  for (std::size_t i = 0; i < 127; ++i) mixed_ok += i % 2 == 0 ? "[" : "{\"k\":";
  // Closers go in reverse order of the openers. The condition tests i before decrementing it, so
  // the body sees 126 down to 0 and never a wrapped index.
  for (std::size_t i = 127; i-- > 0;) mixed_ok += i % 2 == 0 ? "]" : "}";
  for (std::size_t i = 0; i < 128; ++i) mixed_deep += i % 2 == 0 ? "{\"k\":" : "[";
  for (std::size_t i = 128; i-- > 0;) mixed_deep += i % 2 == 0 ? "}" : "]";
  struct Row { std::string_view name; std::string text; bool ok; };
  // The siblings row opens 253 arrays but is never deeper than 127, so the depth has to fall again
  // when a container closes. The last row is never closed, yet must report the nesting limit,
  // which means the reader has to stop there before it reaches the end of the text.
  const std::vector<Row> rows = {
      {"127 arrays", nested(127, "[", "]"), true},
      {"128 arrays", nested(128, "[", "]"), false},
      {"127 objects", nested_objects(127), true},
      {"128 objects", nested_objects(128), false},
      {"127 mixed", mixed_ok, true},
      {"128 mixed", mixed_deep, false},
      {"siblings do not add up", "[" + nested(126, "[", "]") + "," + nested(126, "[", "]") + "]", true},
      {"far too deep", std::string(200000, '['), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (DuplicateKeys mode : {DuplicateKeys::KeepLast, DuplicateKeys::Refuse}) {
      auto value = read_json(row.text, ReadOptions{mode});
      EXPECT_EQ(value.has_value(), row.ok);
      // The message is read only when there is an error, since calling error() on a result that
      // holds a value is undefined.
      if (!row.ok && !value) {
        EXPECT_EQ(value.error().message, "JSON nesting exceeds the recursion limit");
      }
    }
  }
}

TEST(JsonReadTest, StrictModeRefusesRepeatedKeysAnywhere) {
  struct Row { std::string_view name; std::string_view text; bool duplicate; };
  const std::vector<Row> rows = {
      {"same key, equal values", R"({"a":1,"a":1})", true},
      {"second key escaped", R"({"a":1,"\u0061":2})", true},
      {"nested entry repeats cents", R"({"entry":{"cents":"1","id":"x","cents":"2"}})", true},
      {"deep inside an array", R"([[{"x":[{"k":1,"k":2}]}]])", true},
      {"letter case differs", R"({"a":1,"A":2})", false},
      {"same key in two elements", R"([{"a":1},{"a":2}])", false},
      {"same key in object and its child", R"({"a":{"a":1}})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto english = parse_strict_json(row.text);
    auto portuguese = parse_strict_reply(row.text);
    auto frame = read_strict_json(row.text);
    EXPECT_EQ(english.has_value(), !row.duplicate);
    EXPECT_EQ(portuguese.has_value(), !row.duplicate);
    EXPECT_EQ(frame.has_value(), !row.duplicate);
    if (row.duplicate && !english && !portuguese && !frame) {
      EXPECT_EQ(english.error().message, "duplicate JSON field");
      EXPECT_EQ(frame.error().message, "duplicate JSON field");
      EXPECT_EQ(portuguese.error().message, "chave duplicada");
    }
    // The ordinary reader accepts each row, repeated names included, which shows that the refusals
    // above come from the strict mode alone.
    EXPECT_TRUE(read_json(row.text).has_value());
  }
  auto two = parse_strict_reply(R"({"a":1,"A":2})");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->if_object()->size(), 2u);
}

TEST(JsonReadTest, OrdinaryModeKeepsTheLastValue) {
  auto value = read_json(R"({"a":1,"b":{"c":true,"c":false},"\u0061":"last"})");
  // The escaped name decodes to "a" and replaces the earlier number with a string, so the last
  // value wins even when its type differs. The inner object follows the same rule.
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(*value, Value(Object{{"a", Value("last")}, {"b", Value(Object{{"c", Value(false)}})}}));
}

TEST(JsonReadTest, CallerChosenTextsAreUsed) {
  ReadOptions options{DuplicateKeys::Refuse, "dup!", "inf!"};
  auto value = read_json(R"({"x":[],"x":[]})", options);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "dup!");
  // The Portuguese texts are byte for byte UTF-8.
  EXPECT_EQ(parse_strict_reply(R"({"k":0,"k":0})").error().message, "chave duplicada");
  EXPECT_EQ(ReadOptions{}.non_finite_message, "non-finite JSON number");
}

TEST(JsonReadTest, MembersComeBackInByteOrder) {
  auto value = read_strict_json(R"({"b":1,"a":2,"B":3,"\u00e9":4,"aa":5})");
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> names;
  for (const auto& [name, member] : *value->if_object()) names.push_back(name);
  // B is 0x42, before a at 0x61, and "a" precedes "aa" as its prefix. The accented name starts
  // with 0xC3 and comes last only because bytes compare as unsigned; as signed chars it would come
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "b", "\xC3\xA9"}));
}

TEST(JsonReadTest, OrderedReadingKeepsTheTextsMemberOrder) {
  struct Row { std::string_view name; std::string_view text; std::string_view written; };
  const std::vector<Row> rows = {
      {"flat", R"({"userId":"u","root":"R","role":"owner","expiresAt":1})",
       R"({"userId":"u","root":"R","role":"owner","expiresAt":1})"},
      {"nested in arrays and objects", R"({"b":[{"z":1,"a":2}],"a":{"y":null,"x":{}}})",
       R"({"b":[{"z":1,"a":2}],"a":{"y":null,"x":{}}})"},
      {"repeated name: first place, last value", R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {"spacing dropped", " { \"b\" : true ,\n\"a\":[ ] } ", R"({"b":true,"a":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = read_json_ordered(row.text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_TRUE(value->is_ordered_object());
    EXPECT_EQ(to_json(*value), row.written);
    // The ordinary reader sorts the same text; both readers agree on the canonical form.
    EXPECT_EQ(write_canonical_json(*value), write_canonical_json(*read_json(row.text)));
  }
  // Failures are those of the ordinary reader.
  EXPECT_FALSE(read_json_ordered(R"({"a":1,})").has_value());
  EXPECT_FALSE(read_json_ordered(R"({"a":1} x)").has_value());
}

TEST(JsonReadTest, OrderedObjectsAreLookedUpAndReplacedInPlace) {
  Value value = *read_json_ordered(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_NE(value.find("a"), nullptr);
  EXPECT_EQ(*value.find("a")->find("c"), Value::unsigned_integer(3));
  // Lookup covers an object's own members only: "c" exists inside "a" but is not found from the
  // top.
  EXPECT_EQ(value.find("c"), nullptr);
  // An ordered object is not handed out through if_object, so code that handles both kinds must
  // not take a null here to mean that the value is no object.
  EXPECT_EQ(value.if_object(), nullptr);
  // Putting an existing name keeps its place, and a new name goes to the end, as the written text
  // below shows.
  value.put("b", Value("one"));
  value.put("e", Value());
  EXPECT_EQ(to_json(value), R"({"b":"one","a":{"d":2,"c":3},"e":null})");
  // Order is part of an ordered object's identity; a sorted object of the same members differs.
  EXPECT_NE(*read_json_ordered(R"({"a":1,"b":2})"), *read_json_ordered(R"({"b":2,"a":1})"));
  EXPECT_NE(*read_json_ordered(R"({"a":1,"b":2})"), *read_json(R"({"a":1,"b":2})"));
  EXPECT_EQ(describe(Kind::OrderedObject), describe(Kind::Object));
}

TEST(JsonReadTest, FailuresCarryLineAndColumn) {
  struct Row { std::string_view text; std::size_t line; std::size_t column; };
  // Lines count from 1, and the column is that of the offending byte, also from 1: in the last row
  // the raw tab is the fifth byte. When the text ends before any byte of the current line, the
  // column is 0, as for the empty text and for "[1," followed by a line feed.
  const std::vector<Row> rows = {
      {"", 1, 0},
      {"[1,\n  x]", 2, 3},
      {"{}\n\n   }", 3, 4},
      {"[1,\n", 2, 0},
      {"[\"ab\tc\"]", 1, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto value = read_json(row.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().line, row.line);
    EXPECT_EQ(value.error().column, row.column);
    EXPECT_FALSE(value.error().message.empty());
  }
}

// Hostile bytes: every prefix of a good document and single-byte mutations must give a value or
// a failure, never a crash or a hang (the sanitizers watch the rest).
TEST(JsonReadTest, SurvivesPrefixesAndMutations) {
  const std::string good =
      "{\"entry\":{\"cents\":\"-1050\",\"id\":\"e\\u00e7\\ud83d\\ude00\",\"n\":[0,-0,1.5e-3,-9223372036854775808,"
      "18446744073709551616,true,false,null,{}],\"t\":\"\xC3\xA7\xF0\x9F\x98\x80\"}}";
  ASSERT_TRUE(read_strict_json(good).has_value());
  // The outer object closes only at the last byte, so each proper prefix is incomplete and must
  // fail. The full text is left out of the loop.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto value = read_strict_json(std::string_view(good).substr(0, n));
    EXPECT_FALSE(value.has_value()) << n;
  }
  // The set mixes structural characters, number and escape characters, and bytes that break or
  // begin UTF-8 sequences, so a mutation can hit the grammar, the number reader or the string
  // decoder.
  const unsigned char replacements[] = {0x00, '"', '\\', '[', ']', '{', '}', ',', ':', '0', '-', 'e', '.', 'u',
                                        0x80, 0xC3, 0xED, 0xF4, 0xFF, ' ', '\n'};
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (unsigned char r : replacements) {
      std::string mutated = good;
      mutated[i] = static_cast<char>(r);
      for (DuplicateKeys mode : {DuplicateKeys::KeepLast, DuplicateKeys::Refuse}) {
        auto value = read_json(mutated, ReadOptions{mode});
        if (value) {
          ++accepted;
        } else {
          EXPECT_FALSE(value.error().message.empty());
        }
      }
      // Dropping or doubling a byte may leave a valid text or a broken one, so neither answer is
      // asserted; the calls only have to return.
      std::string dropped = good;
      dropped.erase(i, 1);
      (void)read_json(dropped);
      std::string doubled = good;
      doubled.insert(i, 1, good[i]);
      (void)read_json(doubled);
    }
  }
  // Some mutations must still parse, or only the failure path would have been tried. Where the
  // replacement equals the byte already there, such as the opening brace, the text is unchanged.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace ledgrove::contracts::json
