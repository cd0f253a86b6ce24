/*
 * Answers the window's run commands, from checking sources and preparing a run to starting,
 * stopping, resuming and synchronizing it, and reading its status and results. Preflight and
 * prepare require a session and do their blocking work on the pool; status and result pages work
 * from the local read identity instead. The remaining four go to the coordinator through one
 * shared wrapper. A newly prepared run is handed to the coordinator for its later start.
 * PreparerSlot holds the preparer that successive prepares on the same store share.
 */
#include "ledgrove/desktop/commands/runs.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/session/prepare.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"
#include "ledgrove/results/result_reads.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "runs_states.hpp"

namespace ledgrove::desktop::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandContext;

// Null and every other non-string type come back as absent, so callers cannot tell a missing text
// from one of the wrong type.
std::optional<std::string> text_argument(const json::Value& value) {
  if (const auto* text = value.if_string()) return *text;
  return std::nullopt;
}

// SESSION_REQUIRED when nobody is signed in; the session is only tested here.
std::optional<std::string> require_session(DesktopState& state) {
  auto session = state.session_if_valid();
  // Three outcomes are told apart: a failed look-up keeps its own code, an empty result means that
  // nobody is signed in, and anything else passes.
  if (!session) return std::string(to_text(session.error()));
  if (!*session) return std::string(to_text(StateCode::SessionRequired));
  return std::nullopt;
}

// A value that is not an array and an array with unreadable entries give the same code, so the
// window is not told which entry was at fault.
std::expected<std::vector<wire::SourceMappingRequest>, std::string> read_mappings(const json::Value& list) {
  const auto* elements = list.if_array();
  if (elements == nullptr) return std::unexpected(std::string(kInvalidMappingRequest));
  auto requests = wire::read_mapping_requests(*elements);
  if (!requests) return std::unexpected(std::string(kInvalidMappingRequest));
  return std::move(*requests);
}

// Any state not named here counts as unfinished. A new final state has to be added, or
// get_run_status will not release the input handles of runs that end in it.
bool is_terminal(runs::RunState state) {
  return state == runs::RunState::Completed || state == runs::RunState::Cancelled || state == runs::RunState::Failed;
}

// Shared by start, resume and synchronize, whose coordinator calls give either the run's new state
// or an error text ready for the window.
CommandAnswer state_answer(std::expected<runs::RunState, std::string> state) {
  if (!state) return std::unexpected(std::move(state.error()));
  return json::Value(runs::to_text(*state));
}

CommandAnswer preflight_sources(const RunCommandDeps& deps, const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  auto found = desktop_state_of(c);
  if (!found) return std::unexpected(found.error());
  auto state = *found;
  if (auto missing = require_session(*state)) return std::unexpected(*missing);
  auto requests = read_mappings(c.args[0]);
  if (!requests) return std::unexpected(requests.error());
  // The task owns what it uses: the state is held by shared pointer and the requests are moved in,
  // so it does not refer to this function's locals.
  auto report = run_blocking(
      *deps.pool, [state, requests = std::move(*requests)] { return session::preflight_sources_blocking(*state, requests); },
      kPreflightTaskFailed);
  // Two results are nested: the outer error says that the task itself failed, the inner one that
  // the preflight ran and refused.
  if (!report) return std::unexpected(report.error());
  if (!*report) return std::unexpected(std::string(report->error().text()));
  return shell::answer_from_written(wire::write_preflight_report(**report));
}

