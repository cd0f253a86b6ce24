// The worker's request frames: the input's lines go through one session's frame checks in
// order until one is refused. Every entry the session took reads back equal from its own JSON.
#include "fuzz_support.hpp"
#include "ledgrove/worker/protocol/requests.hpp"

namespace worker = ledgrove::worker;
namespace contracts = ledgrove::contracts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = ledgrove::fuzz::as_text(data, size);
  worker::SessionState state;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const worker::FrameOutcome outcome = worker::parse_frame(state, line);
    if (outcome.kind == worker::OutcomeKind::Refused) break;
  }
  for (const contracts::Entry& entry : state.entries) {
    auto value = contracts::json::read_strict_json(contracts::json::to_json(contracts::entry_to_value(entry)));
    LEDGROVE_FUZZ_CHECK(value.has_value());
    auto again = worker::validate_frame_entry(std::move(*value));
    LEDGROVE_FUZZ_CHECK(again.has_value() && *again == entry);
  }
  return 0;
}
