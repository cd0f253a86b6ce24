/*
 * Checks how the read_ functions turn a JSON value tree into contract records and what their
 * failure descriptions say. Small builder functions return a fresh tree for each record, the
 * larger ones nesting the smaller, and a test changes single members through with() or without().
 * Failing inputs sit in tables whose rows carry a reader wrapped by failure_of, so readers of
 * different record types share one loop. Further tests cover accepted values, the handing over of
 * text buffers, and the round trip through the _to_value writers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/record_read.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/run_events.hpp"

namespace ledgrove::contracts {
namespace {

// One more than the largest integer accepted for a revision or an event integer: 9007199254740991
// must read, this value must fail with OUT_OF_RANGE.
constexpr std::uint64_t k2Pow53 = 9007199254740992ULL;

// Fixes the number kind as unsigned. Negative and fractional inputs go through Value::integer and
// Value::floating instead, so a table row decides exactly which kind the reader meets.
json::Value u(std::uint64_t value) { return json::Value::unsigned_integer(value); }

// A copy of `base` (an object) with `name` set to `value`.
json::Value with(json::Value base, std::string name, json::Value value) {
  // The tree was taken by value, so the caller's copy stays as it was. The same call replaces a
  // member, as with "sheet", or adds one that the record does not know, as with "page".
  base.put(std::move(name), std::move(value));
  return base;
}

// Needs an object, because the result of if_object() is dereferenced directly. Erasing a name that
// is not there changes nothing, so the name must match the builder's spelling for a test to mean
// anything.
json::Value without(json::Value base, const std::string& name) {
  base.if_object()->erase(name);
  return base;
}

// "sheet" is present but null here; the tests on optional members remove it to show that a missing
// member reads the same.
json::Value ref_value() {
  return json::Value(json::Object{{"sourceId", "s"}, {"fileId", "f"}, {"sheet", nullptr}, {"row", u(7)}});
}

// Amounts travel as text. A row below puts the number 1500 in "cents" and expects a refusal.
json::Value component_value() {
  return json::Value(json::Object{{"kind", "fee"}, {"cents", "-250"}, {"origin", ref_value()}});
}

// "reference" is null while "description" is left out, so this one tree holds both forms of an
// absent optional text.
json::Value entry_value() {
  return json::Value(json::Object{
      {"id", "e1"},
      {"role", "bank"},
      {"root", "12345678"},
      {"establishment", "12345678000195"},
      {"accountId", "acc"},
      {"date", "2024-01-31"},
      {"cents", "-1500"},
      {"reference", nullptr},
      {"origin", ref_value()},
      {"components", json::Array{component_value()}},
  });
}

json::Value manifest_value() {
  return json::Value(json::Object{
      {"version", u(1)},
      {"runId", "run"},
      {"root", "12345678"},
      {"window", nullptr},
      {"inputDigests", json::Array{json::Object{{"sourceId", "s"}, {"fileId", "f"}, {"sha256", "ab"}}}},
      {"mappingVersion", "sha256:m"},
      {"ruleVersion", "sha256:r"},
      {"engineVersion", "1.0.0"},
  });
}

// The two origins differ in their row alone, 7 and 8, and so stand in ascending order.
json::Value evidence_value() {
  return json::Value(json::Object{{"ruleId", "rule"},
                                  {"origins", json::Array{ref_value(), with(ref_value(), "row", u(8))}},
                                  {"reasonCodes", json::Array{"documented-composition"}}});
}

json::Value allocation_value() {
  return json::Value(json::Object{{"stage", "erp-bank"},
                                  {"leftId", "l"},
                                  {"rightId", "r"},
                                  {"cents", "10"},
                                  {"evidence", evidence_value()}});
}

// Nests an allocation, its evidence and two origins, so reading this tree runs through several
// record levels.
json::Value result_value() {
  return json::Value(json::Object{{"runId", "run"},
                                  {"allocations", json::Array{allocation_value()}},
                                  {"pendingIds", json::Array{"p1", "p2"}},
                                  {"residuals", json::Object{{"e1", "-250"}}},
                                  {"revision", u(3)}});
}

json::Value row_value() {
  return json::Value(json::Object{{"entry", entry_value()},
                                  {"allocations", json::Array{allocation_value()}},
                                  {"residualCents", "0"},
                                  {"state", "matched"},
                                  {"revision", u(3)}});
}

json::Value projection_value() {
  return json::Value(
      json::Object{{"runId", "run"}, {"rows", json::Array{row_value(), row_value(), row_value()}}, {"nextCursor", nullptr}});
}

// Version 1, generation 3 and sequence 7 are all different, so a reader that swapped two of them
// would fail the comparison with a whole RunEvent.
json::Value event_value() {
  return json::Value(json::Object{
      {"version", u(1)}, {"generation", u(3)}, {"sequence", u(7)}, {"kind", "started"}, {"resultCommitment", nullptr}});
}

// The description of a failed reading, or nullopt when the value was read.
using Attempt = std::function<std::optional<std::string>(json::Value)>;

// The reader is a template argument, so each instance has the one signature that Attempt needs,
// although the readers return different record types. The record itself is dropped. Returning
// nullopt for success keeps an unexpected success apart from a failure whose description is empty.
template <auto Read>
std::optional<std::string> failure_of(json::Value value) {
  auto read = Read(std::move(value));
  if (read) return std::nullopt;
  return read.error().description;
}

// Matches a part of the text, so the failure table fixes the telling words of a description and
// leaves the rest of its wording open.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// --- failures ------------------------------------------------------------------------------------

TEST(RecordReadTest, FailuresAndTheirDescriptions) {
  // The fragments usually name the kind that was found, the kind or type that was expected, or the
  // member concerned. The flag is compared on rows where it is false too, so a wrong kind or a
  // missing member must not be taken for an unknown field.
  struct Row {
    const char* name;
    Attempt read;
    json::Value input;
    std::vector<std::string_view> description_holds;  // each must appear in the description
    bool unknown_member = false;                        // description holds "unknown field"
  };
  // Some rows break two rules at once to fix which one is reported. With "row" removed and "Row"
  // added, the object lacks a member and also holds an unknown one, and the unknown "Row" must
  // win. The rows on "role" show the limits of the object form: an empty object, two members, or a
  // value other than null are refused.
  const std::vector<Row> rows = {
      // A record is read from an object only.
      {"ref from null", failure_of<read_ref>, nullptr, {"null", "struct Ref"}},
      {"ref from true", failure_of<read_ref>, json::Value(true), {"a boolean", "struct Ref"}},
      {"ref from a number", failure_of<read_ref>, u(1), {"struct Ref"}},
      {"ref from a string", failure_of<read_ref>, "s", {"a string", "struct Ref"}},
      {"ref from its members as an array", failure_of<read_ref>,
       json::Array{"s", "f", nullptr, u(7)}, {"a sequence", "struct Ref"}},
      {"entry origin null", failure_of<read_entry>, with(entry_value(), "origin", nullptr), {"null", "struct Ref"}},
      {"entry as an array", failure_of<read_entry>, json::Array{}, {"struct Entry"}},
      {"manifest window a string", failure_of<read_run_manifest>, with(manifest_value(), "window", "2024-01"),
       {"a string", "struct RunWindow"}},
      {"manifest window an array of dates", failure_of<read_run_manifest>,
       with(manifest_value(), "window", json::Array{"2024-01-01", "2024-01-31"}), {"struct RunWindow"}},
      // Member kinds.
      {"sheet a number", failure_of<read_ref>, with(ref_value(), "sheet", u(3)), {"a string"}},
      {"cents a number", failure_of<read_entry_component>, with(component_value(), "cents", u(1500)), {"a string"}},
      {"components an object", failure_of<read_entry>, with(entry_value(), "components", component_value()),
       {"a map", "a sequence"}},
      {"pendingIds null", failure_of<read_reconciliation_result>, with(result_value(), "pendingIds", nullptr),
       {"null", "a sequence"}},
      {"pendingIds third element a number", failure_of<read_reconciliation_result>,
       with(result_value(), "pendingIds", json::Array{"p1", "p2", u(3)}), {"a string"}},
      {"residual value a number", failure_of<read_reconciliation_result>,
       with(result_value(), "residuals", json::Object{{"e1", json::Value::integer(-250)}}), {"a string"}},
      {"residuals an array", failure_of<read_reconciliation_result>,
       with(result_value(), "residuals", json::Array{"e1", "-250"}), {"a sequence", "a map"}},
      {"second row a string", failure_of<read_local_read_projection>,
       with(projection_value(), "rows", json::Array{row_value(), "row"}), {"a string", "struct LocalReadRow"}},
      // Enumerations.
      {"role in capitals", failure_of<read_entry>, with(entry_value(), "role", "ERP"), {"SourceRole"}},
      {"role object holding 1", failure_of<read_entry>, with(entry_value(), "role", json::Object{{"erp", u(1)}}),
       {"SourceRole"}},
      {"role object of two members", failure_of<read_entry>,
       with(entry_value(), "role", json::Object{{"erp", nullptr}, {"bank", nullptr}}), {"SourceRole"}},
      {"role empty object", failure_of<read_entry>, with(entry_value(), "role", json::Object{}), {"SourceRole"}},
      {"role a number", failure_of<read_entry>, with(entry_value(), "role", u(0)), {"SourceRole"}},
      {"stage with a trailing blank", failure_of<read_allocation>, with(allocation_value(), "stage", "erp-bank "),
       {"AllocationStage"}},
      {"reason code unknown", failure_of<read_evidence>,
       with(evidence_value(), "reasonCodes", json::Array{"reference-match", "nope"}), {"ReasonCode"}},
      // Names: exact and case-sensitive; unknown names are the only "unknown field".
      {"name in another case", failure_of<read_ref>, with(without(ref_value(), "row"), "Row", u(7)), {"Row"}, true},
      {"unknown member inside a nested origin", failure_of<read_entry>,
       with(entry_value(), "origin", with(ref_value(), "page", u(1))), {"page"}, true},
      {"failure deep inside a projection", failure_of<read_local_read_projection>,
       with(projection_value(), "rows",
            json::Array{row_value(), row_value(),
                        with(row_value(), "entry", with(entry_value(), "origin", with(ref_value(), "zz", nullptr)))}),
       {"zz"}, true},
      // Missing members, in declaration order, only after every present member was read.
      {"components missing", failure_of<read_entry>, without(entry_value(), "components"), {"missing", "components"}},
      {"empty object", failure_of<read_ref>, json::Object{}, {"missing", "sourceId"}},
      {"acknowledgement without sequence", failure_of<read_run_event_acknowledgement>,
       json::Object{{"version", u(1)}}, {"missing", "acknowledgedSequence"}},
      {"wrong kind before a missing member", failure_of<read_ref>,
       without(with(ref_value(), "sourceId", u(1)), "row"), {"a string"}},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message; without it the rows would be told apart only by
    // their values, as they share the same source lines.
    SCOPED_TRACE(row.name);
    // The row is const and the reader takes its value by copy, so the reader may consume its input
    // without touching the table.
    const std::optional<std::string> description = row.read(row.input);
    // Must stop the test here, since the description is dereferenced in the next lines.
    ASSERT_TRUE(description.has_value());
    for (std::string_view part : row.description_holds) EXPECT_TRUE(contains(*description, part)) << *description;
    EXPECT_EQ(mentions_unknown_field(*description), row.unknown_member) << *description;
  }
}

// Separates two kinds of bad integer. A whole number that is too large gives OUT_OF_RANGE; a value
// that is no non-negative whole number, such as -1, 2.5 or the text "2", gives INVALID_CONTRACT.
// The limit depends on the member: 2^32 is too large for a row, 256 for a version, 2^53 for a
// revision or a generation.
TEST(RecordReadTest, IntegerFailuresCarryTheirCodeText) {
  struct Row {
    const char* name;
    Attempt read;
    json::Value input;
    std::string description;
  };
  // A row of 2^32 still fits the safe integer range and fails only by the 32-bit limit, while 2^53
  // is past both limits. The two must give the same text.
  const std::vector<Row> rows = {
      {"row 2^32", failure_of<read_ref>, with(ref_value(), "row", u(4294967296ULL)), "OUT_OF_RANGE"},
      {"row 2^53", failure_of<read_ref>, with(ref_value(), "row", u(k2Pow53)), "OUT_OF_RANGE"},
      {"row -1", failure_of<read_ref>, with(ref_value(), "row", json::Value::integer(-1)), "INVALID_CONTRACT"},
      {"row 2.5", failure_of<read_ref>, with(ref_value(), "row", json::Value::floating(2.5)), "INVALID_CONTRACT"},
      {"row a string", failure_of<read_ref>, with(ref_value(), "row", "2"), "INVALID_CONTRACT"},
      {"version 256", failure_of<read_run_manifest>, with(manifest_value(), "version", u(256)), "OUT_OF_RANGE"},
      {"revision 2^53", failure_of<read_reconciliation_result>, with(result_value(), "revision", u(k2Pow53)),
       "OUT_OF_RANGE"},
      {"event version 300", failure_of<read_run_event>, with(event_value(), "version", u(300)), "OUT_OF_RANGE"},
      {"event generation 2^53", failure_of<read_run_event>, with(event_value(), "generation", u(k2Pow53)),
       "OUT_OF_RANGE"},
      {"event generation 5.5", failure_of<read_run_event>, with(event_value(), "generation", json::Value::floating(5.5)),
       "INVALID_CONTRACT"},
      {"event sequence -1", failure_of<read_run_event>, with(event_value(), "sequence", json::Value::integer(-1)),
       "INVALID_CONTRACT"},
      {"acknowledged sequence 2^53", failure_of<read_run_event_acknowledgement>,
       json::Object{{"version", u(1)}, {"acknowledgedSequence", u(k2Pow53)}}, "OUT_OF_RANGE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the whole description. A successful reading yields nullopt, which equals no string,
    // so it fails here without a separate check.
    EXPECT_EQ(row.read(row.input), row.description);
  }
}

// A value text, an enumeration text or a member value may itself read "unknown field"; none of
// them may leak into a description, or the failure would be reported as an unknown member.
TEST(RecordReadTest, ValuesNeverMakeAFailureLookLikeAnUnknownMember) {
  const json::Value tricky("unknown field");
  struct Row {
    const char* name;
    Attempt read;
    json::Value input;
  };
  // In the row "role as an object" the text is a member name, but of the object that spells the
  // role and not of the entry, so it has to be reported as a bad enumeration value.
  const std::vector<Row> rows = {
      {"role", failure_of<read_entry>, with(entry_value(), "role", tricky)},
      {"role as an object", failure_of<read_entry>, with(entry_value(), "role", json::Object{{"unknown field", nullptr}})},
      {"role object value", failure_of<read_entry>, with(entry_value(), "role", json::Object{{"erp", tricky}})},
      {"event kind", failure_of<read_run_event>, with(event_value(), "kind", tricky)},
      {"row", failure_of<read_ref>, with(ref_value(), "row", tricky)},
      {"event sequence", failure_of<read_run_event>, with(event_value(), "sequence", tricky)},
      {"origin", failure_of<read_entry>, with(entry_value(), "origin", tricky)},
      {"components", failure_of<read_entry>, with(entry_value(), "components", tricky)},
      {"residuals", failure_of<read_reconciliation_result>, with(result_value(), "residuals", tricky)},
      {"reason code", failure_of<read_evidence>, with(evidence_value(), "reasonCodes", json::Array{tricky})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> description = row.read(row.input);
    // A reading that succeeded would have no description to examine, so it counts as a failure of
    // the test.
    ASSERT_TRUE(description.has_value());
    EXPECT_FALSE(mentions_unknown_field(*description)) << *description;
  }
}

// Puts two faults in one component, so the one reported reveals the order in which members are
// visited. Both extra members are added after "cents", which shows that the names decide and not
// the order of insertion.
TEST(RecordReadTest, FirstFailureInNameOrderWins) {
  const json::Value cents_number = with(component_value(), "cents", u(1500));
  // "cents" sorts before "zeta": the wrong kind is met first.
  auto late_unknown = read_entry_component(with(cents_number, "zeta", u(1)));
  ASSERT_FALSE(late_unknown);
  EXPECT_FALSE(mentions_unknown_field(late_unknown.error().description)) << late_unknown.error().description;
  // "alpha" sorts before "cents": the unknown member is met first.
  auto early_unknown = read_entry_component(with(cents_number, "alpha", u(1)));
  ASSERT_FALSE(early_unknown);
  EXPECT_TRUE(mentions_unknown_field(early_unknown.error().description)) << early_unknown.error().description;
}

// --- successful readings ---------------------------------------------------------------------

TEST(RecordReadTest, OptionalMembersMissingOrNullReadAsAbsent) {
  // Row 7 is the one set by ref_value(), and both a null and a missing "sheet" must lead to this
  // same record.
  const Ref expected_ref{"s", "f", std::nullopt, 7};
  EXPECT_EQ(read_ref(ref_value()), expected_ref);
  EXPECT_EQ(read_ref(without(ref_value(), "sheet")), expected_ref);
  EXPECT_EQ(read_ref(with(ref_value(), "sheet", "Plan 1"))->sheet, "Plan 1");

  // entry_value() has no "description" to begin with, so removing "reference" leaves both optional
  // texts missing.
  auto no_texts = read_entry(without(entry_value(), "reference"));
  ASSERT_TRUE(no_texts);
  EXPECT_EQ(no_texts->reference, std::nullopt);
  EXPECT_EQ(no_texts->description, std::nullopt);
  // Here both texts are present as null, and the record must equal the one read with both missing.
  auto null_texts = read_entry(with(entry_value(), "description", nullptr));
  EXPECT_EQ(null_texts, *no_texts);
  // An empty text is a value of its own: it must come back as "" and not as absent.
  auto empty_texts = read_entry(with(with(entry_value(), "description", ""), "reference", ""));
  ASSERT_TRUE(empty_texts);
  EXPECT_EQ(empty_texts->description, "");
  EXPECT_EQ(empty_texts->reference, "");

  EXPECT_EQ(read_run_manifest(manifest_value())->window, std::nullopt);
  EXPECT_EQ(read_run_manifest(without(manifest_value(), "window"))->window, std::nullopt);
  EXPECT_EQ(read_run_manifest(with(manifest_value(), "window", json::Object{{"from", "a"}, {"to", "b"}}))->window,
            (RunWindow{"a", "b"}));

  EXPECT_EQ(read_local_read_projection(projection_value())->next_cursor, std::nullopt);
  EXPECT_EQ(read_local_read_projection(with(projection_value(), "nextCursor", "abc"))->next_cursor, "abc");
}

TEST(RecordReadTest, MemberValues) {
  // Takes the last accepted value of each range whose first refused value is in the integer table:
  // 4294967295 against 2^32 for a row, 255 against 256 for a version, and 9007199254740991 against
  // 2^53 for a revision.
  EXPECT_EQ(read_ref(with(ref_value(), "row", u(4294967295U)))->row, 4294967295U);
  // The value counts and not the number kind: the double 2.0 reads as 2, while 2.5 is refused.
  EXPECT_EQ(read_ref(with(ref_value(), "row", json::Value::floating(2.0)))->row, 2U);
  EXPECT_EQ(read_run_manifest(with(manifest_value(), "version", u(255)))->version, 255);
  EXPECT_EQ(read_reconciliation_result(with(result_value(), "revision", u(9007199254740991ULL)))->revision,
            9007199254740991ULL);
  EXPECT_EQ(read_entry_component(with(component_value(), "cents", "1500"))->cents, "1500");
  // Readers set no minimum length, so empty lists and an empty object become empty containers.
  EXPECT_TRUE(read_entry(with(entry_value(), "components", json::Array{}))->components.empty());
  EXPECT_TRUE(read_reconciliation_result(with(result_value(), "pendingIds", json::Array{}))->pending_ids.empty());
  EXPECT_TRUE(read_reconciliation_result(with(result_value(), "residuals", json::Object{}))->residuals.empty());

  auto result = read_reconciliation_result(result_value());
  ASSERT_TRUE(result);
  // The comparator is part of a std::map type, so std::less<> must be written out for the two maps
  // to be comparable.
  EXPECT_EQ(result->residuals, (std::map<std::string, std::string, std::less<>>{{"e1", "-250"}}));
  EXPECT_EQ(result->pending_ids, (std::vector<std::string>{"p1", "p2"}));
}

// An enumeration may be given as its spelling or as an object with a single member, named by the
// spelling, whose value is null. Thus "erp" and {"erp": null} both read as SourceRole::Erp.
TEST(RecordReadTest, EnumerationsAsSpellingOrSingleMemberObject) {
  struct Row {
    const char* name;
    json::Value role;
    SourceRole expected;
  };
  const std::vector<Row> rows = {
      {"erp", "erp", SourceRole::Erp},
      {"sales", "sales", SourceRole::Sales},
      {"settlement", "settlement", SourceRole::Settlement},
      {"bank", "bank", SourceRole::Bank},
      {"object form", json::Object{{"erp", nullptr}}, SourceRole::Erp},
      {"object form of the last", json::Object{{"bank", nullptr}}, SourceRole::Bank},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = read_entry(with(entry_value(), "role", row.role));
    // Stops before the record is accessed and prints the reader's description when a spelling is
    // refused.
    ASSERT_TRUE(entry) << entry.error().description;
    EXPECT_EQ(entry->role, row.expected);
  }
  // The object form holds for other enumerations too, here an event kind and, below, an element of
  // a list that also contains a plain spelling.
  auto event = read_run_event(with(event_value(), "kind", json::Object{{"completed", nullptr}}));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, RunEventKind::Completed);
  auto evidence = read_evidence(
      with(evidence_value(), "reasonCodes", json::Array{"review-approved", json::Object{{"reference-match", nullptr}}}));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->reason_codes, (std::vector{ReasonCode::ReviewApproved, ReasonCode::ReferenceMatch}));
}

TEST(RecordReadTest, ListsKeepArrayOrder) {
  // Rows 9, 3, 5 are in no sorted order, so a reader that sorted them would return 3, 5, 9. They
  // also show that reading alone does not demand ascending origins; that rule belongs to
  // check_evidence_shape.
  auto evidence = read_evidence(with(evidence_value(), "origins",
                                     json::Array{with(ref_value(), "row", u(9)), with(ref_value(), "row", u(3)),
                                                 with(ref_value(), "row", u(5))}));
  ASSERT_TRUE(evidence);
  // The length has to be certain before the elements are indexed.
  ASSERT_EQ(evidence->origins.size(), 3U);
  EXPECT_EQ(evidence->origins[0].row, 9U);
  EXPECT_EQ(evidence->origins[1].row, 3U);
  EXPECT_EQ(evidence->origins[2].row, 5U);
}

TEST(RecordReadTest, RunEventRecords) {
  // A whole-valued double is accepted for an event integer as well, so the generation becomes 5
  // while sequence 7 stays as built.
  auto event = read_run_event(with(event_value(), "generation", json::Value::floating(5.0)));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (RunEvent{1, 5, 7, RunEventKind::Started, std::nullopt}));
  EXPECT_EQ(read_run_event(without(event_value(), "resultCommitment")), (RunEvent{1, 3, 7, RunEventKind::Started, std::nullopt}));
  EXPECT_EQ(read_run_event(with(event_value(), "resultCommitment", "ab"))->result_commitment, "ab");
  // A commitment is text or absent, so a number is refused. In the next line the kind fails
  // because spellings are case-sensitive.
  EXPECT_FALSE(read_run_event(with(event_value(), "resultCommitment", u(5))));
  EXPECT_FALSE(read_run_event(with(event_value(), "kind", "Started")));

  // Zero is a valid acknowledged sequence, and it must not be confused with a missing one.
  EXPECT_EQ(read_run_event_acknowledgement(json::Object{{"acknowledgedSequence", u(0)}, {"version", u(1)}}),
            (RunEventAcknowledgement{1, 0}));
  // "at" sorts between the two known names, so the unknown member lies amid valid ones and still
  // has to be found.
  auto extra = read_run_event_acknowledgement(json::Object{{"acknowledgedSequence", u(0)}, {"at", u(1)}, {"version", u(1)}});
  ASSERT_FALSE(extra);
  EXPECT_TRUE(mentions_unknown_field(extra.error().description));
}

// Exercises the integer rule on bare values, outside any record. A row whose `read` is nullopt
// expects a failure with the given description; on the other rows the description is not looked
// at.
TEST(ReadEventIntegerTest, SafeIntegerRuleWithTheCodeAsDescription) {
  struct Row {
    const char* name;
    json::Value value;
    std::optional<std::uint64_t> read;
    std::string description;
  };
  // The double -0.0 is a whole number equal to zero and reads as 0. The value 2^53 is whole as
  // well but too large, hence OUT_OF_RANGE, whereas 0.5, "7" and null are not whole numbers at
  // all.
  const std::vector<Row> rows = {
      {"zero", u(0), 0, ""},
      {"largest safe integer", u(9007199254740991ULL), 9007199254740991ULL, ""},
      {"integral double", json::Value::floating(7.0), 7, ""},
      {"negative zero", json::Value::floating(-0.0), 0, ""},
      {"2^53", u(k2Pow53), std::nullopt, "OUT_OF_RANGE"},
      {"negative", json::Value::integer(-1), std::nullopt, "INVALID_CONTRACT"},
      {"fraction", json::Value::floating(0.5), std::nullopt, "INVALID_CONTRACT"},
      {"digit in a string", "7", std::nullopt, "INVALID_CONTRACT"},
      {"null", nullptr, std::nullopt, "INVALID_CONTRACT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_event_integer(row.value);
    if (row.read) {
      ASSERT_TRUE(read) << read.error().description;
      EXPECT_EQ(*read, *row.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().description, row.description);
    }
  }
}

// --- ownership -------------------------------------------------------------------------------

TEST(RecordReadTest, TextsAreMovedOutOfTheTree) {
  const std::string long_text(200, 'x');  // beyond any small-string buffer
  // Each use of long_text makes its own copy, so the pending id, the residual name and the
  // residual value own three separate buffers.
  json::Value result = with(with(result_value(), "pendingIds", json::Array{long_text}), "residuals",
                            json::Object{{long_text, long_text}});
  // The addresses must be taken before the tree is moved into the reader. Afterwards they serve
  // only for comparison and are not read through.
  const char* pending_bytes = result.find("pendingIds")->if_array()->front().if_string()->data();
  const json::Object& residuals = *result.find("residuals")->if_object();
  const char* key_bytes = residuals.begin()->first.data();
  const char* residual_bytes = residuals.begin()->second.if_string()->data();

  auto read = read_reconciliation_result(std::move(result));
  ASSERT_TRUE(read);
  // Equal addresses prove that the heap buffer itself changed owner; a copied text would have the
  // same characters at another address.
  EXPECT_EQ(read->pending_ids.front().data(), pending_bytes);
  // A key is const while it sits in a map, so an ordinary move from the element would copy it.
  // This line fails if the reader goes back to that.
  EXPECT_EQ(read->residuals.begin()->first.data(), key_bytes);
  EXPECT_EQ(read->residuals.begin()->second.data(), residual_bytes);
}

// --- round trip ------------------------------------------------------------------------------

TEST(RecordRoundTripTest, ValueTreeReadsBackAsTheSameRecord) {
  // The quotation marks and the largest row, 4294967295, must survive. The trip goes through value
  // trees and not through JSON text.
  Ref origin{"bank", "f1", "Plan \"1\"", 4294967295U};
  Entry entry;
  entry.id = "e1";
  entry.role = SourceRole::Settlement;
  entry.root = "12345678";
  entry.establishment = "12345678000195";
  entry.account_id = "acc";
  entry.date = "2024-02-29";
  // This is -2^127, the least value of a signed 128-bit integer. It has to come back digit for
  // digit, as amounts stay text.
  entry.cents = "-170141183460469231731687303715884105728";
  entry.description = "";
  entry.origin = origin;
  // The component's origin takes the opposite ends: no sheet, and row 0.
  entry.components = {EntryComponent{EntryComponentKind::Reversal, "5", Ref{"bank", "f1", std::nullopt, 0}}};

  Allocation allocation;
  allocation.stage = AllocationStage::SalesSettlement;
  allocation.left_id = "l";
  allocation.right_id = "r";
  allocation.cents = "1";
  allocation.evidence = Evidence{"rule", {origin, origin}, {ReasonCode::DocumentedComposition, ReasonCode::ReviewApproved}};

  // Members not set here keep their defaults and take part in the comparison too.
  RunManifest manifest;
  manifest.version = 255;
  manifest.run_id = "run";
  manifest.window = RunWindow{"2024-01-01", "2024-01-31"};
  manifest.input_digests = {InputDigest{"a", "f", "00"}, InputDigest{"b", "f", "00"}};

  ReconciliationResult result;
  result.run_id = "run";
  // Repeated allocations and repeated pending ids must both be kept, as neither writer nor reader
  // may merge equal elements.
  result.allocations = {allocation, allocation};
  result.pending_ids = {"p", "p"};
  result.residuals = {{"e1", "-1"}, {"e0", "2"}};
  result.revision = 9007199254740991ULL;

  // Holds copies of the entry and the allocation, so the changes made to `entry` further down do
  // not reach this row or the page built from it.
  LocalReadRow row{entry, {allocation}, "-3", LocalReadState::Partial, 2};
  LocalReadProjection page{"run", {row, row}, "cursor"};

  EXPECT_EQ(read_entry(entry_to_value(entry)), entry);
  // The second pass swaps the optional texts: at first the description was empty and the reference
  // absent, now the reference is set and the description absent.
  entry.reference = "ref";
  entry.description.reset();
  entry.components.clear();
  EXPECT_EQ(read_entry(entry_to_value(entry)), entry);
  EXPECT_EQ(read_allocation(allocation_to_value(allocation)), allocation);
  EXPECT_EQ(read_run_manifest(manifest_to_value(manifest)), manifest);
  // Repeats the trip with the window absent and the list empty, the other branch of both members.
  manifest.window.reset();
  manifest.input_digests.clear();
  EXPECT_EQ(read_run_manifest(manifest_to_value(manifest)), manifest);
  EXPECT_EQ(read_reconciliation_result(result_to_value(result)), result);
  // A default record has an empty run id and empty containers, and the reader takes it, so reading
  // does not replace the shape checks.
  EXPECT_EQ(read_reconciliation_result(result_to_value(ReconciliationResult{})), ReconciliationResult{});
  EXPECT_EQ(read_local_read_row(local_read_row_to_value(row)), row);
  EXPECT_EQ(read_local_read_projection(local_read_projection_to_value(page)), page);
  // An absent cursor and a page without rows must also come back unchanged.
  page.next_cursor.reset();
  page.rows.clear();
  EXPECT_EQ(read_local_read_projection(local_read_projection_to_value(page)), page);
}

}  // namespace
}  // namespace ledgrove::contracts
