/*
 * Tests the writing of JSON in two forms: compact text from to_json, append_string and
 * ObjectWriter, and canonical text from write_canonical_json. Tables of inputs are compared with
 * exact output, and text from to_json is also read back strictly, so output that looks right but
 * changes the value is caught. The canonical tests start from text read by parse, which lets two
 * spellings of one value be held to the same bytes. Numbers the canonical form refuses must give
 * the same code from normalize_json_number as from the writer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::contracts::json {
namespace {

// A failed read is recorded without stopping the test, and a default Value, which is JSON null, is
// returned so the caller can go on.
Value parse(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

TEST(JsonWriteTest, EscapesStringsTheOneWay) {
  struct Row { std::string_view name; std::string_view text; std::string_view written; };
  // The control-byte row states its length, 5, because its text starts with a NUL and would
  // otherwise be taken as empty.
  const std::vector<Row> rows = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other control bytes", std::string_view("\x00\x01\x0B\x0E\x1F", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
      {"unescaped bytes", "/\x7F\xC3\xA7\xF0\x9F\x98\x80", "\"/\x7F\xC3\xA7\xF0\x9F\x98\x80\""},
      {"empty", "", R"("")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Text already in the buffer must survive, since append_string adds to its end.
    std::string out = "x";
    append_string(out, row.text);
    EXPECT_EQ(out, "x" + std::string(row.written));
  }
}

TEST(JsonWriteTest, EveryControlByteReadsBack) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string out;
  append_string(out, all);
  // The explicit length keeps the NUL in the search set, which holds 0x00 and 0x1F.
  EXPECT_EQ(out.find_first_of(std::string_view("\x00\x1f", 2)), std::string::npos);
  auto back = read_strict_json(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->if_string(), all);
}

TEST(JsonWriteTest, WritesValuesCompactly) {
  struct Row { std::string_view name; Value value; std::string_view written; };
  // A whole double keeps a fraction or an exponent, as in 100.0 and 1e+20, so that reading it back
  // does not yield an integer. Names sort by byte: B (0x42) comes before a (0x61).
  const std::vector<Row> rows = {
      {"unsigned extremes", Value(Array{Value::unsigned_integer(0), Value::unsigned_integer(UINT64_MAX)}),
       "[0,18446744073709551615]"},
      {"negative extremes", Value(Array{Value::integer(-1), Value::integer(INT64_MIN)}), "[-1,-9223372036854775808]"},
      {"doubles read back as doubles", Value(Array{Value::floating(1.5), Value::floating(100.0), Value::floating(-0.0),
                                                   Value::floating(1e20), Value::floating(0.1)}),
       "[1.5,100.0,-0.0,1e+20,0.1]"},
      {"non-finite double", Value(Array{Value::floating(std::numeric_limits<double>::infinity()),
                                        Value::floating(std::numeric_limits<double>::quiet_NaN())}),
       "[null,null]"},
      {"members in byte order", parse(R"({ "b" : [ ] , "a" : { } , "B" : null })"), R"({"B":null,"a":{},"b":[]})"},
      {"literals", Value(Array{Value(true), Value(false), Value()}), "[true,false,null]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_json(row.value), row.written);
    auto back = read_strict_json(to_json(row.value));
    ASSERT_TRUE(back.has_value());
    // Infinity and NaN are written as null, so the original value cannot come back.
    if (row.name != "non-finite double") {
      EXPECT_EQ(*back, row.value);
    }
  }
}

TEST(JsonWriteTest, ObjectWriterKeepsDeclarationOrder) {
  // The test supplies the braces itself; the writer adds names, colons and commas.
  std::string out = "{";
  ObjectWriter object{out};
  write_json_field_integer(object, "version", 255);
  write_json_field_u32(object, "row", 4294967295U);
  // After key the buffer is ready for a value, which the caller may append as raw text.
  object.key("a\"b");
  out.append("null");
  out.push_back('}');
  EXPECT_EQ(out, R"({"version":255,"row":4294967295,"a\"b":null})");
}

TEST(CanonicalJsonTest, WritesTheOneByteForm) {
  struct Row { std::string_view name; std::string_view text; std::string_view canonical; };
  // Names sort by their UTF-8 bytes, so EF BD A1 comes before F0 9F 98 80; UTF-16 order would
  // reverse them, because the four-byte character becomes a surrogate pair starting with D83D.
  // Numbers lose their spelling: 20e-1 becomes 2 and -0.0 becomes 0. The last number, 2^53 - 1, is
  // the largest integer accepted.
  const std::vector<Row> rows = {
      {"spacing and order", "{\"b\": 1, \"a\": [true, null, \"x\"]}", R"({"a":[true,null,"x"],"b":1})"},
      {"other order, more spacing", "\n{ \"a\" :[ true,null ,\"x\" ] ,\t\"b\":1 }\r\n", R"({"a":[true,null,"x"],"b":1})"},
      {"integral numbers normalised", "[1.0, 1e2, -0, -0.0, 20e-1, 9007199254740991]", "[1,100,0,0,2,9007199254740991]"},
      {"names in byte order", "{\"a\":0,\"B\":0,\"aa\":0,\"\xC3\xA9\":0}", "{\"B\":0,\"a\":0,\"aa\":0,\"\xC3\xA9\":0}"},
      {"four-byte name after U+FF61", "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}",
       "{\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"string escapes", "\"\\t\\u001f/\x7F\xC3\xA7\"", "\"\\t\\u001f/\x7F\xC3\xA7\""},
      {"escaped solidus written plainly", R"("\/\u00e7")", "\"/\xC3\xA7\""},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto canonical = write_canonical_json(parse(row.text));
    ASSERT_TRUE(canonical.has_value()) << to_text(canonical.error());
    EXPECT_EQ(*canonical, row.canonical);
  }
}

TEST(CanonicalJsonTest, FirstOffendingNumberDecidesTheCode) {
  struct Row { std::string_view text; ContractError code; };
  // Values from 2^53 (9007199254740992) up give OutOfRange, while negatives and fractions give
  // InvalidContract. With both in one value, the first one met decides.
  const std::vector<Row> rows = {
      {"9007199254740992", ContractError::OutOfRange},
      {"9007199254740992.0", ContractError::OutOfRange},
      {"18446744073709551616", ContractError::OutOfRange},
      {"1e300", ContractError::OutOfRange},
      {"-1", ContractError::InvalidContract},
      {"-1.5", ContractError::InvalidContract},
      {"0.5", ContractError::InvalidContract},
      {"5e-324", ContractError::InvalidContract},
      {"[0.5, 9007199254740992]", ContractError::InvalidContract},
      {"[9007199254740992, 0.5]", ContractError::OutOfRange},
      // Walked in name order, not text order: "a" comes first.
      {R"({"b":0.5,"a":9007199254740992})", ContractError::OutOfRange},
      {R"({"a":{"z":-2},"b":[1e300]})", ContractError::InvalidContract},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Value value = parse(row.text);
    auto canonical = write_canonical_json(value);
    ASSERT_FALSE(canonical.has_value());
    EXPECT_EQ(canonical.error(), row.code);
    auto normalised = normalize_json_number(value);
    ASSERT_FALSE(normalised.has_value());
    EXPECT_EQ(normalised.error(), row.code);
  }
}

TEST(CanonicalJsonTest, LeavesTheCallersValueUnchanged) {
  const Value original = parse(R"({"n":[1.0,-0,2],"s":"x"})");
  const Value copy = original;
  auto canonical = write_canonical_json(original);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, R"({"n":[1,0,2],"s":"x"})");
  EXPECT_EQ(original, copy);
  auto normalised = normalize_json_number(original);
  ASSERT_TRUE(normalised.has_value());
  // The double 1.0 comes back as the unsigned integer 1.
  EXPECT_EQ(normalised->find("n")->if_array()->at(0), Value::unsigned_integer(1));
}

}  // namespace
}  // namespace ledgrove::contracts::json
