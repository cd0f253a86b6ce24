#pragma once
// Typed reading of records from a value tree. Each reader takes the tree over and returns the
// whole record or one failure; members are met in the tree's name order and the first failure
// wins. Only objects are records: any other kind is a wrong-kind failure naming "struct <Name>".
// These readers do not apply the value rules; the parse operations (shapes.hpp) run the shape
// checks first.

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {

[[nodiscard]] ReadResult<Ref> read_ref(json::Value&& value);
[[nodiscard]] ReadResult<EntryComponent> read_entry_component(json::Value&& value);
[[nodiscard]] ReadResult<Entry> read_entry(json::Value&& value);
[[nodiscard]] ReadResult<RunWindow> read_run_window(json::Value&& value);
[[nodiscard]] ReadResult<InputDigest> read_input_digest(json::Value&& value);
[[nodiscard]] ReadResult<RunManifest> read_run_manifest(json::Value&& value);
[[nodiscard]] ReadResult<Evidence> read_evidence(json::Value&& value);
[[nodiscard]] ReadResult<Allocation> read_allocation(json::Value&& value);
[[nodiscard]] ReadResult<ReconciliationResult> read_reconciliation_result(json::Value&& value);
[[nodiscard]] ReadResult<LocalReadRow> read_local_read_row(json::Value&& value);
[[nodiscard]] ReadResult<LocalReadProjection> read_local_read_projection(json::Value&& value);
// Integer members of the two run-event records are read with `read_event_integer` (run_events.hpp).
[[nodiscard]] ReadResult<RunEvent> read_run_event(json::Value&& value);
[[nodiscard]] ReadResult<RunEventAcknowledgement> read_run_event_acknowledgement(json::Value&& value);

}  // namespace ledgrove::contracts
