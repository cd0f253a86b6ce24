// The readers check each entry they build field by field. That check must answer exactly like
// the JSON form's check (the entry written as a JSON tree, then its shape checked), code for
// code, on every entry: the tests hold the two side by side.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "export_fixtures.hpp"
#include "import/cells.hpp"
#include "import/entry_check.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::Entry;
using contracts::EntryComponent;
using contracts::EntryComponentKind;
using contracts::Ref;
using contracts::SourceRole;

// Turns a status into text so that success and every error code can be compared, counted and
// printed in the same way.
std::string answer_text(const contracts::Status& status) {
  return status ? "ok" : std::string(contracts::to_text(status.error()));
}

// The reference answer. The tests take this code as the expected one and hold the field-by-field
// checks against it.
std::string through_json(const Entry& entry) {
  return answer_text(contracts::check_entry_shape(contracts::entry_to_json_value(entry)));
}

std::string direct(const Entry& entry) { return answer_text(check_entry_fields(entry)); }

// The check in the parts the entry builder runs: what a file's entries share checked once, then
// each entry's own fields against the origin's outcome.
std::string in_parts(const Entry& entry) {
  // The order of these steps is part of the answer: with a bad id and a bad root together, the
  // code must be the one the whole check gives first. Shared fields therefore come after the id
  // and before the entry's own fields.
  if (!contracts::is_identifier(entry.id)) return "INVALID_CONTRACT";
  // The views point into the entry's own strings, so they hold no longer than the entry. An absent
  // text stays absent and is not turned into an empty one.
  const auto reference = entry.reference ? std::optional<std::string_view>(*entry.reference) : std::nullopt;
  const auto description = entry.description ? std::optional<std::string_view>(*entry.description) : std::nullopt;
  auto status = contracts::check_entry_shared_fields(entry.role, entry.root, entry.establishment, entry.account_id);
  if (!status) return answer_text(status);
  // The origin's outcome goes in as a value even when it is a failure. check_entry_own_fields
  // decides where it ranks among the other checks, so a bad origin must not be returned early
  // here.
  return answer_text(contracts::check_entry_own_fields(entry.date, entry.cents, reference, description,
                                                       entry.components, entry.origin,
                                                       contracts::check_entry_origin(entry.origin)));
}

// Binary mode keeps the bytes of the workbook as they are on disk. A file that can't be opened
// gives an empty string without an error, and the failure then shows up in the import that uses
// it.
std::string text_of_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Entries as the readers make them from real inputs of each format, and the export's records.
std::vector<Entry> fixture_entries() {
  std::vector<Entry> entries;
  // The assertion macros return from a void function, so they can't stand directly in
  // fixture_entries, which returns a vector. A failed one leaves just this lambda; the remaining
  // formats are still imported and the test is marked as failed.
  auto take = [&entries](ImportResult result) {
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
    entries.insert(entries.end(), result->entries.begin(), result->entries.end());
  };
  testing::TestContext t;

  SourceMapping workbook = new_xlsx_mapping("extrato", "data", "valor", "documento");
  workbook.date_format = DateFormat::Excel1900;
  workbook = set_mapping_text(workbook, "historico", "xlsx");
  take(import_file(text_of_file(std::string(LEDGROVE_TEST_DATA) + "/xlsx/extrato.xlsx"), "xlsx", workbook,
                   testing::source_context(SourceRole::Bank), t.context));

  // The rows hold a double space and a two-byte letter, a leap day with an amount of minus one
  // cent, an empty reference, a description of a single tab, a doubled quote, and a description of
  // 600 bytes. They must import without a code, so unusual values belong here and refused ones in
  // the tables below.
  const std::string csv =
      "data;valor;documento;historico;taxa\n05/03/2024;1.234,56;NF-1;Pagamento  fornecedor \xC3\xA0 vista;1,50\n"
      "29/02/2024;-0,01;;\t;0,10\n31/12/2024;99.999.999,99;\"A\"\"B\";" + std::string(600, 'd') + ";2,00\n";
  SourceMapping sales = set_mapping_text(new_csv_mapping("utf-8", U';', "data", "valor", "documento"), "historico", "csv");
  // Assigning the field writes the component column straight into the mapping. set_mapping_text
  // then runs again with the same text column, so that the last step works on a mapping that
  // already names taxa.
  sales.component_columns = {ComponentColumn{"taxa", EntryComponentKind::Fee}};
  sales = set_mapping_text(sales, "historico", "csv");
  take(import_file(csv, "csv", sales, testing::source_context(SourceRole::Sales), t.context));

  // One transaction has a plain date and a MEMO, the other a date with a time and a NAME in place
  // of the memo, so both forms of each field are read.
  const std::string ofx =
      "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
      "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>BRL\n"
      "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123</BANKACCTFROM>\n<BANKTRANLIST>\n"
      "<STMTTRN><TRNTYPE>CREDIT<DTPOSTED>20240305<TRNAMT>10.50<FITID>F1<MEMO>PIX RECEBIDO</STMTTRN>\n"
      "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240306120000<TRNAMT>-3.00<FITID>F2<NAME>TARIFA</STMTTRN>\n"
      "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
  ImportSourceContext bank = testing::source_context(SourceRole::Bank);
  // The four values repeat the statement's CURDEF, BANKID, BRANCHID and ACCTID. If the statement
  // above changes, these have to change with it.
  bank.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  take(import_file(ofx, "ofx-sgml", new_ofx_mapping(), bank, t.context));

  const export_fixtures::GoldenRun golden = export_fixtures::golden_run();
  entries.insert(entries.end(), golden.entries.begin(), golden.entries.end());
  return entries;
}

