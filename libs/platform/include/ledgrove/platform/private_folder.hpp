#pragma once
// Folders that only the current user may enter, and their removal without following links.
//
// "Private" means: a real directory (not a symbolic link), owned by the effective user, with
// mode 0700 exactly and no POSIX access list. Every check reads the directory through a descriptor opened with
// O_NOFOLLOW, so a link put in place of the folder is refused rather than followed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ledgrove::platform {

using FolderStatus = std::expected<void, std::error_code>;

// Creates the folder with any missing parents (mode 0700 for each one created); an existing
// folder is accepted. Then sets the folder's own mode to 0700 and reads it back: a link, a
// non-directory, another owner or another mode fails.
[[nodiscard]] FolderStatus create_private_folder(const std::filesystem::path& path);

// One mkdir with mode 0700 that fails when anything already has the name (so a name planted
// beforehand, link or not, is never used); the parent must exist. The new folder is then checked
// like create_private_folder's.
[[nodiscard]] FolderStatus create_fresh_private_folder(const std::filesystem::path& path);

// Sets mode 0700 on an existing folder and checks it is private (see above).
[[nodiscard]] FolderStatus restrict_folder_to_current_user(const std::filesystem::path& path);

// Removes the folder and everything in it. A symbolic link inside is removed as a link, its
// target untouched; the folder itself must not be a link. Nothing is followed at any depth.
[[nodiscard]] FolderStatus remove_tree(const std::filesystem::path& path) noexcept;
// Removes everything in the folder open at `folder` (a directory descriptor, which stays the
// caller's), as remove_tree does, and leaves the folder itself.
[[nodiscard]] FolderStatus empty_folder(int folder) noexcept;
// The names in the folder open at `folder` (a directory descriptor, which stays the caller's and
// keeps its place), "." and ".." left out; none when the listing could not be read whole. Take
// what it names after the listing: a folder changed while it is read may list an entry twice or
// not at all.
[[nodiscard]] std::optional<std::vector<std::string>> list_folder_at(int folder);

// Where short-lived private folders go: $XDG_RUNTIME_DIR when it is set to an absolute path,
// otherwise the system's temporary folder.
[[nodiscard]] std::filesystem::path runtime_temp_folder();
// The system's temporary folder: $TMPDIR when it names a folder, else /tmp.
[[nodiscard]] std::filesystem::path system_temp_folder();

}  // namespace ledgrove::platform
