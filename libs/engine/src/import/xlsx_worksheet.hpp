#pragma once
// The one worksheet a source reads, as a single forward pass over its XML events.
//
// Only a strict subset of SpreadsheetML is accepted inside "sheetData":
//
//   sheetData := row*
//   row       := c*                     "r" optional, strictly increasing
//   c         := f? (v | is)?           "r" required, in the enclosing row; "t" from the cell types
//   is        := t | r+                 r := rPr? t   (exactly one text per run)
//
// Anything else inside "sheetData" is refused; the worksheet's other children (views, columns,
// merged cells, page setup, ...) are skipped whole. Styles are never looked at. Each complete
// non-blank row goes to the row converter: the first is the header, every later one an entry.

#include <cstdint>
#include <string>
#include <string_view>

#include "import/frame.hpp"
#include "import/xlsx_error.hpp"
#include "import/xlsx_rows.hpp"
#include "import/xlsx_shared_strings.hpp"
#include "import/xlsx_xml.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

// The attributes of a "c" start tag in the row numbered `row_number`: INVALID_XLSX_CELL for a
// missing or malformed reference or one outside the row, INVALID_XLSX_XML for attributes that
// cannot be read. A type outside the table gives an Unsupported cell, judged by the row reader.
// `plain`: the area is one read_plain_cell accepted (' name="value"' pairs, names of lower-case
// letters, values of printable ASCII without "<", "&", '"' or "]"), walked without the general
// cursor and its values taken as they are; the same answer as without it.
[[nodiscard]] XlsxResult<WorksheetCell> read_cell_start(std::string_view raw_attributes, std::uint32_t row_number,
                                                        bool plain = false);

// read_cell_start's answer written into `cell` (its room used again): on success `cell` is the
// cell read_cell_start gives, on failure the same error (and `cell` is left unspecified).
[[nodiscard]] XlsxStatus read_cell_start_into(WorksheetCell& cell, std::string_view raw_attributes,
                                              std::uint32_t row_number, bool plain = false);

// The number of a "row" start tag: its "r" ("+" allowed, digits only, 32 bits) or the last
// number plus one; INVALID_XLSX_ROW unless it is greater than `last_row_number`.
[[nodiscard]] XlsxResult<std::uint32_t> read_row_number(std::string_view raw_attributes, std::uint32_t last_row_number);

// How the reader takes the five events of a plain cell: at once, with the checks each would
// meet (the way imports read), or one by one through the general handler, the way the first is
// held to. Both give every answer alike.
enum class PlainCellHandling : std::uint8_t { AtOnce, EventByEvent };

// Reads the worksheet and answers the import's outcome: the entries of the sheet, or the first
// failure. `input_sha256` is the digest of the whole input, which every entry identifier holds.
[[nodiscard]] ImportOutcome read_worksheet(std::string_view worksheet, const SharedStringTable& shared_strings,
                                           const SourceMapping& mapping, const ImportSourceContext& source,
                                           ImportBudget& progress, std::string_view input_sha256,
                                           PlainCellHandling handling = PlainCellHandling::AtOnce);
// The same outcome, read as `feed` unpacks the worksheet (`declared_bytes` long, as its member
// says), except that a failure of the feed is answered as it comes.
[[nodiscard]] ImportOutcome read_worksheet(const XmlFeed& feed, std::uint64_t declared_bytes,
                                           const SharedStringTable& shared_strings, const SourceMapping& mapping,
                                           const ImportSourceContext& source, ImportBudget& progress,
                                           std::string_view input_sha256,
                                           PlainCellHandling handling = PlainCellHandling::AtOnce);

}  // namespace ledgrove::engine
