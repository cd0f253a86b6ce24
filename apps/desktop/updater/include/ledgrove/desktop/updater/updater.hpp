#pragma once
// The updater's moving parts put together: the shared flags and status, the start-up
// preparation, the install step and the install attempt with its trigger policy, the update
// status and the background scheduler's decisions.
//
// Everything here is blocking; the program runs it on its runtime's blocking pool and tasks.
// The lead's shell supplies the environment: the data folder, the HTTPS client behind Fetcher,
// the URL parser, the run coordinator, the window query and the exit request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ledgrove/desktop/updater/download.hpp"
#include "ledgrove/desktop/updater/handoff.hpp"
#include "ledgrove/desktop/updater/ready_release.hpp"
#include "ledgrove/desktop/updater/release_feed.hpp"
#include "ledgrove/desktop/updater/staging.hpp"
#include "ledgrove/desktop/updater/update_state.hpp"

namespace ledgrove::desktop {

inline constexpr std::uint64_t kStartupInstallAgeSeconds = 259200;  // 72 hours
inline constexpr std::chrono::seconds kBackgroundIdleNeeded{900};
inline constexpr std::chrono::seconds kStagedRetryDelay{300};

inline constexpr std::string_view kBackgroundDownloadInProgress = "UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS";
inline constexpr std::string_view kVersionMismatch = "UPDATE_VERSION_MISMATCH";
inline constexpr std::string_view kReadyInvalid = "UPDATE_READY_INVALID";
inline constexpr std::string_view kDownloadFailed = "UPDATE_DOWNLOAD_FAILED";
inline constexpr std::string_view kIntegrityFailed = "UPDATE_INTEGRITY_FAILED";

// Process-wide: the one update operation that runs, and what the command layer shares.
struct UpdaterShared {
  UpdateCheckStatus check_status;
  std::atomic<bool> update_in_progress{false};
  std::atomic<bool> background_download{false};
  std::atomic<bool> installing_now{false};
};

struct UpdaterEnvironment {
  std::optional<std::filesystem::path> data_folder;
  Fetcher* fetcher = nullptr;
  const UrlParser* url_parser = nullptr;
  RunCoordinatorPort* coordinator = nullptr;  // none until the shell registers it
  PublisherVerifier* verifier = nullptr;
  ReleaseFeedSettings feed;
  std::string publisher_policy{wire::kBuiltInPublisherPolicy};
  StagingPlaces staging;
  std::function<bool()> shutting_down = [] { return false; };
  std::function<bool()> main_window_hidden = [] { return false; };
  std::function<void()> exit_after_handoff = [] {};  // waits 200 ms, then ends with exit code 0
  UnixClock clock = unix_now_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// --- shared pieces ------------------------------------------------------------------------------
// Takes the update-in-progress flag, or answers the busy code.
[[nodiscard]] std::optional<std::string> begin_update_install(UpdaterShared& shared);
// The version in "release-ready" that checks out against the keys, the clock and the running version.
[[nodiscard]] std::optional<std::string> current_ready_version(const UpdaterEnvironment& env);

// --- start-up -----------------------------------------------------------------------------------
// Under the install lock: judge the marker, sweep leftovers, discard an invalid ready release.
// None when the lock is held elsewhere (nothing is touched then).
[[nodiscard]] std::optional<HandoffEvaluation> create_update_staging_dirs(const UpdaterEnvironment& env);

// --- status -------------------------------------------------------------------------------------
struct AutoInstallSnapshot {
  std::optional<std::uint64_t> ready_age_seconds;
  std::optional<std::chrono::seconds> idle_for;
  std::uint32_t ready_failures = 0;
  bool has_ready_version = false;
  bool auto_updates_enabled = true;
  bool snoozed = false;
  bool main_window_hidden = false;
  std::string ready_version;
  bool coordinator_idle = false;
};
[[nodiscard]] AutoInstallSnapshot read_update_status(const UpdaterEnvironment& env);

struct UpdateStatus {
  std::optional<std::uint64_t> last_success_at;
  std::optional<std::string> available_version;
  std::optional<std::string> ready_version;
  bool installing_now = false;
  std::optional<std::string> auto_install_blocked_version;
  bool auto_updates_enabled = true;
  std::optional<std::uint64_t> snooze_until;
};
[[nodiscard]] UpdateStatus get_update_check_status(const UpdaterEnvironment& env, const UpdaterShared& shared,
                                                   const UpdateCheckStore& store);
// Compact JSON, members in declaration order.
[[nodiscard]] std::string write_update_status(const UpdateStatus& status);

// --- installing ---------------------------------------------------------------------------------
enum class StagedInstallTrigger : std::uint8_t { Quit = 0, Background = 1, Manual = 2, Startup = 3 };

class StagedInstallState {
 public:
  // The idle clock: how long attempts have seen the coordinator idle without a break.
  [[nodiscard]] std::optional<std::chrono::seconds> measure_idle_for(bool coordinator_idle,
                                                                     std::chrono::steady_clock::time_point now);
  void clear_guarded_slot();
  std::atomic<bool> attempt_running{false};

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
};

struct StagedInstallOutcome {
  enum class Kind : std::uint8_t { Applied, Deferred, NotEligible, Busy, Failed };
  Kind kind = Kind::NotEligible;
  std::string code;  // Failed only
  friend bool operator==(const StagedInstallOutcome&, const StagedInstallOutcome&) = default;
};

[[nodiscard]] bool staged_install_blocked(const UpdaterEnvironment& env, const UpdaterShared& shared);
// "applied", "deferred", or an error code.
[[nodiscard]] std::expected<std::string, std::string> install_ready_update_task(const UpdaterEnvironment& env,
                                                                               UpdaterShared& shared,
                                                                               std::string_view version,
                                                                               bool from_ready);
[[nodiscard]] StagedInstallOutcome install_ready_update(const UpdaterEnvironment& env, UpdaterShared& shared,
                                                        StagedInstallState& state, StagedInstallTrigger trigger);

// --- scheduler ----------------------------------------------------------------------------------
// The wait before the next cycle, from the check state and one random draw.
[[nodiscard]] std::uint64_t choose_scheduler_delay(bool first_cycle, const wire::UpdateCheckState& state,
                                                   std::uint64_t now, std::uint64_t random_draw);
enum class CycleResult : std::uint8_t { Succeeded, Failed, Skipped };
// One check cycle: busy check, feed check, and a background download into "release-ready".
[[nodiscard]] CycleResult run_scheduler_cycle(const UpdaterEnvironment& env, UpdaterShared& shared,
                                              UpdateCheckStore& store);

// Sleeps for the given time; the program's runtime timer, or a test's stand-in.
using Sleeper = std::function<void(std::chrono::seconds)>;
// Waits, checks, and goes again until the shutdown predicate holds: the first wait is 180 to
// 480 s, a skipped (busy) cycle adds 300 s before the next wait. Never installs anything.
void run_update_scheduler(const UpdaterEnvironment& env, UpdaterShared& shared, UpdateCheckStore& store,
                          const Sleeper& sleep, const RandomSource& random = system_random());
// Every `delay`, one install attempt with the background trigger, until shutdown.
void run_staged_install_retry(const UpdaterEnvironment& env, UpdaterShared& shared, StagedInstallState& state,
                              const Sleeper& sleep, std::chrono::seconds delay = kStagedRetryDelay);

// The start-up outcome, delivered once per program run.
class StartupOutcomeSlot {
 public:
  void store(const HandoffEvaluation& evaluation);
  // The stored outcome once (none for Nothing); when set-up could not evaluate, evaluates now
  // (create_update_staging_dirs and apply_startup_install_outcome) and stays unevaluated when
  // that is still impossible.
  [[nodiscard]] std::optional<wire::InstallOutcome> take(const UpdaterEnvironment& env);

 private:
  enum class State : std::uint8_t { NotEvaluated, Stored, Taken };
  std::mutex mutex_;
  State state_ = State::NotEvaluated;
  HandoffEvaluation evaluation_;
};

}  // namespace ledgrove::desktop
