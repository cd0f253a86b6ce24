/*
 * Pins the layout text of a SourceMapping, the fingerprint hashed from it, and the check that
 * refuses a mapping unfit for a format. layout_text writes the mapping as lines, with
 * mapping_headers supplying the expected columns, and the SHA-256 of that text becomes
 * layout_fingerprint. Any change to the order, the separators or the spelling therefore changes
 * the fingerprint of the same mapping. Code that assigns a member directly must call
 * refresh_layout_fingerprint afterwards to bring the fingerprint up to date.
 */
#include <gtest/gtest.h>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {
namespace {

using contracts::EntryComponentKind;
using namespace std::string_literals;

TEST(LayoutTextTest, CsvMappingMatchesTheDocumentedFourteenLines) {
  SourceMapping m = new_csv_mapping("UTF-8", U';', "data", "valor", "documento");
  // The encoding is lowered to utf-8, and the separator is written as its code, 59 for a
  // semicolon. The empty third line is the sheet, which a CSV lacks. The decimal sign comes before
  // the grouping sign. The literal is split before "documento" because d is a hex digit and would
  // be taken into the escape \x1f.
  const std::string expected =
      "c2-layout-v2\ncsv\n\nutf-8\n59\ndata\x1fvalor\x1f" "documento\ndata\nvalor\ndocumento\ndmy-slash\n,\n.\n2\n"
      "false:signed:BRL:";
  EXPECT_EQ(layout_text("csv", "", mapping_headers(m), m), expected);
  EXPECT_EQ(m.layout_fingerprint, "sha256:" + contracts::sha256_hex(expected));
  EXPECT_FALSE(mapping_invalid_for_format(m, "csv"));
}

TEST(LayoutTextTest, ComponentsDescriptionAndSignModesEnterTheText) {
  SourceMapping m = new_csv_mapping("utf-8", U';', "data", "valor", "doc");
  // H is added before G to show that components keep the order in which they were added and are
  // not sorted.
  m = add_mapping_column(std::move(m), EntryComponentKind::Fee, "H", "csv");
  m = add_mapping_column(std::move(m), EntryComponentKind::Reversal, "G", "csv");
  std::string text = layout_text("csv", "", mapping_headers(m), m);
  EXPECT_NE(text.find("data\x1fvalor\x1f" "doc\x1fH\x1fG\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(":fee:H\x1ereversal:G"));

  // A description read from the reference column is named once, but still adds its line.
  m = set_mapping_text(std::move(m), "doc", "csv");
  // A column repeated in the header list would ask the file for a second column of that name. The
  // description line is still needed, since it changes what is read.
  EXPECT_EQ(mapping_headers(m), (std::vector<std::string>{"data", "valor", "doc", "H", "G"}));
  EXPECT_TRUE(layout_text("csv", "", mapping_headers(m), m).ends_with("reversal:G\ndescription:doc"));
  EXPECT_EQ(m.layout_fingerprint, layout_fingerprint("csv", "", mapping_headers(m), m));

  SourceMapping dc = new_csv_mapping("utf-8", U',', "d", "v", "r");
  // Debit and credit columns take the place of "v" in the headers, between date and reference.
  // money_sign is assigned directly, hence the refresh that follows.
  dc.money_sign = DebitCreditMoney{"deb", "cred"};
  refresh_layout_fingerprint(dc, "csv");
  EXPECT_EQ(mapping_headers(dc), (std::vector<std::string>{"d", "deb", "cred", "r"}));
  EXPECT_TRUE(layout_text("csv", "", mapping_headers(dc), dc).ends_with("false:debit-credit:deb:cred:BRL:"));

  SourceMapping ind = new_csv_mapping("utf-8", U',', "d", "v", "r");
  // An indicator keeps the amount column and adds its own right after it; the two values that give
  // the sign enter the text as well.
  ind.money_sign = IndicatorMoney{"dc", "C", "D"};
  EXPECT_EQ(mapping_headers(ind), (std::vector<std::string>{"d", "v", "dc", "r"}));
  EXPECT_TRUE(layout_text("csv", "", mapping_headers(ind), ind).ends_with("false:indicator:dc:C:D:BRL:"));
}

TEST(LayoutTextTest, OfxAndXlsxConstructors) {
  SourceMapping ofx = new_ofx_mapping();
  EXPECT_EQ(ofx.date_column, "DTPOSTED");
  EXPECT_EQ(ofx.money_column, "TRNAMT");
  // Code 44 is the comma, present although OFX has no columns to split. The expected text below is
  // a std::string literal because it holds a U+0000, at which a plain C string would end.
  EXPECT_EQ(ofx.separator, 44);
  // No grouping separator is written as U+0000.
  EXPECT_EQ(layout_text("ofx", "", mapping_headers(ofx), ofx),
            "c2-layout-v2\nofx\n\nutf-8\n44\nDTPOSTED\x1fTRNAMT\nDTPOSTED\nTRNAMT\n\niso-date\n.\n\0\n2\n"
            "true:signed:BRL:"s);
  SourceMapping xlsx = new_xlsx_mapping("Planilha1", "Data", "Valor", "Doc");
  EXPECT_TRUE(layout_text("xlsx", "Planilha1", mapping_headers(xlsx), xlsx).starts_with("c2-layout-v2\nxlsx\nPlanilha1\n"));
  EXPECT_FALSE(mapping_invalid_for_format(xlsx, "xlsx"));
}

TEST(MappingCheckTest, InvalidForFormat) {
  auto csv = [] { return new_csv_mapping("utf-8", U';', "data", "valor", "doc"); };
  struct Row {
    const char* name;
    SourceMapping mapping;
    std::string format;
    bool invalid;
  };
  std::vector<Row> rows;
  rows.push_back({"valid csv", csv(), "csv", false});
  {
    SourceMapping m = csv();
    m.currency = "USD";
    rows.push_back({"currency", m, "csv", true});
  }
  {
    SourceMapping m = csv();
    m.encoding.clear();
    rows.push_back({"empty encoding", m, "csv", true});
  }
  {
    SourceMapping m = csv();
    m.money_format.scale = 1;
    rows.push_back({"scale 1", m, "csv", true});
  }
  {
    SourceMapping m = csv();
    m.money_format.grouping_separator = U',';
    rows.push_back({"grouping equals decimal", m, "csv", true});
  }
  {
    SourceMapping m = csv();
    // An absent grouping separator is written as U+0000 in the layout text, so this decimal
    // separator would be equal to it, as in the row before.
    m.money_format.decimal_separator = U'\0';
    m.money_format.grouping_separator.reset();
    rows.push_back({"no grouping with decimal U+0000", m, "csv", true});
  }
  {
    SourceMapping m = csv();
    // Taking 32 from a to f gives A to F. This also alters the a in the prefix, so the first seven
    // characters are put back and only the case of the digest differs.
    for (char& c : m.layout_fingerprint) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    m.layout_fingerprint.replace(0, 7, "sha256:");
    rows.push_back({"upper-case fingerprint", m, "csv", true});
  }
  // A separator up to code 255 is stored, one beyond it becomes 0, as the last two checks show;
  // both are refused. Quote and line ends are refused too, since they already have a meaning in
  // CSV, but a tab is valid.
  rows.push_back({"separator of code 167 is kept but refused", new_csv_mapping("utf-8", U'§', "d", "v", "r"), "csv", true});
  rows.push_back({"separator beyond 255", new_csv_mapping("utf-8", U'\u2022', "d", "v", "r"), "csv", true});
  rows.push_back({"quote separator", new_csv_mapping("utf-8", U'"', "d", "v", "r"), "csv", true});
  rows.push_back({"line feed separator", new_csv_mapping("utf-8", U'\n', "d", "v", "r"), "csv", true});
  rows.push_back({"carriage return separator", new_csv_mapping("utf-8", U'\r', "d", "v", "r"), "csv", true});
  rows.push_back({"tab separator", new_csv_mapping("utf-8", U'\t', "d", "v", "r"), "csv", false});
  rows.push_back({"reference equals date", new_csv_mapping("utf-8", U';', "data", "valor", "data"), "csv", true});
  rows.push_back({"empty sheet", new_xlsx_mapping("", "d", "v", "r"), "xlsx", true});
  rows.push_back({"csv mapping read as xlsx", csv(), "xlsx", true});
  {
    SourceMapping m = new_ofx_mapping();
    m.sheet = "x";
    rows.push_back({"ofx with sheet", m, "ofx-xml", true});
  }
  rows.push_back({"ofx with components",
                  add_mapping_column(new_ofx_mapping(), EntryComponentKind::Fee, "FEE", "ofx"), "ofx-sgml", true});
  rows.push_back({"ofx with description", set_mapping_text(new_ofx_mapping(), "MEMO", "ofx"), "ofx-xml", true});
  rows.push_back({"plain ofx", new_ofx_mapping(), "ofx-sgml", false});
  // For a format it does not know, the check still refuses components; without them, as two rows
  // further on, the mapping passes.
  rows.push_back({"components on an unknown format",
                  add_mapping_column(csv(), EntryComponentKind::Fee, "tarifa", "csv"), "xls", true});
  rows.push_back({"unknown format gets the general tests only", csv(), "xls", false});
  {
    SourceMapping m = csv();
    m.money_sign = IndicatorMoney{"dc", "C", "C"};
    // With the fingerprint brought up to date, the equal indicator values are the one thing left
    // to refuse.
    refresh_layout_fingerprint(m, "csv");
    rows.push_back({"indicator values equal", m, "csv", true});
  }
  {
    SourceMapping m = csv();
    m.money_sign = IndicatorMoney{"dc", "C", ""};
    refresh_layout_fingerprint(m, "csv");
    rows.push_back({"indicator value empty", m, "csv", true});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mapping_invalid_for_format(row.mapping, row.format), row.invalid);
  }
  EXPECT_EQ(new_csv_mapping("utf-8", U'§', "d", "v", "r").separator, 167);
  EXPECT_EQ(new_csv_mapping("utf-8", U'\u2022', "d", "v", "r").separator, 0);
}

}  // namespace
}  // namespace ledgrove::engine
