#pragma once
// The usage-activity consent and testimonial commands: get_desktop_activity_consent,
// set_desktop_activity_consent, mark_desktop_activity and submit_testimonial.
//
// The shell creates once and manages:
//   - "DesktopState": the program's one DesktopState;
//   - "ActivityTracker": an ActivityTracking (below) over that same state, the per-user data
//     folder that holds "desktop-activity-consent.json", the service configuration and the
//     asynchronous runtime's task starter (the activity sender's posts run there);
//   - "TestimonialGuard": an account::TestimonialGuard (one submission at a time).
// It passes the service configuration in ActivityCommandDeps (the default, the maker's service,
// in every release build), runs flush_pass and session_pass periodically and end_on_exit on the
// way out.

#include <filesystem>
#include <memory>
#include <string>

#include "ledgrove/account/activity.hpp"
#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/desktop_state_port.hpp"
#include "ledgrove/account/testimonials.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"

namespace ledgrove::desktop::commands {

namespace shell = ledgrove::desktop::shell;

// The managed state "ActivityTracker": the tracker, its sender and the state reads they share.
class ActivityTracking {
 public:
  ActivityTracking(std::shared_ptr<DesktopState> state, std::filesystem::path data_folder,
                   account::ServiceConfig config, account::ActivityReporter::TaskRunner run,
                   account::Clock& clock = account::system_clock());
  ActivityTracking(const ActivityTracking&) = delete;
  ActivityTracking& operator=(const ActivityTracking&) = delete;

  [[nodiscard]] account::ActivityTracker& tracker() noexcept { return tracker_; }
  [[nodiscard]] account::ActivityReporter& reporter() noexcept { return reporter_; }

  // Points the tracker at the session's subject (another subject resets its consent and closes
  // its usage session), then announces a newly opened usage session. `new_sign_in` also starts a
  // new usage session under a grant, as a completed sign-in does. Never fails.
  void bind(std::string_view user_id, std::string_view root, bool new_sign_in);

  // The program's two periodic passes: every 300 s the engaged-time event when one is due;
  // every 10 s a usage session opened and announced when consent and the sign-in call for one.
  void flush_pass();
  void session_pass();
  // The exit's last event: the usage session ends and its event is sent before the program goes.
  void end_on_exit();

 private:
  account::DesktopStateAccount sessions_;
  account::ActivityTracker tracker_;
  account::ActivityReporter reporter_;
};

struct ActivityCommandDeps {
  account::ServiceConfig config;  // where testimonials go
};

void register_activity_commands(shell::CommandRegistry& registry, ActivityCommandDeps deps);

}  // namespace ledgrove::desktop::commands
