#include "ledgrove/desktop/commands/account.hpp"

#include "ledgrove/account/desktop_state_port.hpp"
#include "ledgrove/account/session_checks.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"

namespace ledgrove::desktop::commands {
namespace {

constexpr std::string_view kSessionUnavailable = "SESSION_UNAVAILABLE";
constexpr std::string_view kHandoffUnavailable = "HANDOFF_UNAVAILABLE";

template <class T>
std::shared_ptr<T> managed(const shell::CommandContext& c, std::string_view name) {
  return c.states != nullptr ? c.states->get<T>(name) : nullptr;
}

std::unexpected<std::string> code(account::AccountCode value) {
  return std::unexpected(std::string(account::to_text(value)));
}

// The approval page goes to the user's browser the way every other address does.
class ShellBrowser final : public account::UrlOpener {
 public:
  explicit ShellBrowser(shell::ShellOpener& opener) : opener_(opener) {}
  bool open(const std::string& url) override { return opener_.open_url(url); }

 private:
  shell::ShellOpener& opener_;
};

struct Shared {
  AccountCommandDeps deps;

  void after_sign_in(ActivityTracking& activity, const std::string& user_id, const std::string& root,
                     bool new_sign_in) const {
    if (deps.session_began) deps.session_began();
    activity.bind(user_id, root, new_sign_in);
    if (deps.reconcile_root_runs) deps.reconcile_root_runs();
  }
};

// Binds usage activity to the new session and starts the reconciliation of the root's runs.
class AfterSignIn final : public account::SignInObserver {
 public:
  AfterSignIn(const Shared& shared, ActivityTracking& activity) : shared_(shared), activity_(activity) {}
  void signed_in(const account::ValidatedSession& session) override {
    shared_.after_sign_in(activity_, session.user_id, session.root, true);
  }

