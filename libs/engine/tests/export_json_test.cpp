/*
 * Exports a fixed sample run as JSON into memory and checks the text in three ways: against a
 * hand-written literal, against canonical JSON built from the same records, and by looking for
 * single fragments. A test starts from a fresh golden run, changes it where needed and passes its
 * view to write_json_export, through json_of when the export should succeed. The last test puts a
 * bounded sink in place of the memory sink, to see how a write error comes back through
 * ExportStatus.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "export_fixtures.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "export/json_export.hpp"

namespace ledgrove::engine {
namespace {

using export_fixtures::GoldenRun;
using export_fixtures::golden_run;

// EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has a
// result. After a failed export the caller still gets the bytes written so far, and the comparison
// there fails too.
std::string json_of(const GoldenRun& run) {
  MemorySink sink;
  const ExportStatus status = write_json_export(run.view(), sink);
  EXPECT_TRUE(status.has_value());
  return sink.bytes();
}

TEST(JsonExport, GoldenRunBytes) {
  const std::string v(export_fixtures::kVersionText);
  // Keys stand in alphabetical order in these literals at each depth, cents are quoted strings,
  // row numbers are bare, and a missing sheet or reference is written as null instead of being
  // dropped. A change to any of this breaks the byte comparison.
  const std::string erp =
      R"({"accountId":"acct-1","cents":"1500","components":[],"date":"2024-03-05","establishment":"12ABC34501DE35",)"
      R"("id":"erp-1","origin":{"fileId":"file-erp","row":12,"sheet":"Plan1","sourceId":"src-erp"},)"
      R"("reference":"NF 123","role":"erp","root":"12ABC345"})";
  const std::string bank =
      R"({"accountId":"acct-1","cents":"-1500","components":[{"cents":"-150","kind":"fee","origin":)"
      R"({"fileId":"file-bank","row":8,"sheet":null,"sourceId":"src-bank"}}],"date":"2024-03-10",)"
      R"("establishment":"12ABC34501DE35","id":"bank-1","origin":{"fileId":"file-bank","row":7,"sheet":null,)"
      R"("sourceId":"src-bank"},"reference":null,"role":"bank","root":"12ABC345"})";
  const std::string sales =
      R"({"accountId":"acct-1","cents":"990","components":[],"date":"2024-03-11","establishment":"12ABC34501DE35",)"
      R"("id":"sales-9","origin":{"fileId":"file-erp","row":3,"sheet":"@S","sourceId":"src-erp"},)"
      R"("reference":"=1+1","role":"sales","root":"12ABC345"})";
  const std::string manifest =
      R"({"engineVersion":"1.2.3+build:7","inputDigests":[{"fileId":"file-bank","sha256":")" +
      std::string(export_fixtures::kBankSha) + R"(","sourceId":"src-bank"},{"fileId":"file-erp","sha256":")" +
      std::string(export_fixtures::kErpSha) + R"(","sourceId":"src-erp"}],"mappingVersion":")" + v +
      R"(","root":"12ABC345","ruleVersion":")" + v +
      R"(","runId":"run-1","version":1,"window":{"from":"2024-03-01","to":"2024-03-31"}})";
  // One allocation joins erp-1 and bank-1, so the same text is expected under both of their rows
  // below.
  const std::string match =
      R"({"cents":"1500","evidence":{"origins":[{"fileId":"file-bank","row":7,"sheet":null,"sourceId":"src-bank"},)"
      R"({"fileId":"file-erp","row":12,"sheet":"Plan1","sourceId":"src-erp"}],"reasonCodes":["reference-match"],)"
      R"("ruleId":"rule-1"},"leftId":"erp-1","rightId":"bank-1","stage":"erp-bank"})";
  // The two matched rows have a residual of 0. The sales row has no allocation, so its whole 990
  // cents remain and its state is pending.
  const std::string rows = R"({"allocations":[)" + match + R"(],"entry":)" + erp +
                           R"(,"residualCents":"0","revision":3,"state":"matched"},{"allocations":[)" + match +
                           R"(],"entry":)" + bank + R"(,"residualCents":"0","revision":3,"state":"matched"},)" +
                           R"({"allocations":[],"entry":)" + sales +
                           R"(,"residualCents":"990","revision":3,"state":"pending"})";
  // Each entry's text appears twice in the document: once in the entries list and once inside its
  // projection row.
  const std::string expected = R"({"entries":[)" + erp + "," + bank + "," + sales + R"(],"manifest":)" + manifest +
                               R"(,"projection":{"nextCursor":null,"rows":[)" + rows +
                               R"(],"runId":"run-1"},"version":1})";
  EXPECT_EQ(json_of(golden_run()), expected);
}

// The streamed document is the canonical JSON of the records' own value trees (descriptions left
// out), for runs that vary every optional member.
TEST(JsonExport, IsTheCanonicalFormOfTheRecords) {
  struct Case {
    std::string name;
    // Edits a golden run made anew for the case, so no change carries over into the next one.
    std::function<void(GoldenRun&)> change;
  };
  const std::vector<Case> cases = {
      {"golden", [](GoldenRun&) {}},
      {"no window, a cursor, a reversal",
       [](GoldenRun& r) {
         // An optional member is emptied, another is filled, and the only component in the golden
         // entries, the fee of bank-1, changes its kind.
         r.manifest.window.reset();
         r.projection.next_cursor = "QUFB";
         r.entries[1].components[0].kind = contracts::EntryComponentKind::Reversal;
       }},
      {"empty run",
       [](GoldenRun& r) {
         r.entries.clear();
         r.projection.rows.clear();
         r.manifest.input_digests.clear();
       }},
      {"texts needing escapes",
       [](GoldenRun& r) {
         // The explicit length of 16 counts the bytes: quote, backslash and slash, seven control
         // characters, U+007F, and the two bytes of one accented letter, among three plain
         // letters.
         r.entries[0].reference = std::string("q\"b\\s/\x01\x1f\b\f\n\r\t\x7f\xc3\xa9", 16);
         r.entries[0].origin.sheet = "</>";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoldenRun run = golden_run();
    c.change(run);
    // The value tree of an entry carries the description, which the export omits, so it has to go
    // before the two can be compared.
    auto without_description = [](const contracts::Entry& entry) {
      contracts::json::Value value = contracts::entry_to_json_value(entry);
      value.if_object()->erase("description");
      return value;
    };
    contracts::json::Array entries;
    for (const contracts::Entry& e : run.entries) entries.push_back(without_description(e));
    contracts::json::Value projection = contracts::local_read_projection_to_value(run.projection);
    // The projection embeds an entry in each row, so the description must be removed here as well
    // as from the entries list.
    for (contracts::json::Value& row : *projection.if_object()->at("rows").if_array()) {
      row.if_object()->at("entry").if_object()->erase("description");
    }
    contracts::json::Object document;
    document.emplace("entries", contracts::json::Value(std::move(entries)));
    document.emplace("manifest", contracts::manifest_to_json_value(run.manifest));
    document.emplace("projection", std::move(projection));
    document.emplace("version", contracts::json::Value::unsigned_integer(1));
    auto canonical = contracts::json::write_canonical_json(contracts::json::Value(std::move(document)));
    // Must stop the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(json_of(run), *canonical);
  }
}

TEST(JsonExport, EscapesStringsTheStandardWay) {
  GoldenRun run = golden_run();
  run.entries.resize(1);
  // With one entry and no projection rows, the fragments searched for below can only come from
  // that entry.
  run.projection.rows.clear();
  run.entries[0].reference = std::string("a\"b\\c\x01\t/\xc3\xa9", 10);
  run.entries[0].origin.sheet.reset();
  const std::string json = json_of(run);
  EXPECT_NE(json.find(R"("reference":"a\"b\\c\u0001\t/)" "\xc3\xa9" R"(")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("sheet":null,"sourceId":"src-erp")"), std::string::npos) << json;
  EXPECT_EQ(json.find("never exported"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"(,"version":1})"));
}

TEST(JsonExport, SinkFailureStopsTheExport) {
  GoldenRun run = golden_run();
  // Far more than one buffer of output, so the failure comes mid-document.
  for (int i = 0; i < 200; ++i) run.projection.rows.push_back(run.projection.rows[0]);
  // The limit of 1000 bytes is far below the size of the document, so a write must be refused on
  // the way.
  LimitedExportWriter counter = limited_export_writer(1000);
  const ExportStatus status = write_json_export(run.view(), counter);
  ASSERT_FALSE(status.has_value());
  // The sink's own error must arrive with kind and text unchanged, wrapped as an export I/O error.
  EXPECT_EQ(status.error(),
            ExportError::io_error(IoError{IoErrorKind::Other, std::string(kExportByteLimitExceeded)}));
  EXPECT_TRUE(counter.exceeded());
  // The writer stopped at the failure: nothing more was even counted.
  EXPECT_EQ(counter.position(), 0u);
}

}  // namespace
}  // namespace ledgrove::engine
