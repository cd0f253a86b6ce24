#pragma once
// The window's local API commands, as the command layer calls them once its caller check has
// passed: switch the API on (one token of the chosen scopes, shown once, and a new server), off,
// revoke its token, and read its state. At most one server and one live token exist; the server
// lives in the desktop state's local API slot and stops whenever the slot gives it up (disable,
// revoke, sign-out, a sign-in of someone else, and the end of the session that enabled it).

#include <atomic>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/local_api/server.hpp"

namespace ledgrove::desktop::local_api {

template <class T>
using CommandResult = std::expected<T, std::string>;  // a code text

// The scope texts in the order given; API_TOKEN_REQUEST_INVALID for an empty list, a text that
// is not exactly one of the three, or a scope given twice.
[[nodiscard]] CommandResult<std::vector<LocalApiScope>> validate_api_token_request(
    std::span<const std::string> scopes);

// `backend` serves the routes; the export folders are the state's. The state must outlive the
// server (it is a managed state of the program). `options` only shortens deadlines in tests.
[[nodiscard]] CommandResult<wire::LocalApiToken> enable_local_api(DesktopState& state,
                                                                  std::shared_ptr<LocalApiBackend> backend,
                                                                  std::span<const std::string> scopes,
                                                                  ServerOptions options = {});
[[nodiscard]] CommandResult<void> disable_local_api(DesktopState& state);
[[nodiscard]] CommandResult<void> revoke_local_api_token(DesktopState& state, std::string_view token_id);
[[nodiscard]] CommandResult<wire::LocalApiStatus> get_local_api_status(DesktopState& state);

// Sets the stop signal; once true it stays true.
void raise_local_api_stop(std::atomic<bool>& signal, bool value) noexcept;

}  // namespace ledgrove::desktop::local_api
