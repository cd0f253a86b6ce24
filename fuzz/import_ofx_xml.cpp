// OFX XML statements through the engine's facade, for a confirmed bank account and for none.
// Accepted entries read back equal from their own JSON.
#include "fuzz_support.hpp"

namespace engine = ledgrove::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const engine::SourceMapping mapping = engine::new_ofx_mapping();
  const std::string_view input = ledgrove::fuzz::as_text(data, size);
  const engine::ImportContext context = ledgrove::fuzz::import_context();
  engine::ImportSourceContext confirmed = ledgrove::fuzz::source_context(ledgrove::contracts::SourceRole::Bank);
  confirmed.bank_account = engine::ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  ledgrove::fuzz::check_entries(engine::import_file(input, "ofx-xml", mapping, confirmed, context));
  const engine::ImportSourceContext unconfirmed = ledgrove::fuzz::source_context(ledgrove::contracts::SourceRole::Bank);
  ledgrove::fuzz::check_entries(engine::import_file(input, "ofx-xml", mapping, unconfirmed, context));
  return 0;
}
