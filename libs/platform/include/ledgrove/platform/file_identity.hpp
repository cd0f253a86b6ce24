#pragma once
// Which file a name held when the program made it: the device and inode, as the kernel knows
// them. A name in a person's folder can come to hold someone else's file (one renamed over it,
// one put there once ours is gone), and a removal meant for ours must leave that one.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace ledgrove::platform {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

[[nodiscard]] inline FileIdentity identity_of(const struct stat& status) noexcept {
  return FileIdentity{status.st_dev, status.st_ino};
}

// The identity of the file `fd` has open; none when it cannot be looked at.
[[nodiscard]] inline std::optional<FileIdentity> identity_of_descriptor(int fd) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return identity_of(status);
}

}  // namespace ledgrove::platform
