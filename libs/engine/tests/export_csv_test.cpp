/*
 * Compares the CSV writer's output with bytes written out by hand, then looks at single cells,
 * then at how the writer drives its sink. The writer tests take a golden run, sometimes change a
 * few fields, and pass its view to write_csv_export. A memory sink gathers the whole output, while
 * a recording sink keeps the writes apart, so that buffer size, the reaction to a refused write
 * and the final flush become visible. Neutralizing a formula cell is also tested alone, without
 * the quoting that the writer adds on top.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "export_fixtures.hpp"
#include "export/csv_export.hpp"
#include "ledgrove/engine/export/export.hpp"

namespace ledgrove::engine {
namespace {

using export_fixtures::GoldenRun;
using export_fixtures::golden_run;

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result. After a failed export the caller therefore still compares whatever bytes reached the
// sink.
std::string csv_of(const GoldenRun& run) {
  MemorySink sink;
  const ExportStatus status = write_csv_export(run.view(), sink);
  EXPECT_TRUE(status.has_value());
  return sink.bytes();
}

// Ends every record with a bare LF, the last one included, so the expected file closes with a
// newline and has no CR. The views may point into temporary strings built in the call, since those
// live until the full expression ends.
std::string lines(std::initializer_list<std::string_view> records) {
  std::string out;
  for (const std::string_view r : records) {
    out.append(r);
    out.push_back('\n');
  }
  return out;
}

// The JSON columns as a CSV field: quoted, every quote doubled.
constexpr std::string_view kBankComponents =
    R"("[{""kind"":""fee"",""cents"":""-150"",""origin"":{""sourceId"":""src-bank"",""fileId"":""file-bank"",""sheet"":null,""row"":8}}]")";
// The same allocation stands in the result rows of both entries it joins, so one constant serves
// both. Money is a JSON string while row is a number, and a missing sheet is written as null.
constexpr std::string_view kMatch =
    R"("[{""stage"":""erp-bank"",""leftId"":""erp-1"",""rightId"":""bank-1"",""cents"":""1500"",""evidence"":{""ruleId"":""rule-1"",""origins"":[{""sourceId"":""src-bank"",""fileId"":""file-bank"",""sheet"":null,""row"":7},{""sourceId"":""src-erp"",""fileId"":""file-erp"",""sheet"":""Plan1"",""row"":12}],""reasonCodes"":[""reference-match""]}}]")";

TEST(CsvExport, GoldenRunBytes) {
  const std::string v(export_fixtures::kVersionText);
  const std::string bank_sha(export_fixtures::kBankSha);
  const std::string erp_sha(export_fixtures::kErpSha);
  const std::string comp(kBankComponents);
  const std::string match(kMatch);
  const std::string erp = "erp-1,erp,12ABC34501DE35,acct-1,2024-03-05,1500,NF 123,src-erp,file-erp,Plan1,12,[]";
  // The two empty fields are the missing reference and the missing sheet. The cents stay -1500
  // without an apostrophe: the formula guard is expected on the free text columns, not on money.
  const std::string bank = "bank-1,bank,12ABC34501DE35,acct-1,2024-03-10,-1500,,src-bank,file-bank,,7," + comp;
  // Both free text values get the guard here: the reference =1+1 and the sheet @S each gain a
  // leading apostrophe. With no components the column holds [] rather than nothing.
  const std::string sales = "sales-9,sales,12ABC34501DE35,acct-1,2024-03-11,990,'=1+1,src-erp,file-erp,'@S,3,[]";
  // Every record has the 29 columns of the header, and the ones that do not apply stay empty. An
  // entry row, for example, fills columns 1, 2, 4 and 5, leaves 6 to 13 empty, puts its twelve
  // entry fields in 14 to 25 and ends with four empty columns.
  const std::string expected = lines({
      "recordType,exportVersion,manifestVersion,runId,root,windowFrom,windowTo,mappingVersion,ruleVersion,"
      "engineVersion,inputSourceId,inputFileId,inputSha256,entryId,role,establishment,accountId,date,cents,"
      "reference,originSourceId,originFileId,originSheet,originRow,components,allocations,residualCents,state,"
      "revision",
      "metadata,1,1,run-1,12ABC345,2024-03-01,2024-03-31," + v + "," + v + ",1.2.3+build:7,,,,,,,,,,,,,,,,,,,",
      "input,1,,run-1,12ABC345,,,,,,src-bank,file-bank," + bank_sha + ",,,,,,,,,,,,,,,,",
      "input,1,,run-1,12ABC345,,,,,,src-erp,file-erp," + erp_sha + ",,,,,,,,,,,,,,,,",
      "entry,1,,run-1,12ABC345,,,,,,,,," + erp + ",,,,",
      "entry,1,,run-1,12ABC345,,,,,,,,," + bank + ",,,,",
      "entry,1,,run-1,12ABC345,,,,,,,,," + sales + ",,,,",
      "result,1,,run-1,12ABC345,,,,,,,,," + erp + "," + match + ",0,matched,3",
      "result,1,,run-1,12ABC345,,,,,,,,," + bank + "," + match + ",0,matched,3",
      "result,1,,run-1,12ABC345,,,,,,,,," + sales + ",[],990,pending,3",
  });
  EXPECT_EQ(csv_of(golden_run()), expected);
}

// The reference and sheet columns of the one entry row of a run whose only entry has them.
TEST(CsvExport, GuardsAndQuotesTheFreeTextColumns) {
  struct Case {
    std::string reference;
    std::optional<std::string> sheet;
    std::string expected;  // ",reference,originSourceId,originFileId,originSheet," as written
  };
  // The guard comes first and the quoting second, so "@x\ny" becomes a quoted field with the
  // apostrophe inside the quotes. A tab, CR and LF alone are quoted but not guarded, because no
  // formula character follows the blanks.
  const std::vector<Case> cases = {
      {"=SUM(A1)", std::nullopt, ",'=SUM(A1),src-erp,file-erp,,"},
      {"  -5", std::string("+Plan"), ",'  -5,src-erp,file-erp,'+Plan,"},
      {"a=b", std::string("x@y"), ",a=b,src-erp,file-erp,x@y,"},
      {"\t\r\n", std::string(" "), ",\"\t\r\n\",src-erp,file-erp, ,"},
      {"NF 1,2", std::nullopt, ",\"NF 1,2\",src-erp,file-erp,,"},
      {"say \"hi\"", std::nullopt, ",\"say \"\"hi\"\"\",src-erp,file-erp,,"},
      {"@x\ny", std::nullopt, ",\"'@x\ny\",src-erp,file-erp,,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    GoldenRun run = golden_run();
    run.entries.resize(1);
    // Result rows carry their own copy of the entry, still with the old reference, so they are
    // dropped to leave a single row to search.
    run.projection.rows.clear();
    run.entries[0].reference = c.reference;
    run.entries[0].origin.sheet = c.sheet;
    const std::string csv = csv_of(run);
    // Starting the search at the cents value ties the match to the reference column that follows
    // it.
    EXPECT_NE(csv.find(",1500" + c.expected), std::string::npos) << csv;
  }
}

TEST(CsvExport, NeutralizeFormulaCell) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Leading spaces, tabs, CR and LF are looked through to find the first real character, and the
  // apostrophe goes before the blanks. A vertical tab is not looked through, so "\v=x" stays as it
  // is, and text that already starts with an apostrophe gets no second one.
  const std::vector<Case> cases = {
      {"=1+1", "'=1+1"}, {"+55", "'+55"},   {"-3", "'-3"},         {"@SUM", "'@SUM"},
      {" \t\r\n=x", "' \t\r\n=x"},           {"a=b", "a=b"},        {"", ""},
      {"   ", "   "},   {"'=x", "'=x"},     {"\v=x", "\v=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(neutralize_formula_cell(c.text), c.expected);
  }
}

// Records every call the writer makes, failing the write numbered `fail_at` (from 1).
class RecordingSink final : public ExportSink {
 public:
  explicit RecordingSink(std::size_t fail_at = 0) : fail_at_(fail_at) {}
  IoResult<std::uint64_t> write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    // The bytes are recorded before this test, so a refused write counts too. The size is at least
    // 1 here, which is why a fail_at of 0 never fails.
    if (writes.size() == fail_at_) return std::unexpected(IoError{IoErrorKind::InvalidInput, "disk full"});
    return bytes.size();
  }
  IoStatus flush() override {
    ++flushes;
    return {};
  }
  IoResult<std::uint64_t> seek(SeekFrom) override { return std::unexpected(IoError{IoErrorKind::Other, "no seek"}); }

  std::vector<std::string> writes;
  int flushes = 0;

 private:
  std::size_t fail_at_;
};

// Enough entries with long references that the file spans several buffers.
GoldenRun long_run() {
  GoldenRun run = golden_run();
  run.projection.rows.clear();
  run.entries.resize(1);
  run.entries[0].reference = std::string(500, 'r');
  for (int i = 0; i < 40; ++i) {
    // Passing an element of the same vector is allowed: push_back must copy it correctly even when
    // the storage grows. The ids run from erp-2 to erp-41.
    run.entries.push_back(run.entries[0]);
    run.entries.back().id = "erp-" + std::to_string(i + 2);
  }
  return run;
}

TEST(CsvExport, HandsTheSinkFullBuffersThenFlushes) {
  const GoldenRun run = long_run();
  RecordingSink sink;
  ASSERT_TRUE(write_csv_export(run.view(), sink).has_value());
  // The 41 references of 500 bytes make 20500 bytes, more than two buffers of 8192, so at least
  // three writes must arrive.
  ASSERT_GE(sink.writes.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < sink.writes.size(); ++i) {
    // Only the last piece may be shorter than a full buffer.
    if (i + 1 < sink.writes.size()) {
      EXPECT_EQ(sink.writes[i].size(), 8192u) << "piece " << i;
    }
    joined += sink.writes[i];
  }
  EXPECT_EQ(joined, csv_of(run));
  EXPECT_EQ(sink.flushes, 1);
}

TEST(CsvExport, SinkFailureStopsWithAnIoErrorOfKindOther) {
  const GoldenRun run = long_run();
  RecordingSink sink(2);
  const ExportStatus status = write_csv_export(run.view(), sink);
  ASSERT_FALSE(status.has_value());
  // The sink reports InvalidInput, but the writer must hand back kind Other and keep the text.
  EXPECT_EQ(status.error(), ExportError::io_error(IoError{IoErrorKind::Other, "disk full"}));
  // The refused piece is offered once more, and nothing after it.
  ASSERT_EQ(sink.writes.size(), 3u);
  // The sink accepts this repeated piece, yet the export still reports the first failure and never
  // flushes.
  EXPECT_EQ(sink.writes[2], sink.writes[1]);
  EXPECT_EQ(sink.flushes, 0);

  // The header line alone is longer than 100 bytes, so the limit is passed whatever the entries
  // hold. It surfaces as an ordinary I/O error, and exceeded() is what tells the limit apart from
  // a failing sink.
  LimitedExportWriter counter = limited_export_writer(100);
  const ExportStatus bounded = write_csv_export(run.view(), counter);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error(),
            ExportError::io_error(IoError{IoErrorKind::Other, std::string(kExportByteLimitExceeded)}));
  EXPECT_TRUE(counter.exceeded());
}

}  // namespace
}  // namespace ledgrove::engine