// Texts that lie on either side of each member's rules.
const std::vector<std::string> kIdentifiers = {
    "a", "entry:0f", "A.b:c_d-e", "", "__proto__", "prototype", "constructor", "-a", ".a", "a b", "a/b",
    std::string(128, 'x'), std::string(129, 'x'), "\xC3\xA9", "a\x7F", "a\n"};
// The first text is the root of the first establishment below, its leading eight characters. The
// others vary letter case, length and character set, and the last is the root of the all-digit
// establishment.
const std::vector<std::string> kRoots = {"12ABC345", "12abc345", "1234567", "123456789", "12ABC34!", "", "11222333"};
// The first two are well formed but have different roots, so the second also tests the match with
// an entry's root. The third differs from the first in its last check digit, and the last has a
// trailing space.
const std::vector<std::string> kEstablishments = {"12ABC34501DE35", "11222333000181", "12ABC34501DE36", "",
                                                  "12ABC34501DE3",  "12abc34501de35", "12ABC34501DE35 "};
// Leap days, month lengths, both ends of the year range, missing zeros and other separators. The
// last text starts with a full-width digit, which looks like a 2 but takes three bytes in UTF-8.
const std::vector<std::string> kDates = {"2024-02-29", "2023-02-29", "2024-13-01", "0000-01-01", "0001-01-01",
                                         "9999-12-31", "2024-3-01",  "",           "2024-01-32", "2024/01/01",
                                         "2024-04-31", "２024-01-01"};
// The long texts lie on both sides of the signed 128-bit range. 2^127 - 1 ends in 727 and is the
// largest value, so 728 overflows; on the negative side -2^127 ends in 728 and still fits, while
// 729 does not.
const std::vector<std::string> kMoney = {"0", "-0", "007", "-", "", "12a", "+1", "1", "-1", " 1",
                                         "170141183460469231731687303715884105727",
                                         "170141183460469231731687303715884105728",
                                         "-170141183460469231731687303715884105728",
                                         "-170141183460469231731687303715884105729"};
// Absent and empty are separate cases. The lengths 512 and 513 sit on both sides of the reference
// limit, and FF FE is not valid UTF-8.
const std::vector<std::optional<std::string>> kTexts = {
    std::nullopt, "", "NF 1", std::string(512, 'r'), std::string(513, 'r'), "a\tb", "\x7F", "a\xC3\xA7\xC3\xA3o",
    "\xFF\xFE"};
// The limit tested for sheet names is 128 bytes, so the two long texts differ by one byte. As
// above, no sheet and an empty sheet name are different inputs.
const std::vector<std::optional<std::string>> kSheets = {std::nullopt, "Plan1", "", std::string(128, 's'),
                                                         std::string(129, 's'), "a\nb", "@S"};
const std::vector<std::uint32_t> kRows = {0, 1, 2, 0xFFFFFFFFu};

template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& pool) {
  // Both bounds of the distribution are included, hence size() - 1. The pool must not be empty, as
  // the subtraction would wrap round to a huge index. The reference returned points into the pool,
  // so a caller passing a temporary has to copy the value within the same expression.
  return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
}

// Each member valid most of the time, so that entries with one bad member, with several (where
// the order of the checks decides the code) and without any all come up.
Ref random_ref(std::mt19937& random) {
  std::bernoulli_distribution mostly(0.85);
  // Initialisers in braces run from left to right, so the draws happen in a fixed order and a seed
  // gives the same sequence again. The row comes from the table every time, which makes row 0 turn
  // up in about one reference out of four.
  return Ref{mostly(random) ? "src-1" : pick(random, kIdentifiers), mostly(random) ? "file-1" : pick(random, kIdentifiers),
             mostly(random) ? std::nullopt : pick(random, kSheets), pick(random, kRows)};
}

