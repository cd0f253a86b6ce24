/*
 * Checks the reader of OFX statements in SGML form, from header lines and markup to entries,
 * transaction identifiers, codes and limits. Most inputs are the good file kGood with one place
 * changed by patched, read with a bank source whose account is confirmed. The later tests are
 * comparisons: the reader's answer is held against build_ofx_statement, or against a second reader
 * that lists all transactions first, on tables, generated statements, prefixes and damaged bytes.
 * The random inputs come from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "import/ofx_statement.hpp"
#include "import/readers.hpp"
#include "import/sgml_markup.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "support/import_fixtures.hpp"
#include "support/ofx_sgml_listed.hpp"

namespace ledgrove::engine {
namespace {

using contracts::SourceRole;
using testing::source_context;
using testing::TestContext;

// The tests replace single lines of this text by their exact spelling, so a changed line must be
// changed in their patches too.
const std::string kHeader =
    "OFXHEADER:100\n"
    "DATA:OFXSGML\n"
    "VERSION:102\n"
    "SECURITY:NONE\n"
    "ENCODING:USASCII\n"
    "CHARSET:1252\n"
    "COMPRESSION:NONE\n"
    "OLDFILEUID:NONE\n"
    "NEWFILEUID:NONE\n"
    "\n";

// Leaves such as CODE or FITID have no end tag: a value runs up to the next tag, line break
// included. The two transactions differ on purpose: the first has a MEMO and a time with zone, the
// second a NAME, a bare date and an amount with one decimal.
const std::string kBody =
    "<OFX>\n"
    "<SIGNONMSGSRSV1><SONRS>\n"
    "<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n"
    "<DTSERVER>20240331120000[-3:BRT]\n"
    "<LANGUAGE>POR\n"
    "<FI><ORG>Banco<FID>001</FI>\n"
    "</SONRS></SIGNONMSGSRSV1>\n"
    "<BANKMSGSRSV1><STMTTRNRS>\n"
    "<TRNUID>1\n"
    "<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n"
    "<STMTRS>\n"
    "<CURDEF>BRL\n"
    "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123<ACCTTYPE>CHECKING</BANKACCTFROM>\n"
    "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n"
    "<STMTTRN>\n"
    "<TRNTYPE>CREDIT\n"
    "<DTPOSTED>20240305120000[-3:BRT]\n"
    "<TRNAMT>150.00\n"
    "<FITID>F1\n"
    "<CHECKNUM>1<REFNUM>2<DTUSER>20240305<DTAVAIL>20240305\n"
    "<MEMO>Deposito\n"
    "</STMTTRN>\n"
    "<STMTTRN>\n"
    "<TRNTYPE>DEBIT\n"
    "<DTPOSTED>20240306\n"
    "<TRNAMT>-20.5\n"
    "<FITID>F2\n"
    "<NAME>Tarifa\n"
    "</STMTTRN>\n"
    "</BANKTRANLIST>\n"
    "<LEDGERBAL><BALAMT>129.50<DTASOF>20240331</LEDGERBAL>\n"
    "<AVAILCASH><BALAMT>129.50<DTASOF>20240331</AVAILCASH>\n"
    "</STMTRS>\n"
    "</STMTTRNRS></BANKMSGSRSV1>\n"
    "</OFX>\n";

const std::string kGood = kHeader + kBody;

// Confirms the very account that kBody names, so the account check passes. Leaving out
// bank_account makes a source whose account is not confirmed.
ImportSourceContext bank_source() {
  ImportSourceContext source = source_context(SourceRole::Bank);
  source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  return source;
}

// The good file with the first `from` replaced by `to`.
std::string patched(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // Fails the test when the text to replace is gone, since the row would otherwise quietly test
  // the unchanged file. EXPECT is used because ASSERT cannot return from a function that gives
  // back a value.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

ImportResult read(std::string_view input, const ImportContext& context,
                  const ImportSourceContext& source = bank_source()) {
  return read_ofx_sgml_source(input, contracts::sha256_hex(input), new_ofx_mapping(), source, context);
}

// Uses a fresh context for each call, so neither limits nor cancelling carry over from one read to
// another.
ImportResult read(std::string_view input) {
  TestContext t;
  return read(input, t.context);
}

TEST(OfxSgmlTest, ADeadlinePassingAtAnyClockReadingStopsTheImport) {
  // 600 transactions of a dozen tags and texts each: thousands of steps, each looking at the flag.
  const std::string one = "<STMTTRN>\n<TRNTYPE>CREDIT\n<DTPOSTED>20240305\n<TRNAMT>1.00\n<FITID>F";
  std::string transactions;
  for (int i = 0; i < 600; ++i) transactions += one + std::to_string(i) + "\n<MEMO>Deposito\n</STMTTRN>\n";
  const std::string list_start = "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n";
  // The new transactions go in right after the list's dates and before the file's own first
  // transaction, so the statement stays well formed.
  const std::size_t at = kGood.find(list_start) + list_start.size();
  const std::string input = kGood.substr(0, at) + transactions + kGood.substr(at);
  testing::expect_deadline_seen_at_every_reading(
      [&](const ImportContext& context) {
        return import_file(input, "ofx-sgml", new_ofx_mapping(), bank_source(), context);
      },
      100);
}

// The markup check as first written: one search of the whole text per markup.
bool holds_forbidden_markup_by_searches(std::string_view text) {
  // Slow but plain: the text holds forbidden markup if a search for any one of them, ignoring
  // case, finds something. The one-pass check must agree with it.
  return std::any_of(kForbiddenSgmlMarkup.begin(), kForbiddenSgmlMarkup.end(), [&](std::string_view markup) {
    return find_ignoring_ascii_case(text, markup) != std::string_view::npos;
  });
}

TEST(OfxSgmlMarkupTest, OnePassAnswersLikeASearchPerMarkup) {
  // Mostly near misses: markup cut short, a space in the middle, a missing "<". In "<<!ENTITY" the
  // first "<" is a false start, and a scan that does not begin again at the second would overlook
  // the markup.
  std::vector<std::string> inputs = {"", "<", "<!", "<!doctyp", "<?xm", "<<!ENTITY", "<!DOCTYPE", "<?xMl ", "<!EnTiTy x",
                                     "<! DOCTYPE", "<?X ML", "!DOCTYPE", "<OFX><!ENTITY", kHeader, kBody, kGood};
  for (std::string_view markup : kForbiddenSgmlMarkup) {
    // Places the markup at the very start, right after the header, in the middle and at the very
    // end.
    for (const std::size_t at : {std::size_t{0}, kHeader.size(), kGood.size() / 2, kGood.size()}) {
      std::string lower(markup);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
      inputs.push_back(kGood.substr(0, at) + std::string(markup) + kGood.substr(at));
      inputs.push_back(kGood.substr(0, at) + lower + kGood.substr(at));
      inputs.push_back(kGood.substr(0, at) + lower.substr(0, lower.size() - 1));  // cut at the end
    }
  }
  // Texts over the markup's own bytes in both cases, so that near misses and overlaps abound.
  std::mt19937 random(16);
  // "<", "!" and "?" appear several times so that they are drawn more often and beginnings of
  // markup come up frequently.
  const std::string alphabet = "<<<!!??DOCTYPEdoctypeENTITYentityXMLxml >";
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // Of every three texts, one gets a whole markup, one a beginning of it, and the third is left
    // to chance.
    if (i % 3 != 2) {
      // The whole markup in mixed case, or only a beginning of it.
      std::string markup(kForbiddenSgmlMarkup[random() % kForbiddenSgmlMarkup.size()]);
      for (char& c : markup) c = random() % 2 ? static_cast<char>(std::tolower(c)) : c;
      // The new length is at most one less than the full one, so the piece put in is never a whole
      // markup by itself.
      if (i % 3 == 1) markup.resize(random() % markup.size());
      // The added one makes the end of the text a possible place, and keeps the modulus above zero
      // when the text is empty.
      text.insert(random() % (text.size() + 1), markup);
    }
    inputs.push_back(std::move(text));
  }
  int holding = 0;
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text.size() < 64 ? text : text.substr(0, 64));
    const bool expected = holds_forbidden_markup_by_searches(text);
    EXPECT_EQ(holds_forbidden_sgml_markup(text), expected);
    // Counts the positive answers so that the checks after the loop can tell that neither answer
    // was rare.
    holding += expected ? 1 : 0;
  }
  // Both answers are well represented.
  EXPECT_GT(holding, 1000);
  EXPECT_GT(static_cast<int>(inputs.size()) - holding, 1000);
}

TEST(OfxSgmlTest, AGoodStatement) {
  auto result = read(kGood);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->severity, ImportSeverity::Ok);
  EXPECT_EQ(result->detected_fingerprint, new_ofx_mapping().layout_fingerprint);
  ASSERT_EQ(result->entries.size(), 2u);
  EXPECT_EQ(result->entries[0].date, "2024-03-05");
  // Amounts become whole cents as text: 150.00 gives 15000, and -20.5 gives -2050 because the
  // single decimal stands for tenths.
  EXPECT_EQ(result->entries[0].cents, "15000");
  EXPECT_EQ(result->entries[0].description, "Deposito");
  EXPECT_EQ(result->entries[1].date, "2024-03-06");
  EXPECT_EQ(result->entries[1].cents, "-2050");
  // The second transaction has no MEMO, so its NAME becomes the description.
  EXPECT_EQ(result->entries[1].description, "Tarifa");
  ASSERT_EQ(result->transaction_ids.size(), 2u);
  EXPECT_EQ(result->transaction_ids[0].fitid, "F1");
  EXPECT_EQ(result->transaction_ids[1].fitid, "F2");
  // Rows count transactions from 1, not lines of the file.
  EXPECT_EQ(result->transaction_ids[1].origin.row, 2u);
}

// With no account confirmed, the import stops at an adjustable outcome that reports the account it
// found, so that it can be confirmed. This file has no BRANCHID, hence the empty branch.
TEST(OfxSgmlTest, AnUnconfirmedAccountThroughTheImport) {
  const std::string file = kHeader +
                           "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>BRL"
                           "<BANKACCTFROM><BANKID>001<ACCTID>123</BANKACCTFROM>"
                           "<BANKTRANLIST><STMTTRN><TRNTYPE>DEP<DTPOSTED>20240305<TRNAMT>1<FITID>A</STMTTRN>"
                           "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  TestContext t;
  auto result = import_file(file, "ofx-sgml", new_ofx_mapping(), source_context(SourceRole::Bank), t.context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), "ACCOUNT_CONFIRMATION_REQUIRED");
  EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
  EXPECT_EQ(result->detected_bank, (DetectedBankAccount{"BRL", "001", std::nullopt, "123"}));
  EXPECT_EQ(result->input_sha256, contracts::sha256_hex(file));
  EXPECT_TRUE(result->entries.empty());
}

TEST(OfxSgmlTest, HeaderLines) {
  struct Row {
    const char* name;
    std::string header;
    std::optional<std::string> code;
  };
  // Keys match in any order and case, with spaces trimmed around key and value. Of the keys, four
  // are required; an unknown, repeated or valueless one is refused. An empty ENCODING gets another
  // code because the text has to be decoded before the header lines are judged.
  const std::vector<Row> rows = {
      {"any order and case, blank lines, CRLF",
       "\r\n  newfileuid:NONE\r\nOldFileUid : NONE\r\n\r\ncompression:NONE\r\ncharset:1252\r\nEncoding:USASCII\r\n"
       "security:NONE\r\nversion:102\r\ndata:OFXSGML\r\nofxheader:100\r\n\r\n",
       std::nullopt},
      {"only the four required keys", "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nENCODING:UTF-8\n", std::nullopt},
      {"no VERSION", "OFXHEADER:100\nDATA:OFXSGML\nENCODING:USASCII\n", "UNSUPPORTED_OFX_HEADER"},
      {"ENCODING twice", "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nENCODING:USASCII\nencoding:USASCII\n",
       "UNSUPPORTED_OFX_HEADER"},
      {"unknown key", "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nENCODING:USASCII\nBANK:1\n",
       "UNSUPPORTED_OFX_HEADER"},
      {"line without colon", "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nENCODING:USASCII\nNONE\n",
       "UNSUPPORTED_OFX_HEADER"},
      {"empty value", "OFXHEADER:100\nDATA:\nVERSION:102\nENCODING:USASCII\n", "UNSUPPORTED_OFX_HEADER"},
      {"empty ENCODING value is read by the decoding first", "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nENCODING:\n",
       "UNSUPPORTED_ENCODING"},
      {"no header at all", "", "UNSUPPORTED_OFX_HEADER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read(row.header + kBody);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    // A header that does not fit is adjustable, not unreadable.
    EXPECT_EQ(result->severity, row.code ? ImportSeverity::Adjustable : ImportSeverity::Ok);
  }
}

constexpr auto kLayout = "UNSUPPORTED_OFX_LAYOUT";
constexpr auto kMalformed = "MALFORMED_OFX_SGML";
constexpr auto kEntity = "SGML_ENTITY_FORBIDDEN";

struct RefusedFile {
  const char* name;
  std::string input;
  std::string code;
};
std::vector<RefusedFile> refused_files() {
  // Each row changes the good file so that it fails in one known way. For the limit on FITID,
  // 32766 spaces, "F1" and the line break make 32769 bytes, one more than the 32768 that pass
  // among the accepted files. The spaces count although they would be trimmed.
  const std::vector<RefusedFile> rows = {
      {"no OFX tag", patched(kGood, "<OFX>", "<OFY>"), kMalformed},
      {"escaped ampersand in MEMO", patched(kGood, "<MEMO>Deposito", "<MEMO>A &amp; B"), kEntity},
      {"entity reference in the header", patched(kGood, "SECURITY:NONE", "SECURITY:A&B;"), kEntity},
      {"doctype", patched(kGood, "<OFX>", "<!doctype ofx><OFX>"), kEntity},
      {"entity declaration", patched(kGood, "</OFX>", "</OFX><!ENTITY x 'y'>"), kEntity},
      {"xml instruction", patched(kGood, "<OFX>", "<?Xml version='1.0'?><OFX>"), kEntity},
      {"STMTTRN inside STMTRS", patched(kGood, "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n<STMTTRN>", "<STMTTRN>"),
       kLayout},
      {"unknown leaf", patched(kGood, "<CHECKNUM>", "<CORRECTACTION>X<CHECKNUM>"), kLayout},
      {"tag with an attribute", patched(kGood, "<CODE>0", "<CODE x=\"1\">0"), kLayout},
      {"tag name of 33 characters", patched(kGood, "<CHECKNUM>", "<" + std::string(33, 'A') + ">"), kLayout},
      {"empty tag", patched(kGood, "<CHECKNUM>", "<>"), kLayout},
      {"comment", patched(kGood, "<CHECKNUM>", "<!-- note -->"), kLayout},
      {"AVAILBAL inside a transaction", patched(kGood, "<CHECKNUM>", "<AVAILBAL><BALAMT>1</AVAILBAL><CHECKNUM>"),
       kLayout},
      {"leaf in the wrong aggregate", patched(kGood, "<ACCTTYPE>", "<CURDEF>BRL<ACCTTYPE>"), kLayout},
      {"transaction leaf outside STMTTRN", patched(kGood, "<DTSTART>", "<FITID>X<DTSTART>"), kLayout},
      {"balance leaf in a transaction", patched(kGood, "<CHECKNUM>", "<BALAMT>1<CHECKNUM>"), kLayout},
      {"OFX inside OFX", patched(kGood, "<SIGNONMSGSRSV1>", "<OFX><SIGNONMSGSRSV1>"), kLayout},
      {"leaf after the root", patched(kGood, "</OFX>\n", "</OFX><CODE>0"), kLayout},
      {"two FITID", patched(kGood, "<FITID>F1", "<FITID>F1<FITID>F9"), "DUPLICATE_OFX_FIELD"},
      {"two CURDEF", patched(kGood, "<CURDEF>BRL", "<CURDEF>BRL<CURDEF>BRL"), "DUPLICATE_OFX_FIELD"},
      {"two ACCTID", patched(kGood, "<ACCTID>123", "<ACCTID>123<ACCTID>123"), "DUPLICATE_OFX_FIELD"},
      {"two TRNAMT, the second closed", patched(kGood, "<TRNAMT>150.00", "<TRNAMT>150.00<TRNAMT>1</TRNAMT>"),
       "DUPLICATE_OFX_FIELD"},
      {"FITID one byte over the limit", patched(kGood, "<FITID>F1", "<FITID>" + std::string(32766, ' ') + "F1"),
       "CELL_TEXT_LIMIT"},
      {"FITID of 40000 bytes", patched(kGood, "<FITID>F1", "<FITID>" + std::string(40000, 'F')), "CELL_TEXT_LIMIT"},
      {"text after the end", kGood + "x", kMalformed},
      {"second OFX", kGood + "<OFX></OFX>", kMalformed},
      {"ends inside STMTTRN", kGood.substr(0, kGood.find("</STMTTRN>")), kMalformed},
      {"ends inside a tag", kGood.substr(0, kGood.find("<FITID>") + 3), kMalformed},
      {"text between aggregates", patched(kGood, "<STMTRS>", "<STMTRS>text"), kMalformed},
      {"end tag that closes nothing open", patched(kGood, "</SONRS>", "</FI></SONRS>"), kMalformed},
      {"end tag of a leaf not pending", patched(kGood, "</STMTTRN>", "</NAME></STMTTRN>"), kMalformed},
      {"aggregate at the top after OFX", kGood + "<BANKMSGSRSV1>", kMalformed},
      {"invalid UTF-8", patched(kGood, "ENCODING:USASCII", "ENCODING:UTF-8").append("\xFF"), "INVALID_ENCODING"},
      {"high byte under USASCII", patched(kGood, "Deposito", "Dep\xC3\xB3sito"), "ENCODING_MISMATCH"},
  };
  return rows;
}

TEST(OfxSgmlTest, RefusedFiles) {
  for (const RefusedFile& row : refused_files()) {
    SCOPED_TRACE(row.name);
    auto result = read(row.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    // Malformed markup and entities leave nothing to adjust and are unreadable; the other codes in
    // the table are adjustable.
    const bool unreadable = row.code == kMalformed || row.code == kEntity;
    EXPECT_EQ(result->severity, unreadable ? ImportSeverity::Unreadable : ImportSeverity::Adjustable);
    EXPECT_TRUE(result->entries.empty());
    // A refusal of the whole file comes with no diagnostic, unlike the failure of a single
    // transaction.
    EXPECT_TRUE(result->diagnostics.empty());
    EXPECT_EQ(result->source_roles, std::vector<SourceRole>{SourceRole::Bank});
  }
}

struct AcceptedFile {
  const char* name;
  std::string input;
  std::string first_fitid;
  std::optional<std::string> first_description;
};
std::vector<AcceptedFile> accepted_files() {
  // Variations that must not change the result beyond the first transaction. A MEMO past the text
  // limit is dropped, where a FITID of that length refuses the file, and NAME serves as the
  // description when MEMO is dropped or blank. The row on raw bytes has 32765 spaces, "F1" and the
  // line break: exactly 32768.
  const std::vector<AcceptedFile> rows = {
      {"lower-case root tags", patched(patched(kGood, "<OFX>", "<ofx>"), "</OFX>", "</Ofx>"), "F1", "Deposito"},
      {"leaf closed by its own end tag", patched(kGood, "<FITID>F1\n", "<FITID>F1</FITID>\n"), "F1", "Deposito"},
      {"value trimmed at its ends", patched(kGood, "<FITID>F1\n", "<FITID> \t F1 \r\n"), "F1", "Deposito"},
      {"lower-case leaf names", patched(kGood, "<FITID>F1", "<fitid>F1"), "F1", "Deposito"},
      {"white space after the end", kGood + " \r\n\t\n", "F1", "Deposito"},
      {"the first NAME counts", patched(kGood, "<MEMO>Deposito\n", "<NAME>First<NAME>Second\n"), "F1", "First"},
      {"MEMO of 40000 bytes is dropped", patched(kGood, "<MEMO>Deposito", "<MEMO>" + std::string(40000, 'M')), "F1",
       std::nullopt},
      {"a dropped MEMO leaves NAME", patched(kGood, "<MEMO>Deposito", "<MEMO>" + std::string(40000, 'M') + "<NAME>N"),
       "F1", "N"},
      {"blank MEMO leaves NAME", patched(kGood, "<MEMO>Deposito", "<MEMO>  <NAME>Nome"), "F1", "Nome"},
      {"text limit counts raw bytes", patched(kGood, "<FITID>F1", "<FITID>" + std::string(32765, ' ') + "F1"), "F1",
       "Deposito"},
      {"SECURITY may be left out", patched(kGood, "SECURITY:NONE\n", ""), "F1", "Deposito"},
  };
  return rows;
}

TEST(OfxSgmlTest, AcceptedVariations) {
  for (const AcceptedFile& row : accepted_files()) {
    SCOPED_TRACE(row.name);
    auto result = read(row.input);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(testing::code_text(result->code), std::nullopt);
    // Two entries in each row show that the variation did not swallow the transaction after it.
    ASSERT_EQ(result->entries.size(), 2u);
    EXPECT_EQ(result->transaction_ids[0].fitid, row.first_fitid);
    EXPECT_EQ(result->entries[0].description, row.first_description);
  }
}

TEST(OfxSgmlTest, ValuesKeepInnerLineBreaks) {
  // The line break stays inside the value, so the FITID holds a control byte.
  auto result = read(patched(kGood, "<FITID>F1\n", "<FITID>F\n1\n"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), "INVALID_FITID");
  // Trimming reaches only the ends of a value, so the inner break is left for the identifier
  // check, which reports it at the first transaction.
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0].column, "FITID");
  EXPECT_EQ(result->diagnostics[0].origin.row, 1u);
}

TEST(OfxSgmlTest, Limits) {
  struct Row {
    const char* name;
    std::string input;
    // Changes the context of a single row after it is built, so each limit is tried while the
    // others keep their defaults.
    void (*adjust)(TestContext&);
    std::string code;
    ImportSeverity severity;
  };
  // Reaching a size limit is adjustable, while cancelling or running out of time makes the outcome
  // unreadable. The good file has two transactions, so a limit of one entry is already too low.
  const std::vector<Row> rows = {
      {"depth", kGood, [](TestContext& t) { t.context.max_xml_depth = 5; }, "XML_DEPTH_LIMIT",
       ImportSeverity::Adjustable},
      {"transactions", kGood, [](TestContext& t) { t.context.max_entries = 1; }, "ENTRY_LIMIT",
       ImportSeverity::Adjustable},
      {"small text limit", kGood, [](TestContext& t) { t.context.max_cell_text_bytes = 3; }, "CELL_TEXT_LIMIT",
       ImportSeverity::Adjustable},
      {"cancelled", kGood, [](TestContext& t) { t.cancel(); }, "CANCELLED", ImportSeverity::Unreadable},
      {"deadline", kGood, [](TestContext& t) { t.context.deadline = testing::FakeClock::now(); },
       "DEADLINE_EXCEEDED", ImportSeverity::Unreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext t;
    row.adjust(t);
    auto result = read(row.input, t.context);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, row.severity);
  }
  // The deepest aggregate of a statement is the sixth; exactly that many pass.
  TestContext t;
  // The path is OFX, BANKMSGSRSV1, STMTTRNRS, STMTRS, BANKTRANLIST, STMTTRN, which makes six; the
  // limit of 5 above stops at the last of them.
  t.context.max_xml_depth = 6;
  auto result = read(kGood, t.context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), std::nullopt);
}

// A failing transaction is the one plain diagnostic of the outcome, whatever the diagnostic limit.
TEST(OfxSgmlTest, TransactionFailuresIgnoreTheDiagnosticLimit) {
  struct Row {
    const char* name;
    std::string input;
    ImportCode code;
    std::string column;
  };
  // Both patches hit the second transaction, which is why the diagnostic names row 2. The first
  // one is good, yet no entry comes out: a failing transaction refuses the whole statement.
  const std::vector<Row> rows = {
      {"no DTPOSTED", patched(kGood, "<DTPOSTED>20240306\n", ""), ImportCode::MissingRequiredField, "DTPOSTED"},
      {"bad TRNAMT", patched(kGood, "<TRNAMT>-20.5", "<TRNAMT>-20,5"), ImportCode::InvalidMoney, "TRNAMT"},
  };
  for (const Row& row : rows) {
    // Even a limit of zero diagnostics must leave the one that explains the failure.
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

TEST(OfxSgmlTest, EveryPrefixGivesAnAnswer) {
  TestContext t;
  for (std::size_t n = 0; n <= kGood.size(); ++n) {
    const std::string_view prefix(kGood.data(), n);
    auto result = read(prefix, t.context);
    ASSERT_TRUE(result.has_value()) << n;
    // The prefix one byte short of the whole lacks only the final line break and is a complete
    // statement. Anything shorter cuts into the closing tag or earlier, and must give a code and
    // no entries.
    if (n < kGood.size() - 1) {
      ASSERT_TRUE(result->code.has_value()) << n;
      ASSERT_TRUE(result->entries.empty()) << n;
    }
  }
}

TEST(OfxSgmlTest, DamagedBytesGiveAnAnswer) {
  std::mt19937 random(20240305);
  TestContext t;
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = kGood;
    // One to four bytes are overwritten, so many files stay close to valid and get deep into the
    // reader.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    auto result = read(damaged, t.context);
    ASSERT_TRUE(result.has_value()) << round;
    // Damage may leave a file readable, so either answer is allowed. What must hold is that a code
    // and entries never come together, and that one of them is there.
    ASSERT_EQ(testing::code_text(result->code).has_value(), result->entries.empty()) << round;
  }
}

// The reader keeps each transaction's values where they lie in the statement text and makes
// them into transactions one at a time. Held against the way it replaces, on generated
// statements: the same transactions as a whole list of owned values (trimmed, a NAME or MEMO past
// the text limit left out) given to build_ofx_statement, outcome for outcome: entries,
// transaction identifiers, code, severity and diagnostic. Fields go missing, repeat their FITID,
// carry a bad date, amount or sign, and carry white space to trim or nothing but white space.
TEST(OfxSgmlTest, TransactionsReadInPlaceBuildLikeAWholeListOnGeneratedStatements) {
  std::mt19937 random(20240309);
  const std::vector<std::string> types = {"CREDIT", "DEBIT", "XFER", "credit", "HOLD"};
  const std::vector<std::string> dates = {"20240305", "20240306120000[-3:BRT]", "20240230", "2024"};
  const std::vector<std::string> amounts = {"150.00", "-20.5", "0", "1,00", "", "-3"};
  const std::vector<std::string> texts = {"PIX RECEBIDO", "  Tarifa   banc  ", "   ", "", std::string(30, 'm'),
                                          std::string(60, 'n')};
  std::size_t accepted = 0;
  for (int n = 0; n < 400; ++n) {
    TestContext t;
    // Low enough that the text of 60 characters is over the limit with its line break (61 bytes),
    // while the one of 30 stays under it (31).
    t.context.max_cell_text_bytes = 48;
    // The account is the one written into the body below and confirmed by bank_source, so
    // differences come from the transactions.
    OfxStatement reference;
    reference.currency = "BRL";
    reference.bank_id = "001";
    reference.branch_id = "0001";
    reference.account_id = "123";
    std::string body =
        "<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>BRL\n"
        "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123</BANKACCTFROM>\n<BANKTRANLIST>\n";
    const int count = std::uniform_int_distribution<int>(1, 12)(random);
    std::bernoulli_distribution mostly(0.85);
    for (int i = 0; i < count; ++i) {
      OfxTransaction transaction;
      body += "<STMTTRN>\n";
      // Writes a leaf into the body and, side by side, records in the reference what the reader
      // should make of it. Both must stay in step, or the comparison fails for a reason outside
      // the reader.
      auto leaf = [&](const char* tag, const std::string& raw, std::optional<std::string>& field, bool descriptive) {
        const std::string run = raw + "\n";
        body += "<" + std::string(tag) + ">" + run;
        // Measured before trimming and with the line break, as the reader counts it. The tag is
        // already in the body, so the reader has to drop the value by itself.
        if (descriptive && run.size() > t.context.max_cell_text_bytes) return;
        // A descriptive field keeps its first value.
        if (!field || !descriptive) field = std::string(trim_unicode_space(run));
      };
      if (mostly(random)) leaf("TRNTYPE", mostly(random) ? types[i % 2] : types[random() % types.size()], transaction.transaction_type, false);
      if (mostly(random)) leaf("DTPOSTED", mostly(random) ? dates[0] : dates[random() % dates.size()], transaction.posted, false);
      if (mostly(random)) {
        // Even numbers are credits and odd ones debits, matching types[i % 2] above: 2 gives
        // "12.50" and 3 gives "-3.25". With a type drawn at random instead, the sign may
        // contradict it.
        const std::string amount = i % 2 == 0 ? "1" + std::to_string(i) + ".50" : "-" + std::to_string(i) + ".25";
        leaf("TRNAMT", mostly(random) ? amount : amounts[random() % amounts.size()], transaction.amount, false);
      }
      // The number repeats after five, so from the sixth transaction on an identifier can come up
      // again.
      if (mostly(random)) leaf("FITID", mostly(random) ? "F" + std::to_string(i % 5) : "", transaction.fitid, false);
      // The NAME inside PAYEE belongs to the payee. The reference is left untouched, so a reader
      // that took it for the transaction's name would differ.
      if (!mostly(random)) body += "<PAYEE><NAME>Payee</PAYEE>\n";
      if (std::bernoulli_distribution(0.5)(random)) leaf("NAME", texts[random() % texts.size()], transaction.name, true);
      if (std::bernoulli_distribution(0.5)(random)) leaf("MEMO", texts[random() % texts.size()], transaction.memo, true);
      body += "</STMTTRN>\n";
      reference.transactions.push_back(std::move(transaction));
    }
    body += "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
    const std::string input = kHeader + body;
    const SourceMapping mapping = new_ofx_mapping();
    auto read = import_file(input, "ofx-sgml", mapping, bank_source(), t.context);
    // A budget apart from the one the import uses, so the reference is not charged for work the
    // reader did.
    ImportBudget budget(t.context);
    auto expected = build_ofx_statement(std::move(reference), contracts::sha256_hex(input), mapping, bank_source(),
                                        t.context, budget);
    ASSERT_EQ(read.has_value(), expected.has_value()) << input;
    if (!read) {
      EXPECT_EQ(read.error(), expected.error());
      continue;
    }
    ASSERT_EQ(testing::code_text(read->code), testing::code_text(expected->code)) << input;
    EXPECT_EQ(read->severity, expected->severity);
    EXPECT_EQ(read->diagnostics, expected->diagnostics) << input;
    ASSERT_EQ(read->entries.to_vector(), expected->entries.to_vector()) << input;
    ASSERT_EQ(read->transaction_ids.to_vector(), expected->transaction_ids.to_vector()) << input;
    // Adds one for an outcome without a code.
    accepted += !read->code;
  }
  // Whole statements went through, not only refusals.
  EXPECT_GT(accepted, 10u);
}


// ---- The reader against the way it replaces ------------------------------------------------------
//
// The reader makes each transaction into its entry as its STMTTRN closes and keeps no list of
// transactions; before, it read the whole body into such a list and then handed it to
// build_ofx_statement (testing::read_ofx_sgml_listed, kept as it was). Both must answer alike
// for every input: the same contract error, or the same code, severity, diagnostic, detected
// account and fingerprint, entries and transaction identifiers.

// The ways a statement is read: the sources, mappings and limits that decide other answers.
struct ReadingCase {
  const char* name;
  ImportSourceContext source;
  SourceMapping mapping;
  // Called on two contexts, one per reader, so that both work under equal limits.
  void (*adjust)(TestContext&);
};

SourceMapping ofx_mapping_with(std::string_view encoding) {
  SourceMapping mapping = new_ofx_mapping();
  mapping.encoding = std::string(encoding);
  // Has to follow the change of encoding, so that the fingerprint belongs to the mapping as it now
  // stands.
  refresh_layout_fingerprint(mapping, "ofx");
  return mapping;
}

std::vector<ReadingCase> reading_cases() {
  ImportSourceContext unconfirmed = source_context(SourceRole::Bank);
  ImportSourceContext other_account = bank_source();
  other_account.bank_account->account_id = "999";
  ImportSourceContext account_only = source_context(SourceRole::Bank);
  account_only.bank_account = ConfirmedBankAccount{"BRL", std::nullopt, std::nullopt, "123"};
  ImportSourceContext dollars = bank_source();
  dollars.bank_account->currency = "USD";
  SourceMapping stale = new_ofx_mapping();
  stale.layout_fingerprint = "sha256:" + std::string(64, '0');
  SourceMapping unsigned_amounts = new_ofx_mapping();
  unsigned_amounts.money_sign = DebitCreditMoney{"debito", "credito"};
  SourceMapping euros = new_ofx_mapping();
  euros.currency = "EUR";
  SourceMapping comma = new_ofx_mapping();
  comma.money_format.decimal_separator = U',';
  // The order matters: the generated tests take the first case as the plain one, and the prefix
  // test switches between the first two. New cases belong after them.
  return {
      {"confirmed", bank_source(), new_ofx_mapping(), [](TestContext&) {}},
      {"unconfirmed", unconfirmed, new_ofx_mapping(), [](TestContext&) {}},
      {"another account", other_account, new_ofx_mapping(), [](TestContext&) {}},
      {"only the account confirmed", account_only, new_ofx_mapping(), [](TestContext&) {}},
      {"confirmed in dollars", dollars, new_ofx_mapping(), [](TestContext&) {}},
      {"not a bank", source_context(SourceRole::Erp), new_ofx_mapping(), [](TestContext&) {}},
      {"stale layout", bank_source(), stale, [](TestContext&) {}},
      {"unsigned amounts", bank_source(), unsigned_amounts, [](TestContext&) {}},
      {"mapping in euros", bank_source(), euros, [](TestContext&) {}},
      {"decimal comma", bank_source(), comma, [](TestContext&) {}},
      {"windows-1252", bank_source(), ofx_mapping_with("windows-1252"), [](TestContext&) {}},
      {"no such encoding", bank_source(), ofx_mapping_with("klingon"), [](TestContext&) {}},
      {"two transactions at most", bank_source(), new_ofx_mapping(), [](TestContext& t) { t.context.max_entries = 2; }},
      {"short texts", bank_source(), new_ofx_mapping(), [](TestContext& t) { t.context.max_cell_text_bytes = 24; }},
      {"shallow", bank_source(), new_ofx_mapping(), [](TestContext& t) { t.context.max_xml_depth = 5; }},
      {"cancelled", bank_source(), new_ofx_mapping(), [](TestContext& t) { t.cancel(); }},
  };
}

// Whether the reader answered as the listing reader; the outcome's code ("" for a success, "!" for
// a contract error) is added to `answers`.
void expect_read_like_the_list(std::string_view input, const ReadingCase& reading,
                               std::set<std::string>* answers = nullptr) {
  // Each reader gets its own context, so that nothing one of them uses up or changes can sway the
  // other.
  TestContext now;
  TestContext before;
  reading.adjust(now);
  reading.adjust(before);
  const std::string digest = contracts::sha256_hex(input);
  const auto got = read_ofx_sgml_source(input, digest, reading.mapping, reading.source, now.context);
  const auto want = testing::read_ofx_sgml_listed(input, digest, reading.mapping, reading.source, before.context);
  // Cut to 2000 bytes to keep a failure readable; a shorter input is taken whole.
  const std::string trace = std::string(reading.name) + ": " + std::string(input.substr(0, 2000));
  ASSERT_EQ(got.has_value(), want.has_value()) << trace;
  // On a contract error neither side has an outcome, so the comparison ends with the errors.
  if (!want) {
    EXPECT_EQ(got.error(), want.error()) << trace;
    if (answers != nullptr) answers->insert("!");
    return;
  }
  ASSERT_EQ(testing::code_text(got->code), testing::code_text(want->code)) << trace;
  EXPECT_EQ(got->severity, want->severity) << trace;
  EXPECT_EQ(got->source_roles, want->source_roles) << trace;
  EXPECT_EQ(got->diagnostics, want->diagnostics) << trace;
  EXPECT_EQ(got->detected_bank, want->detected_bank) << trace;
  EXPECT_EQ(got->detected_fingerprint, want->detected_fingerprint) << trace;
  EXPECT_EQ(got->input_sha256, want->input_sha256) << trace;
  // ASSERT leaves only this helper, not the test that called it. Callers therefore ask HasFailure
  // when they want to stop.
  ASSERT_EQ(got->entries.to_vector(), want->entries.to_vector()) << trace;
  ASSERT_EQ(got->transaction_ids.to_vector(), want->transaction_ids.to_vector()) << trace;
  if (answers != nullptr) answers->insert(testing::code_text(want->code).value_or(""));
}

// A statement of a few transactions, each of them good or failing in one of the ways a
// transaction fails, its values in the shapes banks write them; the statement's own fields
// before or after the list, present, missing, repeated or other than confirmed; and now and then
// a fault of the body after everything else.
std::string generated_statement(std::mt19937& random) {
  // Every draw comes from the one engine passed in. Adding, removing or moving a draw changes all
  // that follows it, and with that the statements a given seed produces.
  auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
  const std::vector<std::string> types = {"CREDIT", "DEBIT", "XFER", "credit", "HOLD", "DEP", "FEE", ""};
  const std::vector<std::string> dates = {"20240305",           "20240306120000[-3:BRT]", "20240230", "2024",
                                          "20240307120000.123", "20240308[-03:BRT]"};
  const std::vector<std::string> amounts = {"150.00", "-20.5", "0", "1,00", "", "-3", "1e3", "99999999999999999999"};
  const std::vector<std::string> fitids = {"F1", "F2", "", "  F3  ", "F\t4", "F\xC3\xA7", std::string(30, 'f')};
  const std::vector<std::string> texts = {"PIX RECEBIDO", "  Tarifa   banc  ", "   ", "", std::string(30, 'm'),
                                          "Dep\xC3\xB3sito", "\xC2\xA0 nbsp \xC2\xA0", "C&A", "\xE2\x80\x83"};
  const std::vector<std::string> breaks = {"\n", "\r\n", "", " ", "\t"};
  // One line ending serves the whole statement. It may be empty, and then tags and values follow
  // each other directly.
  const std::string eol = pick(breaks);

  std::string account = "<CURDEF>" + pick({"BRL", "BRL", "BRL", "USD", "brl"}) + eol + "<BANKACCTFROM>";
  if (chance(0.9)) account += "<BANKID>" + pick({"001", "001", "002"}) + eol;
  if (chance(0.9)) account += "<BRANCHID>0001" + eol;
  if (chance(0.9)) account += "<ACCTID>" + pick({"123", "123", "123", "124"}) + eol;
  // Now and then repeats the account number, which is a duplicate field if the first one was
  // written.
  if (chance(0.05)) account += "<ACCTID>123" + eol;
  account += "<ACCTTYPE>CHECKING</BANKACCTFROM>" + eol;
  // Drops what stands before BANKACCTFROM, which is the currency leaf.
  if (chance(0.05)) account = account.substr(account.find("<BANKACCTFROM>"));  // no CURDEF

  std::string list = "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331" + eol;
  // Zero is included, so empty lists are read as well, and counts above two reach the reading that
  // allows two transactions at most.
  const int count = std::uniform_int_distribution<int>(0, 8)(random);
  for (int i = 0; i < count; ++i) {
    list += "<STMTTRN>" + eol;
    auto leaf = [&](const std::string& tag, const std::string& value) {
      std::string open = tag;
      // Only the start tag turns to lower case. An end tag written after it stays in capitals, so
      // the two must match without regard to case.
      if (chance(0.05)) std::transform(open.begin(), open.end(), open.begin(), [](char c) { return std::tolower(c); });
      list += "<" + open + ">" + value + (chance(0.1) ? "</" + tag + ">" : "") + eol;
    };
    // A good transaction has its four main fields with fitting values. Otherwise each is left out
    // one time in five, or else drawn from a list that mixes valid and broken values.
    const bool good = chance(0.7);
    const bool credit = i % 2 == 0;
    if (good || chance(0.8)) leaf("TRNTYPE", good ? (credit ? "CREDIT" : "DEBIT") : pick(types));
    if (good || chance(0.8)) leaf("DTPOSTED", good ? dates[random() % 2] : pick(dates));
    if (good || chance(0.8)) {
      // The sign follows the type chosen above: 0 gives "0.10" as a credit, 3 gives "-3.13" as a
      // debit.
      leaf("TRNAMT", good ? (credit ? "" : "-") + std::to_string(i) + "." + std::to_string(10 + i) : pick(amounts));
    }
    // Only three identifiers are used, so they repeat from the fourth transaction on.
    if (good || chance(0.8)) leaf("FITID", good ? "F" + std::to_string(i % 3) : pick(fitids));
    // A second amount in the same transaction is a duplicate, unless the first was left out.
    if (!good && chance(0.1)) leaf("TRNAMT", "1.00");
    if (chance(0.2)) list += "<CHECKNUM>1<REFNUM>2<SRVRTID>S" + eol;
    if (chance(0.1)) list += "<PAYEE><NAME>Payee" + eol + "<CITY>Recife</PAYEE>" + eol;
    if (chance(0.5)) leaf("NAME", pick(texts));
    if (chance(0.5)) leaf("MEMO", pick(texts));
    if (chance(0.1)) leaf("MEMO", pick(texts));
    list += "</STMTTRN>" + eol;
  }
  list += "</BANKTRANLIST>" + eol;

  std::string statement = "<STMTRS>" + eol;
  statement += chance(0.8) ? account + list : list + account;  // the account may follow the list
  statement += "<LEDGERBAL><BALAMT>1.00<DTASOF>20240331</LEDGERBAL>" + eol;
  if (chance(0.2)) statement += "<AVAILBAL><BALAMT>1.00<DTASOF>20240331</AVAILBAL><MKTGINFO>app" + eol;
  statement += "</STMTRS>" + eol;
  std::string body = "<OFX>" + eol + "<SIGNONMSGSRSV1><SONRS><STATUS><CODE>0<SEVERITY>INFO</STATUS>" + eol;
  if (chance(0.2)) body += "<DTPROFUP>20240101<INTU.BID>00001" + eol;
  body += "<LANGUAGE>POR</SONRS></SIGNONMSGSRSV1>" + eol + "<BANKMSGSRSV1><STMTTRNRS><TRNUID>1" + eol + statement +
          "</STMTTRNRS></BANKMSGSRSV1>" + eol + "</OFX>" + eol;

  // A fault of the body, late in the text, after any failing transaction.
  if (chance(0.15)) {
    const std::vector<std::string> faults = {"<CORRECTACTION>X", "text",     "<STMTTRN>",       "</FI>",
                                             "<FITID>1",         "<",        "<!-- -->",        "<TRNTYPE>CREDIT",
                                             "&#38;",            "<!ENTITY x 'y'>"};
    // Put just before the end of STMTRS, so the transactions have been read by the time the fault
    // is met. This tells apart a reader that reports a failing transaction at once from one that
    // lets the fault of the body win.
    const std::size_t at = body.rfind("</STMTRS>");
    body.insert(at, pick(faults));
  }
  // Cuts the body at a random place, possibly to nothing; the header is added afterwards and stays
  // whole.
  if (chance(0.05)) body.resize(random() % body.size());
  std::string header = kHeader;
  // Under USASCII the accented texts are a mismatch; declared as UTF-8 they can be read.
  if (chance(0.2)) header = patched(header, "ENCODING:USASCII", "ENCODING:UTF-8");
  if (chance(0.05)) header = patched(header, "VERSION:102\n", "");
  return header + body;
}

TEST(OfxSgmlTest, ReadsLikeTheListingReaderOnEveryFixture) {
  std::vector<std::string> inputs = {kGood, kHeader + kBody + " \n"};
  // The tables of refused and accepted files are used again here, so a row added to either is
  // compared between the readers too.
  for (const RefusedFile& row : refused_files()) inputs.push_back(row.input);
  for (const AcceptedFile& row : accepted_files()) inputs.push_back(row.input);
  for (const std::string& header : {std::string("OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nENCODING:UTF-8\n"),
                                    std::string("OFXHEADER:100\nDATA:OFXSGML\nENCODING:USASCII\n"), std::string()}) {
    inputs.push_back(header + kBody);
  }
  // Texts of other encodings: windows-1252 bytes, UTF-8 with and without its mark, white space
  // that only Unicode calls so around the values.
  inputs.push_back(patched(patched(kGood, "ENCODING:USASCII", "ENCODING:1252"), "Deposito", "Dep\xF3sito\xA0"));
  // The same kind of byte with the header still saying USASCII.
  inputs.push_back(patched(kGood, "Deposito", "Dep\xF3sito"));
  const std::string in_utf8 = patched(kGood, "ENCODING:USASCII", "ENCODING:UTF-8");
  // The literal is split because a hex escape takes as many hex digits as follow: without the
  // break, the F and 1 would become part of \xA0.
  inputs.push_back(patched(in_utf8, "<FITID>F1", "<FITID>\xC2\xA0" "F1\xE3\x80\x80"));
  inputs.push_back("\xEF\xBB\xBF" + in_utf8);
  // Puts U+0085, white space in Unicode but not in ASCII, between two aggregates, where other text
  // would be malformed.
  inputs.push_back(patched(in_utf8, "</BANKTRANLIST>", "\xC2\x85</BANKTRANLIST>"));
  const std::vector<ReadingCase> readings = reading_cases();
  for (const std::string& input : inputs) {
    // Every input meets every reading, so a refusal in the file is also tried together with one
    // from the source, the mapping or a limit, and both readers must put the same one first.
    for (const ReadingCase& reading : readings) expect_read_like_the_list(input, reading);
  }
}

TEST(OfxSgmlTest, ReadsLikeTheListingReaderOnGeneratedStatements) {
  std::mt19937 random(20241216);
  const std::vector<ReadingCase> readings = reading_cases();
  std::set<std::string> answers;
  for (int n = 0; n < 1500; ++n) {
    const std::string input = generated_statement(random);
    // Each statement is read once plainly and once in a way drawn at random. The plain reading
    // makes sure that its own content gets to decide the answer.
    expect_read_like_the_list(input, readings[0], &answers);
    expect_read_like_the_list(input, readings[random() % readings.size()], &answers);
    // Stops at the first difference, since the statements that follow would mostly repeat it.
    if (::testing::Test::HasFailure()) return;
  }
  // Successes, each way a transaction fails, the statement's checks and faults of the body all came up.
  for (const char* code : {"", "!", "MISSING_REQUIRED_FIELD", "INVALID_FITID", "INVALID_DATE", "INVALID_MONEY",
                           "TRANSACTION_SIGN_MISMATCH", "UNSUPPORTED_CURRENCY", "ACCOUNT_CONFIRMATION_REQUIRED",
                           "DUPLICATE_OFX_FIELD", "UNSUPPORTED_OFX_LAYOUT", "MALFORMED_OFX_SGML", "LAYOUT_CHANGED",
                           "ENTRY_LIMIT", "CELL_TEXT_LIMIT", "SGML_ENTITY_FORBIDDEN", "UNSUPPORTED_OFX_HEADER"}) {
    // Guards the generator: if a change to it stopped producing one of these answers, the
    // comparison would still pass but prove less.
    EXPECT_TRUE(answers.contains(code)) << code;
  }
}

// A single-byte encoding's statement is read in its own bytes and only the values kept are
// decoded; the listing reader decoded the whole text first. Statements in such encodings with
// their bytes of 0x80 and above anywhere: in values and at their ends, between tags, in tags and
// in the header, among them each encoding's no-break space (white space to trim) and bytes that
// are no character of it.
TEST(OfxSgmlTest, ReadsSingleByteTextsLikeTheListingReader) {
  struct Encoded {
    const char* label;
    // The byte that stands for the no-break space differs by encoding: 0x9A in koi8-r and 0xFF in
    // ibm866. Trimming by a fixed 0xA0 would go wrong there.
    char no_break_space;
  };
  const Encoded encodings[] = {{"windows-1252", '\xA0'}, {"koi8-r", '\x9A'}, {"ibm866", '\xFF'},
                               {"iso-8859-5", '\xA0'},   {"windows-874", '\xA0'}, {"iso-8859-8", '\xA0'}};
  std::mt19937 random(1252);
  std::set<std::string> answers;
  for (const Encoded& encoded : encodings) {
    const ReadingCase reading{encoded.label, bank_source(), ofx_mapping_with(encoded.label), [](TestContext&) {}};
    // The same source and mapping with a limit of 24 bytes, so that length is tested on raw bytes
    // of these encodings as well.
    ReadingCase short_texts = reading;
    short_texts.adjust = [](TestContext& t) { t.context.max_cell_text_bytes = 24; };
    for (int n = 0; n < 250; ++n) {
      std::string input = generated_statement(random);
      const std::size_t declared = input.find("ENCODING:");
      // Seven times in eight the header names the mapping's encoding; otherwise it keeps its own,
      // and the readers must treat the disagreement alike.
      if (declared != std::string::npos && random() % 8 != 0) {
        const std::size_t end = input.find('\n', declared);
        input.replace(declared, end - declared, "ENCODING:" + std::string(encoded.label));
      }
      const int bytes = static_cast<int>(random() % 6);
      for (int b = 0; b < bytes; ++b) {
        // One time in three the no-break space, otherwise any byte from 0x80 to 0xFF, which may be
        // no character of the encoding.
        const char byte = random() % 3 == 0 ? encoded.no_break_space : static_cast<char>(0x80 + random() % 128);
        std::size_t at = random() % (input.size() + 1);
        // Mostly at the ends of values, where trimming decides.
        if (random() % 2 == 0) {
          const std::size_t near = random() % 2 == 0 ? input.find('>', at) : input.find('<', at);
          // Behind a ">" is the start of a value, before a "<" is its end. If no such sign
          // follows, the random place is kept.
          if (near != std::string::npos) at = input[near] == '>' ? near + 1 : near;
        }
        input.insert(at, 1, byte);
      }
      expect_read_like_the_list(input, random() % 4 == 0 ? short_texts : reading, &answers);
      if (::testing::Test::HasFailure()) return;
    }
  }
  for (const char* code : {"", "INVALID_ENCODING", "MALFORMED_OFX_SGML", "INVALID_FITID", "UNSUPPORTED_OFX_LAYOUT"}) {
    EXPECT_TRUE(answers.contains(code)) << code;
  }
}

TEST(OfxSgmlTest, ReadsLikeTheListingReaderOnEveryPrefixAndDamagedBytes) {
  std::mt19937 random(16122026);
  const std::vector<ReadingCase> readings = reading_cases();
  std::vector<std::string> statements = {kGood};
  while (statements.size() < 4) {
    std::string input = generated_statement(random);
    // Takes only statements that still have their closing tag, as a cut one would mostly repeat
    // prefixes tried anyway.
    if (input.find("</OFX>") != std::string::npos) statements.push_back(std::move(input));
  }
  for (const std::string& statement : statements) {
    for (std::size_t n = 0; n <= statement.size(); ++n) {
      // Even lengths are read with the account confirmed and odd ones without, which covers both
      // at the cost of one.
      expect_read_like_the_list(std::string_view(statement).substr(0, n), readings[n % 2]);
    }
    if (::testing::Test::HasFailure()) return;
  }
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = statements[random() % statements.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % damaged.size();
      // Overwrites a byte, removes up to eight, or inserts one. Removing near the end takes what
      // is there.
      switch (random() % 3) {
        case 0: damaged[at] = static_cast<char>(random() % 256); break;
        case 1: damaged.erase(at, 1 + random() % 8); break;
        // The literal has ten characters, so index 10 is its closing zero byte, which gets
        // inserted as well.
        default: damaged.insert(at, 1, "<>/&!?\n \xA0\xC3"[random() % 11]); break;
      }
      // Keeps the text from becoming empty, because the next edit takes a remainder by its size.
      if (damaged.empty()) damaged = "<";
    }
    expect_read_like_the_list(damaged, readings[random() % readings.size()]);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace ledgrove::engine
