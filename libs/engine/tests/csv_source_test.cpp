/*
 * Runs small CSV texts through import_file and checks the outcome: a failure code with severity
 * and diagnostics, or entries with folded texts and amounts in cents. mapping() supplies the
 * column mapping and run() makes the call, so a test states its input and what it changes. Results
 * have two levels: an unusable mapping fails the outer one, while a fault of the file is a code
 * inside a successful result. The layout fingerprint is compared before the columns are resolved,
 * so a test with another header needs another mapping too. The last test resolves a header
 * directly, without an import.
 */
#include <gtest/gtest.h>

#include "import/csv_source.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;
using contracts::SourceRole;
using testing::source_context;
using testing::TestContext;

// The fingerprint in this mapping goes with the header data;valor;documento. Writing doc for
// documento is enough to get LAYOUT_CHANGED, so a test with more or other columns has to extend or
// replace what this returns.
SourceMapping mapping(std::string_view encoding = "utf-8") {
  return new_csv_mapping(encoding, U';', "data", "valor", "documento");
}

ImportResult run(std::string_view input, const SourceMapping& m, TestContext& t,
                 SourceRole role = SourceRole::Erp) {
  return import_file(input, "csv", m, source_context(role), t.context);
}

TEST(CsvSourceTest, FailuresOfTheFile) {
  struct Row {
    const char* name;
    std::string input;
    std::string code;
    ImportSeverity severity;
    // Rows count from the header as row 1, so the first data row is 2 and the fifth is 6. Leaving
    // this empty also demands that the import reports no diagnostics.
    std::optional<std::uint32_t> diagnostic_row;
    std::optional<std::string> column;
  };
  const std::string header = "data;valor;documento\n";
  // Broken structure (an extra field, an open quote, no header at all) is unreadable, while a bad
  // value or a missing data row is adjustable. The amount 1.00 fails because this mapping reads
  // the comma as the decimal sign. It comes after four good rows, which must not survive as
  // entries. The bad UTF-8 byte sits in row 2, yet that failure names no row.
  const std::vector<Row> rows = {
      {"header only", header, "MISSING_REQUIRED_FIELD", ImportSeverity::Adjustable, {}, {}},
      {"empty file", "", "INVALID_CSV", ImportSeverity::Unreadable, {}, {}},
      {"one field too many", header + "05/03/2024;1,00;a;b\n", "INVALID_CSV", ImportSeverity::Unreadable, {}, {}},
      {"quote left open", header + "05/03/2024;\"1,00;a\n", "INVALID_CSV", ImportSeverity::Unreadable, {}, {}},
      {"other header", "data;valor;doc\n05/03/2024;1,00;a\n", "LAYOUT_CHANGED", ImportSeverity::Adjustable, {}, {}},
      {"bad date on the first row", header + "2024-03-05;1,00;a\n", "INVALID_DATE", ImportSeverity::Adjustable, 2, "data"},
      {"bad amount on the fifth row",
       header + "05/03/2024;1,00;a\n05/03/2024;1,00;a\n05/03/2024;1,00;a\n05/03/2024;1,00;a\n05/03/2024;1.00;a\n",
       "INVALID_MONEY", ImportSeverity::Adjustable, 6, "valor"},
      {"reference of 513 bytes", header + "05/03/2024;1,00;" + std::string(513, 'r') + "\n", "INVALID_REFERENCE",
       ImportSeverity::Adjustable, 2, "documento"},
      {"invalid UTF-8", header + "05/03/2024;1,00;\xff\n", "INVALID_ENCODING", ImportSeverity::Adjustable, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext t;
    auto result = run(row.input, mapping(), t);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, row.severity);
    EXPECT_TRUE(result->entries.empty());
    if (row.diagnostic_row) {
      // An assertion rather than an expectation, because the next lines index element 0.
      ASSERT_EQ(result->diagnostics.size(), 1u);
      EXPECT_EQ(result->diagnostics[0].origin.row, *row.diagnostic_row);
      EXPECT_EQ(result->diagnostics[0].column, row.column);
      EXPECT_EQ(to_text(result->diagnostics[0].code), row.code);
    } else {
      EXPECT_TRUE(result->diagnostics.empty());
    }
  }
}

