/*
 * Feeds the OFX XML reader a small bank statement and edited copies of it, then checks the
 * entries, code, severity and diagnostics that come back. One statement is the base: patched swaps
 * a piece of it, and tables pair the edited text with the expected answer. The read helpers supply
 * the mapping and the bank source that fit the base, so a row differs from a good import only in
 * its input or its context. The last two tests try prefixes and random damage and check that a
 * refusal carries no entries.
 */
#include <gtest/gtest.h>

#include <random>

#include "import/readers.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::SourceRole;
using testing::source_context;
using testing::TestContext;

// F1 has a date with time and zone, two decimals and a MEMO; F2 has a bare date, one decimal and a
// NAME. The tests find their place by exact text, so a changed value here can break many rows.
// EveryPrefixGivesAnAnswer also relies on the single newline after the root.
const std::string kGood =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
    "<?OFX OFXHEADER=\"200\" VERSION=\"211\" SECURITY=\"NONE\" OLDFILEUID=\"NONE\" NEWFILEUID=\"NONE\"?>\n"
    "<OFX>\n"
    " <SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</CODE><SEVERITY>INFO</SEVERITY></STATUS>\n"
    "  <DTSERVER>20240331120000[-3:BRT]</DTSERVER><LANGUAGE>POR</LANGUAGE></SONRS></SIGNONMSGSRSV1>\n"
    " <BANKMSGSRSV1><STMTTRNRS><TRNUID>1</TRNUID><STMTRS>\n"
    "  <CURDEF>BRL</CURDEF>\n"
    "  <BANKACCTFROM><BANKID>001</BANKID><BRANCHID>0001</BRANCHID><ACCTID>123</ACCTID>"
    "<ACCTTYPE>CHECKING</ACCTTYPE></BANKACCTFROM>\n"
    "  <BANKTRANLIST><DTSTART>20240301</DTSTART><DTEND>20240331</DTEND>\n"
    "   <STMTTRN><TRNTYPE>CREDIT</TRNTYPE><DTPOSTED>20240305120000.000[-3:BRT]</DTPOSTED>"
    "<TRNAMT>150.00</TRNAMT><FITID>F1</FITID><MEMO>Deposito</MEMO></STMTTRN>\n"
    "   <STMTTRN><TRNTYPE>DEBIT</TRNTYPE><DTPOSTED>20240306</DTPOSTED><TRNAMT>-20.5</TRNAMT>"
    "<FITID>F2</FITID><NAME>Tarifa</NAME></STMTTRN>\n"
    "  </BANKTRANLIST>\n"
    "  <LEDGERBAL><BALAMT>129.50</BALAMT><DTASOF>20240331</DTASOF></LEDGERBAL>\n"
    " </STMTRS></STMTTRNRS></BANKMSGSRSV1>\n"
    "</OFX>\n";

ImportSourceContext bank_source() {
  ImportSourceContext source = source_context(SourceRole::Bank);
  // Currency, bank, branch and account equal CURDEF, BANKID, BRANCHID and ACCTID in kGood; a
  // change on one side needs the same change on the other.
  source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  return source;
}

// The good file with the first `from` replaced by `to`.
std::string patched(std::string text, std::string_view from, std::string_view to) {
  // Only the first match changes, so an edit of the STMTTRN start tag touches the first
  // transaction and leaves the second as it was.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A pattern that is not found has already failed the test; the guard keeps replace from throwing
  // std::out_of_range on npos.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

ImportResult read(std::string_view input, const ImportContext& context) {
  return read_ofx_xml_source(input, contracts::sha256_hex(input), new_ofx_mapping(), bank_source(), context);
}

ImportResult read(std::string_view input) {
  // A new context for each call has default limits and a deadline 30 s ahead on a clock that
  // stands still, so these reads cannot time out.
  TestContext t;
  return read(input, t.context);
}

TEST(OfxXmlTest, AGoodStatement) {
  auto result = read(kGood);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->severity, ImportSeverity::Ok);
  EXPECT_EQ(result->detected_fingerprint, new_ofx_mapping().layout_fingerprint);
  ASSERT_EQ(result->entries.size(), 2u);
  // The time and zone are left out: 20240305120000.000[-3:BRT] gives 2024-03-05.
  EXPECT_EQ(result->entries[0].date, "2024-03-05");
  // Amounts come back as whole cents in text: 150.00 gives 15000, and -20.5, with one decimal,
  // gives -2050.
  EXPECT_EQ(result->entries[0].cents, "15000");
  EXPECT_EQ(result->entries[0].description, "Deposito");
  EXPECT_EQ(result->entries[1].cents, "-2050");
  EXPECT_EQ(result->entries[1].description, "Tarifa");
  ASSERT_EQ(result->transaction_ids.size(), 2u);
  EXPECT_EQ(result->transaction_ids[1].fitid, "F2");
  // Rows count transactions from 1, so the one at index 1 has row 2.
  EXPECT_EQ(result->transaction_ids[1].origin.row, 2u);
}

