/*
 * Runs the blocking preflight and prepare calls on the pool and hands back a future. Request data
 * is moved into the task, so the caller's copies may go away at once, whereas state and preparer
 * are captured by reference and must outlive the task.
 */
#include "ledgrove/desktop/session/blocking.hpp"

#include <utility>

namespace ledgrove::desktop::session {

std::future<SessionResult<wire::PreflightReport>> preflight_sources(BlockingPool& pool, DesktopState& state,
                                                                     std::vector<wire::SourceMappingRequest> requests,
                                                                     ImportFunction import) {
  return pool.run([&state, requests = std::move(requests), import = std::move(import)] {
    return preflight_sources_blocking(state, requests, import);
  });
}

std::future<std::expected<PreparedRunAnswer, PrepareError>> prepare_run(
    BlockingPool& pool, DesktopState& state, RunPreparer& preparer, std::vector<wire::SourceMappingRequest> requests,
    std::optional<std::string> window_from, std::optional<std::string> window_to, ImportFunction import) {
  // The captures are const inside the lambda, so prepare_run_blocking reads them in place while
  // the task keeps them alive.
  return pool.run([&state, &preparer, requests = std::move(requests), window_from = std::move(window_from),
                   window_to = std::move(window_to), import = std::move(import)] {
    return prepare_run_blocking(state, preparer, requests, window_from, window_to, import);
  });
}

}  // namespace ledgrove::desktop::session
