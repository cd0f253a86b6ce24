#pragma once
// Usage activity: the consent (per user and company, kept in "desktop-activity-consent.json"),
// the tracker that opens usage sessions and counts engaged time, and the sending of its events
// to the control service with the logout that ends them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/local_state.hpp"
#include "ledgrove/desktop/wire/worker_probe.hpp"

namespace ledgrove::desktop::account {

inline constexpr std::uint64_t kOpeningGuardMs = 60000;
inline constexpr std::uint64_t kActivityWindowMs = 300000;
inline constexpr std::uint32_t kEngagedCapMs = 600000;
inline constexpr std::uint64_t kActivitySpacingBaseMs = 300000;
inline constexpr std::uint64_t kActivitySpacingSlackMs = 5000;
inline constexpr std::uint8_t kBackoffLimit = 6;
inline constexpr std::uint64_t kMaxActivitySessionId = 9'999'999'999'999'999'999ULL;
inline constexpr std::chrono::milliseconds kActivityRequestTimeout{5000};

// SHA-256 of the user id, one zero byte and the root, as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string hash_consent_subject(std::string_view user_id, std::string_view root);

struct StoredConsent {
  wire::ConsentState consent = wire::ConsentState::Unset;
  std::optional<std::string> subject;
};
// "unset" without a subject for a missing, unreadable or invalid file.
[[nodiscard]] StoredConsent read_consent_file(const std::filesystem::path& folder);
// Through a temporary file renamed into place: ActivityConsentInvalid, ActivityConsentUnavailable.
[[nodiscard]] std::expected<void, AccountCode> write_consent_record(const std::filesystem::path& folder,
                                                                    wire::ConsentState state,
                                                                    std::string_view subject);

// An event the tracker produced, with the numeric session id that never leaves the program.
struct TrackedEvent {
  std::uint64_t session_id = 0;
  wire::ActivityEvent event;
};

// One permit; waiters are served in the order they asked.
class SendPermit {
 public:
  void acquire();
  [[nodiscard]] bool try_acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
};

class ActivityTracker {
 public:
  ActivityTracker(std::filesystem::path data_folder, Clock& clock);

  [[nodiscard]] wire::ConsentStatus consent_status(std::optional<std::string_view> subject);
  [[nodiscard]] std::expected<void, AccountCode> set_consent(wire::ConsentState choice, std::string_view subject);
  void refresh_consent_record();
  void rebind_identity(std::string_view subject);
  void bind_identity(std::string_view subject);
  void open_session();
  [[nodiscard]] std::optional<TrackedEvent> start_session();
  [[nodiscard]] std::optional<TrackedEvent> take_event();
  [[nodiscard]] std::optional<TrackedEvent> end_session();
  void note_user_activity();
  void note_window_focus(bool focused);

  [[nodiscard]] std::optional<std::string> session_subject(std::uint64_t session_id);
  [[nodiscard]] bool event_current(std::uint64_t identity_generation, std::uint64_t session_id);
  [[nodiscard]] bool consent_generation_current(std::uint64_t consent_generation);
  void record_post_status(std::uint64_t session_id, long status);
  void stop_reporting();
  [[nodiscard]] std::uint64_t identity_generation();
  [[nodiscard]] std::uint64_t consent_generation();
  // Logout: a new identity generation and no usage session.
  void forget_identity();
  [[nodiscard]] SendPermit& send_permit() noexcept { return permit_; }

 private:
  enum class Phase : std::uint8_t { Opened, Started, Ended, Rejected };
  struct Session {
    std::uint64_t id = 0;
    std::string subject;
    std::optional<std::uint64_t> last_activity_ms;
    std::optional<std::uint64_t> last_event_ms;
    std::uint64_t accounted_until_ms = 0;
    std::uint32_t engaged_ms = 0;
    bool focused = false;
    Phase phase = Phase::Opened;
    std::uint8_t backoff_step = 0;
  };

  [[nodiscard]] std::uint64_t now_ms();
  void account(Session& session, std::uint64_t now);
  [[nodiscard]] std::optional<Session> new_session(std::uint64_t now);
  [[nodiscard]] TrackedEvent event_of(const Session& session, std::string_view kind, std::uint32_t engaged);
  // Under the state lock: writes a denial and remembers it as unwritten when that failed.
  std::expected<void, AccountCode> write_denial(std::string_view subject);
  // Under the state lock: tries the unwritten denials again, each while the file still holds its
  // user's older record (or none), and the one of `signing_in` whatever the file holds.
  void write_unwritten_denials(std::optional<std::string_view> signing_in);

  const std::filesystem::path folder_;
  Clock& clock_;
  const std::chrono::steady_clock::time_point clock_base_;
  SendPermit permit_;
  std::mutex mutex_;
  wire::ConsentState consent_ = wire::ConsentState::Unset;
  std::optional<std::string> subject_;
  std::uint64_t identity_generation_ = 0;
  std::uint64_t consent_generation_ = 0;
  bool window_focused_ = false;
  bool reporting_stopped_ = false;
  std::optional<std::uint64_t> last_session_opened_ms_;
  std::optional<Session> session_;
  // Subjects whose denial is in force but not yet in the file: until it is, the file's older grant
  // must not bring the consent back when that user signs in again.
  std::set<std::string, std::less<>> unwritten_denials_;
};

// --- sending ------------------------------------------------------------------------------------

// The session reads the senders need of the desktop state.
class ActivitySessionSource {
 public:
  struct Snapshot {
    SessionWithToken session;
    std::string user_id;
    std::uint64_t epoch = 0;
  };
  virtual ~ActivitySessionSource() = default;
  // The signed-in session with its token, its user id and the sign-in epoch.
  [[nodiscard]] virtual std::expected<Snapshot, AccountCode> session_snapshot() = 0;
  // Nothing when the epoch is unchanged and the signed-in session's root is `root`.
  [[nodiscard]] virtual std::expected<void, AccountCode> activity_session(std::string_view root,
                                                                          std::uint64_t epoch) = 0;
  // Logout of the desktop state.
  [[nodiscard]] virtual std::expected<void, AccountCode> clear_session_state() = 0;
};

// One POST to "/api/desktop/activity": the status, or 0 when no answer came.
[[nodiscard]] long post_activity_event(const Url& origin, std::string_view token, const wire::ActivityEvent& event,
                                       const ServiceConfig& config);

// Sends the tracker's events; `run` starts a task (the shell's runtime; tests may run inline).
class ActivityReporter {
 public:
  using TaskRunner = std::function<void(std::function<void()>)>;
  ActivityReporter(ActivityTracker& tracker, ActivitySessionSource& state, ServiceConfig config, TaskRunner run)
      : tracker_(tracker), state_(state), config_(std::move(config)), run_(std::move(run)) {}

  // Every event but those of logout and exit; the checks are made again right before sending.
  void queue(const TrackedEvent& event);
  // Logout after the caller check: ends the usage session, hands its last event to a sign-out
  // send task, then signs out.
  [[nodiscard]] std::expected<void, AccountCode> logout();
  // The exit path's last event, sent on the calling thread unless another send is in flight.
  void flush_on_exit(const TrackedEvent& event);

 private:
  ActivityTracker& tracker_;
  ActivitySessionSource& state_;
  ServiceConfig config_;
  TaskRunner run_;
};

}  // namespace ledgrove::desktop::account
