/*
 * Runs the update cycle: a scheduler checks the feed and downloads new releases into a ready
 * folder, and install attempts hand a release over to staging. Two guards keep the work apart: the
 * update_in_progress flag within the process, and the install lock file for whoever shares the
 * data folder. Triggers at startup, on quit, in the background or by hand read a snapshot of the
 * state and decide whether to install. Failures are counted per version, and the counts hold back
 * later automatic attempts.
 */
#include "ledgrove/desktop/updater/updater.hpp"

#include <algorithm>
#include <array>

#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = contracts::json;

// Both overloads wrap a failure text as the error side, so functions with string errors can return
// it directly.
std::unexpected<std::string> code(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> code(ReleaseError error) { return code(feed_status_text(error)); }

// Gives the time used to judge releases, preferring the feed's own source when one is set. The
// numeric env.clock is separate and serves stored timestamps.
struct Clock {
  ReleaseResult<std::string> operator()(const UpdaterEnvironment& env) const {
    return env.feed.now ? env.feed.now() : utc_now_civil();
  }
};

// Clears the update-in-progress flag (and the background-download flag first, when asked) on
// every way out of the operation that took it.
class UpdateFlagRelease {
 public:
  UpdateFlagRelease(UpdaterShared& shared, bool background) : shared_(shared), background_(background) {}
  UpdateFlagRelease(const UpdateFlagRelease&) = delete;
  UpdateFlagRelease& operator=(const UpdateFlagRelease&) = delete;
  ~UpdateFlagRelease() {
    // The order matters: once update_in_progress is false, another operation may start and set the
    // background flag, which a late clear here would wipe out.
    if (background_) shared_.background_download.store(false);
    shared_.update_in_progress.store(false);
  }

 private:
  UpdaterShared& shared_;
  bool background_;
};

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) json::append_string(out, *text);
  else out += "null";
}
void append_optional_unsigned(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) json::append_unsigned(out, *value);
  else out += "null";
}

}  // namespace