TEST(OfxXmlTest, TheSameStatementThroughTheImport) {
  TestContext t;
  auto result = import_file(kGood, "ofx-xml", new_ofx_mapping(), bank_source(), t.context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->input_sha256, contracts::sha256_hex(kGood));
  ASSERT_EQ(result->entries.size(), 2u);
}

TEST(OfxXmlTest, AcceptedVariations) {
  struct Row {
    const char* name;
    std::string input;
    std::string first_fitid;
    std::optional<std::string> first_description;
    std::string first_cents = "15000";
  };
  // Character references are decoded before a value is used: 70 and hexadecimal 31 are F and 1,
  // giving F1 again. CDATA is not decoded, so a reference inside it stays as written. Text beyond
  // 32768 bytes costs a NAME its value but not the file: 40000 bytes leave no description, and a
  // MEMO after it supplies M instead. The CURDEF rows put USD where it must not replace the BRL of
  // STMTRS.
  const std::vector<Row> rows = {
      {"no declaration, no instruction", kGood.substr(kGood.find("<OFX>")), "F1", "Deposito"},
      {"namespaced root", patched(patched(kGood, "<OFX>", "<o:OFX xmlns:o=\"urn:ofx\">"), "</OFX>", "</o:OFX>"), "F1",
       "Deposito"},
      {"namespaced elements", patched(kGood, "<FITID>F1</FITID>", "<b:FITID>F1</b:FITID>"), "F1", "Deposito"},
      {"attributes are not looked at", patched(kGood, "<STMTRS>", "<STMTRS a='1' b=\"2\">"), "F1", "Deposito"},
      {"comments", patched(kGood, "<STMTRS>", "<!-- a -- comment --><STMTRS>"), "F1", "Deposito"},
      {"ampersand inside MEMO", patched(kGood, "<MEMO>Deposito</MEMO>", "<MEMO>A &amp; B</MEMO>"), "F1", "A & B"},
      {"character references", patched(kGood, "<FITID>F1</FITID>", "<FITID>&#70;&#x31;</FITID>"), "F1", "Deposito"},
      {"CDATA taken literally", patched(kGood, "<MEMO>Deposito</MEMO>", "<MEMO><![CDATA[a &amp; <b>]]></MEMO>"), "F1",
       "a &amp; <b>"},
      {"CDATA amount", patched(kGood, "<TRNAMT>150.00</TRNAMT>", "<TRNAMT><![CDATA[1.00]]></TRNAMT>"), "F1",
       "Deposito", "100"},
      {"empty MEMO", patched(kGood, "<MEMO>Deposito</MEMO>", "<MEMO/>"), "F1", std::nullopt},
      {"first MEMO kept", patched(kGood, "<MEMO>Deposito</MEMO>", "<MEMO>One</MEMO><MEMO>Two</MEMO>"), "F1", "One"},
      {"CURDEF in STMTTRN not captured", patched(kGood, "<FITID>F1</FITID>", "<FITID>F1</FITID><CURDEF>USD</CURDEF>"),
       "F1", "Deposito"},
      {"CURDEF in LEDGERBAL not captured", patched(kGood, "<BALAMT>", "<CURDEF>USD</CURDEF><BALAMT>"), "F1",
       "Deposito"},
      {"NAME of 40000 bytes dropped",
       patched(kGood, "<MEMO>Deposito</MEMO>", "<NAME>" + std::string(40000, 'N') + "</NAME>"), "F1", std::nullopt},
      {"a dropped NAME ignores what follows",
       patched(kGood, "<MEMO>Deposito</MEMO>",
               "<NAME>" + std::string(40000, 'N') + "&amp;&bogus;<![CDATA[x]]></NAME><MEMO>M</MEMO>"),
       "F1", "M"},
      {"a value of exactly the limit", patched(kGood, "<FITID>F1</FITID>", "<FITID>" + std::string(32768, 'F') + "</FITID>"),
       std::string(32768, 'F'), "Deposito"},
      {"vocabulary element anywhere", patched(kGood, "<STMTRS>", "<STMTRS><FI><BALAMT>x</BALAMT></FI>"), "F1",
       "Deposito"},
      {"reference in an ignored value", patched(kGood, "<LANGUAGE>POR", "<LANGUAGE>P&lt;R"), "F1", "Deposito"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read(row.input);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(testing::code_text(result->code), std::nullopt);
    ASSERT_EQ(result->entries.size(), 2u);
    EXPECT_EQ(result->transaction_ids[0].fitid, row.first_fitid);
    EXPECT_EQ(result->entries[0].description, row.first_description);
    EXPECT_EQ(result->entries[0].cents, row.first_cents);
  }
}

TEST(OfxXmlTest, AnotherEncodingDeclaredAndMapped) {
  SourceMapping mapping = new_ofx_mapping();
  mapping.encoding = "windows-1252";
  // The fingerprint was set for the earlier encoding, so it is renewed after the change and before
  // the mapping is used.
  refresh_layout_fingerprint(mapping, "ofx");
  // The escape ends at F3 because the next letter, s, is not a hexadecimal digit. That one byte
  // must come out as the two UTF-8 bytes C3 B3.
  const std::string file = patched(patched(kGood, "UTF-8", "ISO-8859-1"), "Deposito", "Dep\xF3sito");
  TestContext t;
  auto result = read_ofx_xml_source(file, contracts::sha256_hex(file), mapping, bank_source(), t.context);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->entries[0].description, "Dep\xC3\xB3sito");
}

