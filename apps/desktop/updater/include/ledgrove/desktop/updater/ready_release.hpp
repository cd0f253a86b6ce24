#pragma once
// The ready release folder "release-ready" and the integrity state.
//
//   file             content                                    limit on reading
//   "installer.bin"  the installer, moved from the download      the artifact's bytes
//   "manifest.json"  the manifest text the feed check verified    8192 bytes
//   "ready.json"     {"version","sha256","downloadedAt"}          4096 bytes (written last)
//
// The integrity state counts, per data folder, how often a download or a ready installer did
// not match its manifest: "update-integrity-state.json" ({"version","failures"}, one version at
// a time) and a process-wide list that keeps counting when the file cannot be written. A version
// with 3 failures is no longer downloaded.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/updater/release_manifest.hpp"

namespace ledgrove::desktop {

inline constexpr std::string_view kInstallerBinName = "installer.bin";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::uint32_t kIntegrityFailureLimit = 3;

struct ReadyRelease {
  VerifiedRelease release;
  std::filesystem::path installer;
};

// Moves the downloaded stage file in as "installer.bin" and writes "manifest.json", then
// "ready.json". The folder is emptied first, and again after any failure past that point.
[[nodiscard]] ReleaseStatus write_ready_release(const std::filesystem::path& data_folder,
                                                const std::filesystem::path& downloaded, std::string_view manifest_text,
                                                const VerifiedRelease& release, std::uint64_t downloaded_at);

// File kinds and sizes, the manifest verified again, newer than `running`, and agreement of the
// three files. The installer's content is not hashed here.
[[nodiscard]] ReleaseResult<ReadyRelease> check_ready_release(const std::filesystem::path& data_folder,
                                                              const ReleaseKeySet& keys, std::string_view running,
                                                              std::string_view now);
// check_ready_release and the installer's digest; on a failure the folder is emptied, and a
// content failure counts against the version "ready.json" names.
[[nodiscard]] std::optional<ReadyRelease> load_ready_release(const std::filesystem::path& data_folder,
                                                             const ReleaseKeySet& keys, std::string_view running,
                                                             std::string_view now);
// The ready version as text, changing nothing.
[[nodiscard]] std::optional<std::string> ready_release_for_status(const std::filesystem::path& data_folder,
                                                                  const ReleaseKeySet& keys, std::string_view running,
                                                                  std::string_view now);
// Empties an invalid folder; keeps only the three files of a valid one.
void discard_invalid_ready_release(const std::filesystem::path& data_folder, const ReleaseKeySet& keys,
                                   std::string_view running, std::string_view now);
// Deletes the regular files directly in `folder` except those named in `keep`.
void clear_folder_files(const std::filesystem::path& folder, std::initializer_list<std::string_view> keep = {});

// The "downloadedAt" of a readable "ready.json", when there is one.
[[nodiscard]] std::optional<std::uint64_t> ready_downloaded_at(const std::filesystem::path& data_folder);

[[nodiscard]] std::uint32_t integrity_failure_count(const std::filesystem::path& data_folder, std::string_view version);
[[nodiscard]] bool integrity_allows(const std::filesystem::path& data_folder, std::string_view version);
void record_integrity_failure(const std::filesystem::path& data_folder, std::string_view version);
void clear_integrity_failures(const std::filesystem::path& data_folder, std::string_view version);

}  // namespace ledgrove::desktop