// An empty result means the caller now owns the flag and has to release it. Otherwise the text
// says whether a background download or another operation holds it.
std::optional<std::string> begin_update_install(UpdaterShared& shared) {
  bool expected = false;
  if (shared.update_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
  return std::string(shared.background_download.load() ? kBackgroundDownloadInProgress
                                                       : feed_status_text(ReleaseError::AlreadyInProgress));
}

// Reads the ready folder again on each call. No data folder, no keys or no time gives an empty
// result, as nothing can be verified then.
std::optional<std::string> current_ready_version(const UpdaterEnvironment& env) {
  if (!env.data_folder) return std::nullopt;
  auto keys = load_release_keys(env.feed.key_registry);
  auto now = Clock{}(env);
  if (!keys || !now) return std::nullopt;
  return ready_release_for_status(*env.data_folder, *keys, env.feed.running_version, *now);
}

// Tidies up after the previous run, under the install lock. An empty result means that nothing was
// evaluated, which StartupOutcomeSlot::take uses to try again later.
std::optional<HandoffEvaluation> create_update_staging_dirs(const UpdaterEnvironment& env) {
  if (!env.data_folder) return std::nullopt;
  const fs::path& data = *env.data_folder;
  auto lock = open_release_install_lock(data);
  if (!lock) return std::nullopt;
  HandoffEvaluation evaluation;
  if (auto handoff = make_install_handoff(data / kHandoffFolderName, env.clock)) {
    // Runs before the cleaning below, so that it sees the hand-off folder as the last run left it.
    evaluation = (*handoff)->evaluate_pending_install(env.feed.running_version);
  }
  clean_stage_leftovers(data / kDownloadFolderName);
  clean_stage_leftovers(data / kHandoffFolderName);
  auto keys = load_release_keys(env.feed.key_registry);
  auto now = Clock{}(env);
  // Needs both keys and time; without them a good release could not be told from a bad one, so it
  // is left in place.
  if (keys && now) discard_invalid_ready_release(data, *keys, env.feed.running_version, *now);
  return evaluation;
}

// Collects what the install triggers decide on. idle_for is left unset, because it depends on
// earlier calls; install_ready_update fills it in from StagedInstallState.
AutoInstallSnapshot read_update_status(const UpdaterEnvironment& env) {
  AutoInstallSnapshot snapshot;
  // A failed clock reads as 0, which keeps a stored snooze active and makes the ready release look
  // new.
  const std::uint64_t now = env.clock().value_or(0);
  if (env.data_folder) {
    const fs::path& data = *env.data_folder;
    const wire::UpdatePrefs prefs = read_update_prefs(data);
    snapshot.auto_updates_enabled = prefs.auto_updates_enabled;
    snapshot.snoozed = prefs.snooze_until && *prefs.snooze_until > now;
    if (auto ready = current_ready_version(env)) {
      snapshot.has_ready_version = true;
      snapshot.ready_version = *ready;
      if (auto downloaded_at = ready_downloaded_at(data)) {
        // If the clock was set back behind the download time, the age is 0; the unsigned
        // subtraction would otherwise give a huge age and pass the startup test.
        snapshot.ready_age_seconds = now > *downloaded_at ? now - *downloaded_at : 0;
      }
      snapshot.ready_failures = install_state_allows(data, *ready);
    }
  }
  snapshot.main_window_hidden = env.main_window_hidden && env.main_window_hidden();
  snapshot.coordinator_idle = env.coordinator != nullptr && env.coordinator->coordinator_is_idle();
  return snapshot;
}

UpdateStatus get_update_check_status(const UpdaterEnvironment& env, const UpdaterShared& shared,
                                     const UpdateCheckStore& store) {
  UpdateStatus status;
  const wire::UpdatePrefs prefs = env.data_folder ? read_update_prefs(*env.data_folder) : wire::UpdatePrefs{};
  status.last_success_at = store.read().last_success_at;
  status.available_version = shared.check_status.version_text();
  status.ready_version = current_ready_version(env);
  status.installing_now = shared.installing_now.load();
  if (env.data_folder) status.auto_install_blocked_version = auto_install_blocked_version(*env.data_folder, env.feed.running_version);
  status.auto_updates_enabled = prefs.auto_updates_enabled;
  status.snooze_until = prefs.snooze_until;
  return status;
}

// Writes the keys in a fixed order and gives missing values as null, so a reader finds every key
// each time.
std::string write_update_status(const UpdateStatus& s) {
  std::string out = "{\"lastSuccessAt\":";
  append_optional_unsigned(out, s.last_success_at);
  out += ",\"availableVersion\":";
  append_optional_text(out, s.available_version);
  out += ",\"readyVersion\":";
  append_optional_text(out, s.ready_version);
  out += s.installing_now ? ",\"installingNow\":true" : ",\"installingNow\":false";
  out += ",\"autoInstallBlockedVersion\":";
  append_optional_text(out, s.auto_install_blocked_version);
  out += s.auto_updates_enabled ? ",\"autoUpdatesEnabled\":true" : ",\"autoUpdatesEnabled\":false";
  out += ",\"snoozeUntil\":";
  append_optional_unsigned(out, s.snooze_until);
  out += '}';
  return out;
}

// Measures from the first call that found the coordinator idle. That call gives 0 seconds, a call
// five minutes later gives 300, and a busy call clears the start and returns nothing.
std::optional<std::chrono::seconds> StagedInstallState::measure_idle_for(bool coordinator_idle,
                                                                        std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!coordinator_idle) {
    idle_since_.reset();
    return std::nullopt;
  }
  if (!idle_since_) idle_since_ = now;
  const auto elapsed = now - *idle_since_;
  return elapsed.count() < 0 ? std::chrono::seconds(0) : std::chrono::duration_cast<std::chrono::seconds>(elapsed);
}

void StagedInstallState::clear_guarded_slot() {
  const std::lock_guard lock(mutex_);
  // The next idle call starts again from zero.
  idle_since_.reset();
}

