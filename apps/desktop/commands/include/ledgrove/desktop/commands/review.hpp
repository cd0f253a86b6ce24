#pragma once
// The review commands: review_run, get_review_suggestions and accept_pending_review_suggestions,
// over the results library's decisions and suggestion pages.
//
// What the shell must create and manage for them:
//   - DesktopState (state_names::kDesktopState) and the RunCoordinator
//     (state_names::kRunCoordinator), as for the run commands; the review reads and commits go
//     to the coordinator's store;
//   - one ReviewCache for the program's life (deps.reviews), also handed to whatever clears the
//     user's state at sign-out or at another user's sign-in (ReviewCache::clear), so that no
//     review state of one user is ever served to the next.
// seed_reviews_from_completions wires the coordinator's completed runs into the same cache.
// Reading suggestions needs the local-read identity only; deciding needs the signed-in session
// as well.

#include <memory>
#include <string_view>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/runs/coordinator.hpp"

namespace ledgrove::desktop::commands {

struct ReviewCommandDeps {
  std::shared_ptr<results::ReviewCache> reviews;
};

inline constexpr std::string_view kInvalidReviewRequest = "INVALID_REVIEW_REQUEST";

void register_review_commands(shell::CommandRegistry& registry, ReviewCommandDeps deps);

// Hands every run the coordinator completes to the review cache as its completing commit checked
// it, so that the first review of it computes its state without reading it back.
void seed_reviews_from_completions(runs::RunCoordinator& coordinator, std::shared_ptr<results::ReviewCache> reviews);

}  // namespace ledgrove::desktop::commands
