// XLSX workbooks through the engine's facade, with the mapping of the saved test workbook
// (sheet "extrato", 1900 serial dates, a description column). Accepted entries read back equal
// from their own JSON, and the reader that unpacks every part whole first gives the same outcome.
#include "ledgrove/contracts/sha256.hpp"
#include "fuzz_support.hpp"
#include "import/readers.hpp"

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
  const std::string_view input = ledgrove::fuzz::as_text(data, size);
  const engine::ImportSourceContext source = ledgrove::fuzz::source_context(ledgrove::contracts::SourceRole::Bank);
  ledgrove::fuzz::check_entries(engine::import_file(input, "xlsx", mapping, source, context));

  const std::string digest = ledgrove::contracts::sha256_hex(input);
  const engine::ImportResult streamed = engine::read_xlsx_source(input, digest, mapping, source, context);
  const engine::ImportResult whole = engine::read_xlsx_source_whole(input, digest, mapping, source, context);
  LEDGROVE_FUZZ_CHECK(streamed.has_value() == whole.has_value());
  if (streamed && whole) {
    LEDGROVE_FUZZ_CHECK(streamed->code == whole->code && streamed->severity == whole->severity);
    LEDGROVE_FUZZ_CHECK(streamed->entries == whole->entries && streamed->diagnostics == whole->diagnostics);
    LEDGROVE_FUZZ_CHECK(streamed->detected_fingerprint == whole->detected_fingerprint);
  }
  return 0;
}