TEST(OfxXmlTest, RefusedFiles) {
  constexpr auto kLayout = "UNSUPPORTED_OFX_LAYOUT";
  constexpr auto kMalformed = "MALFORMED_OFX_XML";
  constexpr auto kEntity = "XML_ENTITY_FORBIDDEN";
  constexpr auto kMissing = "MISSING_REQUIRED_FIELD";
  constexpr auto kDuplicate = "DUPLICATE_OFX_FIELD";
  std::string no_transaction = kGood;
  // Each pass cuts one transaction, from its start tag through its end tag. The search begins
  // again from the front, so both tags found belong to the first one left; kGood takes two passes.
  while (no_transaction.find("<STMTTRN>") != std::string::npos) {
    const std::size_t begin = no_transaction.find("<STMTTRN>");
    const std::size_t end = no_transaction.find("</STMTTRN>") + std::string_view("</STMTTRN>").size();
    no_transaction.erase(begin, end - begin);
  }
  struct Row {
    const char* name;
    std::string input;
    std::string code;
    ImportSeverity severity;
  };
  // In this table Unreadable goes with broken markup, entities and doctypes, and Adjustable with
  // the rest, such as unknown names, missing or repeated fields and limits. An unknown element
  // does not settle the answer at once: when a repeated FITID follows CORRECTACTION, the duplicate
  // is what is reported. The limit row holds 32768 letters plus one decoded ampersand, 32769
  // bytes, one more than the longest FITID accepted above.
  const std::vector<Row> rows = {
      {"another upper-case root", patched(patched(kGood, "<OFX>", "<OFY>"), "</OFX>", "</OFY>"), kMalformed,
       ImportSeverity::Unreadable},
      {"lower-case root", patched(patched(kGood, "<OFX>", "<ofx>"), "</OFX>", "</ofx>"), kLayout,
       ImportSeverity::Adjustable},
      {"lower-case element", patched(patched(kGood, "<STMTTRN>", "<stmttrn>"), "</STMTTRN>", "</stmttrn>"), kLayout,
       ImportSeverity::Adjustable},
      {"name of 33 characters", patched(kGood, "<STMTRS>", "<" + std::string(33, 'A') + "/><STMTRS>"), kLayout,
       ImportSeverity::Adjustable},
      {"name with an underscore", patched(kGood, "<STMTRS>", "<A_B/><STMTRS>"), kLayout, ImportSeverity::Adjustable},
      {"outside the vocabulary", patched(kGood, "<STMTRS>", "<CORRECTACTION>x</CORRECTACTION><STMTRS>"), kLayout,
       ImportSeverity::Adjustable},
      {"outside the vocabulary, empty", patched(kGood, "</OFX>", "<CORRECTACTION/></OFX>"), kLayout,
       ImportSeverity::Adjustable},
      {"a later failure wins over the vocabulary",
       patched(patched(kGood, "<STMTRS>", "<CORRECTACTION/><STMTRS>"), "<FITID>F1</FITID>",
               "<FITID>F1</FITID><FITID>F9</FITID>"),
       kDuplicate, ImportSeverity::Adjustable},
      {"FITID across two lines", patched(kGood, "<FITID>F1</FITID>", "<FITID>F\n1</FITID>"), "INVALID_FITID",
       ImportSeverity::Adjustable},
      {"TRNTYPE with a leading space", patched(kGood, "<TRNTYPE>CREDIT", "<TRNTYPE> CREDIT"),
       "TRANSACTION_SIGN_MISMATCH", ImportSeverity::Adjustable},
      {"unknown entity in NAME", patched(kGood, "<NAME>Tarifa", "<NAME>Tarifa&nbsp;"), kEntity,
       ImportSeverity::Unreadable},
      {"reference to a non-character", patched(kGood, "<LANGUAGE>POR", "<LANGUAGE>&#0;"), kEntity,
       ImportSeverity::Unreadable},
      {"reference outside the root", kGood + "&amp;", kEntity, ImportSeverity::Unreadable},
      {"doctype before the root", patched(kGood, "<OFX>", "<!DOCTYPE OFX><OFX>"), "XML_DOCTYPE_FORBIDDEN",
       ImportSeverity::Unreadable},
      {"doctype inside the root", patched(kGood, "<STMTRS>", "<!DOCTYPE OFX><STMTRS>"), "XML_DOCTYPE_FORBIDDEN",
       ImportSeverity::Unreadable},
      {"empty FITID in a transaction", patched(kGood, "<FITID>F1</FITID>", "<FITID/>"), kMissing,
       ImportSeverity::Adjustable},
      {"empty CURDEF in STMTRS", patched(kGood, "<CURDEF>BRL</CURDEF>", "<CURDEF/>"), kMissing,
       ImportSeverity::Adjustable},
      {"empty STMTTRN", patched(kGood, "<DTSTART>", "<STMTTRN/><DTSTART>"), kMissing, ImportSeverity::Adjustable},
      {"empty STMTTRN anywhere", patched(kGood, "<LANGUAGE>", "<STMTTRN/><LANGUAGE>"), kMissing,
       ImportSeverity::Adjustable},
      {"two CURDEF in STMTRS", patched(kGood, "<CURDEF>BRL</CURDEF>", "<CURDEF>BRL</CURDEF><CURDEF>BRL</CURDEF>"),
       kDuplicate, ImportSeverity::Adjustable},
      {"two TRNAMT", patched(kGood, "<TRNAMT>150.00</TRNAMT>", "<TRNAMT>150.00</TRNAMT><TRNAMT>1</TRNAMT>"),
       kDuplicate, ImportSeverity::Adjustable},
      {"CURDEF only outside STMTRS",
       patched(patched(kGood, "<CURDEF>BRL</CURDEF>", ""), "<BALAMT>", "<CURDEF>BRL</CURDEF><BALAMT>"),
       "UNSUPPORTED_CURRENCY", ImportSeverity::Adjustable},
      {"ACCTID of 40000 bytes", patched(kGood, "<ACCTID>123", "<ACCTID>" + std::string(40000, '1')),
       "CELL_TEXT_LIMIT", ImportSeverity::Adjustable},
      {"value one byte over the limit",
       patched(kGood, "<FITID>F1</FITID>", "<FITID>" + std::string(32768, 'F') + "&amp;</FITID>"), "CELL_TEXT_LIMIT",
       ImportSeverity::Adjustable},
      {"STMTTRN outside BANKTRANLIST", patched(kGood, "<CURDEF>", "<STMTTRN></STMTTRN><CURDEF>"), kLayout,
       ImportSeverity::Adjustable},
      {"element inside a value", patched(kGood, "<FITID>F1</FITID>", "<FITID>F<CODE>1</CODE></FITID>"), kMalformed,
       ImportSeverity::Unreadable},
      {"empty element inside a value", patched(kGood, "<FITID>F1</FITID>", "<FITID>F<CODE/></FITID>"), kMalformed,
       ImportSeverity::Unreadable},
      {"text outside the root", kGood + "x", kMalformed, ImportSeverity::Unreadable},
      {"CDATA outside the root", kGood + "<![CDATA[x]]>", kMalformed, ImportSeverity::Unreadable},
      {"second root", kGood + "<OFX/>", kMalformed, ImportSeverity::Unreadable},
      {"mismatched end tag", patched(kGood, "</FITID>", "</MEMO>"), kMalformed, ImportSeverity::Unreadable},
      {"truncated", kGood.substr(0, kGood.find("</STMTTRN>")), kMalformed, ImportSeverity::Unreadable},
      {"bare ampersand", patched(kGood, "Deposito", "A & B"), kMalformed, ImportSeverity::Unreadable},
      {"no transaction", no_transaction, kMissing, ImportSeverity::Adjustable},
      {"an empty root has no currency", "<OFX/>", "UNSUPPORTED_CURRENCY", ImportSeverity::Adjustable},
      {"nothing", "", kMalformed, ImportSeverity::Unreadable},
      {"invalid UTF-8", patched(kGood, "Deposito", "Dep\xF3sito"), "INVALID_ENCODING", ImportSeverity::Adjustable},
      {"declared windows-1252 with a high byte",
       patched(patched(kGood, "UTF-8", "windows-1252"), "Deposito", "Dep\xC3\xB3sito"), "ENCODING_MISMATCH",
       ImportSeverity::Adjustable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read(row.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, row.severity);
    // A refusal hands over nothing, not even the transactions that read well before the fault.
    EXPECT_TRUE(result->entries.empty());
    EXPECT_EQ(result->source_roles, std::vector<SourceRole>{SourceRole::Bank});
    // In this table these two codes come from checking one transaction's values and bring one
    // diagnostic. The empty FITID row brings none, though a transaction without DTPOSTED does in
    // the diagnostic-limit test below.
    const bool per_transaction = row.code == "INVALID_FITID" || row.code == "TRANSACTION_SIGN_MISMATCH";
    EXPECT_EQ(result->diagnostics.size(), per_transaction ? 1u : 0u);
  }
}

TEST(OfxXmlTest, Limits) {
  // Puts CODE elements inside one another just before CURDEF. OFX, BANKMSGSRSV1, STMTTRNRS and
  // STMTRS are already open, so 60 levels reach 64 open elements, which pass, and 61 reach 65,
  // which do not.
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<CODE>";
      close += "</CODE>";
    }
    // STMTRS is the fourth open element.
    return patched(kGood, "<CURDEF>", open + close + "<CURDEF>");
  };
  struct Row {
    const char* name;
    std::string input;
    // A plain function pointer takes only lambdas without captures, so a row can change nothing
    // but the context it is given.
    void (*adjust)(TestContext&);
    std::optional<std::string> code;
  };
  // With max_entries at 1 the second transaction is one too many. A text limit of 3 bytes has room
  // for BRL and 001 but not for the branch 0001. A deadline equal to the present instant already
  // counts as passed.
  const std::vector<Row> rows = {
      {"64 open elements", nested(60), [](TestContext&) {}, std::nullopt},
      {"65 open elements", nested(61), [](TestContext&) {}, "XML_DEPTH_LIMIT"},
      {"deeply nested", nested(100000), [](TestContext&) {}, "XML_DEPTH_LIMIT"},
      // A transaction's values are the seventh open elements.
      {"depth limit of 6", kGood, [](TestContext& t) { t.context.max_xml_depth = 6; }, "XML_DEPTH_LIMIT"},
      {"depth limit of 7", kGood, [](TestContext& t) { t.context.max_xml_depth = 7; }, std::nullopt},
      {"transactions", kGood, [](TestContext& t) { t.context.max_entries = 1; }, "ENTRY_LIMIT"},
      {"small text limit", kGood, [](TestContext& t) { t.context.max_cell_text_bytes = 3; }, "CELL_TEXT_LIMIT"},
      {"cancelled", kGood, [](TestContext& t) { t.cancel(); }, "CANCELLED"},
      {"deadline", kGood, [](TestContext& t) { t.context.deadline = testing::FakeClock::now(); },
       "DEADLINE_EXCEEDED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so a cancelled flag or a lowered limit does not reach the next one.
    // The row's change must come after the constructor, which sets the deadline itself.
    TestContext t;
    row.adjust(t);
    auto result = read(row.input, t.context);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
  }
}

