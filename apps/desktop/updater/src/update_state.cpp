/*
 * Keeps the updater's small records in the data folder: check results, update preferences and the
 * tour invitation. Check state and tour state are held in memory behind a mutex and written out on
 * change, while preferences are read from disk on each use. A missing or unreadable file counts as
 * default values. Changes to preferences go through a process-wide lock around the read and the
 * write.
 */
#include "ledgrove/desktop/updater/update_state.hpp"

#include <fcntl.h>

#include "ledgrove/desktop/updater/handoff.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"
#include "ledgrove/desktop/wire/state_file.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;

// The preferences lock: one read-modify-write of "update-preferences.json" at a time.
std::mutex& prefs_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return !error;
}

// Write without a flush, as the tour file and the check state are rewritten often and their loss
// only repeats an invitation or a check.
bool write_unflushed(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  temporary += ".tmp";
  // O_NOFOLLOW refuses a symbolic link planted at the temporary name, and mode 0600 gives a newly
  // created file to its owner alone.
  platform::File file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The close is checked too, because some write errors show up only there; the target is replaced
  // only after it succeeds.
  if (!file.is_open() || !file.write_all(std::span(data, bytes.size())) || !file.close()) return false;
  if (!platform::move_replacing(temporary, target)) {
    (void)platform::remove_file(temporary);
    return false;
  }
  return true;
}

}  // namespace

wire::UpdateCheckState load_update_check_state(const fs::path& data_folder) {
  auto text = wire::read_state_file(data_folder / wire::kUpdateCheckStateFileName);
  if (!text) return {};
  auto state = wire::parse_update_check_state(*text);
  return state ? *state : wire::UpdateCheckState{};
}

void write_update_check_state(const wire::UpdateCheckState& state, const fs::path& data_folder) {
  if (!make_folder(data_folder)) return;
  (void)write_unflushed(data_folder / wire::kUpdateCheckStateFileName, wire::write_update_check_state(state));
}

// The state is loaded through the data_folder_ member, which therefore has to be declared before
// state_ in the class.
UpdateCheckStore::UpdateCheckStore(fs::path data_folder)
    : data_folder_(std::move(data_folder)), state_(load_update_check_state(data_folder_)) {}

void UpdateCheckStore::record_check_failure() {
  const std::lock_guard lock(mutex_);
  // Stops at the maximum; wrapping to zero would make a long run of failures look like none.
  if (state_.consecutive_failures != UINT32_MAX) ++state_.consecutive_failures;
  // Written under the mutex so that file writes keep the order of the changes. A failed write is
  // ignored and the value in memory stands.
  write_update_check_state(state_, data_folder_);
}

void UpdateCheckStore::record_check_success(std::uint64_t now) {
  const std::lock_guard lock(mutex_);
  state_.last_success_at = now;
  state_.consecutive_failures = 0;
  write_update_check_state(state_, data_folder_);
}

wire::UpdateCheckState UpdateCheckStore::read() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

wire::UpdatePrefs read_update_prefs(const fs::path& data_folder) {
  auto text = wire::read_state_file(data_folder / wire::kUpdatePrefsFileName);
  if (!text) return {};
  auto prefs = wire::parse_update_prefs(*text);
  return prefs ? *prefs : wire::UpdatePrefs{};
}

// Returns the preferences only once they are on disk. It takes no lock, so a caller that changes
// one field must hold prefs_mutex from its read onward.
std::optional<wire::UpdatePrefs> write_update_prefs(const wire::UpdatePrefs& prefs, const fs::path& data_folder) {
  if (!make_folder(data_folder)) return std::nullopt;
  if (!write_file_atomically(data_folder / wire::kUpdatePrefsFileName, wire::write_update_prefs(prefs))) {
    return std::nullopt;
  }
  return prefs;
}

std::optional<wire::UpdatePrefs> snooze_auto_update(const fs::path& data_folder, std::uint64_t now) {
  // A time near the top of the range is clamped, since a wrapped sum would end the snooze at once.
  const std::uint64_t until = now > UINT64_MAX - kSnoozeSeconds ? UINT64_MAX : now + kSnoozeSeconds;
  const std::lock_guard lock(prefs_mutex());
  wire::UpdatePrefs prefs = read_update_prefs(data_folder);
  prefs.snooze_until = until;
  return write_update_prefs(prefs, data_folder);
}

std::optional<wire::UpdatePrefs> set_auto_updates_enabled(const fs::path& data_folder, bool enabled) {
  // Without the lock, a snooze saved between this read and write would be lost.
  const std::lock_guard lock(prefs_mutex());
  wire::UpdatePrefs prefs = read_update_prefs(data_folder);
  prefs.auto_updates_enabled = enabled;
  return write_update_prefs(prefs, data_folder);
}

std::optional<std::string> auto_install_blocked_version(const fs::path& data_folder, std::string_view running_version) {
  const auto [recorded, count] = effective_install_failures(data_folder);
  if (!recorded || count < kInstallFailureLimit) return std::nullopt;
  auto version = parse_release_version(*recorded);
  auto running = parse_release_version(running_version);
  // If either version cannot be parsed the order is unknown, and the block stays reported.
  if (!version || !running || *running < *version) return recorded;
  return std::nullopt;
}

TourState::TourState(fs::path data_folder) : data_folder_(std::move(data_folder)) {
  // Bounded: a huge file, a pipe or a link to a device must not hang or exhaust the start.
  if (auto text = wire::read_state_file(data_folder_ / wire::kTourStateFileName)) {
    if (auto record = wire::parse_tour_state_record(*text)) invite_seen_ = record->invite_seen;
  }
}

wire::TourStateRecord TourState::get() const {
  const std::lock_guard lock(mutex_);
  return {invite_seen_};
}

std::optional<wire::TourStateRecord> TourState::dismiss_invite() {
  if (!make_folder(data_folder_)) return std::nullopt;
  if (!write_unflushed(data_folder_ / wire::kTourStateFileName, wire::write_tour_state_record({true}))) {
    return std::nullopt;
  }
  // Memory changes after the file is written, so a failed write leaves the invitation unseen in
  // both places.
  const std::lock_guard lock(mutex_);
  invite_seen_ = true;
  return wire::TourStateRecord{true};
}

}  // namespace ledgrove::desktop
