#pragma once
// The managed states the run, result and review commands take, looked up by the names their
// table rows give. The dispatcher has already checked that each name is managed; a state managed
// under its name with another type is answered with the shell's kind of text, not a crash.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/runs/coordinator.hpp"

namespace ledgrove::desktop::commands {

template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> managed_state(const shell::CommandContext& c,
                                                                           std::string_view name) {
  std::shared_ptr<T> state = c.states != nullptr ? c.states->get<T>(name) : nullptr;
  if (!state) return std::unexpected("state not managed with its expected type: " + std::string(name));
  return state;
}

[[nodiscard]] inline auto desktop_state_of(const shell::CommandContext& c) {
  return managed_state<DesktopState>(c, shell::state_names::kDesktopState);
}
[[nodiscard]] inline auto coordinator_of(const shell::CommandContext& c) {
  return managed_state<runs::RunCoordinator>(c, shell::state_names::kRunCoordinator);
}

}  // namespace ledgrove::desktop::commands
