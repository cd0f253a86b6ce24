#pragma once
// The preflight: every picked source detected and test-imported, one after the other, and the
// whole reported with its overall status and the role flow the sources form.

#include <span>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/session/codes.hpp"
#include "ledgrove/desktop/session/source_status.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"

namespace ledgrove::desktop::session {

// "erp-bank" when ERP and bank are present, else "sales-settlement-bank" when its three roles
// are, else "none" with the roles its nearer flow still misses.
[[nodiscard]] wire::RoleFlow flow_name(std::span<const contracts::SourceRole> roles);

// SESSION_REQUIRED without a signed-in session (no file is opened), the session's own code when
// its lock is poisoned, PREFLIGHT_CACHE_UNAVAILABLE; every other problem is inside a source's
// status. Blocks: call it on the blocking pool.
[[nodiscard]] SessionResult<wire::PreflightReport> preflight_sources_blocking(
    DesktopState& state, std::span<const wire::SourceMappingRequest> requests,
    const ImportFunction& import = engine_import());

}  // namespace ledgrove::desktop::session
