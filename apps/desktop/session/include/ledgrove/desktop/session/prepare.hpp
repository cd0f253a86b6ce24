#pragma once
// Run preparation from preflighted sources: each source's entries come from the preflight cache
// (the source is detected again when its entry is missing or was made for another request, and
// that detection's own entries are taken), the files are hashed again to prove them unchanged,
// the flow, the bank window and the size limits are checked, and the run's records go to the
// RunPreparer. Nothing is stored before every check has passed.
//
// Checks, in order, each ending the prepare at its first failure:
//   repeated handleId or sourceId                       INVALID_MAPPING_REQUEST
//   cache unreadable                                    PREFLIGHT_CACHE_UNAVAILABLE
//   a source not "ready" after detection                SOURCES_NOT_READY
//   no role flow                                        FLOW_INCOMPLETE
//   one window bound, or a window check_window refuses  INVALID_BANK_WINDOW
//   a file gone or changed since its detection          SOURCES_NOT_READY
//   a bank entry dated outside the window               INVALID_BANK_WINDOW
//   more than 10,000 entries or 4,190,209 bytes         RUN_INPUT_LIMIT
//   a run one worker session cannot carry               RUN_INPUT_LIMIT
//   requests that cannot be written as JSON             INVALID_MAPPING_REQUEST

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/session/codes.hpp"
#include "ledgrove/desktop/session/run_preparer.hpp"
#include "ledgrove/desktop/session/source_status.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"

namespace ledgrove::desktop::session {

// A code of the session or the state it passes on, or the preparer's fault unchanged (the
// command layer's table turns a fault into its code).
using PrepareError = std::variant<SessionError, RunFault>;

struct PreparedRunAnswer {
  wire::PreparedRun run;
  bool existing = false;  // not written to JSON
  // The run this prepare stored, with the store's mark of its commit (PrepareOutcome::stored);
  // not written to JSON and not part of the answer's value.
  std::shared_ptr<vault::MarkedRun> stored = nullptr;
  friend bool operator==(const PreparedRunAnswer& a, const PreparedRunAnswer& b) {
    return a.run == b.run && a.existing == b.existing;
  }
};

// The web interface's prepare: SESSION_REQUIRED without a session, then prepare_sources for the
// session's root without an idempotency key.
[[nodiscard]] std::expected<PreparedRunAnswer, PrepareError> prepare_run_blocking(
    DesktopState& state, RunPreparer& preparer, std::span<const wire::SourceMappingRequest> requests,
    const std::optional<std::string>& window_from, const std::optional<std::string>& window_to,
    const ImportFunction& import = engine_import());

// With an idempotency key, the local API's path: the session (sign-in epoch `epoch`, root `root`)
// is checked again under the session gate, which stays held across the hand-over. A key bound to
// a run of the same request that has left "prepared" answers that run without reading the files,
// also when the run leaves "prepared" and gives them up while this prepare reads them.
[[nodiscard]] std::expected<PreparedRunAnswer, PrepareError> prepare_sources(
    DesktopState& state, RunPreparer& preparer, std::string_view root,
    std::span<const wire::SourceMappingRequest> requests, const std::optional<std::string>& window_from,
    const std::optional<std::string>& window_to, const std::optional<std::string>& idempotency_key,
    std::uint64_t epoch, const ImportFunction& import = engine_import());

[[nodiscard]] SessionResult<void> check_run_input_limit(std::span<const contracts::Entry> entries);

// "sha256:" and the SHA-256 of the canonical JSON of the requests sorted by sourceId (stable).
[[nodiscard]] SessionResult<std::string> compute_mapping_version(std::span<const wire::SourceMappingRequest> requests);

// The relative name a run keeps for an input file shown as `display_name`: the name itself when
// the store takes it as it is, as every name it took before is; otherwise the name with each "%",
// ":", "\" and "/" written as "%" and two uppercase hexadecimal digits, so "razao 10:30.csv" is
// kept as "razao 10%3A30.csv". Only the stored form changes: the file is shown and read under its
// own name.
[[nodiscard]] std::string managed_input_name(std::string_view display_name);

// Records the requests' handles as the run's inputs; a poisoned map skips it silently.
void bind_run_inputs(DesktopState& state, std::string_view run_id, std::span<const wire::SourceMappingRequest> requests);

// The local API's hand-over, run under the session gate: prepare_run_idempotent, then the
// binding of the run's inputs, given back at once when the key names a run that has ended.
[[nodiscard]] std::expected<PrepareOutcome, RunFault> begin_prepared_run(
    RunPreparer& preparer, DesktopState& state, std::string_view root, std::string_view idempotency_key,
    std::string_view content_key, PrepareRequest request, PrepareRecords records,
    std::span<const wire::SourceMappingRequest> requests);

}  // namespace ledgrove::desktop::session