// Answers early whether an attempt is pointless. The lock is only probed, and the install takes it
// again itself. Lock errors other than AlreadyInProgress do not block here, so the install can
// report them.
bool staged_install_blocked(const UpdaterEnvironment& env, const UpdaterShared& shared) {
  if (env.shutting_down && env.shutting_down()) return true;
  if (env.coordinator == nullptr || env.coordinator->is_closing()) return true;
  if (!env.data_folder) return true;
  if (shared.update_in_progress.load()) return true;
  auto lock = open_release_install_lock(*env.data_folder);
  return !lock && lock.error() == ReleaseError::AlreadyInProgress;
}

// Installs one given version and returns "applied" or "deferred", or a failure text. With
// from_ready the release has to come from the ready folder; otherwise the last feed check may
// supply it and a download may follow.
std::expected<std::string, std::string> install_ready_update_task(const UpdaterEnvironment& env, UpdaterShared& shared,
                                                                 std::string_view version, bool from_ready) {
  const std::optional<fs::path> data = env.data_folder;
  auto registry = parse_key_registry(env.feed.key_registry);
  if (!registry || registry->empty()) return code(ReleaseError::TrustUnavailable);
  // Being busy is returned without going through fail, so it is not counted against the version.
  // The releasing guard comes after this line, or it would clear a flag owned by someone else.
  if (auto busy = begin_update_install(shared)) return code(*busy);
  const UpdateFlagRelease flag(shared, false);

  // Later failures pass through here, so that those which count are recorded against the version
  // before they are returned.
  const auto fail = [&](std::string_view failure) -> std::expected<std::string, std::string> {
    if (data && counts_as_install_failure(failure)) record_install_failure(*data, version);
    return code(failure);
  };
  if (!data) return fail(feed_status_text(ReleaseError::InstallerUnavailable));

  std::optional<UpdateCheckRecord> record;
  if (!from_ready) {
    record = shared.check_status.take();
    // A record for another version is dropped, and the ready folder then has to hold the requested
    // one.
    if (record && record->release.version.text() != version) record.reset();
  }
  if (!record) {
    // An empty optional also differs from the version, so this covers both no ready release and a
    // different one.
    if (current_ready_version(env) != version) return fail(kVersionMismatch);
  } else {
    // Version order and validity window are tested again, because time may have passed since the
    // feed check.
    auto newer = compare_release_version(record->release, env.feed.running_version);
    if (!newer) return fail(feed_status_text(newer.error()));
    if (!*newer) return fail(feed_status_text(ReleaseError::DowngradeRefused));
    auto now = Clock{}(env);
    if (!now) return fail(feed_status_text(ReleaseError::Invalid));
    if (auto window = check_release_window(record->release, *now); !window) return fail(feed_status_text(window.error()));
  }

  // Only asks: taking the quiesce guard here, even for a moment, would refuse a run the user
  // starts at that instant. The guard is taken by the staging step, which holds it to the end.
  if (env.coordinator == nullptr || !env.coordinator->coordinator_is_idle()) return std::string("deferred");
  const auto policy = read_publisher_policy(env.publisher_policy);
  if (!policy) return fail(feed_status_text(ReleaseError::TrustUnavailable));

  // Held until staging has finished, so that others who respect the lock leave the ready and
  // download folders alone.
  auto lock = acquire_release_install_lock(*data);
  if (!lock) return fail(feed_status_text(lock.error()));

  std::optional<ReadyRelease> ready;
  {
    auto keys = load_release_keys(env.feed.key_registry);
    auto now = Clock{}(env);
    // Loaded again now that the lock is held, since the earlier look was made without it. A
    // matching ready release is used even when a feed record exists, which saves the download.
    if (keys && now) ready = load_ready_release(*data, *keys, env.feed.running_version, *now);
    if (ready && ready->release.version.text() != version) ready.reset();
  }

  VerifiedRelease release;
  fs::path installer;
  std::optional<fs::path> downloaded;
  if (ready) {
    release = ready->release;
    installer = ready->installer;
  } else if (!record) {
    // Reached when the ready release passed the first look but could no longer be loaded under the
    // lock.
    return fail(kReadyInvalid);
  } else {
    if (env.fetcher == nullptr) return fail(kDownloadFailed);
    auto path = download_release(record->download_url.href, *env.fetcher, record->release.artifact.sha256,
                                 *data / kDownloadFolderName, record->release.artifact.bytes, env.staging.random);
    // Content that fails verification is told apart from a download that did not complete.
    if (!path) return fail(path.error() == ReleaseError::Invalid ? kIntegrityFailed : kDownloadFailed);
    release = record->release;
    installer = *path;
    downloaded = *path;
  }

  // The hand-off step.
  ReleaseResult<StageOutcome> staged = std::unexpected(ReleaseError::InstallerUnavailable);
  // If the hand-off cannot be set up, staged keeps its initial InstallerUnavailable error.
  if (auto handoff = make_install_handoff(*data / kHandoffFolderName, env.clock, env.staging.random)) {
    SystemPublisherVerifier system_verifier;
    PublisherVerifier& verifier = env.verifier != nullptr ? *env.verifier : system_verifier;
    staged = stage_release_installer(*env.coordinator, release, installer, policy->expected_publisher, verifier,
                                     **handoff, kCurrentVaultSchemaVersion, env.staging);
  }
  if (downloaded) (void)platform::remove_file(*downloaded);
  // A deferred install keeps the ready release for the next attempt. After a hand-off or a failure
  // it is cleared and has to be downloaded again.
  if (ready && !(staged && *staged == StageOutcome::Deferred)) clear_folder_files(*data / kReadyFolderName);
  lock->release();

  if (!staged) return fail(feed_status_text(staged.error()));
  if (*staged == StageOutcome::Deferred) return std::string("deferred");
  // Recorded before the exit call, because the process may not live beyond it.
  record_install_attempt(*data, version);
  env.exit_after_handoff();
  return std::string("applied");
}

