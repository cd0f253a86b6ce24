#pragma once
// The updater's small state files in the application data folder, and the guided tour's:
//
//   "update-check-state.json"   {"lastSuccessAt","consecutiveFailures"}   the scheduler's pace
//   "update-preferences.json"   {"autoUpdatesEnabled","snoozeUntil"}      the user's choices
//   "desktop-tour-state.json"   {"inviteSeen"}                            the tour invitation
//
// Each is read whole through the bounded state-file reader (a regular file only, never through a
// link, at most 4096 bytes, never blocking on a pipe); anything it refuses, or that does not
// parse, reads as the defaults. They are written whole through a ".tmp" twin and a rename.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "ledgrove/desktop/wire/local_state.hpp"
#include "ledgrove/desktop/wire/updater_state.hpp"

namespace ledgrove::desktop {

inline constexpr std::uint64_t kSnoozeSeconds = 86400;

// --- update check state -------------------------------------------------------------------------
[[nodiscard]] wire::UpdateCheckState load_update_check_state(const std::filesystem::path& data_folder);
void write_update_check_state(const wire::UpdateCheckState& state, const std::filesystem::path& data_folder);

class UpdateCheckStore {
 public:
  explicit UpdateCheckStore(std::filesystem::path data_folder);
  void record_check_failure();
  void record_check_success(std::uint64_t now);
  [[nodiscard]] wire::UpdateCheckState read() const;

 private:
  std::filesystem::path data_folder_;
  mutable std::mutex mutex_;
  wire::UpdateCheckState state_;
};

// --- preferences --------------------------------------------------------------------------------
[[nodiscard]] wire::UpdatePrefs read_update_prefs(const std::filesystem::path& data_folder);
// The written record, or none ("UPDATE_PREFERENCES_UNAVAILABLE").
[[nodiscard]] std::optional<wire::UpdatePrefs> write_update_prefs(const wire::UpdatePrefs& prefs,
                                                                  const std::filesystem::path& data_folder);
[[nodiscard]] std::optional<wire::UpdatePrefs> snooze_auto_update(const std::filesystem::path& data_folder,
                                                                  std::uint64_t now);
[[nodiscard]] std::optional<wire::UpdatePrefs> set_auto_updates_enabled(const std::filesystem::path& data_folder,
                                                                        bool enabled);
// The version automatic installation no longer tries: recorded with 2 or more failures and not
// at or below the running version (a text that does not parse is answered as it stands).
[[nodiscard]] std::optional<std::string> auto_install_blocked_version(const std::filesystem::path& data_folder,
                                                                      std::string_view running_version);

// --- tour state ---------------------------------------------------------------------------------
class TourState {
 public:
  // Reads the file once; missing, refused or malformed reads as not seen.
  explicit TourState(std::filesystem::path data_folder);
  [[nodiscard]] wire::TourStateRecord get() const;
  // Writes {"inviteSeen":true}; none ("TOUR_STATE_UNAVAILABLE") when that fails.
  [[nodiscard]] std::optional<wire::TourStateRecord> dismiss_invite();

 private:
  std::filesystem::path data_folder_;
  mutable std::mutex mutex_;
  bool invite_seen_ = false;
};

}  // namespace ledgrove::desktop
