/*
 * Tests the path that turns an OFX bank statement into ledger entries, from raw bytes to built
 * result. Small parsers are checked first against tables or against a slower reference: amounts,
 * dates, the sign a transaction type allows, and text decoding. The statement tests then start
 * from a matching statement and confirmed bank source, change one thing, and look at the result.
 * Two kinds of failure are kept apart: a caller's fault is the error of the returned expected,
 * while a problem in the statement is a value carrying a code and a severity. A result with a code
 * has no entries, so a statement is imported whole or not at all.
 */
#include <gtest/gtest.h>

#include <random>

#include "import/ofx_statement.hpp"
#include "import/text_encoding.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "import/cells.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;
using contracts::SourceRole;
using testing::source_context;
using testing::TestContext;

// Entry ids are compared with ones the tests build themselves, so build and the direct build_entry
// call must use this same digest.
const std::string kDigest = contracts::sha256_hex("statement bytes");

// The confirmed account equals the one statement_with writes, part by part. Change the two
// together, or the tests that expect success stop at ACCOUNT_CONFIRMATION_REQUIRED.
ImportSourceContext bank_source() {
  ImportSourceContext source = source_context(SourceRole::Bank);
  source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  return source;
}

// Sets the four fields a transaction must have. The memo and name stay as constructed, and tests
// that need a description set them afterwards.
OfxTransaction transaction(std::string type, std::string posted, std::string amount, std::string fitid) {
  OfxTransaction t;
  t.transaction_type = std::move(type);
  t.posted = std::move(posted);
  t.amount = std::move(amount);
  t.fitid = std::move(fitid);
  return t;
}

// Agrees with bank_source in currency, bank, branch and account, so a test that passes a bad
// transaction list fails because of the list and not because of the account.
OfxStatement statement_with(std::vector<OfxTransaction> transactions) {
  OfxStatement s;
  s.currency = "BRL";
  s.bank_id = "001";
  s.branch_id = "0001";
  s.account_id = "123";
  s.transactions = std::move(transactions);
  return s;
}

// Both signs agree with their types. The second posting has a time and a zone and its amount has a
// single fraction digit, so the plain success case also covers these shapes.
OfxStatement good_statement() {
  return statement_with({transaction("CREDIT", "20240305", "150.00", "F1"),
                         transaction("DEBIT", "20240306120000[-3:BRT]", "-20.5", "F2")});
}

// Runs the conversion under a new context and budget per call, so that nothing spent by one table
// row counts against the next. Tests that need a limit or a cancelled context call
// build_ofx_statement themselves.
ImportResult build(OfxStatement s, const ImportSourceContext& source = bank_source(),
                   const SourceMapping& mapping = new_ofx_mapping()) {
  TestContext t;
  ImportBudget budget(t.context);
  return build_ofx_statement(std::move(s), kDigest, mapping, source, t.context, budget);
}

// A differential test: parse_money_cell is the reference, and parse_ofx_amount has to agree with
// it on refusals as well as on values. About 339,000 texts run under six formats, some two million
// comparisons.
TEST(OfxAmountTest, TheShortPathReadsLikeTheMoneyCell) {
  // Every text of up to five characters over what amounts are made of, and longer ones at random,
  // under the statement's format and under formats the short path must leave alone.
  const std::string alphabet = "0123456789.-+e, ";
  // Hand-picked edges: lone signs and points, negative zero, leading zeros, a third fraction digit
  // that is zero or not, runs of fifteen and sixteen nines, a number of forty digits, and
  // non-ASCII text such as a no-break space or an Arabic-Indic digit.
  std::vector<std::string> texts = {"", "-", "+", ".", "-.5", "1.", "-0", "-0.00", "007.50", "1.500", "1.505",
                                    "999999999999999", "9999999999999999", "999999999999999.99", "-999999999999999.9",
                                    "1234567890123456789012345678901234567890", "1 ", " 1", "1\xC2\xA0", "\xD9\xA1"};
  // The empty string seeds the growth: each round appends one character to every text of the round
  // before, giving 16, 256, 4096 and 65536 texts for lengths one to four.
  std::vector<std::string> level = {""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& text : level) {
      for (char c : alphabet) next.push_back(text + c);
    }
    // Texts of five characters only from digits, a point and a sign: the other characters are
    // tried up to four.
    if (length == 5) {
      // Without this cut the last round would add 16^5 = 1,048,576 texts; with twelve characters
      // left it adds 12^5 = 248,832.
      std::erase_if(next,
                    [](const std::string& t) { return t.find_first_not_of("0123456789.-") != std::string::npos; });
    }
    texts.insert(texts.end(), next.begin(), next.end());
    // The move comes after the copy into texts, since it empties next. The full set of one length
    // has to survive as the stem of the following one.
    level = std::move(next);
  }
  // A fixed seed gives the generator the same sequence on each run, so a failing text does not
  // vanish on the next one.
  std::mt19937 random(1612);
  for (int i = 0; i < 20000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    // Up to eight random digits and up to nine zeros make whole parts of at most seventeen digits,
    // on both sides of the lengths where the nines above sit.
    text += std::to_string(random() % 100000000) + std::string(random() % 10, '0');
    // Three texts in four get a point followed by zero to three digits. Zero digits leaves a bare
    // trailing point, as in "1200.", which is wanted here.
    if (random() % 4 != 0) text += "." + std::to_string(random() % 1000).substr(0, random() % 4);
    texts.push_back(std::move(text));
  }
  // The first format is the one a new OFX mapping carries; the rest vary the separators, the flag
  // and the last number, and one is default constructed. The same text can be read under one and
  // refused under another.
  const std::vector<MoneyFormat> formats = {new_ofx_mapping().money_format,
                                            MoneyFormat{U'.', std::nullopt, false, 2},
                                            MoneyFormat{},
                                            MoneyFormat{U'.', std::nullopt, true, 0},
                                            MoneyFormat{U'.', U',', false, 2},
                                            MoneyFormat{U',', std::nullopt, false, 2}};
  std::size_t read = 0;
  for (const MoneyFormat& format : formats) {
    for (const std::string& text : texts) {
      const auto expected = parse_money_cell(text, format);
      // An assertion that ends the test at the first difference, because one wrong rule could
      // otherwise print many thousands of failures.
      ASSERT_EQ(parse_ofx_amount(text, format), expected) << "'" << text << "'";
      read += expected.has_value();
    }
  }
  // Keeps the comparison from passing emptily: if both parsers refused everything they would still
  // agree. More than 50,000 texts must really yield an amount.
  EXPECT_GT(read, 50000u);
}