// A failing transaction is the one plain diagnostic of the outcome, whatever the diagnostic limit.
TEST(OfxXmlTest, TransactionFailuresIgnoreTheDiagnosticLimit) {
  struct Row {
    const char* name;
    std::string input;
    ImportCode code;
    std::string column;
  };
  // Both edits hit the second transaction, as the bare date and the negative amount occur only
  // there. That is why the diagnostic must name row 2.
  const std::vector<Row> rows = {
      {"no DTPOSTED", patched(kGood, "<DTPOSTED>20240306</DTPOSTED>", ""), ImportCode::MissingRequiredField, "DTPOSTED"},
      {"bad TRNAMT", patched(kGood, "<TRNAMT>-20.5</TRNAMT>", "<TRNAMT>-20,5</TRNAMT>"), ImportCode::InvalidMoney, "TRNAMT"},
  };
  for (const Row& row : rows) {
    // A limit of 0 would leave no room for the diagnostic if it applied here; both limits must
    // give the same single one.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{64}}) {
      SCOPED_TRACE(std::string(row.name) + ", limit " + std::to_string(limit));
      TestContext t;
      t.context.max_diagnostics = limit;
      auto result = read(row.input, t.context);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->code, row.code);
      EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
      EXPECT_TRUE(result->entries.empty());
      ASSERT_EQ(result->diagnostics.size(), 1u);
      EXPECT_EQ(result->diagnostics[0].origin.row, 2u);
      EXPECT_EQ(result->diagnostics[0].column, row.column);
      EXPECT_EQ(result->diagnostics[0].code, row.code);
    }
  }
}

