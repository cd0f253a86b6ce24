/*
 * Ties usage activity to the signed-in user and answers the page's commands about activity consent
 * and testimonials. ActivityTracking owns a session adapter, a tracker and a reporter: the tracker
 * yields events, and the passes here hand them to the reporter for sending. A user id and
 * workspace root are hashed into one subject, under which consent is read and set. The commands
 * find the tracking object and the desktop state among the managed states, and refuse an unfit
 * caller before anything else.
 */
#include "ledgrove/desktop/commands/activity.hpp"

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/testimonial.hpp"

namespace ledgrove::desktop::commands {
namespace {

constexpr std::string_view kSessionUnavailable = "SESSION_UNAVAILABLE";

// Null when the context carries no states, so callers test the result before using it.
template <class T>
std::shared_ptr<T> managed(const shell::CommandContext& c, std::string_view name) {
  return c.states != nullptr ? c.states->get<T>(name) : nullptr;
}

std::unexpected<std::string> code(account::AccountCode value) {
  return std::unexpected(std::string(account::to_text(value)));
}

// Without a subject the tracker is asked for the status of nobody in particular. The view passed
// on borrows from `subject`, which outlives the call.
shell::CommandAnswer consent_answer(account::ActivityTracker& tracker, const std::optional<std::string>& subject) {
  const auto status = tracker.consent_status(subject ? std::optional<std::string_view>(*subject) : std::nullopt);
  auto value = contracts::json::read_json_ordered(wire::write_consent_status(status));
  if (!value) return std::unexpected(std::string(kSessionUnavailable));
  return std::move(*value);
}

}  // namespace

// The reporter is built from the tracker and the session adapter, so both must be declared before
// it in the class: members are initialised in declaration order, whatever this list says.
ActivityTracking::ActivityTracking(std::shared_ptr<DesktopState> state, std::filesystem::path data_folder,
                                   account::ServiceConfig config, account::ActivityReporter::TaskRunner run,
                                   account::Clock& clock)
    : sessions_(std::move(state)),
      tracker_(std::move(data_folder), clock),
      reporter_(tracker_, sessions_, std::move(config), std::move(run)) {}

// Runs after a sign-in, after a restore, after consent is granted and on each get_session that
// finds a session in memory. Only a fresh sign-in takes bind_identity; the rest rebind. The
// identity is set before start_session, whose event, if there is one, is queued.
void ActivityTracking::bind(std::string_view user_id, std::string_view root, bool new_sign_in) {
  const std::string subject = account::hash_consent_subject(user_id, root);
  if (new_sign_in) {
    tracker_.bind_identity(subject);
  } else {
    tracker_.rebind_identity(subject);
  }
  if (auto start = tracker_.start_session()) reporter_.queue(*start);
}

// Refreshes the consent record first, so the event is taken against the refreshed one. One pass
// queues at most one event.
void ActivityTracking::flush_pass() {
  tracker_.refresh_consent_record();
  if (auto event = tracker_.take_event()) reporter_.queue(*event);
}

void ActivityTracking::session_pass() {
  tracker_.open_session();
  if (auto start = tracker_.start_session()) reporter_.queue(*start);
}

// The closing event goes through flush_on_exit, not through the queue the other passes use.
void ActivityTracking::end_on_exit() {
  tracker_.refresh_consent_record();
  if (auto last = tracker_.end_session()) reporter_.flush_on_exit(*last);
}

void register_activity_commands(shell::CommandRegistry& registry, ActivityCommandDeps deps) {
  // Shared because the testimonial command keeps it after this function has returned.
  auto config = std::make_shared<const account::ServiceConfig>(std::move(deps.config));

  registry.add("get_desktop_activity_consent", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto activity = managed<ActivityTracking>(c, shell::state_names::kActivityTracker);
    auto state = managed<DesktopState>(c, shell::state_names::kDesktopState);
    if (!activity || !state) return std::unexpected(std::string(kSessionUnavailable));
    activity->tracker().refresh_consent_record();
    auto session = state->session_if_valid();
    if (!session) return std::unexpected(std::string(to_text(session.error())));
    // Stays empty when nobody is signed in: the status is still answered, whereas setting consent
    // without a session is refused.
    std::optional<std::string> subject;
    if (*session) subject = account::hash_consent_subject((*session)->user_id, (*session)->root);
    return consent_answer(activity->tracker(), subject);
  });

  registry.add("set_desktop_activity_consent", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    const std::string& choice_text = *c.args[0].if_string();
    wire::ConsentState choice = wire::ConsentState::Unset;
    if (choice_text == "denied") {
      choice = wire::ConsentState::Denied;
    } else if (choice_text == "granted") {
      choice = wire::ConsentState::Granted;
    } else {
      // Only the two exact words are accepted, so the page cannot put a choice back to Unset.
      return code(account::AccountCode::ActivityConsentInvalid);
    }
    auto activity = managed<ActivityTracking>(c, shell::state_names::kActivityTracker);
    auto state = managed<DesktopState>(c, shell::state_names::kDesktopState);
    if (!activity || !state) return std::unexpected(std::string(kSessionUnavailable));
    auto session = state->session_if_valid();
    if (!session) return std::unexpected(std::string(to_text(session.error())));
    if (!*session) return code(account::AccountCode::ActivitySessionRequired);
    const std::string subject = account::hash_consent_subject((*session)->user_id, (*session)->root);

    account::ActivityTracker& tracker = activity->tracker();
    if (choice == wire::ConsentState::Denied) {
      // A post in progress finishes first; every event still waiting fails its checks afterwards.
      tracker.send_permit().acquire();
      auto set = tracker.set_consent(choice, subject);
      // Released before the result is checked, so the early return on failure does not keep the
      // permit.
      tracker.send_permit().release();
      if (!set) return code(account::AccountCode::ActivityConsentUnavailable);
    } else {
      if (!tracker.set_consent(choice, subject)) return code(account::AccountCode::ActivityConsentUnavailable);
      // Bound only once the consent is stored, so the session start is asked for under the new
      // choice; false because this session already existed.
      activity->bind((*session)->user_id, (*session)->root, false);
    }
    return consent_answer(tracker, subject);
  });

  // Answers null even when no tracker is managed, unlike the consent commands, which then fail.
  registry.add("mark_desktop_activity", [](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    if (auto activity = managed<ActivityTracking>(c, shell::state_names::kActivityTracker)) {
      activity->tracker().note_user_activity();
    }
    return json::Value();
  });

  // Needs the desktop state and the guard but not the activity tracker. A form that cannot be read
  // is refused before anything is submitted.
  registry.add("submit_testimonial", [config](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = managed<DesktopState>(c, shell::state_names::kDesktopState);
    auto guard = managed<account::TestimonialGuard>(c, shell::state_names::kTestimonialGuard);
    if (!state || !guard) return code(account::AccountCode::TestimonialUnavailable);
    auto form = wire::read_testimonial_form(c.args[0]);
    if (!form) return code(account::AccountCode::TestimonialInvalid);
    account::DesktopStateAccount sessions(state);
    auto sent = account::submit_testimonial(*guard, *form, sessions, *config);
    if (!sent) return code(sent.error());
    return json::Value();
  });
}

}  // namespace ledgrove::desktop::commands
