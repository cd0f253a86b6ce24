#pragma once
// Restricting a file or folder to the current user. The protection is the file's owner and
// mode: a folder gets 0700, a file 0600, and any POSIX access list (the "system.posix_acl_*"
// extended attributes) is removed so that no other user or group keeps a grant. Then the
// entry is read back: it must belong to the effective user, carry exactly that mode and no
// access list. An entry owned by another user cannot be changed and is refused.

#include <expected>
#include <filesystem>
#include <system_error>

namespace ledgrove::platform {

// The entry itself is used, never a symbolic link's target: a link is refused (ELOOP).
[[nodiscard]] std::expected<void, std::error_code> restrict_to_current_user(
    const std::filesystem::path& path) noexcept;

// The same on an entry already open (a regular file or a directory).
[[nodiscard]] std::expected<void, std::error_code> restrict_descriptor_to_current_user(int fd) noexcept;

}  // namespace ledgrove::platform