// The checks run from cheap to costly: caller, state, session, bank window, mappings, coordinator,
// and only then the pool. The order also decides which code wins: a request with neither bound and
// malformed mappings is answered with kBankWindowRequired.
CommandAnswer prepare_run(const RunCommandDeps& deps, const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  auto found = desktop_state_of(c);
  if (!found) return std::unexpected(found.error());
  auto state = *found;
  if (auto missing = require_session(*state)) return std::unexpected(*missing);
  auto window_from = text_argument(c.args[1]);
  auto window_to = text_argument(c.args[2]);
  // A single bound goes on: the import session refuses it as INVALID_BANK_WINDOW.
  if (!window_from && !window_to) return std::unexpected(std::string(kBankWindowRequired));
  auto requests = read_mappings(c.args[0]);
  if (!requests) return std::unexpected(requests.error());
  auto coordinator = coordinator_of(c);
  if (!coordinator) return std::unexpected(coordinator.error());
  auto prepared = run_blocking(
      *deps.pool,
      [state, coordinator = *coordinator, preparers = deps.preparers, requests = std::move(*requests), window_from, window_to] {
        // The preparer is fetched inside the task, and this shared pointer keeps it alive through
        // the prepare even if the slot moves on to another store meanwhile.
        auto preparer = preparers->for_store(coordinator->store_handle());
        return session::prepare_run_blocking(*state, *preparer, requests, window_from, window_to);
      },
      kPreflightTaskFailed);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) {
    const session::PrepareError& error = prepared->error();
    // The inner error is either a session error, which has its own text, or a run fault, which is
    // translated below. A further alternative in the variant would make std::get throw, so it
    // would need its own branch.
    if (const auto* code = std::get_if<session::SessionError>(&error)) return std::unexpected(std::string(code->text()));
    return std::unexpected(std::string(prepare_error_text(std::get<RunFault>(error))));
  }
  // The run just stored goes to its start as it is, without being read back.
  if ((*prepared)->stored) (*coordinator)->keep_prepared_run(std::move((*prepared)->stored));
  return shell::answer_from_written(wire::write_prepared_run((*prepared)->run));
}

// Does not call require_session; the local read identity supplies the root under which the run is
// looked up. Besides reading the state, it releases the run's input handles once that state is
// final.
CommandAnswer get_run_status(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  const std::string& run_id = *c.args[0].if_string();
  if (auto invalid = check_run_id_argument(run_id)) return std::unexpected(*invalid);
  auto state = desktop_state_of(c);
  if (!state) return std::unexpected(state.error());
  auto coordinator = coordinator_of(c);
  if (!coordinator) return std::unexpected(coordinator.error());
  auto identity = (*state)->local_read_identity();
  if (!identity) return std::unexpected(std::string(to_text(identity.error())));
  auto run_state = (*coordinator)->run_status(identity->root, run_id);
  if (!run_state) return std::unexpected(std::string(runs::status_error_code(run_state.error())));
  // A finished run needs its input handles no more; asking again is harmless.
  if (is_terminal(*run_state)) (void)(*state)->release_run_inputs(run_id);
  return json::Value(runs::to_text(*run_state));
}

CommandAnswer get_result_page(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  // The run id is left to the store's own identifier rule here.
  const std::string& run_id = *c.args[0].if_string();
  const std::optional<std::string> cursor = text_argument(c.args[1]);
  const std::uint64_t page_size = *c.args[2].if_unsigned();
  // A size of 0 or above kMaxResultPageSize is refused here, before any state is looked up; both 1
  // and the maximum itself are accepted.
  if (page_size < 1 || page_size > kMaxResultPageSize) return std::unexpected(std::string(kInvalidResultPageRequest));
  auto state = desktop_state_of(c);
  if (!state) return std::unexpected(state.error());
  auto coordinator = coordinator_of(c);
  if (!coordinator) return std::unexpected(coordinator.error());
  auto identity = (*state)->local_read_identity();
  if (!identity) return std::unexpected(std::string(to_text(identity.error())));
  // The whole identity is handed over, not just its root as in get_run_status.
  auto page = results::read_result_page((*coordinator)->store(), run_id, *identity, cursor, page_size);
  if (!page) return std::unexpected(std::string(results::result_read_code(page.error())));
  return shell::answer_from_written(wire::write_local_read_projection(*page));
}

// The run commands: the coordinator's bodies after the caller and run-id checks.
template <class Body>
shell::CommandFunction run_command(Body body) {
  // The body is copied into the handler, which therefore stays usable after run_command returns.
  // It receives a run id that has passed the check and a reference to the coordinator, valid for
  // the length of the call.
  return [body](const CommandContext& c) -> CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    const std::string& run_id = *c.args[0].if_string();
    if (auto invalid = check_run_id_argument(run_id)) return std::unexpected(*invalid);
    auto coordinator = coordinator_of(c);
    if (!coordinator) return std::unexpected(coordinator.error());
    return body(**coordinator, run_id);
  };
}

}  // namespace