// The time and zone are checked for form and range but never move the date. 20241231230000 at
// offset -14 is already 1 January 2025 in UTC, yet the expected date stays 2024-12-31.
TEST(OfxDateTest, AcceptedShapesGiveTheDateOfTheFirstEightDigits) {
  struct Row {
    std::string text;
    std::optional<std::string> date;
  };
  // Limits are tried on both sides: nine fraction digits pass and ten fail, offsets of 14 pass and
  // 15 fail, a zone name of sixteen characters passes and one of seventeen fails.
  const std::vector<Row> rows = {
      {"20240305", "2024-03-05"},
      {"20240305120000.123[-3:BRT]", "2024-03-05"},
      {"20240305[-03:BRT]", "2024-03-05"},
      {"20240305235959", "2024-03-05"},
      {"20240305000000.123456789", "2024-03-05"},
      {"20240305000000[+14:X_1-a]", "2024-03-05"},
      {"20241231230000[-14:ABCDEFGHIJKLMNOP]", "2024-12-31"},
      {"20240305[-3]", std::nullopt},                  // a zone needs ":"
      {"202403051200", std::nullopt},                  // four digits of time
      {"20240305.1", std::nullopt},                    // a fraction needs a time
      {"20240230", std::nullopt},                      // 30 February
      {"2024030", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"20240305240000", std::nullopt},                // hour 24
      {"20240305126000", std::nullopt},                // minute 60
      {"20240305120060", std::nullopt},                // second 60
      {"20240305120000.", std::nullopt},               // fraction without digits
      {"20240305120000.1234567890", std::nullopt},     // ten fraction digits
      {"20240305120000Z", std::nullopt},
      {"20240305[-15:BRT]", std::nullopt},             // offset beyond 14
      {"20240305[:BRT]", std::nullopt},                // empty offset
      {"20240305[-3.5:BRT]", std::nullopt},            // fractional offset
      {"20240305[-3:]", std::nullopt},                 // empty zone name
      {"20240305[-3:ABCDEFGHIJKLMNOPQ]", std::nullopt},  // 17 characters
      {"20240305[-3:B RT]", std::nullopt},
      {"20240305[-3:BRT", std::nullopt},
      {"20240305[-3:BRT]x", std::nullopt},
      {"20240305 ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_ofx_date(row.text), row.date);
  }
}

TEST(OfxSignTest, TypesAgainstTheSignOfTheAmount) {
  struct Row {
    std::string type;
    contracts::Cents cents;
    bool matches;
  };
  // Zero fits a credit and a fee as well as the types that take either sign, such as XFER and
  // OTHER. Case is ignored but spaces are not trimmed, so " DEBIT" and "XFER " are refused like
  // the unlisted HOLD.
  const std::vector<Row> rows = {
      {"CREDIT", 100, true},     {"CREDIT", -1, false},      {"CREDIT", 0, true},  {"FEE", 0, true},
      {"DEP", 1, true},          {"INT", 1, true},           {"DIV", 1, true},     {"DIRECTDEP", 1, true},
      {"DEBIT", -1, true},       {"debit", -1000, true},     {"DEBIT", 1, false},  {"CHECK", -1, true},
      {"PAYMENT", -1, true},     {"SRVCHG", -1, true},       {"ATM", -1, true},    {"POS", -1, true},
      {"DirectDebit", -1, true}, {"XFER", 1, true},          {"XFER", -1, true},   {"XFER", 0, true},
      {"", 0, false},            {" DEBIT", -1, false},      {"OTHER", 0, true},   {"other", -5, true},
      {"CASH", 5, true},         {"CASH", -5, true},         {"HOLD", -1, false},  {"REPEATPMT", -1, false},
      {"XFER ", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(transaction_sign_matches(row.type, row.cents), row.matches);
  }
}

// Two labels meet here, the one in the file and the one in the mapping. If they differ, text of
// pure ASCII still passes, as it reads the same under both; a high byte makes it a mismatch.
TEST(OfxDecodeTest, DeclarationsAgainstTheMappingEncoding) {
  const std::string sgml_ascii = "OFXHEADER:100\nENCODING:USASCII\n\n<OFX>caf</OFX>";
  const std::string sgml_high = "OFXHEADER:100\nENCODING:USASCII\n\n<OFX>caf\xE7</OFX>";
  // The key is in lower case with spaces around it and the lines end in CR LF, and it must still
  // be recognised. The decoded text keeps the header exactly as it was.
  const std::string sgml_utf8 = "OFXHEADER:100\r\n encoding : UTF-8 \r\n<OFX>caf\xC3\xA7</OFX>";
  struct Row {
    const char* name;
    std::string input;
    std::string mapping_encoding;
    OfxFlavour flavour;
    // Holds either the text in UTF-8 or the name of the code. The view points at string literals,
    // so it outlives the table.
    std::expected<std::string, std::string_view> decoded;
  };
  // The rows fix the order of the checks: the mapping's label, then the file's label, then whether
  // they agree, then the bytes. E7 followed by "<" is also broken UTF-8, but under a USASCII
  // header it reports ENCODING_MISMATCH because the comparison comes before decoding.
  const std::vector<Row> rows = {
      {"USASCII, pure ASCII", sgml_ascii, "utf-8", OfxFlavour::Sgml, sgml_ascii},
      {"USASCII with E7", sgml_high, "utf-8", OfxFlavour::Sgml, std::unexpected("ENCODING_MISMATCH")},
      {"USASCII matches windows-1252", sgml_high, "windows-1252", OfxFlavour::Sgml,
       "OFXHEADER:100\nENCODING:USASCII\n\n<OFX>caf\xC3\xA7</OFX>"},
      {"UTF-8 header", sgml_utf8, "utf-8", OfxFlavour::Sgml, sgml_utf8},
      {"UTF-8 header, bad bytes", "ENCODING:UTF-8\n<OFX>\xE7</OFX>", "utf-8", OfxFlavour::Sgml,
       std::unexpected("INVALID_ENCODING")},
      {"no label in the header", "ENCODING:LATIN-X\n<OFX></OFX>", "utf-8", OfxFlavour::Sgml,
       std::unexpected("UNSUPPORTED_ENCODING")},
      {"empty value in the header", "ENCODING:\n<OFX></OFX>", "utf-8", OfxFlavour::Sgml,
       std::unexpected("UNSUPPORTED_ENCODING")},
      {"only the first ENCODING line", "ENCODING:UTF-8\nENCODING:LATIN-X\n<OFX></OFX>", "utf-8", OfxFlavour::Sgml,
       "ENCODING:UTF-8\nENCODING:LATIN-X\n<OFX></OFX>"},
      {"header ends at the first <", "<OFX>\nENCODING:LATIN-X\n</OFX>", "utf-8", OfxFlavour::Sgml,
       "<OFX>\nENCODING:LATIN-X\n</OFX>"},
      {"mapping encoding is no label", sgml_ascii, "utf-7", OfxFlavour::Sgml, std::unexpected("INVALID_ENCODING")},
      {"mapping checked before the file", "ENCODING:LATIN-X\n<OFX></OFX>", "utf-7", OfxFlavour::Sgml,
       std::unexpected("INVALID_ENCODING")},
      {"mapping label with spaces and case", sgml_ascii, " UTF-8\t", OfxFlavour::Sgml, sgml_ascii},
      {"XML declaration", "<?xml version=\"1.0\" encoding = 'windows-1252'?><OFX>\xE7</OFX>", "windows-1252",
       OfxFlavour::Xml, "<?xml version=\"1.0\" encoding = 'windows-1252'?><OFX>\xC3\xA7</OFX>"},
      {"XML declaration differs", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><OFX>\xC3\xA7</OFX>", "utf-8",
       OfxFlavour::Xml, std::unexpected("ENCODING_MISMATCH")},
      {"XML declaration is no label", "<?xml version=\"1.0\" encoding=\"LATIN-X\"?><OFX/>", "utf-8", OfxFlavour::Xml,
       std::unexpected("UNSUPPORTED_ENCODING")},
      {"XML, encoding without quotes", "<?xml version=\"1.0\" encoding=LATIN-X?><OFX/>", "utf-8", OfxFlavour::Xml,
       "<?xml version=\"1.0\" encoding=LATIN-X?><OFX/>"},
      {"XML, only the first ?> counts",
       "<?OFX OFXHEADER=\"200\"?><?xml version=\"1.0\" encoding=\"LATIN-X\"?><OFX/>", "utf-8", OfxFlavour::Xml,
       "<?OFX OFXHEADER=\"200\"?><?xml version=\"1.0\" encoding=\"LATIN-X\"?><OFX/>"},
      {"XML declaration beyond 256 bytes", std::string(256, ' ') + "<?xml encoding=\"LATIN-X\"?>", "utf-8",
       OfxFlavour::Xml, std::string(256, ' ') + "<?xml encoding=\"LATIN-X\"?>"},
      {"UTF-8 BOM dropped", "\xEF\xBB\xBF<OFX/>", "utf-8", OfxFlavour::Xml, "<OFX/>"},
      {"BOM under windows-1252 stays", "\xEF\xBB\xBF<OFX/>", "windows-1252", OfxFlavour::Xml,
       "\xC3\xAF\xC2\xBB\xC2\xBF<OFX/>"},
      {"cut UTF-8 sequence", "<OFX>\xC3", "utf-8", OfxFlavour::Xml, std::unexpected("INVALID_ENCODING")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SourceMapping mapping = new_ofx_mapping();
    mapping.encoding = row.mapping_encoding;
    const auto decoded = decode_ofx_text(row.input, mapping, row.flavour);
    using Decoded = std::expected<std::string, std::string_view>;
    // Brings success and failure into the type of the table, so one comparison covers both and a
    // failure prints the text or the code.
    const Decoded as_text =
        decoded ? Decoded(std::string(decoded->text())) : Decoded(std::unexpected(to_text(decoded.error())));
    EXPECT_EQ(as_text, row.decoded);
  }
}

// The scan for a byte of 0x80 or above reads eight bytes at a time: one such byte anywhere, in
// a whole word or in the tail after the last one, makes two declarations that differ a mismatch.
TEST(OfxDecodeTest, AHighByteAnywhereMakesDifferingDeclarationsAMismatch) {
  // The header is 31 bytes, so bodies of 0 to 40 give totals of 31 to 71. That passes through
  // every remainder by eight several times, with tails of zero to seven bytes.
  const std::string header = "OFXHEADER:100\nENCODING:USASCII\n";
  const SourceMapping mapping = new_ofx_mapping();  // utf-8, the file says windows-1252
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string ascii = header + std::string(length, 'a');
    // The control case: with no high byte the differing labels are harmless, so the failures below
    // come from the one byte changed.
    EXPECT_TRUE(decode_ofx_text(ascii, mapping, OfxFlavour::Sgml).has_value()) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string text = ascii;
      // C3 before an "a" or at the end is not valid UTF-8 either. Getting EncodingMismatch rather
      // than InvalidEncoding shows again that the labels are compared first.
      text[header.size() + at] = '\xC3';
      const auto decoded = decode_ofx_text(text, mapping, OfxFlavour::Sgml);
      // Must stop the test on failure, since reading error() from an expected that holds a value
      // is undefined.
      ASSERT_FALSE(decoded.has_value()) << length << " " << at;
      EXPECT_EQ(decoded.error(), ImportCode::EncodingMismatch);
    }
  }
}

TEST(OfxStatementTest, TextReadInPlaceIsItsOwnDecoding) {
  // The decoder of the whole input is the reference for every text that is not copied.
  std::string every_ascii_byte;
  for (int b = 0; b < 0x80; ++b) every_ascii_byte.push_back(static_cast<char>(b));
  std::string every_byte = every_ascii_byte;
  for (int b = 0x80; b < 0x100; ++b) every_byte.push_back(static_cast<char>(b));
  // Byte order marks appear alone, before text, cut short, doubled and at the end, because just a
  // leading one may be dropped and a second one is content.
  std::vector<std::string> inputs = {"",          "\xEF\xBB\xBF",       "\xEF\xBB\xBF<OFX/>", "\xEF\xBB",
                                     "caf\xC3\xA7", "caf\xE7",           "\xEF\xBB\xBF\xEF\xBB\xBFx", every_ascii_byte,
                                     every_byte,  "\xC3\xA7\xEF\xBB\xBF"};
  std::mt19937 random(1252);
  // The order matters: the first seven are ASCII, the next four are valid multibyte characters,
  // and the last three are not valid UTF-8 alone. The NUL is built by count, as a "\0" literal
  // would give an empty string.
  const std::vector<std::string> fragments = {"<", "OFX", ">", "a", "\n", std::string(1, '\0'), "\x7F", "\xC3\xA7",
                                           "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "\xE7", "\x80", "\xC3"};
  for (int i = 0; i < 6000; ++i) {
    // The 7 and 11 here are prefix lengths of fragments, so a fragment added to that list has to
    // go into its group and move these numbers. The mixed third can still come out valid: C3
    // followed by 80 is one character.
    std::string text;
    // A third pure ASCII, a third valid UTF-8, a third anything.
    const std::size_t kinds = i % 3 == 0 ? 7 : i % 3 == 1 ? 11 : fragments.size();
    for (std::size_t n = random() % 20; n > 0; --n) text += fragments[random() % kinds];
    inputs.push_back(std::move(text));
  }
  for (const char* label : {"utf-8", "windows-1252"}) {
    SourceMapping mapping = new_ofx_mapping();
    mapping.encoding = label;
    for (const OfxFlavour flavour : {OfxFlavour::Sgml, OfxFlavour::Xml}) {
      for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::Message() << label << " " << ::testing::PrintToString(input));
        const auto decoded = decode_ofx_text(input, mapping, flavour);
        // The dereference relies on both labels in the loop being known to encoding_for_label; a
        // new label there has to be a known one too.
        const auto reference = decode_dropping_bom(*encoding_for_label(label), input);
        if (!reference) {
          ASSERT_FALSE(decoded.has_value());
          // No input contains an encoding declaration, so a label error or a mismatch cannot occur
          // and bad bytes are the one possible reason to fail.
          EXPECT_EQ(decoded.error(), ImportCode::InvalidEncoding);
        } else {
          ASSERT_TRUE(decoded.has_value());
          EXPECT_EQ(decoded->text(), *reference);
        }
      }
    }
  }
}

