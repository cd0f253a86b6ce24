/*
 * Holds the constant XML of the workbook package, whose members find each other by path and id.
 * The package relationships lead to the workbook, the workbook names its one sheet by relationship
 * id, and the workbook's relationships resolve that id to the worksheet. The worksheet is not in
 * the array because its rows are generated between the prefix and the suffix.
 */
#pragma once
// The fixed members of the exported workbook and the worksheet's fixed prefix and suffix.

#include <array>
#include <string_view>

namespace ledgrove::engine::export_detail {

// Both fields view string literals, so a part owns nothing and can be copied freely. The name is
// the path inside the archive, without a leading slash.
struct XlsxPart {
  std::string_view name;
  std::string_view content;
};

// Members 1 to 4, in archive order.
inline constexpr std::array<XlsxPart, 4> kXlsxFixedParts = {{
    {"[Content_Types].xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
     "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
     "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
     "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
     "<Override PartName=\"/xl/workbook.xml\" "
     "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
     "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
     "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
     "</Types>"},
    {"_rels/.rels",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
     "<Relationship Id=\"rId1\" "
     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
     "Target=\"xl/workbook.xml\"/>"
     "</Relationships>"},
    {"xl/workbook.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
     "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
     "<sheets><sheet name=\"Resultado\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
     "</workbook>"},
    {"xl/_rels/workbook.xml.rels",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
     "<Relationship Id=\"rId1\" "
     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
     "Target=\"worksheets/sheet1.xml\"/>"
     "</Relationships>"},
}};

// The same path appears as /xl/worksheets/sheet1.xml in the content types and, relative to xl/, as
// worksheets/sheet1.xml in the workbook's relationships. All three must change together.
inline constexpr std::string_view kXlsxSheetName = "xl/worksheets/sheet1.xml";

// Ends inside an open sheetData element, so row elements can follow directly.
inline constexpr std::string_view kXlsxSheetPrefix =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";

// Closes the two elements the prefix leaves open, innermost first.
inline constexpr std::string_view kXlsxSheetSuffix = "</sheetData></worksheet>";

// The sizes count bytes after the escapes are resolved, so \" counts as one. An edit that changes
// a length stops the build until its number is updated; one that keeps the length passes
// unnoticed.
static_assert(kXlsxFixedParts[0].content.size() == 540);
static_assert(kXlsxFixedParts[1].content.size() == 278);
static_assert(kXlsxFixedParts[2].content.size() == 269);
static_assert(kXlsxFixedParts[3].content.size() == 279);
static_assert(kXlsxSheetPrefix.size() == 143);
static_assert(kXlsxSheetSuffix.size() == 24);

}  // namespace ledgrove::engine::export_detail
