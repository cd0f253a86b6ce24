#include "ledgrove/platform/file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "ledgrove/platform/files.hpp"

namespace ledgrove::platform {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The two attributes in which Linux keeps a POSIX access list: the list itself and the default
// list that new entries of a folder inherit.
constexpr std::array<const char*, 2> kAclAttributes = {"system.posix_acl_access", "system.posix_acl_default"};

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// "No such attribute" and "file system without extended attributes" both mean no access list.
bool means_no_attribute(int error) noexcept { return error == ENODATA || error == ENOTSUP; }

}  // namespace

std::expected<void, std::error_code> restrict_to_current_user(const std::filesystem::path& path) noexcept {
  // O_NOFOLLOW refuses a link in the last place; O_NONBLOCK keeps a FIFO from stalling the open.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  const File guard(fd);

  return restrict_descriptor_to_current_user(fd);
}

std::expected<void, std::error_code> restrict_descriptor_to_current_user(int fd) noexcept {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(last_error());
  const bool folder = S_ISDIR(before.st_mode);
  if (!folder && !S_ISREG(before.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Checked before changing anything: the administrator may change another user's entry, but
  // the entry would still belong to that user.
  if (before.st_uid != ::geteuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));

  const mode_t wanted = folder ? kFolderMode : kFileMode;
  if (::fchmod(fd, wanted) != 0) return std::unexpected(last_error());
  for (const char* name : kAclAttributes) {
    if (::fremovexattr(fd, name) != 0 && !means_no_attribute(errno)) return std::unexpected(last_error());
  }

  // Read everything back: owner, kind, exact mode, and no access list left.
  struct stat after {};
  if (::fstat(fd, &after) != 0) return std::unexpected(last_error());
  if (after.st_uid != ::geteuid() || (after.st_mode & S_IFMT) != (before.st_mode & S_IFMT) ||
      (after.st_mode & 07777) != wanted)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  for (const char* name : kAclAttributes) {
    if (::fgetxattr(fd, name, nullptr, 0) >= 0) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    if (!means_no_attribute(errno)) return std::unexpected(last_error());
  }
  return {};
}

}  // namespace ledgrove::platform