// Decides for one trigger whether the ready release may be installed now, then runs the install
// task. Busy, NotEligible and a Deferred for lack of idle time are returned before the task
// starts, so they add no install failure.
StagedInstallOutcome install_ready_update(const UpdaterEnvironment& env, UpdaterShared& shared, StagedInstallState& state,
                                          StagedInstallTrigger trigger) {
  using Kind = StagedInstallOutcome::Kind;
  if (staged_install_blocked(env, shared)) return {Kind::Busy, {}};
  bool expected = false;
  // Covers the decision as well as the install, so two triggers arriving together cannot both go
  // ahead.
  if (!state.attempt_running.compare_exchange_strong(expected, true)) return {Kind::Busy, {}};
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{state.attempt_running};

  AutoInstallSnapshot snapshot = read_update_status(env);
  snapshot.idle_for = state.measure_idle_for(snapshot.coordinator_idle, env.monotonic());

  bool install = false;
  if (trigger == StagedInstallTrigger::Manual) {
    // A manual request passes over the preference, the snooze and the failure count; it needs a
    // ready version and an idle coordinator.
    if (!snapshot.has_ready_version) return {Kind::NotEligible, {}};
    if (!snapshot.idle_for) return {Kind::Deferred, {}};
    install = true;
  } else {
    // One earlier failure still allows an automatic attempt, a second one ends them for this
    // version.
    const bool eligible = snapshot.has_ready_version && snapshot.idle_for && snapshot.auto_updates_enabled &&
                          !snapshot.snoozed && snapshot.ready_failures <= 1;
    if (!eligible) return {Kind::NotEligible, {}};
    switch (trigger) {
      case StagedInstallTrigger::Quit: install = true; break;
      case StagedInstallTrigger::Background:
        // The idle time must have built up over earlier calls, as the first idle call measures 0.
        install = *snapshot.idle_for >= kBackgroundIdleNeeded && snapshot.main_window_hidden;
        break;
      case StagedInstallTrigger::Startup:
        // An unknown download time counts as not old enough.
        install = snapshot.ready_age_seconds && *snapshot.ready_age_seconds > kStartupInstallAgeSeconds;
        break;
      case StagedInstallTrigger::Manual: break;
    }
    if (!install) return {Kind::NotEligible, {}};
  }

  // The task checks idleness again, so it can still answer "deferred" if a run began after the
  // snapshot.
  auto answer = install_ready_update_task(env, shared, snapshot.ready_version, true);
  if (!answer) return {Kind::Failed, answer.error()};
  return {*answer == "applied" ? Kind::Applied : Kind::Deferred, {}};
}

