// The window's local API commands: the caller check, then the desktop state's local API slot.

#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/commands/local_api.hpp"
#include "ledgrove/local_api/commands.hpp"

namespace ledgrove::desktop::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandContext;

// The writers fix the members' order; the answer keeps it.
CommandAnswer answer_written(const std::string& text) {
  // The text is read back into a json value because a command answers with values, not text. If
  // that reading fails, the cause is dropped and the caller gets the general unavailable code.
  auto value = json::read_json_ordered(text);
  if (!value) return std::unexpected(std::string(shell::kCommandUnavailable));
  return std::move(*value);
}

// The dispatcher has looked the state up before the body runs; a body called without it (only
// before the shell's set-up) answers as an unregistered command does.
std::expected<std::shared_ptr<DesktopState>, std::string> desktop_state(const CommandContext& c) {
  // A context without a state table and a table without this entry both end as a null pointer, so
  // the single test below covers the two.
  auto state = c.states ? c.states->get<DesktopState>(shell::state_names::kDesktopState) : nullptr;
  if (!state) return std::unexpected(std::string(shell::kCommandUnavailable));
  return state;
}

// Keeps the strings of an array in their order and passes over other elements without an error:
// the array "a", 5, "b" gives "a" and "b". A value that is not an array gives an empty list, just
// as an empty array does.
std::vector<std::string> text_list(const json::Value& value) {
  std::vector<std::string> texts;
  if (const auto* items = value.if_array()) {
    for (const auto& item : *items) {
      if (const auto* text = item.if_string()) texts.push_back(*text);
    }
  }
  return texts;
}

// The caller check comes first, so a refused window gets its answer before the state is looked up
// or a backend is made. Absent scopes become an empty list, which is passed on to enable_local_api
// like any other.
CommandAnswer enable(const LocalApiCommandDeps& deps, const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(std::move(*refused));
  auto state = desktop_state(c);
  if (!state) return std::unexpected(state.error());
  const std::vector<std::string> scopes = c.args.empty() ? std::vector<std::string>() : text_list(c.args[0]);
  auto token = local_api::enable_local_api(**state, make_local_api_backend(*state, deps), scopes, deps.server_options);
  if (!token) return std::unexpected(std::move(token).error());
  return answer_written(wire::write_local_api_token(*token));
}

// Success has nothing to report, so the answer is a default json value; an error from the local
// API call is passed on unchanged.
CommandAnswer disable(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(std::move(*refused));
  auto state = desktop_state(c);
  if (!state) return std::unexpected(state.error());
  if (auto done = local_api::disable_local_api(**state); !done) return std::unexpected(std::move(done).error());
  return json::Value();
}

CommandAnswer revoke(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(std::move(*refused));
  auto state = desktop_state(c);
  if (!state) return std::unexpected(state.error());
  // This points into the context's own arguments, so no text is copied. An absent or non-string id
  // goes on as an empty view, and revoke_local_api_token decides the answer.
  const std::string* token_id = c.args.empty() ? nullptr : c.args[0].if_string();
  if (auto done = local_api::revoke_local_api_token(**state, token_id ? *token_id : std::string_view()); !done) {
    return std::unexpected(std::move(done).error());
  }
  return json::Value();
}

// Reading the status passes the same caller check as the commands that change something.
CommandAnswer status(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(std::move(*refused));
  auto state = desktop_state(c);
  if (!state) return std::unexpected(state.error());
  auto read = local_api::get_local_api_status(**state);
  if (!read) return std::unexpected(std::move(read).error());
  return answer_written(wire::write_local_api_status(*read));
}

}  // namespace

// The dependencies are moved once into a shared constant object, so copies of the enable handler
// use the same one after this function returns. The other three bodies need no dependencies and
// are registered as plain functions.
void register_local_api_commands(shell::CommandRegistry& registry, LocalApiCommandDeps deps) {
  auto shared = std::make_shared<const LocalApiCommandDeps>(std::move(deps));
  registry.add("enable_local_api", [shared](const CommandContext& c) { return enable(*shared, c); });
  registry.add("disable_local_api", disable);
  registry.add("revoke_local_api_token", revoke);
  registry.add("get_local_api_status", status);
}

}  // namespace ledgrove::desktop::commands