TEST(CsvSourceTest, LayoutChangedCarriesTheFingerprintToImportAgain) {
  const std::string input = "Data;valor;documento\n05/03/2024;1,00;a\n";
  // These column names already fit the input's header, capital D included, so the stale
  // fingerprint set below is what stops the first import.
  SourceMapping m = new_csv_mapping("utf-8", U';', "Data", "valor", "documento");
  m.layout_fingerprint = mapping().layout_fingerprint;  // confirmed for another layout
  TestContext t;
  auto first = run(input, m, t);
  ASSERT_EQ(testing::code_text(first->code), "LAYOUT_CHANGED");
  ASSERT_TRUE(first->detected_fingerprint.has_value());
  // Nothing but the fingerprint changes between the two runs. That the second succeeds shows the
  // reported value can be put into the mapping as it is.
  m.layout_fingerprint = *first->detected_fingerprint;
  auto second = run(input, m, t);
  EXPECT_EQ(testing::code_text(second->code), std::nullopt);
  EXPECT_EQ(second->entries.size(), 1u);
}

TEST(CsvSourceTest, RepeatedHeaderIsFoundAfterTheLayout) {
  // The fingerprint covers the header names, so a repeated header is reached only when the
  // mapping was confirmed for exactly this header row.
  const std::string input = "data;valor;documento;x;x\n05/03/2024;1,00;a;1;2\n";
  SourceMapping m = mapping();
  TestContext t;
  EXPECT_EQ(testing::code_text(run(input, m, t)->code), "LAYOUT_CHANGED");
  // The five names are given in header order together with the mapping that will carry the result.
  // The import then gets past the layout and reports the repeated x, although no mapped column is
  // called x.
  m.layout_fingerprint = layout_fingerprint("csv", "", {"data", "valor", "documento", "x", "x"}, m);
  EXPECT_EQ(testing::code_text(run(input, m, t)->code), "AMBIGUOUS_HEADER");
}

TEST(CsvSourceTest, EncodingsAndTheByteOrderMark) {
  TestContext t;
  // Byte E7 is ç in windows-1252 and must come out as the two UTF-8 bytes C3 A7. Read as UTF-8, E7
  // opens a three-byte sequence that the following o cannot continue, hence INVALID_ENCODING
  // further down.
  const std::string latin = "data;valor;documento\n05/03/2024;1,00;Servi\xe7o\n";
  // The last label has capitals and outer spaces, which must not matter when the encoding is
  // looked up.
  for (const char* label : {"windows-1252", "latin1", " Latin1 "}) {
    SCOPED_TRACE(label);
    auto result = run(latin, mapping(label), t);
    ASSERT_EQ(testing::code_text(result->code), std::nullopt);
    EXPECT_EQ(result->entries[0].reference, "Servi\xc3\xa7o");
  }
  EXPECT_EQ(testing::code_text(run(latin, mapping("utf-8"), t)->code), "INVALID_ENCODING");
  // An unknown encoding is a fault of the mapping, so the outer result carries the error and there
  // is no import code to read.
  EXPECT_EQ(run(latin, mapping("no-such-encoding"), t).error(), ContractError::InvalidContract);

  const std::string plain = "data;valor;documento\n05/03/2024;1,00;a\n";
  auto without = run(plain, mapping(), t);
  auto with = run("\xef\xbb\xbf" + plain, mapping(), t);
  ASSERT_EQ(testing::code_text(with->code), std::nullopt);
  // Equal fingerprints show that the three mark bytes are dropped before the header is read; left
  // in, they would become part of the first column name.
  EXPECT_EQ(with->detected_fingerprint, without->detected_fingerprint);
  EXPECT_EQ(with->entries[0].reference, without->entries[0].reference);
  EXPECT_NE(with->entries[0].id, without->entries[0].id);  // the raw input differs
}

