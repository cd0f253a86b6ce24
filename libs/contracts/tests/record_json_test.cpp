/*
 * Pins the two JSON forms of the contract records. One is compact text appended straight to a
 * string, with members in a fixed record order; the other is a json::Value tree, whose members
 * come out in name order when turned into text. Small builders supply sample records, which the
 * tests alter in a few members and compare with text or trees written out by hand. The result
 * writer that accepts ready-made allocation texts is instead compared with the writer that does
 * all the work itself. The writers append, so each test decides what its buffer holds beforehand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {
namespace {

// 2^64 - 1, used as a revision to show that all 64 bits survive. A detour through a double would
// round it up to 2^64 and change the last digits.
constexpr std::uint64_t kMaxU64 = 18446744073709551615ULL;

Ref sample_ref() { return Ref{"bank", "f1", std::nullopt, 4}; }

// description is left unset, so tests that need it must set it. The entry's own origin has no
// sheet while the component's origin has one, so a single output shows both the null and the text
// form.
Entry sample_entry() {
  Entry entry;
  entry.id = "e1";
  entry.role = SourceRole::Bank;
  entry.root = "12345678";
  entry.establishment = "12345678000195";
  entry.account_id = "acc";
  entry.date = "2024-01-31";
  entry.cents = "-1500";
  entry.reference = "NF 7";
  entry.origin = sample_ref();
  entry.components = {EntryComponent{EntryComponentKind::Fee, "-250", Ref{"bank", "f1", "Plan 1", 5}}};
  return entry;
}

Allocation sample_allocation() {
  Allocation allocation;
  allocation.stage = AllocationStage::SettlementBank;
  allocation.left_id = "s1";
  allocation.right_id = "b1";
  allocation.cents = "990";
  allocation.evidence.rule_id = "rule";
  // One origin without a sheet and one with; tests that shorten this list keep the first.
  allocation.evidence.origins = {Ref{"a", "f", std::nullopt, 1}, Ref{"b", "g", "S", 2}};
  // First and third value of the enumeration: the list keeps the record's order.
  allocation.evidence.reason_codes = {ReasonCode::ReferenceMatch, ReasonCode::ReviewApproved};
  return allocation;
}

// window stays unset here, which the tests use for the null case before filling it in.
RunManifest sample_manifest() {
  RunManifest manifest;
  manifest.version = 1;
  manifest.run_id = "run";
  manifest.root = "12345678";
  manifest.input_digests = {InputDigest{"bank", "f1", "ab"}};
  manifest.mapping_version = "sha256:m";
  manifest.rule_version = "sha256:r";
  manifest.engine_version = "1.0.0";
  return manifest;
}

json::Value u(std::uint64_t value) { return json::Value::unsigned_integer(value); }

// Starts from an empty string because the writer appends; the result is the text of this entry and
// nothing else.
std::string entry_text(const Entry& entry) {
  std::string out;
  write_entry_json(entry, out);
  return out;
}

// --- compact text ------------------------------------------------------------------------------

TEST(WriteEntryJsonTest, DeclarationOrderWithNestedOriginAndComponents) {
  // Members follow the record's order, with id first, unlike the text made from the tree, which
  // starts with accountId. The unset description leaves no trace between reference and origin.
  EXPECT_EQ(entry_text(sample_entry()),
            R"({"id":"e1","role":"bank","root":"12345678","establishment":"12345678000195","accountId":"acc",)"
            R"("date":"2024-01-31","cents":"-1500","reference":"NF 7",)"
            R"("origin":{"sourceId":"bank","fileId":"f1","sheet":null,"row":4},)"
            R"("components":[{"kind":"fee","cents":"-250","origin":{"sourceId":"bank","fileId":"f1","sheet":"Plan 1","row":5}}]})");
}

TEST(WriteEntryJsonTest, OptionalMembersAndEdgeValues) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Entry&);
    std::string expected_tail;  // from the reference member to the end
  };
  // The two optional texts behave differently: an absent reference is written as null, an absent
  // description is left out altogether, and an empty description still appears as "". Rows 0 and
  // 4294967295 are the two ends of an unsigned 32-bit number and must come out as plain digits.
  const std::vector<Row> rows = {
      {"absent description is left out, absent reference is null",
       [](Entry& e) { e.reference.reset(); },
       R"("reference":null,"origin":{"sourceId":"bank","fileId":"f1","sheet":null,"row":4},"components":[]})"},
      {"empty description is written",
       [](Entry& e) { e.description = ""; },
       R"("reference":"NF 7","description":"","origin":{"sourceId":"bank","fileId":"f1","sheet":null,"row":4},"components":[]})"},
      {"row 0",
       [](Entry& e) { e.origin.row = 0; },
       R"("reference":"NF 7","origin":{"sourceId":"bank","fileId":"f1","sheet":null,"row":0},"components":[]})"},
      {"largest row",
       [](Entry& e) { e.origin.row = 4294967295U; },
       R"("reference":"NF 7","origin":{"sourceId":"bank","fileId":"f1","sheet":null,"row":4294967295},"components":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Entry entry = sample_entry();
    // Cleared before the change is applied, so each expected tail can end in an empty components
    // list.
    entry.components.clear();
    row.change(entry);
    const std::string text = entry_text(entry);
    // Only the end and the start are compared; the members between them are covered by the
    // whole-text test above.
    EXPECT_TRUE(text.ends_with(row.expected_tail)) << text;
    EXPECT_TRUE(text.starts_with(R"({"id":"e1","role":"bank",)")) << text;
  }
}

TEST(WriteEntryJsonTest, EscapesTextsTheOneWay) {
  struct Row {
    const char* name;
    std::string text;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"quote, backslash, tab, line feed, 01", "a\"b\\c\td\ne\x01", R"("a\"b\\c\td\ne\u0001")"},
      {"other short escapes", "\b\f\r", R"("\b\f\r")"},
      {"other control bytes in lower-case hex", std::string("\x00\x1F", 2), R"("\u0000\u001f")"},
      {"solidus, DEL and UTF-8 unchanged", "/\x7F\xC3\xA7\xC3\xA3", "\"/\x7F\xC3\xA7\xC3\xA3\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Entry entry = sample_entry();
    // The same text goes into a member of the entry and one of its nested origin, so both places
    // are held to the same escaping.
    entry.description = row.text;
    entry.origin.sheet = row.text;
    const std::string text = entry_text(entry);
    // The search includes the names on both sides, so the written text is matched from its first
    // byte to its last and extra characters would make it fail.
    EXPECT_NE(text.find("\"description\":" + row.written + ",\"origin\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sheet\":" + row.written + ",\"row\""), std::string::npos) << text;
  }
}

TEST(WriteEntryJsonTest, AppendsToTheBufferAndWritesBrokenValuesUnchanged) {
  Entry entry = sample_entry();
  entry.id = "not an id";
  // 2023 has no 30 February, yet the writer copies the date as it stands. It does no validation,
  // so text it has written is no proof that the record was valid.
  entry.date = "2023-02-30";
  // Text already in the buffer must survive, which lets a caller build a larger document around
  // the entry.
  std::string out = "prefix:";
  write_entry_json(entry, out);
  EXPECT_TRUE(out.starts_with(R"(prefix:{"id":"not an id","role":"bank")")) << out;
  EXPECT_NE(out.find(R"("date":"2023-02-30")"), std::string::npos);
}

TEST(WriteManifestJsonTest, WindowAbsentAndPresent) {
  RunManifest manifest = sample_manifest();
  std::string without;
  write_manifest_json(manifest, without);
  // An absent window is written as null, not left out, so the member is present in both outputs of
  // this test.
  EXPECT_EQ(without,
            R"({"version":1,"runId":"run","root":"12345678","window":null,)"
            R"("inputDigests":[{"sourceId":"bank","fileId":"f1","sha256":"ab"}],)"
            R"("mappingVersion":"sha256:m","ruleVersion":"sha256:r","engineVersion":"1.0.0"})");

  manifest.window = RunWindow{"2024-01-01", "2024-01-31"};
  manifest.input_digests.clear();
  // Must appear as the three digits 255; a version appended as a character code would not match.
  manifest.version = 255;
  std::string with;
  write_manifest_json(manifest, with);
  EXPECT_EQ(with,
            R"({"version":255,"runId":"run","root":"12345678","window":{"from":"2024-01-01","to":"2024-01-31"},)"
            R"("inputDigests":[],"mappingVersion":"sha256:m","ruleVersion":"sha256:r","engineVersion":"1.0.0"})");
}

TEST(WriteAllocationJsonTest, EvidenceWithOriginsAndReasonCodesInListOrder) {
  std::string out;
  // The reason codes and origins come out in the order of their lists, and the evidence is nested
  // as an object of its own.
  write_allocation_json(sample_allocation(), out);
  EXPECT_EQ(out,
            R"({"stage":"settlement-bank","leftId":"s1","rightId":"b1","cents":"990","evidence":{"ruleId":"rule",)"
            R"("origins":[{"sourceId":"a","fileId":"f","sheet":null,"row":1},{"sourceId":"b","fileId":"g","sheet":"S","row":2}],)"
            R"("reasonCodes":["reference-match","review-approved"]}})");
}

TEST(WriteResultJsonTest, EmptyListsResidualOrderAndFullWidthRevision) {
  // Empty lists and an empty residual map are written as [] and {}; the members are not dropped.
  ReconciliationResult result;
  result.run_id = "run";
  result.revision = kMaxU64;
  std::string empty;
  write_result_json(result, empty);
  EXPECT_EQ(empty, R"({"runId":"run","allocations":[],"pendingIds":[],"residuals":{},"revision":18446744073709551615})");

  result.revision = 0;
  // Pending ids are a plain list: neither sorted nor freed of duplicates, so p2, p1, p1 comes out
  // unchanged.
  result.pending_ids = {"p2", "p1", "p1"};
  result.residuals.emplace("z", "-1");
  // Residuals are written by key, not by insertion: z, e"1, a comes out as a, e"1, z. The quote
  // inside this key shows that member names are escaped like values.
  result.residuals.emplace("e\"1", "0");
  result.residuals.emplace("a", "250");
  result.allocations = {sample_allocation()};
  std::string full;
  write_result_json(result, full);
  // Taken from the allocation writer, whose own text is pinned above, so this comparison is about
  // where the allocation sits in the result.
  std::string allocation;
  write_allocation_json(sample_allocation(), allocation);
  EXPECT_EQ(full, R"({"runId":"run","allocations":[)" + allocation +
                      R"(],"pendingIds":["p2","p1","p1"],"residuals":{"a":"250","e\"1":"0","z":"-1"},"revision":0})");
}

// The result written around allocation texts the caller holds against the whole writer, which
// stays the reference: same bytes for every result, appended after what the buffer holds.
TEST(WriteResultJsonTest, GivenAllocationTextsWriteWhatTheWholeWriterWrites) {
  std::vector<ReconciliationResult> results;
  ReconciliationResult empty;
  empty.run_id = "run";
  results.push_back(empty);
  // Gathers the awkward values in one result: a run id with a quote, a backslash, a control
  // character and UTF-8, the largest revision, a repeated and an empty pending id, and a residual
  // key that needs escaping.
  ReconciliationResult edges = empty;
  edges.run_id = "r\"\\\u0001\xc3\xa9";
  edges.revision = kMaxU64;
  edges.pending_ids = {"p2", "p1", "p1", ""};
  edges.residuals.emplace("z", "-1");
  edges.residuals.emplace("e\"1", "0");
  edges.allocations = {sample_allocation()};
  results.push_back(edges);
  // The fixed seed repeats the same draws on each run, so a failure reported for an index can be
  // reproduced. Adding or removing a draw shifts the values that follow it.
  std::mt19937 random(7);
  for (int n = 0; n < 40; ++n) {
    ReconciliationResult generated = empty;
    generated.revision = random() % 1000;
    // The bound is drawn again before each pass, so the list has at most 8 allocations, is often
    // short and can be empty.
    for (std::uint32_t i = 0; i < random() % 9; ++i) {
      Allocation allocation = sample_allocation();
      // Varying the id and the amount makes the allocation texts differ in most cases, so a text
      // put in the wrong place shows up in the comparison.
      allocation.left_id = "l" + std::to_string(random() % 50);
      allocation.cents = std::to_string(random() % 100000);
      // The size is 1 or 2 and the sample has two origins, so this keeps both or cuts the list to
      // the first, never adding a blank one.
      allocation.evidence.origins.resize(1 + random() % 2);
      generated.allocations.push_back(allocation);
    }
    for (std::uint32_t i = 0; i < random() % 6; ++i) generated.pending_ids.push_back("p" + std::to_string(random() % 9));
    for (std::uint32_t i = 0; i < random() % 12; ++i) {
      // Up to 11 draws from 30 names, so the same name can be drawn more than once for one result.
      generated.residuals.emplace("e" + std::to_string(random() % 30), std::to_string(random() % 500));
    }
    results.push_back(generated);
  }
  for (std::size_t k = 0; k < results.size(); ++k) {
    SCOPED_TRACE(k);
    const ReconciliationResult& result = results[k];
    std::vector<std::string> texts;
    for (const Allocation& allocation : result.allocations) {
      // Each allocation needs its own empty string, since the writer appends. Text i belongs to
      // allocation i, and the overload below relies on that order.
      texts.emplace_back();
      write_allocation_json(allocation, texts.back());
    }
    std::string whole = "held";
    write_result_json(result, whole);
    // Starts with the same text as the other buffer, so an overload that replaced the contents
    // instead of appending would not match.
    std::string spliced = "held";
    write_result_json(result, texts, spliced);
    EXPECT_EQ(spliced, whole);
  }
}

TEST(WriteListJsonTest, BracketsAndCommas) {
  const Allocation allocation = sample_allocation();
  std::string one_allocation;
  write_allocation_json(allocation, one_allocation);
  const EntryComponent component = sample_entry().components.front();
  const std::string component_text =
      R"({"kind":"fee","cents":"-250","origin":{"sourceId":"bank","fileId":"f1","sheet":"Plan 1","row":5}})";

  struct Row {
    const char* name;
    std::vector<Allocation> allocations;
    std::vector<EntryComponent> components;
    std::string allocations_text;
    std::string components_text;
  };
  // Sizes 0, 1 and 2 settle the separators: no comma in an empty list, none after a single
  // element, and one between two with none trailing.
  const std::vector<Row> rows = {
      {"empty", {}, {}, "[]", "[]"},
      {"one", {allocation}, {component}, "[" + one_allocation + "]", "[" + component_text + "]"},
      {"two",
       {allocation, allocation},
       {component, component},
       "[" + one_allocation + "," + one_allocation + "]",
       "[" + component_text + "," + component_text + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string allocations;
    write_allocations_json(row.allocations, allocations);
    EXPECT_EQ(allocations, row.allocations_text);
    std::string components;
    write_components_json(row.components, components);
    EXPECT_EQ(components, row.components_text);
  }
}

// --- value trees -------------------------------------------------------------------------------

TEST(EntryToValueTest, WholeTree) {
  Entry entry = sample_entry();
  // Set to an empty text so that the optional member appears in the tree; the sample leaves it
  // out.
  entry.description = "";
  // Written in record order for easy reading; an object holds its members by name, so the order
  // here does not affect equality.
  const json::Value expected(json::Object{
      {"id", "e1"},
      {"role", "bank"},
      {"root", "12345678"},
      {"establishment", "12345678000195"},
      {"accountId", "acc"},
      {"date", "2024-01-31"},
      {"cents", "-1500"},
      {"reference", "NF 7"},
      {"description", ""},
      {"origin", json::Object{{"sourceId", "bank"}, {"fileId", "f1"}, {"sheet", nullptr}, {"row", u(4)}}},
      {"components", json::Array{json::Object{
                         {"kind", "fee"},
                         {"cents", "-250"},
                         {"origin", json::Object{{"sourceId", "bank"}, {"fileId", "f1"}, {"sheet", "Plan 1"}, {"row", u(5)}}},
                     }}},
  });
  EXPECT_EQ(entry_to_value(entry), expected);
  // The second conversion function must give exactly the same tree.
  EXPECT_EQ(entry_to_json_value(entry), expected);
}

TEST(EntryToValueTest, OptionalMembers) {
  struct Row {
    const char* name;
    std::optional<std::string> reference;
    std::optional<std::string> description;
    json::Value reference_value;
    // A pointer keeps "member left out" apart from a member whose value is JSON null.
    const json::Value* description_value;  // nullptr: member left out
  };
  // Must outlive the table, which stores only its address.
  const json::Value description_text("d");
  // In the first row the two nullptr values mean different things: the first becomes a JSON null
  // expected for reference, the second is a null pointer saying that description must be missing.
  const std::vector<Row> rows = {
      {"both absent", std::nullopt, std::nullopt, nullptr, nullptr},
      {"both present", "r", "d", "r", &description_text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Entry entry = sample_entry();
    entry.reference = row.reference;
    entry.description = row.description;
    const json::Value value = entry_to_value(entry);
    // ASSERT ends the test here if the member is missing, before the next line would dereference a
    // null pointer.
    ASSERT_NE(value.find("reference"), nullptr);
    EXPECT_EQ(*value.find("reference"), row.reference_value);
    if (row.description_value == nullptr) {
      EXPECT_EQ(value.find("description"), nullptr);
    } else {
      ASSERT_NE(value.find("description"), nullptr);
      EXPECT_EQ(*value.find("description"), *row.description_value);
    }
  }
}

TEST(RecordToValueTest, AbsentOptionalsAreNullAndIntegersKeepFullWidth) {
  Entry entry = sample_entry();
  entry.origin.row = 4294967295U;
  entry.components.front().origin.row = 0;
  const json::Value entry_value = entry_to_value(entry);
  // Each find yields a pointer that is dereferenced at once, so this line needs both origin and
  // sheet to be present. An absent sheet must therefore be a member holding null.
  EXPECT_EQ(*entry_value.find("origin")->find("sheet"), json::Value(nullptr));
  EXPECT_EQ(*entry_value.find("origin")->find("row"), u(4294967295U));
  EXPECT_EQ(*entry_value.find("components")->if_array()->front().find("origin")->find("row"), u(0));

  EXPECT_EQ(*manifest_to_value(sample_manifest()).find("window"), json::Value(nullptr));

  LocalReadProjection page;
  // Only the run id is set: the unset cursor must become null and the empty row list an empty
  // array, both still present.
  page.run_id = "run";
  EXPECT_EQ(local_read_projection_to_value(page),
            json::Value(json::Object{{"nextCursor", nullptr}, {"rows", json::Array{}}, {"runId", "run"}}));

  ReconciliationResult result;
  result.run_id = "run";
  result.revision = kMaxU64;
  EXPECT_EQ(result_to_value(result), json::Value(json::Object{{"allocations", json::Array{}},
                                                             {"pendingIds", json::Array{}},
                                                             {"residuals", json::Object{}},
                                                             {"revision", u(kMaxU64)},
                                                             {"runId", "run"}}));

  LocalReadRow row;
  row.entry = sample_entry();
  row.entry.components.clear();
  // An empty amount is not a valid one, but the conversion passes it on as an empty string: it
  // neither checks money nor turns the value into null.
  row.residual_cents = "";
  row.state = LocalReadState::Partial;
  row.revision = kMaxU64;
  const json::Value row_value = local_read_row_to_value(row);
  EXPECT_EQ(*row_value.find("revision"), u(kMaxU64));
  EXPECT_EQ(*row_value.find("allocations"), json::Value(json::Array{}));
  EXPECT_EQ(*row_value.find("residualCents"), json::Value(""));
  EXPECT_EQ(*row_value.find("state"), json::Value("partial"));
  EXPECT_EQ(*row_value.find("entry")->find("components"), json::Value(json::Array{}));
  EXPECT_EQ(*row_value.find("entry")->find("cents"), json::Value("-1500"));
}

TEST(RecordToValueTest, ResidualsAndListsInOrder) {
  ReconciliationResult result;
  result.run_id = "run";
  // Inserted in the order z9, m, a1, the reverse of the key order, so finding a1 first below
  // proves that the members are sorted.
  result.residuals.emplace("z9", "1");
  result.residuals.emplace("m", "-2");
  result.residuals.emplace("a1", "3");
  result.pending_ids = {"p2", "p1"};
  result.allocations = {sample_allocation()};
  const json::Value value = result_to_value(result);
  // A reference into value, which must stay alive and unchanged while it is used.
  const json::Object& residuals = *value.find("residuals")->if_object();
  ASSERT_EQ(residuals.size(), 3U);
  EXPECT_EQ(residuals.begin()->first, "a1");
  EXPECT_EQ(residuals.begin()->second, json::Value("3"));
  // Unlike the residuals, this list keeps its given order, with p2 before p1.
  EXPECT_EQ(*value.find("pendingIds"), json::Value(json::Array{"p2", "p1"}));
  const json::Value& evidence = *value.find("allocations")->if_array()->front().find("evidence");
  EXPECT_EQ(*evidence.find("reasonCodes"), json::Value(json::Array{"reference-match", "review-approved"}));
  EXPECT_EQ(*evidence.find("origins")->if_array()->at(1).find("sheet"), json::Value("S"));
}

TEST(RecordToValueTest, TextFromTheTreeListsMembersInNameOrder) {
  Entry entry = sample_entry();
  entry.components.clear();
  // Sorting by name applies at each level, as the origin starting with fileId shows. The text
  // therefore differs byte for byte from what write_entry_json gives for the same entry, so the
  // two forms cannot be compared as strings.
  EXPECT_EQ(json::to_json(entry_to_value(entry)),
            R"({"accountId":"acc","cents":"-1500","components":[],"date":"2024-01-31",)"
            R"("establishment":"12345678000195","id":"e1",)"
            R"("origin":{"fileId":"f1","row":4,"sheet":null,"sourceId":"bank"},"reference":"NF 7","role":"bank","root":"12345678"})");

  RunManifest manifest = sample_manifest();
  manifest.window = RunWindow{"2024-01-01", "2024-01-31"};
  EXPECT_EQ(json::to_json(manifest_to_value(manifest)),
            R"({"engineVersion":"1.0.0","inputDigests":[{"fileId":"f1","sha256":"ab","sourceId":"bank"}],)"
            R"("mappingVersion":"sha256:m","root":"12345678","ruleVersion":"sha256:r","runId":"run","version":1,)"
            R"("window":{"from":"2024-01-01","to":"2024-01-31"}})");

  // Sorting touches object members only: the origins and reason codes stay in list order.
  EXPECT_EQ(json::to_json(allocation_to_value(sample_allocation())),
            R"({"cents":"990","evidence":{"origins":[{"fileId":"f","row":1,"sheet":null,"sourceId":"a"},)"
            R"({"fileId":"g","row":2,"sheet":"S","sourceId":"b"}],"reasonCodes":["reference-match","review-approved"],)"
            R"("ruleId":"rule"},"leftId":"s1","rightId":"b1","stage":"settlement-bank"})");
}

TEST(RecordToValueTest, PuttingANameTwiceKeepsTheSecondValue) {
  json::Value object(json::Object{});
  object.put("a", "first");
  // put replaces the value under an existing name, so the object ends with one member and the
  // later value wins.
  object.put("a", "second");
  EXPECT_EQ(object, json::Value(json::Object{{"a", "second"}}));
}

}  // namespace
}  // namespace ledgrove::contracts