// Picks the seconds to wait before the next check, with r spreading clients over a range. The
// result is at least 30.
std::uint64_t choose_scheduler_delay(bool first_cycle, const wire::UpdateCheckState& state, std::uint64_t now,
                                     std::uint64_t r) {
  std::uint64_t d = 0;
  if (first_cycle) {
    // Gives 180 to 480 seconds, whatever the stored state says.
    d = 180 + r % 301;
  } else if (state.consecutive_failures > 0) {
    // One failure gives a base of 900 seconds, two 1800, three 3600, up to the cap of 21600 from
    // the sixth on. Limiting the doublings to 5 keeps the shift from overflowing.
    const std::uint32_t doublings = std::min<std::uint32_t>(state.consecutive_failures - 1, 5);
    const std::uint32_t c = std::min<std::uint32_t>(900u << doublings, 21600);
    // Spreads the wait by a fifth either way. For c = 900, k is 23593500, low is 900 - 180 = 720
    // and span is 361, so the wait is 720 to 1080 seconds. The largest c, 21600, still fits in 32
    // bits.
    const std::uint32_t k = c * 26215u;  // about c / 5 << 17, in 32-bit arithmetic
    const std::uint32_t low = c - (k >> 17);
    const std::uint32_t span = (k >> 16) | 1u;
    d = std::min<std::uint64_t>(low + r % span, 21600);
  } else if (!state.last_success_at || *state.last_success_at > now) {
    // No success yet, or one dated in the future by a clock since set back: check soon.
    d = 30;
  } else {
    // Aims 19800 to 23400 seconds after the last success. With last = 100000, now = 110000 and r =
    // 0 the target is 119800 and the wait 9800; a target already past gives 0, which the final
    // line raises to 30.
    const std::uint64_t offset = 19800 + r % 3601;
    const std::uint64_t last = *state.last_success_at;
    const std::uint64_t target = last > UINT64_MAX - offset ? UINT64_MAX : last + offset;
    d = std::min<std::uint64_t>(target > now ? target - now : 0, INT64_MAX);
  }
  return d >= 31 ? d : 30;
}

// Makes one feed check and, if allowed, one background download. Skipped leaves the store
// untouched, while the other results set the next delay through it.
CycleResult run_scheduler_cycle(const UpdaterEnvironment& env, UpdaterShared& shared, UpdateCheckStore& store) {
  if (env.shutting_down && env.shutting_down()) return CycleResult::Skipped;
  if (env.coordinator != nullptr && env.coordinator->is_closing()) return CycleResult::Skipped;
  if (shared.update_in_progress.load()) return CycleResult::Skipped;
  if (env.data_folder) {
    // The probe's lock ends with this block, before the cycle opens the same lock for its
    // download.
    auto lock = open_release_install_lock(*env.data_folder);
    if (!lock && lock.error() == ReleaseError::AlreadyInProgress) return CycleResult::Skipped;
  }

  // A lambda, so that each early return still reaches the single place below where the result is
  // recorded.
  const auto cycle = [&]() -> CycleResult {
    if (env.fetcher == nullptr || env.url_parser == nullptr) return CycleResult::Failed;
    auto checked = check_release_feed(env.feed, *env.fetcher, *env.url_parser, shared.check_status);
    if (!checked) return CycleResult::Failed;
    if (!checked->available) return CycleResult::Succeeded;
    auto record = shared.check_status.copy();
    // The check itself worked, so having nowhere to store a download is not a failure.
    if (!record || !env.data_folder) return CycleResult::Succeeded;
    const fs::path& data = *env.data_folder;
    const std::string offered = record->release.version.text();
    if (current_ready_version(env) == offered) return CycleResult::Succeeded;
    // Switching off automatic updates stops the download but not the check. A snooze is not looked
    // at here; it holds back the install alone.
    const bool allowed = read_update_prefs(data).auto_updates_enabled && integrity_allows(data, offered) &&
                         install_state_allows(data, offered) < kInstallFailureLimit;
    if (!allowed) return CycleResult::Succeeded;

    bool expected = false;
    if (!shared.update_in_progress.compare_exchange_strong(expected, true)) return CycleResult::Failed;
    shared.background_download.store(true);
    // Declared once the flag is owned, so both flags are cleared on each return below.
    const UpdateFlagRelease flags(shared, true);
    auto lock = open_release_install_lock(data);
    if (!lock) return CycleResult::Failed;
    auto path = download_release(record->download_url.href, *env.fetcher, record->release.artifact.sha256,
                                 data / kDownloadFolderName, record->release.artifact.bytes, env.staging.random);
    if (!path) {
      // Only bad content counts against the version; a network failure just delays the next check.
      if (path.error() == ReleaseError::Invalid) record_integrity_failure(data, offered);
      return CycleResult::Failed;
    }
    auto written = write_ready_release(data, *path, record->manifest_text, record->release, env.clock().value_or(0));
    (void)platform::remove_file(*path);
    if (!written) return CycleResult::Failed;
    // The count is cleared only when the release has been stored in the ready folder.
    clear_integrity_failures(data, offered);
    return CycleResult::Succeeded;
  };

  const CycleResult result = cycle();
  if (result == CycleResult::Succeeded) store.record_check_success(env.clock().value_or(0));
  else store.record_check_failure();
  return result;
}

