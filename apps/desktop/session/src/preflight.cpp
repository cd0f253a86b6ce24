/*
 * Checks each requested source in turn and gathers the statuses and roles into one report. It
 * needs a valid session, whose root is handed to every detection.
 */
#include "ledgrove/desktop/session/preflight.hpp"

#include <utility>

#include "ledgrove/desktop/session/detect.hpp"

namespace ledgrove::desktop::session {

wire::RoleFlow flow_name(std::span<const contracts::SourceRole> roles) { return wire::role_flow(roles); }

SessionResult<wire::PreflightReport> preflight_sources_blocking(DesktopState& state,
                                                                std::span<const wire::SourceMappingRequest> requests,
                                                                const ImportFunction& import) {
  LEDGROVE_TRY_ASSIGN(const std::optional<DesktopSession> session, state.session_if_valid());
  // No session is an error of its own, distinct from a failed session lookup, which is passed on
  // as it is.
  if (!session) return std::unexpected(StateCode::SessionRequired);

  std::vector<wire::SourceStatus> statuses;
  std::vector<contracts::SourceRole> roles;
  statuses.reserve(requests.size());
  roles.reserve(requests.size());
  for (const auto& request : requests) {
    // A source that cannot be used still yields a status here. An error means the state call
    // failed, and it ends the whole preflight, dropping the statuses gathered so far.
    LEDGROVE_TRY_ASSIGN(DetectedSource detected, detect_source(state, session->root, request, import));
    statuses.push_back(std::move(detected.status));
    // Whatever the source's status, its role counts for the flow.
    if (detected.role) roles.push_back(*detected.role);
  }
  return wire::make_preflight_report(std::move(statuses), roles);
}

}  // namespace ledgrove::desktop::session
