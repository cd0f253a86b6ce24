#pragma once
// The run and result commands: preflight_sources, prepare_run, get_run_status, get_result_page,
// and the run commands start_run, stop_local_run, resume_local_run and synchronize_run over the
// run coordinator's own bodies.
//
// What the shell must create and manage for them:
//   - DesktopState, managed as state_names::kDesktopState (before the window is built);
//   - the RunCoordinator over the open workspace, managed as state_names::kRunCoordinator in the
//     setup step (a command called before then is answered with the shell's text);
//   - one BlockingPool for the program's life, shared with every other area (deps.pool);
//   - one PreparerSlot (deps.preparers), shared with the local API's prepare so that every
//     prepare goes through the same prepare lock and cache; the shell hands its clear() to
//     DesktopState::set_prepare_cache_hook, so that a sign-out or another user's sign-in empties
//     the prepare cache.
// The caller check comes first in every body (every row of these commands takes the window),
// then the run-id check where the command takes a run id, then the work.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/session/run_preparer.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::desktop::commands {

// The program's one RunPreparer, made on the first prepare for the coordinator's store (the store
// opens only in the shell's setup step, after the commands are registered) and made again should
// the coordinator ever come with another store. Every preparer it makes refuses, with
// RUN_INPUT_LIMIT, a run that one worker session could not carry.
class PreparerSlot {
 public:
  explicit PreparerSlot(session::RandomSource random = session::system_random());
  PreparerSlot(const PreparerSlot&) = delete;
  PreparerSlot& operator=(const PreparerSlot&) = delete;

  [[nodiscard]] std::shared_ptr<session::RunPreparer> for_store(const std::shared_ptr<vault::Vault>& store);
  // Empties the prepare cache of the current preparer, if any.
  void clear();

 private:
  std::mutex mutex_;
  session::RandomSource random_;
  std::shared_ptr<vault::Vault> store_;  // keeps the store the preparer points at alive
  std::shared_ptr<session::RunPreparer> preparer_;
};

struct RunCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<PreparerSlot> preparers;
};

inline constexpr std::string_view kPreflightTaskFailed = "PREFLIGHT_TASK_FAILED";
inline constexpr std::string_view kBankWindowRequired = "BANK_WINDOW_REQUIRED";
inline constexpr std::string_view kInvalidMappingRequest = "INVALID_MAPPING_REQUEST";
inline constexpr std::string_view kInvalidResultPageRequest = "INVALID_RESULT_PAGE_REQUEST";
inline constexpr std::uint64_t kMaxResultPageSize = 100;

// The code of a prepare failure kind of the coordinator (the local API's prepare uses the same
// table): RUN_PREPARE_BUSY, RUN_ALREADY_PREPARED, IDEMPOTENCY_KEY_CONFLICT,
// IDEMPOTENCY_CAPACITY_EXCEEDED, RANDOM_UNAVAILABLE, else RUN_PREPARE_PERSISTENCE_FAILED.
[[nodiscard]] std::string_view prepare_error_text(RunFault fault) noexcept;

void register_run_commands(shell::CommandRegistry& registry, RunCommandDeps deps);

}  // namespace ledgrove::desktop::commands