Entry random_entry(std::mt19937& random) {
  std::bernoulli_distribution mostly(0.85);
  Entry e;
  e.id = mostly(random) ? "entry:ab" : pick(random, kIdentifiers);
  // Roles are made by number, not by name, so that the checks can meet a value no enumerator
  // stands for. Both checks have to treat such a value alike.
  e.role = mostly(random) ? SourceRole::Bank
                          : static_cast<SourceRole>(std::uniform_int_distribution<int>(0, 5)(random));
  e.root = mostly(random) ? "12ABC345" : pick(random, kRoots);
  e.establishment = mostly(random) ? "12ABC34501DE35" : pick(random, kEstablishments);
  e.account_id = mostly(random) ? "acct-1" : pick(random, kIdentifiers);
  e.date = mostly(random) ? "2024-03-05" : pick(random, kDates);
  e.cents = mostly(random) ? "-150" : pick(random, kMoney);
  e.reference = mostly(random) ? std::optional<std::string>("NF-1") : pick(random, kTexts);
  e.description = mostly(random) ? std::nullopt : pick(random, kTexts);
  e.origin = random_ref(random);
  // Usually 0 to 2 components, otherwise 3, 64 or 65, the last two being next to each other round
  // the limit on their number. The value picked from the temporary vector is copied into
  // components before that vector is gone.
  const std::size_t components =
      mostly(random) ? std::uniform_int_distribution<std::size_t>(0, 2)(random) : pick(random, std::vector<std::size_t>{3, 64, 65});
  for (std::size_t i = 0; i < components; ++i) {
    EntryComponent c;
    c.kind = mostly(random) ? EntryComponentKind::Fee
                            : static_cast<EntryComponentKind>(std::uniform_int_distribution<int>(0, 4)(random));
    c.cents = mostly(random) ? "-10" : pick(random, kMoney);
    // Drawn separately from the entry's own origin, so a component often names another row or
    // sheet. Components that share the entry's origin are covered by the tables of the one-member
    // test.
    c.origin = random_ref(random);
    e.components.push_back(std::move(c));
  }
  return e;
}

TEST(EntryCheckTest, AnswersLikeTheJsonFormOnEveryFixtureEntry) {
  const std::vector<Entry> entries = fixture_entries();
  // Guards against a loop over too few entries: if an import failed inside fixture_entries, its
  // entries are missing from the list.
  ASSERT_GE(entries.size(), 10u);
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.id);
    // Comparing the two checks alone would also pass if both refused a good entry in the same way,
    // so the fixture entries must be accepted as well.
    EXPECT_EQ(direct(entry), "ok");
    EXPECT_EQ(direct(entry), through_json(entry));
  }
}

