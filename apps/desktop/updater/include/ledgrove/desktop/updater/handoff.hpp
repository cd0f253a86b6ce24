#pragma once
// The installer hand-off: the installer copy in "release-stage", the pending-install marker, the
// start of the installer, its judgement at the next start, and the install failure state.
//
// Marker "pending-install.json" (snake_case keys): {"file_name", "target_version", "handoff_at"}.
// Preliminary (both null) once the copy is prepared; full just before the installer starts. A
// full marker younger than 600 s naming a newer version means the installer may still be at work.
//
// On Linux the installer is the executable file the release ships (a program or a script with a
// "#!" line), covered by the signed manifest's size and SHA-256. It is copied into the private
// hand-off folder with mode 0700 and started detached (its own session, not waited for, no shell)
// from a read-only descriptor of that copy whose content is verified against the manifest again
// right before the start, so what runs is what was verified.
//
// Install failure state "update-install-state.json": {"version", "failures", "attempting"}; with
// a process-wide record per data folder that keeps the count when the file cannot be written. A
// version with 2 failures is no longer installed or downloaded automatically.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/updater/release_error.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"
#include "ledgrove/desktop/wire/updater_state.hpp"
#include "ledgrove/platform/files.hpp"

namespace ledgrove::desktop {

inline constexpr std::uint64_t kHandoffGraceSeconds = 600;
inline constexpr std::uint32_t kInstallFailureLimit = 2;
inline constexpr std::string_view kInstallerArgSilent = "/S";
inline constexpr std::string_view kInstallerArgRestart = "/R";

// Whole seconds since 1970; none while the clock reads before 1970.
using UnixClock = std::function<std::optional<std::uint64_t>()>;

struct HandoffEvaluation {
  enum class Kind : std::uint8_t { Nothing, Confirmed, InProgress, Failed };
  Kind kind = Kind::Nothing;
  std::string version;  // Confirmed only
  friend bool operator==(const HandoffEvaluation&, const HandoffEvaluation&) = default;
};

// The InstallOutcome shown once to the web interface; none for Nothing.
[[nodiscard]] std::optional<wire::InstallOutcome> to_install_outcome(const HandoffEvaluation& evaluation);

class InstallHandoff {
 public:
  // The folder must already be private (see make_install_handoff).
  InstallHandoff(std::filesystem::path folder, UnixClock clock, RandomSource random);

  // AlreadyInProgress while a recent hand-off to a newer version may be running; a stale or
  // damaged marker is removed (with the copy it names) and the answer is success. A marker that
  // cannot be read at all (too large, not a plain file) is left alone and blocks nothing.
  [[nodiscard]] ReleaseStatus check_pending_install(std::string_view running_version);
  // Copies the artifact's content into the folder under its file name (created new, mode 0700)
  // and writes the preliminary marker; answers the copy's path.
  [[nodiscard]] ReleaseResult<std::filesystem::path> prepare_installer_copy(const VerifiedArtifact& artifact);
  // Writes the full marker (its moment null while the clock reads before 1970) and starts the
  // copy with "/S" "/R".
  [[nodiscard]] ReleaseStatus launch_installer(const std::filesystem::path& path);
  // Forgets the prepared copy and deletes it and the marker.
  [[nodiscard]] ReleaseStatus abandon_handoff(const std::filesystem::path& path);
  // The start-up judgement of the marker.
  [[nodiscard]] HandoffEvaluation evaluate_pending_install(std::string_view running_version);

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  struct StagedHandoff {
    std::filesystem::path path;
    std::string version;
    std::string sha256;
    std::uint64_t bytes = 0;
    platform::File file;
  };

  [[nodiscard]] ReleaseStatus write_marker(const wire::PendingInstallMarker& marker);
  void remove_installer_copy(std::string_view name);
  void remove_marker();
  [[nodiscard]] bool recent_handoff_to_newer(const wire::PendingInstallMarker& marker,
                                             std::string_view running_version) const;

  std::filesystem::path folder_;
  UnixClock clock_;
  RandomSource random_;
  std::mutex mutex_;
  std::optional<StagedHandoff> staged_;
};

// Makes the folder private (creating it) and builds the hand-off over it; InstallerUnavailable
// when the folder cannot be made private.
[[nodiscard]] ReleaseResult<std::unique_ptr<InstallHandoff>> make_install_handoff(
    const std::filesystem::path& folder, UnixClock clock = {}, RandomSource random = system_random());

// --- install failure state ----------------------------------------------------------------------
[[nodiscard]] wire::InstallFailureState read_install_failure_state(const std::filesystem::path& data_folder);
void write_install_failure_state(const std::filesystem::path& data_folder, const wire::InstallFailureState& state);
// The failures recorded for exactly that version (0 for any other).
[[nodiscard]] std::uint32_t install_state_allows(const std::filesystem::path& data_folder, std::string_view version);
// The recorded version (if any) and its effective count.
[[nodiscard]] std::pair<std::optional<std::string>, std::uint32_t> effective_install_failures(
    const std::filesystem::path& data_folder);
void record_install_attempt(const std::filesystem::path& data_folder, std::string_view version);
void record_install_failure(const std::filesystem::path& data_folder, std::string_view version);
void apply_startup_install_outcome(const std::filesystem::path& data_folder, const HandoffEvaluation& evaluation);

}  // namespace ledgrove::desktop
