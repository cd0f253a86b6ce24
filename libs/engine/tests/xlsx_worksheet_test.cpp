// The workbook reader's data parts: the shared strings, the worksheet's XML and the meaning of
// its rows (header binding and row conversion). Worksheets go through the whole reader inside a
// generated package, so that every count and every code is the one an import really gives.

#include "import/xlsx_worksheet.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "import/xlsx_rows.hpp"
#include "import/xlsx_shared_strings.hpp"
#include "xlsx_fixture.hpp"

namespace ledgrove::engine {
namespace {

using testing::data_row;
using testing::header_row;
using testing::inline_cell;
using testing::kMainNs;
using testing::number_cell;
using testing::row_xml;
using testing::shared_cell;
using testing::sheet_xml;
using testing::sst_xml;
using testing::TestContext;
using testing::WorkbookParts;

// Names for the three severities in the expected tables. There, malformed, cancelled and late
// reads are Unreadable, well-formed content outside what is read is Unsupported, and limits, bad
// string indexes and mapping mismatches are Adjustable.
constexpr auto kUnreadable = ImportSeverity::Unreadable;
constexpr auto kRefused = ImportSeverity::Unsupported;
constexpr auto kAdjustable = ImportSeverity::Adjustable;

// The children go in as they stand, without escaping, so a case can pass broken markup or a bare
// reference straight to the reader under a root in the main namespace.
std::string sst(std::string_view children) {
  return "<sst xmlns=\"" + std::string(kMainNs) + "\">" + std::string(children) + "</sst>";
}

// Opens the element `levels` times and then closes it as often, with no text inside. It aims at
// the depth limit: put inside sst, si, r and rPr, which are four open elements, 61 levels reach 65
// and 60 levels reach 64. Zero levels give an empty string.
std::string nested(std::string_view name, int levels) {
  std::string xml;
  for (int i = 0; i < levels; ++i) xml += "<" + std::string(name) + ">";
  for (int i = 0; i < levels; ++i) xml += "</" + std::string(name) + ">";
  return xml;
}

// ---- Shared strings ------------------------------------------------------------------------

// The block table's strings, one string each, to compare with the list's.
SharedStringList list_of(const SharedStringTable& table) {
  // Goes through size() and the index operator, so a block boundary that lost or shifted a string
  // shows up as a different list.
  SharedStringList list;
  for (std::size_t k = 0; k < table.size(); ++k) list.emplace_back(table[k]);
  return list;
}

// Each call builds its own budget, so the strings counted by one read don't weigh on the next one
// made with the same context. The error is wrapped again because the two results hold different
// value types.
XlsxResult<SharedStringList> strings_of(std::string_view xml, const ImportContext& context) {
  ImportBudget progress(context);
  XlsxResult<SharedStringTable> table = read_shared_strings(xml, progress);
  if (!table) return std::unexpected(table.error());
  return list_of(*table);
}

TEST(XlsxSharedStrings, ReadsPlainAndRichStrings) {
  // Two runs, each with properties ahead of its text. The expected string is "abcd": the run texts
  // are joined in order, and the properties leave nothing behind.
  const std::string rich_run = "<r><rPr><b/><sz val=\"11\"/></rPr><t>ab</t></r><r><rPr><i/></rPr><t>cd</t></r>";
  struct Row {
    std::string name;
    std::string xml;
    SharedStringList table;
  };
  // The expected strings fix how text is decoded. The "\r\n" stays as it is, where XML's own
  // line-end rule would make it "\n". "&#65;" and "&#x41;" both give "A", and U+10FFFF gives its
  // four UTF-8 bytes. Inside CDATA "&amp;" stays five characters. An si without any text still
  // takes a place as an empty string, since cells refer to strings by index.
  const std::vector<Row> rows = {
      {"spaces and line breaks kept", sst("<si><t xml:space=\"preserve\">  a\n b \r\n</t></si>"), {"  a\n b \r\n"}},
      {"runs joined", sst("<si>" + rich_run + "</si>"), {"abcd"}},
      {"empty strings", sst("<si/><si></si><si><t/></si>"), {"", "", ""}},
      {"references", sst("<si><t>&lt;&#65;&#x41;&#x10FFFF;</t></si>"), {"<AA\xF4\x8F\xBF\xBF"}},
      {"CDATA", sst("<si><t><![CDATA[<b>&amp;]]></t></si>"), {"<b>&amp;"}},
      {"an empty table", "<sst/>", {}},
      {"phonetic runs and properties left out",
       sst("<si><t>ab</t><rPh sb=\"0\" eb=\"1\"><t>x<![CDATA[y]]>&amp;</t></rPh><phoneticPr fontId=\"1\"/></si>"
           "<si>" + rich_run + "<rPh sb=\"0\" eb=\"1\"><t>z</t></rPh></si><si><phoneticPr fontId=\"1\"/></si>"),
       {"ab", "abcd", ""}},
      {"no namespace", "<sst><si><t>x</t></si></sst>", {"x"}},
      {"a prefixed root and default-namespace children",
       "<x:sst xmlns:x=\"" + std::string(kMainNs) + "\"><si xmlns=\"" + std::string(kMainNs) +
           "\"><t>y</t></si></x:sst>",
       {"y"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh context per row, so nothing one read changes can reach the next row.
    TestContext test;
    auto table = strings_of(row.xml, test.context);
    // The assertion has to stop the test here: the next line dereferences the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(table.has_value()) << xlsx_error_code(table.error());
    EXPECT_EQ(*table, row.table);
  }
}

TEST(XlsxSharedStrings, EachFaultGivesItsCode) {
  struct Row {
    std::string name;
    std::string xml;
    std::string_view code;
    ImportSeverity severity;
    // Changes the context before the read, for example to lower a limit or to cancel. Left null,
    // the row runs under the context's defaults.
    std::function<void(TestContext&)> limits = nullptr;
  };
  const std::string main = std::string(kMainNs);
  // The limit rows go over by exactly one. The two runs hold 20000 and 12769 bytes, together 32769
  // against 32768, so the limit covers the joined string and not the single run. The reference row
  // adds "&#65;" to 32768 bytes: it decodes to one byte, and that byte is the one too many. The
  // depth row opens sst, si, r and rPr and then 61 more, which makes 65.
  const std::vector<Row> rows = {
      {"an extension list under sst", sst("<si><t>a</t></si><extLst/>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"run properties after the text", sst("<si><r><t>a</t><rPr/></r></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"two texts in a run", sst("<si><r><t>a</t><t>b</t></r></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"a run without text", sst("<si><r><rPr/></r></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"a text beside a run", sst("<si><t>a</t><r><t>b</t></r></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"two plain texts", sst("<si><t>a</t><t>b</t></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"text outside t", sst("<si>a<t>b</t></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"a reference outside t", sst("<si>&amp;<t>b</t></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"an element inside t", sst("<si><t>a<b/></t></si>"), "INVALID_SHARED_STRINGS", kUnreadable},
      {"another root", "<strings/>", "INVALID_SHARED_STRINGS", kUnreadable},
      {"cut short", "<sst><si><t>a</t>", "INVALID_SHARED_STRINGS", kUnreadable},
      {"a phonetic run inside a run", sst("<si><r><t>a</t><rPh sb=\"0\" eb=\"1\"><t>b</t></rPh></r></si>"),
       "UNSUPPORTED_XLSX_TEXT_LAYOUT", kRefused},
      {"phonetic properties inside run properties", sst("<si><r><rPr><phoneticPr/></rPr><t>a</t></r></si>"),
       "UNSUPPORTED_XLSX_TEXT_LAYOUT", kRefused},
      {"an undeclared entity in a phonetic run", sst("<si><t>a</t><rPh><t>&nbsp;</t></rPh></si>"),
       "XML_ENTITY_FORBIDDEN", kUnreadable},
      {"phonetic properties", sst("<si><t>a</t></si><phoneticPr fontId=\"1\"/>"), "UNSUPPORTED_XLSX_TEXT_LAYOUT",
       kRefused},
      {"the strict namespace", "<sst xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"/>",
       "UNSUPPORTED_XLSX_NAMESPACE", kRefused},
      {"a bare child under a prefixed root", "<x:sst xmlns:x=\"" + main + "\"><si/></x:sst>",
       "UNSUPPORTED_XLSX_NAMESPACE", kRefused},
      {"an undeclared entity", sst("<si><t>a&nbsp;b</t></si>"), "XML_ENTITY_FORBIDDEN", kUnreadable},
      {"a reference to U+FFFE", sst("<si><t>&#xFFFE;</t></si>"), "XML_ENTITY_FORBIDDEN", kUnreadable},
      {"a signed reference", sst("<si><t>&#+65;</t></si>"), "XML_ENTITY_FORBIDDEN", kUnreadable},
      {"a document type", "<!DOCTYPE sst><sst/>", "XML_DOCTYPE_FORBIDDEN", kUnreadable},
      {"65 open elements", sst("<si><r><rPr>" + nested("b", 61) + "</rPr><t>a</t></r></si>"), "XML_DEPTH_LIMIT",
       kAdjustable},
      {"more strings than the limit", sst("<si/><si><t>a</t></si><si/>"), "SHARED_STRING_LIMIT", kAdjustable,
       [](TestContext& c) { c.context.max_shared_strings = 2; }},
      {"a text over the limit", sst("<si><t>" + std::string(32769, 'a') + "</t></si>"), "CELL_TEXT_LIMIT", kAdjustable},
      {"runs over the limit together",
       sst("<si><r><t>" + std::string(20000, 'a') + "</t></r><r><t>" + std::string(12769, 'b') + "</t></r></si>"),
       "CELL_TEXT_LIMIT", kAdjustable},
      {"CDATA over the limit", sst("<si><t>" + std::string(32768, 'a') + "<![CDATA[b]]></t></si>"), "CELL_TEXT_LIMIT",
       kAdjustable},
      {"a reference over the limit", sst("<si><t>" + std::string(32768, 'a') + "&#65;</t></si>"), "CELL_TEXT_LIMIT",
       kAdjustable},
      {"cancelled", sst("<si/>"), "CANCELLED", kUnreadable, [](TestContext& c) { c.cancel(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext test;
    // Must come before strings_of, which builds its budget from the context and starts reading at
    // once. The test on the function matters because calling an empty std::function throws.
    if (row.limits) row.limits(test);
    auto table = strings_of(row.xml, test.context);
    // Guards the two lines below: error() may be asked for only when the result holds no value.
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(xlsx_error_code(table.error()), row.code);
    EXPECT_EQ(xlsx_error_severity(table.error()), row.severity);
  }
}

// The accepting side of the limit rows above: a count, a length or a depth equal to its limit
// still passes. A comparison changed from "greater" to "greater or equal" fails here, while the
// table of faults would not notice it.
TEST(XlsxSharedStrings, LimitsAreInclusive) {
  TestContext test;
  test.context.max_shared_strings = 3;
  // Three strings under a limit of three, where empty ones count like the others, and a last text
  // of exactly 32768 bytes.
  EXPECT_TRUE(strings_of(sst("<si/><si/><si><t>" + std::string(32768, 'a') + "</t></si>"), test.context).has_value());
  // Four elements around 60 nested ones make 64 open at once, one fewer than the row that is
  // refused.
  EXPECT_TRUE(strings_of(sst("<si><r><rPr>" + nested("b", 60) + "</rPr><t>a</t></r></si>"), test.context).has_value());
}

// ---- Stop requests while a part is read ----------------------------------------------------

// A clock that counts its readings and reads "late" from reading number late_from on.
std::uint64_t clock_reads = 0;
// Kept at namespace scope because the clock is set as a plain function without arguments and has
// nowhere else to keep state. A test using this clock has to set late_from and put clock_reads
// back to zero before a read, or the readings of an earlier read count towards the new one.
std::uint64_t late_from = 0;
MonotonicInstant counting_now() noexcept {
  // Counting comes before the comparison, so the first reading is number 1. With late_from 3 the
  // readings give 0, 0, 100, 100 and so on; with late_from 1 the very first one is late.
  ++clock_reads;
  return MonotonicInstant(std::chrono::seconds(clock_reads >= late_from ? 100 : 0));
}

// Checks that the deadline is looked at inside a part and not just at its start. The clock turns
// late at reading 1, 3 or 40, and the read must end with the deadline error in all three cases.
TEST(XlsxSharedStrings, ADeadlinePassingInsideThePartEndsItsRead) {
  std::string strings;
  // The part has to be long enough for the reader to consult the clock at least 40 times. With
  // fewer readings the last case would never turn late, the read would succeed and the assertion
  // below would fail.
  for (int i = 0; i < 2000; ++i) strings += "<si><t>s" + std::to_string(i) + "</t></si>";
  for (std::uint64_t late : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{40}}) {
    SCOPED_TRACE(late);
    TestContext test;
    clock_reads = 0;
    late_from = late;
    test.context.clock = &counting_now;
    // The deadline of 50 seconds lies between the clock's two answers, 0 and 100, so the jump from
    // one to the other is what passes it.
    test.context.deadline = MonotonicInstant(std::chrono::seconds(50));
    // Built here and not through strings_of, because the count of completed strings is examined
    // after the failure.
    ImportBudget progress(test.context);
    auto table = read_shared_strings(sst(strings), progress);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), XlsxError::limit(ImportLimitKind::DeadlineExceeded));
    // Fewer than all 2000 strings were completed, so the read stopped on its way and did not find
    // out about the deadline at the end.
    EXPECT_LT(progress.shared_strings, 2000u);
  }
  // Never late: the whole part.
  TestContext test;
  clock_reads = 0;
  // A reading number that the count won't reach, so the same clock and the same deadline let the
  // whole part through. This shows that the failures above come from the late clock and not from
  // the set-up.
  late_from = std::numeric_limits<std::uint64_t>::max();
  test.context.clock = &counting_now;
  test.context.deadline = MonotonicInstant(std::chrono::seconds(50));
  auto table = strings_of(sst(strings), test.context);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->size(), 2000u);
}

// ---- The block table against the list it replaces --------------------------------------------

// A feed handing the part over in chunks of `chunk` bytes, then finishing the reader.
XmlFeed chunk_feed(std::string_view part, std::size_t chunk, std::size_t& at) {
  // Each call hands over one piece, and the call after the last piece finishes the reader. A part
  // of 10 bytes in chunks of 4 goes over as 4, 4 and 2, and the fourth call finishes; an empty
  // part finishes on the first call. The feed keeps a view of the part and a reference to `at`, so
  // both must outlive it. A chunk of zero would never advance.
  return [part, chunk, &at](XmlReader& reader) -> XlsxStatus {
    if (at >= part.size()) {
      reader.finish();
      return {};
    }
    const std::string_view piece = part.substr(at, chunk);
    // Adds the size of the piece and not of the chunk: substr shortens the last piece, and this
    // way `at` ends exactly at the part's length.
    at += piece.size();
    // A refused piece ends the feed with the invalid-XML error, which the code driving the feed
    // receives as this status.
    if (!reader.feed(piece)) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidXml));
    return {};
  };
}

// Both tables read from the whole part and from chunks of it: the same strings, or the same
// error, and the same count of completed strings.
void expect_table_as_list(std::string_view xml, const ImportContext& context, std::size_t chunk) {
  // A counting clock starts each read from its first reading.
  clock_reads = 0;
  // The list read from the whole part is the yardstick. The three reads that follow, the table
  // whole, the table in chunks and the list in chunks, are measured against it, each with its own
  // budget so that the counts don't add up.
  ImportBudget list_progress(context);
  const XlsxResult<SharedStringList> list = read_shared_string_list(xml, list_progress);
  // The assertion inside leaves only this lambda, so when one comparison fails the later reads
  // still run and show whether the whole or the chunked read is the one that differs.
  const auto expect_same = [&](const XlsxResult<SharedStringTable>& table, const ImportBudget& progress) {
    ASSERT_EQ(table.has_value(), list.has_value());
    if (list) {
      EXPECT_EQ(list_of(*table), *list);
    } else {
      EXPECT_EQ(table.error(), list.error());
    }
    // Compared after failures too: both readers must have completed the same number of strings
    // when they stopped, so an equal error reached at a different place still counts as a
    // difference.
    EXPECT_EQ(progress.shared_strings, list_progress.shared_strings);
  };
  // Reset before each read so that the late reading falls at the same number in all of them. With
  // late_from 3, each read sees its own third reading late.
  clock_reads = 0;
  ImportBudget whole_progress(context);
  expect_same(read_shared_strings(xml, whole_progress), whole_progress);
  std::size_t at = 0;
  const XmlFeed feed = chunk_feed(xml, chunk, at);
  clock_reads = 0;
  ImportBudget fed_progress(context);
  expect_same(read_shared_strings(feed, xml.size(), fed_progress), fed_progress);
  // The list fed in chunks answers as it does whole.
  at = 0;
  clock_reads = 0;
  ImportBudget fed_list_progress(context);
  const XlsxResult<SharedStringList> fed_list = read_shared_string_list(feed, xml.size(), fed_list_progress);
  // Checked with an assertion because the block below dereferences the chunked list, which is
  // allowed only if it succeeded as the whole one did.
  ASSERT_EQ(fed_list.has_value(), list.has_value());
  if (list) {
    EXPECT_EQ(*fed_list, *list);
  }
}

// Makes the source text of one string. The two lists never put "]" and ">" together: the first has
// just "]", the second just ">". As a string draws from a single list, "]]>" can't arise in it,
// and the text can go inside CDATA without ending it early. The letters of two and four bytes and
// the references give chunk borders something to cut through.
std::string generated_string(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "a", "NF-10", " ", "\n", "\xC3\xA7", "\xF0\x9F\x98\x80", "&amp;", "&#65;", "&#x10FFFF;", "&lt;", "]", "\t",
  };
  // Printable ASCII without references: the strings the reader hands over whole.
  static const std::vector<std::string> plain_pieces = {"a", "NF-10", " ", "Z", "7", "x.y", "(1)", ">"};
  // An even choice from 0 to n - 1. n must be at least 1, since n - 1 would wrap round at zero.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string>& from = pick(2) == 0 ? plain_pieces : pieces;
  std::string text;
  // One string in 60 aims at 16000 to 35999 bytes, which reaches past the text limit of 32768; the
  // others aim at 0 to 39. The loop below adds whole pieces until the length is reached, so a text
  // can end up to nine bytes beyond it, the longest piece being the ten bytes of "&#x10FFFF;". A
  // length of zero gives an empty string.
  const std::size_t length = pick(60) == 0 ? 16000 + pick(20000) : pick(40);
  while (text.size() < length) text += from[pick(from.size())];
  return text;
}

// A table part of plain, empty, rich, phonetic and CDATA strings, sometimes damaged.
std::string generated_table(std::mt19937& random) {
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::string children;
  // One part in six has no strings at all, beside those where the second draw gives zero. The rest
  // have up to 199.
  const std::size_t count = pick(6) == 0 ? 0 : pick(200);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string text = generated_string(random);
    // Five draws in nine fall to the default, a plain text with its spaces kept. The four special
    // forms get one draw in nine each.
    switch (pick(9)) {
      case 0:
        children += pick(2) == 0 ? "<si/>" : "<si><t/></si>";
        break;
      case 1:
        // Two runs, so the value is the decoded text followed by " x", and the table has to join a
        // string that arrives in pieces.
        children += "<si><r><rPr><b/></rPr><t>" + text + "</t></r><r><t xml:space=\"preserve\"> x</t></r></si>";
        break;
      case 2:
        // The "y" of the phonetic run must not reach the value, which is the decoded text alone.
        children += "<si><t>" + text + "</t><rPh sb=\"0\" eb=\"1\"><t>y</t></rPh><phoneticPr fontId=\"1\"/></si>";
        break;
      case 3:
        // The same text twice, first taken literally and then decoded. For the text "&amp;" the
        // value is "&amp;&".
        children += "<si><t><![CDATA[" + text + "]]>" + text + "</t></si>";
        break;
      default:
        children += "<si><t xml:space=\"preserve\">" + text + "</t></si>";
        break;
    }
  }
  std::string xml = sst(children);
  // About one part in three is damaged. The check for an empty part protects pick, which can't
  // choose among zero positions.
  if (pick(3) == 0 && !xml.empty()) {
    static const std::vector<std::string> bad = {"<", "&", "\x01", "\xFF", "</t>", "<si>", "<r>", "]]>", "&bad;", ""};
    // Any byte position will do, so the damage can land inside a tag, a reference or a letter of
    // several bytes as well as between elements.
    const std::size_t at = pick(xml.size());
    xml.insert(at, bad[pick(bad.size())]);
    // Cuts back to the insertion point, which drops the damage just put in along with everything
    // after it. What remains is a part that breaks off, and with a position of zero it is empty.
    if (pick(3) == 0) xml.resize(at);
  }
  return xml;
}

TEST(XlsxSharedStrings, TheBlockTableHoldsWhatTheListHolds) {
  // Every table of the tests above, whole and in chunks.
  const std::vector<std::string> fixtures = {
      sst("<si><t xml:space=\"preserve\">  a\n b \r\n</t></si>"),
      sst("<si><r><rPr><b/></rPr><t>ab</t></r><r><t>cd</t></r></si><si/><si></si><si><t/></si>"),
      sst("<si><t>&lt;&#65;&#x41;&#x10FFFF;</t></si><si><t><![CDATA[<b>&amp;]]></t></si>"),
      "<sst/>",
      "<sst><si><t>x</t></si></sst>",
      sst("<si><t>ab</t><rPh sb=\"0\" eb=\"1\"><t>x</t></rPh><phoneticPr fontId=\"1\"/></si>"),
      sst("<si><t>a</t><t>b</t></si>"),
      sst("<si><r><t>a</t><rPh sb=\"0\" eb=\"1\"><t>b</t></rPh></r></si>"),
      sst("<si><t>a&nbsp;b</t></si>"),
      "<!DOCTYPE sst><sst/>",
      "<sst><si><t>a</t>",
      sst("<si><t>" + std::string(32769, 'a') + "</t></si>"),
      sst("<si><r><rPr>" + nested("b", 61) + "</rPr><t>a</t></r></si>"),
  };
  for (const std::string& xml : fixtures) {
    // Some fixtures run past 32 KB, so the trace shows the first 80 bytes, enough to recognise
    // them.
    SCOPED_TRACE(xml.substr(0, 80));
    // Small parts go over byte by byte, which puts a chunk border inside every tag and every
    // reference. Parts of 4000 bytes or more use 61 bytes to keep the number of feeds down. The
    // second size, 7168 bytes, takes a small part in one piece and a long one in several.
    for (const std::size_t chunk : {xml.size() < 4000 ? std::size_t{1} : std::size_t{61}, std::size_t{7} << 10}) {
      TestContext test;
      expect_table_as_list(xml, test.context, chunk);
    }
  }
  // The fixed seed makes a run repeatable with the same library. The engine's numbers are set by
  // the C++ standard but the distributions' are not, so another standard library may generate
  // other parts.
  std::mt19937 random(20261216);
  std::size_t failed = 0;
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::string xml = generated_table(random);
    TestContext test;
    // The number of the round picks which limit is changed, so a failing n in the trace tells the
    // set-up. Five rounds in seven change something and the last two run under the defaults.
    switch (n % 7) {
      case 0:
        // The draw reaches to 300 while a part holds at most 199 generated strings, so the limit
        // bites in some rounds and leaves others alone.
        test.context.max_shared_strings = std::uniform_int_distribution<std::uint64_t>(0, 300)(random);
        break;
      case 1:
        // Most strings are under 50 bytes of source, so a limit drawn from 0 to 400 refuses some
        // parts early, some at a longer string and some not at all.
        test.context.max_cell_text_bytes = std::uniform_int_distribution<std::uint64_t>(0, 400)(random);
        break;
      case 2:
        // Holds for n = 30, 65, 100, 135 and 170. A cancelled read fails for any content, so just
        // these few rounds are spent on it.
        if (n % 5 == 0) test.cancel();
        break;
      case 3:
        // A plain string opens three elements (sst, si, t), and a run with bold properties reaches
        // five (sst, si, r, rPr, b). Limits from 0 to 4 therefore fall on both sides of what a
        // part needs.
        test.context.max_xml_depth = std::uniform_int_distribution<std::uint64_t>(0, 4)(random);
        break;
      case 4:
        // Late after a few clock readings: the reads poll alike, or they end at different places.
        late_from = std::uniform_int_distribution<std::uint64_t>(1, 4)(random);
        test.context.clock = &counting_now;
        // Half-way between the clock's two answers, as in the deadline test, so the drawn reading
        // alone decides where the read ends.
        test.context.deadline = MonotonicInstant(std::chrono::seconds(50));
        break;
      default:
        break;
    }
    // The smallest chunk is 16 bytes; the one-byte chunks are covered by the fixtures above.
    const std::size_t chunk = std::uniform_int_distribution<std::size_t>(16, 5000)(random);
    expect_table_as_list(xml, test.context, chunk);
    ImportBudget progress(test.context);
    // The comparison returns nothing, so one more read tells whether this round was a failure. The
    // tally has to stay between 41 and 159 of 200, which guards against a generator that makes
    // almost only good or almost only bad parts and so compares just one kind of answer.
    if (!read_shared_string_list(xml, progress)) ++failed;
    // A failed assertion in a called function returns from that function alone. Without this check
    // the loop would go on and bury the first difference under later ones.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Both kinds of answer were compared, many times each.
  EXPECT_GT(failed, 40u);
  EXPECT_LT(failed, 160u);
}

// ---- The worksheet through the whole reader --------------------------------------------------

struct SheetInput {
  // The complete worksheet XML, passed on unchanged. The tables below fill this struct by
  // position, so a new field belongs at the end or the later values land in the wrong places.
  std::string sheet;
  // Empty means that no table is given to the package builder. The case of an index without a
  // table rests on this default.
  std::optional<std::string> shared_strings = std::nullopt;
  SourceMapping mapping = testing::default_mapping();
  std::function<void(TestContext&)> limits = nullptr;
  // The fee cases replace this with Sales; the other cases keep Erp.
  contracts::SourceRole role = contracts::SourceRole::Erp;
};

// Packs the sheet into a workbook and sends it through the whole reader. A refused file is still a
// result: its code stands in the outcome, where the callers look for it.
ImportOutcome import_sheet(const SheetInput& input) {
  WorkbookParts parts;
  parts.sheet = input.sheet;
  parts.shared_strings = input.shared_strings;
  TestContext test;
  if (input.limits) input.limits(test);
  auto result = testing::read_workbook_source(testing::workbook_bytes(parts), input.mapping, test.context,
                                              testing::source_context(input.role));
  // An expectation and not an assertion, because gtest's assertions need a function that returns
  // void. Without a result the failure is recorded here and an empty outcome goes back, so the
  // caller's checks can still run.
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : ImportOutcome{};
}

// The default header, then the given data rows.
std::string sheet_with(std::string_view data_rows) { return sheet_xml(header_row() + std::string(data_rows)); }
// Row 2, directly under the default header. The cell helpers below have "A2" and "C2" fixed in
// them, so they fit just this row; a cell for another row has to be written out.
std::string one_row(std::string_view cells) { return sheet_with(row_xml(2, cells)); }
std::string date_cell(std::string_view date = "2024-03-05") { return inline_cell("A2", date); }
std::string doc_cell(std::string_view doc = "NF-1") { return inline_cell("C2", doc); }

struct CodeCase {
  std::string name;
  SheetInput input;
  // A view, because the tables fill it from string literals, which live as long as the program.
  std::string_view code;
  ImportSeverity severity;
};

// A cell start as one text: the code of its failure, or its column and type.
std::string cell_start_text(const XlsxResult<WorksheetCell>& cell) {
  // Turning the whole answer into text lets one comparison cover every field and shows both sides
  // in the failure message. For a failure the code alone is kept.
  if (!cell) return "error " + std::string(to_text(cell.error().code));
  // The text stands in brackets so that an empty one or a trailing space can be seen, and the type
  // is printed as its number.
  return "cell " + cell->column + " " + std::to_string(static_cast<int>(cell->type)) + " [" + cell->text + "]" +
         (cell->shared ? " shared" : "") + (cell->has_formula ? " f" : "") + (cell->has_value ? " v" : "") +
         (cell->has_inline_string ? " is" : "");
}

// The cell start read into a cell left over from another cell, as the reader reuses its own.
std::string cell_start_into_text(std::string_view area, std::uint32_t row, bool plain) {
  WorksheetCell cell;
  // Each field gets a value that a new cell would not have. If the reader leaves one untouched,
  // "ZZZ", "left over" or one of the flags appears in the text and the comparison with a fresh
  // cell fails.
  cell.column = "ZZZ";
  cell.text = "left over";
  cell.shared = std::string_view("shared");
  cell.type = CellType::Unsupported;
  cell.has_formula = cell.has_value = cell.has_inline_string = true;
  const XlsxStatus read = read_cell_start_into(cell, area, row, plain);
  // The reader returns a bare status and fills the cell through the parameter. Wrapping the error
  // gives it the form cell_start_text takes, so failures compare like those of read_cell_start.
  if (!read) return cell_start_text(std::unexpected(read.error()));
  return cell_start_text(cell);
}

// The walk over the attributes of a plain cell against the general cursor it stands in for:
// the same answer on generated attribute areas of the plain form, with names repeated before,
// between and after the reference and the type, more names than the walk keeps, and references
// and types of every kind.
TEST(XlsxWorksheet, PlainCellStartGivesTheAnswerOfTheCursor) {
  // "r" and "t" are the two that matter. "rr" and "tt" begin with the same letters and catch a
  // walk that compares just the first one.
  const std::vector<std::string> names = {"r", "t", "s", "x", "rr", "tt", "spans", "cm", "vm", "ph"};
  // References good and bad, and types known and unknown. "A4294967298" is 2^32 + 2, which an
  // unchecked 32-bit number would turn into row 2. "A02" and "A000000000002" put zeros before the
  // digit, and the long run of nines goes beyond 64 bits as well.
  const std::vector<std::string> values = {"A1", "B2",   "a2",        "A0",  "A02", "AB12", "1", "",
                                           "s",  "n",    "inlineStr", "str", "d",   "e",    "b", "A4294967298",
                                           "Z2", "XFD2", "2A",        "A-2", "A 2", "t",
                                           "A000000000002", "A99999999999999999999992"};
  std::mt19937 random(20261216);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t failures = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string area;
    // One area in four has up to 23 attributes, to go beyond what the walk keeps; the others have
    // at most four, like common cells.
    const std::size_t count = pick(4) == 0 ? pick(24) : pick(5);
    for (std::size_t k = 0; k < count; ++k) {
      // Mostly distinct names, so that long walks reach the end; repeats now and then.
      const std::string name =
          pick(6) == 0 ? names[pick(names.size())] : names[pick(names.size())] + std::string(k, 'a');
      area += " " + name + "=\"" + values[pick(values.size())] + "\"";
    }
    // A third of the areas belong to row 12, so a reference with two digits, such as "AB12" from
    // the list, is sometimes the right one.
    const std::uint32_t row = pick(3) == 0 ? 12 : 2;
    // Mostly a good reference somewhere among them.
    if (pick(10) < 7) {
      std::size_t at = 0;
      // Steps over one attribute at a time: to its opening quote, to its closing quote and one
      // past that. For ' s="1" t="n"' one step gives position 6, right before ' t'. No value
      // contains a quote, and there are at most `count` steps, so both searches find what they
      // look for.
      for (std::size_t skip = pick(count + 1); skip > 0; --skip) at = area.find('"', area.find('"', at) + 1) + 1;
      area.insert(at, " r=\"" + std::string(pick(2) == 0 ? "B" : "AB") + std::to_string(row) + "\"");
    }
    // The answer of the general cursor, with the plain walk turned off. The three lines below hold
    // the plain walk and both reads into a used cell against it.
    const std::string general = cell_start_text(read_cell_start(area, row, false));
    ASSERT_EQ(cell_start_text(read_cell_start(area, row, true)), general) << area;
    ASSERT_EQ(cell_start_into_text(area, row, true), general) << area;
    ASSERT_EQ(cell_start_into_text(area, row, false), general) << area;
    if (general.starts_with("error")) ++failures;
  }
  EXPECT_GT(failures, 2000u);
  // With the bound above it, at least a tenth of the 20000 areas must fail and at least a tenth
  // must succeed. Otherwise the equality would have been shown for one kind of answer only.
  EXPECT_LT(failures, 18000u);
}

// The row number read the way it was before its shortcut for a leading ' r="digits"': the
// lookup of "r" through the general attribute walk, then the number.
std::string reference_row_number(std::string_view area, std::uint32_t last) {
  // Three outcomes are told apart: the walk over the attributes failed, there is no "r", or "r"
  // has a value.
  auto reference = read_xml_attribute(area, "r");
  if (!reference) return "error " + std::string(to_text(reference.error().code));
  // A row without a number follows the last one. After 4294967295 there is no next number in 32
  // bits, so that is an error and not a wrap to zero.
  if (!*reference) return last == std::numeric_limits<std::uint32_t>::max() ? "error row" : std::to_string(last + 1);
  std::string_view digits = **reference;
  // Takes off a single sign, because from_chars accepts none. "+2" becomes "2", while "++2" leaves
  // "+2" and is refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Refuses an empty text, a number beyond 32 bits, anything after the digits and a number not
  // above the last one. The last condition keeps rows strictly rising and also refuses row 0,
  // since `last` is never below 0. "02" passes as 2.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos || number <= last) {
    return "error row";
  }
  return std::to_string(number);
}

TEST(XlsxWorksheet, RowNumberGivesTheAnswerOfTheGeneralLookup) {
  // Values around the edges of the number: signs, spaces, zeros, the largest 32-bit number and the
  // one after it. "&#50;" is a digit 2 written as a reference, and the value with a quote in it
  // ends the attribute early.
  const std::vector<std::string> values = {"2", "+2", "++2", "+",  "",       "02",    "4294967295", "4294967296", "1",
                                           "0", "2 ", " 2",  "-2", "2&amp;", "&#50;", "9\"",        "\xC3\xA9"};
  // What follows the value: nothing, another attribute, a second "r", or text that makes the area
  // malformed. A shortcut that stops after the first digits must still give the error that the
  // general walk finds further on.
  const std::vector<std::string> tails = {"", " spans=\"1:4\"", " r=\"3\"", "x", " r", "=\"1\"", " s='1'"};
  std::size_t compared = 0;
  for (const std::string& value : values) {
    for (const std::string& tail : tails) {
      // Just the first lead has the exact form ' r="'. The others differ by a second space, spaces
      // round the equals sign, an attribute before it, no space at all or a single quote, and the
      // shortcut must not change the answer for them.
      for (const std::string_view lead : {" r=\"", "  r=\"", " r = \"", " s=\"1\" r=\"", "r=\"", " r='"}) {
        // Closes the value with the kind of quote that opened it, so that the lead with a single
        // quote still makes a complete attribute.
        const std::string area = std::string(lead) + value + (lead.ends_with('\'') ? "'" : "\"") + tail;
        // The last row number before this one, from the start of the sheet up to the largest. With
        // 4294967294 just one number is left, and with 4294967295 none is.
        for (const std::uint32_t last : {0u, 1u, 2u, 4294967294u, 4294967295u}) {
          const auto got = read_row_number(area, last);
          // The reference function writes a refused number as "error row". The same wording is
          // used here for InvalidXlsxRow, and other failures keep their code, so the two texts can
          // be compared directly.
          const std::string text = got ? std::to_string(*got)
                                   : got.error().code == ImportCode::InvalidXlsxRow
                                       ? "error row"
                                       : "error " + std::string(to_text(got.error().code));
          ASSERT_EQ(text, reference_row_number(area, last)) << area << " after " << last;
          ++compared;
        }
      }
    }
  }
  // 17 values, 7 tails, 6 leads and 5 last numbers make 3570 comparisons. The bound notices when a
  // list is cut down or a loop is skipped.
  EXPECT_GT(compared, 3000u);
}

// The plain text append against the general one on plain runs: the same limit, poll and bytes.
TEST(XlsxWorksheet, PlainTextAppendGivesTheAnswerOfTheGeneralOne) {
  for (const std::string_view start : {std::string_view(""), std::string_view("12"), std::string_view("xxxxxxxx")}) {
    // Plain runs have neither references nor markup. "a]b" is among them because "]" is the
    // character that begins "]]>" and a fast path might treat it apart.
    for (const std::string_view raw : {std::string_view(""), std::string_view("1"), std::string_view("45353"),
                                       std::string_view("a]b"), std::string_view("-12.50")}) {
      // The longest start has 8 bytes and the longest addition 6, together 14. Limits from 0 to 15
      // therefore run from below to above the total for each pair, with the exact fit among them.
      for (std::uint64_t limit = 0; limit < 16; ++limit) {
        for (const bool stop : {false, true}) {
          XmlTextBudget budget;
          budget.max_cell_text_bytes = limit;
          // A poll that asks to stop at once. Combined with a limit that is also exceeded, it
          // shows which of the two errors comes first, and both functions must agree on that.
          if (stop) budget.poll = [] { return std::optional<XmlStop>(XmlStop::Cancelled); };
          // Each function gets its own copy of the start, since appending changes the string.
          std::string general(start);
          std::string plain(start);
          const XmlStep expected = append_xml_text(general, raw, budget);
          const XmlStep got = append_plain_xml_text(plain, raw, budget);
          ASSERT_EQ(got.has_value(), expected.has_value()) << start << "|" << raw << "|" << limit;
          if (!expected) {
            ASSERT_EQ(got.error(), expected.error());
          }
          // Compared after a failure as well: both must leave the same bytes behind when they
          // stop.
          ASSERT_EQ(plain, general);
        }
      }
    }
  }
}

TEST(XlsxWorksheet, EachFaultGivesItsCode) {
  // A row that reads without trouble. Put before or after the fault, it shows that a good row
  // doesn't save the file.
  const std::string good = data_row(2, "2024-03-05", "1", "NF-1");
  // The limit rows fail on the first item too many. With two rows allowed, the empty third row is
  // refused, so rows without cells count. With six cells allowed, the empty cell A3 is refused.
  // The depth row has worksheet and extLst round 63 elements, 65 in all. The text limit covers a
  // formula as well, and CDATA adds to the text before it: 32768 bytes and one more.
  const std::vector<CodeCase> rows = {
      {"non-blank text between cells",
       {one_row(date_cell() + "x" + number_cell("B2", "1") + doc_cell())},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"a reference between cells",
       {one_row(date_cell() + "&#32;" + number_cell("B2", "1") + doc_cell())},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"CDATA in a row",
       {one_row("<![CDATA[ ]]>" + date_cell() + number_cell("B2", "1") + doc_cell())},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"two values",
       {one_row(date_cell() + "<c r=\"B2\"><v>1</v><v>2</v></c>" + doc_cell())},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"a value in an inline string",
       {one_row("<c r=\"A2\" t=\"inlineStr\"><v>1</v></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"an inline string in a number cell",
       {one_row("<c r=\"B2\"><is><t>1</t></is></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"a direct text then a run",
       {one_row("<c r=\"A2\" t=\"inlineStr\"><is><t>a</t><r><t>b</t></r></is></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"a run without text",
       {one_row("<c r=\"A2\" t=\"inlineStr\"><is><r><rPr/></r></is></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"a run with two texts",
       {one_row("<c r=\"A2\" t=\"inlineStr\"><is><r><t>a</t><t>b</t></r></is></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"an element inside a value", {one_row("<c r=\"B2\"><v>1<b/></v></c>")}, "INVALID_XLSX_XML", kUnreadable},
      {"an unknown element in sheetData", {sheet_with("<foo/>" + good)}, "INVALID_XLSX_XML", kUnreadable},
      {"a cell outside a row", {sheet_xml("<c r=\"A1\"/>")}, "INVALID_XLSX_XML", kUnreadable},
      {"two sheetData", {"<worksheet><sheetData/><sheetData/></worksheet>"}, "INVALID_XLSX_XML", kUnreadable},
      {"another root", {"<sheet><sheetData/></sheet>"}, "INVALID_XLSX_XML", kUnreadable},
      {"cut short", {"<worksheet><sheetData><row r=\"1\">"}, "INVALID_XLSX_XML", kUnreadable},
      {"a repeated attribute before the type",
       {one_row("<c r=\"B2\" r=\"B2\" t=\"n\"><v>1</v></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"an attribute with an unknown entity",
       {one_row("<c r=\"B2\" t=\"&nbsp;\"><v>1</v></c>")},
       "INVALID_XLSX_XML",
       kUnreadable},
      {"a document type", {"<!DOCTYPE worksheet><worksheet/>"}, "XML_DOCTYPE_FORBIDDEN", kUnreadable},
      {"an undeclared entity in a value",
       {one_row("<c r=\"B2\"><v>1&nbsp;</v></c>")},
       "XML_ENTITY_FORBIDDEN",
       kUnreadable},
      {"an undeclared entity outside sheetData",
       {"<worksheet><headerFooter><oddHeader>&nbsp;</oddHeader></headerFooter><sheetData/></worksheet>"},
       "XML_ENTITY_FORBIDDEN",
       kUnreadable},
      {"an extension of another namespace",
       {"<worksheet xmlns=\"" + std::string(kMainNs) + "\"><sheetData/><x14:ext xmlns:x14=\"urn:other\"/></worksheet>"},
       "UNSUPPORTED_XLSX_NAMESPACE",
       kRefused},
      {"a bare element under a main root",
       {"<x:worksheet xmlns:x=\"" + std::string(kMainNs) + "\"><sheetData/></x:worksheet>"},
       "UNSUPPORTED_XLSX_NAMESPACE",
       kRefused},
      {"an undeclared prefix", {"<worksheet><p:sheetData/></worksheet>"}, "UNSUPPORTED_XLSX_NAMESPACE", kRefused},
      {"a phonetic run",
       {one_row("<c r=\"A2\" t=\"inlineStr\"><is><t>a</t><rPh><t>b</t></rPh></is></c>")},
       "UNSUPPORTED_XLSX_TEXT_LAYOUT",
       kRefused},
      {"phonetic properties outside sheetData",
       {"<worksheet><sheetData/><phoneticPr/></worksheet>"},
       "UNSUPPORTED_XLSX_TEXT_LAYOUT",
       kRefused},
      {"a boolean cell in a mapped column",
       {one_row("<c r=\"C2\" t=\"b\"><v>1</v></c>")},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       kRefused},
      {"an error cell", {one_row("<c r=\"B2\" t=\"e\"><v>#N/A</v></c>")}, "UNSUPPORTED_XLSX_CELL_TYPE", kRefused},
      {"a cell type in another case",
       {one_row("<c r=\"B2\" t=\"N\"><v>1</v></c>")},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       kRefused},
      {"a cell of another row", {sheet_with(row_xml(3, number_cell("B2", "1")))}, "INVALID_XLSX_CELL", kUnreadable},
      {"a reference without letters", {one_row(number_cell("2", "1"))}, "INVALID_XLSX_CELL", kUnreadable},
      {"a reference without digits", {one_row(number_cell("B", "1"))}, "INVALID_XLSX_CELL", kUnreadable},
      {"row zero", {sheet_xml("<row r=\"1\"><c r=\"A0\"/></row>")}, "INVALID_XLSX_CELL", kUnreadable},
      {"dollar signs", {one_row(number_cell("$B$2", "1"))}, "INVALID_XLSX_CELL", kUnreadable},
      {"no reference", {one_row("<c><v>1</v></c>")}, "INVALID_XLSX_CELL", kUnreadable},
      {"a repeated row number", {sheet_with(good + good)}, "INVALID_XLSX_ROW", kUnreadable},
      {"a row number going back",
       {sheet_with(data_row(6, "2024-03-05", "1", "x") + "<row r=\"5\"/>")},
       "INVALID_XLSX_ROW",
       kUnreadable},
      {"a negative row number", {sheet_xml("<row r=\"-1\"/>")}, "INVALID_XLSX_ROW", kUnreadable},
      {"an empty row number", {sheet_xml("<row r=\"\"/>")}, "INVALID_XLSX_ROW", kUnreadable},
      {"a lone sign", {sheet_xml("<row r=\"+\"/>")}, "INVALID_XLSX_ROW", kUnreadable},
      {"row 0", {sheet_xml("<row r=\"0\"/>")}, "INVALID_XLSX_ROW", kUnreadable},
      {"a row number beyond 32 bits", {sheet_xml("<row r=\"4294967296\"/>")}, "INVALID_XLSX_ROW", kUnreadable},
      {"no number after the last one", {sheet_xml("<row r=\"4294967295\"/><row/>")}, "INVALID_XLSX_ROW", kUnreadable},
      {"a repeated cell out of order",
       {one_row(number_cell("B2", "1") + date_cell() + number_cell("B2", "2"))},
       "DUPLICATE_XLSX_CELL",
       kUnreadable},
      {"a repeated cell in order", {one_row(date_cell() + date_cell())}, "DUPLICATE_XLSX_CELL", kUnreadable},
      {"a shared-string index with a space",
       {one_row("<c r=\"C2\" t=\"s\"><v> 0</v></c>"), sst_xml({"a"})},
       "INVALID_SHARED_STRING_INDEX",
       kAdjustable},
      {"a signed shared-string index",
       {one_row("<c r=\"C2\" t=\"s\"><v>+0</v></c>"), sst_xml({"a"})},
       "INVALID_SHARED_STRING_INDEX",
       kAdjustable},
      {"an index equal to the table's length",
       {one_row(shared_cell("C2", 1)), sst_xml({"a"})},
       "INVALID_SHARED_STRING_INDEX",
       kAdjustable},
      {"an index without a table", {one_row(shared_cell("C2", 0))}, "INVALID_SHARED_STRING_INDEX", kAdjustable},
      {"more rows than the limit",
       {sheet_with(good + "<row/>"), std::nullopt, testing::default_mapping(),
        [](TestContext& c) { c.context.max_rows = 2; }},
       "ROW_LIMIT",
       kAdjustable},
      {"more cells than the limit",
       {sheet_with(good + "<row><c r=\"A3\"/></row>"), std::nullopt, testing::default_mapping(),
        [](TestContext& c) { c.context.max_cells = 6; }},
       "CELL_LIMIT",
       kAdjustable},
      {"a value over the text limit",
       {one_row("<c r=\"B2\"><v>" + std::string(32769, '1') + "</v></c>")},
       "CELL_TEXT_LIMIT",
       kAdjustable},
      {"a formula over the text limit",
       {one_row("<c r=\"Q2\"><f>" + std::string(32769, 'A') + "</f></c>")},
       "CELL_TEXT_LIMIT",
       kAdjustable},
      {"CDATA over the text limit",
       {one_row("<c r=\"B2\"><v>" + std::string(32768, '1') + "<![CDATA[1]]></v></c>")},
       "CELL_TEXT_LIMIT",
       kAdjustable},
      {"65 open elements",
       {"<worksheet><sheetData/><extLst>" + nested("ext", 63) + "</extLst></worksheet>"},
       "XML_DEPTH_LIMIT",
       kAdjustable},
      {"past the deadline",
       {sheet_with(good), std::nullopt, testing::default_mapping(),
        [](TestContext& c) { c.context.deadline = testing::FakeClock::now(); }},
       "DEADLINE_EXCEEDED",
       kUnreadable},
  };
  for (const CodeCase& row : rows) {
    SCOPED_TRACE(row.name);
    const ImportOutcome outcome = import_sheet(row.input);
    // An import that gave no code appears as "(none)", which makes the row fail with a readable
    // message where reading the empty optional would not be allowed.
    EXPECT_EQ(testing::code_text(outcome.code).value_or("(none)"), row.code);
    EXPECT_EQ(outcome.severity, row.severity);
    // A failed import hands over no entries, even when good rows came before the fault, as in the
    // row that is repeated after a valid one.
    EXPECT_TRUE(outcome.entries.empty());
    EXPECT_TRUE(outcome.diagnostics.empty());
  }
}

// Sheets the reader must take: each gives exactly the entries listed (date, cents, reference, row).
TEST(XlsxWorksheet, AcceptsWhatWritersProduce) {
  struct Expected {
    // Both are text, as in the entry itself. The amount is in cents, so a cell with 1 is expected
    // as "100".
    std::string date, cents;
    std::optional<std::string> reference;
    // The number the sheet gives the row, not its place among the rows that were read: with blank
    // rows skipped, two entries can be 7 and 9.
    std::uint32_t row;
  };
  struct Row {
    std::string name;
    SheetInput input;
    std::vector<Expected> entries;
  };
  const std::string main = std::string(kMainNs);
  // Rows without a number count on from the last one: after the first row and row 7 the next is 8,
  // and "+9" is 9. The index "0007" is 7 and picks the eighth string, "NF-7". The blank between
  // cells may be a no-break space, which XML itself doesn't count as white space. The last nesting
  // has 62 elements inside worksheet and extLst, exactly 64. A formula is accepted where no mapped
  // column reads it.
  const std::vector<Row> rows = {
      {"lower-case references",
       {sheet_xml("<row r=\"1\"><c r=\"a1\" t=\"inlineStr\"><is><t>data</t></is></c>"
                  "<c r=\"b1\" t=\"inlineStr\"><is><t>valor</t></is></c>"
                  "<c r=\"c1\" t=\"inlineStr\"><is><t>documento</t></is></c></row>" +
                  data_row(2, "2024-03-05", "1", "x"))},
       {{"2024-03-05", "100", "x", 2}}},
      {"rows without numbers and with a plus sign",
       {sheet_xml("<row>" + inline_cell("A1", "data") + inline_cell("B1", "valor") + inline_cell("C1", "documento") +
                  "</row><row r=\"7\"/><row>" + inline_cell("A8", "2024-03-05") + number_cell("B8", "1") +
                  inline_cell("C8", "a") + "</row><row r=\"+9\">" + inline_cell("A9", "2024-03-06") +
                  number_cell("B9", "2") + inline_cell("C9", "b") + "</row>")},
       {{"2024-03-05", "100", "a", 8}, {"2024-03-06", "200", "b", 9}}},
      {"blank rows before the header and between entries",
       {sheet_xml("<row r=\"1\"><c r=\"A1\" s=\"3\"/><c r=\"B1\" s=\"3\"/></row><row r=\"2\"/>"
                  "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t></t></is></c></row>" +
                  row_xml(5, inline_cell("A5", "data") + inline_cell("B5", "valor") + inline_cell("C5", "documento")) +
                  row_xml(6, "") + data_row(7, "2024-03-05", "1", "x") + row_xml(8, "<c r=\"A8\"/>") +
                  data_row(9, "2024-03-06", "2", "y"))},
       {{"2024-03-05", "100", "x", 7}, {"2024-03-06", "200", "y", 9}}},
      {"cells out of column order",
       {one_row(doc_cell() + number_cell("B2", "3") + date_cell())},
       {{"2024-03-05", "300", "NF-1", 2}}},
      {"shared strings, leading zeros in the index",
       {sheet_xml(row_xml(1, shared_cell("A1", 0) + shared_cell("B1", 1) + shared_cell("C1", 2)) +
                  row_xml(2, shared_cell("A2", 3) + number_cell("B2", "1") + "<c r=\"C2\" t=\"s\"><v>0007</v></c>")),
        sst_xml({"data", "valor", "documento", "2024-03-05", "", "", "", "NF-7"})},
       {{"2024-03-05", "100", "NF-7", 2}}},
      {"values kept byte for byte",
       {one_row(date_cell() + number_cell("B2", "1") + "<c r=\"C2\" t=\"str\"><v> 1&amp;2 <![CDATA[<x>]]></v></c>")},
       {{"2024-03-05", "100", " 1&2 <x>", 2}}},
      {"an inline string of runs",
       {one_row(date_cell() + number_cell("B2", "1") +
                "<c r=\"C2\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r></is></c>")},
       {{"2024-03-05", "100", "ab", 2}}},
      {"no namespace anywhere",
       {"<worksheet><sheetData>" + header_row() + data_row(2, "2024-03-05", "1", "x") + "</sheetData></worksheet>"},
       {{"2024-03-05", "100", "x", 2}}},
      {"a prefixed main namespace",
       {"<x:worksheet xmlns:x=\"" + main +
        "\"><x:sheetData><x:row r=\"1\">"
        "<x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>data</x:t></x:is></x:c><x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>valor"
        "</x:t></x:is></x:c><x:c r=\"C1\" t=\"inlineStr\"><x:is><x:t>documento</x:t></x:is></x:c></x:row>"
        "<x:row r=\"2\"><x:c r=\"A2\" t=\"d\"><x:v>2024-03-05</x:v></x:c><x:c r=\"B2\" t=\"n\"><x:v>1</x:v></x:c>"
        "<x:c r=\"C2\" t=\"inlineStr\"><x:is><x:t>x</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>"},
       {{"2024-03-05", "100", "x", 2}}},
      {"whitespace everywhere, text in skipped children",
       {"<worksheet>\n <sheetViews><sheetView>ignored text<![CDATA[and this]]>&amp;</sheetView></sheetViews>\n"
        " <sheetData>\n" +
        header_row() + "\n <row r=\"2\">\n  " + date_cell() + "\n  " + number_cell("B2", "1") + "\n  " + doc_cell() +
        "\u00A0\n </row>\n </sheetData>\n <extLst>" + nested("ext", 62) + "</extLst>\n</worksheet>\n"},
       {{"2024-03-05", "100", "NF-1", 2}}},
      {"a formula outside the mapped columns",
       {one_row(date_cell() + number_cell("B2", "1") + doc_cell() + "<c r=\"D2\"><f>B2*2</f><v>2</v></c>")},
       {{"2024-03-05", "100", "NF-1", 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ImportOutcome outcome = import_sheet(row.input);
    // Stops the test on a refused sheet. The message dereferences the code, which is right because
    // gtest evaluates it only when the assertion fails, and then there is a code.
    ASSERT_FALSE(outcome.code.has_value()) << to_text(*outcome.code);
    // The loop below indexes both lists with the same i, so their lengths have to agree first.
    ASSERT_EQ(outcome.entries.size(), row.entries.size());
    for (std::size_t i = 0; i < row.entries.size(); ++i) {
      SCOPED_TRACE(i);
      const contracts::Entry& entry = outcome.entries[i];
      EXPECT_EQ(entry.date, row.entries[i].date);
      EXPECT_EQ(entry.cents, row.entries[i].cents);
      EXPECT_EQ(entry.reference, row.entries[i].reference);
      // Every entry names its source, its file, its sheet and its row. The first three are the
      // same for all of these imports, so the row is what tells the entries apart.
      EXPECT_EQ(entry.origin, (contracts::Ref{"src-1", "file-1", "Extrato", row.entries[i].row}));
    }
  }
}

// ---- Header binding and row conversion -----------------------------------------------------

SourceMapping indicator_mapping() {
  SourceMapping m = testing::default_mapping();
  // The column with the marker, then the marker that keeps the sign and the one that turns it
  // round: 10 with "C" gives 1000 cents, and with "D" it gives -1000.
  m.money_sign = IndicatorMoney{"tipo", "C", "D"};
  // The mapping now reads another set of columns. A fingerprint left from the default mapping
  // would no longer fit the header, and the import would end in LAYOUT_CHANGED before it reached a
  // row.
  refresh_layout_fingerprint(m, "xlsx");
  return m;
}
SourceMapping debit_credit_mapping() {
  SourceMapping m = testing::default_mapping();
  // The debit column comes first and the credit column second. A debit of 10 becomes -1000 cents,
  // and a credit of 0.5 becomes 50.
  m.money_sign = DebitCreditMoney{"debito", "credito"};
  refresh_layout_fingerprint(m, "xlsx");
  return m;
}
SourceMapping serial_mapping(DateFormat format) {
  SourceMapping m = testing::default_mapping();
  // Chooses how serial numbers become dates: in Excel1900 serial 1 is 1900-01-01, in Excel1904
  // serial 0 is 1904-01-01.
  m.date_format = format;
  refresh_layout_fingerprint(m, "xlsx");
  return m;
}
SourceMapping fee_mapping(std::size_t columns = 1) {
  SourceMapping m = testing::default_mapping();
  for (std::size_t i = 0; i < columns; ++i) {
    // The result replaces the mapping each time, so the columns build up as tarifa0, tarifa1 and
    // so on. The sheets that go with it have to use the same names in their header.
    m = add_mapping_column(m, contracts::EntryComponentKind::Fee, "tarifa" + std::to_string(i), "xlsx");
  }
  return m;
}

std::string header_of(const std::vector<std::string>& names, std::uint32_t row = 1) {
  std::string cells;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string column;
    // Column letters count without a zero, which is why 1 is taken off before both the division
    // and the remainder. n = 26 gives "Z" and ends there; n = 27 gives "A" and leaves 1, which
    // puts another "A" in front: "AA". Letters are inserted at the front because the last one is
    // found first.
    for (std::size_t n = i + 1; n > 0; n = (n - 1) / 26)
      column.insert(column.begin(), static_cast<char>('A' + (n - 1) % 26));
    cells += inline_cell(column + std::to_string(row), names[i]);
  }
  return row_xml(row, cells);
}

struct RowCase {
  std::string name;
  SheetInput input;
  std::string_view code;
  // The row and column of the one diagnostic, when the failure has one.
  std::optional<std::uint32_t> row = std::nullopt;
  // Compared even when empty: a case that gives a row but no column expects a diagnostic without a
  // column.
  std::optional<std::string> column = std::nullopt;
};

TEST(XlsxRows, EachFaultGivesItsCode) {
  const std::string indicator_header = header_of({"data", "valor", "tipo", "documento"});
  const std::string debit_credit_header = header_of({"data", "debito", "credito", "documento"});
  // The value goes in as a number cell and the marker as text, and the reference moves to column
  // D, in line with the indicator header.
  auto indicator_sheet = [&](std::string_view value, std::string_view marker) {
    return sheet_xml(indicator_header + row_xml(2, date_cell() + number_cell("B2", value) + inline_cell("C2", marker) +
                                                       inline_cell("D2", "x")));
  };
  // Takes the debit and credit cells as ready XML. A case can then leave a cell out, give an empty
  // one or fill it, which are three different inputs for the converter.
  auto debit_credit_sheet = [&](std::string_view cells) {
    return sheet_xml(debit_credit_header + row_xml(2, date_cell() + std::string(cells) + inline_cell("D2", "x")));
  };
  auto serial_sheet = [](std::string_view serial) {
    return sheet_with(row_xml(2, number_cell("A2", serial) + number_cell("B2", "1") + doc_cell()));
  };
  // The fee cell is passed as XML for the same reason: an empty string means that the row has no
  // such cell.
  auto fee_sheet = [](std::string_view fee_cell) {
    return sheet_xml(header_of({"data", "valor", "documento", "tarifa0"}) +
                     row_xml(2, date_cell() + number_cell("B2", "10") + doc_cell() + std::string(fee_cell)));
  };
  std::vector<std::string> many{"data", "valor", "documento"};
  std::string many_cells = date_cell() + number_cell("B2", "100") + doc_cell();
  // Builds the header names and the cells for 65 fees side by side. The first fee is in the fourth
  // column, so n starts at 4, which is "D"; the last has n = 68, which is "BP". The letters are
  // worked out as in header_of and must stay in step with it, or the fees would stand under other
  // names.
  for (std::size_t i = 0; i < 65; ++i) {
    many.push_back("tarifa" + std::to_string(i));
    std::string column;
    for (std::size_t n = i + 4; n > 0; n = (n - 1) / 26)
      column.insert(column.begin(), static_cast<char>('A' + (n - 1) % 26));
    many_cells += number_cell(column + "2", "1");
  }
  const SourceMapping iso = testing::default_mapping();
  // The names expected in a diagnostic. The debit and credit sheets have no "valor" column, yet
  // their cases expect `money` too, so an amount is reported under this one name however it is
  // made up.
  const std::string date = "data", money = "valor", reference = "documento";

  // The cases come in three groups. Faults of the header have no diagnostic, faults of a data row
  // name that row, and budget limits again have none. A missing cell is expected to act like an
  // empty one of the type its field wants, so a missing amount is INVALID_MONEY and not a wrong
  // cell type. "documento " with a trailing space doesn't match "documento": names are compared
  // exactly.
  const std::vector<RowCase> rows = {
      // Header binding: no diagnostic.
      {"a formula in the header, unmapped column",
       {sheet_xml(row_xml(1, inline_cell("A1", "data") + inline_cell("B1", "valor") + inline_cell("C1", "documento") +
                                 "<c r=\"D1\" t=\"str\"><f>\"x\"</f><v>x</v></c>"))},
       "FORMULA_EXPORT_REQUIRED"},
      {"an empty header cell",
       {sheet_xml(row_xml(1, inline_cell("A1", "data") + inline_cell("B1", "") + inline_cell("C1", "valor") +
                                 inline_cell("D1", "documento")))},
       "AMBIGUOUS_HEADER"},
      {"a repeated header", {sheet_xml(header_of({"data", "valor", "documento", "valor"}))}, "AMBIGUOUS_HEADER"},
      {"a required header missing", {sheet_xml(header_of({"data", "valor", "documento "}))}, "MISSING_REQUIRED_FIELD"},
      {"an empty sheet", {sheet_xml("")}, "MISSING_REQUIRED_FIELD"},
      {"only the header", {sheet_xml(header_row())}, "MISSING_REQUIRED_FIELD"},
      {"an extra column", {sheet_xml(header_of({"data", "valor", "documento", "saldo"}))}, "LAYOUT_CHANGED"},
      // Data rows: one diagnostic naming the row.
      {"a formula in the reference column",
       {one_row(date_cell() + number_cell("B2", "1") + "<c r=\"C2\" t=\"str\"><f>A1</f><v>x</v></c>")},
       "FORMULA_EXPORT_REQUIRED",
       2},
      // A cell the row leaves out reads as an empty one.
      {"no date cell", {one_row(number_cell("B2", "1") + doc_cell())}, "INVALID_DATE", 2, date},
      {"no serial date cell",
       {sheet_with(row_xml(2, number_cell("B2", "1") + doc_cell())), std::nullopt,
        serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"no money cell", {one_row(date_cell() + doc_cell())}, "INVALID_MONEY", 2, money},
      {"an ISO date in a number cell",
       {one_row(number_cell("A2", "45000") + number_cell("B2", "1") + doc_cell())},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       2},
      {"an impossible ISO date",
       {one_row(date_cell("2024-02-30") + number_cell("B2", "1") + doc_cell())},
       "INVALID_DATE",
       2,
       date},
      {"a date with a time",
       {one_row("<c r=\"A2\" t=\"d\"><v>2024-03-05T10:00:00</v></c>" + number_cell("B2", "1") + doc_cell())},
       "INVALID_DATE",
       2,
       date},
      {"serial 60", {serial_sheet("60"), std::nullopt, serial_mapping(DateFormat::Excel1900)}, "INVALID_DATE", 2, date},
      {"serial 0", {serial_sheet("0"), std::nullopt, serial_mapping(DateFormat::Excel1900)}, "INVALID_DATE", 2, date},
      {"a time without a serial",
       {serial_sheet(".5"), std::nullopt, serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"a time of the phantom leap day",
       {serial_sheet("60.25"), std::nullopt, serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"a serial with an exponent",
       {serial_sheet("4.5E4"), std::nullopt, serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"a serial with a space",
       {serial_sheet(" 45000"), std::nullopt, serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"the day after 9999-12-31",
       {serial_sheet("2958466"), std::nullopt, serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"a serial beyond 64 bits",
       {serial_sheet("99999999999999999999"), std::nullopt, serial_mapping(DateFormat::Excel1900)},
       "INVALID_DATE",
       2,
       date},
      {"money in a text cell",
       {one_row(date_cell() + inline_cell("B2", "12,50") + doc_cell())},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       2},
      {"money with a third decimal",
       {one_row(date_cell() + number_cell("B2", "1.005") + doc_cell())},
       "INVALID_MONEY",
       2,
       money},
      {"an empty number cell", {one_row(date_cell() + "<c r=\"B2\"/>" + doc_cell())}, "INVALID_MONEY", 2, money},
      {"a negative indicated amount",
       {indicator_sheet("-1", "C"), std::nullopt, indicator_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"an indicator with a trailing space",
       {indicator_sheet("1", "C "), std::nullopt, indicator_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"no indicator cell",
       {sheet_xml(indicator_header + row_xml(2, date_cell() + number_cell("B2", "1") + inline_cell("D2", "x"))),
        std::nullopt, indicator_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"debit and credit both filled",
       {debit_credit_sheet(number_cell("B2", "1") + number_cell("C2", "2")), std::nullopt, debit_credit_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"debit and credit both empty",
       {debit_credit_sheet("<c r=\"B2\"/><c r=\"C2\"/>"), std::nullopt, debit_credit_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"a negative debit",
       {debit_credit_sheet(number_cell("B2", "-1") + "<c r=\"C2\"/>"), std::nullopt, debit_credit_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"no debit and no credit cell",
       {debit_credit_sheet(""), std::nullopt, debit_credit_mapping()},
       "AMBIGUOUS_SIGN",
       2,
       money},
      {"no credit cell beside an empty text debit",
       {debit_credit_sheet(inline_cell("B2", "")), std::nullopt, debit_credit_mapping()},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       2},
      {"a credit in a text cell",
       {debit_credit_sheet("<c r=\"B2\"/>" + inline_cell("C2", "1")), std::nullopt, debit_credit_mapping()},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       2},
      {"a reference of 513 bytes",
       {one_row(date_cell() + number_cell("B2", "1") + doc_cell(std::string(513, 'r')))},
       "INVALID_REFERENCE",
       2,
       reference},
      {"a reference with a tab",
       {one_row(date_cell() + number_cell("B2", "1") + doc_cell("NF\t1"))},
       "INVALID_REFERENCE",
       2,
       reference},
      {"no fee cell",
       {fee_sheet(""), std::nullopt, fee_mapping(), nullptr, contracts::SourceRole::Sales},
       "INVALID_COMPONENT_MONEY",
       2},
      {"a fee in a text cell",
       {fee_sheet(inline_cell("D2", "1")), std::nullopt, fee_mapping(), nullptr, contracts::SourceRole::Sales},
       "UNSUPPORTED_XLSX_CELL_TYPE",
       2},
      {"a fee that is not money",
       {fee_sheet(number_cell("D2", "x")), std::nullopt, fee_mapping(), nullptr, contracts::SourceRole::Sales},
       "INVALID_COMPONENT_MONEY",
       2},
      {"a zero fee",
       {fee_sheet(number_cell("D2", "0")), std::nullopt, fee_mapping(), nullptr, contracts::SourceRole::Sales},
       "AMBIGUOUS_COMPONENT_SIGN",
       2},
      {"more components than an entry holds",
       {sheet_xml(header_of(many) + row_xml(2, many_cells)), std::nullopt, fee_mapping(65), nullptr,
        contracts::SourceRole::Sales},
       "INVALID_ENTRY",
       2},
      // Budgets: no diagnostic.
      {"more entries than the limit",
       {sheet_with(data_row(2, "2024-03-05", "1", "a") + data_row(3, "2024-03-05", "1", "b")), std::nullopt, iso,
        [](TestContext& c) { c.context.max_entries = 1; }},
       "ENTRY_LIMIT"},
      {"no room for the diagnostic",
       {one_row(date_cell("x") + number_cell("B2", "1") + doc_cell()), std::nullopt, iso,
        [](TestContext& c) { c.context.max_diagnostics = 0; }},
       "DIAGNOSTIC_LIMIT"},
  };
  for (const RowCase& row : rows) {
    SCOPED_TRACE(row.name);
    const ImportOutcome outcome = import_sheet(row.input);
    EXPECT_EQ(testing::code_text(outcome.code).value_or("(none)"), row.code);
    // Adjustable in all of these cases, also for a wrong cell type: text where money is read can
    // be mended in the file or the mapping. Booleans and errors share that code but refuse the
    // file with another severity.
    EXPECT_EQ(outcome.severity, ImportSeverity::Adjustable);
    EXPECT_TRUE(outcome.entries.empty());
    // No row in the case means that the failure belongs to the header or a budget. Then there must
    // be no diagnostic, and the checks on one are skipped.
    if (!row.row) {
      EXPECT_TRUE(outcome.diagnostics.empty());
      continue;
    }
    // Exactly one: the import ends at the first bad row. The assertion also makes the access to
    // element 0 valid.
    ASSERT_EQ(outcome.diagnostics.size(), 1u);
    const ImportDiagnostic& diagnostic = outcome.diagnostics[0];
    EXPECT_EQ(to_text(diagnostic.code), row.code);
    EXPECT_EQ(diagnostic.origin, (contracts::Ref{"src-1", "file-1", "Extrato", *row.row}));
    EXPECT_EQ(diagnostic.column, row.column);
  }
}

// Calls the reader directly, because import_sheet has no way to replace the workbook part. The
// number 45000 is a fine serial, but the cell's type "d" announces a written-out date, so the type
// is what gets refused.
TEST(XlsxRows, SerialDateInADateCellIsRefused) {
  WorkbookParts parts;
  parts.sheet = sheet_with(row_xml(2, "<c r=\"A2\" t=\"d\"><v>45000</v></c>" + number_cell("B2", "1") + doc_cell()));
  // Sets the workbook to the 1904 date system, in agreement with the Excel1904 mapping used below.
  parts.workbook = testing::workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/>", "<workbookPr date1904=\"1\"/>");
  TestContext test;
  auto result = testing::read_workbook_source(testing::workbook_bytes(parts), serial_mapping(DateFormat::Excel1904),
                                              test.context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code).value_or(""), "UNSUPPORTED_XLSX_CELL_TYPE");
}

// A cell of a type no field can read (a boolean, an error) refuses the file as content we do not
// read, but only in a column that a field reads.
TEST(XlsxRows, UnreadableCellTypesRefuseOnlyWhereRead) {
  const std::string fee_header = header_of({"data", "valor", "documento", "tarifa0"});
  // The same code as for a text in a money column, but with the severity Unsupported. In the last
  // case row 2 is good and the error stands in row 3, so the type is judged when a row is
  // converted and the file is still refused as a whole.
  const std::vector<CodeCase> rows = {
      {"a boolean money cell", {one_row(date_cell() + "<c r=\"B2\" t=\"b\"><v>1</v></c>" + doc_cell())},
       "UNSUPPORTED_XLSX_CELL_TYPE", kRefused},
      {"an error in the description column",
       {sheet_xml(header_of({"data", "valor", "documento", "historico"}) +
                  row_xml(2, date_cell() + number_cell("B2", "1") + doc_cell() + "<c r=\"D2\" t=\"e\"><v>#N/A</v></c>")),
        std::nullopt, set_mapping_text(testing::default_mapping(), "historico", "xlsx")},
       "UNSUPPORTED_XLSX_CELL_TYPE", kRefused},
      {"an error in a fee column",
       {sheet_xml(fee_header + row_xml(2, date_cell() + number_cell("B2", "10") + doc_cell() +
                                              "<c r=\"D2\" t=\"e\"><v>#DIV/0!</v></c>")),
        std::nullopt, fee_mapping(), nullptr, contracts::SourceRole::Sales},
       "UNSUPPORTED_XLSX_CELL_TYPE", kRefused},
      {"an error in a column read only in a later row",
       {sheet_with(data_row(2, "2024-03-05", "1", "NF-1") +
                   row_xml(3, inline_cell("A3", "2024-03-05") + "<c r=\"B3\" t=\"e\"><v>#VALUE!</v></c>" +
                                  inline_cell("C3", "NF-2")))},
       "UNSUPPORTED_XLSX_CELL_TYPE", kRefused},
  };
  for (const CodeCase& row : rows) {
    SCOPED_TRACE(row.name);
    const ImportOutcome outcome = import_sheet(row.input);
    EXPECT_EQ(testing::code_text(outcome.code).value_or("(none)"), row.code);
    EXPECT_EQ(outcome.severity, row.severity);
    // Matters most for the last case, where row 2 had already been read without trouble.
    EXPECT_TRUE(outcome.entries.empty());
  }
}

TEST(XlsxRows, LayoutChangeCarriesTheDetectedFingerprint) {
  const std::vector<std::string> headers{"data", "valor", "documento", "saldo"};
  const ImportOutcome outcome = import_sheet({sheet_xml(header_of(headers) + data_row(2, "2024-03-05", "1", "x"))});
  ASSERT_EQ(testing::code_text(outcome.code).value_or(""), "LAYOUT_CHANGED");
  const SourceMapping mapping = testing::default_mapping();
  // Worked out from the sheet's name, its headers in column order and the mapping, so the expected
  // value follows from the same inputs as the import's and no fixed text has to be kept up to
  // date.
  const std::string detected = layout_fingerprint("xlsx", "Extrato", headers, mapping);
  EXPECT_EQ(outcome.detected_fingerprint, detected);

  // Adopting it reads the file.
  SheetInput again{sheet_xml(header_of(headers) + data_row(2, "2024-03-05", "1", "x"))};
  // The one change against the first import. That it now succeeds shows that the extra column
  // "saldo" was refused for the fingerprint alone and is otherwise passed over.
  again.mapping.layout_fingerprint = detected;
  const ImportOutcome adopted = import_sheet(again);
  ASSERT_FALSE(adopted.code.has_value()) << to_text(*adopted.code);
  // The fingerprint is reported on success too, not just along with a layout change.
  EXPECT_EQ(adopted.detected_fingerprint, detected);
}

// Column Z comes before AA: written out of order, the header still reads data, valor, documento.
TEST(XlsxRows, HeaderColumnsInColumnNumberOrder) {
  // As plain text "AA" and "AB" sort before "Z", so an ordinary string order would read valor,
  // documento, data. By column number Z is 26, AA is 27 and AB is 28.
  const std::string sheet =
      sheet_xml(row_xml(1, inline_cell("AA1", "valor") + inline_cell("Z1", "data") + inline_cell("AB1", "documento")) +
                row_xml(2, inline_cell("Z2", "2024-03-05") + number_cell("AA2", "2") + inline_cell("AB2", "x")));
  const ImportOutcome outcome = import_sheet({sheet});
  ASSERT_FALSE(outcome.code.has_value()) << to_text(*outcome.code);
  ASSERT_EQ(outcome.entries.size(), 1u);
  // The amount comes from AA2, under "valor". A header bound in the wrong order would have taken
  // another cell.
  EXPECT_EQ(outcome.entries[0].cents, "200");
}

// The column order and look-up against the library's string comparisons they stand in for, on
// columns of one to four letters and bytes of either half of the byte range.
TEST(XlsxRows, ColumnComparisonsAnswerAsStringComparisons) {
  // The bytes 0x80 and 0xFF are negative where char is signed. The library compares strings as
  // unsigned bytes, so a hand-written comparison that forgets this puts them before "A" and fails
  // here.
  const std::string letters = "ABYZab\x7F\x80\xFF";
  std::mt19937 random(20261216);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto column = [&] {
    std::string text;
    // The length is drawn from 0 to 4, so empty names are compared as well.
    for (std::size_t k = pick(5); k > 0; --k) text += letters[pick(letters.size())];
    return text;
  };
  for (int n = 0; n < 5000; ++n) {
    const std::string a = column();
    // A quarter of the pairs are equal, which random names would seldom be. For these
    // column_before must say no, as a sorting order requires.
    const std::string b = pick(4) == 0 ? a : column();
    // The shorter name comes first, and names of equal length go by their bytes. "Z" is before
    // "AA", and "AA" is before "AB".
    const bool reference = a.size() != b.size() ? a.size() < b.size() : std::string_view(a) < std::string_view(b);
    ASSERT_EQ(column_before(a, b), reference) << a << " " << b;
    WorksheetRow row;
    // Up to four cells, sometimes none. Short random names can repeat within a row, and then the
    // first of them is the one to be found.
    for (std::size_t k = pick(5); k > 0; --k) {
      WorksheetCell cell;
      cell.column = column();
      row.cells.push_back(std::move(cell));
    }
    const auto found = std::find_if(row.cells.begin(), row.cells.end(), [&](const auto& c) { return c.column == a; });
    // Compares addresses and not contents, so a second cell with the same column does not pass for
    // the first. No match has to give a null pointer.
    ASSERT_EQ(find_row_cell(row, a), found == row.cells.end() ? nullptr : &*found) << a;
  }
}

TEST(XlsxRows, ConvertsCellValues) {
  struct Row {
    std::string name;
    SheetInput input;
    std::string date;
    std::string cents;
    std::optional<std::string> reference;
    std::optional<std::string> description;
    // One amount for each expected component, empty for the cases without fees. A fee counts
    // against the entry, so 1.5 in the sheet is expected as "-150".
    std::vector<std::string> component_cents = {};
  };
  // The amount and the reference are the same in all serial cases, so only the date can differ
  // between them.
  auto serial = [](std::string_view value, DateFormat format) {
    return SheetInput{sheet_with(row_xml(2, number_cell("A2", value) + number_cell("B2", "1") + doc_cell())),
                      std::nullopt, serial_mapping(format)};
  };
  // For amounts whose sign is part of the number, under the default mapping: 12.5 gives 1250
  // cents, -3 gives -300, and 1.2E3 is 1200.00 and gives 120000.
  auto signed_amount = [](std::string_view value) {
    return SheetInput{one_row(date_cell() + number_cell("B2", value) + doc_cell())};
  };
  SourceMapping described = set_mapping_text(testing::default_mapping(), "historico", "xlsx");
  const std::string described_header = header_of({"data", "valor", "documento", "historico"});
  // The limit on a reference counts bytes and not letters. These 256 letters fill exactly 512
  // bytes and pass, while 513 bytes are refused in the table of faults.
  std::string accented_reference;
  while (accented_reference.size() < 512) accented_reference += "\xC3\xA7";  // 256 times a two-byte letter

  // Serials 59 and 61 are 28 February and 1 March 1900; 60 between them is a day that never was
  // and is refused above. The time in 45000.75 is dropped. 89.90000000000001 is the print of a
  // double and counts as 89.90, unlike 1.005, which is refused. A formula in the description
  // leaves it empty, where one in the reference column refuses the file. An empty reference gives
  // none at all.
  const std::vector<Row> rows = {
      {"serial 1", serial("1", DateFormat::Excel1900), "1900-01-01", "100", "NF-1", std::nullopt},
      {"serial 59", serial("59", DateFormat::Excel1900), "1900-02-28", "100", "NF-1", std::nullopt},
      {"serial 61", serial("61", DateFormat::Excel1900), "1900-03-01", "100", "NF-1", std::nullopt},
      {"serial 45000", serial("45000", DateFormat::Excel1900), "2023-03-15", "100", "NF-1", std::nullopt},
      {"the last serial", serial("2958465", DateFormat::Excel1900), "9999-12-31", "100", "NF-1", std::nullopt},
      {"a text serial",
       {sheet_with(row_xml(2, inline_cell("A2", "45000") + number_cell("B2", "1") + doc_cell())), std::nullopt,
        serial_mapping(DateFormat::Excel1900)},
       "2023-03-15",
       "100",
       "NF-1",
       std::nullopt},
      {"12.5", signed_amount("12.5"), "2024-03-05", "1250", "NF-1", std::nullopt},
      {"-3", signed_amount("-3"), "2024-03-05", "-300", "NF-1", std::nullopt},
      {"1.2E3", signed_amount("1.2E3"), "2024-03-05", "120000", "NF-1", std::nullopt},
      {"indicator keeps",
       {sheet_xml(header_of({"data", "valor", "tipo", "documento"}) +
                  row_xml(2, date_cell() + number_cell("B2", "10") + inline_cell("C2", "C") + inline_cell("D2", "x"))),
        std::nullopt, indicator_mapping()},
       "2024-03-05",
       "1000",
       "x",
       std::nullopt},
      {"indicator negates",
       {sheet_xml(header_of({"data", "valor", "tipo", "documento"}) +
                  row_xml(2, date_cell() + number_cell("B2", "10") + inline_cell("C2", "D") + inline_cell("D2", "x"))),
        std::nullopt, indicator_mapping()},
       "2024-03-05",
       "-1000",
       "x",
       std::nullopt},
      {"a debit",
       {sheet_xml(header_of({"data", "debito", "credito", "documento"}) +
                  row_xml(2, date_cell() + number_cell("B2", "10") + "<c r=\"C2\"/>" + inline_cell("D2", "x"))),
        std::nullopt, debit_credit_mapping()},
       "2024-03-05",
       "-1000",
       "x",
       std::nullopt},
      {"a credit",
       {sheet_xml(
            header_of({"data", "debito", "credito", "documento"}) +
            row_xml(2, date_cell() + "<c r=\"B2\"><v></v></c>" + number_cell("C2", "0.5") + inline_cell("D2", "x"))),
        std::nullopt, debit_credit_mapping()},
       "2024-03-05",
       "50",
       "x",
       std::nullopt},
      {"no reference cell", {one_row(date_cell() + number_cell("B2", "1"))}, "2024-03-05", "100", std::nullopt,
       std::nullopt},
      {"no debit cell",
       {sheet_xml(header_of({"data", "debito", "credito", "documento"}) +
                  row_xml(2, date_cell() + number_cell("C2", "1") + inline_cell("D2", "x"))),
        std::nullopt, debit_credit_mapping()},
       "2024-03-05",
       "100",
       "x",
       std::nullopt},
      {"no credit cell",
       {sheet_xml(header_of({"data", "debito", "credito", "documento"}) +
                  row_xml(2, date_cell() + number_cell("B2", "1") + inline_cell("D2", "x"))),
        std::nullopt, debit_credit_mapping()},
       "2024-03-05",
       "-100",
       "x",
       std::nullopt},
      {"a date and time", serial("45000.75", DateFormat::Excel1900), "2023-03-15", "100", "NF-1", std::nullopt},
      {"a boolean and an error in unread columns",
       {one_row(date_cell() + number_cell("B2", "1") + doc_cell() + "<c r=\"E2\" t=\"b\"><v>0</v></c>" +
                "<c r=\"F2\" t=\"e\"><v>#REF!</v></c>")},
       "2024-03-05",
       "100",
       "NF-1",
       std::nullopt},
      {"a number printed from its double", signed_amount("89.90000000000001"), "2024-03-05", "8990", "NF-1",
       std::nullopt},
      {"an empty reference",
       {one_row(date_cell() + number_cell("B2", "1") + inline_cell("C2", ""))},
       "2024-03-05",
       "100",
       std::nullopt,
       std::nullopt},
      {"512 bytes of two-byte letters",
       {one_row(date_cell() + number_cell("B2", "1") + doc_cell(accented_reference))},
       "2024-03-05",
       "100",
       accented_reference,
       std::nullopt},
      {"a description",
       {sheet_xml(described_header + row_xml(2, date_cell() + number_cell("B2", "1") + doc_cell() +
                                                    inline_cell("D2", "  Tarifa \t PIX "))),
        std::nullopt, described},
       "2024-03-05",
       "100",
       "NF-1",
       "Tarifa PIX"},
      {"a computed description",
       {sheet_xml(described_header + row_xml(2, date_cell() + number_cell("B2", "1") + doc_cell() +
                                                    "<c r=\"D2\" t=\"str\"><f>C2</f><v>NF-1</v></c>")),
        std::nullopt, described},
       "2024-03-05",
       "100",
       "NF-1",
       std::nullopt},
      {"a fee",
       {sheet_xml(header_of({"data", "valor", "documento", "tarifa0"}) +
                  row_xml(2, date_cell() + number_cell("B2", "10") + doc_cell() + number_cell("D2", "1.5"))),
        std::nullopt, fee_mapping(), nullptr, contracts::SourceRole::Sales},
       "2024-03-05",
       "1000",
       "NF-1",
       std::nullopt,
       {"-150"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ImportOutcome outcome = import_sheet(row.input);
    // Stops before the entry is read. The next assertion does the same for an import that succeeds
    // but gives no entry or several.
    ASSERT_FALSE(outcome.code.has_value()) << to_text(*outcome.code);
    ASSERT_EQ(outcome.entries.size(), 1u);
    const contracts::Entry& entry = outcome.entries[0];
    EXPECT_EQ(entry.date, row.date);
    EXPECT_EQ(entry.cents, row.cents);
    EXPECT_EQ(entry.reference, row.reference);
    EXPECT_EQ(entry.description, row.description);
    ASSERT_EQ(entry.components.size(), row.component_cents.size());
    for (std::size_t i = 0; i < row.component_cents.size(); ++i) {
      EXPECT_EQ(entry.components[i].cents, row.component_cents[i]);
      // A component carries the same origin as its entry, so it leads back to the same row.
      EXPECT_EQ(entry.components[i].origin, entry.origin);
    }
  }
}

// Asks the conversion directly, without a workbook round it, which makes its refusals visible as
// an empty optional.
TEST(XlsxRows, SerialDates) {
  struct Row {
    std::string_view text;
    DateFormat format;
    std::optional<std::string_view> date;
  };
  // In the 1904 system serial 0 is a valid day, and its last day is 2957003, which is 1462 below
  // the 2958465 of the 1900 system; one more would pass 9999-12-31. Signs are refused, the plus as
  // well as the minus. The last value is the largest signed 64-bit number: it can still be parsed,
  // so the range has to be checked before days are added to it, or the sum overflows.
  const Row rows[] = {
      {"0", DateFormat::Excel1904, "1904-01-01"},
      {"1", DateFormat::Excel1904, "1904-01-02"},
      {"2957003", DateFormat::Excel1904, "9999-12-31"},
      {"2957004", DateFormat::Excel1904, std::nullopt},
      {"60", DateFormat::Excel1900, std::nullopt},
      {"", DateFormat::Excel1900, std::nullopt},
      {"-1", DateFormat::Excel1900, std::nullopt},
      {"+1", DateFormat::Excel1900, std::nullopt},
      {"9223372036854775807", DateFormat::Excel1904, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<std::string> date = excel_serial_date(row.text, row.format);
    // The expected view is turned into a string by hand, because a string is not made from a view
    // implicitly, and an empty one stays empty.
    EXPECT_EQ(date, row.date ? std::optional<std::string>(*row.date) : std::nullopt);
  }
}

}  // namespace
}  // namespace ledgrove::engine
