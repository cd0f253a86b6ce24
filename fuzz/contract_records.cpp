// The contract record readers over one strictly read value. A record accepted once is accepted
// again, equal, from its own JSON text.
#include "fuzz_support.hpp"
#include "ledgrove/contracts/record_read.hpp"

namespace contracts = ledgrove::contracts;
namespace json = ledgrove::contracts::json;

namespace {

// Parses the value, writes the record as JSON, then reads and parses that text again. A value that
// is not a Record of this kind ends the check quietly, since refusal is a normal outcome.
template <class Record, class Parse, class ToValue>
void round_trip(const json::Value& value, Parse parse, ToValue to_value) {
  // The parser consumes its argument, while the caller passes the same value to the next round
  // trip, so each call works on its own copy.
  json::Value copy = value;
  auto record = parse(std::move(copy));
  if (!record) return;
  auto reread = json::read_strict_json(json::to_json(to_value(*record)));
  LEDGROVE_FUZZ_CHECK(reread.has_value());
  auto again = parse(std::move(*reread));
  LEDGROVE_FUZZ_CHECK(again.has_value());
  // The casts compare both results as Record, whatever type the parser wraps it in.
  LEDGROVE_FUZZ_CHECK(static_cast<const Record&>(*again) == static_cast<const Record&>(*record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::read_strict_json(ledgrove::fuzz::as_text(data, size));
  if (!value) return 0;
  round_trip<contracts::Entry>(*value, contracts::parse_entry, contracts::entry_to_value);
  round_trip<contracts::RunManifest>(*value, contracts::parse_run_manifest, contracts::manifest_to_value);
  round_trip<contracts::Allocation>(*value, contracts::parse_allocation, contracts::allocation_to_value);
  round_trip<contracts::ReconciliationResult>(*value, contracts::parse_reconciliation_result,
                                              contracts::result_to_value);
  round_trip<contracts::LocalReadProjection>(*value, contracts::parse_local_read_projection,
                                             contracts::local_read_projection_to_value);
  // The two event readers have no round trip; their results are dropped, so only a crash or
  // sanitizer report can fail here.
  json::Value copy = *value;
  (void)contracts::read_run_event(std::move(copy));
  // The copy was handed over by move above and needs a fresh value before its second use.
  copy = *value;
  (void)contracts::read_run_event_acknowledgement(std::move(copy));
  return 0;
}
