#pragma once
// Which file a connection's main database has open, as the kernel knows it: the device and inode
// of the descriptor SQLite's unix VFS holds. A name can be moved, replaced or removed while a
// connection stays on the file it opened, so only this tells two connections share a file.

#include <sys/types.h>

#include <optional>

#include "sql/statement.hpp"

namespace ledgrove::vault {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file the main database of `connection` has open; nullopt when the
// file was not opened by a unix VFS (another VFS, an in-memory database) or cannot be looked at.
// Reads nothing of the database.
[[nodiscard]] std::optional<FileIdentity> open_file_identity(const Connection& connection);

// open_file_identity, and only while the file is still the one at the path it was opened by
// (SQLite's own "has moved" look at that path): nullopt for a file moved aside, removed or
// replaced by another under its name.
[[nodiscard]] std::optional<FileIdentity> identity_still_at_path(const Connection& connection);

}  // namespace ledgrove::vault