// Follows two transactions through to every part of the result. The memo of the first wins over
// its name, and its outer blanks are cut and inner runs reduced to one space.
TEST(OfxStatementTest, TransactionsBecomeBankEntries) {
  OfxStatement s = good_statement();
  s.transactions[0].memo = "  Deposito \t em  conta ";
  s.transactions[0].name = "Ignored";
  s.transactions[1].memo = "   ";
  s.transactions[1].name = "Tarifa";
  // Kept in a variable because the expected origin and the expected id are made from the same
  // source and file ids as the conversion used.
  const ImportSourceContext source = bank_source();
  const SourceMapping mapping = new_ofx_mapping();
  auto result = build(std::move(s), source, mapping);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->severity, ImportSeverity::Ok);
  EXPECT_EQ(result->source_roles, std::vector<SourceRole>{SourceRole::Bank});
  EXPECT_EQ(result->detected_fingerprint, mapping.layout_fingerprint);
  ASSERT_EQ(result->entries.size(), 2u);
  ASSERT_EQ(result->transaction_ids.size(), 2u);

  const contracts::Entry& first = result->entries[0];
  EXPECT_EQ(first.role, SourceRole::Bank);
  EXPECT_EQ(first.date, "2024-03-05");
  EXPECT_EQ(first.cents, "15000");
  EXPECT_EQ(first.reference, std::nullopt);
  EXPECT_EQ(first.description, "Deposito em conta");
  EXPECT_TRUE(first.components.empty());
  // Rows count from one in statement order, so the first transaction is row 1. The empty third
  // part is expected of OFX entries.
  const contracts::Ref origin{source.source_id, source.file_id, std::nullopt, 1};
  EXPECT_EQ(first.origin, origin);
  // Builds the same entry directly, with the memo as it stood before cleaning. Equal ids prove
  // that the conversion passes the raw text, the origin and the amount of 15000 cents to
  // build_entry in the same way.
  auto expected = build_entry(kDigest, mapping, source, origin, "2024-03-05", 15000, std::nullopt,
                              "  Deposito \t em  conta ", {});
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(first.id, expected->id);
  EXPECT_EQ(result->transaction_ids[0], (OfxTransactionId{first.id, origin, "F1"}));

  const contracts::Entry& second = result->entries[1];
  // One fraction digit counts as tenths: "-20.5" is -20.50, hence -2050 cents.
  EXPECT_EQ(second.cents, "-2050");
  EXPECT_EQ(second.date, "2024-03-06");
  EXPECT_EQ(second.description, "Tarifa");  // a blank MEMO gives way to NAME
  EXPECT_EQ(second.origin.row, 2u);
  EXPECT_EQ(result->transaction_ids[1].fitid, "F2");
}

