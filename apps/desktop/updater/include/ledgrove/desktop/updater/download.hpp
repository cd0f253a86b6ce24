#pragma once
// Downloading an installer into "release-download", and sweeping what interrupted downloads,
// stagings and hand-offs left behind.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ledgrove/desktop/updater/fetch.hpp"
#include "ledgrove/desktop/updater/release_error.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"

namespace ledgrove::desktop {

// Streams the body into a new stage file of `folder`, hashing it as it is written. Answers the
// stage file's path, or InstallerUnavailable (folder, transport, status outside 200..299, a
// declared length other than `expected_size`, a body longer or shorter, a write or flush) or
// Invalid (the digest differs). No partial file is left after a failure this call sees.
[[nodiscard]] ReleaseResult<std::filesystem::path> download_release(std::string_view url, Fetcher& fetcher,
                                                                    std::string_view expected_sha256,
                                                                    const std::filesystem::path& folder,
                                                                    std::uint64_t expected_size,
                                                                    const RandomSource& random = system_random());

// Deletes, directly in `folder`, the regular files named like an installer copy, a stage file or
// a temporary of the pending-install marker. Links, folders and other names stay; nothing fails.
void clean_stage_leftovers(const std::filesystem::path& folder);

}  // namespace ledgrove::desktop
