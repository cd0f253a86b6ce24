// The window's local API commands: the caller check, then the desktop state's local API slot.

#include <utility>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/commands/local_api.hpp"
#include "ledgrove/local_api/commands.hpp"

namespace ledgrove::desktop::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandContext;

json::Value scope_texts(const std::vector<LocalApiScope>& scopes) {
  json::Array texts;
  texts.reserve(scopes.size());
  for (const LocalApiScope scope : scopes) texts.emplace_back(wire::spelling(scope));
  return json::Value(std::move(texts));
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The dispatcher has looked the state up before the body runs; a body called without it (only
// before the shell's set-up) answers as an unregistered command does.
std::expected<std::shared_ptr<DesktopState>, std::string> desktop_state(const CommandContext& c) {
  auto state = c.states ? c.states->get<DesktopState>(shell::state_names::kDesktopState) : nullptr;
  if (!state) return std::unexpected(std::string(shell::kCommandUnavailable));
  return state;
}

std::vector<std::string> text_list(const json::Value& value) {
  std::vector<std::string> texts;
  if (const auto* items = value.if_array()) {
    for (const auto& item : *items) {
      if (const auto* text = item.if_string()) texts.push_back(*text);
    }
  }
  return texts;
}

CommandAnswer enable(const LocalApiCommandDeps& deps, const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(std::move(*refused));
  auto state = desktop_state(c);
  if (!state) return std::unexpected(state.error());
  const std::vector<std::string> scopes = c.args.empty() ? std::vector<std::string>() : text_list(c.args[0]);
  auto token = local_api::enable_local_api(**state, make_local_api_backend(*state, deps), scopes, deps.server_options);
  if (!token) return std::unexpected(std::move(token).error());
  json::Object answer;
  answer.emplace("port", json::Value::unsigned_integer(token->port));
  answer.emplace("tokenId", json::Value(token->token_id));
  answer.emplace("token", json::Value(token->token));
  answer.emplace("scopes", scope_texts(token->scopes));
  return json::Value(std::move(answer));
}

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
  const std::string* token_id = c.args.empty() ? nullptr : c.args[0].if_string();
  if (auto done = local_api::revoke_local_api_token(**state, token_id ? *token_id : std::string_view()); !done) {
    return std::unexpected(std::move(done).error());
  }
  return json::Value();
}

CommandAnswer status(const CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(std::move(*refused));
  auto state = desktop_state(c);
  if (!state) return std::unexpected(state.error());
  auto read = local_api::get_local_api_status(**state);
  if (!read) return std::unexpected(std::move(read).error());
  json::Object answer;
  answer.emplace("enabled", json::Value(read->enabled));
  answer.emplace("port", read->port ? json::Value::unsigned_integer(*read->port) : json::Value());
  answer.emplace("tokenId", optional_text(read->token_id));
  answer.emplace("scopes", scope_texts(read->scopes));
  return json::Value(std::move(answer));
}

}  // namespace

void register_local_api_commands(shell::CommandRegistry& registry, LocalApiCommandDeps deps) {
  auto shared = std::make_shared<const LocalApiCommandDeps>(std::move(deps));
  registry.add("enable_local_api", [shared](const CommandContext& c) { return enable(*shared, c); });
  registry.add("disable_local_api", disable);
  registry.add("revoke_local_api_token", revoke);
  registry.add("get_local_api_status", status);
}

}  // namespace ledgrove::desktop::commands
