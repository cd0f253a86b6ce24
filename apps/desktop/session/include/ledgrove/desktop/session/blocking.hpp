#pragma once
// The import session's entries for callers that must not block: each queues its blocking body
// on the shared pool and answers a future of the body's answer. The state and the preparer must
// outlive the future; the requests are copied.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/core/pools.hpp"
#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/session/prepare.hpp"

namespace ledgrove::desktop::session {

[[nodiscard]] std::future<SessionResult<wire::PreflightReport>> preflight_sources(
    BlockingPool& pool, DesktopState& state, std::vector<wire::SourceMappingRequest> requests,
    ImportFunction import = engine_import());

[[nodiscard]] std::future<std::expected<PreparedRunAnswer, PrepareError>> prepare_run(
    BlockingPool& pool, DesktopState& state, RunPreparer& preparer, std::vector<wire::SourceMappingRequest> requests,
    std::optional<std::string> window_from, std::optional<std::string> window_to,
    ImportFunction import = engine_import());

}  // namespace ledgrove::desktop::session