// Every fixture entry with each member in turn replaced by each text of its table.
TEST(EntryCheckTest, AnswersLikeTheJsonFormOnEveryOneMemberChange) {
  struct Member {
    const char* name;
    std::function<std::vector<Entry>(const Entry&)> changes;
  };
  // Builds the function that makes the changed copies. The pool and the setter are captured by
  // value, because the returned function lives on in the members table after this call has ended.
  // Every copy starts from the untouched base, so changes don't add up from one value to the next.
  auto each = [](auto pool, auto set) {
    return [pool, set](const Entry& base) {
      std::vector<Entry> out;
      for (const auto& value : pool) {
        Entry e = base;
        set(e, value);
        out.push_back(std::move(e));
      }
      return out;
    };
  };
  // One entry gives 207 changed copies, among them 16 for the id, 12 for the date and 14 for the
  // cents. Role 200 and kind 7 are cast from plain numbers, to see that the direct check refuses
  // exactly what the JSON form refuses. When a member is added to Entry, it needs a row here.
  const std::vector<Member> members = {
      {"id", each(kIdentifiers, [](Entry& e, const std::string& v) { e.id = v; })},
      {"role", each(std::vector<int>{0, 1, 2, 3, 4, 200}, [](Entry& e, int v) { e.role = static_cast<SourceRole>(v); })},
      {"root", each(kRoots, [](Entry& e, const std::string& v) { e.root = v; })},
      {"establishment", each(kEstablishments, [](Entry& e, const std::string& v) { e.establishment = v; })},
      {"accountId", each(kIdentifiers, [](Entry& e, const std::string& v) { e.account_id = v; })},
      {"date", each(kDates, [](Entry& e, const std::string& v) { e.date = v; })},
      {"cents", each(kMoney, [](Entry& e, const std::string& v) { e.cents = v; })},
      {"reference", each(kTexts, [](Entry& e, const std::optional<std::string>& v) { e.reference = v; })},
      {"description", each(kTexts, [](Entry& e, const std::optional<std::string>& v) { e.description = v; })},
      {"origin.sourceId", each(kIdentifiers, [](Entry& e, const std::string& v) { e.origin.source_id = v; })},
      {"origin.fileId", each(kIdentifiers, [](Entry& e, const std::string& v) { e.origin.file_id = v; })},
      {"origin.sheet", each(kSheets, [](Entry& e, const std::optional<std::string>& v) { e.origin.sheet = v; })},
      {"origin.row", each(kRows, [](Entry& e, std::uint32_t v) { e.origin.row = v; })},
      {"components", each(std::vector<std::size_t>{0, 1, 64, 65}, [](Entry& e, std::size_t n) {
         e.components.assign(n, EntryComponent{EntryComponentKind::Reversal, "5", Ref{"s", "f", std::nullopt, 1}});
       })},
      {"component.kind", each(std::vector<int>{0, 1, 2, 7}, [](Entry& e, int v) {
         // Two components with the changed one in second place, so a check that looked at the
         // first component alone would be caught.
         e.components.assign(2, EntryComponent{EntryComponentKind::Fee, "-1", Ref{"s", "f", "Plan1", 3}});
         e.components[1].kind = static_cast<EntryComponentKind>(v);
       })},
      {"component.cents", each(kMoney, [](Entry& e, const std::string& v) {
         e.components.assign(1, EntryComponent{EntryComponentKind::Fee, v, Ref{"s", "f", std::nullopt, 3}});
       })},
      {"component.origin.sheet", each(kSheets, [](Entry& e, const std::optional<std::string>& v) {
         e.components.assign(1, EntryComponent{EntryComponentKind::Fee, "-1", Ref{"s", "f", v, 3}});
       })},
      {"origin.sheet, shared by a component", each(kSheets, [](Entry& e, const std::optional<std::string>& v) {
         // The entry's origin is set first and then copied into the component, so both hold the
         // same value, sound or not. A check that reuses the outcome of the entry's origin for an
         // equal component origin must still end in the code that checking both would give.
         e.origin.sheet = v;
         e.components.assign(1, EntryComponent{EntryComponentKind::Fee, "-1", e.origin});
       })},
      {"origin.sourceId, shared by a component", each(kIdentifiers, [](Entry& e, const std::string& v) {
         e.origin.source_id = v;
         e.components.assign(1, EntryComponent{EntryComponentKind::Fee, "-1", e.origin});
       })},
      {"component.origin.fileId", each(kIdentifiers, [](Entry& e, const std::string& v) {
         e.components.assign(1, EntryComponent{EntryComponentKind::Fee, "-1", Ref{"s", v, std::nullopt, 3}});
       })},
  };
  std::size_t refused = 0;
  // fixture_entries() runs once for the whole loop, and its vector stays alive until the loop
  // ends.
  for (const Entry& base : fixture_entries()) {
    for (const Member& member : members) {
      for (const Entry& changed : member.changes(base)) {
        SCOPED_TRACE(std::string(member.name) + " of " + base.id);
        // Computed once per changed entry, since both the direct check and the check in parts are
        // compared with it.
        const std::string expected = through_json(changed);
        EXPECT_EQ(direct(changed), expected);
        EXPECT_EQ(in_parts(changed), expected);
        refused += expected != "ok";
      }
    }
  }
  // The tables reach the refusals, not only entries that pass.
  EXPECT_GT(refused, 1000u);
}

// Random entries with any number of bad members: the first failing check decides the code.
TEST(EntryCheckTest, AnswersLikeTheJsonFormOnGeneratedEntries) {
  // A fixed seed makes a failure repeatable: the entry number in the message leads back to the
  // same entry on the next run with the same standard library.
  std::mt19937 random(20240305);
  std::map<std::string, std::size_t> answers;
  for (int i = 0; i < 20000; ++i) {
    const Entry entry = random_entry(random);
    const std::string expected = through_json(entry);
    // The JSON text is used just for the failure message. It is written before the comparison, so
    // that a mismatch prints the whole entry together with its number.
    std::string json;
    contracts::write_entry_json(entry, json);
    ASSERT_EQ(direct(entry), expected) << "entry " << i << ": " << json;
    ASSERT_EQ(in_parts(entry), expected) << "entry " << i << ": " << json;
    ++answers[expected];
  }
  // Every code the check can give came up.
  for (const char* code : {"ok", "INVALID_CONTRACT", "INVALID_DATE", "INVALID_MONEY", "OUT_OF_RANGE"}) {
    // A code that never came up has no key yet; the lookup then adds it with a count of 0, and the
    // expectation fails with the code's name.
    EXPECT_GT(answers[code], 0u) << code;
  }
}

