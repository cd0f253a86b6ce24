#pragma once
// The files a connection holds open, as the kernel knows them: the device and inode of each
// descriptor SQLite's unix VFS holds (what a name holds is platform/file_identity.hpp's). A name
// can be moved, replaced or removed while a connection stays on the file it opened, so only this
// tells two connections share a file.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "ledgrove/platform/file_identity.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

using FileIdentity = platform::FileIdentity;

// The identity of the regular file the main database of `connection` has open, read from the
// unix VFS's descriptor; nullopt when the file is not the unix VFS's own (another VFS, or one
// stacked over it, such as one that watches writes; an in-memory database) or cannot be looked
// at. Reads nothing of the database.
[[nodiscard]] std::optional<FileIdentity> open_file_identity(const Connection& connection);

// The identity of the write-ahead log the main database of `connection` has open (none before its
// first read), as open_file_identity reads the database's; where the descriptor is out of reach (a
// stacked VFS), the file at the log's name, which may be another file than the one open.
[[nodiscard]] std::optional<FileIdentity> open_log_identity(const Connection& connection);

// The identity of the regular file at `path`; nullopt when there is none, or a symbolic link.
[[nodiscard]] std::optional<FileIdentity> identity_at(const std::filesystem::path& path);

// The identity of the file the main database of `connection` has open, while it is still the
// one at the name it was opened by (SQLite's own "has moved" look at that name): nullopt for a
// file moved aside, removed or replaced by another under its name. Where the descriptor is out
// of reach (a stacked VFS) it is what the name leads to at this moment, which SQLite has just
// found to be the open file.
[[nodiscard]] std::optional<FileIdentity> identity_still_at_path(const Connection& connection);

}  // namespace ledgrove::vault