// Faults of the statement as a whole. They give a code without a diagnostic, as there is no single
// transaction to point at.
TEST(OfxStatementTest, StatementChecks) {
  auto with_account = [](ConfirmedBankAccount account) {
    ImportSourceContext source = bank_source();
    source.bank_account = std::move(account);
    return source;
  };
  auto changed = [](auto change) {
    OfxStatement s = good_statement();
    change(s);
    return s;
  };
  // The fingerprint is not refreshed here either, and the expected code is still
  // UNSUPPORTED_CURRENCY, so a currency that differs must not surface as a changed layout.
  SourceMapping usd = new_ofx_mapping();
  usd.currency = "USD";
  SourceMapping changed_layout = new_ofx_mapping();
  changed_layout.money_format.scale = 0;  // not refreshed: the recorded fingerprint is stale
  // The copy has to be taken before the refresh below. It keeps scale 0 with the old fingerprint,
  // while changed_layout goes on to hold the fingerprint that the result must report as detected.
  SourceMapping stale_fingerprint = changed_layout;
  refresh_layout_fingerprint(changed_layout, "ofx");

  struct Row {
    const char* name;
    OfxStatement statement;
    ImportSourceContext source;
    SourceMapping mapping;
    std::optional<std::string> code;  // nullopt: success
  };
  // A confirmed part must be present and equal in the statement: a missing branch fails, and
  // "1234" does not pass for "123". Parts left unconfirmed are not compared, so bank 999 is
  // accepted when just the account is confirmed.
  const std::vector<Row> rows = {
      {"currency brl", changed([](OfxStatement& s) { s.currency = "brl"; }), bank_source(), new_ofx_mapping(),
       "UNSUPPORTED_CURRENCY"},
      {"currency EUR", changed([](OfxStatement& s) { s.currency = "EUR"; }), bank_source(), new_ofx_mapping(),
       "UNSUPPORTED_CURRENCY"},
      {"no currency", changed([](OfxStatement& s) { s.currency.reset(); }), bank_source(), new_ofx_mapping(),
       "UNSUPPORTED_CURRENCY"},
      {"confirmed currency", good_statement(), with_account({"USD", std::nullopt, std::nullopt, "123"}),
       new_ofx_mapping(), "UNSUPPORTED_CURRENCY"},
      {"mapping currency", good_statement(), bank_source(), usd, "UNSUPPORTED_CURRENCY"},
      {"only the account is confirmed", changed([](OfxStatement& s) { s.bank_id = "999";
                                   s.branch_id.reset(); }),
       with_account({"BRL", std::nullopt, std::nullopt, "123"}), new_ofx_mapping(), std::nullopt},
      {"nothing but the currency confirmed", changed([](OfxStatement& s) { s.account_id.reset(); }),
       with_account({"BRL", std::nullopt, std::nullopt, std::nullopt}), new_ofx_mapping(), std::nullopt},
      {"other bank", changed([](OfxStatement& s) { s.bank_id = "237"; }), bank_source(), new_ofx_mapping(),
       "ACCOUNT_CONFIRMATION_REQUIRED"},
      {"branch missing", changed([](OfxStatement& s) { s.branch_id.reset(); }), bank_source(), new_ofx_mapping(),
       "ACCOUNT_CONFIRMATION_REQUIRED"},
      {"other account", changed([](OfxStatement& s) { s.account_id = "1234"; }), bank_source(), new_ofx_mapping(),
       "ACCOUNT_CONFIRMATION_REQUIRED"},
      {"layout changed", good_statement(), bank_source(), stale_fingerprint, "LAYOUT_CHANGED"},
      {"no transaction", statement_with({}), bank_source(), new_ofx_mapping(), "MISSING_REQUIRED_FIELD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OfxStatement s = row.statement;
    auto result = build(std::move(s), row.source, row.mapping);
    // Holds for the failing rows too: a statement that cannot be imported is an outcome with a
    // code, not an error of the call.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, row.code ? ImportSeverity::Adjustable : ImportSeverity::Ok);
    EXPECT_TRUE(result->diagnostics.empty());
    EXPECT_EQ(result->detected_bank, std::nullopt);
    if (row.code) {
      EXPECT_TRUE(result->entries.empty() && result->transaction_ids.empty());
    }
    // An empty code compares unequal to the text, so the success rows skip this check.
    if (row.code == "LAYOUT_CHANGED") {
      EXPECT_EQ(result->detected_fingerprint, changed_layout.layout_fingerprint);
    }
  }
}

// The missing currency would give UNSUPPORTED_CURRENCY if it were looked at first. The request for
// confirmation wins and shows what the statement says, with an absent currency as empty text and
// an absent branch as nullopt.
TEST(OfxStatementTest, AnUnconfirmedAccountShowsTheStatementsOwn) {
  ImportSourceContext source = bank_source();
  source.bank_account.reset();
  OfxStatement s = good_statement();
  s.currency.reset();
  s.branch_id.reset();
  auto result = build(std::move(s), source);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), "ACCOUNT_CONFIRMATION_REQUIRED");
  EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
  EXPECT_EQ(result->detected_bank, (DetectedBankAccount{"", "001", std::nullopt, "123"}));
  EXPECT_TRUE(result->entries.empty());
}