// The fields every entry of a file shares are hashed once per file: each entry a builder makes
// carries the identifier it would get on its own, also after a refused one.
TEST(EntryBuilderTest, EntriesOfOneFileKeepTheIdentifiersTheyGetAlone) {
  const SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  const ImportSourceContext source = testing::source_context(SourceRole::Sales);
  // Sixty-four characters, the length of a SHA-256 digest in hex. build_entry and the builder get
  // the same digest, so a difference in identifiers can't come from here.
  const std::string digest(64, 'b');
  struct Row {
    std::string date;
    Cents amount;
    std::optional<std::string> reference;
    std::optional<std::string_view> description;
    std::vector<EntryComponent> components;
  };
  const std::vector<Row> rows = {
      {"2024-03-05", 1, "NF-1", std::nullopt, {}},
      {"2024-03-06", -250, std::nullopt, "  Tarifa   banc\xC3\xA1ria ", {}},
      {"2024-02-30", 5, "NF-3", std::nullopt, {}},  // refused: no such day
      {"2024-03-07", 990, "NF-4", "venda", {EntryComponent{EntryComponentKind::Fee, "-10", Ref{"src-1", "file-1", std::nullopt, 4}}}},
      {"2024-03-07", 990, "NF-4", "venda", {}},
  };
  // A single builder serves the whole table. The refused third row comes between accepted ones, so
  // anything it left behind in the builder would show in the identifiers of the rows after it.
  EntryBuilder builder(digest, mapping, source);
  ImportedEntries built;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& row = rows[i];
    // Data rows start at 2, after a header in row 1: index 0 gives row 2 and index 4 gives row 6.
    const Ref origin{"src-1", "file-1", std::nullopt, static_cast<std::uint32_t>(i + 2)};
    auto alone = build_entry(digest, mapping, source, origin, row.date, row.amount, row.reference, row.description,
                             row.components);
    const std::size_t before = built.size();
    auto appended = builder.append(built, origin, row.date, row.amount, row.reference, row.description, row.components);
    ASSERT_EQ(appended.has_value(), alone.has_value());
    if (!alone) {
      EXPECT_EQ(appended.error(), alone.error());
      // A refused row must not leave a half-built entry in the list.
      EXPECT_EQ(built.size(), before);
      continue;
    }
    ASSERT_EQ(built.size(), before + 1);
    EXPECT_EQ(built.back(), *alone);
  }
  // Five rows less the refused one. The list has no gap for it, so built[2] and built[3] come from
  // rows[3] and rows[4].
  EXPECT_EQ(built.size(), 4u);
  EXPECT_NE(built[2].id, built[3].id);  // the fee is part of the identifier
}