 private:
  const Shared& shared_;
  ActivityTracking& activity_;
};

shell::CommandAnswer summary_of(const DesktopSession& session) {
  std::string text;
  if (!wire::write_session_summary({session.user_id, session.root, session.role, session.expires_at}, text)) {
    return std::unexpected(std::string(kSessionUnavailable));
  }
  auto value = contracts::json::read_json_ordered(text);
  if (!value) return std::unexpected(std::string(kSessionUnavailable));
  return std::move(*value);
}

using SessionResult = std::expected<std::optional<DesktopSession>, std::string>;

SessionResult session_now(DesktopState& state) {
  auto session = state.session_if_valid();
  if (!session) return std::unexpected(std::string(to_text(session.error())));
  return *session;
}

// Steps after the first look found nobody in memory: the kept token, once at a time, checked by
// the service and adopted when it confirms it.
SessionResult restore_session(const Shared& shared, DesktopState& state, const account::Url& origin) {
  LEDGROVE_TRY_ASSIGN(std::optional<DesktopSession> meanwhile, session_now(state));
  if (meanwhile) return meanwhile;

  auto attempt = state.login_in_progress_flag();
  if (!attempt) {
    // A sign-in or another restore is running: answer what is in memory now.
    if (attempt.error() == StateCode::LoginInProgress) return session_now(state);
    return std::unexpected(std::string(to_text(attempt.error())));
  }
  auto stored = state.stored_session_token();
  if (!stored) return std::unexpected(std::string(to_text(stored.error())));
  if (!*stored) return std::optional<DesktopSession>();
  BearerToken token = std::move(**stored);
  // The shape admits ASCII only, so a token that passes is valid UTF-8 as well.
  if (!account::check_token_shape(token.text())) {
    (void)state.forget_stored_session(attempt->epoch());
    return std::optional<DesktopSession>();
  }

  auto http = account::make_https_client(account::control_client_settings(shared.deps.config));
  if (!http) return std::unexpected(std::string(account::to_text(account::AccountCode::HttpClientUnavailable)));
  auto reply = account::lookup_session(**http, origin, token.text());
  SessionLookupAnswer answer = reply ? SessionLookupAnswer(std::move(*reply))
                                     : SessionLookupAnswer(std::unexpected(std::string(account::to_text(reply.error()))));
  return state.apply_session_lookup(std::move(*attempt), std::move(token), answer);
}

}  // namespace

void register_account_commands(shell::CommandRegistry& registry, AccountCommandDeps deps) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(deps)});

  registry.add("begin_login", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = managed<DesktopState>(c, shell::state_names::kDesktopState);
    auto activity = managed<ActivityTracking>(c, shell::state_names::kActivityTracker);
    if (!state || !activity || !shared->deps.opener) return code(account::AccountCode::LoginUnavailable);
    account::DesktopStateAccount sessions(state);
    ShellBrowser browser(*shared->deps.opener);
    AfterSignIn after(*shared, *activity);
    account::LoginEnvironment environment{sessions,
                                          browser,
                                          &after,
                                          shared->deps.data_folder,
                                          shared->deps.config,
                                          shared->deps.timings,
                                          shared->deps.clock};
    auto login = account::run_device_login(*c.args[0].if_string(), environment);
    if (!login) return code(login.error());
    auto value = contracts::json::read_json_ordered(wire::write_login_state(*login));
    if (!value) return code(account::AccountCode::LoginUnavailable);
    return std::move(*value);
  });

  registry.add("get_session", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = managed<DesktopState>(c, shell::state_names::kDesktopState);
    auto activity = managed<ActivityTracking>(c, shell::state_names::kActivityTracker);
    if (!state || !activity) return std::unexpected(std::string(kSessionUnavailable));

    // A session in memory (an expired one is cleared by the read): no reconciliation here.
    LEDGROVE_TRY_ASSIGN(std::optional<DesktopSession> held, session_now(*state));
    if (held) {
      activity->bind(held->user_id, held->root, false);
      return summary_of(*held);
    }
    auto origin = account::service_origin(shared->deps.config);
    if (!origin) return code(origin.error());
    LEDGROVE_TRY_ASSIGN(std::optional<DesktopSession> restored, restore_session(*shared, *state, *origin));
    if (!restored) return json::Value();
    shared->after_sign_in(*activity, restored->user_id, restored->root, false);
    return summary_of(*restored);
  });

  // Whether the native side holds a session now, from memory alone: no restore and no activity
  // bound, so that the page may ask it often. The page asks it while it shows a session, to learn
  // that the session ended under it (a logout it did not ask for).
  registry.add("get_session_state", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = managed<DesktopState>(c, shell::state_names::kDesktopState);
    if (!state) return std::unexpected(std::string(kSessionUnavailable));
    LEDGROVE_TRY_ASSIGN(std::optional<DesktopSession> held, session_now(*state));
    json::Object out;
    out.emplace("signedIn", json::Value(held.has_value()));
    return json::Value(std::move(out));
  });

  registry.add("open_fenwork_handoff", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto origin = account::service_origin(shared->deps.config);
    if (!origin) return std::unexpected(std::string(kHandoffUnavailable));
    auto page = account::parse_url("/conta", &*origin);
    if (!page || page->query || page->fragment) return std::unexpected(std::string(kHandoffUnavailable));
    if (!shared->deps.opener || !shared->deps.opener->open_url(page->serialize())) {
      return std::unexpected(std::string(kHandoffUnavailable));
    }
    return json::Value();
  });

  registry.add("logout", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    // A restore of this session's holds the coordinator until it answers: the next session would
    // find every backup and run refused. It answers within the end's bound once it is held.
    wait_for_restores_to_answer();
    if (shared->deps.session_ending) shared->deps.session_ending();
    auto activity = managed<ActivityTracking>(c, shell::state_names::kActivityTracker);
    if (!activity) return std::unexpected(std::string(kSessionUnavailable));
    auto done = activity->reporter().logout();
    if (!done) return code(done.error());
    return json::Value();
  });
}

}  // namespace ledgrove::desktop::commands
