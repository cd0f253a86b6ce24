// The JSON reader in both modes. A value read strictly reads back equal from its own text, and
// the reader that keeps the last of repeated names agrees with the strict one wherever that accepts.
#include "fuzz_support.hpp"

namespace json = ledgrove::contracts::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ledgrove::fuzz::as_text(data, size);
  auto strict = json::read_strict_json(text);
  auto lenient = json::read_json(text, json::ReadOptions{json::DuplicateKeys::KeepLast});
  (void)json::parse_strict_reply(text);
  if (strict) {
    LEDGROVE_FUZZ_CHECK(lenient.has_value() && *lenient == *strict);
    const std::string written = json::to_json(*strict);
    auto again = json::read_strict_json(written);
    LEDGROVE_FUZZ_CHECK(again.has_value() && *again == *strict);
    LEDGROVE_FUZZ_CHECK(json::to_json(*again) == written);
  }
  if (lenient) {
    auto again = json::read_strict_json(json::to_json(*lenient));
    LEDGROVE_FUZZ_CHECK(again.has_value() && *again == *lenient);
  }
  return 0;
}