TEST(CsvSourceTest, QuotedFieldsLineEndsAndRowNumbers) {
  TestContext t;
  // The input mixes CRLF line ends, a doubled quote inside a quoted field, a blank line, a
  // separator inside quotes and a last row with no line end.
  const std::string input =
      "data;valor;documento\r\n05/03/2024;\"1.234,56\";\"NF \"\"7\"\"\"\r\n\r\n06/03/2024;-2,00;\"a;b\"";
  auto result = run(input, mapping(), t);
  ASSERT_EQ(testing::code_text(result->code), std::nullopt);
  ASSERT_EQ(result->entries.size(), 2u);
  EXPECT_EQ(result->entries[0].reference, "NF \"7\"");
  EXPECT_EQ(result->entries[0].cents, "123456");
  EXPECT_EQ(result->entries[1].reference, "a;b");
  EXPECT_EQ(result->entries[1].cents, "-200");
  // The blank line takes no number: header 1, first entry 2, second entry 3.
  EXPECT_EQ(result->entries[1].origin.row, 3u);
}

TEST(CsvSourceTest, DescriptionsAndComponents) {
  TestContext t;
  // Both helpers return a changed mapping. The result has to fit the five-column header below,
  // otherwise the import would end in LAYOUT_CHANGED before reaching a row.
  SourceMapping m = set_mapping_text(mapping(), "historico", "csv");
  m = add_mapping_column(std::move(m), contracts::EntryComponentKind::Fee, "tarifa", "csv");
  const std::string header = "data;valor;documento;historico;tarifa\n";
  auto ok = run(header + "05/03/2024;100,00;;  Venda\t cartão ;1,50\n", m, t, SourceRole::Sales);
  ASSERT_EQ(testing::code_text(ok->code), std::nullopt);
  const contracts::Entry& e = ok->entries[0];
  // The empty documento field becomes an absent reference, not an empty text. In the description
  // the outer spaces go and the tab with its space becomes one space.
  EXPECT_EQ(e.reference, std::nullopt);
  EXPECT_EQ(e.description, "Venda cartão");
  ASSERT_EQ(e.components.size(), 1u);
  // A fee written as 1,50 is stored as -150, since a fee lowers the amount. A fee of 0,00 has no
  // sign to settle and is refused below.
  EXPECT_EQ(e.components[0].cents, "-150");
  EXPECT_EQ(e.components[0].origin, e.origin);

  auto bad = run(header + "05/03/2024;100,00;;x;0,00\n", m, t, SourceRole::Sales);
  EXPECT_EQ(testing::code_text(bad->code), "AMBIGUOUS_COMPONENT_SIGN");
  EXPECT_EQ(bad->diagnostics.at(0).column, "tarifa");
}

