// The demonstration over its built-in corpora and its CSV export, byte for byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/import/codes.hpp"
#include "ledgrove/engine/import/mapping.hpp"
#include "ledgrove/results/demo.hpp"

namespace ledgrove::results {
namespace {

using desktop::wire::DemoAutomaticItem;
using desktop::wire::DemoReviewItem;
using desktop::wire::DemoTourResult;

// The full digest checks tie each corpus to its constant, and the literal prefixes and suffix tie
// the constants themselves. Editing a corpus and updating its constant to match therefore still
// fails here.
TEST(DemoCorpusTest, CorporaAreTheBuiltInBytes) {
  EXPECT_EQ(demo_erp_corpus().size(), 813u);
  EXPECT_EQ(demo_bank_corpus().size(), 745u);
  EXPECT_EQ(contracts::sha256_hex(demo_erp_corpus()), kDemoErpSha256);
  EXPECT_EQ(contracts::sha256_hex(demo_bank_corpus()), kDemoBankSha256);
  EXPECT_TRUE(kDemoErpSha256.starts_with("c558426d"));
  EXPECT_TRUE(kDemoBankSha256.starts_with("135a1f6b") && kDemoBankSha256.ends_with("13e2"));
}

TEST(DemoCorpusTest, FirstImportReportsTheChangedLayout) {
  // The demonstration depends on this: a mapping made without the file's layout is adjustable,
  // with the layout it found.
  const auto mapping = engine::new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  auto first = engine::import_file_with_defaults(demo_erp_corpus(), "csv", mapping,
                                                 demo_source("erp", contracts::SourceRole::Erp));
  // A changed layout is a successful import result with a severity and a code, not an error, so
  // the outcome has a value and the caller can read the fingerprint that was found.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->severity, engine::ImportSeverity::Adjustable);
  ASSERT_TRUE(first->code.has_value());
  EXPECT_EQ(engine::to_text(*first->code), "LAYOUT_CHANGED");
  EXPECT_TRUE(first->detected_fingerprint.has_value());
}

// The corpora give 27 rows: 11 automatic pairs use 22 of them, and the 5 left over are three erp
// invoices and two bank lines. That is why 14 erp rows (11 + 3) come before 13 bank rows (11 + 2).
TEST(DemoRunTest, SummarisesTheRunAndAgreesWithItself) {
  auto tour = run_demo_corpus();
  ASSERT_TRUE(tour.has_value()) << tour.error();
  auto again = run_demo_corpus();
  ASSERT_TRUE(again.has_value());
  // Whole results are compared, so a clock value or a random identifier reaching any compared
  // field would make the two runs differ.
  EXPECT_EQ(*tour, *again);

  EXPECT_EQ(tour->label, "DEMONSTRACAO");
  EXPECT_EQ(tour->automatic, tour->automatic_items.size());
  EXPECT_EQ(tour->pending, tour->review_items.size());
  EXPECT_EQ(tour->automatic, 11u);
  ASSERT_EQ(tour->rows.size(), 27u);
  for (std::size_t i = 0; i < tour->rows.size(); ++i) {
    const auto& row = tour->rows[i];
    EXPECT_EQ(row.role, i < 14 ? contracts::SourceRole::Erp : contracts::SourceRole::Bank) << i;
    // An entry of the demonstration is either fully allocated or untouched; a partial residual
    // would fail this check.
    EXPECT_TRUE(row.residual_cents == "0" || row.residual_cents == row.cents) << row.id;
  }
  // The bank lines without documento have no reference and stay unmatched.
  EXPECT_FALSE(tour->rows[25].reference.has_value());
  EXPECT_FALSE(tour->rows[26].reference.has_value());
  // This is the unreferenced 30000 line that the export lists as pendente, while row 0 belongs to
  // a booked pair and so keeps its cents but has no residual.
  EXPECT_EQ(tour->rows[25].residual_cents, "30000");
  EXPECT_EQ(tour->rows[0].residual_cents, "0");
  EXPECT_EQ(tour->rows[0].cents, "128040");
}

// Rows are built straight from hand-made entries, without the engine. The allocation is given just
// its two ids, so a residual of "0" comes from an id being named on either side. Entry b shows
// that the sign of the amount plays no part, and c, named nowhere, keeps its full "7".
TEST(DemoRunTest, ResidualIsZeroExactlyForAllocatedEntries) {
  std::vector<contracts::Entry> entries(3);
  entries[0].id = "a";
  entries[0].cents = "10";
  entries[1].id = "b";
  entries[1].cents = "-10";
  entries[2].id = "c";
  entries[2].cents = "7";
  contracts::Allocation allocation;
  allocation.left_id = "a";
  allocation.right_id = "b";
  const auto rows = build_demo_rows(entries, std::vector{allocation});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].residual_cents, "0");
  EXPECT_EQ(rows[1].residual_cents, "0");
  EXPECT_EQ(rows[2].residual_cents, "7");
}

