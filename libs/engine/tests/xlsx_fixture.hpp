/*
 * Builds small workbook packages in memory and hands their bytes to the reader under test. String
 * helpers wrap XML fragments into whole parts, WorkbookParts holds those parts with defaults that
 * import cleanly, and workbook_bytes turns them into an archive by way of workbook_members. A test
 * changes the fields first, since later edits do not reach bytes already written. Text is pasted
 * in without escaping, so broken XML passes through as given and a literal & must arrive as &amp;.
 * The defaults depend on each other: sheet name, rId1, sheet path and header texts must agree with
 * default_mapping.
 */
#pragma once
// Workbooks for the workbook reader's tests, written part by part so that each test changes only
// the part it is about. The default package is what an office suite writes for one sheet
// "Extrato": content types, package and workbook relationships, the workbook, shared strings
// and the sheet.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/readers.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/import/mapping.hpp"
#include "support/import_fixtures.hpp"
#include "support/zip_writer.hpp"

namespace ledgrove::engine::testing {

inline constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

inline std::string default_content_types() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "</Types>";
}

// workbook_pr is a whole element placed before the sheets, such as <workbookPr date1904="1"/>;
// left empty, the workbook declares no date system. Both namespaces are declared here, so sheet
// elements may use the r: prefix.
inline std::string workbook_xml(std::string_view sheets, std::string_view workbook_pr = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" +
         std::string(kRelNs) + "\">" + std::string(workbook_pr) + "<sheets>" + std::string(sheets) +
         "</sheets></workbook>";
}

inline std::string relationships_xml(std::string_view relationships) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         std::string(relationships) + "</Relationships>";
}

// The target is written as given: "worksheets/sheet1.xml" is relative to the folder of the source
// part, "/xl/worksheets/sheet1.xml" starts at the package root.
inline std::string worksheet_relationship(std::string_view id, std::string_view target) {
  return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(kWorksheetType) + "\" Target=\"" +
         std::string(target) + "\"/>";
}

// A worksheet in the main namespace around the given rows.
inline std::string sheet_xml(std::string_view rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + std::string(kMainNs) + "\"><sheetData>" +
         std::string(rows) + "</sheetData></worksheet>";
}

// A string's position in the vector is the index that shared_cell refers to, counted from 0. An
// empty vector still gives a well-formed table.
inline std::string sst_xml(const std::vector<std::string>& strings) {
  std::string xml = "<sst xmlns=\"" + std::string(kMainNs) + "\">";
  for (const std::string& s : strings) xml += "<si><t>" + s + "</t></si>";
  return xml + "</sst>";
}

// Cells, written the way spreadsheet programs write them.
inline std::string inline_cell(std::string_view ref, std::string_view text) {
  return "<c r=\"" + std::string(ref) + "\" t=\"inlineStr\"><is><t>" + std::string(text) + "</t></is></c>";
}
// Without a t attribute the cell has the format's default type, a number. The value is not
// checked, so a test can put any text there.
inline std::string number_cell(std::string_view ref, std::string_view value) {
  return "<c r=\"" + std::string(ref) + "\"><v>" + std::string(value) + "</v></c>";
}
// The index is not compared with any table, which lets a test point past the end of the shared
// strings.
inline std::string shared_cell(std::string_view ref, std::size_t index) {
  return "<c r=\"" + std::string(ref) + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}
inline std::string row_xml(std::uint32_t number, std::string_view cells) {
  return "<row r=\"" + std::to_string(number) + "\">" + std::string(cells) + "</row>";
}

// The header of the default mapping in row 1, then one data row per call.
inline std::string header_row() {
  return row_xml(1, inline_cell("A1", "data") + inline_cell("B1", "valor") + inline_cell("C1", "documento"));
}
// data_row(2, "2024-03-05", "12.5", "NF-1") fills A2, B2 and C2. Start at n = 2, because
// header_row already takes row 1.
inline std::string data_row(std::uint32_t n, std::string_view date, std::string_view value, std::string_view doc) {
  const std::string r = std::to_string(n);
  return row_xml(n, inline_cell("A" + r, date) + number_cell("B" + r, value) + inline_cell("C" + r, doc));
}

struct WorkbookParts {
  std::string content_types = default_content_types();
  std::string package_rels = relationships_xml(
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"xl/workbook.xml\"/>");
  std::string workbook = workbook_xml("<sheet name=\"Extrato\" sheetId=\"1\" r:id=\"rId1\"/>");
  std::string workbook_rels = relationships_xml(worksheet_relationship("rId1", "worksheets/sheet1.xml"));
  // Empty means that the archive has no xl/sharedStrings.xml at all; the default cells are inline
  // or numeric and need none.
  std::optional<std::string> shared_strings;
  std::string sheet = sheet_xml(header_row() + data_row(2, "2024-03-05", "12.5", "NF-1"));
  // Written after the standard parts.
  std::vector<ZipEntrySpec> extra;
  // Standard parts left out, by name.
  std::vector<std::string> omit;
};

inline ZipEntrySpec deflated_member(std::string name, std::string content) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.deflate = true;
  return e;
}

// The order of steps matters: omit is applied before the extra members are added. It therefore
// removes standard parts only, and a test can omit a part and supply its own under the same name
// through extra.
inline std::vector<ZipEntrySpec> workbook_members(const WorkbookParts& parts) {
  std::vector<ZipEntrySpec> members{
      deflated_member("[Content_Types].xml", parts.content_types),
      deflated_member("_rels/.rels", parts.package_rels),
      deflated_member("xl/workbook.xml", parts.workbook),
      deflated_member("xl/_rels/workbook.xml.rels", parts.workbook_rels),
      deflated_member("xl/worksheets/sheet1.xml", parts.sheet),
  };
  if (parts.shared_strings) members.push_back(deflated_member("xl/sharedStrings.xml", *parts.shared_strings));
  std::erase_if(members, [&](const ZipEntrySpec& m) {
    return std::find(parts.omit.begin(), parts.omit.end(), m.name) != parts.omit.end();
  });
  members.insert(members.end(), parts.extra.begin(), parts.extra.end());
  return members;
}

inline std::string workbook_bytes(const WorkbookParts& parts) { return write_zip(workbook_members(parts)); }

// date / valor (signed) / documento on sheet "Extrato", ISO dates.
inline SourceMapping default_mapping() { return new_xlsx_mapping("Extrato", "data", "valor", "documento"); }

// The digest is computed from the same bytes that are read, so the two agree even when a test
// damages the input.
inline ImportResult read_workbook_source(std::string_view input, const SourceMapping& mapping,
                                         const ImportContext& context,
                                         const ImportSourceContext& source = source_context()) {
  return read_xlsx_source(input, contracts::sha256_hex(input), mapping, source, context);
}

}  // namespace ledgrove::engine::testing
