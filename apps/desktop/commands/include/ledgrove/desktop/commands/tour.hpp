#pragma once
// The guided tour's commands: whether the tour invitation has been answered (get_tour_state,
// dismiss_tour_invite) and the demonstration run on the built-in fictitious files (run_demo_tour).
//
// The shell must create one desktop::TourState over the application data folder at set-up and
// manage it as state_names::kTourStateStore. The demonstration needs nothing: it stores nothing
// and recomputes the same result on every call.

#include "ledgrove/desktop/frame/dispatcher.hpp"

namespace ledgrove::desktop::commands {

inline constexpr std::string_view kTourStateUnavailable = "TOUR_STATE_UNAVAILABLE";

void register_tour_commands(shell::CommandRegistry& registry);

}  // namespace ledgrove::desktop::commands
