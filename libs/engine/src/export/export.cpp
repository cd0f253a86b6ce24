/*
 * Sends a result document to the writer of the chosen format. The checked variant validates the
 * document, runs the whole export into a counting sink and only then writes to the real
 * destination.
 */
#include "ledgrove/engine/export/export.hpp"

#include "export/csv_export.hpp"
#include "export/json_export.hpp"
#include "export/xlsx_export.hpp"

namespace ledgrove::engine {

ExportStatus export_result(const ExportDocument& document, ExportFormat format, ExportSink& sink) {
  switch (format) {
    case ExportFormat::Csv: return write_csv_export(document, sink);
    case ExportFormat::Xlsx: return write_xlsx_export(document, sink);
    case ExportFormat::Json: return write_json_export(document, sink);
  }
  // A format value outside the three is a caller's broken record, not a sink failure.
  return std::unexpected(ExportError::contract_error(contracts::ContractError::InvalidContract));
}

ExportStatus export_checked_result(const ExportDocument& document, ExportFormat format, ExportSink& destination,
                                   std::uint64_t byte_limit) {
  if (document.projection.next_cursor) return std::unexpected(ExportError::incomplete_projection());
  LEDGROVE_TRY(check_result_document(document));
  LimitedExportWriter counter = limited_export_writer(byte_limit);
  const ExportStatus dry_run = export_result(document, format, counter);
  // Asked before dry_run, because the writers report the counter's refusal as an ordinary sink
  // error and the real cause would be lost.
  if (counter.exceeded()) return std::unexpected(ExportError::limit_reached(ExportLimit::ExportFile));
  if (!dry_run) return dry_run;
  // The second run repeats all the formatting work. In return, a document that fails the checks or
  // the limit leaves the destination untouched.
  return export_result(document, format, destination);
}

}  // namespace ledgrove::engine
