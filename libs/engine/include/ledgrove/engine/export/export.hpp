#pragma once
// The exporters' entry: one checked run document written as CSV, XLSX or canonical JSON to a
// seekable byte sink.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/engine/export/document.hpp"
#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine {

// Dispatches to the format's writer. Does not check the document: callers run
// check_result_document first (export_checked_result does all of it).
[[nodiscard]] ExportStatus export_result(const ExportDocument& document, ExportFormat format, ExportSink& sink);

// The whole export as the desktop runs it, so that nothing reaches `destination` unless the
// document is consistent and the file fits the bound:
//   1. a projection with a next cursor: `IncompleteProjection`;
//   2. check_result_document;
//   3. a dry run into a counting sink limited to `byte_limit`: when its bound was passed,
//      `Limit` "export-file" (whatever the dry run answered), else the dry run's failure;
//   4. the real run into `destination`, whose answer is the export's.
[[nodiscard]] ExportStatus export_checked_result(const ExportDocument& document, ExportFormat format,
                                                 ExportSink& destination,
                                                 std::uint64_t byte_limit = kExportByteLimit);

// The formula guard of every text an export writes: the text, or "'" followed by the whole text
// when its first character after leading tabs, line feeds, carriage returns and spaces is "+",
// "-", "=" or "@". Other writers of files a spreadsheet may open use it too.
[[nodiscard]] std::string neutralize_formula_cell(std::string_view text);

}  // namespace ledgrove::engine