// The compact list against the whole records it stands for, on generated rows: each row goes
// through one builder into one list and, on its own, through build_entry, which builds the whole
// record the way the readers did before the list. Accepted rows must read back as that record,
// refused ones give the same code and leave the list as it was. Descriptions repeat (kept once),
// need folding or cutting, or keep nothing; more distinct descriptions come up than the builder
// remembers.
TEST(EntryBuilderTest, CompactListReadsBackAsTheWholeRecordsOnGeneratedRows) {
  std::mt19937 random(20240306);
  std::bernoulli_distribution mostly(0.9);
  const std::vector<std::optional<std::string>> sheets = {std::nullopt, "Plan1"};
  const std::vector<std::string> dates = {"2024-03-05", "2024-02-29", "2023-02-29", "2024-13-01", ""};
  const std::vector<std::optional<std::string>> references = {
      std::nullopt, "NF-1", std::string(16, 'r'), std::string(512, 'r'), std::string(513, 'r'), "a\tb", "\xC3\xA7"};
  const std::vector<std::string> repeated = {"PIX RECEBIDO", "  Tarifa   banc\xC3\xA1ria ", "\t \x7F", "",
                                             std::string(600, 'd'), std::string(511, 'e') + " \xC3\xA1",
                                             "venda\ncart\xC3\xA3o"};
  for (const auto& sheet : sheets) {
    // The long run has no sheet; the shorter one repeats the comparison for entries whose origin
    // carries a sheet name.
    const std::uint32_t rows = sheet ? 3000 : 20000;
    const SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
    const ImportSourceContext source = testing::source_context(SourceRole::Sales);
    const std::string digest(64, 'c');
    EntryBuilder builder(digest, mapping, source);
    ImportedEntries list;
    std::vector<Entry> expected;
    std::size_t refused = 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
      const Ref origin{"src-1", "file-1", sheet, i + 2};
      const std::string date = mostly(random) ? "2024-03-05" : pick(random, dates);
      // About one amount in ten is multiplied by 2^60. A million times 2^60 is some 1.15 × 10^24,
      // far past 64 bits, so the list has to keep amounts in the full width of Cents.
      const Cents amount = std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(random) *
                           (mostly(random) ? 1 : Cents{1} << 60);
      const std::optional<std::string> reference =
          mostly(random) ? std::optional<std::string>("NF-" + std::to_string(i)) : pick(random, references);
      std::optional<std::string> description;
      // Of the six values 0 leaves the description absent, 1 takes a repeated text, 2 takes one of
      // fifty names, and 3 to 5 give a name with the row's number. About half of the rows thus
      // bring a new text, some 10,000 in the long run.
      const int kind = std::uniform_int_distribution<int>(0, 5)(random);
      if (kind == 1) description = pick(random, repeated);
      // Folding brings this form and the next together: row 57 here and row 7 below both end as
      // CLIENTE 7. Equal texts can therefore come from different inputs.
      if (kind == 2) description = "CLIENTE " + std::to_string(i % 50) + "  ";
      if (kind >= 3) description = "CLIENTE  " + std::to_string(i);
      std::vector<EntryComponent> components;
      if (!mostly(random)) {
        components.push_back(EntryComponent{EntryComponentKind::Fee, "-" + std::to_string(i % 90 + 1), origin});
      }
      // The view points into description, which is declared inside the loop and outlives both
      // calls below. The list must keep its own copy of what it needs, as the string is gone in
      // the next round.
      const auto as_view = description ? std::optional<std::string_view>(*description) : std::nullopt;
      // Both ways get the same arguments, and none of them is moved from, so the second call sees
      // what the first one saw.
      auto alone = build_entry(digest, mapping, source, origin, date, amount, reference, as_view, components);
      const std::size_t before = list.size();
      auto appended = builder.append(list, origin, date, amount, reference, as_view, components);
      ASSERT_EQ(appended.has_value(), alone.has_value()) << "row " << i;
      if (!alone) {
        ASSERT_EQ(appended.error(), alone.error()) << "row " << i;
        ASSERT_EQ(list.size(), before);
        ++refused;
        continue;
      }
      expected.push_back(std::move(*alone));
    }
    // Three of the five dates in the table are no real days, and one row in ten draws from it, so
    // about 6% are refused for the date alone. The bound asks for more than 1%, which is 200 of
    // 20,000 rows or 30 of 3,000.
    EXPECT_GT(refused, rows / 100);
    ASSERT_EQ(list.size(), expected.size());
    const std::vector<Entry> read_back = list.to_vector();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(read_back[i], expected[i]) << "entry " << i;
      // The identifier can also be read without building the whole entry, and that shorter way has
      // to agree.
      ASSERT_EQ(list.id(i), expected[i].id);
    }
    // Taking the last entries off leaves the others as they were.
    list.pop_back();
    list.pop_back();
    expected.resize(expected.size() - 2);
    // Reads the list through its conversion to a vector, where the comparison above used
    // to_vector.
    EXPECT_EQ(std::vector<Entry>(list), expected);
  }
}

