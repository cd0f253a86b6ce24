#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "import/ofx_statement.hpp"
#include "import/readers.hpp"
#include "import/sgml_markup.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::SourceRole;
using testing::source_context;
using testing::TestContext;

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

ImportSourceContext bank_source() {
  ImportSourceContext source = source_context(SourceRole::Bank);
  source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  return source;
}

// The good file with the first `from` replaced by `to`.
std::string patched(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

ImportResult read(std::string_view input, const ImportContext& context,
                  const ImportSourceContext& source = bank_source()) {
  return read_ofx_sgml_source(input, contracts::sha256_hex(input), new_ofx_mapping(), source, context);
}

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
  return std::any_of(kForbiddenSgmlMarkup.begin(), kForbiddenSgmlMarkup.end(), [&](std::string_view markup) {
    return find_ignoring_ascii_case(text, markup) != std::string_view::npos;
  });
}

TEST(OfxSgmlMarkupTest, OnePassAnswersLikeASearchPerMarkup) {
  std::vector<std::string> inputs = {"", "<", "<!", "<!doctyp", "<?xm", "<<!ENTITY", "<!DOCTYPE", "<?xMl ", "<!EnTiTy x",
                                     "<! DOCTYPE", "<?X ML", "!DOCTYPE", "<OFX><!ENTITY", kHeader, kBody, kGood};
  for (std::string_view markup : kForbiddenSgmlMarkup) {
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
  const std::string alphabet = "<<<!!??DOCTYPEdoctypeENTITYentityXMLxml >";
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    if (i % 3 != 2) {
      // The whole markup in mixed case, or only a beginning of it.
      std::string markup(kForbiddenSgmlMarkup[random() % kForbiddenSgmlMarkup.size()]);
      for (char& c : markup) c = random() % 2 ? static_cast<char>(std::tolower(c)) : c;
      if (i % 3 == 1) markup.resize(random() % markup.size());
      text.insert(random() % (text.size() + 1), markup);
    }
    inputs.push_back(std::move(text));
  }
  int holding = 0;
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text.size() < 64 ? text : text.substr(0, 64));
    const bool expected = holds_forbidden_markup_by_searches(text);
    EXPECT_EQ(holds_forbidden_sgml_markup(text), expected);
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
  EXPECT_EQ(result->entries[0].cents, "15000");
  EXPECT_EQ(result->entries[0].description, "Deposito");
  EXPECT_EQ(result->entries[1].date, "2024-03-06");
  EXPECT_EQ(result->entries[1].cents, "-2050");
  EXPECT_EQ(result->entries[1].description, "Tarifa");
  ASSERT_EQ(result->transaction_ids.size(), 2u);
  EXPECT_EQ(result->transaction_ids[0].fitid, "F1");
  EXPECT_EQ(result->transaction_ids[1].fitid, "F2");
  EXPECT_EQ(result->transaction_ids[1].origin.row, 2u);
}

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
    EXPECT_EQ(result->severity, row.code ? ImportSeverity::Adjustable : ImportSeverity::Ok);
  }
}

TEST(OfxSgmlTest, RefusedFiles) {
  constexpr auto kLayout = "UNSUPPORTED_OFX_LAYOUT";
  constexpr auto kMalformed = "MALFORMED_OFX_SGML";
  constexpr auto kEntity = "SGML_ENTITY_FORBIDDEN";
  struct Row {
    const char* name;
    std::string input;
    std::string code;
  };
  const std::vector<Row> rows = {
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read(row.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    const bool unreadable = row.code == kMalformed || row.code == kEntity;
    EXPECT_EQ(result->severity, unreadable ? ImportSeverity::Unreadable : ImportSeverity::Adjustable);
    EXPECT_TRUE(result->entries.empty());
    EXPECT_TRUE(result->diagnostics.empty());
    EXPECT_EQ(result->source_roles, std::vector<SourceRole>{SourceRole::Bank});
  }
}

TEST(OfxSgmlTest, AcceptedVariations) {
  struct Row {
    const char* name;
    std::string input;
    std::string first_fitid;
    std::optional<std::string> first_description;
  };
  const std::vector<Row> rows = {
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read(row.input);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(testing::code_text(result->code), std::nullopt);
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
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0].column, "FITID");
  EXPECT_EQ(result->diagnostics[0].origin.row, 1u);
}

TEST(OfxSgmlTest, Limits) {
  struct Row {
    const char* name;
    std::string input;
    void (*adjust)(TestContext&);
    std::string code;
    ImportSeverity severity;
  };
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
  const std::vector<Row> rows = {
      {"no DTPOSTED", patched(kGood, "<DTPOSTED>20240306\n", ""), ImportCode::MissingRequiredField, "DTPOSTED"},
      {"bad TRNAMT", patched(kGood, "<TRNAMT>-20.5", "<TRNAMT>-20,5"), ImportCode::InvalidMoney, "TRNAMT"},
  };
  for (const Row& row : rows) {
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
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    auto result = read(damaged, t.context);
    ASSERT_TRUE(result.has_value()) << round;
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
    t.context.max_cell_text_bytes = 48;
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
      auto leaf = [&](const char* tag, const std::string& raw, std::optional<std::string>& field, bool descriptive) {
        const std::string run = raw + "\n";
        body += "<" + std::string(tag) + ">" + run;
        if (descriptive && run.size() > t.context.max_cell_text_bytes) return;
        if (!field || !descriptive) field = std::string(trim_unicode_space(run));
      };
      if (mostly(random)) leaf("TRNTYPE", mostly(random) ? types[i % 2] : types[random() % types.size()], transaction.transaction_type, false);
      if (mostly(random)) leaf("DTPOSTED", mostly(random) ? dates[0] : dates[random() % dates.size()], transaction.posted, false);
      if (mostly(random)) {
        const std::string amount = i % 2 == 0 ? "1" + std::to_string(i) + ".50" : "-" + std::to_string(i) + ".25";
        leaf("TRNAMT", mostly(random) ? amount : amounts[random() % amounts.size()], transaction.amount, false);
      }
      if (mostly(random)) leaf("FITID", mostly(random) ? "F" + std::to_string(i % 5) : "", transaction.fitid, false);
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
    accepted += !read->code;
  }
  // Whole statements went through, not only refusals.
  EXPECT_GT(accepted, 10u);
}

}  // namespace
}  // namespace ledgrove::engine
