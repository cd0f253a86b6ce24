#pragma once
// The updater's file operations: private folders, exclusively held stage files, the
// VerifiedArtifact, digest checks and whole-file replacement of the state files.
//
// Folders (under the application data folder, each made private before a file is created in it):
//   "release-download"   stage files of downloads
//   "release-ready"      the ready release: "ready.json", "manifest.json", "installer.bin"
//   "release-stage"      the hand-off folder: the installer copy that is started, "pending-install.json"
//   "ledgrove-release-stage" in the user's temporary folder: stage files while a staging runs
//
// Stage file: 32 lower-case hexadecimal digits of 16 random bytes, then ".stage"; created new,
// mode 0600, in a folder of mode 0700 owned by the user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "ledgrove/desktop/updater/release_error.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"
#include "ledgrove/platform/files.hpp"

namespace ledgrove::desktop {

inline constexpr std::string_view kDownloadFolderName = "release-download";
inline constexpr std::string_view kReadyFolderName = "release-ready";
inline constexpr std::string_view kHandoffFolderName = "release-stage";
inline constexpr std::string_view kPrivateStageFolderName = "ledgrove-release-stage";
inline constexpr std::string_view kInstallLockFileName = "release-install.lock";
inline constexpr int kStageNameAttempts = 16;

// Fills the span with random bytes; false when the generator fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
[[nodiscard]] RandomSource system_random();

[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

// Creates the folder with its parents, then demands a real directory (not a link) owned by the
// user, and restricts it to mode 0700 without access lists. InstallerUnavailable otherwise.
[[nodiscard]] ReleaseStatus ensure_private_folder(const std::filesystem::path& folder);

// The private stage folder inside a shared temporary folder. Anyone may create names there, so a
// folder that is already there is used only when it is a real directory owned by the user with
// mode 0700 exactly; it is never repaired. A missing one is created fresh (mkdir that fails on
// an existing name). InstallerUnavailable otherwise.
[[nodiscard]] ReleaseStatus ensure_private_stage_folder(const std::filesystem::path& folder);
// "ledgrove-release-stage" in the user's temporary folder.
[[nodiscard]] std::filesystem::path default_private_stage_folder();

struct StageFile {
  platform::File file;  // read and write
  std::filesystem::path path;
};
// A new stage file in the folder; EEXIST with the message "could not create private release
// staging file" after 16 names were taken.
[[nodiscard]] std::expected<StageFile, std::error_code> create_private_stage_file(const std::filesystem::path& folder,
                                                                                 const RandomSource& random);
[[nodiscard]] const std::error_category& stage_file_category() noexcept;

// The installer copy that passed the staging's checks, held open for the whole staging. Destroying
// it closes the file and deletes it.
class VerifiedArtifact {
 public:
  VerifiedArtifact(StageFile stage, VerifiedArtifactInfo info, std::string version);
  VerifiedArtifact(const VerifiedArtifact&) = delete;
  VerifiedArtifact& operator=(const VerifiedArtifact&) = delete;
  ~VerifiedArtifact();

  [[nodiscard]] int descriptor() const noexcept { return file_.descriptor(); }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const VerifiedArtifactInfo& info() const noexcept { return info_; }
  [[nodiscard]] const std::string& version() const noexcept { return version_; }
  [[nodiscard]] platform::File& file() noexcept { return file_; }

 private:
  platform::File file_;
  std::filesystem::path path_;
  VerifiedArtifactInfo info_;
  std::string version_;
};

// Copies the artifact's whole content, from its start, into `target` through a duplicate of its
// handle; answers the bytes copied. The artifact's own handle stays open.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> guard_verified_artifact(const VerifiedArtifact& artifact,
                                                                                   platform::File& target);

// Size and SHA-256 of an open file (read from its start) against the expected ones: Invalid when
// they differ or the file cannot be read.
[[nodiscard]] ReleaseStatus verify_descriptor_digest(int fd, std::uint64_t bytes, std::string_view sha256);
[[nodiscard]] ReleaseStatus verify_file_digest(const std::filesystem::path& path, const VerifiedRelease& release);

// Writes `bytes` to the target's name plus ".tmp", flushes it and moves it over the target.
// InstallerUnavailable on any failure; the target keeps its old content and no ".tmp" is left.
[[nodiscard]] ReleaseStatus write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The entry's own kind, size and owner, never through a link.
struct EntryFacts {
  platform::EntryKind kind = platform::EntryKind::Absent;
  std::uint64_t size = 0;
};
[[nodiscard]] std::expected<EntryFacts, std::error_code> entry_facts(const std::filesystem::path& path) noexcept;

// Whether `folder / name` stays directly inside `folder` (a bare name).
[[nodiscard]] bool is_bare_name(std::string_view name) noexcept;

}  // namespace ledgrove::desktop
