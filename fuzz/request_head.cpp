// The local API's request head parser and guard. A parsed head keeps its names lower-cased and
// its values trimmed, never holds more than 32 headers, and the guard answers every parsed head
// with a caller or one of its fixed refusals; nothing here may crash on any bytes.
#include "fuzz_support.hpp"
#include "ledgrove/local_api/request_head.hpp"

namespace api = ledgrove::desktop::local_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ledgrove::fuzz::as_text(data, size);
  auto parsed = api::parse_request_head(text);
  if (const auto* head = std::get_if<api::RequestHead>(&parsed)) {
    LEDGROVE_FUZZ_CHECK(head->headers.size() <= api::kMaxHeaderLines);
    LEDGROVE_FUZZ_CHECK(!head->method.empty() && !head->target.empty() && head->target.front() == '/');
    for (const auto& [name, value] : head->headers) {
      LEDGROVE_FUZZ_CHECK(!name.empty() && api::is_http_token(name));
      for (const char c : name) LEDGROVE_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      LEDGROVE_FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' ' && value.back() != '\t'));
    }
    static ledgrove::desktop::ApiTokenRegistry registry;
    auto checked = api::check_local_api_request(*head, 4711, registry);
    // The registry holds no token, so nothing passes.
    const auto* refusal = std::get_if<api::Refusal>(&checked);
    LEDGROVE_FUZZ_CHECK(refusal != nullptr);
    LEDGROVE_FUZZ_CHECK(refusal->status == 400 || refusal->status == 401 || refusal->status == 403 ||
                        refusal->status == 405 || refusal->status == 413);
    LEDGROVE_FUZZ_CHECK(api::drain_length_after_reject(*head) <= api::kDrainCap);
  }
  return 0;
}
