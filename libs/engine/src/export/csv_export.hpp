#pragma once
// The export table as one CSV file: UTF-8 without a byte order mark, "," between fields, a field
// quoted only when it holds a comma, a double quote, a carriage return or a line feed (quotes
// inside doubled), a line feed after every record. The two free-text columns (reference and
// originSheet) pass through a formula guard so that a spreadsheet opening the file does not run
// a cell as a formula.

#include <string>
#include <string_view>

#include "ledgrove/engine/export/document.hpp"
#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine {

// Writes the table through an 8,192-byte buffer, then flushes the sink. A failure of the sink
// stops the export with `Io` (kind Other, the sink's text); what is still buffered is then handed
// over once more, and a failure of that is ignored.
[[nodiscard]] ExportStatus write_csv_export(const ExportDocument& document, ExportSink& sink);

// The text, or "'" followed by the whole text when its first character after leading tabs, line
// feeds, carriage returns and spaces is "+", "-", "=" or "@".
[[nodiscard]] std::string neutralize_formula_cell(std::string_view text);

}  // namespace ledgrove::engine
