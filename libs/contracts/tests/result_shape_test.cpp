/*
 * Checks the shape rules for evidence, allocations and reconciliation results, which are applied
 * to JSON trees before records are read. A table case alters a copy of a valid base tree through
 * its mutate function, and run_cases compares the code from the checker with the expected one.
 * Cases that break two rules at once fix the order in which the rules are applied. The last two
 * tests cover list limits and the parse functions, which return the checker's code or the finished
 * record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

using namespace fixtures;

constexpr auto kInvalid = ContractError::InvalidContract;
constexpr auto kUnknown = ContractError::UnknownField;

void run_cases(const std::vector<ShapeCase>& cases, const json::Value& base, Status (*check)(const json::Value&)) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one mutation from reaching the next case.
    json::Value value = base;
    c.mutate(value);
    EXPECT_EQ(code_of(check(value)), c.expected);
  }
}

json::Value array(std::initializer_list<json::Value> elements) { return json::Value(json::Array(elements)); }

// `count` origins of one file, rows 0, 1, 2, ...
json::Value ascending_origins(std::size_t count) {
  // Strictly rising rows meet the order rule at any length, so a list from here can be refused
  // only for its length.
  json::Array origins;
  for (std::size_t i = 0; i < count; ++i) origins.push_back(ref_value("src-1", "file-1", nullptr, i));
  return json::Value(std::move(origins));
}

// Builds `count` distinct names with valid amounts. Padding to seven digits makes byte order agree
// with numeric order: 9 becomes "e0000009" and 10 becomes "e0000010".
json::Value residuals(std::size_t count) {
  json::Object members;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    // Needs an index of at most seven digits, so `count` may not exceed 10,000,000. With eight
    // digits the unsigned subtraction would wrap to a huge length.
    name.insert(0, 7 - name.size(), '0');
    // The names arrive in ascending order, so the end is the right hint and spares a search for
    // each insertion.
    members.emplace_hint(members.end(), "e" + name, json::Value("1"));
  }
  return json::Value(std::move(members));
}

// Evidence needs 2 to 64 origins in strictly ascending order, and at least one reason code, in
// strictly ascending order of spelling. Strictness is what rules out duplicates in both lists.
TEST(EvidenceShapeTest, OriginsAndReasonCodes) {
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"extra member", [](json::Value& v) { at(v, "score") = json::Value::unsigned_integer(1); }, kUnknown},
      {"ruleId missing", [](json::Value& v) { erase(v, "ruleId"); }, kInvalid},
      {"ruleId not an identifier", [](json::Value& v) { at(v, "ruleId") = ".rule"; }, kInvalid},
      // origins
      {"one origin", [](json::Value& v) { at(v, "origins") = ascending_origins(1); }, kInvalid},
      {"no origin", [](json::Value& v) { at(v, "origins") = json::Array{}; }, kInvalid},
      {"64 origins", [](json::Value& v) { at(v, "origins") = ascending_origins(64); }, kPass},
      {"65 origins", [](json::Value& v) { at(v, "origins") = ascending_origins(65); }, kInvalid},
      {"origins an object", [](json::Value& v) { at(v, "origins") = json::Object{}; }, kInvalid},
      {"origin a string", [](json::Value& v) { item(at(v, "origins"), 1) = "src-2"; }, kInvalid},
      {"origin with an extra member", [](json::Value& v) { at(item(at(v, "origins"), 0), "col") = nullptr; }, kUnknown},
      {"two equal origins",
       [](json::Value& v) {
         at(v, "origins") = array({ref_value("s", "f", nullptr, 3), ref_value("s", "f", nullptr, 3)});
       },
       kInvalid},
      {"rows descending",
       [](json::Value& v) {
         at(v, "origins") = array({ref_value("s", "f", nullptr, 4), ref_value("s", "f", nullptr, 3)});
       },
       kInvalid},
      {"rows compared as numbers",
       [](json::Value& v) {
         // As texts, "10" would sort before "9" and this pair would be refused; it passes because
         // rows are compared as numbers.
         at(v, "origins") = array({ref_value("s", "f", nullptr, 9), ref_value("s", "f", nullptr, 10)});
       },
       kPass},
      {"row 3.0 then row 2",
       [](json::Value& v) {
         // The row 0 is only a placeholder that the next line replaces by the double 3.0. Left at
         // 0 the pair would ascend, so the refusal shows that a double and an integer are compared
         // by value.
         at(v, "origins") = array({ref_value("s", "f", nullptr, 0), ref_value("s", "f", nullptr, 2)});
         at(item(at(v, "origins"), 0), "row") = json::Value::floating(3.0);
       },
       kInvalid},
      {"row 2.0 then row 3",
       [](json::Value& v) {
         at(v, "origins") = array({ref_value("s", "f", nullptr, 0), ref_value("s", "f", nullptr, 3)});
         at(item(at(v, "origins"), 0), "row") = json::Value::floating(2.0);
       },
       kPass},
      {"row 1 then row 2.0",
       [](json::Value& v) {
         // The second row starts as 0, which would be out of order after 1; as the double 2.0 it
         // follows correctly.
         at(v, "origins") = array({ref_value("s", "f", nullptr, 1), ref_value("s", "f", nullptr, 0)});
         at(item(at(v, "origins"), 1), "row") = json::Value::floating(2.0);
       },
       kPass},
      {"no sheet then a sheet, rows regardless",
       [](json::Value& v) {
         // The absent sheet sorts first, so row 900 before row 1 does not matter.
         at(v, "origins") = array({ref_value("s", "f", nullptr, 900), ref_value("s", "f", "A", 1)});
       },
       kPass},
      {"a sheet then no sheet",
       [](json::Value& v) {
         at(v, "origins") = array({ref_value("s", "f", "A", 1), ref_value("s", "f", nullptr, 900)});
       },
       kInvalid},
      {"sheets by unsigned bytes",
       [](json::Value& v) {
         // "B" is byte 0x42 and the other sheet starts with 0xC3, which is 195 unsigned. Read as a
         // signed char it would be -61, sort first, and the pair would be refused.
         at(v, "origins") = array({ref_value("s", "f", "B", 5), ref_value("s", "f", "\xC3\xA7", 1)});
       },
       kPass},
      {"sheets descending",
       [](json::Value& v) {
         // "b" is 0x62 and "B" is 0x42, so the sheets descend, and the ascending rows 1 and 5
         // cannot make up for it.
         at(v, "origins") = array({ref_value("s", "f", "b", 1), ref_value("s", "f", "B", 5)});
       },
       kInvalid},
      {"files before rows",
       [](json::Value& v) {
         // The file decides first: "f1" precedes "f2" although both its sheet and its row would
         // sort later.
         at(v, "origins") = array({ref_value("s", "f1", "Z", 9), ref_value("s", "f2", nullptr, 1)});
       },
       kPass},
      {"source before a longer source it begins",
       [](json::Value& v) {
         // A text comes before a longer one that it begins, so "s" precedes "s1" whatever the
         // files and rows are.
         at(v, "origins") = array({ref_value("s", "z", nullptr, 9), ref_value("s1", "a", nullptr, 0)});
       },
       kPass},
      {"longer source first",
       [](json::Value& v) {
         at(v, "origins") = array({ref_value("s1", "a", nullptr, 0), ref_value("s", "z", nullptr, 9)});
       },
       kInvalid},
      {"origin shape before order",
       [](json::Value& v) {
         // The rows end up as 4294967295 and 4294967296, the last one allowed and the first one
         // refused. Cut to 32 bits the second would be 0 and look merely out of order; the
         // expected code is the one for the range.
         at(v, "origins") = array({ref_value("s", "f", nullptr, 5), ref_value("s", "f", nullptr, 1ULL << 32)});
         at(item(at(v, "origins"), 0), "row") = json::Value::unsigned_integer(4294967295ULL);
       },
       ContractError::OutOfRange},
      {"unknown member of an origin that is also out of order",
       [](json::Value& v) {
         // Rows 5 and 1 descend, which alone would give kInvalid, but the unknown member of the
         // second origin must be reported instead.
         at(v, "origins") = array({ref_value("s", "f", nullptr, 5), ref_value("s", "f", nullptr, 1)});
         at(item(at(v, "origins"), 1), "col") = nullptr;
       },
       kUnknown},
      // reasonCodes
      {"two codes in spelling order",
       [](json::Value& v) {
         at(v, "reasonCodes") = array({"documented-composition", "reference-match"});
       },
       kPass},
      {"two codes in number order",
       [](json::Value& v) {
         // The same two codes as in the case above, reversed. The order follows the spelling,
         // where "documented-composition" comes first.
         at(v, "reasonCodes") = array({"reference-match", "documented-composition"});
       },
       kInvalid},
      {"all three codes",
       [](json::Value& v) {
         at(v, "reasonCodes") = array({"documented-composition", "reference-match", "review-approved"});
       },
       kPass},
      {"review-approved alone", [](json::Value& v) { at(v, "reasonCodes") = array({"review-approved"}); }, kPass},
      {"no code", [](json::Value& v) { at(v, "reasonCodes") = json::Array{}; }, kInvalid},
      {"four codes",
       [](json::Value& v) {
         at(v, "reasonCodes") =
             array({"documented-composition", "reference-match", "review-approved", "review-approved"});
       },
       kInvalid},
      {"repeated code",
       [](json::Value& v) {
         at(v, "reasonCodes") = array({"reference-match", "reference-match"});
       },
       kInvalid},
      {"unknown spelling", [](json::Value& v) { at(v, "reasonCodes") = array({"amount-match"}); }, kInvalid},
      {"spelling in capitals", [](json::Value& v) { at(v, "reasonCodes") = array({"Reference-match"}); }, kInvalid},
      {"code as its number", [](json::Value& v) { at(v, "reasonCodes") = array({json::Value::unsigned_integer(0)}); },
       kInvalid},
      {"reasonCodes a string", [](json::Value& v) { at(v, "reasonCodes") = "reference-match"; }, kInvalid},
      {"origins before reason codes",
       [](json::Value& v) {
         // The second origin's row is out of range and the empty code list is invalid. Getting
         // OutOfRange shows that origins are checked first.
         at(item(at(v, "origins"), 1), "row") = json::Value::unsigned_integer(1ULL << 32);
         at(v, "reasonCodes") = json::Array{};
       },
       ContractError::OutOfRange},
  };
  run_cases(cases, evidence_value(), check_evidence_shape);
}

TEST(AllocationShapeTest, StageIdsCentsEvidence) {
  // An amount can fail in three ways: a number in place of text gives kInvalid, a malformed text
  // such as "-0" gives InvalidMoney, and a well-formed amount one below -2^127 gives OutOfRange.
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"string", [](json::Value& v) { v = "allocation"; }, kInvalid},
      {"extra member", [](json::Value& v) { at(v, "note") = nullptr; }, kUnknown},
      {"stage erp-bank", [](json::Value& v) { at(v, "stage") = "erp-bank"; }, kPass},
      {"stage sales-settlement", [](json::Value& v) { at(v, "stage") = "sales-settlement"; }, kPass},
      {"stage followed by a blank", [](json::Value& v) { at(v, "stage") = "erp-bank "; }, kInvalid},
      {"stage in capitals", [](json::Value& v) { at(v, "stage") = "Erp-bank"; }, kInvalid},
      {"stage as its number", [](json::Value& v) { at(v, "stage") = json::Value::unsigned_integer(0); }, kInvalid},
      {"leftId invalid", [](json::Value& v) { at(v, "leftId") = "a/b"; }, kInvalid},
      {"rightId missing", [](json::Value& v) { erase(v, "rightId"); }, kInvalid},
      {"cents a number", [](json::Value& v) { at(v, "cents") = json::Value::unsigned_integer(1500); }, kInvalid},
      {"cents -0", [](json::Value& v) { at(v, "cents") = "-0"; }, ContractError::InvalidMoney},
      {"cents below -2^127", [](json::Value& v) { at(v, "cents") = "-170141183460469231731687303715884105729"; },
       ContractError::OutOfRange},
      {"evidence with an extra member", [](json::Value& v) { at(at(v, "evidence"), "note") = nullptr; }, kUnknown},
      {"evidence null", [](json::Value& v) { at(v, "evidence") = nullptr; }, kInvalid},
      {"stage before evidence",
       [](json::Value& v) {
         // "bank-erp" is no known stage and yields kInvalid, so the unknown member inside the
         // evidence, which would give kUnknown, has not been reached.
         at(v, "stage") = "bank-erp";
         at(at(v, "evidence"), "note") = nullptr;
       },
       kInvalid},
      {"cents before evidence",
       [](json::Value& v) {
         // "1.00" is refused as money because amounts are whole cents; that code must come before
         // the one for the nested unknown member.
         at(v, "cents") = "1.00";
         at(at(v, "evidence"), "note") = nullptr;
       },
       ContractError::InvalidMoney},
      {"leftId before cents",
       [](json::Value& v) {
         // Both members are bad. The empty id gives kInvalid and the amount would give
         // InvalidMoney, so the id is checked first.
         at(v, "leftId") = "";
         at(v, "cents") = "1.00";
       },
       kInvalid},
  };
  run_cases(cases, allocation_value(), check_allocation_shape);
}

TEST(ResultShapeTest, MembersAndTheirRules) {
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"extra member", [](json::Value& v) { at(v, "commitment") = nullptr; }, kUnknown},
      {"revision missing", [](json::Value& v) { erase(v, "revision"); }, kInvalid},
      {"runId invalid", [](json::Value& v) { at(v, "runId") = "run 1"; }, kInvalid},
      {"no allocations", [](json::Value& v) { at(v, "allocations") = json::Array{}; }, kPass},
      {"allocations an object", [](json::Value& v) { at(v, "allocations") = json::Object{}; }, kInvalid},
      {"allocation with one origin",
       [](json::Value& v) { at(at(item(at(v, "allocations"), 0), "evidence"), "origins") = ascending_origins(1); },
       kInvalid},
      {"pending id twice",
       [](json::Value& v) {
         // Unlike origins and reason codes, pending ids may repeat and, as the next case shows,
         // need no order.
         at(v, "pendingIds") = array({"e-1", "e-1"});
       },
       kPass},
      {"pending ids in any order",
       [](json::Value& v) {
         at(v, "pendingIds") = array({"e-2", "e-1"});
       },
       kPass},
      {"pending id invalid",
       [](json::Value& v) {
         // "__proto__" is refused as an id. Residual names have a similar exclusion for
         // "prototype", matched case-sensitively, as "Prototype" passes.
         at(v, "pendingIds") = array({"e-1", "__proto__"});
       },
       kInvalid},
      {"pending id a number", [](json::Value& v) { at(v, "pendingIds") = array({json::Value::unsigned_integer(1)}); },
       kInvalid},
      {"pendingIds an object", [](json::Value& v) { at(v, "pendingIds") = json::Object{}; }, kInvalid},
      {"residual named prototype", [](json::Value& v) { at(at(v, "residuals"), "prototype") = "1"; }, kInvalid},
      {"residual named Prototype", [](json::Value& v) { at(at(v, "residuals"), "Prototype") = "1"; }, kPass},
      {"residual value a number", [](json::Value& v) { at(at(v, "residuals"), "entry-9") = json::Value::integer(-20); },
       kInvalid},
      {"residual value 01", [](json::Value& v) { at(at(v, "residuals"), "entry-9") = "01"; },
       ContractError::InvalidMoney},
      {"residuals an array",
       [](json::Value& v) {
         at(v, "residuals") = array({"entry-9", "-20"});
       },
       kInvalid},
      {"residuals empty", [](json::Value& v) { at(v, "residuals") = json::Object{}; }, kPass},
      {"revision 0", [](json::Value& v) { at(v, "revision") = json::Value::unsigned_integer(0); }, kPass},
      {"revision 2^53 - 1",
       [](json::Value& v) { at(v, "revision") = json::Value::unsigned_integer(9007199254740991ULL); }, kPass},
      {"revision 2^53", [](json::Value& v) { at(v, "revision") = json::Value::unsigned_integer(9007199254740992ULL); },
       ContractError::OutOfRange},
      {"revision -1", [](json::Value& v) { at(v, "revision") = json::Value::integer(-1); }, kInvalid},
      {"revision 1.5", [](json::Value& v) { at(v, "revision") = json::Value::floating(1.5); }, kInvalid},
      {"revision a string", [](json::Value& v) { at(v, "revision") = "3"; }, kInvalid},
      // order of the steps
      {"allocations before pending ids",
       [](json::Value& v) {
         // "+1" is malformed money and the empty pending id is invalid. InvalidMoney shows that
         // the allocations are checked first.
         at(item(at(v, "allocations"), 0), "cents") = "+1";
         at(v, "pendingIds") = array({""});
       },
       ContractError::InvalidMoney},
      {"residual money before revision",
       [](json::Value& v) {
         // A lone "-" has no digits and gives InvalidMoney, whereas the revision 2^53 would give
         // OutOfRange, so residuals are checked before the revision.
         at(at(v, "residuals"), "entry-9") = "-";
         at(v, "revision") = json::Value::unsigned_integer(9007199254740992ULL);
       },
       ContractError::InvalidMoney},
      {"residuals in byte order of names: money first",
       [](json::Value& v) {
         // The residuals are cleared so that only the two added names count. "A1" sorts before
         // "prototype", so its bad amount "01" is met before the forbidden name.
         at(v, "residuals") = json::Object{};
         at(at(v, "residuals"), "A1") = "01";
         at(at(v, "residuals"), "prototype") = "1";
       },
       ContractError::InvalidMoney},
      {"residuals in byte order of names: name first",
       [](json::Value& v) {
         // The reverse of the previous case: "a b" sorts first and is invalid because of its
         // blank, so the bad amount under "b" is not reported.
         at(v, "residuals") = json::Object{};
         at(at(v, "residuals"), "a b") = "1";
         at(at(v, "residuals"), "b") = "01";
       },
       kInvalid},
      {"unknown member beats a huge revision",
       [](json::Value& v) {
         // An unknown member at the top level is reported before the values of known members, here
         // a revision that would give OutOfRange.
         at(v, "extra") = nullptr;
         at(v, "revision") = json::Value::unsigned_integer(9007199254740992ULL);
       },
       kUnknown},
  };
  run_cases(cases, result_value(), check_result_shape);
}

TEST(ResultShapeTest, ListLimits) {
  // A million real allocations would take gigabytes under the sanitizers. An allocation with an
  // unknown member first and nulls after it shows where the length limit lies: below it the
  // elements are examined (UNKNOWN_FIELD), above it the length alone refuses the array.
  json::Array sparse_allocations;
  // Leaves room for one more element, so the append that goes past the limit does not have to move
  // a million values.
  sparse_allocations.reserve(1'000'001);
  sparse_allocations.resize(1'000'000);
  sparse_allocations.front() = json::Object{{"unexpected", json::Value()}};
  json::Value many_allocations = result_value();
  // Moved in, which avoids a second array of a million elements.
  at(many_allocations, "allocations") = std::move(sparse_allocations);
  EXPECT_EQ(code_of(check_result_shape(many_allocations)), kUnknown);
  at(many_allocations, "allocations").if_array()->emplace_back();
  EXPECT_EQ(code_of(check_result_shape(many_allocations)), kInvalid);

  json::Value many_pending = result_value();
  // One id repeated is enough, as duplicates are allowed. Exactly 200,000 pass, and the element
  // appended next makes the list too long.
  at(many_pending, "pendingIds") = repeated(json::Value("entry-1"), 200'000);
  EXPECT_EQ(code_of(check_result_shape(many_pending)), kPass);
  at(many_pending, "pendingIds").if_array()->emplace_back("entry-2");
  EXPECT_EQ(code_of(check_result_shape(many_pending)), kInvalid);

  json::Value many_residuals = result_value();
  // Residual names are object keys and must differ, hence the generated names. This object
  // replaces the one from the base tree, so the count is exactly 200,000.
  at(many_residuals, "residuals") = residuals(200'000);
  EXPECT_EQ(code_of(check_result_shape(many_residuals)), kPass);
  // "z" is not among the generated names, so it adds a 200,001st member with a valid name and
  // amount; only the count can cause the refusal.
  at(at(many_residuals, "residuals"), "z") = "1";
  EXPECT_EQ(code_of(check_result_shape(many_residuals)), kInvalid);
}

TEST(ParseResultTest, ReadsTheRecordsAfterTheShapeCheck) {
  EXPECT_EQ(parse_allocation(allocation_value()), allocation());

  json::Value two_codes = allocation_value();
  // Two codes in valid order pass the shape check and must appear in the record in that same
  // order.
  at(at(two_codes, "evidence"), "reasonCodes") = array({"documented-composition", "review-approved"});
  auto read = parse_allocation(std::move(two_codes));
  // The record is accessed below, so a refused tree has to end the test here.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->evidence.reason_codes,
            (std::vector<ReasonCode>{ReasonCode::DocumentedComposition, ReasonCode::ReviewApproved}));

  json::Value bad_allocation = allocation_value();
  // The trailing blank makes the stage unknown, and the parse function passes on the shape code
  // instead of a record.
  at(bad_allocation, "stage") = "erp-bank ";
  EXPECT_EQ(code_of(parse_allocation(std::move(bad_allocation))), kInvalid);

  auto result = parse_reconciliation_result(result_value());
  ASSERT_TRUE(result.has_value()) << to_text(result.error());
  EXPECT_EQ(result->run_id, "run-1");
  EXPECT_EQ(result->allocations, std::vector<Allocation>{allocation()});
  EXPECT_EQ(result->pending_ids, std::vector<std::string>{"entry-9"});
  EXPECT_EQ(result->residuals.size(), 1U);
  EXPECT_EQ(result->residuals.at("entry-9"), "-20");
  EXPECT_EQ(result->revision, 3U);

  json::Value unknown = result_value();
  // The unknown member lies inside the evidence of an allocation, and its code must come up
  // unchanged through the whole result.
  at(at(item(at(unknown, "allocations"), 0), "evidence"), "note") = nullptr;
  EXPECT_EQ(code_of(parse_reconciliation_result(std::move(unknown))), kUnknown);
}

}  // namespace
}  // namespace ledgrove::contracts