TEST(OfxStatementTest, CallerFaultsAreContractErrors) {
  EXPECT_EQ(build(good_statement(), source_context(SourceRole::Settlement)).error(), ContractError::InvalidContract);
  SourceMapping debit_credit = new_ofx_mapping();
  debit_credit.money_sign = DebitCreditMoney{"D", "C"};
  // Brings the fingerprint up to date with the new sign rule, so the refusal is due to the debit
  // and credit columns and not to a stale layout.
  refresh_layout_fingerprint(debit_credit, "ofx");
  EXPECT_EQ(build(good_statement(), bank_source(), debit_credit).error(), ContractError::InvalidContract);
  // A role check comes before the account check: no outcome for a source that is not a bank.
  ImportSourceContext erp = source_context(SourceRole::Erp);
  EXPECT_EQ(build(good_statement(), erp).error(), ContractError::InvalidContract);
}

// One bad transaction between two good ones discards the whole statement, and the diagnostic names
// its row and the OFX field at fault.
TEST(OfxStatementTest, TransactionFailuresCarryOneDiagnostic) {
  auto second_is = [](auto change) {
    OfxStatement s = statement_with({transaction("CREDIT", "20240305", "1.00", "F1"),
                                     transaction("CREDIT", "20240305", "1.00", "F2"),
                                     transaction("CREDIT", "20240305", "1.00", "F3")});
    change(s.transactions[1]);
    return s;
  };
  struct Row {
    const char* name;
    OfxStatement statement;
    std::string code;
    std::string column;
  };
  // Absent and empty differ by field: an empty FITID counts as missing, while an empty amount is
  // INVALID_MONEY. A sign that does not fit is reported on TRNTYPE even when the amount was the
  // thing changed, as in the last row.
  const std::vector<Row> rows = {
      {"no TRNTYPE", second_is([](OfxTransaction& t) { t.transaction_type.reset(); }), "MISSING_REQUIRED_FIELD",
       "TRNTYPE"},
      {"no DTPOSTED", second_is([](OfxTransaction& t) { t.posted.reset(); }), "MISSING_REQUIRED_FIELD", "DTPOSTED"},
      {"no TRNAMT", second_is([](OfxTransaction& t) { t.amount.reset(); }), "MISSING_REQUIRED_FIELD", "TRNAMT"},
      {"no FITID", second_is([](OfxTransaction& t) { t.fitid.reset(); }), "MISSING_REQUIRED_FIELD", "FITID"},
      {"empty FITID", second_is([](OfxTransaction& t) { t.fitid = ""; }), "MISSING_REQUIRED_FIELD", "FITID"},
      {"TRNTYPE checked first", second_is([](OfxTransaction& t) { t.transaction_type.reset();
                                  t.fitid.reset(); }),
       "MISSING_REQUIRED_FIELD", "TRNTYPE"},
      {"FITID with a tab", second_is([](OfxTransaction& t) { t.fitid = "F\t2"; }), "INVALID_FITID", "FITID"},
      {"FITID with DEL", second_is([](OfxTransaction& t) { t.fitid = "F\x7F"; }), "INVALID_FITID", "FITID"},
      {"FITID too long", second_is([](OfxTransaction& t) { t.fitid = std::string(32769, 'F'); }), "INVALID_FITID",
       "FITID"},
      {"bad date", second_is([](OfxTransaction& t) { t.posted = "20240230"; }), "INVALID_DATE", "DTPOSTED"},
      {"empty amount", second_is([](OfxTransaction& t) { t.amount = ""; }), "INVALID_MONEY", "TRNAMT"},
      {"comma amount", second_is([](OfxTransaction& t) { t.amount = "1,00"; }), "INVALID_MONEY", "TRNAMT"},
      {"a type of no direction we know", second_is([](OfxTransaction& t) { t.transaction_type = "HOLD"; }),
       "TRANSACTION_SIGN_MISMATCH",
       "TRNTYPE"},
      {"credit below zero", second_is([](OfxTransaction& t) { t.amount = "-1.00"; }), "TRANSACTION_SIGN_MISMATCH",
       "TRNTYPE"},
  };
  const ImportSourceContext source = bank_source();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OfxStatement s = row.statement;
    auto result = build(std::move(s), source);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
    EXPECT_TRUE(result->entries.empty());
    EXPECT_TRUE(result->transaction_ids.empty());
    ASSERT_EQ(result->diagnostics.size(), 1u);
    // The 2 is the position of the changed transaction, counted from one as in the origins of
    // entries.
    EXPECT_EQ(result->diagnostics[0],
              (ImportDiagnostic{{source.source_id, source.file_id, std::nullopt, 2}, row.column, testing::code_of(row.code)}));
  }
}