// Sleeps first and checks afterwards, until shutdown. Shutdown is tested again after each sleep,
// as it may have begun meanwhile.
void run_update_scheduler(const UpdaterEnvironment& env, UpdaterShared& shared, UpdateCheckStore& store,
                          const Sleeper& sleep, const RandomSource& random) {
  const auto stopping = [&] { return env.shutting_down && env.shutting_down(); };
  bool first_cycle = true;
  for (;;) {
    if (stopping()) return;
    std::array<std::uint8_t, 8> draw{};
    std::uint64_t r = 0;
    // If no random bytes can be had, r stays 0 and the delay takes the low end of its range.
    if (random(draw)) {
      for (std::uint8_t b : draw) r = (r << 8) | b;
    }
    const std::uint64_t delay = choose_scheduler_delay(first_cycle, store.read(), env.clock().value_or(0), r);
    first_cycle = false;
    sleep(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(delay, INT64_MAX))));
    if (stopping()) return;
    if (run_scheduler_cycle(env, shared, store) == CycleResult::Skipped) {
      if (stopping()) return;
      // A skipped cycle changes no state, so an overdue check would come back after only 30
      // seconds; this adds a longer pause.
      sleep(std::chrono::seconds(300));
    }
  }
}

// Waits the full delay before each attempt and drops the outcome, since a refused attempt is
// simply made again next round.
void run_staged_install_retry(const UpdaterEnvironment& env, UpdaterShared& shared, StagedInstallState& state,
                              const Sleeper& sleep, std::chrono::seconds delay) {
  for (;;) {
    sleep(delay);
    if (env.shutting_down && env.shutting_down()) return;
    (void)install_ready_update(env, shared, state, StagedInstallTrigger::Background);
  }
}

// Replaces an earlier evaluation and makes the slot readable again, even after a take.
void StartupOutcomeSlot::store(const HandoffEvaluation& evaluation) {
  const std::lock_guard lock(mutex_);
  evaluation_ = evaluation;
  state_ = State::Stored;
}

// Hands out the startup outcome once. If none was stored, it is evaluated here with the mutex
// held, so a second caller waits and then finds it taken.
std::optional<wire::InstallOutcome> StartupOutcomeSlot::take(const UpdaterEnvironment& env) {
  const std::lock_guard lock(mutex_);
  const State was = state_;
  state_ = State::Taken;
  if (was == State::Taken) return std::nullopt;
  if (was == State::Stored) return to_install_outcome(evaluation_);
  auto evaluation = create_update_staging_dirs(env);
  if (!evaluation) {
    // Puts the slot back, so that a failed evaluation, for instance while the install lock is
    // held, can be repeated by a later call.
    state_ = State::NotEvaluated;
    return std::nullopt;
  }
  // Applies only an evaluation made in this call; a stored one is just converted.
  if (env.data_folder) apply_startup_install_outcome(*env.data_folder, *evaluation);
  return to_install_outcome(*evaluation);
}

}  // namespace ledgrove::desktop
