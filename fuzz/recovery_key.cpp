// The recovery key text: a text accepted once stands for a key whose own text is accepted
// again and stands for the same key.
#include "fuzz_support.hpp"
#include "ledgrove/vault/backup.hpp"

namespace vault = ledgrove::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = vault::parse_recovery_key(ledgrove::fuzz::as_text(data, size));
  if (!key) return 0;
  const vault::RecoveryKey text = vault::format_recovery_key(vault::KeyView(*key));
  LEDGROVE_FUZZ_CHECK(text.text().size() == vault::kRecoveryKeyLength);
  auto again = vault::parse_recovery_key(text.text());
  LEDGROVE_FUZZ_CHECK(again.has_value() && *again == *key);
  return 0;
}
