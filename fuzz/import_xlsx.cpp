// XLSX workbooks through the engine's facade, with the mapping of the saved test workbook
// (sheet "extrato", 1900 serial dates, a description column). Accepted entries read back equal
// from their own JSON.
#include "fuzz_support.hpp"

namespace engine = ledgrove::engine;

namespace {
engine::SourceMapping workbook_mapping() {
  engine::SourceMapping mapping = engine::new_xlsx_mapping("extrato", "data", "valor", "documento");
  mapping.date_format = engine::DateFormat::Excel1900;
  return engine::set_mapping_text(mapping, "historico", "xlsx");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const engine::SourceMapping mapping = workbook_mapping();
  const engine::ImportContext context = ledgrove::fuzz::import_context();
  ledgrove::fuzz::check_entries(engine::import_file(ledgrove::fuzz::as_text(data, size), "xlsx", mapping,
                                                    ledgrove::fuzz::source_context(ledgrove::contracts::SourceRole::Bank),
                                                    context));
  return 0;
}
