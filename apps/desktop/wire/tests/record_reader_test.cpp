/*
 * Tests the table-driven reader that fills a struct from JSON text or from a parsed value. Three
 * small records stand for the kinds of rule set: Probe is strict, Carrier holds one member of any
 * JSON type, and Lenient has defaults, skips undeclared members and lets its array form end early.
 * For each record a member table names the keys and the function that stores each value, and a
 * rules object adds the record's name and its policies. The tests pass those rules to
 * read_record_text or read_record_value and check the struct or the refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/record_reader.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::nested_arrays;
using testing::value_of;

// The enumerator values serve as indexes into kModeTexts: "two" stands at index 1 and reads as
// Mode::Two. Reordering one without the other would swap the meanings.
enum class Mode : std::uint8_t { One = 0, Two = 1 };
constexpr std::string_view kModeTexts[] = {"one", "two"};

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  Mode mode = Mode::One;
  friend bool operator==(const Probe&, const Probe&) = default;
};
// Table order is also the order of the array form, so ["b",3,"two"] fills name, count and mode.
// Moving an entry changes which arrays are accepted; the object form takes its keys in any order.
constexpr MemberRule<Probe> kProbeMembers[] = {
    {"name", Presence::Required, [](const json::Value& v, Probe& r) { return read_text(v, r.name); }},
    {"count", Presence::Required, [](const json::Value& v, Probe& r) { return read_u32(v, r.count); }},
    {"mode", Presence::Required, [](const json::Value& v, Probe& r) { return read_enum(v, kModeTexts, r.mode); }},
};
// With no policies given, undeclared members are refused and an array must have exactly one
// element per table entry. The name given here is what appears in messages as "struct Probe".
constexpr RecordRules<Probe> kProbeRules{"Probe", kProbeMembers};

struct Carrier {
  json::Value payload;
  std::string label;
};
// AnyValue marks a member that takes whatever JSON value stands there. Such a value is kept, so
// its nesting is limited and a repeated key inside it is settled, unlike the content of a skipped
// member.
constexpr MemberRule<Carrier> kCarrierMembers[] = {
    {"payload", Presence::Required,
     [](const json::Value& v, Carrier& r) -> MemberStatus {
       // No type check is made, so this step cannot refuse a value.
       r.payload = v;
       return {};
     },
     ValueMode::AnyValue},
    {"label", Presence::Required, [](const json::Value& v, Carrier& r) { return read_text(v, r.label); }},
};
constexpr RecordRules<Carrier> kCarrierRules{"Carrier", kCarrierMembers};

// The defaults are chosen to be recognisable: 9 and "default" can survive only if nothing was
// stored. They let the tests tell an absent note, which keeps "default", from a null one, which
// becomes nullopt.
struct Lenient {
  bool flag = false;
  std::uint64_t limit = 9;
  std::optional<std::string> note = "default";
  friend bool operator==(const Lenient&, const Lenient&) = default;
};
// Defaulted covers absence, not null. limit may be left out but refuses null, while note accepts
// null because its reading function does.
constexpr MemberRule<Lenient> kLenientMembers[] = {
    {"flag", Presence::Required, [](const json::Value& v, Lenient& r) { return read_bool(v, r.flag); }},
    {"limit", Presence::Defaulted, [](const json::Value& v, Lenient& r) { return read_u64(v, r.limit); }},
    {"note", Presence::Defaulted, [](const json::Value& v, Lenient& r) { return read_optional_text(v, r.note); }},
};
// MayEndEarly lets an array stop once the required members are read: [true] is enough and [] is
// not. It does not allow extra elements, so a fourth value is refused even though undeclared
// object members are skipped.
constexpr RecordRules<Lenient> kLenientRules{"Lenient", kLenientMembers, Undeclared::Skip, ArrayForm::MayEndEarly};

TEST(RecordReaderTest, ReadsObjectAndArrayFormsFromText) {
  struct Row {
    std::string_view name;
    std::string_view text;
    Probe expected;
  };
  const std::vector<Row> rows = {
      {"object in table order", R"({"name":"a","count":1,"mode":"one"})", {"a", 1, Mode::One}},
      {"object in another order", R"({"mode":"two","count":4294967295,"name":""})", {"", 4294967295U, Mode::Two}},
      {"whitespace around and inside", " \t\r\n{ \"name\" : \"a\" ,\"count\":0,\"mode\":\"one\"}\r\n ", {"a", 0, Mode::One}},
      {"escaped key is the member", R"({"n\u0061me":"a","count":2,"mode":"one"})", {"a", 2, Mode::One}},
      {"enumerated text as a one-key object", R"({"name":"a","count":2,"mode":{"two":null}})", {"a", 2, Mode::Two}},
      {"array form", R"(["b",3,"two"])", {"b", 3, Mode::Two}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto probe = read_record_text(row.text, kProbeRules);
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    EXPECT_EQ(*probe, row.expected);
  }
}

TEST(RecordReaderTest, RefusesEveryDepartureFromTheRules) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::string_view message_part;  // empty: any message
  };
  // Each row departs from a good record in one way. Integers go by how the number is written, not
  // just by its value: 1.0, 1e2 and -0 are refused although each equals a whole number in range. A
  // repeated member is refused even with equal values, and writing the second key with an escape
  // does not hide it. 1e400 is too large for a double.
  const std::vector<Row> rows = {
      {"empty text", "", ""},
      {"whitespace only", " \r\n\t", ""},
      {"byte-order mark first", "\xEF\xBB\xBF{\"name\":\"a\",\"count\":1,\"mode\":\"one\"}", "struct Probe"},
      {"form feed is not whitespace", "\f{\"name\":\"a\",\"count\":1,\"mode\":\"one\"}", "struct Probe"},
      {"a text instead of the record", R"("abc")", "struct Probe"},
      {"null instead of the record", "null", "struct Probe"},
      {"trailing letter", R"({"name":"a","count":1,"mode":"one"} x)", "trailing"},
      {"two records", R"({"name":"a","count":1,"mode":"one"}{"name":"a","count":1,"mode":"one"})", "trailing"},
      {"missing member", R"({"name":"a","count":1})", "missing field `mode`"},
      {"undeclared member", R"({"name":"a","count":1,"mode":"one","x":1})", "unknown field `x`"},
      {"member in other letter case", R"({"Name":"a","count":1,"mode":"one"})", "unknown field `Name`"},
      {"repeated member with equal values", R"({"name":"a","name":"a","count":1,"mode":"one"})", "duplicate field `name`"},
      {"repeated member through an escape", R"({"name":"a","n\u0061me":"a","count":1,"mode":"one"})", "duplicate field"},
      {"text member null", R"({"name":null,"count":1,"mode":"one"})", ""},
      {"text member number", R"({"name":1,"count":1,"mode":"one"})", ""},
      {"u32 above range", R"({"name":"a","count":4294967296,"mode":"one"})", ""},
      {"u32 negative", R"({"name":"a","count":-1,"mode":"one"})", ""},
      {"u32 written 1.0", R"({"name":"a","count":1.0,"mode":"one"})", ""},
      {"u32 written 1e2", R"({"name":"a","count":1e2,"mode":"one"})", ""},
      {"u32 minus zero", R"({"name":"a","count":-0,"mode":"one"})", ""},
      {"u32 as digits in a text", R"({"name":"a","count":"7","mode":"one"})", ""},
      {"enum in other letter case", R"({"name":"a","count":1,"mode":"One"})", ""},
      {"enum object with a non-null value", R"({"name":"a","count":1,"mode":{"one":true}})", ""},
      {"enum object with two keys", R"({"name":"a","count":1,"mode":{"one":null,"two":null}})", ""},
      {"enum object repeating its key", R"({"name":"a","count":1,"mode":{"one":null,"one":null}})", ""},
      {"array too short", R"(["a",1])", "struct Probe with 3 elements"},
      {"array too long", R"(["a",1,"one",2])", "struct Probe with 3 elements"},
      {"empty array", "[]", "struct Probe with 3 elements"},
      {"trailing comma in object", R"({"name":"a","count":1,"mode":"one",})", ""},
      {"trailing comma in array", R"(["a",1,"one",])", ""},
      {"missing colon", R"({"name" "a","count":1,"mode":"one"})", ""},
      {"key not a text", R"({name:"a","count":1,"mode":"one"})", ""},
      {"non-finite number", R"({"name":"a","count":1e400,"mode":"one"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto probe = read_record_text(row.text, kProbeRules);
    ASSERT_FALSE(probe.has_value());
    // Rows without a message part pin the refusal only, which leaves the wording of those errors
    // free to change.
    if (!row.message_part.empty()) {
      EXPECT_THAT(probe.error().message, ::testing::HasSubstr(std::string(row.message_part)));
    }
  }
}

TEST(RecordReaderTest, EveryTruncatedPrefixOfAGoodRecordFails) {
  // Holds an escape, a number and a nested object, so that the cuts fall inside each kind of
  // token. The full text is checked first; otherwise the loop could pass simply because the record
  // was bad to begin with.
  const std::string good = R"({"name":"a\u00e9","count":12,"mode":{"two":null}})";
  ASSERT_TRUE(read_record_text(good, kProbeRules).has_value());
  // Runs from the empty text to the record lacking just its closing brace. The full length is left
  // out because it has to succeed.
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(read_record_text(std::string_view(good).substr(0, length), kProbeRules).has_value());
  }
}

TEST(RecordReaderTest, NestingCountsFromTheRecordsOwnObject) {
  // The record is level 1, so a member value may hold 126 more levels; the 128th level fails.
  struct Row {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  // The label follows the payload, so an accepted row also shows that reading goes on correctly
  // after the deep value.
  const std::string label = R"(,"label":"x"})";
  // Inserting "{}" at offset 125 places it after the 125 opening brackets, which makes an object
  // the 126th level. Objects and arrays thus count alike. In the last two rows the record's own
  // array takes the place of its object as level 1.
  const std::vector<Row> rows = {
      {"126 arrays inside the record", "{\"payload\":" + nested_arrays(126) + label, true},
      {"127 arrays inside the record", "{\"payload\":" + nested_arrays(127) + label, false},
      {"126 levels mixing objects", "{\"payload\":" + nested_arrays(125).insert(125, "{}") + label, true},
      {"127 levels mixing objects", "{\"payload\":" + nested_arrays(126).insert(126, "{}") + label, false},
      {"array form counts the same", "[" + nested_arrays(126) + ",\"x\"]", true},
      {"array form one level deeper", "[" + nested_arrays(127) + ",\"x\"]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_record_text(row.text, kCarrierRules).has_value(), row.accepted);
  }
}

TEST(RecordReaderTest, AnyValueMemberKeepsTheLastOfARepeatedKey) {
  // The repeats sit at two depths: the second k replaces the first, and inside it z keeps 3. The
  // result must equal a value in which each key was written once.
  auto carrier = read_record_text(R"({"payload":{"k":1,"k":{"z":2,"z":3}},"label":"x"})", kCarrierRules);
  ASSERT_TRUE(carrier.has_value()) << carrier.error().message;
  EXPECT_EQ(carrier->payload, value_of(R"({"k":{"z":3}})"));
  // The record's own members are still refused when repeated.
  EXPECT_FALSE(read_record_text(R"({"payload":1,"payload":1,"label":"x"})", kCarrierRules).has_value());
}

TEST(RecordReaderTest, SkippedMembersMayRepeatAndNestAtAnyDepth) {
  struct Row {
    std::string_view name;
    std::string text;
    std::optional<Lenient> expected;  // nullopt: refused
  };
  // Skipping drops the content but still checks its syntax, so [1,] and nul refuse the whole
  // record. Since nothing is kept, 200 levels are fine here, where a kept payload fails at 127
  // arrays. Declared members stay strict under this policy: repeating flag is refused although the
  // undeclared x may repeat.
  const std::vector<Row> rows = {
      {"only the required member", R"({"flag":true})", Lenient{true, 9, "default"}},
      {"null takes the default of a nullable member", R"({"flag":true,"note":null})", Lenient{true, 9, std::nullopt}},
      {"undeclared member twice", R"({"x":1,"flag":false,"x":[true]})", Lenient{false, 9, "default"}},
      {"undeclared member 200 levels deep", "{\"x\":" + nested_arrays(200) + ",\"flag\":true}", Lenient{true, 9, "default"}},
      {"undeclared member that is not JSON", R"({"x":[1,],"flag":true})", std::nullopt},
      {"undeclared member with a bad literal", R"({"x":nul,"flag":true})", std::nullopt},
      {"declared member twice", R"({"flag":true,"flag":true})", std::nullopt},
      {"null where the member refuses it", R"({"flag":true,"limit":null})", std::nullopt},
      {"missing required member", R"({"limit":1})", std::nullopt},
      {"array ending after the required member", "[true]", Lenient{true, 9, "default"}},
      {"array with every member", R"([false,3,"n"])", Lenient{false, 3, "n"}},
      {"array without the required member", "[]", std::nullopt},
      {"array longer than the record", R"([true,3,"n",1])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto lenient = read_record_text(row.text, kLenientRules);
    // The optional decides which way the row must go, and the values are compared only when a
    // record is expected.
    if (row.expected) {
      ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
      EXPECT_EQ(*lenient, *row.expected);
    } else {
      EXPECT_FALSE(lenient.has_value());
    }
  }
}

// The same rules applied to a value that is already parsed. Object and array forms, undeclared
// members and array length are treated as they are for text, so a caller may parse first and read
// the record later.
TEST(RecordReaderTest, ReadsRecordsFromValues) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::optional<Probe> expected;
  };
  const std::vector<Row> rows = {
      {"object", R"({"mode":"two","name":"a","count":5})", Probe{"a", 5, Mode::Two}},
      {"array", R"(["a",5,"one"])", Probe{"a", 5, Mode::One}},
      {"undeclared member", R"({"mode":"two","name":"a","count":5,"z":null})", std::nullopt},
      {"missing member", R"({"mode":"two","name":"a"})", std::nullopt},
      {"short array", R"(["a",5])", std::nullopt},
      {"a text", R"("a")", std::nullopt},
      {"a number", "5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto probe = read_record_value(value_of(row.text), kProbeRules);
    if (row.expected) {
      ASSERT_TRUE(probe.has_value()) << probe.error().message;
      EXPECT_EQ(*probe, *row.expected);
    } else {
      ASSERT_FALSE(probe.has_value());
      // A refusal has to name either the record or a field, and the row does not say which. An
      // empty or unrelated message fails.
      EXPECT_THAT(probe.error().message, ::testing::AnyOf(::testing::HasSubstr("struct Probe"), ::testing::HasSubstr("field")));
    }
  }
}

TEST(RecordReaderTest, IntegerKindsKeepTheirBounds) {
  struct Row {
    std::string_view name;
    std::string_view text;
    bool u8;
    bool u64;
    bool i64;
  };
  // Each limit is paired with its neighbour: 255 and 256 for u8, and for i64 the largest value and
  // one above it, which u64 still takes. The value keeps the way a number was written, so 7.0 and
  // -0 are refused by all three readers although plain 7 and 0 would fit.
  const std::vector<Row> rows = {
      {"zero", "0", true, true, true},
      {"255", "255", true, true, true},
      {"256", "256", false, true, true},
      {"largest signed", "9223372036854775807", false, true, true},
      {"one above largest signed", "9223372036854775808", false, true, false},
      {"largest unsigned", "18446744073709551615", false, true, false},
      {"smallest signed", "-9223372036854775808", false, false, true},
      {"minus one", "-1", false, false, true},
      {"whole double", "7.0", false, false, false},
      {"minus zero", "-0", false, false, false},
      {"digits in a text", "\"7\"", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One parsed value goes to all three readers, so a row shows where their ranges differ for the
    // same input.
    const json::Value value = value_of(row.text);
    std::uint8_t u8 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    // Only acceptance is compared; the numbers stored in the targets are not checked in this test.
    EXPECT_EQ(read_u8(value, u8).has_value(), row.u8);
    EXPECT_EQ(read_u64(value, u64).has_value(), row.u64);
    EXPECT_EQ(read_i64(value, i64).has_value(), row.i64);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::wire