// What the entries of a file share is checked once per builder and per origin: builders over
// damaged sources and origins, each fed generated rows (damaged ones among them), give each row
// the answer build_entry gives it on its own, which checks the whole record every time.
TEST(EntryBuilderTest, SharedFieldsCheckedOnceAnswerLikeTheWholeRecordOnDamagedSources) {
  std::mt19937 random(20240307);
  std::bernoulli_distribution mostly(0.8);
  const SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  // The first change does nothing, so one round runs on a sound source and can give accepted rows.
  // The others damage one field each, which leaves a single shared fault to compete with the
  // faults of the row.
  const std::vector<std::function<void(ImportSourceContext&)>> damages = {
      [](ImportSourceContext&) {},
      [](ImportSourceContext& s) { s.role = static_cast<SourceRole>(200); },
      [](ImportSourceContext& s) { s.root = "12abc345"; },
      [](ImportSourceContext& s) { s.establishment = "12ABC34501DE36"; },  // wrong check digit
      [](ImportSourceContext& s) { s.establishment = "11222333000181"; },  // another root
      [](ImportSourceContext& s) { s.account_id = ""; },
      [](ImportSourceContext& s) { s.account_id = "conta 1"; },
  };
  // Row 0 is a placeholder that the loop overwrites. The first two origins are sound, and the rest
  // have an empty or malformed id, or a sheet name that is empty, too long or has a control
  // character in it.
  const std::vector<Ref> origins = {
      Ref{"src-1", "file-1", std::nullopt, 0}, Ref{"src-1", "file-1", "Plan1", 0},
      Ref{"", "file-1", std::nullopt, 0},      Ref{"src-1", "file 1", "Plan1", 0},
      Ref{"src-1", "file-1", "", 0},           Ref{"src-1", "file-1", std::string(129, 's'), 0},
      Ref{"src-1", "file-1", "Plan\t1", 0},   Ref{"src-1", "file-1", "Plan\x7F", 0},
  };
  const std::vector<std::string> dates = {"2024-03-05", "2024-02-30", "", "2024-3-05"};
  const std::vector<std::optional<std::string>> references = {std::nullopt, "NF-1", std::string(513, 'r'), "a\nb"};
  std::map<std::string, std::size_t> answers;
  // Seven sources, eight origins and 60 rows each make 3,360 rows in all.
  for (const auto& damage : damages) {
    ImportSourceContext source = testing::source_context(SourceRole::Sales);
    damage(source);
    // One builder for every origin, a list each: what it found of one origin must not carry over.
    const std::string digest(64, 'e');
    EntryBuilder builder(digest, mapping, source);
    for (const Ref& file_origin : origins) {
      // A list takes entries of one file and sheet, so every origin needs a new one, while the
      // builder carries on from the origin before.
      ImportedEntries list;
      std::vector<Entry> expected;
      for (std::uint32_t i = 0; i < 60; ++i) {
        // Rows of one origin differ in the row number alone. The outcome found for the file and
        // sheet can serve them all, but the number still has to be the row's own.
        Ref origin = file_origin;
        origin.row = i + 2;
        const std::string date = mostly(random) ? "2024-03-05" : pick(random, dates);
        const Cents amount = std::uniform_int_distribution<std::int64_t>(-100000, 100000)(random);
        const std::optional<std::string> reference =
            mostly(random) ? "NF-" + std::to_string(i) : pick(random, references);
        // The tab is a description of which nothing remains after folding; the row has to be
        // treated as it is by build_entry.
        const std::optional<std::string_view> description =
            mostly(random) ? std::optional<std::string_view>("venda") : std::optional<std::string_view>("\t");
        // The row's own origin, another sound one, a damaged one; a bad kind, bad money, too many.
        const std::vector<std::vector<EntryComponent>> component_choices = {
            {},
            {EntryComponent{EntryComponentKind::Fee, "-5", origin}},
            {EntryComponent{EntryComponentKind::Fee, "-5", Ref{"src-1", "file-1", "Plan1", 3}}},
            {EntryComponent{EntryComponentKind::Fee, "-5", Ref{"src 1", "file-1", std::nullopt, 3}}},
            {EntryComponent{static_cast<EntryComponentKind>(9), "-5", origin}},
            {EntryComponent{EntryComponentKind::Fee, "-05", origin}},
            std::vector<EntryComponent>(65, EntryComponent{EntryComponentKind::Fee, "-1", origin}),
        };
        const std::vector<EntryComponent> components = pick(random, component_choices);
        auto alone = build_entry(digest, mapping, source, origin, date, amount, reference, description, components);
        const std::size_t before = list.size();
        auto appended = builder.append(list, origin, date, amount, reference, description, components);
        // Counted before the assertions, by the answer of the whole-record check, so the totals at
        // the end show which outcomes the rows reached.
        ++answers[alone ? "ok" : std::string(contracts::to_text(alone.error()))];
        ASSERT_EQ(appended.has_value(), alone.has_value()) << "row " << i;
        if (!alone) {
          ASSERT_EQ(appended.error(), alone.error()) << "row " << i;
          ASSERT_EQ(list.size(), before);
          continue;
        }
        expected.push_back(std::move(*alone));
      }
      ASSERT_EQ(list.to_vector(), expected);
    }
  }
  // Agreement alone would prove little if every row ended in the same code, so each of these
  // outcomes has to turn up at least once.
  for (const char* code : {"ok", "INVALID_CONTRACT", "INVALID_DATE", "INVALID_MONEY"}) {
    EXPECT_GT(answers[code], 0u) << code;
  }
}

// Every entry of one list comes from one source file and sheet; a row from another is refused
// and leaves the list as it was.
TEST(EntryBuilderTest, ListRefusesAnEntryOfAnotherFileOrSheet) {
  const SourceMapping mapping = new_csv_mapping("utf-8", U';', "data", "valor", "documento");
  const ImportSourceContext source = testing::source_context(SourceRole::Sales);
  EntryBuilder builder(std::string(64, 'd'), mapping, source);
  ImportedEntries list;
  // The first accepted entry settles the list's source, file and sheet. Its other fields are
  // reused unchanged below, so nothing but the origin can be the reason for a refusal.
  ASSERT_TRUE(builder.append(list, Ref{"src-1", "file-1", "Plan1", 2}, "2024-03-05", 1, std::nullopt, std::nullopt, {}));
  // Each origin differs from the first in one thing: the source, the file, the sheet left out, or
  // another sheet name. Row 3 on its own would be fine.
  for (const Ref& other : {Ref{"src-2", "file-1", "Plan1", 3}, Ref{"src-1", "file-2", "Plan1", 3},
                           Ref{"src-1", "file-1", std::nullopt, 3}, Ref{"src-1", "file-1", "Plan2", 3}}) {
    auto appended = builder.append(list, other, "2024-03-05", 1, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), contracts::ContractError::InvalidContract);
  }
  EXPECT_EQ(list.size(), 1u);
}

