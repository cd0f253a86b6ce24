// The workbook reader from the package down to the chosen sheet: the container and its members,
// the content types, the relationship parts, the workbook and the sheet selection. Every
// workbook here is written by the test itself, except one saved by a real spreadsheet program.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "import/xlsx_package_parts.hpp"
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

ZipEntrySpec stored_member(std::string name, std::string content) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  return e;
}

std::string nested(std::string_view root_open, std::string_view root_close, int levels) {
  std::string xml(root_open);
  for (int i = 0; i < levels; ++i) xml += "<x>";
  for (int i = 0; i < levels; ++i) xml += "</x>";
  return xml + std::string(root_close);
}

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

void add(WorkbookParts& parts, std::string name, std::string content = "<x/>") {
  parts.extra.push_back(deflated_member(std::move(name), std::move(content)));
}

std::vector<PackageCase> package_cases() {
  const std::string sheet_rels_part = "xl/worksheets/_rels/sheet1.xml.rels";
  return {
      {"a workbook as written", [](WorkbookParts&) {}, std::nullopt},
      // The container and its members.
      {"a member with method 12",
       [](WorkbookParts& p) {
         ZipEntrySpec m = stored_member("xl/styles.xml", "<styleSheet/>");
         m.method = 12;
         p.extra.push_back(m);
       },
       "INVALID_XLSX_CONTAINER", kUnreadable},
      {"a CRC that does not match",
       [](WorkbookParts& p) {
         ZipEntrySpec m = deflated_member("xl/styles.xml", "<styleSheet/>");
         m.crc = 0x12345678;
         p.extra.push_back(m);
       },
       "INVALID_XLSX_CONTAINER", kUnreadable},
      {"an encrypted member with a bad name",
       [](WorkbookParts& p) {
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
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "/xl/worksheets/sheet1.xml"));
       },
       std::nullopt},
      {"a root target naming no member",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "/xl/worksheets/sheet2.xml"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"an external root target",
       [](WorkbookParts& p) {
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
         p.content_types =
             "<Types><Override PartName=\"/xl/workbook.xml\" "
             "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/></Types>";
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"a VBA project type, nested",
       [](WorkbookParts& p) {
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
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/hyperlink\" "
                               "Target=\"https://example.com/\" TargetMode=\"eXternal\"/>"));
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"an internal target mode",
       [sheet_rels_part](WorkbookParts& p) {
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/hyperlink\" "
                               "Target=\"sheet1.xml\" TargetMode=\"Internal\"/>"));
       },
       std::nullopt},
      {"an OLE object relationship",
       [sheet_rels_part](WorkbookParts& p) {
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/OleObject\" "
                               "Target=\"sheet1.xml\"/>"));
       },
       "ACTIVE_XLSX_CONTENT", kRefused},
      {"an external link relationship",
       [](WorkbookParts& p) {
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
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "../../xl/worksheets/sheet1.xml"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a drawing missing from the archive",
       [sheet_rels_part](WorkbookParts& p) {
         add(p, sheet_rels_part,
             relationships_xml("<Relationship Id=\"rId1\" Type=\"http://x/drawing\" "
                               "Target=\"../drawings/drawing1.xml\"/>"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a repeated Id",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "worksheets/sheet1.xml") +
                                             testing::worksheet_relationship("rId1", "worksheets/sheet1.xml"));
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"the same Id in two parts",
       [sheet_rels_part](WorkbookParts& p) {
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
         p.workbook = workbook_xml("<sheet name=\"Extrato\" r:id=\"rId1\"/>", "<workbookPr date1904=\"true\"/>");
       },
       std::nullopt},
      {"no workbook relationships", [](WorkbookParts& p) { p.omit = {"xl/_rels/workbook.xml.rels"}; },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a chart sheet",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml(
             "<Relationship Id=\"rId1\" Type=\"http://x/chartsheet\" "
             "Target=\"worksheets/sheet1.xml\"/>");
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a sheet outside the worksheet folder",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "sheet1.xml"));
         add(p, "xl/sheet1.xml", p.sheet);
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a worksheet relationship to the shared strings",
       [](WorkbookParts& p) {
         p.workbook_rels = relationships_xml(testing::worksheet_relationship("rId1", "sharedStrings.xml"));
         p.shared_strings = testing::sst_xml({});
       },
       "INVALID_XLSX_RELATIONSHIP", kUnreadable},
      {"a strict-namespace workbook",
       [](WorkbookParts& p) {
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

TEST(XlsxPackage, EachCaseGivesItsCode) {
  for (const PackageCase& row : package_cases()) {
    SCOPED_TRACE(row.name);
    WorkbookParts parts;
    row.change(parts);
    SourceMapping mapping = default_mapping();
    if (row.remap) row.remap(mapping);
    TestContext test;
    if (row.limits) row.limits(test);
    const std::string input = workbook_bytes(parts);
    auto result = read_workbook_source(input, mapping, test.context);
    ASSERT_TRUE(result.has_value());
    if (!row.code) {
      EXPECT_FALSE(result->code.has_value()) << testing::code_text(result->code).value_or("");
      EXPECT_EQ(result->entries.size(), 1u);
      continue;
    }
    EXPECT_EQ(testing::code_text(result->code).value_or("(none)"), *row.code);
    EXPECT_EQ(result->severity, row.severity);
    EXPECT_TRUE(result->entries.empty());
    EXPECT_TRUE(result->diagnostics.empty());
  }
}

TEST(XlsxPackage, MemberCountLimit) {
  struct Row {
    std::size_t padding;  // members besides the five of the workbook
    std::optional<std::string_view> code;
  };
  for (const Row& row : {Row{251, std::nullopt}, Row{252, "ZIP_MEMBER_LIMIT"}}) {
    SCOPED_TRACE(row.padding);
    WorkbookParts parts;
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

TEST(XlsxPackage, ExpandedBytesLimitCountsEveryMember) {
  WorkbookParts parts;
  parts.extra.push_back(stored_member("docProps/app.xml", std::string(1000, 'x')));
  std::uint64_t total = 0;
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
  const testing::DeflatedRun run = testing::deflate_run('\0', 2ull * 67108864);
  ZipEntrySpec bomb = stored_member("xl/media/image1.png", "");
  bomb.deflate = true;
  bomb.raw_data = run.data;
  bomb.crc = run.crc;
  bomb.uncompressed_size = 2u * 67108864u;
  WorkbookParts parts;
  parts.extra.push_back(bomb);
  const std::string input = workbook_bytes(parts);
  ASSERT_LT(input.size(), 1u << 20);
  const ImportContext context = default_import_context();
  auto result = read_workbook_source(input, default_mapping(), context);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code).value_or(""), "EXPANDED_LIMIT");
  EXPECT_EQ(result->severity, ImportSeverity::Adjustable);
}

// Every prefix of a good workbook is a broken container, never a crash or a partial import.
TEST(XlsxPackage, EveryTruncatedPrefixFails) {
  const std::string input = workbook_bytes(WorkbookParts{});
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
    patched[at] = static_cast<char>(patched[at] ^ 0x5A);
    TestContext test;
    auto result = read_workbook_source(patched, default_mapping(), test.context);
    ASSERT_TRUE(result.has_value()) << at;
    if (result->code) {
      ASSERT_TRUE(result->entries.empty()) << at;
      ASSERT_NE(result->severity, ImportSeverity::Ok) << at;
    }
  }
}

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

TEST(XlsxRelationshipTarget, ResolvesAgainstTheSourcePart) {
  struct Row {
    std::string_view part;
    std::string_view target;
    std::optional<std::string_view> resolved;
  };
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
  const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  SourceMapping mapping = new_xlsx_mapping("extrato", "data", "valor", "documento");
  mapping.date_format = DateFormat::Excel1900;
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
    EXPECT_EQ(entry.origin, (contracts::Ref{"src-1", "file-1", "extrato", expected[i].row}));
    EXPECT_EQ(entry.role, contracts::SourceRole::Bank);
  }
}

}  // namespace
}  // namespace ledgrove::engine