TEST(OfxStatementTest, AcceptedTransactionValues) {
  struct Row {
    const char* name;
    OfxTransaction transaction;
    std::string cents;
  };
  // Amounts may lack a fraction or use an exponent: "1" is 100 cents, and "1.5E2" is 150, so 15000
  // cents. The accented FITID shows that bytes above ASCII are allowed there and come back
  // unchanged.
  const std::vector<Row> rows = {
      {"debit in lower case", transaction("debit", "20240305", "-10.00", "F1"), "-1000"},
      {"credit of zero", transaction("CREDIT", "20240305", "0.00", "F1"), "0"},
      {"fee of zero", transaction("FEE", "20240305", "0.00", "F1"), "0"},
      {"accented FITID", transaction("DEP", "20240305", "1", "Transfer\xC3\xAAncia"), "100"},
      {"exponent", transaction("DEP", "20240305", "1.5E2", "F1"), "15000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = build(statement_with({row.transaction}));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(testing::code_text(result->code), std::nullopt);
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].cents, row.cents);
    EXPECT_EQ(result->transaction_ids[0].fitid, *row.transaction.fitid);
  }
}

// The two transactions are equal in every field and differ just in their place in the statement.
// Neither is dropped as a duplicate, and their entry ids must still be distinct.
TEST(OfxStatementTest, RepeatedFitidsAreBothKept) {
  auto result = build(statement_with({transaction("CREDIT", "20240305", "1.00", "SAME"),
                                      transaction("CREDIT", "20240305", "1.00", "SAME")}));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->transaction_ids.size(), 2u);
  EXPECT_EQ(result->transaction_ids[0].fitid, "SAME");
  EXPECT_EQ(result->transaction_ids[1].fitid, "SAME");
  EXPECT_NE(result->transaction_ids[0].entry_id, result->transaction_ids[1].entry_id);
  // transaction_ids runs parallel to entries, so the same index in both speaks of the same
  // transaction.
  EXPECT_EQ(result->transaction_ids[1].entry_id, result->entries[1].id);
}