// Every entry of every fixture file, as its import hands it over, is the whole record the old
// way builds from the same fields: identifier, shared fields and texts included.
TEST(EntryBuilderTest, FixtureImportsReadBackAsTheWholeRecords) {
  testing::TestContext t;
  struct Case {
    std::string name;
    std::string input;
    std::string format;
    SourceMapping mapping;
    ImportSourceContext source;
  };
  SourceMapping workbook = new_xlsx_mapping("extrato", "data", "valor", "documento");
  workbook.date_format = DateFormat::Excel1900;
  workbook = set_mapping_text(workbook, "historico", "xlsx");
  SourceMapping sales = set_mapping_text(new_csv_mapping("utf-8", U';', "data", "valor", "documento"), "historico", "csv");
  sales.component_columns = {ComponentColumn{"taxa", EntryComponentKind::Fee}};
  sales = set_mapping_text(sales, "historico", "csv");
  ImportSourceContext bank = testing::source_context(SourceRole::Bank);
  bank.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  const std::vector<Case> cases = {
      {"xlsx", text_of_file(std::string(LEDGROVE_TEST_DATA) + "/xlsx/extrato.xlsx"), "xlsx", workbook,
       testing::source_context(SourceRole::Bank)},
      {"csv",
       "data;valor;documento;historico;taxa\n05/03/2024;1.234,56;NF-1;Pagamento  fornecedor \xC3\xA0 vista;1,50\n"
       "29/02/2024;-0,01;;\t;0,10\n31/12/2024;99.999.999,99;\"A\"\"B\";" + std::string(600, 'd') + ";2,00\n"
       "01/03/2024;5,00;NF-9;Pagamento  fornecedor \xC3\xA0 vista;0,50\n",
       "csv", sales, testing::source_context(SourceRole::Sales)},
      {"ofx",
       "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
       "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>BRL\n"
       "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123</BANKACCTFROM>\n<BANKTRANLIST>\n"
       "<STMTTRN><TRNTYPE>CREDIT<DTPOSTED>20240305<TRNAMT>10.50<FITID>F1<MEMO>PIX RECEBIDO</STMTTRN>\n"
       "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240306120000<TRNAMT>-3.00<FITID>F2<NAME>TARIFA</STMTTRN>\n"
       "<STMTTRN><TRNTYPE>CREDIT<DTPOSTED>20240307<TRNAMT>1.00<FITID>F3<MEMO>PIX RECEBIDO</STMTTRN>\n"
       "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n",
       "ofx-sgml", new_ofx_mapping(), bank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = import_file(c.input, c.format, c.mapping, c.source, t.context);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
    // Keeps the comparison from passing on an empty or nearly empty import. The CSV input gives
    // four entries and the OFX input three, and in both the last one repeats an earlier
    // description.
    ASSERT_GE(result->entries.size(), 3u);
    for (const Entry& entry : result->entries) {
      // The entry holds its amount as text, while build_entry takes a number. Rebuilding therefore
      // also tests that parsing and writing an amount lead back to the same text.
      auto cents = contracts::parse_cents(entry.cents);
      ASSERT_TRUE(cents.has_value());
      const auto description = entry.description ? std::optional<std::string_view>(*entry.description) : std::nullopt;
      // The digest is the one the import reported, so the identifiers can match. The description
      // passed here is already folded and cut; the comparison holds because doing that a second
      // time changes nothing.
      auto whole = build_entry(result->input_sha256, c.mapping, c.source, entry.origin, entry.date, *cents,
                               entry.reference, description, entry.components);
      ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(entry, *whole);
    }
    // OFX transactions have identifiers of their own and give one record per entry; the other
    // formats must give none. Checking the sizes first lets the loop below index both lists with
    // i.
    ASSERT_EQ(result->transaction_ids.size(), c.format == "ofx-sgml" ? result->entries.size() : 0u);
    for (std::size_t i = 0; i < result->transaction_ids.size(); ++i) {
      // The two lists run in the same order, and each record repeats the identifier and origin of
      // the entry at its position.
      EXPECT_EQ(result->transaction_ids[i].entry_id, result->entries[i].id);
      EXPECT_EQ(result->transaction_ids[i].origin, result->entries[i].origin);
    }
  }
}

}  // namespace
}  // namespace ledgrove::engine
