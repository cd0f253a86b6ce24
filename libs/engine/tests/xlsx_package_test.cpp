// The workbook reader from the package down to the chosen sheet: the container and its members,
// the content types, the relationship parts, the workbook and the sheet selection. Every
// workbook here is written by the test itself, except one saved by a real spreadsheet program.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>

#include "import/readers.hpp"
#include "import/xlsx_package_parts.hpp"
#include "import/xlsx_worksheet.hpp"
#include "import/xlsx_xml.hpp"
#include "import/xml_reader.hpp"
#include "import/zip_reader.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "xlsx_fixture.hpp"

namespace ledgrove::engine {
namespace {

using testing::default_mapping;
using testing::deflated_member;
using testing::read_workbook_source;
using testing::relationships_xml;
using testing::TestContext;
using testing::workbook_bytes;
using testing::workbook_xml;
using testing::WorkbookParts;
using testing::ZipEntrySpec;

// A member whose deflate flag keeps its default. Callers set flags, method, sizes or checksum on
// the result when the test is about those.
ZipEntrySpec stored_member(std::string name, std::string content) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  return e;
}

// The root counts as an open element too: 63 levels inside <Types> make 64 open at the deepest
// point, and 64 levels make 65.
std::string nested(std::string_view root_open, std::string_view root_close, int levels) {
  std::string xml(root_open);
  for (int i = 0; i < levels; ++i) xml += "<x>";
  for (int i = 0; i < levels; ++i) xml += "</x>";
  return xml + std::string(root_close);
}

// One row of the package table. The change edits the default parts, remap edits the default
// mapping and limits edits a fresh context; the last two may be null. The severity is compared
// only when a code is given, so rows that succeed leave it at Ok.
struct PackageCase {
  std::string name;
  std::function<void(WorkbookParts&)> change;
  std::optional<std::string_view> code;  // none: the import succeeds
  ImportSeverity severity = ImportSeverity::Ok;
  std::function<void(SourceMapping&)> remap = nullptr;
  std::function<void(TestContext&)> limits = nullptr;
};

constexpr auto kUnreadable = ImportSeverity::Unreadable;
constexpr auto kRefused = ImportSeverity::Unsupported;
constexpr auto kAdjustable = ImportSeverity::Adjustable;

// The default content is a harmless element, for cases where only the member's name matters. Each
// call appends, so adding one name twice really writes two members.
void add(WorkbookParts& parts, std::string name, std::string content = "<x/>") {
  parts.extra.push_back(deflated_member(std::move(name), std::move(content)));
}

// Each row starts from a workbook that imports and changes as little as its point needs. Rows that
// carry two faults at once fix which of them is reported, so reordering the reader's checks shows
// up here.
std::vector<PackageCase> package_cases() {
  const std::string sheet_rels_part = "xl/worksheets/_rels/sheet1.xml.rels";
  return {
      {"a workbook as written", [](WorkbookParts&) {}, std::nullopt},
      // The container and its members.
      {"a member with method 12",
       [](WorkbookParts& p) {
         // No relationship in the package points to this styles part, yet its method fails the
         // import: the container rules cover members that the import has no use for.
         ZipEntrySpec m = stored_member("xl/styles.xml", "<styleSheet/>");
         m.method = 12;
         p.extra.push_back(m);
       },
       "INVALID_XLSX_CONTAINER", kUnreadable},
      {"a CRC that does not match",
       [](WorkbookParts& p) {
         // The compressed data itself is sound; only the recorded checksum disagrees with it.
         ZipEntrySpec m = deflated_member("xl/styles.xml", "<styleSheet/>");
         m.crc = 0x12345678;
         p.extra.push_back(m);
       },
       "INVALID_XLSX_CONTAINER", kUnreadable},
      {"an encrypted member with a bad name",
       [](WorkbookParts& p) {
         // Two faults in one member. The backslash alone gives INVALID_XLSX_PART, as a later row
         // shows, so the expected code proves that encryption is reported first. Bit 0 of the
         // flags marks an encrypted member in the ZIP format.
         ZipEntrySpec m = stored_member("xl\\styles.xml", "");
         m.flags = 1;
         p.extra.push_back(m);
       },
       "ENCRYPTED_XLSX_UNSUPPORTED", kRefused},
      {"a directory entry", [](WorkbookParts& p) { add(p, "xl/media/", ""); }, "INVALID_XLSX_PART", kUnreadable},
      {"an absolute name", [](WorkbookParts& p) { add(p, "/xl/styles.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"a backslash", [](WorkbookParts& p) { add(p, "xl\\styles.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"a percent sign", [](WorkbookParts& p) { add(p, "xl/st%79les.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"a colon", [](WorkbookParts& p) { add(p, "xl/c:styles.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"a dot-dot piece", [](WorkbookParts& p) { add(p, "xl/../styles.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"a dot piece", [](WorkbookParts& p) { add(p, "xl/./styles.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"an empty piece", [](WorkbookParts& p) { add(p, "xl//styles.xml"); }, "INVALID_XLSX_PART", kUnreadable},
      {"a repeated name",
       [](WorkbookParts& p) {
         add(p, "xl/styles.xml");
         add(p, "xl/styles.xml");
       },
       "INVALID_XLSX_PART", kUnreadable},
      {"names differing in letter case",
       [](WorkbookParts& p) {
         // No two names here are equal byte for byte; the pair counts as a repeat because member
         // names are compared without regard to letter case.
         add(p, "xl/styles.xml");
         add(p, "XL/Styles.XML");
       },
       "INVALID_XLSX_PART", kUnreadable},
      {"a VBA project", [](WorkbookParts& p) { add(p, "xl/vbaProject.bin", "macro"); }, "ACTIVE_XLSX_CONTENT",
       kRefused},
      {"an external link", [](WorkbookParts& p) { add(p, "xl/externalLinks/externalLink1.xml"); },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"an ActiveX control", [](WorkbookParts& p) { add(p, "xl/activeX/activeX1.xml"); }, "ACTIVE_XLSX_CONTENT",
       kRefused},
      {"an embedded object in capitals", [](WorkbookParts& p) { add(p, "xl/EMBEDDINGS/oleObject1.xml"); },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"printer settings", [](WorkbookParts& p) { add(p, "xl/printerSettings/printerSettings1.bin", "dev"); },
       std::nullopt},
      {"printer settings in a deeper folder",
       [](WorkbookParts& p) { add(p, "xl/printerSettings/x/printerSettings1.bin", "dev"); }, "ACTIVE_XLSX_CONTENT",
       kRefused},
      {"another binary part", [](WorkbookParts& p) { add(p, "xl/customData/item1.bin", "dev"); },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"a worksheet named from the package root",
       [](WorkbookParts& p) {
         // The leading slash starts at the package root, so this names the same member as the
         // default relative target.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "/xl/worksheets/sheet1.xml"));
       },
       std::nullopt},
      {"a root target naming no member",
       [](WorkbookParts& p) {
         // The target has a valid form, but the archive holds only sheet1.xml, so the missing
         // member is the fault.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "/xl/worksheets/sheet2.xml"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"an external root target",
       [](WorkbookParts& p) {
         // The second relationship's target names no member either. The expected code shows that
         // an external target is refused as active content and not reported as a broken
         // relationship.
         p.workbook_rels = relationships_xml(
             testing::worksheet_relationship("rId1", "worksheets/sheet1.xml") +
             "<Relationship Id=\"rId9\" Type=\"http://x/hyperlink\" Target=\"/x.xml\" TargetMode=\"External\"/>");
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"package relationships that are not XML", [](WorkbookParts& p) { p.package_rels = "<<not xml"; }, std::nullopt},
      // Content types.
      {"no content types", [](WorkbookParts& p) { p.omit = {"[Content_Types].xml"}; }, "INVALID_XLSX_CONTENT_TYPES",
       kUnreadable},
      {"no content types, then a VBA project",
       [](WorkbookParts& p) {
         // Missing content types alone give INVALID_XLSX_CONTENT_TYPES, as the row before shows.
         // With a VBA member as well, the active content is the answer, so the member names are
         // judged first.
         p.omit = {"[Content_Types].xml"};
         add(p, "xl/vbaProject.bin");
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"empty content types", [](WorkbookParts& p) { p.content_types = "<Types/>"; }, std::nullopt},
      {"content types cut short", [](WorkbookParts& p) { p.content_types = "<Types><Default Extension=\"xml\"/>"; },
       "INVALID_XLSX_CONTENT_TYPES", kUnreadable},
      {"content types under another root", [](WorkbookParts& p) { p.content_types = "<Typez/>"; },
       "INVALID_XLSX_CONTENT_TYPES", kUnreadable},
      {"a macro-enabled workbook type",
       [](WorkbookParts& p) {
         // All member names are those of an ordinary workbook, so the content type alone causes
         // the refusal.
         p.content_types =
             "<Types><Override PartName=\"/xl/workbook.xml\" "
             "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/></Types>";
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"a VBA project type, nested",
       [](WorkbookParts& p) {
         // The Default element sits inside another element and its type is partly in capitals: the
         // lookup must look below the root's direct children and ignore letter case.
         p.content_types =
             "<Types><g><Default Extension=\"bin\" ContentType=\"application/VND.MS-OFFICE.VBAPROJECT\"/></g></Types>";
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      // The lookup stops at its match: a repeat before it is found, one after it is not read.
      {"a repeated attribute before the content type",
       [](WorkbookParts& p) {
         p.content_types = "<Types><Default Extension=\"a\" Extension=\"b\" ContentType=\"x\"/></Types>";
       },
       "INVALID_XLSX_XML", kUnreadable},
      {"a repeated content type after its match",
       [](WorkbookParts& p) { p.content_types = "<Types><Default ContentType=\"a\" ContentType=\"vba\"/></Types>"; },
       std::nullopt},
      {"a document type in the content types",
       [](WorkbookParts& p) { p.content_types = "<!DOCTYPE Types [<!ENTITY a \"b\">]><Types/>"; },
       "XML_DOCTYPE_FORBIDDEN", kUnreadable},
      {"64 open elements in the content types",
       [](WorkbookParts& p) { p.content_types = nested("<Types>", "</Types>", 63); }, std::nullopt},
      {"65 open elements in the content types",
       [](WorkbookParts& p) { p.content_types = nested("<Types>", "</Types>", 64); }, "XML_DEPTH_LIMIT", kAdjustable},
      // Relationship parts.
      {"an external hyperlink of a sheet",
       [sheet_rels_part](WorkbookParts& p) {
         // The mode is spelled "eXternal" so that a comparison that respects letter case would
         // miss it.
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/hyperlink\" "
                               "Target=\"https://example.com/\" TargetMode=\"eXternal\"/>"));
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"an internal target mode",
       [sheet_rels_part](WorkbookParts& p) {
         // The target resolves to xl/worksheets/sheet1.xml, which exists, so the row differs from
         // a refused one by its mode alone.
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/hyperlink\" "
                               "Target=\"sheet1.xml\" TargetMode=\"Internal\"/>"));
       },
       std::nullopt},
      {"an OLE object relationship",
       [sheet_rels_part](WorkbookParts& p) {
         // The target exists and no mode is given. The refusal rests on the relationship type,
         // matched here in mixed case.
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/OleObject\" "
                               "Target=\"sheet1.xml\"/>"));
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"an external link relationship",
       [](WorkbookParts& p) {
         // The added relationship points to a member that exists, so its type is the only reason
         // for the refusal. The normal worksheet relationship stays in place and does not help.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "worksheets/sheet1.xml") +
                                             "<Relationship Id=\"rId9\" Type=\"http://x/externalLink\" "
                                             "Target=\"worksheets/sheet1.xml\"/>");
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"a relationship without Id",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml("<Relationship Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>");
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a relationship with an empty target",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml("<Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"\"/>");
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a target above the package root",
       [](WorkbookParts& p) {
         // The base folder is xl. The first ".." reaches the package root and the second would
         // leave it, so the target is refused although the rest of the path names a real member.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "../../xl/worksheets/sheet1.xml"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a drawing missing from the archive",
       [sheet_rels_part](WorkbookParts& p) {
         // The target resolves to xl/drawings/drawing1.xml. The import takes no data from a
         // drawing, but a relationship whose member is missing still makes the package invalid.
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/drawing\" "
                               "Target=\"../drawings/drawing1.xml\"/>"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a repeated Id",
       [](WorkbookParts& p) {
         // Both relationships are identical and valid on their own, which leaves the repeated Id
         // as the only fault.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "worksheets/sheet1.xml") +
                                             testing::worksheet_relationship("rId1", "worksheets/sheet1.xml"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"the same Id in two parts",
       [sheet_rels_part](WorkbookParts& p) {
         // The workbook's relationships use rId1 as well. Ids must be unique within one
         // relationship part, not across the package.
         add(p, sheet_rels_part, relationships_xml("<Relationship Id=\"rId1\" Type=\"x\" Target=\"sheet1.xml\"/>"));
       },
       std::nullopt},
      {"a nested relationship",
       [](WorkbookParts& p) {
         p.workbook_rels =
             relationships_xml("<g><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"nope.xml\"/></g>");
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a broken relationship part", [](WorkbookParts& p) { p.workbook_rels = "<Relationships><Relationship"; },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      // The workbook.
      {"no workbook", [](WorkbookParts& p) { p.omit = {"xl/workbook.xml"}; }, "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"a workbook without sheets", [](WorkbookParts& p) { p.workbook = workbook_xml(""); }, "INVALID_XLSX_WORKBOOK",
       kUnreadable},
      {"a workbook under another root",
       [](WorkbookParts& p) { p.workbook = "<book><sheet name=\"Extrato\" r:id=\"rId1\"/></book>"; },
       "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"date1904 TRUE",
       [](WorkbookParts& p) {
         // Compare the rows below that write "1" and "true" and are understood: the value is
         // matched exactly, so capitals make the workbook invalid instead of falling back to 1900.
         p.workbook = workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/>", "<workbookPr date1904=\"TRUE\"/>");
       },
       "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"a relationship id under another prefix",
       [](WorkbookParts& p) { p.workbook = workbook_xml("<sheet name=\"Extrato\" x:id=\"rId1\"/>"); },
       "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"a sheet without name", [](WorkbookParts& p) { p.workbook = workbook_xml("<sheet r:id=\"rId1\"/>"); },
       "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"a repeated sheet name",
       [](WorkbookParts& p) {
         // The relationship ids differ, so the repeated name is the fault; the next row turns this
         // round with two names and one id.
         p.workbook = workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/><sheet name=\"Extrato\" r:id=\"rId2\"/>");
       },
       "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"a repeated sheet id",
       [](WorkbookParts& p) {
         p.workbook = workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/><sheet name=\"Outra\" r:id=\"rId1\"/>");
       },
       "INVALID_XLSX_WORKBOOK", kUnreadable},
      {"a sheet name with an unknown entity",
       [](WorkbookParts& p) { p.workbook = workbook_xml("<sheet name=\"Ext&nbsp;rato\" r:id=\"rId1\"/>"); },
       "INVALID_XLSX_XML", kUnreadable},
      {"sheets differing only in case",
       [](WorkbookParts& p) {
         // Three tolerances in one workbook: names that differ only in case are distinct sheets,
         // an id without prefix is accepted, and so is a sheet without sheetId. The unselected
         // sheet's rId2 has no relationship at all, so only the chosen sheet's id needs one.
         p.workbook = workbook_xml("<sheet name=\"EXTRATO\" r:id=\"rId2\"/><sheet name=\"Extrato\" id=\"rId1\"/>");
       },
       std::nullopt},
      // Sheet selection and location.
      {"no sheet in the mapping", [](WorkbookParts&) {}, "SHEET_CONFIRMATION_REQUIRED", kAdjustable,
       [](SourceMapping& m) { m.sheet.reset(); }},
      {"a sheet name in another case", [](WorkbookParts&) {}, "MISSING_SHEET", kAdjustable,
       [](SourceMapping& m) { m.sheet = "extrato"; }},
      {"1900 serials over a 1904 workbook",
       [](WorkbookParts& p) {
         // The missing relationships part alone gives INVALID_XLSX_RELATIONSHIP. Because the date
         // system is reported here, that check must come before the sheet's relationship is looked
         // up.
         p.workbook = workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/>", "<workbookPr date1904=\"1\"/>");
         p.omit = {"xl/_rels/workbook.xml.rels"};
       },
       "DATE_SYSTEM_MISMATCH", kAdjustable, [](SourceMapping& m) { m.date_format = DateFormat::Excel1900; }},
      {"1904 serials over a 1900 workbook", [](WorkbookParts&) {}, "DATE_SYSTEM_MISMATCH", kAdjustable,
       [](SourceMapping& m) { m.date_format = DateFormat::Excel1904; }},
      {"day-month-year text", [](WorkbookParts&) {}, "DATE_SYSTEM_MISMATCH", kAdjustable,
       [](SourceMapping& m) { m.date_format = DateFormat::DmySlash; }},
      {"ISO dates over a 1904 workbook",
       [](WorkbookParts& p) {
         // ISO dates are text and do not depend on the workbook's epoch, so date1904 is no
         // obstacle.
         p.workbook = workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/>", "<workbookPr date1904=\"true\"/>");
       },
       std::nullopt},
      {"no workbook relationships", [](WorkbookParts& p) { p.omit = {"xl/_rels/workbook.xml.rels"}; },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a chart sheet",
       [](WorkbookParts& p) {
         // The target is the real worksheet part, so the relationship type alone makes the row
         // fail.
         p.workbook_rels = relationships_xml(
             "<Relationship Id=\"rId1\" Type=\"http://x/chartsheet\" "
             "Target=\"worksheets/sheet1.xml\"/>");
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a sheet outside the worksheet folder",
       [](WorkbookParts& p) {
         // The target resolves to xl/sheet1.xml, where a copy of the good sheet is placed. Only
         // the folder is wrong.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "sheet1.xml"));
         add(p, "xl/sheet1.xml", p.sheet);
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a worksheet relationship to the shared strings",
       [](WorkbookParts& p) {
         // The target exists because shared_strings is set. A worksheet type on the relationship
         // does not make another kind of part readable as a sheet.
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "sharedStrings.xml"));
         p.shared_strings = testing::sst_xml({});
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a strict-namespace workbook",
       [](WorkbookParts& p) {
         // The workbook, the shared strings and the sheet all use this namespace, so the parts are
         // consistent and the refusal concerns the namespace itself, not a mixture.
         const std::string strict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
         p.workbook =
             "<workbook xmlns=\"" + strict + "\"><sheets><sheet name=\"Extrato\" id=\"rId1\"/></sheets></workbook>";
         p.shared_strings = "<sst xmlns=\"" + strict + "\"><si><t>a</t></si></sst>";
         p.sheet = "<worksheet xmlns=\"" + strict + "\"><sheetData/></worksheet>";
       },
       "UNSUPPORTED_XLSX_NAMESPACE", kRefused},
      // Limits and stop requests.
      {"cancelled", [](WorkbookParts&) {}, "CANCELLED", kUnreadable, nullptr, [](TestContext& c) { c.cancel(); }},
      {"past the deadline", [](WorkbookParts&) {}, "DEADLINE_EXCEEDED", kUnreadable, nullptr,
       [](TestContext& c) { c.context.deadline = testing::FakeClock::now(); }},
  };
}

// Runs `check` on each package case with its workbook changed and its mapping and limits set,
// stopping at the first fatal failure.
template <class Check>
void for_each_package_case(Check check) {
  // The workbook, mapping and context are built anew for each row, so a cancelled context or an
  // edited mapping cannot leak into the next one.
  for (const PackageCase& row : package_cases()) {
    SCOPED_TRACE(row.name);
    WorkbookParts parts;
    row.change(parts);
    SourceMapping mapping = default_mapping();
    if (row.remap) row.remap(mapping);
    TestContext test;
    if (row.limits) row.limits(test);
    check(row, parts, mapping, test);
    // A failed ASSERT inside the check returns from the check only. Without this test the loop
    // would run on through the remaining rows.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(XlsxPackage, EachCaseGivesItsCode) {
  for_each_package_case([](const PackageCase& row, WorkbookParts& parts, SourceMapping& mapping, TestContext& test) {
    const std::string input = workbook_bytes(parts);
    auto result = read_workbook_source(input, mapping, test.context);
    ASSERT_TRUE(result.has_value());
    // A row without a code must import the default sheet's single data row, which also catches a
    // reader that succeeds with nothing read.
    if (!row.code) {
      EXPECT_FALSE(result->code.has_value()) << testing::code_text(result->code).value_or("");
      EXPECT_EQ(result->entries.size(), 1u);
      return;
    }
    // The fallback text keeps an unexpected success readable in the failure message and avoids
    // reading an empty optional.
    EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
    EXPECT_EQ(result->severity, row.severity);
    EXPECT_TRUE(result->entries.empty());
    EXPECT_TRUE(result->diagnostics.empty());
  });
}

// The limit applies to the whole archive: five standard members plus 251 make 256 and pass, one
// more makes 257 and fails.
TEST(XlsxPackage, MemberCountLimit) {
  struct Row {
    std::size_t padding;  // members besides the five of the workbook
    std::optional<std::string_view> code;
  };
  for (const Row& row : {Row{251, std::nullopt}, Row{252, "ZIP_MEMBER_LIMIT"}}) {
    SCOPED_TRACE(row.padding);
    WorkbookParts parts;
    // Each padding member gets its own name, because a repeated name would fail the import for
    // another reason before the count is tested.
    for (std::size_t i = 0; i < row.padding; ++i)
      parts.extra.push_back(stored_member("docProps/p" + std::to_string(i), ""));
    TestContext test;
    auto result = read_workbook_source(workbook_bytes(parts), default_mapping(), test.context);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code ? std::optional<std::string>(*row.code) : std::nullopt);
    if (row.code) {
      EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
    }
  }
}

// The boundary is exact. A limit equal to the sum of the uncompressed sizes passes and one byte
// less fails. The added docProps member has 1000 bytes that the import does not need, but they
// count.
TEST(XlsxPackage, ExpandedBytesLimitCountsEveryMember) {
  WorkbookParts parts;
  parts.extra.push_back(stored_member("docProps/app.xml", std::string(1000, 'x')));
  std::uint64_t total = 0;
  // The sum uses the content before compression, taken from the same member list that
  // workbook_bytes writes.
  for (const ZipEntrySpec& m : testing::workbook_members(parts)) total += m.content.size();

  struct Row {
    std::uint64_t limit;
    std::optional<std::string_view> code;
  };
  for (const Row& row : {Row{total, std::nullopt}, Row{total - 1, "EXPANDED_LIMIT"}}) {
    SCOPED_TRACE(row.limit);
    TestContext test;
    test.context.max_expanded_bytes = row.limit;
    auto result = read_workbook_source(workbook_bytes(parts), default_mapping(), test.context);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code ? std::optional<std::string>(*row.code) : std::nullopt);
  }
}

// A few KiB that would inflate to twice the default limit: stopped within one chunk of it.
TEST(XlsxPackage, ZipBombStopsAtTheLimit) {
  // The run is 2 × 67108864 = 134217728 zero bytes, handed over already compressed so that the
  // test need not hold them as content.
  const testing::DeflatedRun run = testing::deflate_run('\0', 2ull * 67108864);
  ZipEntrySpec bomb = stored_member("xl/media/image1.png", "");
  bomb.deflate = true;
  // The raw data, checksum and declared size all describe the run truthfully. A mismatch would let
  // the container check answer instead of the expansion limit.
  bomb.raw_data = run.data;
  bomb.crc = run.crc;
  bomb.uncompressed_size = 2u * 67108864u;
  WorkbookParts parts;
  parts.extra.push_back(bomb);
  const std::string input = workbook_bytes(parts);
  // The archive itself stays below 1 MiB, so the size of the input cannot be what trips the limit.
  ASSERT_LT(input.size(), 1u << 20);
  // The engine's default context is used here in place of a TestContext, so the limit under test
  // is the one that callers get by default.
  const ImportContext context = default_import_context();
  auto result = read_workbook_source(input, default_mapping(), context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code).value_or(""), "EXPANDED_LIMIT");
  EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
}

// Every prefix of a good workbook is a broken container, never a crash or a partial import.
TEST(XlsxPackage, EveryTruncatedPrefixFails) {
  const std::string input = workbook_bytes(WorkbookParts{});
  // The loop begins with the empty input and ends one byte short of the whole. A ZIP archive
  // closes with its directory and end record, so even the longest prefix has lost part of that.
  for (std::size_t length = 0; length < input.size(); ++length) {
    TestContext test;
    auto result = read_workbook_source(input.substr(0, length), default_mapping(), test.context);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(testing::code_text(result->code).value_or(""), "INVALID_XLSX_CONTAINER") << length;
  }
}

// Stored members, so that a flipped byte lands in the XML itself: every answer is a success or
// exactly one code, with no entries on failure.
TEST(XlsxPackage, FlippedBytesGiveOneAnswer) {
  std::vector<ZipEntrySpec> members = testing::workbook_members(WorkbookParts{});
  for (ZipEntrySpec& m : members) m.deflate = false;
  const std::string input = testing::write_zip(members);
  for (std::size_t at = 0; at < input.size(); ++at) {
    std::string patched = input;
    // XOR with a nonzero value changes the byte at every position, so no round repeats the good
    // input.
    patched[at] = static_cast<char>(patched[at] ^ 0x5A);
    TestContext test;
    auto result = read_workbook_source(patched, default_mapping(), test.context);
    ASSERT_TRUE(result.has_value()) << at;
    // A flip may hit a byte that has no influence on the result, so success is allowed. A failure
    // must carry a severity other than Ok and must not hand out entries.
    if (result->code) {
      ASSERT_TRUE(result->entries.empty()) << at;
      ASSERT_NE(result->severity, ImportSeverity::Ok) << at;
    }
  }
}

// Takes the public entry point with the format given as a string, where most tests call the reader
// directly. The sheet's 12.5 must come out as "1250" cents, and the fingerprint found in the file
// must equal the one stored in the mapping.
TEST(XlsxPackage, ThroughImportFile) {
  const std::string input = workbook_bytes(WorkbookParts{});
  TestContext test;
  auto result = import_file(input, "xlsx", default_mapping(), testing::source_context(), test.context);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
  EXPECT_EQ(result->input_sha256, contracts::sha256_hex(input));
  ASSERT_EQ(result->entries.size(), 1u);
  EXPECT_EQ(result->entries[0].cents, "1250");
  EXPECT_EQ(result->detected_fingerprint, default_mapping().layout_fingerprint);
}

// An empty resolved value means that the target must be refused.
TEST(XlsxRelationshipTarget, ResolvesAgainstTheSourcePart) {
  struct Row {
    std::string_view part;
    std::string_view target;
    std::optional<std::string_view> resolved;
  };
  // The base is the folder that contains _rels: from xl/worksheets/_rels/sheet1.xml.rels,
  // "../drawings/drawing1.xml" leaves worksheets and gives xl/drawings/drawing1.xml. Pieces that
  // are "." or empty drop out. Climbing above the root is refused, and so is a path with nothing
  // left, such as ".." from xl. The suffix .rels must be in lower case.
  const Row rows[] = {
      {"xl/_rels/workbook.xml.rels", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/_rels/workbook.xml.rels", "./worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/worksheets/_rels/sheet1.xml.rels", "../drawings/drawing1.xml", "xl/drawings/drawing1.xml"},
      {"xl/worksheets/_rels/sheet1.xml.rels", "../../../x.xml", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "../../x.xml", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "..", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/worksheets/_rels/sheet1.xml.rels", "/xl/drawings/drawing1.xml", "xl/drawings/drawing1.xml"},
      {"_rels/.rels", "/xl/workbook.xml", "xl/workbook.xml"},
      {"xl/_rels/workbook.xml.rels", "/../xl/worksheets/sheet1.xml", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "/", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "/xl/sheet%31.xml", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "sheet1.xml#a", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "sheet%31.xml", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "http://x/y", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "a?b", std::nullopt},
      {"xl/_rels/workbook.xml.rels", "a\\b", std::nullopt},
      {"xl/_rels/workbook.xml.RELS", "worksheets/sheet1.xml", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.part) + " " + std::string(row.target));
    const std::optional<std::string> resolved = resolve_relationship_target(row.part, row.target);
    EXPECT_EQ(resolved, row.resolved ? std::optional<std::string>(*row.resolved) : std::nullopt);
  }
}

// extrato.xlsx was saved by LibreOffice Calc 7.4 from a four-line CSV:
//   data,valor,documento,historico
//   2024-03-05,1250.50,NF-1001,Pagamento fornecedor
//   2024-03-06,-89.9,NF-1002,Tarifa bancária
//   2024-03-07,300,NF-1003,Recebimento cliente
// with: soffice --headless --infilter="CSV:44,34,76" --convert-to xlsx extrato.csv
// Calc stores the dates as 1900 serial numbers and the texts as shared strings.
TEST(XlsxPackage, ReadsAWorkbookSavedBySpreadsheetProgram) {
  std::ifstream file(std::string(LEDGROVE_TEST_DATA) + "/xlsx/extrato.xlsx", std::ios::binary);
  ASSERT_TRUE(file.good());
  // The extra parentheses around the first iterator are needed; without them C++ reads the line as
  // the declaration of a function.
  const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // The sheet is called "extrato" in lower case here, unlike the fixture's "Extrato". Sheet names
  // are matched with their case, so the two mappings cannot be exchanged.
  SourceMapping mapping = new_xlsx_mapping("extrato", "data", "valor", "documento");
  mapping.date_format = DateFormat::Excel1900;
  // Adds the fourth column, whose text is expected as each entry's description below. The result
  // must be assigned back, as here, for the import to use it.
  mapping = set_mapping_text(mapping, "historico", "xlsx");
  TestContext test;
  auto result = import_file(input, "xlsx", mapping, testing::source_context(contracts::SourceRole::Bank), test.context);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->code.has_value()) << to_text(*result->code);
  ASSERT_EQ(result->entries.size(), 3u);
  struct Expected {
    std::string_view date, cents, reference, description;
    std::uint32_t row;
  };
  // Amounts are in cents, so -89.9 becomes "-8990". Rows are those of the sheet, starting at 2
  // because the header has row 1. The accented letter is written as its UTF-8 bytes; the escape
  // \xA1 ends before the r, which is no hexadecimal digit.
  const Expected expected[] = {
      {"2024-03-05", "125050", "NF-1001", "Pagamento fornecedor", 2},
      {"2024-03-06", "-8990", "NF-1002", "Tarifa banc\xC3\xA1ria", 3},
      {"2024-03-07", "30000", "NF-1003", "Recebimento cliente", 4},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const contracts::Entry& entry = result->entries[i];
    EXPECT_EQ(entry.date, expected[i].date);
    EXPECT_EQ(entry.cents, expected[i].cents);
    EXPECT_EQ(entry.reference, std::string(expected[i].reference));
    EXPECT_EQ(entry.description, std::string(expected[i].description));
    // The outer parentheses keep the commas between the braces from being taken as further macro
    // arguments.
    EXPECT_EQ(entry.origin, (contracts::Ref{"src-1", "file-1", "extrato", expected[i].row}));
    EXPECT_EQ(entry.role, contracts::SourceRole::Bank);
  }
}

// ---------------------------------------------------------------------------------------------
// The streamed reader (shared strings and worksheet unpacked as they are read) against the
// reader that unpacks every part whole first, which it replaces: the same outcome for every
// input, whatever fails and wherever.

// Everything an import answers, as one text, so that two outcomes compare in one assertion.
std::string outcome_text(const ImportResult& result) {
  // A contract error comes back in place of a result, so there is no code, severity or entry to
  // read after it.
  if (!result) return "contract error " + std::string(contracts::to_text(result.error()));
  std::string text = "code " + testing::code_text(result->code).value_or("(none)") + " severity " +
                     std::to_string(static_cast<int>(result->severity)) + " fingerprint " +
                     result->detected_fingerprint.value_or("(none)") + " roles";
  for (contracts::SourceRole role : result->source_roles) text += " " + std::to_string(static_cast<int>(role));
  for (const ImportDiagnostic& d : result->diagnostics) {
    text += "\ndiagnostic " + std::string(to_text(d.code)) + " " + d.column.value_or("-") + " " +
            std::to_string(d.origin.row);
  }
  text += "\nentries " + std::to_string(result->entries.size());
  for (std::size_t i = 0; i < result->entries.size(); ++i) {
    // The components appear only as a count. Callers that need more compare the entries themselves
    // as well, as expect_same_as_whole does.
    const contracts::Entry& e = result->entries[i];
    text += "\n" + e.id + " " + e.date + " " + e.cents + " " + e.reference.value_or("-") + " " +
            e.description.value_or("-") + " " + std::to_string(e.origin.row) + " " +
            std::to_string(e.components.size());
  }
  return text;
}

// Reads the same bytes with both readers under one context. The counter, if given, goes up by one
// when the agreed answer carries a code; callers compare it before and after a call to tell
// failures from successes. A failed assertion returns early and leaves it unchanged.
void expect_same_as_whole(std::string_view input, const SourceMapping& mapping, const ImportContext& context,
                          std::size_t* failures = nullptr) {
  const std::string digest = contracts::sha256_hex(input);
  const ImportSourceContext source = testing::source_context();
  const ImportResult whole = read_xlsx_source_whole(input, digest, mapping, source, context);
  const ImportResult streamed = read_xlsx_source(input, digest, mapping, source, context);
  // The texts are compared first because a mismatch then prints in readable form. The entries are
  // compared afterwards to catch differences in fields that the text leaves out.
  ASSERT_EQ(outcome_text(streamed), outcome_text(whole));
  if (whole && streamed) {
    ASSERT_TRUE(streamed->entries == whole->entries);
  }
  if (failures != nullptr && whole && whole->code) ++*failures;
}

TEST(XlsxStreamedSource, SameOutcomeOnEveryFixtureAndPackageCase) {
  for_each_package_case([](const PackageCase&, WorkbookParts& parts, SourceMapping& mapping, TestContext& test) {
    expect_same_as_whole(workbook_bytes(parts), mapping, test.context);
  });
  // EXPECT is used because ASSERT contains a plain return and cannot stand in a lambda that
  // returns a value. After a failed open the bytes are simply empty.
  const auto file_bytes = [](const std::string& path) {
    std::ifstream file(std::string(LEDGROVE_TEST_DATA) + path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  SourceMapping extrato = new_xlsx_mapping("extrato", "data", "valor", "documento");
  extrato.date_format = DateFormat::Excel1900;
  extrato = set_mapping_text(extrato, "historico", "xlsx");
  SourceMapping producers = new_xlsx_mapping("Extrato", "data", "valor", "documento");
  producers.date_format = DateFormat::Excel1900;
  for (const auto& [path, mapping] : {std::pair{std::string("/xlsx/extrato.xlsx"), extrato},
                                      std::pair{std::string("/producers/gnumeric_statement.xlsx"), producers},
                                      std::pair{std::string("/producers/gnumeric_fraction.xlsx"), producers},
                                      std::pair{std::string("/producers/libreoffice_statement.xlsx"), producers}}) {
    SCOPED_TRACE(path);
    const std::string input = file_bytes(path);
    TestContext test;
    expect_same_as_whole(input, mapping, test.context);
    // Every prefix, and a byte changed at every place.
    for (std::size_t length = 0; length < input.size(); length += 7) {
      expect_same_as_whole(std::string_view(input).substr(0, length), mapping, test.context);
    }
    // Every third byte is changed in turn, always starting from the intact file, so each input
    // carries exactly one altered byte.
    for (std::size_t at = 0; at < input.size(); at += 3) {
      std::string patched = input;
      patched[at] = static_cast<char>(patched[at] ^ 0x21);
      expect_same_as_whole(patched, mapping, test.context);
    }
  }
}

// A generated workbook: a header and up to a few thousand rows of shared, inline, numeric and
// formula cells (texts with references, CDATA, accents and long runs that cross the unpacking's
// chunks), members in any order, and one or more kinds of damage.
struct GeneratedWorkbook {
  // Members are kept as ZIP entries, not as WorkbookParts, because the damage acts on checksums,
  // sizes and raw data. The mapping and limits travel with them, since a damage may change those
  // instead.
  std::vector<ZipEntrySpec> members;
  SourceMapping mapping = default_mapping();
  // Empty unless a damage sets a limit, so callers must test it before the call.
  std::function<void(TestContext&)> limits;
};

// The length counts bytes and is a minimum: whole pieces are appended until it is reached, so a
// five-byte reference can overshoot by four. Markup characters come only as references, which
// keeps the text valid in an element, and since ">" is missing from the pieces, the text cannot
// contain "]]>" and end a CDATA section.
std::string random_text(std::mt19937& random, std::size_t length) {
  static const std::vector<std::string> pieces = {"a",     "Z",     "7",    " ",  "-",  "\xC3\xA7", "\xC3\xA1",
                                                  "&amp;", "&#65;", "&lt;", "\n", "NF", "]",        "x"};
  std::string text;
  while (text.size() < length) text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
  return text;
}

// All choices come from the generator passed in, so a seed repeats its workbooks within one build.
// The standard does not fix what the distributions return, so another library may produce other
// workbooks and no test should count on a particular one.
GeneratedWorkbook generate_workbook(std::mt19937& random) {
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap for 0; callers check for
  // empty content or add one first.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  GeneratedWorkbook out;
  // The first six positions have fixed uses below: 0 to 2 are the header, 3 and 5 are dates, 4 is
  // the usual document. Random texts may only follow them.
  std::vector<std::string> strings = {"data", "valor", "documento", "2024-03-05", "NF-1", "2024-02-29"};
  const std::size_t extra_strings = pick(200);
  for (std::size_t k = 0; k < extra_strings; ++k)
    strings.push_back(random_text(random, 1 + pick(chance(0.02) ? 20000 : 30)));
  const bool use_shared = chance(0.7);
  std::string sst = "<sst xmlns=\"" + std::string(testing::kMainNs) + "\">";
  for (std::size_t k = 0; k < strings.size(); ++k) {
    const std::string& s = strings[k];
    // The rich form adds a second run with a space, so the value becomes the text plus " ". The
    // six fixed strings are left out, since that space would change the headers and dates.
    sst += k >= 6 && chance(0.1)
               ? "<si><r><rPr><b/></rPr><t>" + s + "</t></r><r><t xml:space=\"preserve\"> </t></r></si>"
               : "<si><t>" + s + "</t></si>";
  }
  sst += "</sst>";

  // Takes a position in strings, not a text. The same number works for both forms, because the
  // shared table is written in the order of that vector. In the CDATA form, references such as
  // &amp; are not decoded and remain literal characters.
  const auto text_cell = [&](const std::string& ref, std::size_t index) {
    if (use_shared && chance(0.7)) return testing::shared_cell(ref, index);
    if (chance(0.1))
      return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t><![CDATA[" + strings[index] + "]]></t></is></c>";
    return testing::inline_cell(ref, strings[index]);
  };
  std::string rows = testing::row_xml(1, text_cell("A1", 0) + text_cell("B1", 1) + text_cell("C1", 2));
  // A fifth of the workbooks have 0 to 3 data rows, so empty and tiny sheets occur often. The rest
  // have up to 299, or now and then up to 1999.
  const std::size_t count = chance(0.2) ? pick(4) : pick(chance(0.1) ? 2000 : 300);
  // Lengths of the row text after each data row, used below to cut a second sheet exactly between
  // two rows.
  std::vector<std::size_t> row_ends;
  const bool with_formula = chance(0.05);
  for (std::size_t n = 2; n < count + 2; ++n) {
    const std::string r = std::to_string(n);
    std::string cells = text_cell("A" + r, chance(0.5) ? 3 : 5);
    // Data rows run from 2 to count + 1, so this is the last but one. With fewer than two data
    // rows no formula is written.
    if (with_formula && n == count) {
      cells += "<c r=\"B" + r + "\"><f>SUM(A1:A2)</f><v>" + std::to_string(pick(100000)) + ".25</v></c>";
    } else {
      // The fraction is not padded: 7 gives ".7", which is seventy cents. It has at most two
      // digits, so amounts are always whole cents.
      cells += testing::number_cell(
          "B" + r, (chance(0.5) ? "-" : "") + std::to_string(pick(1000000)) + "." + std::to_string(pick(100)));
    }
    // Now and then the document is a random string from the table, which can be one of the long
    // ones or a header text. The optional D cell below lies in a column without a header.
    cells += text_cell("C" + r, chance(0.995) ? 4 : pick(strings.size()));
    if (chance(0.03)) cells += text_cell("D" + r, pick(strings.size()));
    rows += testing::row_xml(static_cast<std::uint32_t>(n), cells);
    row_ends.push_back(rows.size());
  }
  std::string sheet = testing::sheet_xml(rows);

  WorkbookParts parts;
  parts.sheet = sheet;
  if (use_shared) parts.shared_strings = sst;
  if (chance(0.15)) {
    parts.workbook = workbook_xml(
        "<sheet name=\"Extrato\" sheetId=\"1\" r:id=\"rId1\"/>"
        "<sheet name=\"Outra\" sheetId=\"2\" r:id=\"rId2\"/>");
    parts.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "worksheets/sheet1.xml") +
                                            testing::worksheet_relationship("rId2", "worksheets/sheet2.xml"));
    // The second sheet holds the header and a leading share of the same rows, cut at a row's end
    // so that its XML stays well formed. It is chosen in some workbooks; in the others it is a
    // worksheet that nobody reads.
    parts.extra.push_back(deflated_member(
        "xl/worksheets/sheet2.xml",
        testing::sheet_xml(rows.substr(0, row_ends.empty() ? rows.size() : row_ends[pick(row_ends.size())]))));
    if (chance(0.3)) out.mapping.sheet = "Outra";
  }
  out.members = testing::workbook_members(parts);
  // After the shuffle the sheet may come before the shared strings that it needs, or before the
  // workbook that names it, so the reader cannot depend on the archive's order.
  if (chance(0.3)) std::shuffle(out.members.begin(), out.members.end(), random);
  for (ZipEntrySpec& m : out.members) m.deflate = !chance(0.1);

  // Damage, to a member or its XML, or a limit that a part reaches.
  const std::size_t damages = chance(0.5) ? 0 : 1 + pick(2);
  for (std::size_t d = 0; d < damages; ++d) {
    // The reference points into the vector, and adding a member can move its elements. The cases
    // that append must finish with m before they do so.
    ZipEntrySpec& m = out.members[pick(out.members.size())];
    // Thirteen equally likely values. Three of them break the XML, and 10 is the only one that
    // reaches the default.
    switch (pick(13)) {
      case 0:
        // Flips one bit of the correct checksum, so the stored value is certain to be wrong for
        // the content as it stands.
        m.crc = testing::crc32_of(m.content) ^ (1u << pick(32));
        break;
      case 1:
        // The declared size comes out one too large, one too small or, in half of the cases,
        // correct.
        m.uncompressed_size =
            static_cast<std::uint32_t>(m.content.size() + (chance(0.5) ? 1 : 0) - (chance(0.5) ? 1 : 0));
        break;
      case 2: {
        std::string data = m.deflate ? testing::deflate_raw(m.content) : m.content;
        // The new length can be anything from 0 to the full size, so the data may be emptied or
        // left whole.
        data.resize(pick(data.size() + 1));
        m.raw_data = data;
        break;
      }
      case 3: {
        std::string data = m.deflate ? testing::deflate_raw(m.content) : m.content;
        // The mask is 1 to 255 and never 0, so the chosen byte does change.
        if (!data.empty()) data[pick(data.size())] ^= static_cast<char>(1 + pick(255));
        m.raw_data = data;
        break;
      }
      case 4:
      case 11:
      case 12:  // broken XML somewhere in the part, with the member still sound
        if (!m.content.empty()) {
          static const std::vector<std::string> bad = {"<",   "&",         "\x01",         "\xFF", "</x>",
                                                       "]]>", "<![CDATA[", "<!DOCTYPE x>", ""};
          // Half of the damages fall anywhere and half within the last 39 bytes, where a fault
          // shows only after nearly all of the part has been read. The largest position is the
          // content's end, where insert appends.
          const std::size_t at = chance(0.5) ? pick(m.content.size())
                                             : m.content.size() - pick(std::min<std::size_t>(m.content.size(), 40));
          m.content.insert(at, bad[pick(bad.size())]);
          // Cutting at the insertion point removes the inserted piece again, so what remains is a
          // plainly truncated part. An empty piece without the cut changes nothing.
          if (chance(0.3)) m.content.resize(at);
        }
        break;
      case 5:
        // Both names are refused for what they are, whatever the content: one as active content,
        // the other for its backslash.
        out.members.push_back(stored_member(chance(0.5) ? "xl/vbaProject.bin" : "xl/a\\b.xml", "x"));
        break;
      case 6: {
        // The member copies the chosen content and is appended after the others with a wrong
        // checksum. Its fault must decide even if a reader has already found one in an earlier
        // worksheet.
        ZipEntrySpec late = stored_member(chance(0.5) ? "xl/worksheets/sheet9.xml" : "docProps/app.xml", m.content);
        late.crc = 7;
        out.members.push_back(late);
        break;
      }
      case 7:
        m.flags = 1;
        break;
      case 8: {
        std::uint64_t total = 0;
        for (const ZipEntrySpec& each : out.members) total += each.content.size();
        // The limit lies 0 to 2 bytes below the total, or up to 99999 below. At exactly the total
        // the import must pass. The minimum keeps the unsigned subtraction from wrapping when the
        // workbook is smaller than the amount taken away.
        const std::uint64_t limit = total - std::min<std::uint64_t>(total, pick(chance(0.5) ? 3 : 100000));
        // The value is captured by copy because the function runs after this generator has
        // returned. A second limit damage replaces the first instead of adding to it.
        out.limits = [limit](TestContext& c) { c.context.max_expanded_bytes = limit; };
        break;
      }
      case 9: {
        const std::uint64_t value = pick(400);
        const std::size_t which = pick(4);
        out.limits = [value, which](TestContext& c) {
          if (which == 0) c.context.max_shared_strings = value;
          if (which == 1) c.context.max_cell_text_bytes = value;
          if (which == 2) c.context.max_entries = value;
          // Generated rows have three or four cells, so four times the value lets this limit
          // strike after about as many rows as the entry limit would.
          if (which == 3) c.context.max_cells = value * 4;
        };
        break;
      }
      default:
        // The mapping now asks for serial numbers while the date cells hold ISO text.
        out.mapping.date_format = DateFormat::Excel1900;
        break;
    }
  }
  return out;
}

TEST(XlsxStreamedSource, SameOutcomeOnGeneratedAndDamagedWorkbooks) {
  std::mt19937 random(20261216);
  std::size_t failures = 0;
  std::size_t successes = 0;
  for (int n = 0; n < 800; ++n) {
    GeneratedWorkbook workbook = generate_workbook(random);
    TestContext test;
    if (workbook.limits) workbook.limits(test);
    const std::string input = testing::write_zip(workbook.members);
    SCOPED_TRACE(n);
    // The counter shows after the comparison whether this workbook's common answer was a failure.
    // Comparing it before and after saves a return value from a function that must be void for its
    // ASSERT macros.
    const std::size_t before = failures;
    expect_same_as_whole(input, workbook.mapping, test.context, &failures);
    if (failures == before) ++successes;
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Both kinds of answer were compared, many times each.
  EXPECT_GT(failures, 250u);
  // The two lower limits guard the generator: if a change made nearly every workbook fail or
  // nearly every one succeed, the comparison would lose half its worth without any mismatch
  // showing.
  EXPECT_GT(successes, 250u);
}

// A clock that reads "late" from its reading number `plain_late_from` on.
std::uint64_t plain_clock_reads = 0;
// Both values are global because the clock is a plain function without state of its own. The
// reading count must return to 0 before each run, or the second run would be late sooner than the
// first.
std::uint64_t plain_late_from = 0;
MonotonicInstant plain_counting_now() noexcept {
  ++plain_clock_reads;
  // Readings are 0 or 100 seconds and the deadline used below is 50, so time runs out exactly at
  // the chosen reading. Equal outcomes therefore require both ways to consult the clock at
  // matching points.
  return MonotonicInstant(std::chrono::seconds(plain_clock_reads >= plain_late_from ? 100 : 0));
}

// A worksheet read with its plain cells taken at once and event by event: the same outcome and
// the same counts, under the context's own limits and under a depth limit that the cells reach.
void expect_plain_cells_alike(const std::string& sheet, const std::optional<std::string>& sst,
                              const SourceMapping& mapping, const ImportContext& context) {
  SharedStringTable table;
  if (sst) {
    // The shared strings get a budget of their own, so the counts compared below come from the
    // worksheet alone. If the table cannot be read there is nothing to compare, and the function
    // returns without a failure.
    ImportBudget progress(context);
    XlsxResult<SharedStringTable> read = read_shared_strings(*sst, progress);
    if (!read) return;
    table = std::move(*read);
  }
  const ImportSourceContext source = testing::source_context();
  const std::string digest = contracts::sha256_hex(sheet);
  const auto outcome = [&](PlainCellHandling handling, const ImportContext& with) {
    // Each run starts with a clock at zero readings and an unused budget. The counts are added to
    // the text so that two equal answers reached with different bookkeeping still differ.
    plain_clock_reads = 0;
    ImportBudget progress(with);
    const ImportResult result = read_worksheet(sheet, table, mapping, source, progress, digest, handling);
    return outcome_text(result) + "\ncounted " + std::to_string(progress.rows) + " " + std::to_string(progress.cells) +
           " " + std::to_string(progress.entries);
  };
  ASSERT_EQ(outcome(PlainCellHandling::AtOnce, context), outcome(PlainCellHandling::EventByEvent, context));
  // A value lies five deep: worksheet, sheetData, row, c, v. Depth 3 stops at the cell and depth 4
  // at its value; depth 5 lets a number through but stops at the t of an inline text, which is the
  // sixth element.
  for (const std::uint64_t depth : {std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{5}}) {
    ImportContext shallow = context;
    shallow.max_xml_depth = depth;
    ASSERT_EQ(outcome(PlainCellHandling::AtOnce, shallow), outcome(PlainCellHandling::EventByEvent, shallow));
  }
  // Readings 1, 2 and 5 place the timeout at the very start of the sheet and shortly after it.
  for (const std::uint64_t late : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}}) {
    ImportContext timed = context;
    plain_late_from = late;
    timed.clock = &plain_counting_now;
    timed.deadline = MonotonicInstant(std::chrono::seconds(50));
    ASSERT_EQ(outcome(PlainCellHandling::AtOnce, timed), outcome(PlainCellHandling::EventByEvent, timed));
  }
}

TEST(XlsxWorksheetCells, PlainCellsTakenAtOnceAnswerAsEventByEvent) {
  // Plain cells each handler must refuse or place, in rows of the default mapping.
  const std::string good = testing::inline_cell("A2", "2024-03-05") + testing::number_cell("B2", "12.5");
  // The table used below has two strings, so shared index 0 is good and 7 lies past its end. Other
  // rows repeat column B, give the columns out of order, place a C3 cell in row 2, write a
  // reference in lower case or repeat an attribute. The last has extra attributes and a value of
  // 40000 digits. The handling may refuse or accept them, but both ways must agree.
  const std::vector<std::string> cells = {
      good + "<c r=\"C2\" t=\"inlineStr\"><v>NF-1</v></c>",
      good + testing::shared_cell("C2", 0),
      good + testing::shared_cell("C2", 7),
      good + "<c r=\"C2\" t=\"b\"><v>1</v></c>",
      good + "<c r=\"C2\" t=\"str\"><v>NF-1</v></c>",
      good + testing::number_cell("B2", "1"),
      testing::number_cell("B2", "12.5") + testing::inline_cell("A2", "2024-03-05") + testing::number_cell("C2", "7"),
      testing::number_cell("B2", "1") + testing::number_cell("A2", "2") + testing::number_cell("B2", "3"),
      good + testing::number_cell("C3", "1"),
      good + testing::number_cell("c2", "1"),
      good + "<c r=\"C2\" r=\"C2\"><v>1</v></c>",
      good + "<c s=\"1\" r=\"C2\" t=\"n\" cm=\"1\"><v>" + std::string(40000, '1') + "</v></c>",
  };
  for (const std::string& row : cells) {
    SCOPED_TRACE(row);
    TestContext test;
    expect_plain_cells_alike(testing::sheet_xml(testing::header_row() + testing::row_xml(2, row)),
                             testing::sst_xml({"NF-1", "x"}), default_mapping(), test.context);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Only the sheet, the shared strings, the mapping and the limits are used here. Changes to the
  // container or to relationships have no effect, and those rows compare the default sheet.
  for_each_package_case([](const PackageCase&, WorkbookParts& parts, SourceMapping& mapping, TestContext& test) {
    expect_plain_cells_alike(parts.sheet, parts.shared_strings, mapping, test.context);
  });
  if (::testing::Test::HasFatalFailure()) return;
  std::mt19937 random(20261218);
  for (int n = 0; n < 200; ++n) {
    GeneratedWorkbook workbook = generate_workbook(random);
    TestContext test;
    if (workbook.limits) workbook.limits(test);
    std::optional<std::string> sst;
    std::vector<std::string> sheets;
    // The XML is taken from the members directly, without writing an archive. Broken XML therefore
    // reaches the comparison, while wrong checksums, sizes and raw data do not.
    for (const ZipEntrySpec& member : workbook.members) {
      if (member.name == "xl/sharedStrings.xml") sst = member.content;
      if (member.name.starts_with("xl/worksheets/")) sheets.push_back(member.content);
    }
    SCOPED_TRACE(n);
    for (const std::string& sheet : sheets) expect_plain_cells_alike(sheet, sst, workbook.mapping, test.context);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// What streaming must not change: a fault near the start of a part's XML with the member's CRC,
// size or data broken near its end is still the broken container; so is a later member's fault
// against an early worksheet fault, and an unread sheet's bad CRC against a good import.
// Every deferred part of a package read by a streamed reader, fed by feed(), which unpacks each
// chunk into the reader's buffer, or by feed_copied(), which copies it there from the stream's:
// every event, XML fault and failure to feed as one text, then settle()'s answer. A part is read
// to its end, or stopped after `events_per_part` events and left to settle().
std::string deferred_reading(std::string_view input, const ImportContext& context, bool copied,
                             std::size_t events_per_part) {
  ImportBudget progress(context);
  XlsxResult<StreamedPackage> streamed = read_xlsx_package_streamed(input, progress);
  if (!streamed) return "package " + std::string(xlsx_error_code(streamed.error()));
  DeferredParts& parts = streamed->parts;
  std::string text;
  // Follows the package's member order, so the text lists the parts in the same sequence for both
  // ways of feeding. Members that were not deferred have no entry in the parts and are passed
  // over.
  for (const std::string& name : streamed->package.member_names) {
    DeferredParts::Part* part = parts.find(name);
    if (part == nullptr) continue;
    text += "\npart " + name;
    XmlReader reader = streamed_text_reader(context);
    // Only real events count towards the limit. A request for input leads to a feed and another
    // try, so the stopping point does not depend on how many chunks were needed.
    for (std::size_t events = 0; events < events_per_part;) {
      XmlResult<XmlEvent> event = reader.next();
      if (!event) {
        text += " fault " + std::to_string(static_cast<int>(event.error().kind)) + "@" +
                std::to_string(event.error().offset);
        break;
      }
      if (event->kind == XmlEventKind::NeedInput) {
        const XlsxStatus fed = copied ? parts.feed_copied(*part, reader) : parts.feed(*part, reader);
        if (!fed) {
          // A failure to feed ends this part only. The following parts are still read, and
          // settle() then gives its answer over them all.
          text += " unfed " + std::string(xlsx_error_code(fed.error()));
          break;
        }
        continue;
      }
      ++events;
      // Appended piece by piece: the sanitizer build spends most of this test in the copies that
      // one sum of temporaries per event makes.
      text += ' ';
      text += std::to_string(static_cast<int>(event->kind));
      text += '@';
      text += std::to_string(event->offset);
      text += ':';
      text += event->name;
      text += '=';
      text += event->text;
      text += '|';
      text += event->attributes;
      if (event->kind == XmlEventKind::EndOfInput) break;
    }
  }
  // Called once, after the last part. With a small event limit most of the data is still unread at
  // this point, so faults near the end of a member can surface only here.
  const std::optional<XlsxError> settled = parts.settle();
  text += "\nsettled " + (settled ? std::string(xlsx_error_code(*settled)) : std::string("-"));
  return text;
}

void expect_same_feeding(std::string_view input, const ImportContext& context) {
  // Three events leave nearly everything to settle(); the largest value reads each part until its
  // end or its first fault.
  for (const std::size_t events : {std::size_t{3}, std::numeric_limits<std::size_t>::max()}) {
    ASSERT_EQ(deferred_reading(input, context, false, events), deferred_reading(input, context, true, events));
  }
}

TEST(XlsxStreamedSource, UnpackingIntoTheReaderFeedsAsCopyingDoes) {
  // The rows' remap is ignored, because this comparison stops at the parts and never applies a
  // mapping. Their expected codes are not looked at either.
  for (const PackageCase& row : package_cases()) {
    SCOPED_TRACE(row.name);
    WorkbookParts parts;
    row.change(parts);
    TestContext test;
    if (row.limits) row.limits(test);
    expect_same_feeding(workbook_bytes(parts), test.context);
  }
  for (const std::string path : {"/xlsx/extrato.xlsx", "/producers/gnumeric_statement.xlsx",
                                 "/producers/libreoffice_statement.xlsx"}) {
    SCOPED_TRACE(path);
    std::ifstream file(std::string(LEDGROVE_TEST_DATA) + path, std::ios::binary);
    ASSERT_TRUE(file.good());
    const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TestContext test;
    expect_same_feeding(input, test.context);
    // Prefixes in steps of 29 and changed bytes in steps of 13 are compared for agreement only;
    // most end in the package error, which is then the whole text.
    for (std::size_t length = 0; length < input.size(); length += 29) {
      expect_same_feeding(std::string_view(input).substr(0, length), test.context);
    }
    for (std::size_t at = 0; at < input.size(); at += 13) {
      std::string patched = input;
      patched[at] = static_cast<char>(patched[at] ^ 0x21);
      expect_same_feeding(patched, test.context);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Parts of many chunks, long strings across their ends, damage and tight limits.
  std::mt19937 random(20261217);
  for (int n = 0; n < 200; ++n) {
    GeneratedWorkbook workbook = generate_workbook(random);
    TestContext test;
    if (workbook.limits) workbook.limits(test);
    SCOPED_TRACE(n);
    expect_same_feeding(testing::write_zip(workbook.members), test.context);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(XlsxStreamedSource, AFailureFoundLateInTheMemberStillDecides) {
  // Rows 2 to 2999 make 2998 data rows, the number of entries expected from the good case. The
  // sheet is long so that a fault at its start is met well before the member's end has been
  // unpacked.
  const std::string long_rows = [] {
    std::string rows = testing::header_row();
    for (std::uint32_t n = 2; n < 3000; ++n)
      rows += testing::data_row(n, "2024-03-05", "12.5", "NF-" + std::to_string(n));
    return rows;
  }();
  struct Row {
    std::string name;
    std::function<void(std::vector<ZipEntrySpec>&)> change;
    std::string_view code;
  };
  // The default members always include the sheet. The last return only gives the function a value
  // on every path.
  const auto sheet_of = [](std::vector<ZipEntrySpec>& members) -> ZipEntrySpec& {
    for (ZipEntrySpec& m : members) {
      if (m.name == "xl/worksheets/sheet1.xml") return m;
    }
    return members.front();
  };
  const auto broken_start = [&](std::vector<ZipEntrySpec>& members) {
    ZipEntrySpec& sheet = sheet_of(members);
    // The text <sheetData> has 11 characters, so the bad element lands directly after it, ahead of
    // the first row.
    sheet.content.insert(sheet.content.find("<sheetData>") + 11, "<bad/>");
    // A lambda with no stated return type returns by value. The reference wrapper lets callers
    // change the member in the list and not a copy.
    return std::ref(sheet);
  };
  const std::vector<Row> rows = {
      {"good", [](std::vector<ZipEntrySpec>&) {}, "(none)"},
      {"bad XML at the start", [&](std::vector<ZipEntrySpec>& m) { broken_start(m); }, "INVALID_XLSX_XML"},
      {"bad XML at the start, bad CRC",
       [&](std::vector<ZipEntrySpec>& m) {
         ZipEntrySpec& sheet = broken_start(m);
         // The checksum is taken from the content after the insertion and then altered by one bit.
         // This leaves the member with a bad checksum on top of the bad XML, and the container's
         // fault must win.
         sheet.crc = testing::crc32_of(sheet.content) ^ 1u;
       },
       "INVALID_XLSX_CONTAINER"},
      {"bad XML at the start, declared one byte longer",
       [&](std::vector<ZipEntrySpec>& m) {
         ZipEntrySpec& sheet = broken_start(m);
         sheet.uncompressed_size = static_cast<std::uint32_t>(sheet.content.size() + 1);
       },
       "INVALID_XLSX_CONTAINER"},
      {"bad XML at the start, deflate data cut near its end",
       [&](std::vector<ZipEntrySpec>& m) {
         ZipEntrySpec& sheet = broken_start(m);
         std::string data = testing::deflate_raw(sheet.content);
         // Only the last two bytes are missing, so nearly all of the sheet still unpacks. The cut
         // shows at the end, long after the bad element.
         data.resize(data.size() - 2);
         sheet.raw_data = data;
       },
       "INVALID_XLSX_CONTAINER"},
      {"bad XML at the start, an active part after the sheet",
       [&](std::vector<ZipEntrySpec>& m) {
         broken_start(m);
         // The sheet's bad XML alone would give INVALID_XLSX_XML. A later member's name outranks
         // it, so the whole member list has to be judged before a worksheet fault is reported.
         m.push_back(stored_member("xl/vbaProject.bin", "x"));
       },
       "ACTIVE_XLSX_CONTENT"},
      {"a bad shared strings part, the sheet's CRC broken",
       [&](std::vector<ZipEntrySpec>& m) {
         // The shared strings are broken in their XML and the sheet in its checksum. The
         // container's code is expected although the two faults lie in different members.
         m.push_back(deflated_member("xl/sharedStrings.xml",
                                     "<sst xmlns=\"" + std::string(testing::kMainNs) + "\"><bad/></sst>"));
         ZipEntrySpec& sheet = sheet_of(m);
         sheet.crc = testing::crc32_of(sheet.content) ^ 1u;
       },
       "INVALID_XLSX_CONTAINER"},
      {"an unread sheet's CRC broken",
       [&](std::vector<ZipEntrySpec>& m) {
         // No relationship leads to sheet2.xml and the chosen sheet is good, so a reader that
         // checked only what it uses would import this workbook.
         ZipEntrySpec other = deflated_member("xl/worksheets/sheet2.xml", sheet_of(m).content);
         other.crc = 1;
         m.push_back(other);
       },
       "INVALID_XLSX_CONTAINER"},
      {"a missing sheet, the sheet's CRC broken",
       [&](std::vector<ZipEntrySpec>& m) {
         ZipEntrySpec& sheet = sheet_of(m);
         sheet.crc = testing::crc32_of(sheet.content) ^ 1u;
         // The mapping asks for "Extrato" and the workbook now offers only "Outra". No sheet gets
         // chosen, yet the broken checksum of the sheet that would have been passed over still
         // decides.
         for (ZipEntrySpec& each : m) {
           if (each.name == "xl/workbook.xml")
             each.content = workbook_xml("<sheet name=\"Outra\" sheetId=\"1\" r:id=\"rId1\"/>");
         }
       },
       "INVALID_XLSX_CONTAINER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkbookParts parts;
    parts.sheet = testing::sheet_xml(long_rows);
    std::vector<ZipEntrySpec> members = testing::workbook_members(parts);
    // The change is applied to the finished member list, since it needs to set checksums, sizes
    // and raw data that WorkbookParts has no field for.
    row.change(members);
    const std::string input = testing::write_zip(members);
    TestContext test;
    const ImportResult streamed = read_workbook_source(input, default_mapping(), test.context);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(testing::code_text(streamed->code).value_or("(none)"), row.code);
    EXPECT_EQ(streamed->entries.size(), row.code == "(none)" ? 2998u : 0u);
    // The expected code above fixes the answer itself; this call adds that the reader working on
    // whole parts gives the same one.
    expect_same_as_whole(input, default_mapping(), test.context);
  }
}

}  // namespace
}  // namespace ledgrove::engine