TEST(DemoRunTest, OneChangedByteIsTampering) {
  std::string erp(demo_erp_corpus());
  // Picks a digit that differs from the one in place, so the byte really changes whatever the
  // corpus holds there. The length stays the same, which leaves the digest to notice it.
  erp[100] = erp[100] == '1' ? '2' : '1';
  auto tour = run_demo_corpus_over(erp, demo_bank_corpus(), kDemoErpSha256, kDemoBankSha256);
  ASSERT_FALSE(tour.has_value());
  EXPECT_EQ(tour.error(), "DEMO_CORPUS_TAMPERED");
  std::string bank(demo_bank_corpus());
  bank.back() = ' ';
  // The erp side is intact here, so the refusal shows that the bank corpus is checked too.
  EXPECT_EQ(run_demo_corpus_over(demo_erp_corpus(), bank, kDemoErpSha256, kDemoBankSha256).error(),
            "DEMO_CORPUS_TAMPERED");
}

TEST(DemoExportTest, ExportOfTheDemonstrationIsExact) {
  auto tour = run_demo_corpus();
  ASSERT_TRUE(tour.has_value());
  auto csv = write_demo_result_csv(*tour);
  ASSERT_TRUE(csv.has_value());
  // An automatico line fills both sides. A pendente line has no destination, so its reference and
  // date stay empty and three semicolons stand before the cents. A pending bank line lacks its own
  // reference as well, as in "pendente;;2026-08-26;;;30000".
  const std::string expected =
      "DEMONSTRACAO\n"
      "tipo;referencia_origem;data_origem;referencia_destino;data_destino;centavos\n"
      // Allocations and pending ids in the engine's order (by entry identifier).
      "automatico;NF-2026-0011;2026-08-24;NF-2026-0011;2026-08-24;99990\n"
      "automatico;NF-2026-0003;2026-08-07;NF-2026-0003;2026-08-07;43050\n"
      "automatico;NF-2026-0006;2026-08-13;NF-2026-0006;2026-08-13;132075\n"
      "automatico;NF-2026-0005;2026-08-11;NF-2026-0005;2026-08-11;67500\n"
      "automatico;NF-2026-0002;2026-08-05;NF-2026-0002;2026-08-05;95000\n"
      "automatico;NF-2026-0007;2026-08-14;NF-2026-0007;2026-08-14;88800\n"
      "automatico;NF-2026-0001;2026-08-03;NF-2026-0001;2026-08-03;128040\n"
      "automatico;NF-2026-0010;2026-08-21;NF-2026-0010;2026-08-21;54000\n"
      "automatico;NF-2026-0008;2026-08-17;NF-2026-0008;2026-08-17;150000\n"
      "automatico;NF-2026-0009;2026-08-19;NF-2026-0009;2026-08-19;76230\n"
      "automatico;NF-2026-0004;2026-08-10;NF-2026-0004;2026-08-10;210000\n"
      "pendente;NF-2026-0014;2026-08-29;;;115000\n"
      "pendente;;2026-08-26;;;30000\n"
      "pendente;NF-2026-0012;2026-08-25;;;62000\n"
      "pendente;;2026-08-28;;;17525\n"
      "pendente;NF-2026-0013;2026-08-27;;;34050\n";
  EXPECT_EQ(*csv, expected);
}

// The apostrophe goes in front of text a spreadsheet could take for a formula, and the guard looks
// past leading spaces, as "  -5" shows. Quoting comes second: "=1;2" becomes '=1;2 and is then
// quoted for its semicolon, which keeps the apostrophe inside the quotes. Inner quotes are
// doubled, and an empty text stays empty.
TEST(DemoExportTest, FieldsAreGuardedThenQuoted) {
  struct Case {
    const char* text;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"NF-1", "NF-1"},
      {"=1;2", "\"'=1;2\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"  -5", "'  -5"},
      {"@x", "'@x"},
      {"+1", "'+1"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(demo_csv_field(c.text), c.field) << c.text;
}

TEST(DemoExportTest, LinesAndCentsRules) {
  DemoTourResult empty;
  auto bytes = write_demo_result_csv(empty);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 89u);
  EXPECT_EQ(*bytes, kDemoCsvPreamble);

  DemoTourResult result;
  // The cents "-5" are written as they are, although the same leading sign in a text field would
  // bring an apostrophe. Amounts are held to a digit format instead, which the loop below tests.
  result.automatic_items = {DemoAutomaticItem{std::nullopt, "2026-01-02", std::string("=1;2"), "2026-01-03", "-5"}};
  result.review_items = {DemoReviewItem{std::nullopt, "2026-01-04", "0"}};
  auto written = write_demo_result_csv(result);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, std::string(kDemoCsvPreamble) + "automatico;;2026-01-02;\"'=1;2\";2026-01-03;-5\n" +
                          "pendente;;2026-01-04;;;0\n");

  // Cents must be at least one digit with an optional minus in front. One amount outside that form
  // turns the export into an error, with no bytes returned.
  for (const char* cents : {"-", "", "1a", "+1", "1.5"}) {
    DemoTourResult bad;
    bad.review_items = {DemoReviewItem{std::nullopt, "2026-01-04", cents}};
    auto refused = write_demo_result_csv(bad);
    ASSERT_FALSE(refused.has_value()) << cents;
    EXPECT_EQ(refused.error(), "DEMO_EXPORT_FAILED");
  }
}

}  // namespace
}  // namespace ledgrove::results
