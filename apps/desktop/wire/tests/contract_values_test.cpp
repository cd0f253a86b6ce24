/*
 * Checks how contract values are turned into JSON, in two forms. The write_ functions append
 * compact text in a fixed member order, while the _to_value functions build json::Value trees
 * whose text comes out with sorted keys. Several tests compare the two by length, since the same
 * members in another order take the same number of bytes. The last test pins the limits on a run's
 * input, both in bytes and in entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::sample_allocation;
using testing::sample_entry;
using testing::sample_ref;

// Uses the entry's id as the carrier because it is the first member written, so its text starts at
// a known offset.
TEST(ContractValuesTest, StringsEscapeOnlyQuoteBackslashAndControlBytes) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::string_view written;
  };
  const std::vector<Row> rows = {
      {"quote, backslash, tab, 0x01, e-acute", "a\"b\\\t\x01\xC3\xA9", R"("a\"b\\\t\u0001é")"},
      {"short escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"0x1F and 0x7F", "\x1F\x7F", "\"\\u001f\x7F\""},
      {"solidus stays", "a/b", R"("a/b")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    contracts::Entry entry = sample_entry();
    entry.id = std::string(row.text);
    std::string out;
    write_entry(entry, out);
    EXPECT_EQ(out.substr(6, row.written.size()), row.written);  // after {"id":
  }
}

// Absent members are handled in two ways: a missing description is left out altogether, while a
// missing reference or sheet is written as null. Row 0 is written as a number like any other.
TEST(ContractValuesTest, EntryCompactGoldenBytes) {
  contracts::Entry described = sample_entry();
  described.description = "Tarifa";
  described.components = {{contracts::EntryComponentKind::Reversal, "-5", sample_ref()}};
  contracts::Entry unreferenced = sample_entry();
  unreferenced.reference.reset();
  unreferenced.role = contracts::SourceRole::Settlement;
  unreferenced.origin.sheet = "Plan1";
  unreferenced.origin.row = 0;

  struct Row {
    std::string_view name;
    contracts::Entry entry;
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {"no description: reference straight to origin", sample_entry(),
       R"({"id":"e1","role":"bank","root":"12345678","establishment":"12345678000190","accountId":"acc",)"
       R"("date":"2026-01-31","cents":"-1050","reference":"NF 1","origin":{"sourceId":"src-1","fileId":"file-1",)"
       R"("sheet":null,"row":7},"components":[]})"},
      {"description and a reversal", described,
       R"({"id":"e1","role":"bank","root":"12345678","establishment":"12345678000190","accountId":"acc",)"
       R"("date":"2026-01-31","cents":"-1050","reference":"NF 1","description":"Tarifa","origin":{"sourceId":"src-1",)"
       R"("fileId":"file-1","sheet":null,"row":7},"components":[{"kind":"reversal","cents":"-5","origin":)"
       R"({"sourceId":"src-1","fileId":"file-1","sheet":null,"row":7}}]})"},
      {"no reference, sheet, row 0", unreferenced,
       R"({"id":"e1","role":"settlement","root":"12345678","establishment":"12345678000190","accountId":"acc",)"
       R"("date":"2026-01-31","cents":"-1050","reference":null,"origin":{"sourceId":"src-1","fileId":"file-1",)"
       R"("sheet":"Plan1","row":0},"components":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string compact;
    write_entry(row.entry, compact);
    EXPECT_EQ(compact, row.text);
    // The value form has the same members, so its text has the same length.
    EXPECT_EQ(json::to_json(entry_to_value(row.entry)).size(), compact.size());
  }
  EXPECT_EQ(write_entry_list({}), "[]");
}

// The compact form keeps sourceId first, while the value form sorts its keys and starts with
// fileId.
TEST(ContractValuesTest, RefFormsDifferOnlyInOrder) {
  std::string compact;
  write_ref(sample_ref(), compact);
  EXPECT_EQ(compact, R"({"sourceId":"src-1","fileId":"file-1","sheet":null,"row":7})");
  EXPECT_EQ(json::to_json(ref_to_value(sample_ref())), R"({"fileId":"file-1","row":7,"sheet":null,"sourceId":"src-1"})");
}

TEST(ContractValuesTest, ProjectionGoldenBytes) {
  contracts::LocalReadRow row;
  row.entry = sample_entry();
  row.allocations = {sample_allocation()};
  row.residual_cents = "0";
  row.state = contracts::LocalReadState::Pending;
  // This is the largest 64-bit unsigned value, 2^64 - 1; it would lose digits if it passed through
  // a double.
  row.revision = 18446744073709551615ULL;
  const contracts::LocalReadProjection page{"run-1", {row}, std::nullopt};

  const std::string entry =
      R"({"id":"e1","role":"bank","root":"12345678","establishment":"12345678000190","accountId":"acc",)"
      R"("date":"2026-01-31","cents":"-1050","reference":"NF 1","origin":{"sourceId":"src-1","fileId":"file-1",)"
      R"("sheet":null,"row":7},"components":[]})";
  EXPECT_EQ(write_local_read_projection(page),
            R"({"runId":"run-1","rows":[{"entry":)" + entry +
                R"(,"allocations":[{"stage":"erp-bank","leftId":"e0","rightId":"e1","cents":"1050","evidence":)"
                R"({"ruleId":"r1","origins":[{"sourceId":"src-1","fileId":"file-1","sheet":null,"row":7}],)"
                R"("reasonCodes":["reference-match"]}}],"residualCents":"0","state":"pending",)"
                R"("revision":18446744073709551615}],"nextCursor":null})");
  const std::string value_text = json::to_json(projection_to_api_value(page));
  // The 30 bytes end just after the "a" that begins "allocations", which shows that keys are
  // sorted in the page and in the row inside it. The size check below covers the rest.
  EXPECT_EQ(value_text.substr(0, 30), R"({"nextCursor":null,"rows":[{"a)");
  EXPECT_EQ(value_text.size(), write_local_read_projection(page).size());

  contracts::LocalReadProjection more = page;
  more.rows.clear();
  more.next_cursor = "c2";
  EXPECT_EQ(write_local_read_projection(more), R"({"runId":"run-1","rows":[],"nextCursor":"c2"})");
}

// Covers the value forms of entries, a run manifest and a plain list of values.
TEST(ContractValuesTest, ValueFormsForTheWorker) {
  std::vector<contracts::Entry> slice(200, sample_entry());
  // Different ids make a lost or swapped element visible; 200 equal entries would hide it.
  for (std::size_t i = 0; i < slice.size(); ++i) slice[i].id = "e" + std::to_string(i);
  const json::Value array = entries_to_array(slice);
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.if_array()->size(), 200U);
  for (std::size_t i = 0; i < slice.size(); ++i) EXPECT_EQ((*array.if_array())[i], entry_to_value(slice[i]));

  // version and window are not set here, so the expected "version":1 and "window":null come from
  // the defaults of RunManifest.
  contracts::RunManifest manifest;
  manifest.run_id = "run-1";
  manifest.root = "12345678";
  manifest.mapping_version = "sha256:m";
  manifest.rule_version = "sha256:r";
  manifest.engine_version = "1.0.0";
  manifest.input_digests = {{"s1", "f1", "ab"}};
  EXPECT_EQ(json::to_json(run_manifest_to_value(manifest)),
            R"({"engineVersion":"1.0.0","inputDigests":[{"fileId":"f1","sha256":"ab","sourceId":"s1"}],)"
            R"("mappingVersion":"sha256:m","root":"12345678","ruleVersion":"sha256:r","runId":"run-1",)"
            R"("version":1,"window":null})");

  const std::vector<json::Value> values = {json::Value("a"), json::Value::unsigned_integer(1)};
  EXPECT_EQ(json::to_json(values_to_array(values)), R"(["a",1])");
}

TEST(ContractValuesTest, RunInputLimitIsExactAtItsBoundary) {
  // One entry whose description pads the list's text to an exact length.
  const auto list_of_length = [](std::size_t length) {
    contracts::Entry entry = sample_entry();
    // An empty description, unlike an absent one, still writes its member, so base already counts
    // the name and quotes. Each x then adds exactly one byte. length must not be below base, or
    // the unsigned subtraction wraps round to a huge count.
    entry.description = "";
    const std::size_t base = write_entry_list(std::vector<contracts::Entry>{entry}).size();
    entry.description = std::string(length - base, 'x');
    return std::vector<contracts::Entry>{entry};
  };
  // The limit is inclusive: 4,190,208 bytes pass and one more is refused. The written size is
  // asserted first, so a fault in the padding cannot pass for a result of the limit.
  const auto accepted = list_of_length(4'190'208);
  ASSERT_EQ(write_entry_list(accepted).size(), 4'190'208U);
  EXPECT_TRUE(check_run_input_limit(accepted).has_value());

  const auto refused = list_of_length(4'190'209);
  ASSERT_EQ(write_entry_list(refused).size(), 4'190'209U);
  ASSERT_FALSE(check_run_input_limit(refused).has_value());
  EXPECT_EQ(check_run_input_limit(refused).error(), WireCode::RunInputLimit);
  EXPECT_EQ(to_text(check_run_input_limit(refused).error()), "RUN_INPUT_LIMIT");

  // Escapes and UTF-8 count at their written length: é is two bytes, 0x01 six.
  contracts::Entry entry = sample_entry();
  entry.description = "";
  const std::size_t base = write_entry_list(std::vector<contracts::Entry>{entry}).size();
  entry.description = "\xC3\xA9\x01";
  EXPECT_EQ(write_entry_list(std::vector<contracts::Entry>{entry}).size(), base + 8);

  // The entry count has its own inclusive limit. The full list must also stay within the byte
  // limit for this to pass, so a longer sample entry could break the test without any change to
  // the count. Both limits report the same code.
  const std::vector<contracts::Entry> at_count(kMaxRunEntries, sample_entry());
  EXPECT_TRUE(check_run_input_limit(at_count).has_value());
  const std::vector<contracts::Entry> over_count(kMaxRunEntries + 1, sample_entry());
  EXPECT_EQ(check_run_input_limit(over_count).error(), WireCode::RunInputLimit);
}

}  // namespace
}  // namespace ledgrove::desktop::wire
