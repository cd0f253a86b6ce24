/*
 * Answers the window's review commands: recording one decision, reading a page of suggestions, and
 * accepting pending suggestions in bulk. Each body checks the caller and the run id, then reads
 * its other arguments, and only then looks up the desktop state, the coordinator and an identity.
 * The results layer does the work on the coordinator's store, and a wire writer turns the outcome
 * into the answer. The three commands share one review cache, which a hook on the coordinator also
 * seeds when a run completes.
 */
#include "ledgrove/desktop/commands/review.hpp"

#include <optional>
#include <string>
#include <utility>

#include "ledgrove/desktop/wire/review.hpp"
#include "runs_states.hpp"

namespace ledgrove::desktop::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandContext;

std::unexpected<std::string> refuse(std::string_view code) { return std::unexpected(std::string(code)); }

// Query parsing and the three results calls report the same error kind, so they share this one
// translation into the text the window sees.
std::unexpected<std::string> review_refusal(results::ReviewErrorKind kind) {
  return refuse(results::review_error_text(kind));
}

// The query argument: absent or null means every stage and no search.
std::expected<results::ReviewQuery, std::string> parse_query(const json::Value& argument) {
  // The result has two layers: a failed outer one is a malformed argument, while an empty inner
  // one means that no query was given.
  auto request = wire::read_review_query_argument(&argument);
  if (!request) return refuse(kInvalidReviewRequest);
  if (!*request) return results::ReviewQuery{};
  // The argument had a readable shape but may still hold an unacceptable stage or search; that
  // refusal carries the review error's own text, not the invalid-request code.
  auto query = results::parse_review_query((*request)->stage, (*request)->search);
  if (!query) return review_refusal(query.error());
  return std::move(*query);
}

// Keeps the wire enumeration apart from the engine's. A new wire action needs its own case here
// before review_run can pass it on.
engine::ReviewAction engine_action(wire::ReviewAction action) {
  switch (action) {
    case wire::ReviewAction::Accept: return engine::ReviewAction::Accept;
    case wire::ReviewAction::Reject: return engine::ReviewAction::Reject;
    case wire::ReviewAction::Undo: return engine::ReviewAction::Undo;
  }
  return engine::ReviewAction::Accept;
}

// The caller and run-id checks every review command begins with; the run id on success.
std::expected<std::string, std::string> checked_run_id(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  // The argument is taken to be a string already; only its content is checked here. The id is
  // returned as a copy, so callers hold it independently of the context.
  const std::string& run_id = *c.args[0].if_string();
  if (auto invalid = check_run_id_argument(run_id)) return std::unexpected(*invalid);
  return run_id;
}

CommandAnswer review_run(results::ReviewCache& reviews, const CommandContext& c) {
  auto run_id = checked_run_id(c);
  if (!run_id) return std::unexpected(run_id.error());
  const std::uint64_t expected_revision = *c.args[1].if_unsigned();
  // Reading the request and deriving its action are separate steps that can each fail, and both
  // failures give the same code. The decision is kept afterwards because its suggestion id is
  // still needed.
  auto decision = wire::read_review_request(c.args[2]);
  if (!decision) return refuse(kInvalidReviewRequest);
  auto action = wire::review_action_of(*decision);
  if (!action) return refuse(kInvalidReviewRequest);
  auto state = desktop_state_of(c);
  if (!state) return std::unexpected(state.error());
  auto coordinator = coordinator_of(c);
  if (!coordinator) return std::unexpected(coordinator.error());
  // Recording a decision needs a user id beside the root, which is why this asks for the review
  // identity where the page read takes the local read identity.
  auto identity = (*state)->review_identity();
  if (!identity) return refuse(to_text(identity.error()));
  auto applied = results::record_review_decision((*coordinator)->store(), reviews, identity->identity.root,
                                                 identity->user_id, *run_id, expected_revision,
                                                 engine_action(*action), decision->suggestion_id);
  if (!applied) return review_refusal(applied.error());
  return shell::answer_from_written(wire::write_review_revision(*applied));
}

