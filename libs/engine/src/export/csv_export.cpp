/*
 * Writes the export table as CSV records through a fixed buffer in front of the sink.
 * walk_export_table supplies the cells of one record at a time, write_record separates them and
 * write_field quotes and guards them. The first record is taken as the header, and a failed append
 * ends the record at once and comes back as the export's error.
 */
#include "export/csv_export.hpp"

#include <cstddef>
#include <string_view>

#include "buffered_writer.hpp"
#include "table_walk.hpp"

namespace ledgrove::engine {
namespace {

using export_detail::BufferedSinkWriter;

constexpr std::size_t kCsvBufferBytes = 8192;

// " =A1" needs the guard, "A=1" does not, and neither does a text that is empty or all blanks.
bool needs_formula_guard(std::string_view text) {
  const std::size_t first = text.find_first_not_of("\t\n\r ");
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  return c == '+' || c == '-' || c == '=' || c == '@';
}

bool needs_quotes(std::string_view text) { return text.find_first_of(",\"\r\n") != std::string_view::npos; }

// The apostrophe goes inside the quotes, so that it is the first character of the cell's value:
// =1,"a" is written as "'=1,""a""".
IoStatus write_field(BufferedSinkWriter& out, std::string_view text, bool guard) {
  const bool prefix = guard && needs_formula_guard(text);
  if (!needs_quotes(text)) {
    if (prefix) LEDGROVE_TRY(out.append('\''));
    return out.append(text);
  }
  LEDGROVE_TRY(out.append('"'));
  if (prefix) LEDGROVE_TRY(out.append('\''));
  // Each quote is written twice: once closing the run before it, once more on its own.
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"')) {
    LEDGROVE_TRY(out.append(text.substr(0, quote + 1)));
    LEDGROVE_TRY(out.append('"'));
    text.remove_prefix(quote + 1);
  }
  LEDGROVE_TRY(out.append(text));
  return out.append('"');
}

IoStatus write_record(BufferedSinkWriter& out, const export_detail::Cells& cells, bool guard) {
  for (std::size_t column = 0; column < cells.size(); ++column) {
    if (column != 0) LEDGROVE_TRY(out.append(','));
    // A leading minus in the other columns is left as it stands.
    const bool guarded = guard && (column == kColReference || column == kColOriginSheet);
    LEDGROVE_TRY(write_field(out, cells[column], guarded));
  }
  return out.append('\n');
}

ExportError csv_failure(IoError error) {
  return ExportError::io_error(IoError{IoErrorKind::Other, std::move(error.text)});
}

}  // namespace

std::string neutralize_formula_cell(std::string_view text) {
  if (!needs_formula_guard(text)) return std::string(text);
  std::string guarded;
  guarded.reserve(text.size() + 1);
  guarded.push_back('\'');
  guarded.append(text);
  return guarded;
}

ExportStatus write_csv_export(const ExportDocument& document, ExportSink& sink) {
  BufferedSinkWriter out(sink, kCsvBufferBytes);
  ExportRow row;
  bool header = true;
  auto written = export_detail::walk_export_table(document, row, [&](const export_detail::Cells& cells) -> ExportStatus {
    // Column names are written as they stand; only data rows are guarded.
    const bool guard = !header;
    header = false;
    if (auto status = write_record(out, cells, guard); !status) return std::unexpected(csv_failure(status.error()));
    return {};
  });
  if (!written) {
    out.hand_over_best_effort();
    return written;
  }
  if (auto flushed = out.flush(); !flushed) {
    // This retries only a write that the sink refused. When the sink's own flush failed, the
    // buffer is already empty and nothing is sent again.
    out.hand_over_best_effort();
    return std::unexpected(csv_failure(flushed.error()));
  }
  return {};
}

}  // namespace ledgrove::engine