// The random source is kept, not used up, because each preparer built later is given it again.
PreparerSlot::PreparerSlot(session::RandomSource random) : random_(std::move(random)) {}

// Remembers only the latest store, compared by pointer. For calls with stores A, A, B, A, the
// first builds a preparer, the second reuses it, and the third and fourth each build a new one.
// The lock also covers the building, so two simultaneous first calls for one store get the same
// preparer.
std::shared_ptr<session::RunPreparer> PreparerSlot::for_store(const std::shared_ptr<vault::Vault>& store) {
  std::lock_guard lock(mutex_);
  if (!preparer_ || store_ != store) {
    preparer_ = std::make_shared<session::RunPreparer>(
        *store, random_, [](const contracts::RunManifest& manifest, std::span<const contracts::Entry> entries) {
          return runs::fits_worker_session(manifest, entries);
        });
    // Set only after the preparer has been built: if building throws, the slot keeps its earlier
    // matching pair of store and preparer.
    store_ = store;
  }
  return preparer_;
}

// Clears the preparer's pending prepare but leaves the preparer in the slot, so the next call for
// the same store gets the same object. Without a preparer it does nothing.
void PreparerSlot::clear() {
  std::shared_ptr<session::RunPreparer> preparer;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is copied under the lock. The clearing happens outside it, so for_store is
    // not held up meanwhile, and the copy keeps the preparer alive if the slot replaces it.
    preparer = preparer_;
  }
  if (preparer) preparer->clear_pending_prepare();
}

// The views refer to string literals, so they stay valid for the whole program and callers may
// keep them.
std::string_view prepare_error_text(RunFault fault) noexcept {
  switch (fault) {
    case RunFault::Busy: return "RUN_PREPARE_BUSY";
    case RunFault::AlreadyPrepared: return "RUN_ALREADY_PREPARED";
    case RunFault::IdempotencyKeyConflict: return "IDEMPOTENCY_KEY_CONFLICT";
    case RunFault::IdempotencyCapacityExceeded: return "IDEMPOTENCY_CAPACITY_EXCEEDED";
    case RunFault::RandomUnavailable: return "RANDOM_UNAVAILABLE";
    default: break;  // Persistence, and every value a prepare does not answer
  }
  return "RUN_PREPARE_PERSISTENCE_FAILED";
}

// The first two handlers share one constant copy of the dependencies. The others take all they
// need from the command context, so they hold none.
void register_run_commands(shell::CommandRegistry& registry, RunCommandDeps deps) {
  auto shared = std::make_shared<const RunCommandDeps>(std::move(deps));
  registry.add("preflight_sources", [shared](const CommandContext& c) { return preflight_sources(*shared, c); });
  registry.add("prepare_run", [shared](const CommandContext& c) { return prepare_run(*shared, c); });
  registry.add("get_run_status", get_run_status);
  registry.add("get_result_page", get_result_page);
  registry.add("start_run", run_command([](runs::RunCoordinator& coordinator, const std::string& run_id) {
                 return state_answer(coordinator.start_run(run_id));
               }));
  registry.add("stop_local_run", run_command([](runs::RunCoordinator& coordinator, const std::string& run_id) {
                 auto stopped = coordinator.stop_local_run(run_id);
                 // Both returns name CommandAnswer because the lambda's return type is deduced,
                 // and the two must agree. A stop answers with an empty value where its neighbours
                 // answer with the run's state.
                 if (!stopped) return CommandAnswer(std::unexpected(std::move(stopped.error())));
                 return CommandAnswer(json::Value());
               }));
  registry.add("resume_local_run", run_command([](runs::RunCoordinator& coordinator, const std::string& run_id) {
                 return state_answer(coordinator.resume_local_run(run_id));
               }));
  registry.add("synchronize_run", run_command([](runs::RunCoordinator& coordinator, const std::string& run_id) {
                 return state_answer(coordinator.synchronize_run(run_id));
               }));
}

}  // namespace ledgrove::desktop::commands
