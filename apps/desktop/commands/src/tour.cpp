#include "ledgrove/desktop/commands/tour.hpp"

#include <memory>
#include <string>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/updater/update_state.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/local_state.hpp"
#include "ledgrove/results/demo.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace json = contracts::json;

// The answer is the record's own written form read back, so the page sees exactly what the wire
// writer produces and no second definition of the JSON can drift from it.
shell::CommandAnswer as_value(const std::string& written, std::string_view failure) {
  auto value = json::read_json_ordered(written);
  if (!value) return std::unexpected(std::string(failure));
  return std::move(*value);
}

std::shared_ptr<TourState> tour_state(const shell::CommandContext& c) {
  return c.states != nullptr ? c.states->get<TourState>(shell::state_names::kTourStateStore) : nullptr;
}

}  // namespace

void register_tour_commands(shell::CommandRegistry& registry) {
  registry.add("get_tour_state", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = tour_state(c);
    // Not seen: the invitation keeps being offered rather than the call failing.
    const wire::TourStateRecord record = state ? state->get() : wire::TourStateRecord{false};
    return as_value(wire::write_tour_state_record(record), kTourStateUnavailable);
  });
  registry.add("dismiss_tour_invite", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = tour_state(c);
    if (!state) return std::unexpected(std::string(kTourStateUnavailable));
    auto record = state->dismiss_invite();
    if (!record) return std::unexpected(std::string(kTourStateUnavailable));
    return as_value(wire::write_tour_state_record(*record), kTourStateUnavailable);
  });
  registry.add("run_demo_tour", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto result = results::run_demo_corpus();
    if (!result) return std::unexpected(std::string(result.error()));
    return as_value(wire::write_demo_tour_result(*result), results::kDemoEngineFailed);
  });
}

}  // namespace ledgrove::desktop::commands