TEST(OfxXmlTest, EveryPrefixGivesAnAnswer) {
  TestContext t;
  for (std::size_t n = 0; n <= kGood.size(); ++n) {
    const std::string_view prefix(kGood.data(), n);
    auto result = read(prefix, t.context);
    ASSERT_TRUE(result.has_value()) << n;
    // The last byte is the newline after the root, so the prefix one byte short is already a whole
    // statement. Any shorter one lacks at least the closing bracket of the root's end tag and must
    // be refused.
    if (n < kGood.size() - 1) {
      ASSERT_TRUE(result->code.has_value()) << n;
      ASSERT_TRUE(result->entries.empty()) << n;
    }
  }
}

TEST(OfxXmlTest, DamagedBytesGiveAnAnswer) {
  // The standard fixes the sequence of mt19937, so this seed gives the same damage in every run
  // and a failing round can be found again by its number.
  std::mt19937 random(20240306);
  TestContext t;
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = kGood;
    const int edits = 1 + static_cast<int>(random() % 4);
    // The right side of an assignment is evaluated first, so the byte is drawn before its
    // position; reordering the draws changes the damage in every round.
    for (int e = 0; e < edits; ++e) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    auto result = read(damaged, t.context);
    ASSERT_TRUE(result.has_value()) << round;
    // An edit may write the byte already there or fall in ignored text, so success is allowed.
    // What must hold is that a code comes exactly when the entries are empty.
    ASSERT_EQ(testing::code_text(result->code).has_value(), result->entries.empty()) << round;
  }
}

}  // namespace
}  // namespace ledgrove::engine
