// Files as the programs our users have write them: workbooks written at test time by openpyxl
// (the writer pandas' to_excel uses), workbooks laid out part for part as Excel and Gnumeric
// write them, a table saved as CSV by LibreOffice Calc, and statements in the layouts banks
// send. Each file that imports sits beside the nearest file that must still be refused.
//
// No Excel, Gnumeric or LibreOffice runs on the test machines. A few small files were written
// once by Gnumeric and LibreOffice Calc and are kept in tests/data/producers (each case says how);
// the other layouts of those programs and of Excel are built here by hand, part for part.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>

#include "import/cells.hpp"
#include "import/xlsx_rows.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "xlsx_fixture.hpp"

namespace ledgrove::engine {
namespace {

using testing::TestContext;

// One entry an import should give. The text fields are views, so they must point at text that
// outlives the check; the tables here fill them from string literals.
struct Expected {
  std::string_view date;
  std::string_view cents;
  // Left out, it demands that the entry has no reference at all. It does not mean that any
  // reference will do.
  std::optional<std::string_view> reference = std::nullopt;
  // Zero leaves the row unchecked. Rows count from 1 with the header as row 1, so the first data
  // row is 2.
  std::uint32_t row = 0;
};

// The mapping with the fingerprint of the sheet's whole header row, as the user confirms it.
SourceMapping fitted(SourceMapping mapping, std::string_view kind, const std::vector<std::string>& headers) {
  // The mapping goes into its own fingerprint, so date format, sign columns and added columns must
  // be set before this call. A change made afterwards would leave a fingerprint taken from the
  // earlier mapping. The parameter is a copy, so the caller's mapping stays as it was.
  mapping.layout_fingerprint = layout_fingerprint(kind, mapping.sheet.value_or(""), headers, mapping);
  return mapping;
}

// The two ASSERT lines leave this helper, not the test that called it, so a table loop goes on to
// its next row after a failure. They also guard what follows: no entry is indexed unless both
// lists have the same length.
void expect_entries(const ImportOutcome& outcome, const std::vector<Expected>& expected) {
  ASSERT_FALSE(outcome.code.has_value()) << to_text(*outcome.code);
  ASSERT_EQ(outcome.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome.entries[i].date, expected[i].date);
    EXPECT_EQ(outcome.entries[i].cents, expected[i].cents);
    // Both sides are compared as optionals of text, so a missing reference and an empty one count
    // as different.
    EXPECT_EQ(outcome.entries[i].reference,
              expected[i].reference ? std::optional<std::string>(*expected[i].reference) : std::nullopt);
    if (expected[i].row != 0) {
      EXPECT_EQ(outcome.entries[i].origin.row, expected[i].row);
    }
  }
}

// ---- Workbooks written by openpyxl -----------------------------------------------------------

class OpenpyxlWorkbooks : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite and has three results. Success leaves skip_ and
  // problem_ empty, no usable interpreter leaves text in skip_, and a script that ran and failed
  // leaves text in problem_. SetUp turns these into a run, a skip or a failure for each test.
  static void SetUpTestSuite() {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the
    // six X's in place.
    char pattern[] = "/tmp/ledgrove-openpyxl-XXXXXX";
    if (!mkdtemp(pattern)) {
      problem_ = "no temporary folder";
      return;
    }
    folder_ = pattern;
    const std::string script = std::string(LEDGROVE_TEST_DATA) + "/xlsx/make_openpyxl_workbooks.py";
    // Debian's python3-openpyxl belongs to the system interpreter, which a user's own python3
    // on PATH may not see.
    std::vector<std::string> interpreters;
    // An interpreter named by the environment is tried first. If it lacks openpyxl or does not
    // exist, the loop still falls through to the two fixed names.
    if (const char* chosen = std::getenv("LEDGROVE_PYTHON")) interpreters.emplace_back(chosen);
    interpreters.insert(interpreters.end(), {"/usr/bin/python3", "python3"});
    // Set before the loop and cleared on success alone, so running out of interpreters leaves the
    // tests skipped with this text.
    skip_ = "python3 with openpyxl is not installed (scripts/setup installs python3-openpyxl)";
    for (const std::string& python : interpreters) {
      // The quotes keep a path with spaces in one piece for the shell that std::system starts.
      // Error output is dropped, since trying an interpreter that does not fit is expected here.
      const std::string command = "'" + python + "' '" + script + "' '" + folder_ + "' 2>/dev/null";
      const int status = std::system(command.c_str());
      // Minus one means no child process could be started, and a child ended by a signal has no
      // exit code. WEXITSTATUS has a meaning only after WIFEXITED holds, so this test must come
      // first.
      if (status == -1 || !WIFEXITED(status)) continue;
      const int code = WEXITSTATUS(status);
      if (code == 0) {
        skip_.clear();
        return;
      }
      // 77: this interpreter lacks openpyxl; 126 and 127: there is no such interpreter.
      if (code != 77 && code != 126 && code != 127) {
        // The interpreter had what it needed and the script itself failed. Stopping here makes the
        // tests fail, where trying the next interpreter could end in a quiet skip.
        problem_ = "the workbook script failed with " + std::to_string(code) + " under " + python;
        return;
      }
    }
  }
  // Also runs after a failed or skipped set-up. The folder name is still empty when mkdtemp
  // failed, and then there is nothing to remove.
  static void TearDownTestSuite() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  // The order of the two checks matters. When the script fails, skip_ still holds the text it was
  // given before the loop, so testing it first would report a broken script as a skip. A failure
  // or skip here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(problem_.empty()) << problem_;
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Reads a generated file whole, in binary mode so that the zip bytes arrive unchanged. A file
  // that cannot be opened records a failure and gives an empty string, and the calling test goes
  // on with that.
  static std::string workbook(std::string_view name) {
    std::ifstream file(folder_ + "/" + std::string(name), std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  // These are static because SetUpTestSuite runs without a fixture object, while the tests each
  // get an object of their own and must still see the same folder and results.
  static inline std::string folder_;
  static inline std::string skip_;
  static inline std::string problem_;
};

// Takes and returns the mapping by value, so it can be wrapped around a new mapping and passed
// straight to fitted, which must come last.
SourceMapping serial_dates(SourceMapping mapping) {
  mapping.date_format = DateFormat::Excel1900;
  return mapping;
}

// Each row imports one generated workbook with a confirmed mapping. A row without a code must give
// exactly its entries, and a row with one must give that code, that severity and no entries.
TEST_F(OpenpyxlWorkbooks, ImportAsWrittenAndRefuseWhatTheyMust) {
  // The whole header row is listed, including conciliado, which most mappings here leave unread.
  // The fingerprint is taken over the full row, so leaving a column out would describe another
  // layout.
  const std::vector<std::string> statement_headers{"data", "valor", "documento", "conciliado"};
  const std::vector<std::string> debit_credit_headers{"data", "historico", "debito", "credito"};
  const std::vector<std::string> amount_headers{"data", "valor", "documento"};
  // The reference column is a parameter so that one file can be read in two ways: through
  // documento it imports, and through the boolean column conciliado it must be refused.
  auto statement = [&](std::string_view reference) {
    return fitted(serial_dates(new_xlsx_mapping("Extrato", "data", "valor", reference)), "xlsx", statement_headers);
  };
  auto debit_credit = [&] {
    SourceMapping m = serial_dates(new_xlsx_mapping("Extrato", "data", "valor", "historico"));
    // The sheet has no valor column. The sign comes from the column that is filled: the rows below
    // expect the charge as -1290 and the deposit as 8990, and a row with both halves empty is
    // refused as ambiguous.
    m.money_sign = DebitCreditMoney{"debito", "credito"};
    return fitted(m, "xlsx", debit_credit_headers);
  };
  auto amounts = [&] {
    return fitted(serial_dates(new_xlsx_mapping("Extrato", "data", "valor", "documento")), "xlsx", amount_headers);
  };
  auto sales = [&] {
    SourceMapping m = serial_dates(new_xlsx_mapping("Vendas", "data", "valor", "documento"));
    // The fee column is added before the fingerprint is taken, because it is part of the mapping
    // and of the header list below.
    m = add_mapping_column(m, contracts::EntryComponentKind::Fee, "taxa", "xlsx");
    return fitted(m, "xlsx", {"data", "valor", "documento", "taxa"});
  };

  struct Row {
    std::string name;
    std::string_view file;
    SourceMapping mapping;
    std::vector<Expected> entries;  // when it imports
    // Its absence is what marks a row as one that imports; the loop branches on this field and not
    // on whether entries is empty.
    std::optional<std::string_view> code = std::nullopt;
    ImportSeverity severity = ImportSeverity::Ok;
    contracts::SourceRole role = contracts::SourceRole::Bank;
  };
  const std::vector<Row> rows = {
      // Targets from the package root, amounts printed from doubles (89.9 as 89.90000000000001,
      // 2.3 * 3 as 6.899999999999999), date-time serials, a boolean column no mapping reads and
      // a reference left out where the value was None.
      {"a statement",
       "statement.xlsx",
       statement("documento"),
       {{"2024-03-05", "8990", "NF-1", 2},
        {"2024-03-06", "-123456", "NF-2", 3},
        {"2024-03-07", "690", std::nullopt, 4},
        {"2024-03-08", "30000", "NF-4", 5}}},
      {"its boolean column read as the reference",
       "statement.xlsx",
       statement("conciliado"),
       {},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       ImportSeverity::Unsupported},
      {"debit and credit with the other half left out",
       "debit_credit.xlsx",
       debit_credit(),
       {{"2024-03-05", "-1290", "Tarifa", 2}, {"2024-03-06", "8990", "Deposito", 3}}},
      {"debit and credit both left out", "debit_credit_empty.xlsx", debit_credit(), {}, "AMBIGUOUS_SIGN",
       ImportSeverity::Adjustable},
      {"a fraction of a cent", "fractions.xlsx", amounts(), {}, "INVALID_MONEY", ImportSeverity::Adjustable},
      {"half a cent", "half_cent.xlsx", amounts(), {}, "INVALID_MONEY", ImportSeverity::Adjustable},
      {"a fee computed from a rate",
       "sales.xlsx",
       sales(),
       {{"2024-03-05", "8990", "V-1", 2}},
       std::nullopt,
       ImportSeverity::Ok,
       contracts::SourceRole::Sales},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string input = workbook(row.file);
    TestContext test;
    auto result = import_file(input, "xlsx", row.mapping, testing::source_context(row.role), test.context);
    // A refusal is still a value, an outcome with a code in it. A result without a value is a
    // different failure and ends the test, since nothing below could be read from it.
    ASSERT_TRUE(result.has_value());
    if (!row.code) {
      expect_entries(*result, row.entries);
      continue;
    }
    // If a file that should be refused imports, there is no code to read, and the fallback text
    // makes the failure message say so.
    EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
    EXPECT_EQ(result->severity, row.severity);
    // A refusal is all or nothing. The statement with the boolean reference has dates and amounts
    // that import under the other mapping, yet none of its rows may come through.
    EXPECT_TRUE(result->entries.empty());
  }
}

// The table above cannot see a fee, because expect_entries compares date, cents, reference and row
// but not components. This test reads the same sales file and checks the one component of its one
// entry.
TEST_F(OpenpyxlWorkbooks, AComputedFeeKeepsItsCents) {
  SourceMapping m = serial_dates(new_xlsx_mapping("Vendas", "data", "valor", "documento"));
  m = add_mapping_column(m, contracts::EntryComponentKind::Fee, "taxa", "xlsx");
  m = fitted(m, "xlsx", {"data", "valor", "documento", "taxa"});
  TestContext test;
  auto result =
      import_file(workbook("sales.xlsx"), "xlsx", m, testing::source_context(contracts::SourceRole::Sales), test.context);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->entries.size(), 1u);
  ASSERT_EQ(result->entries[0].components.size(), 1u);
  // The fee comes out negative, against the sale: 8990 cents of sale carry a component of -690.
  // The sheet's value is a computed double that falls just short of 6.90, so this also shows that
  // it is brought to whole cents.
  EXPECT_EQ(result->entries[0].components[0].cents, "-690");
}

// ---- Workbooks in the layouts of Excel and Gnumeric ------------------------------------------

std::string sheet_rels(std::string_view relationships) { return testing::relationships_xml(relationships); }

// Each row begins with the fixture's default parts, which import as 12.50 with reference NF-1, and
// changes them through its function. The changed parts are then packed into workbook bytes and
// read, so a refusal can be traced to that one change.
TEST(ProducerWorkbooks, ImportAsWrittenAndRefuseWhatTheyMust) {
  using testing::WorkbookParts;
  // The relationship and content types are kept apart from the part's name because the refused
  // rows reuse both. They show that the right types do not admit a binary part whose name or
  // folder is wrong.
  const std::string printer_type =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/printerSettings";
  const std::string printer_content_type =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.printerSettings";
  // Excel at any page setup: the binary settings part, a Default content type for "bin", a
  // sheet relationship to it and a pageSetup element naming that relationship.
  auto page_setup = [&](std::string member, std::string type, std::string content_type) {
    // The captures are copies, because the returned function is stored in the table and runs long
    // after this lambda's own parameters are gone.
    return [=](WorkbookParts& p) {
      // The new Default goes in front of the one for xml, which must therefore be present in the
      // fixture's text. If find came back empty, insert would throw rather than build a wrong
      // workbook.
      p.content_types.insert(p.content_types.find("<Default Extension=\"xml\""),
                             "<Default Extension=\"bin\" ContentType=\"" + content_type + "\"/>");
      // A relationship target is relative to the folder of its sheet, xl/worksheets. Dropping the
      // three characters "xl/" and climbing one level turns
      // xl/printerSettings/printerSettings1.bin into ../printerSettings/printerSettings1.bin.
      p.extra.push_back(testing::deflated_member(
          "xl/worksheets/_rels/sheet1.xml.rels",
          sheet_rels("<Relationship Id=\"rId1\" Type=\"" + type + "\" Target=\"../" + member.substr(3) + "\"/>")));
      // The length is given because the first byte is zero. Built from the literal alone, the
      // string would end there and be empty; three control bytes and the seven letters make ten.
      p.extra.push_back(testing::deflated_member(member, std::string("\x00\x01\x02printer", 10)));
      // The element has to stand inside the worksheet, hence the insertion before its closing tag.
      // It declares the r prefix itself, so it does not depend on the sheet's root element doing
      // so.
      p.sheet.insert(p.sheet.find("</worksheet>"),
                     "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
                     "footer=\"0.3\"/><pageSetup paperSize=\"9\" orientation=\"portrait\" r:id=\"rId1\" "
                     "xmlns:r=\"" +
                         std::string(testing::kRelNs) + "\"/>");
    };
  };
  // Excel's shared strings for a font with a phonetic guide: each string carries its phonetic
  // properties, and a string typed through an input method its phonetic run as well.
  auto phonetic = [](std::string_view strings) {
    // The text is copied into the function because callers pass a view of a concatenated
    // temporary, which is gone before the function runs.
    return [s = std::string(strings)](WorkbookParts& p) {
      p.shared_strings = "<sst xmlns=\"" + std::string(testing::kMainNs) + "\" count=\"4\" uniqueCount=\"4\">" + s +
                         "</sst>";
      // Cells name their strings by position: 0 to 2 are the three headers and 3 is the reference
      // in C2. The text handed in must keep that order and hold four strings, as the count above
      // states.
      p.sheet = testing::sheet_xml(
          testing::row_xml(1, testing::shared_cell("A1", 0) + testing::shared_cell("B1", 1) +
                                  testing::shared_cell("C1", 2)) +
          testing::row_xml(2, testing::inline_cell("A2", "2024-03-05") + testing::number_cell("B2", "12.5") +
                                  testing::shared_cell("C2", 3)));
    };
  };
  const std::string phonetic_pr = "<phoneticPr fontId=\"1\" type=\"noConversion\"/>";
  auto plain = [&](std::string_view text) { return "<si><t>" + std::string(text) + "</t>" + phonetic_pr + "</si>"; };
  // These take positions 0, 1 and 2 in the shared strings, so a case adds its reference string
  // after them to make it number 3.
  const std::string headers = plain("data") + plain("valor") + plain("documento");
  // Gnumeric and Excel print a number cell's double with 17 or more significant digits.
  auto amount = [](std::string_view value) {
    // The cell is written out by hand so that the digits reach the reader exactly as given, with
    // none lost through a double on the way.
    return [v = std::string(value)](WorkbookParts& p) {
      p.sheet = testing::sheet_xml(testing::header_row() +
                                   testing::row_xml(2, testing::inline_cell("A2", "2024-03-05") +
                                                           "<c r=\"B2\" s=\"1\"><v>" + v + "</v></c>" +
                                                           testing::inline_cell("C2", "NF-1")));
    };
  };

  struct Row {
    std::string name;
    std::function<void(WorkbookParts&)> change;
    std::optional<std::string_view> cents;  // the one entry's amount when it imports
    std::optional<std::string_view> code = std::nullopt;
    // In the two phonetic rows that import, this also shows that the reading aid is not joined to
    // the text: the string with a phonetic run must still come out as plain NF-1.
    std::optional<std::string_view> reference = "NF-1";
  };
  const std::vector<Row> rows = {
      {"Excel with a page setup",
       page_setup("xl/printerSettings/printerSettings1.bin", printer_type, printer_content_type), "1250"},
      {"an embedded object in the same layout",
       page_setup("xl/embeddings/oleObject1.bin",
                  "http://schemas.openxmlformats.org/officeDocument/2006/relationships/oleObject",
                  "application/vnd.openxmlformats-officedocument.oleObject"),
       std::nullopt, "ACTIVE_XLSX_CONTENT"},
      {"a VBA project named like printer settings",
       page_setup("xl/printerSettings/vbaProject.bin", printer_type, printer_content_type), std::nullopt,
       "ACTIVE_XLSX_CONTENT"},
      {"a binary part beside the printer settings",
       page_setup("xl/customData/settings1.bin", printer_type, printer_content_type), std::nullopt,
       "ACTIVE_XLSX_CONTENT"},
      {"Excel's phonetic properties", phonetic(headers + plain("NF-1")), "1250"},
      {"Excel's phonetic run",
       phonetic(headers + "<si><t>NF-1</t><rPh sb=\"0\" eb=\"2\"><t>\xE3\x82\xA8\xE3\x83\x8C</t></rPh>" + phonetic_pr +
                "</si>"),
       "1250"},
      {"a phonetic run inside a text run",
       phonetic(headers + "<si><r><t>NF-1</t><rPh sb=\"0\" eb=\"1\"><t>x</t></rPh></r></si>"), std::nullopt,
       "UNSUPPORTED_XLSX_TEXT_LAYOUT"},
      {"Gnumeric's 1234.56", amount("1234.56000000000000005"), "123456"},
      {"Excel's 89.9 printed in full", amount("89.900000000000006"), "8990"},
      {"Excel's 22.2222", amount("22.222200000000001"), std::nullopt, "INVALID_MONEY"},
      {"a boolean in a column no mapping reads",
       [](WorkbookParts& p) {
         // The boolean in E2 and the error value in F2 stand outside the three columns the mapping
         // uses, so neither may stop the import. The same kind of cell in a mapped column is
         // refused, as the conciliado case above shows.
         p.sheet = testing::sheet_xml(
             testing::row_xml(1, testing::inline_cell("A1", "data") + testing::inline_cell("B1", "valor") +
                                     testing::inline_cell("C1", "documento")) +
             testing::row_xml(2, testing::inline_cell("A2", "2024-03-05") + testing::number_cell("B2", "12.5") +
                                     testing::inline_cell("C2", "NF-1") + "<c r=\"E2\" t=\"b\"><v>1</v></c>" +
                                     "<c r=\"F2\" t=\"e\"><v>#N/A</v></c>"));
       },
       "1250"},
      {"a boolean in the header row",
       [](WorkbookParts& p) {
         // A boolean is passed over below the header but not in it. D1 belongs to no column the
         // mapping reads, and the workbook is refused all the same.
         p.sheet = testing::sheet_xml(
             testing::row_xml(1, testing::inline_cell("A1", "data") + testing::inline_cell("B1", "valor") +
                                     testing::inline_cell("C1", "documento") + "<c r=\"D1\" t=\"b\"><v>1</v></c>") +
             testing::data_row(2, "2024-03-05", "12.5", "NF-1"));
       },
       std::nullopt, "UNSUPPORTED_XLSX_CELL_TYPE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New parts for each row, so that no change carries over into the next case.
    WorkbookParts parts;
    row.change(parts);
    TestContext test;
    auto result = testing::read_workbook_source(testing::workbook_bytes(parts), testing::default_mapping(),
                                                test.context);
    ASSERT_TRUE(result.has_value());
    if (row.cents) {
      // The row number is left at zero and so is not checked; these cases are about the amount and
      // the reference.
      expect_entries(*result, {{"2024-03-05", *row.cents, row.reference}});
      continue;
    }
    EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
    EXPECT_TRUE(result->entries.empty());
  }
}

// A cell's text may miss whole cents by the noise of a double, but by no more than four steps of
// one. Near 89.9 doubles lie 2^-46 apart, about 1.4e-14. So 89.90000000000006 is four steps away
// and gives 8990, while 89.90000000000009 is six away and gives nothing.
TEST(NumberCellMoney, WholeCentsWithinFourUnitsInTheLastPlace) {
  const MoneyFormat number{U'.', std::nullopt, true, 2};
  // Differs from the format above in its third value alone, which permits an exponent. The same
  // text, 8.99000000000000001E1, gives 8990 there and nothing here.
  const MoneyFormat no_exponent{U'.', std::nullopt, false, 2};
  // With scale 0 the text already counts cents: 1234.0000000000002 gives 1234, and 1234.5 is half
  // a cent and is refused.
  const MoneyFormat whole_cents{U'.', std::nullopt, true, 0};
  struct Row {
    std::string_view text;
    MoneyFormat format;
    std::optional<Cents> cents;
  };
  // The allowance grows and shrinks with the number. 5.551115123125783E-17 is not taken for zero,
  // because its own steps are far smaller still. At 12345678901234.56 doubles lie 2^-9 apart,
  // about 0.002, so four steps would exceed half a cent and could hide a real fraction. Exact
  // cents such as 12.5 do not need the allowance.
  const Row rows[] = {
      {"12.5", number, 1250},
      {"1.2E3", number, 120000},
      {"89.90000000000001", number, 8990},
      {"-89.90000000000001", number, -8990},
      {"+89.90000000000001", number, 8990},
      {"1234.56000000000000005", number, 123456},
      {"6.899999999999999", number, 690},
      {"0.30000000000000004", number, 30},
      {"89.90000000000006", number, 8990},         // four units in the last place
      {"89.90000000000009", number, std::nullopt},  // six
      {"8.99000000000000001E1", number, 8990},
      {"8.99000000000000001E1", no_exponent, std::nullopt},
      {"22.222200000000001", number, std::nullopt},
      {"22.2222", number, std::nullopt},
      {"1.005", number, std::nullopt},
      {"5.551115123125783E-17", number, std::nullopt},
      {"1234.0000000000002", whole_cents, 1234},
      {"1234.5", whole_cents, std::nullopt},
      // Where four units in the last place come near half a cent, only exact cents pass.
      {"12345678901234.56", number, 1234567890123456},
      {"12345678901234.561", number, std::nullopt},
      {" 89.90000000000001", number, std::nullopt},
      {"89.90000000000001 ", number, std::nullopt},
      {".9", number, std::nullopt},
      {"inf", number, std::nullopt},
      {"nan", number, std::nullopt},
      {"1e400", number, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Both functions are held to the same hand-written answers. The generated test below compares
    // them with each other and could not notice a mistake they share.
    EXPECT_EQ(parse_number_cell_money(row.text, row.format), row.cents);
    EXPECT_EQ(read_number_cell_money(row.text, row.format), row.cents);
  }
}

// The straight reading of plain number texts against the rule it stands in for, on generated
// texts near and past its edges (signs, points, leading zeros, up to twenty-five digits,
// exponents, spaces, grouping) under formats of every scale it takes and some it leaves.
TEST(NumberCellMoney, TheStraightReadingAnswersAsTheRule) {
  std::vector<MoneyFormat> formats;
  // Each scale goes in twice, with and without exponents allowed.
  for (const std::uint8_t scale : {0, 1, 2, 3, 4, 17, 18, 19}) {
    formats.push_back(MoneyFormat{U'.', std::nullopt, true, scale});
    formats.push_back(MoneyFormat{U'.', std::nullopt, false, scale});
  }
  // In these two the point and the comma trade places. The generator writes a point before the
  // fraction, so under the first format that point is the grouping sign and under the second the
  // decimal one.
  formats.push_back(MoneyFormat{U',', U'.', false, 2});
  formats.push_back(MoneyFormat{U'.', U',', false, 2});
  // A fixed seed repeats the same texts from run to run. The generator's numbers are set by the
  // standard but the distribution's are not, so another standard library may give other texts and
  // other counts.
  std::mt19937 random(20261216);
  // Gives an index from 0 to n - 1. It must not be called with zero, where n - 1 would wrap round
  // to the largest value.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto digits = [&](std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text += static_cast<char>('0' + pick(10));
    return text;
  };
  // Pieces put at a random place in some texts to break them or to bring them to an edge. The
  // empty one leaves the text as it was, and "0" can make a leading zero.
  static const std::vector<std::string> odd = {"", "-", "+", ".", "E2", "e-1", " ", ",", "x", "--", "0"};
  std::size_t read = 0;
  for (int n = 0; n < 60000; ++n) {
    std::string text;
    if (pick(3) > 0) text += pick(2) == 0 ? "-" : "+";
    // Five texts in six get one to six digits. The sixth gets zero to twenty-five, so a missing
    // whole part and numbers of great length both turn up.
    text += digits(pick(6) == 0 ? pick(26) : 1 + pick(6));
    // Two texts in three get a point, mostly with zero to four digits after it. Zero digits leaves
    // a bare point at the end, as in "12.".
    if (pick(3) > 0) text += "." + digits(pick(8) == 0 ? pick(22) : pick(5));
    // The position runs up to and including the end of the text, hence the size plus one. This
    // also keeps the range from being empty when the text is.
    if (pick(8) == 0) text.insert(pick(text.size() + 1), odd[pick(odd.size())]);
    const MoneyFormat& format = formats[pick(formats.size())];
    const std::optional<Cents> expected = parse_number_cell_money(text, format);
    // The first difference ends the test instead of filling the log, and its text and scale are
    // printed so the case can be repeated. The braces turn the scale into an int, because a
    // uint8_t would be printed as a character.
    ASSERT_EQ(read_number_cell_money(text, format), expected) << text << " scale " << int{format.scale};
    if (expected) ++read;
  }
  // Two functions that refuse everything would also agree. These bounds demand that more than
  // 15000 of the 60000 texts are read and more than 5000 refused, so both sides of the rule are
  // truly compared.
  EXPECT_GT(read, 15000u);
  EXPECT_LT(read, 55000u);
}

// The whole part of a serial picks the day and the fraction is the time, which is dropped:
// 45356.604166666664 is 14:30 on 2024-03-05. A fraction rounds up to the next day only when it is
// midnight but for the last digits, so 45356.9999, some nine seconds short, keeps its day.
TEST(SerialDates, ADateTimeGivesItsCalendarDay) {
  struct Row {
    std::string_view serial;
    DateFormat format;
    std::optional<std::string_view> date;
  };
  // The edges differ by system. Day 0 is 1904-01-01 in the 1904 system but no date in the 1900
  // one. Serial 60 there stands for 29 February 1900, a day that did not exist, so 59.99 is the
  // 28th and 60.5 is refused. Serial 2958465 is the last day of year 9999, so rounding up from it
  // leaves no date to give.
  const Row rows[] = {
      {"45356", DateFormat::Excel1900, "2024-03-05"},
      {"45356.604166666664", DateFormat::Excel1900, "2024-03-05"},
      {"45356.5", DateFormat::Excel1900, "2024-03-05"},
      {"45356.9999", DateFormat::Excel1900, "2024-03-05"},
      // 23:59:59.9999991 shows as midnight of the next day.
      {"45356.99999999999", DateFormat::Excel1900, "2024-03-06"},
      {"0.5", DateFormat::Excel1904, "1904-01-01"},
      {"59.99", DateFormat::Excel1900, "1900-02-28"},
      {"60.5", DateFormat::Excel1900, std::nullopt},
      {"0.5", DateFormat::Excel1900, std::nullopt},
      {"45356.", DateFormat::Excel1900, std::nullopt},
      {".5", DateFormat::Excel1900, std::nullopt},
      {"45356.5.5", DateFormat::Excel1900, std::nullopt},
      {"45356.5E0", DateFormat::Excel1900, std::nullopt},
      {"-45356.5", DateFormat::Excel1900, std::nullopt},
      {"2958465.5", DateFormat::Excel1900, "9999-12-31"},
      {"2958465.99999999999", DateFormat::Excel1900, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serial);
    const std::optional<std::string> date = excel_serial_date(row.serial, row.format);
    EXPECT_EQ(date, row.date ? std::optional<std::string>(*row.date) : std::nullopt);
  }
}

// ---- A table saved as CSV by LibreOffice Calc --------------------------------------------------

TEST(ProducerCsv, EmptyRowsOfATableAreSkipped) {
  // Calc writes an empty row inside the table as separators only; its rows end with CR LF.
  const std::string header = "data;valor;documento\r\n";
  // No format is set here, so the rows rest on the mapping's defaults: 05/03/2024 is read as 5
  // March and 12,50 as 1250 cents.
  SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  struct Row {
    std::string name;
    std::string body;
    std::vector<Expected> entries;
    std::optional<std::string_view> code = std::nullopt;
    // Zero leaves it unchecked. Where it is given, the refusal must carry one diagnostic that
    // points at this row.
    std::uint32_t failed_row = 0;
  };
  // Skipped rows still count, so the entry after an empty row 3 has origin row 4. A row is empty
  // only if its fields hold nothing, quoted or not; one filled field or a single space makes it a
  // data row, which then fails on its date. A table with nothing but empty rows is refused and
  // does not pass as an empty import.
  const std::vector<Row> rows = {
      {"an empty row inside the table",
       "05/03/2024;12,50;NF-1\r\n;;\r\n06/03/2024;-1,00;NF-2\r\n",
       {{"2024-03-05", "1250", "NF-1", 2}, {"2024-03-06", "-100", "NF-2", 4}}},
      {"empty quoted fields and a last empty row",
       "05/03/2024;12,50;NF-1\r\n\"\";\"\";\"\"\r\n;;\r\n",
       {{"2024-03-05", "1250", "NF-1", 2}}},
      {"a row with one field filled", "05/03/2024;12,50;NF-1\r\n;;NF-2\r\n", {}, "INVALID_DATE", 3},
      {"a row of spaces", "05/03/2024;12,50;NF-1\r\n ; ; \r\n", {}, "INVALID_DATE", 3},
      {"only empty rows", ";;\r\n;;\r\n", {}, "MISSING_REQUIRED_FIELD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The header is row 1 of each input, which is what makes the first line of a body row 2.
    const std::string input = header + row.body;
    TestContext test;
    auto result = import_file(input, "csv", mapping, testing::source_context(), test.context);
    ASSERT_TRUE(result.has_value());
    if (!row.code) {
      expect_entries(*result, row.entries);
      continue;
    }
    EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
    if (row.failed_row != 0) {
      // Checked before the index below, and it also requires that the bad row is reported once.
      ASSERT_EQ(result->diagnostics.size(), 1u);
      EXPECT_EQ(result->diagnostics[0].origin.row, row.failed_row);
    }
  }
}

// ---- Files written once by Gnumeric and LibreOffice Calc ---------------------------------------

std::string producer_file(std::string_view name) {
  // Binary mode keeps the workbooks' bytes and the CSV's line ends as they were written. A missing
  // file records a failure and gives an empty string, so the import that follows would fail as
  // well.
  std::ifstream file(std::string(LEDGROVE_TEST_DATA) + "/producers/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(WrittenByProducers, ImportAsWrittenAndRefuseWhatTheyMust) {
  // The workbooks are the conversions of a three-column CSV table (data, valor, documento):
  //   ssconvert extrato.csv gnumeric_statement.xlsx         (Gnumeric 1.12.55)
  //   ssconvert fracao.csv gnumeric_fraction.xlsx
  //   soffice --headless --convert-to xlsx extrato.csv      (LibreOffice Calc 7.4.7)
  // Gnumeric prints 89.9 as 89.9000000000000000014 and 22.2222 as 22.2221999999999999999, and
  // leaves the empty reference cell out; Calc writes shared strings and 89.9 as it is.
  // libreoffice_empty_row.csv is Calc's CSV export (";", UTF-8, pt-BR) of a table with an empty
  // row in its middle, which Calc writes as separators only.
  const std::vector<std::string> headers{"data", "valor", "documento"};
  // The sheet name is a parameter because the two programs name it differently for the same table:
  // extrato.csv in one workbook and extrato in the other. It goes into both the mapping and the
  // fingerprint, so the wrong name would not fit the file.
  auto workbook = [&](std::string sheet) {
    SourceMapping m = new_xlsx_mapping(std::move(sheet), "data", "valor", "documento");
    m.date_format = DateFormat::Excel1900;
    return fitted(m, "xlsx", headers);
  };
  struct Row {
    std::string_view file;
    std::string_view kind;
    SourceMapping mapping;
    std::vector<Expected> entries;  // when it imports
    std::optional<std::string_view> code = std::nullopt;
  };
  // One list serves both workbooks. However each program prints 89.9 or stores its text, the
  // entries must come out the same, with no reference in the third.
  const std::vector<Expected> statement{{"2024-03-05", "8990", "NF-1", 2},
                                        {"2024-03-06", "-123456", "NF-2", 3},
                                        {"2024-03-07", "690", std::nullopt, 4}};
  const std::vector<Row> rows = {
      {"gnumeric_statement.xlsx", "xlsx", workbook("extrato.csv"), statement},
      {"gnumeric_fraction.xlsx", "xlsx", workbook("fracao.csv"), {}, "INVALID_MONEY"},
      {"libreoffice_statement.xlsx", "xlsx", workbook("extrato"), statement},
      {"libreoffice_empty_row.csv",
       "csv",
       new_csv_mapping("utf-8", U';', "data", "valor", "documento"),
       {{"2024-03-05", "8990", "NF-1", 2}, {"2024-03-06", "-123456", "NF-2", 4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    TestContext test;
    auto result = import_file(producer_file(row.file), row.kind, row.mapping, testing::source_context(), test.context);
    ASSERT_TRUE(result.has_value());
    if (!row.code) {
      expect_entries(*result, row.entries);
      continue;
    }
    EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
    EXPECT_TRUE(result->entries.empty());
  }
}

// ---- Statements in the layouts banks send --------------------------------------------------------

// An OFX 1 statement as Brazilian banks and the money programs' exports write it: the sign-on
// with the profile and account update times and a vendor's extension elements, transactions
// typed OTHER, XFER and CASH, server ids, payee ids, a payee aggregate, a merchant category, a
// shop whose name holds "&", the available balance and the bank's marketing text.
const std::string kBankHeader =
    "OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\nSECURITY:NONE\r\nENCODING:USASCII\r\nCHARSET:1252\r\n"
    "COMPRESSION:NONE\r\nOLDFILEUID:NONE\r\nNEWFILEUID:NONE\r\n\r\n";
// The tests below make their cases by replacing pieces of this text, so markers such as
// <SRVRTID>S1, <MKTGINFO>, C&A and <TRNTYPE>CASH must stay, and their first occurrence must stay
// where it is. Single values have no closing tag here, while groups do. The three amounts, -59.90,
// 1000.00 and -200.00, add up to the 740.10 of the balance.
const std::string kBankBody =
    "<OFX>\r\n<SIGNONMSGSRSV1>\r\n<SONRS>\r\n<STATUS>\r\n<CODE>0\r\n<SEVERITY>INFO\r\n</STATUS>\r\n"
    "<DTSERVER>20240331120000[-3:BRT]\r\n<LANGUAGE>POR\r\n<DTPROFUP>20240101\r\n<DTACCTUP>20240101\r\n"
    "<FI>\r\n<ORG>Banco\r\n<FID>001\r\n</FI>\r\n<INTU.BID>00001\r\n<INTU.USERID>cliente\r\n"
    "</SONRS>\r\n</SIGNONMSGSRSV1>\r\n"
    "<BANKMSGSRSV1>\r\n<STMTTRNRS>\r\n<TRNUID>1\r\n<STATUS>\r\n<CODE>0\r\n<SEVERITY>INFO\r\n</STATUS>\r\n"
    "<STMTRS>\r\n<CURDEF>BRL\r\n"
    "<BANKACCTFROM>\r\n<BANKID>001\r\n<BRANCHID>0001\r\n<ACCTID>123\r\n<ACCTTYPE>CHECKING\r\n</BANKACCTFROM>\r\n"
    "<BANKTRANLIST>\r\n<DTSTART>20240301\r\n<DTEND>20240331\r\n"
    "<STMTTRN>\r\n<TRNTYPE>OTHER\r\n<DTPOSTED>20240305\r\n<TRNAMT>-59.90\r\n<FITID>F1\r\n"
    "<SRVRTID>S1\r\n<SIC>5651\r\n<MEMO>COMPRA C&A MODAS\r\n</STMTTRN>\r\n"
    "<STMTTRN>\r\n<TRNTYPE>XFER\r\n<DTPOSTED>20240306\r\n<TRNAMT>1000.00\r\n<FITID>F2\r\n<PAYEEID>77\r\n"
    "<PAYEE>\r\n<NAME>Cliente Ltda\r\n<ADDR1>Rua A, 1\r\n<CITY>Recife\r\n<STATE>PE\r\n<POSTALCODE>50000-000\r\n"
    "<PHONE>81 0000-0000\r\n</PAYEE>\r\n<MEMO>TED RECEBIDA\r\n</STMTTRN>\r\n"
    "<STMTTRN>\r\n<TRNTYPE>CASH\r\n<DTPOSTED>20240307\r\n<TRNAMT>-200.00\r\n<FITID>F3\r\n<NAME>SAQUE\r\n"
    "</STMTTRN>\r\n"
    "</BANKTRANLIST>\r\n<LEDGERBAL>\r\n<BALAMT>740.10\r\n<DTASOF>20240331\r\n</LEDGERBAL>\r\n"
    "<AVAILBAL>\r\n<BALAMT>740.10\r\n<DTASOF>20240331\r\n</AVAILBAL>\r\n<MKTGINFO>Conheca nosso app\r\n"
    "</STMTRS>\r\n</STMTTRNRS>\r\n</BANKMSGSRSV1>\r\n</OFX>\r\n";

// The confirmed account repeats the currency, bank, branch and account number that the statements
// here carry in CURDEF, BANKID, BRANCHID and ACCTID. A change to one of them has to be made in
// both places.
ImportSourceContext bank_source() {
  ImportSourceContext source = testing::source_context(contracts::SourceRole::Bank);
  source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  return source;
}

// Replaces the first occurrence only and works on its own copy. If the piece is not found, the
// test is marked as failed; otherwise a case could go on with the unchanged statement and prove
// nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The first row is the statement as it stands, and each other row makes one replacement in it, so
// the expected code answers to that change alone.
TEST(ProducerOfx, BankStatementsImportAndWhatChangesMeaningIsRefused) {
  const std::string good = kBankHeader + kBankBody;
  struct Row {
    std::string name;
    std::string input;
    std::optional<std::string_view> code = std::nullopt;
  };
  // A bare ampersand is plain text when no reference follows, as in "C&A MODAS". With a semicolon
  // after the word, "C&A;" has the form of an entity and is refused, and "&#38" is refused even
  // without its semicolon. The card row changes the opening tag alone and still expects the layout
  // code, while a payee left open counts as malformed.
  const std::vector<Row> rows = {
      {"as the bank sends it", good},
      {"a foreign currency in a transaction",
       replaced(good, "<SRVRTID>S1", "<CURRENCY>\r\n<CURRATE>5.0\r\n<CURSYM>USD\r\n</CURRENCY>"),
       "UNSUPPORTED_OFX_LAYOUT"},
      {"an original currency", replaced(good, "<SRVRTID>S1", "<ORIGCURRENCY>\r\n<CURRATE>5.0\r\n</ORIGCURRENCY>"),
       "UNSUPPORTED_OFX_LAYOUT"},
      {"a card statement", replaced(good, "<BANKMSGSRSV1>", "<CREDITCARDMSGSRSV1>"), "UNSUPPORTED_OFX_LAYOUT"},
      {"an extension element outside the sign-on", replaced(good, "<SRVRTID>S1", "<INTU.XID>1"),
       "UNSUPPORTED_OFX_LAYOUT"},
      {"a payee outside a transaction", replaced(good, "<MKTGINFO>", "<PAYEE>\r\n<NAME>x\r\n</PAYEE>\r\n<MKTGINFO>"),
       "UNSUPPORTED_OFX_LAYOUT"},
      {"a payee never closed", replaced(good, "</PAYEE>", ""), "MALFORMED_OFX_SGML"},
      {"the profile time in the statement", replaced(good, "<MKTGINFO>", "<DTPROFUP>20240101\r\n<MKTGINFO>"),
       "UNSUPPORTED_OFX_LAYOUT"},
      {"an entity reference", replaced(good, "C&A", "C&amp;A"), "SGML_ENTITY_FORBIDDEN"},
      {"a character reference", replaced(good, "C&A", "C&#38;A"), "SGML_ENTITY_FORBIDDEN"},
      {"a character reference without its semicolon", replaced(good, "C&A", "C&#38 A"), "SGML_ENTITY_FORBIDDEN"},
      {"a hexadecimal reference", replaced(good, "C&A", "C&#x26;A"), "SGML_ENTITY_FORBIDDEN"},
      {"an ampersand before a word with a semicolon", replaced(good, "C&A MODAS", "C&A;MODAS"),
       "SGML_ENTITY_FORBIDDEN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext test;
    auto result = import_file(row.input, "ofx-sgml", new_ofx_mapping(), bank_source(), test.context);
    ASSERT_TRUE(result.has_value());
    if (row.code) {
      EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
      EXPECT_TRUE(result->entries.empty());
      continue;
    }
    ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
    // One entry for each transaction; the values themselves are checked in the next test.
    ASSERT_EQ(result->entries.size(), 3u);
  }
}

// OTHER, XFER and CASH say nothing about direction, so the entry takes the sign written in the
// amount: -59.90 gives -5990 and 1000.00 gives 100000.
TEST(ProducerOfx, TheTypesThatFixNoDirectionTakeTheAmountsSign) {
  const std::string good = kBankHeader + kBankBody;
  TestContext test;
  auto result = import_file(good, "ofx-sgml", new_ofx_mapping(), bank_source(), test.context);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
  ASSERT_EQ(result->entries.size(), 3u);
  EXPECT_EQ(result->entries[0].cents, "-5990");
  EXPECT_EQ(result->entries[0].description, "COMPRA C&A MODAS");
  EXPECT_EQ(result->entries[1].cents, "100000");
  // The payee's own name is not the transaction's.
  EXPECT_EQ(result->entries[1].description, "TED RECEBIDA");
  EXPECT_EQ(result->entries[2].cents, "-20000");
  EXPECT_EQ(result->entries[2].description, "SAQUE");

  // A typed class keeps its direction.
  struct Row {
    std::string_view type;
    std::string_view amount;
    std::optional<std::string_view> code;
  };
  // XFER and OTHER appear here with the signs opposite to those in the statement, so each is shown
  // to pass both ways. The other four types fix a direction, and an amount against it is refused
  // rather than turned round.
  const Row rows[] = {
      {"XFER", "-200.00", std::nullopt},     {"OTHER", "200.00", std::nullopt},
      {"DEBIT", "200.00", "TRANSACTION_SIGN_MISMATCH"}, {"ATM", "200.00", "TRANSACTION_SIGN_MISMATCH"},
      {"CREDIT", "-200.00", "TRANSACTION_SIGN_MISMATCH"}, {"HOLD", "-200.00", "TRANSACTION_SIGN_MISMATCH"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // Both replacements fall in the third transaction, the one typed CASH, and the first two stay
    // as they were.
    const std::string input =
        replaced(replaced(good, "<TRNTYPE>CASH", "<TRNTYPE>" + std::string(row.type)), "<TRNAMT>-200.00",
                 "<TRNAMT>" + std::string(row.amount));
    TestContext t;
    auto outcome = import_file(input, "ofx-sgml", new_ofx_mapping(), bank_source(), t.context);
    ASSERT_TRUE(outcome.has_value());
    // Compared as optionals, so a row without a code passes only if the import reports none.
    EXPECT_EQ(testing::code_text(outcome->code), row.code ? std::optional<std::string>(*row.code) : std::nullopt);
  }
}

// The same statement as OFX 2 writes it: XML, every element closed.
TEST(ProducerOfx, XmlStatementsSkipWhatTheyDoNotRead) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n<?OFX OFXHEADER=\"200\" VERSION=\"211\"?>\n";
  // Builds one statement with two places for extra elements, one inside the sign-on and one inside
  // the transaction. The same kind of vendor element can then be tried in both: it is skipped in
  // the first and refused in the second.
  auto statement = [&](std::string_view sign_on_extra, std::string_view transaction_extra) {
    return head +
           "<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</CODE><SEVERITY>INFO</SEVERITY></STATUS>"
           "<DTSERVER>20240331</DTSERVER><LANGUAGE>POR</LANGUAGE><DTPROFUP>20240101</DTPROFUP>"
           "<DTACCTUP>20240101</DTACCTUP>" +
           std::string(sign_on_extra) +
           "</SONRS></SIGNONMSGSRSV1><BANKMSGSRSV1><STMTTRNRS><TRNUID>1</TRNUID><STMTRS><CURDEF>BRL</CURDEF>"
           "<BANKACCTFROM><BANKID>001</BANKID><BRANCHID>0001</BRANCHID><ACCTID>123</ACCTID>"
           "<ACCTTYPE>CHECKING</ACCTTYPE></BANKACCTFROM><BANKTRANLIST><STMTTRN><TRNTYPE>XFER</TRNTYPE>"
           "<DTPOSTED>20240306</DTPOSTED><TRNAMT>-10.00</TRNAMT><FITID>F1</FITID><SRVRTID>S1</SRVRTID>"
           "<PAYEEID>7</PAYEEID>" +
           std::string(transaction_extra) +
           "<SIC>5651</SIC><MEMO>C&amp;A</MEMO></STMTTRN></BANKTRANLIST>"
           "<AVAILBAL><BALAMT>1.00</BALAMT><DTASOF>20240331</DTASOF></AVAILBAL><MKTGINFO>app</MKTGINFO>"
           "</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  };
  const std::string payee = "<PAYEE><NAME>Loja</NAME><ADDR1>Rua A</ADDR1><CITY>Recife</CITY></PAYEE>";
  struct Row {
    std::string name;
    std::string input;
    std::optional<std::string_view> code = std::nullopt;
  };
  // Skipping an element does not skip its checks. The name in a payee is not read, yet &nbsp; in
  // it is refused because XML itself does not define that entity. The &amp; in each MEMO is one
  // that XML does define, so it is accepted here, while the SGML form refuses it.
  const std::vector<Row> rows = {
      {"with a payee and vendor extensions",
       statement("<INTU.BID>1</INTU.BID><INTU.USERID>u</INTU.USERID><INTU.X><A.B>c</A.B></INTU.X>", payee)},
      {"a currency in the transaction",
       statement("", "<CURRENCY><CURRATE>5</CURRATE><CURSYM>USD</CURSYM></CURRENCY>"), "UNSUPPORTED_OFX_LAYOUT"},
      {"an original currency", statement("", "<ORIGCURRENCY><CURRATE>5</CURRATE></ORIGCURRENCY>"),
       "UNSUPPORTED_OFX_LAYOUT"},
      {"an extension element in the transaction", statement("", "<INTU.XID>1</INTU.XID>"), "UNSUPPORTED_OFX_LAYOUT"},
      {"an undeclared entity in a skipped payee",
       statement("", "<PAYEE><NAME>a&nbsp;b</NAME></PAYEE>"), "XML_ENTITY_FORBIDDEN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext test;
    auto result = import_file(row.input, "ofx-xml", new_ofx_mapping(), bank_source(), test.context);
    ASSERT_TRUE(result.has_value());
    if (row.code) {
      EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
      continue;
    }
    ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].cents, "-1000");
    // The text comes from MEMO with its entity decoded, and not from the payee's name, Loja.
    EXPECT_EQ(result->entries[0].description, "C&A");
  }
}

}  // namespace
}  // namespace ledgrove::engine
