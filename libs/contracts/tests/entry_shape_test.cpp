/*
 * Tests the shape checks and parsers for refs and entries, mostly through tables of small edits to
 * a valid fixture value. Each case edits a fresh copy and compares the code that comes back, with
 * kPass for success. Where a case breaks two rules at once, the expected code fixes which check
 * must run first. The closing tests parse whole entries from values and from text, and write them
 * out again to see that nothing is lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

using namespace fixtures;

constexpr auto kInvalid = ContractError::InvalidContract;
constexpr auto kUnknown = ContractError::UnknownField;

// check is a plain function pointer, so one loop serves both the ref and the entry tables. base
// must pass the check by itself, or the cases that expect an error would not show that their own
// edit caused it.
void run_cases(const std::vector<ShapeCase>& cases, const json::Value& base, Status (*check)(const json::Value&)) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, so edits do not carry over from one case to the next.
    json::Value value = base;
    c.mutate(value);
    EXPECT_EQ(code_of(check(value)), c.expected);
  }
}

TEST(CheckObjectKeysTest, UnknownBeforeMissingAndHandsBackTheObject) {
  const std::vector<ShapeCase> cases = {
      {"all names", [](json::Value&) {}, kPass},
      {"array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"string", [](json::Value& v) { v = "kind"; }, kInvalid},
      {"empty object", [](json::Value& v) { v = json::Object{}; }, kInvalid},
      {"missing name", [](json::Value& v) { erase(v, "origin"); }, kInvalid},
      {"unknown and missing",
       [](json::Value& v) {
         // "Origin" differs from the erased name only in case. The value now has one unknown and
         // one missing name, and the unknown one must be reported.
         erase(v, "origin");
         at(v, "Origin") = ref_value();
       },
       kUnknown},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value value = component_value();
    c.mutate(value);
    auto object = check_object_keys(value, {"kind", "cents", "origin"});
    EXPECT_EQ(code_of(object), c.expected);
    if (object) {
      // These are pointers, not contents: the check must hand back the object inside value rather
      // than a copy. The result is therefore usable only while value lives.
      EXPECT_EQ(*object, value.if_object());
    }
  }
}

TEST(RefShapeTest, SheetAndRowRules) {
  // The sheet limit is 128 bytes, not characters: 126 bytes and a two-byte letter make 128 and
  // pass, while 127 and the same letter make 129 and fail. A row may be 0 to 4294967295. A whole
  // number above that is OutOfRange, but a negative, a fraction or a string is InvalidContract.
  // The floating values 2.0 and -0.0 count as whole numbers.
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"empty object", [](json::Value& v) { v = json::Object{}; }, kInvalid},
      {"extra member", [](json::Value& v) { at(v, "column") = "B"; }, kUnknown},
      {"extra member beats missing",
       [](json::Value& v) {
         // The number of members stays the same, so only comparing the names can reveal the
         // change.
         erase(v, "row");
         at(v, "Row") = json::Value::unsigned_integer(1);
       },
       kUnknown},
      {"sourceId missing", [](json::Value& v) { erase(v, "sourceId"); }, kInvalid},
      {"sourceId not an identifier", [](json::Value& v) { at(v, "sourceId") = "-src"; }, kInvalid},
      {"fileId a number", [](json::Value& v) { at(v, "fileId") = json::Value::unsigned_integer(1); }, kInvalid},
      {"sheet 128 bytes", [](json::Value& v) { at(v, "sheet") = bytes(128); }, kPass},
      {"sheet 126 bytes and a two-byte letter", [](json::Value& v) { at(v, "sheet") = bytes(126) + "\xC3\xA7"; },
       kPass},
      {"sheet 129 bytes", [](json::Value& v) { at(v, "sheet") = bytes(129); }, kInvalid},
      {"sheet 127 bytes and a two-byte letter", [](json::Value& v) { at(v, "sheet") = bytes(127) + "\xC3\xA7"; },
       kInvalid},
      {"sheet empty", [](json::Value& v) { at(v, "sheet") = ""; }, kInvalid},
      {"sheet with a control byte",
       [](json::Value& v) {
         // The literal is split because a hex escape takes as many hex digits as follow it:
         // joined, \x1F and 1 would be read as the single escape \x1F1.
         at(v, "sheet") =
             "Plan\x1F"
             "1";
       },
       kInvalid},
      {"sheet with DEL", [](json::Value& v) { at(v, "sheet") = "Plan\x7F"; }, kInvalid},
      {"sheet a number", [](json::Value& v) { at(v, "sheet") = json::Value::unsigned_integer(1); }, kInvalid},
      {"sheet missing", [](json::Value& v) { erase(v, "sheet"); }, kInvalid},
      {"row 0", [](json::Value& v) { at(v, "row") = json::Value::unsigned_integer(0); }, kPass},
      {"row 4294967295", [](json::Value& v) { at(v, "row") = json::Value::unsigned_integer(4294967295ULL); }, kPass},
      {"row 4294967296", [](json::Value& v) { at(v, "row") = json::Value::unsigned_integer(4294967296ULL); },
       ContractError::OutOfRange},
      {"row 2^53", [](json::Value& v) { at(v, "row") = json::Value::unsigned_integer(9007199254740992ULL); },
       ContractError::OutOfRange},
      {"row 2^32 as a floating value", [](json::Value& v) { at(v, "row") = json::Value::floating(4294967296.0); },
       ContractError::OutOfRange},
      {"row -1", [](json::Value& v) { at(v, "row") = json::Value::integer(-1); }, kInvalid},
      {"row 2.5", [](json::Value& v) { at(v, "row") = json::Value::floating(2.5); }, kInvalid},
      {"row a string holding 2", [](json::Value& v) { at(v, "row") = "2"; }, kInvalid},
      {"row 2.0", [](json::Value& v) { at(v, "row") = json::Value::floating(2.0); }, kPass},
      {"row -0", [](json::Value& v) { at(v, "row") = json::Value::floating(-0.0); }, kPass},
      {"row null", [](json::Value& v) { at(v, "row") = nullptr; }, kInvalid},
      // Members are checked in order: an earlier failure wins over a later one.
      {"bad sourceId before huge row",
       [](json::Value& v) {
         // The row alone would give OutOfRange, so kInvalid shows that sourceId was looked at
         // first.
         at(v, "sourceId") = "";
         at(v, "row") = json::Value::unsigned_integer(4294967296ULL);
       },
       kInvalid},
      {"bad sheet before huge row",
       [](json::Value& v) {
         // The same proof for sheet, which also comes before row.
         at(v, "sheet") = "";
         at(v, "row") = json::Value::unsigned_integer(4294967296ULL);
       },
       kInvalid},
  };
  run_cases(cases, ref_value(), check_ref_shape);
}

TEST(EntryShapeTest, MembersAndTheirRules) {
  // Several cases sit on either side of a limit. The text members take 512 bytes, so 510 and a
  // two-byte letter pass while 511 and the letter fail. A list of 64 components passes and 65
  // fails. The cents value 170141183460469231731687303715884105728 is 2^127, one more than a
  // signed 128-bit integer can hold, and gives OutOfRange rather than InvalidMoney.
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"not an object: array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"not an object: string", [](json::Value& v) { v = "entry-1"; }, kInvalid},
      {"empty object", [](json::Value& v) { v = json::Object{}; }, kInvalid},
      // description is the only member that may be left out
      {"description present", [](json::Value& v) { at(v, "description") = "PIX recebido"; }, kPass},
      {"description null", [](json::Value& v) { at(v, "description") = nullptr; }, kPass},
      {"description empty", [](json::Value& v) { at(v, "description") = ""; }, kInvalid},
      {"description 513 bytes", [](json::Value& v) { at(v, "description") = bytes(513); }, kInvalid},
      {"description a number", [](json::Value& v) { at(v, "description") = json::Value::unsigned_integer(5); },
       kInvalid},
      {"reference missing", [](json::Value& v) { erase(v, "reference"); }, kInvalid},
      {"reference null", [](json::Value& v) { at(v, "reference") = nullptr; }, kPass},
      {"reference 512 bytes", [](json::Value& v) { at(v, "reference") = bytes(512); }, kPass},
      {"reference 510 bytes and a two-byte letter",
       [](json::Value& v) { at(v, "reference") = bytes(510) + "\xC3\xA7"; }, kPass},
      {"reference 513 bytes", [](json::Value& v) { at(v, "reference") = bytes(513); }, kInvalid},
      {"reference 511 bytes and a two-byte letter",
       [](json::Value& v) { at(v, "reference") = bytes(511) + "\xC3\xA7"; }, kInvalid},
      {"reference empty", [](json::Value& v) { at(v, "reference") = ""; }, kInvalid},
      {"reference with a tab", [](json::Value& v) { at(v, "reference") = "NF\t123"; }, kInvalid},
      {"reference with DEL", [](json::Value& v) { at(v, "reference") = "NF\x7F"; }, kInvalid},
      {"reference false", [](json::Value& v) { at(v, "reference") = json::Value(false); }, kInvalid},
      // unknown members
      {"extra member", [](json::Value& v) { at(v, "note") = "x"; }, kUnknown},
      {"extra member with a missing one",
       [](json::Value& v) {
         // A missing id alone gives kInvalid; the unknown name must win over it.
         at(v, "note") = "x";
         erase(v, "id");
       },
       kUnknown},
      {"extra member with a wrong one",
       [](json::Value& v) {
         // The date alone would give InvalidDate, so the entry's names are compared before any
         // member's content is judged.
         at(v, "note") = "x";
         at(v, "date") = "2024-02-30";
       },
       kUnknown},
      {"name differing in case",
       [](json::Value& v) {
         // One name goes and one comes, so the member count is unchanged and the names have to be
         // compared with their case.
         erase(v, "accountId");
         at(v, "accountID") = "acct-1";
       },
       kUnknown},
      {"extra member inside origin", [](json::Value& v) { at(at(v, "origin"), "column") = "C"; }, kUnknown},
      {"extra member inside a component",
       [](json::Value& v) { at(item(at(v, "components"), 0), "note") = json::Value::unsigned_integer(1); }, kUnknown},
      {"extra inside origin after a bad id",
       [](json::Value& v) {
         // Names inside origin are compared only when origin is reached. The bad id comes earlier
         // and decides the code, whereas an unknown name in the entry itself would have won.
         at(v, "id") = "__proto__";
         at(at(v, "origin"), "column") = "C";
       },
       kInvalid},
      // one member at a time
      {"id missing", [](json::Value& v) { erase(v, "id"); }, kInvalid},
      {"id prototype", [](json::Value& v) { at(v, "id") = "prototype"; }, kInvalid},
      {"role Bank", [](json::Value& v) { at(v, "role") = "Bank"; }, kInvalid},
      {"role erp", [](json::Value& v) { at(v, "role") = "erp"; }, kPass},
      {"role sales", [](json::Value& v) { at(v, "role") = "sales"; }, kPass},
      {"role settlement", [](json::Value& v) { at(v, "role") = "settlement"; }, kPass},
      {"role a number", [](json::Value& v) { at(v, "role") = json::Value::unsigned_integer(3); }, kInvalid},
      {"role missing", [](json::Value& v) { erase(v, "role"); }, kInvalid},
      {"root lower case", [](json::Value& v) { at(v, "root") = "12abc345"; }, kInvalid},
      {"establishment of another root", [](json::Value& v) { at(v, "establishment") = kOtherEstablishment; }, kInvalid},
      {"establishment and root of the other company",
       [](json::Value& v) {
         // Root and establishment change together and pass. The case before changes only the
         // establishment and fails, because it no longer belongs to the entry's root.
         at(v, "root") = "11222333";
         at(v, "establishment") = kOtherEstablishment;
       },
       kPass},
      {"establishment wrong check digit", [](json::Value& v) { at(v, "establishment") = "12ABC34501DE36"; }, kInvalid},
      {"establishment a number",
       [](json::Value& v) { at(v, "establishment") = json::Value::unsigned_integer(11222333000181ULL); }, kInvalid},
      {"accountId missing", [](json::Value& v) { erase(v, "accountId"); }, kInvalid},
      {"date 30 February", [](json::Value& v) { at(v, "date") = "2024-02-30"; }, ContractError::InvalidDate},
      {"date with a time", [](json::Value& v) { at(v, "date") = "2024-03-10T00:00"; }, ContractError::InvalidDate},
      {"date a number", [](json::Value& v) { at(v, "date") = json::Value::unsigned_integer(20240310); }, kInvalid},
      {"cents with a leading zero", [](json::Value& v) { at(v, "cents") = "015"; }, ContractError::InvalidMoney},
      {"cents beyond 128 bits", [](json::Value& v) { at(v, "cents") = "170141183460469231731687303715884105728"; },
       ContractError::OutOfRange},
      {"cents a number", [](json::Value& v) { at(v, "cents") = json::Value::integer(-1500); }, kInvalid},
      {"origin a string", [](json::Value& v) { at(v, "origin") = "src-1"; }, kInvalid},
      {"origin row 2^32",
       [](json::Value& v) { at(at(v, "origin"), "row") = json::Value::unsigned_integer(1ULL << 32); },
       ContractError::OutOfRange},
      {"origin missing", [](json::Value& v) { erase(v, "origin"); }, kInvalid},
      // components
      {"components empty", [](json::Value& v) { at(v, "components") = json::Array{}; }, kPass},
      {"components 64", [](json::Value& v) { at(v, "components") = repeated(component_value(), 64); }, kPass},
      {"components 65", [](json::Value& v) { at(v, "components") = repeated(component_value(), 65); }, kInvalid},
      {"components an object", [](json::Value& v) { at(v, "components") = json::Object{}; }, kInvalid},
      {"components missing", [](json::Value& v) { erase(v, "components"); }, kInvalid},
      {"component a string", [](json::Value& v) { item(at(v, "components"), 0) = "fee"; }, kInvalid},
      {"component empty", [](json::Value& v) { item(at(v, "components"), 0) = json::Object{}; }, kInvalid},
      {"component kind reversal", [](json::Value& v) { at(item(at(v, "components"), 0), "kind") = "reversal"; }, kPass},
      {"component kind Fee", [](json::Value& v) { at(item(at(v, "components"), 0), "kind") = "Fee"; }, kInvalid},
      {"component cents 1.5", [](json::Value& v) { at(item(at(v, "components"), 0), "cents") = "1.5"; },
       ContractError::InvalidMoney},
      {"component origin an array", [](json::Value& v) { at(item(at(v, "components"), 0), "origin") = json::Array{}; },
       kInvalid},
      {"component origin row too large",
       [](json::Value& v) {
         // The row sits three levels down, and its code must reach the caller unchanged.
         at(at(item(at(v, "components"), 0), "origin"), "row") = json::Value::unsigned_integer(9007199254740992ULL);
       },
       ContractError::OutOfRange},
      {"second component bad",
       [](json::Value& v) {
         // The first component stays valid, so the error is found only if the check goes on to the
         // second. "-0" is not an accepted way to write zero.
         at(v, "components") = repeated(component_value(), 2);
         at(item(at(v, "components"), 1), "cents") = "-0";
       },
       ContractError::InvalidMoney},
  };
  run_cases(cases, entry_value(), check_entry_shape);
}

TEST(EntryShapeTest, EarlierMemberDecidesTheCode) {
  // Each case breaks two rules, mostly with different codes, so the code shows which check ran
  // first. Together they place role and establishment before date, date before cents and
  // reference, cents and description before origin, and origin before components. Changing the
  // order of the checks changes what callers see.
  const std::vector<ShapeCase> cases = {
      {"date before cents",
       [](json::Value& v) {
         // February 2024 has 29 days, so the date is well written but does not exist. The cents
         // alone would give InvalidMoney.
         at(v, "date") = "2024-02-30";
         at(v, "cents") = "1.5";
       },
       ContractError::InvalidDate},
      {"bad date before missing cents",
       [](json::Value& v) {
         // A missing member is noticed only when its turn comes, not in a pass made beforehand;
         // otherwise this would give kInvalid.
         at(v, "date") = "2024-02-30";
         erase(v, "cents");
       },
       ContractError::InvalidDate},
      {"bad date before missing reference",
       [](json::Value& v) {
         at(v, "date") = "2024-13-01";
         erase(v, "reference");
       },
       ContractError::InvalidDate},
      {"establishment prefix before date",
       [](json::Value& v) {
         // The establishment does not fit the entry's root, and that comparison is made before the
         // date is read.
         at(v, "establishment") = kOtherEstablishment;
         at(v, "date") = "2024-02-30";
       },
       kInvalid},
      {"missing role before bad date",
       [](json::Value& v) {
         erase(v, "role");
         at(v, "date") = "2024-02-30";
       },
       kInvalid},
      {"cents before origin",
       [](json::Value& v) {
         // "00" fails for its leading zero, and 1ULL << 32 is one more than the largest row. Read
         // the other way round, the pair would give OutOfRange.
         at(v, "cents") = "00";
         at(at(v, "origin"), "row") = json::Value::unsigned_integer(1ULL << 32);
       },
       ContractError::InvalidMoney},
      {"origin before an unknown member of a component",
       [](json::Value& v) {
         // An unknown name wins only within its own object: the components are not opened until
         // origin has passed.
         at(at(v, "origin"), "row") = json::Value::unsigned_integer(1ULL << 32);
         at(item(at(v, "components"), 0), "note") = json::Value::unsigned_integer(1);
       },
       ContractError::OutOfRange},
      {"unknown member of a component before its bad cents",
       [](json::Value& v) {
         // Inside a component the names come first again, as they do in the entry.
         at(item(at(v, "components"), 0), "note") = json::Value::unsigned_integer(1);
         at(item(at(v, "components"), 0), "cents") = "x";
       },
       kUnknown},
      {"component kind before its cents",
       [](json::Value& v) {
         // "tax" is not an accepted kind and gives kInvalid, where the cents alone would give
         // InvalidMoney.
         at(item(at(v, "components"), 0), "kind") = "tax";
         at(item(at(v, "components"), 0), "cents") = "x";
       },
       kInvalid},
      {"reference before description before origin",
       [](json::Value& v) {
         // Both members are wrong, and an empty description gives kInvalid before the row in
         // origin can give OutOfRange.
         at(v, "description") = "";
         at(at(v, "origin"), "row") = json::Value::unsigned_integer(1ULL << 32);
       },
       kInvalid},
  };
  run_cases(cases, entry_value(), check_entry_shape);
}

TEST(ParseEntryTest, ReadsTheRecordAfterTheShapeCheck) {
  // Relies on bank_entry() and entry_value() describing the same entry; change one fixture and the
  // other must follow.
  EXPECT_EQ(parse_entry(entry_value()), bank_entry());

  // Covers what the plain fixture comparison does not spell out: a description that is present, a
  // null reference that becomes an empty optional, and a floating row of 2.0 that is stored as the
  // integer 2.
  json::Value with_description = entry_value();
  at(with_description, "description") = "PIX recebido";
  at(with_description, "reference") = nullptr;
  at(at(with_description, "origin"), "sheet") = "Extrato";
  at(at(with_description, "origin"), "row") = json::Value::floating(2.0);
  Entry expected = bank_entry();
  expected.description = "PIX recebido";
  expected.reference = std::nullopt;
  expected.origin.sheet = "Extrato";
  expected.origin.row = 2;
  EXPECT_EQ(parse_entry(std::move(with_description)), expected);

  json::Value bad = entry_value();
  at(bad, "role") = "Erp";
  EXPECT_EQ(code_of(parse_entry(std::move(bad))), kInvalid);
  json::Value unknown = entry_value();
  // The name alone makes the member unknown; a null value does not excuse it.
  at(unknown, "extra") = nullptr;
  EXPECT_EQ(code_of(parse_entry(std::move(unknown))), kUnknown);
}

// The two optional texts are written differently when empty. description is left out, while
// reference is written as null, because the shape check refuses an entry without it.
TEST(ParseEntryTest, EntryWithoutDescriptionAndReferenceRoundTrips) {
  Entry entry = bank_entry();
  entry.reference = std::nullopt;
  entry.description = std::nullopt;

  json::Value value = entry_to_value(entry);
  EXPECT_EQ(value.find("description"), nullptr);
  // Asserted rather than expected, since the next line follows the pointer.
  ASSERT_NE(value.find("reference"), nullptr);
  EXPECT_TRUE(value.find("reference")->is_null());
  // The value is moved away here, so the lookups above have to come first.
  EXPECT_EQ(parse_entry(std::move(value)), entry);

  std::string text;
  // Text is written straight from the record here, not through entry_to_value, so the same two
  // rules are checked again on this path.
  write_entry_json(entry, text);
  EXPECT_EQ(text.find("\"description\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"reference\":null"), std::string::npos) << text;
  // Reading the text back shows that the direct writer and the parser agree on the whole entry.
  EXPECT_EQ(parse_entry(parse(text)), entry);
}

TEST(ParseEntryTest, ReadsFromJsonText) {
  const std::string_view text = R"({"id":"e1","role":"sales","root":"12ABC345","establishment":"12ABC34501DE35",
    "accountId":"a1","date":"2024-02-29","cents":"0","reference":"r","description":"Caf\u00e9",
    "origin":{"sourceId":"s","fileId":"f","sheet":null,"row":1.0},"components":[]})";
  auto entry = parse_entry(parse(text));
  ASSERT_TRUE(entry.has_value()) << to_text(entry.error());
  EXPECT_EQ(entry->role, SourceRole::Sales);
  // U+00E9 must arrive as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(entry->description, "Caf\xC3\xA9");
  EXPECT_EQ(entry->origin.row, 1U);
  EXPECT_TRUE(entry->components.empty());
}

}  // namespace
}  // namespace ledgrove::contracts
