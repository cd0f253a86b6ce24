#pragma once
// Visits the rows of the export table in file order: header, metadata, inputs, entries, results.

#include <array>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/engine/export/document.hpp"
#include "export/table.hpp"

namespace ledgrove::engine::export_detail {

using Cells = std::array<std::string_view, kExportColumnCount>;

// `visit(cells)` answers an ExportStatus; the first failure stops the walk. Each row is built
// into `row` just before its visit, so the cells are valid only during that visit.
template <class Visit>
ExportStatus walk_export_table(const ExportDocument& document, ExportRow& row, Visit&& visit) {
  LEDGROVE_TRY(visit(export_header()));
  export_metadata_rows(document, row);
  LEDGROVE_TRY(visit(row.cells));
  for (const contracts::InputDigest& digest : document.manifest.input_digests) {
    export_input_rows(document, digest, row);
    LEDGROVE_TRY(visit(row.cells));
  }
  for (const contracts::Entry& entry : document.entries) {
    export_entry_rows(document, entry, row);
    LEDGROVE_TRY(visit(row.cells));
  }
  for (const contracts::LocalReadRow& result_row : document.projection.rows) {
    export_result_rows(document, result_row, row);
    LEDGROVE_TRY(visit(row.cells));
  }
  return {};
}

}  // namespace ledgrove::engine::export_detail