TEST(OfxStatementTest, BudgetStopsTheConversion) {
  struct Row {
    const char* name;
    std::uint64_t max_entries;
    bool cancel;
    bool past_deadline;
    std::string code;
    ImportSeverity severity;
  };
  // The statement has two transactions, so a limit of 1 is passed at the second, while 100000
  // leaves the other two rows to fail for their own reason. Passing the limit is Adjustable; being
  // cancelled or late is Unreadable.
  const std::vector<Row> rows = {
      {"entry limit", 1, false, false, "ENTRY_LIMIT", ImportSeverity::Adjustable},
      {"cancelled", 100000, true, false, "CANCELLED", ImportSeverity::Unreadable},
      {"deadline", 100000, false, true, "DEADLINE_EXCEEDED", ImportSeverity::Unreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext t;
    // The limit, the cancellation and the deadline are put in place before the budget is built
    // from the context, so they hold from its start.
    t.context.max_entries = row.max_entries;
    if (row.cancel) t.cancel();
    // A deadline equal to the present moment already counts as passed.
    if (row.past_deadline) t.context.deadline = testing::FakeClock::now();
    ImportBudget budget(t.context);
    auto result = build_ofx_statement(good_statement(), kDigest, new_ofx_mapping(), bank_source(), t.context, budget);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, row.severity);
    EXPECT_TRUE(result->entries.empty());
  }
}

// Names match exactly: lower case, a trailing space and the empty name are refused. CURRENCY,
// ORIGCURRENCY and CORRECTACTION are pinned as outside the set, so adding them would fail here.
TEST(OfxStatementTest, TheVocabulary) {
  for (std::string_view name : {"OFX", "STMTTRN", "CURDEF", "AVAILCASH", "DTASOF", "CHECKNUM", "TRNUID", "AVAILBAL",
                                "PAYEE", "SIC"}) {
    EXPECT_TRUE(is_ofx_element(name)) << name;
  }
  for (std::string_view name : {"CORRECTACTION", "CURRENCY", "ORIGCURRENCY", "ofx", "", "STMTTRN "}) {
    EXPECT_FALSE(is_ofx_element(name)) << name;
  }
}

}  // namespace
}  // namespace ledgrove::engine