TEST(CsvSourceTest, Limits) {
  const std::string header = "data;valor;documento\n";
  const std::string row = "05/03/2024;1,00;a\n";
  struct Row {
    const char* name;
    void (*tune)(ImportContext&);
    std::string input;
    std::optional<std::string> code;
  };
  // The header counts towards rows and cells: one data row makes 2 rows and 3 + 3 = 6 cells.
  // Entries count data rows alone. Each limit is inclusive. The cell of 32768 bytes passes the
  // text limit and is then refused as too long for a reference, so its code differs from that of
  // the cell one byte longer.
  const std::vector<Row> rows = {
      {"no rows at all", [](ImportContext& c) { c.max_rows = 0; }, header + row, "ROW_LIMIT"},
      {"header only allowed", [](ImportContext& c) { c.max_rows = 1; }, header + row, "ROW_LIMIT"},
      {"two rows allowed", [](ImportContext& c) { c.max_rows = 2; }, header + row, std::nullopt},
      {"cells exactly", [](ImportContext& c) { c.max_cells = 6; }, header + row, std::nullopt},
      {"one cell short", [](ImportContext& c) { c.max_cells = 5; }, header + row, "CELL_LIMIT"},
      {"entries exactly", [](ImportContext& c) { c.max_entries = 2; }, header + row + row, std::nullopt},
      {"one entry too many", [](ImportContext& c) { c.max_entries = 1; }, header + row + row, "ENTRY_LIMIT"},
      {"a cell of 32768 bytes", [](ImportContext&) {}, header + "05/03/2024;1,00;" + std::string(32768, 'x') + "\n",
       "INVALID_REFERENCE"},
      {"a cell of 32769 bytes", [](ImportContext&) {}, header + "05/03/2024;1,00;" + std::string(32769, 'x') + "\n",
       "CELL_TEXT_LIMIT"},
      {"a header cell of 32769 bytes", [](ImportContext&) {}, std::string(32769, 'h') + "\n" + row, "CELL_TEXT_LIMIT"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestContext t;
    r.tune(t.context);
    auto result = run(r.input, mapping(), t);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), r.code);
  }
}

TEST(CsvSourceTest, CancelAndDeadlineWhileReading) {
  // A fake clock that passes the deadline on the third reading: the call's start and the header
  // row's check see time left, the first header cell does not.
  static int readings = 0;
  // The counter is static so that the clock lambda can use it without a capture, and it therefore
  // outlives the test. Without this reset a repeated run would start past the third reading.
  readings = 0;
  TestContext t;
  t.context.clock = []() noexcept {
    ++readings;
    return readings >= 3 ? MonotonicInstant::max() : MonotonicInstant{};
  };
  t.context.deadline = MonotonicInstant(std::chrono::seconds(1));
  auto result = run("data;valor;documento\n05/03/2024;1,00;a\n", mapping(), t);
  EXPECT_EQ(testing::code_text(result->code), "DEADLINE_EXCEEDED");
  EXPECT_EQ(result->severity, ImportSeverity::Unreadable);
}

TEST(CsvSourceTest, ADeadlinePassingAtAnyClockReadingStopsTheImport) {
  // Each of the 2,000 rows costs a row, three cells and three text checks: reading the clock at
  // every one of them would take some 14,000 readings.
  std::string input = "data;valor;documento\n";
  for (int i = 0; i < 2000; ++i) input += "05/03/2024;" + std::to_string(i + 1) + ",00;NF-" + std::to_string(i) + "\n";
  testing::expect_deadline_seen_at_every_reading(
      [&](const ImportContext& context) {
        // Calls import_file directly because the context comes from the helper, whose clock and
        // deadline must reach the import unchanged.
        return import_file(input, "csv", mapping(), source_context(SourceRole::Erp), context);
      },
      100);
}

TEST(CsvColumnsTest, Resolution) {
  // Columns are found by name, not position, so the indexes follow this order: valor 0, data 1,
  // documento 2.
  std::vector<std::string_view> header{"valor", "data", "documento"};
  auto plan = resolve_csv_columns(header, mapping());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->money.amount, 0u);
  EXPECT_EQ(plan->date, 1u);
  EXPECT_EQ(plan->reference, 2u);
  // Header names are compared exactly, and a trailing space makes valor a missing column. No
  // fingerprint is compared on this path, so the code is not LAYOUT_CHANGED.
  std::vector<std::string_view> spaced{"valor ", "data", "documento"};
  EXPECT_EQ(to_text(resolve_csv_columns(spaced, mapping()).error()), "MISSING_REQUIRED_FIELD");
  std::vector<std::string_view> twice{"valor", "data", "documento", "data"};
  EXPECT_EQ(to_text(resolve_csv_columns(twice, mapping()).error()), "AMBIGUOUS_HEADER");
}

}  // namespace
}  // namespace ledgrove::engine
