// The desktop program's wire records: request bodies, service replies, the release feed and
// manifest, the worker's probe reply and the small state files. A state record accepted once
// reads back equal from the text its writer makes.
#include "fuzz_support.hpp"
#include "ledgrove/desktop/wire/api_requests.hpp"
#include "ledgrove/desktop/wire/local_state.hpp"
#include "ledgrove/desktop/wire/release_feed.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"
#include "ledgrove/desktop/wire/updater_state.hpp"
#include "ledgrove/desktop/wire/worker_probe.hpp"

namespace wire = ledgrove::desktop::wire;

namespace {

// Works for any parse and write pair whose parse result can be tested and dereferenced and whose
// record type has ==. Refused input ends the call without a finding, because only an accepted
// record has something to compare.
template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto record = parse(text);
  if (!record) return;
  const std::string written = write(*record);
  // The second parse takes the writer's text, not the fuzzed input, so the input need not be in
  // the writer's own form to pass.
  auto again = parse(written);
  LEDGROVE_FUZZ_CHECK(again.has_value() && *again == *record);
  // Equal records must also give identical bytes; the comparison of records above would miss a
  // writer whose output varies between calls.
  LEDGROVE_FUZZ_CHECK(write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // These results are dropped: the calls look only for crashes and sanitizer reports, and every
  // parser gets the same bytes whatever the others answered.
  const std::string_view text = ledgrove::fuzz::as_text(data, size);
  (void)wire::parse_preflight_request(text);
  (void)wire::parse_run_request(text);
  (void)wire::parse_export_request(text);
  (void)wire::parse_wire_feed(text);
  (void)wire::parse_feed_error_envelope(text);
  (void)wire::read_manifest_text(text);
  (void)wire::parse_begin_response(text);
  (void)wire::parse_consume_response(text);
  (void)wire::parse_session_response(text);
  (void)wire::parse_worker_response(text);
  (void)wire::parse_wire_publisher_policy(text);
  round_trip(text, wire::parse_tour_state_record, wire::write_tour_state_record);
  round_trip(text, wire::parse_consent_record, wire::write_consent_record);
  round_trip(text, wire::parse_update_prefs, wire::write_update_prefs);
  round_trip(text, wire::parse_update_check_state, wire::write_update_check_state);
  round_trip(text, wire::parse_integrity_state, wire::write_integrity_state);
  round_trip(text, wire::parse_install_failure_state, wire::write_install_failure_state);
  round_trip(text, wire::parse_pending_install_marker, wire::write_pending_install_marker);
  round_trip(text, wire::parse_ready_meta, wire::write_ready_meta);
  return 0;
}
