#pragma once
// The workbook's shared string table, "xl/sharedStrings.xml".
//
// Grammar, by local name, all elements in one namespace form (the SpreadsheetML main namespace
// or none, as the root decides):
//
//   sst  := si*
//   si   := (empty) | t | r+
//   r    := rPr* t            (one text per run, run properties only before it)
//   rPr  := anything          (run formatting, ignored)
//
// A rich string's runs are joined into one text; phonetic runs ("rPh") and phonetic properties
// ("phoneticPr") are refused wherever they stand, since their text would silently vanish.

#include <string>
#include <string_view>
#include <vector>

#include "import/frame.hpp"
#include "import/xlsx_error.hpp"
#include "import/xlsx_xml.hpp"

namespace ledgrove::engine {

// Entry k is the text a cell index k refers to.
using SharedStringTable = std::vector<std::string>;

// INVALID_SHARED_STRINGS for malformed XML or a grammar violation, UNSUPPORTED_XLSX_NAMESPACE,
// UNSUPPORTED_XLSX_TEXT_LAYOUT, SHARED_STRING_LIMIT, CELL_TEXT_LIMIT (one string's whole text),
// XML_ENTITY_FORBIDDEN, INVALID_XLSX_XML, XML_DOCTYPE_FORBIDDEN, XML_DEPTH_LIMIT, CANCELLED and
// DEADLINE_EXCEEDED. Every completed string is counted in `progress`.
// Room to reserve for the strings of a table part: its string end tags, at most `max_strings`.
[[nodiscard]] std::size_t shared_string_capacity(std::string_view bytes, std::uint64_t max_strings) noexcept;

[[nodiscard]] XlsxResult<SharedStringTable> read_shared_strings(std::string_view bytes, ImportBudget& progress);
// The same table, read as `feed` unpacks the part (`declared_bytes` long, as its member says):
// the same answer, except that a failure of the feed is answered as it comes.
[[nodiscard]] XlsxResult<SharedStringTable> read_shared_strings(const XmlFeed& feed, std::uint64_t declared_bytes,
                                                                ImportBudget& progress);

}  // namespace ledgrove::engine