CommandAnswer get_review_suggestions(results::ReviewCache& reviews, const CommandContext& c) {
  auto run_id = checked_run_id(c);
  if (!run_id) return std::unexpected(run_id.error());
  // A value that is not a string, such as null, leaves the cursor empty.
  const std::optional<std::string> cursor =
      c.args[1].is_string() ? std::optional<std::string>(*c.args[1].if_string()) : std::nullopt;
  const std::uint64_t page_size = *c.args[2].if_unsigned();
  // Both ends of the range are allowed: 1 and kMaxReviewPageSize pass, while 0 and
  // kMaxReviewPageSize + 1 are refused before the store is touched.
  if (page_size < 1 || page_size > results::kMaxReviewPageSize) return refuse(kInvalidReviewRequest);
  auto query = parse_query(c.args[3]);
  if (!query) return std::unexpected(query.error());
  auto state = desktop_state_of(c);
  if (!state) return std::unexpected(state.error());
  auto coordinator = coordinator_of(c);
  if (!coordinator) return std::unexpected(coordinator.error());
  auto identity = (*state)->local_read_identity();
  if (!identity) return refuse(to_text(identity.error()));
  auto page = results::review_suggestions_page((*coordinator)->store(), reviews, identity->root, *run_id, cursor,
                                               page_size, *query);
  if (!page) return review_refusal(page.error());
  return shell::answer_from_written(wire::write_review_page(*page));
}

// Takes the same query argument as the page read, so a null query leaves the bulk accept
// unnarrowed. The expected revision and pending count go to the results layer as the caller sent
// them.
CommandAnswer accept_pending_review_suggestions(results::ReviewCache& reviews, const CommandContext& c) {
  auto run_id = checked_run_id(c);
  if (!run_id) return std::unexpected(run_id.error());
  const std::uint64_t expected_revision = *c.args[1].if_unsigned();
  const std::uint64_t expected_pending = *c.args[2].if_unsigned();
  auto query = parse_query(c.args[3]);
  if (!query) return std::unexpected(query.error());
  auto state = desktop_state_of(c);
  if (!state) return std::unexpected(state.error());
  auto coordinator = coordinator_of(c);
  if (!coordinator) return std::unexpected(coordinator.error());
  auto identity = (*state)->review_identity();
  if (!identity) return refuse(to_text(identity.error()));
  auto outcome = results::accept_pending_suggestions((*coordinator)->store(), reviews, identity->identity.root,
                                                     identity->user_id, *run_id, expected_revision, *query,
                                                     expected_pending);
  if (!outcome) return review_refusal(outcome.error());
  return shell::answer_from_written(wire::write_bulk_review_outcome(*outcome));
}

}  // namespace

// Each handler holds its own shared pointer, so the cache lives as long as any of them does. The
// pointer must not be null, since the handlers dereference it untested.
void register_review_commands(shell::CommandRegistry& registry, ReviewCommandDeps deps) {
  auto reviews = std::move(deps.reviews);
  registry.add("review_run", [reviews](const CommandContext& c) { return review_run(*reviews, c); });
  registry.add("get_review_suggestions",
               [reviews](const CommandContext& c) { return get_review_suggestions(*reviews, c); });
  registry.add("accept_pending_review_suggestions",
               [reviews](const CommandContext& c) { return accept_pending_review_suggestions(*reviews, c); });
}

// The hook does not keep the cache alive, so another owner has to, such as the handlers registered
// above. Once the cache is gone, a completion does nothing here.
void seed_reviews_from_completions(runs::RunCoordinator& coordinator, std::shared_ptr<results::ReviewCache> reviews) {
  // Weak: the hook lives inside the coordinator, and the cache may go first at exit.
  coordinator.install_completed_run_hook(
      [weak = std::weak_ptr<results::ReviewCache>(reviews)](std::shared_ptr<const vault::MarkedRun> run) {
        // The locked pointer keeps the cache alive until this call has finished seeding it.
        auto cache = weak.lock();
        if (!cache || !run) return;
        // Copied out before the call below, because arguments are evaluated in no fixed order and
        // the run might be moved from before its id was read.
        std::string run_id = run->snapshot.manifest.run_id;
        cache->seed(cache->generation(), std::move(run_id), std::move(run));
      });
}

}  // namespace ledgrove::desktop::commands
