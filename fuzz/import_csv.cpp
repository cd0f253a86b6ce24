// CSV import through the engine's facade, under two mappings: a plain UTF-8 one and a
// Windows-1252 sales mapping with a description and a fee column. Accepted entries read back
// equal from their own JSON.
#include "fuzz_support.hpp"

namespace engine = ledgrove::engine;
using ledgrove::contracts::EntryComponentKind;
using ledgrove::contracts::SourceRole;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const engine::SourceMapping plain = engine::new_csv_mapping("UTF-8", U';', "data", "valor", "documento");
  static const engine::SourceMapping sales = engine::add_mapping_column(
      engine::set_mapping_text(engine::new_csv_mapping("windows-1252", U',', "data", "valor", "documento"),
                               "historico", "csv"),
      EntryComponentKind::Fee, "tarifa", "csv");
  const std::string_view input = ledgrove::fuzz::as_text(data, size);
  const engine::ImportContext context = ledgrove::fuzz::import_context();
  ledgrove::fuzz::check_entries(
      engine::import_file(input, "csv", plain, ledgrove::fuzz::source_context(SourceRole::Erp), context));
  ledgrove::fuzz::check_entries(
      engine::import_file(input, "csv", sales, ledgrove::fuzz::source_context(SourceRole::Sales), context));
  return 0;
}
