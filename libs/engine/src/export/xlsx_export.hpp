#pragma once
// The export table as a minimal workbook: a ZIP package of five deflated members holding one
// worksheet "Resultado" whose cells are all inline strings. Every cell is checked before the
// first byte is written, so a refused export leaves the sink untouched; the sink must be
// seekable (each member's local header is completed once its data is written).

#include <cstdint>
#include <string_view>

#include "ledgrove/engine/export/document.hpp"
#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine {

inline constexpr std::uint64_t kXlsxMaxWorksheetRows = 1'048'576;  // header included
inline constexpr std::uint64_t kXlsxMaxCellCharacters = 32'767;

// `Limit` "xlsx-worksheet-rows", then the first failing cell's `Limit` "xlsx-cell" or
// `InvalidXmlCharacter`, all before writing; a failure of the archive or the sink afterwards is
// `Io` (kind Other, the underlying text), leaving an incomplete archive in the sink.
[[nodiscard]] ExportStatus write_xlsx_export(const ExportDocument& document, ExportSink& sink);

// More than 32,767 characters: `Limit` "xlsx-cell"; otherwise a character outside XML 1.0's
// Char production (or bytes that are not UTF-8): `InvalidXmlCharacter`.
[[nodiscard]] ExportStatus xlsx_cell_text_check(std::string_view text);

}  // namespace ledgrove::engine
