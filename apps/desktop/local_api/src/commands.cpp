/*
 * Carries out the window's local API commands on the desktop state and turns its state codes into
 * code texts. Switching on goes in a fixed order: session, scopes, token, server, and last the
 * record in the state's slot. A failure after the token is issued removes it again. The other
 * commands leave the work to the state and pass on its result.
 */
#include "ledgrove/local_api/commands.hpp"

#include <algorithm>
#include <utility>

#include "ledgrove/desktop/wire/text_parsers.hpp"

namespace ledgrove::desktop::local_api {
namespace {

std::unexpected<std::string> code(StateCode state_code) { return std::unexpected(std::string(to_text(state_code))); }

}  // namespace

CommandResult<std::vector<LocalApiScope>> validate_api_token_request(std::span<const std::string> scopes) {
  const std::unexpected<std::string> invalid(std::string(wire::to_text(wire::WireCode::ApiTokenRequestInvalid)));
  if (scopes.empty()) return invalid;
  auto codes = wire::parse_token_scopes(scopes);
  if (!codes) return invalid;
  // A token holds each scope once: a repeated name is a malformed request, not a wider token.
  for (auto scope = codes->begin(); scope != codes->end(); ++scope) {
    // The search finds the first equal scope, so a repeat finds an earlier place than its own: for
    // scopes A, B, A the third finds index 0, not 2, and the request is refused.
    if (std::find(codes->begin(), scope, *scope) != scope) return invalid;
  }
  return std::move(*codes);
}

CommandResult<wire::LocalApiToken> enable_local_api(DesktopState& state, std::shared_ptr<LocalApiBackend> backend,
                                                    std::span<const std::string> scope_texts,
                                                    ServerOptions options) {
  auto session = state.session_if_valid();
  // Two layers: an error is passed on with its own code, while an empty value means there is no
  // session.
  if (!session) return code(session.error());
  if (!*session) return code(StateCode::SessionRequired);
  // Checked before the token is issued, so refused scopes leave nothing to undo.
  auto scopes = validate_api_token_request(scope_texts);
  if (!scopes) return std::unexpected(scopes.error());

  auto issued = issue_api_token(*state.api_tokens(), (*session)->root, *scopes);
  if (!issued) return code(issued.error());

  DesktopState* owner = &state;
  LocalApiContext context{
      .backend = std::move(backend),
      .export_destinations = state.export_destinations(),
      // Every request is served only while the session that enabled the API lasts; a session
      // found ended stops the server and forgets its token there and then.
      .caller_allowed =
          [owner](const ApiCaller& caller) {
            // Asked anew for each accepted token. With a token issued for root A and a current
            // session of root B the answer is false, even if the registry still holds the token.
            auto current = owner->session_if_valid();
            return current && *current && (*current)->root == caller.root;
          },
  };
  auto runtime = start_local_api_server(state.api_tokens(), std::move(context), options);
  if (!runtime) {
    // Without this the token would stay in the registry with no server to use it on.
    remove_api_token(*state.api_tokens(), issued->token_id);
    return std::unexpected(std::string(runtime.error()));
  }
  // The scopes are not moved here because the answer below still needs them.
  if (auto recorded = state.enable_local_api_state(runtime->handle(), issued->token_id, **session, *scopes);
      !recorded) {
    // The refused handle has stopped the new server already.
    remove_api_token(*state.api_tokens(), issued->token_id);
    return code(recorded.error());
  }
  // The token's text leaves in this answer; the state's record was given only its id.
  return wire::LocalApiToken{
      .port = runtime->port(),
      .token_id = issued->token_id,
      .token = std::string(issued->token.text()),
      .scopes = std::move(*scopes),
  };
}

CommandResult<void> disable_local_api(DesktopState& state) {
  if (auto done = state.disable_local_api_state(); !done) return code(done.error());
  return {};
}

CommandResult<void> revoke_local_api_token(DesktopState& state, std::string_view token_id) {
  if (auto done = state.revoke_local_api_token_state(token_id); !done) return code(done.error());
  return {};
}

CommandResult<wire::LocalApiStatus> get_local_api_status(DesktopState& state) {
  auto status = state.local_api_status();
  if (!status) return code(status.error());
  return std::move(*status);
}

void raise_local_api_stop(std::atomic<bool>& signal, bool value) noexcept {
  // A false value is dropped, not stored, so it cannot undo a stop already raised.
  if (value) signal.store(true);
}

}  // namespace ledgrove::desktop::local_api
