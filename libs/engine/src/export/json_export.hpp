#pragma once
// The run as one canonical JSON document: {"entries":[...],"manifest":{...},"projection":{...},
// "version":1}, every object's members in byte order of their names, no whitespace, integers
// in plain decimal, lists in their stored order, entry descriptions left out. The document is
// streamed to the sink as it is walked; no JSON value is built.

#include "ledgrove/engine/export/document.hpp"
#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine {

// A failure of the sink stops the export with `Io` carrying the sink's error; the sink then
// holds a truncated document.
[[nodiscard]] ExportStatus write_json_export(const ExportDocument& document, ExportSink& sink);

}  // namespace ledgrove::engine
