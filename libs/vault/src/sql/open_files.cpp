#include "sql/open_files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>

namespace ledgrove::vault {
namespace {

// The leading members of the unix VFS's file object (os_unix.c's unixFile in the amalgamation the
// build compiles), common to all its variants ("unix", "unix-excl", "unix-dotfile", "unix-none"):
// its methods, the VFS that opened it, its shared lock record and the descriptor. Nothing past
// them is read, and they are trusted only when the VFS is one of those variants and the object
// points back at it.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode_record;
  int descriptor;
};

bool is_unix_vfs(const sqlite3_vfs* vfs) {
  if (vfs == nullptr || vfs->zName == nullptr) return false;
  const std::string_view name = vfs->zName;
  return (name == "unix" || name.starts_with("unix-")) && vfs->szOsFile >= static_cast<int>(sizeof(UnixFileHead)) &&
         sqlite3_vfs_find(vfs->zName) == vfs;
}

// The identity of `file`, one of the files the connection's VFS `vfs` opened, read from its
// descriptor when `vfs` is the unix VFS and the object points back at it.
std::optional<FileIdentity> descriptor_identity(sqlite3_vfs* vfs, sqlite3_file* file) {
  if (!is_unix_vfs(vfs) || file == nullptr || file->pMethods == nullptr) return std::nullopt;
  UnixFileHead head{};
  std::memcpy(&head, file, sizeof head);
  // A file object that does not point back at the VFS the connection uses is not laid out as
  // above: its descriptor is not trusted.
  if (head.vfs != vfs || head.descriptor < 0) return std::nullopt;
  struct stat status{};
  if (::fstat(head.descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

sqlite3_vfs* vfs_of(sqlite3* db) {
  sqlite3_vfs* vfs = nullptr;
  if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) return nullptr;
  return vfs;
}

}  // namespace

std::optional<FileIdentity> open_file_identity(const Connection& connection) {
  sqlite3* db = connection.handle();
  sqlite3_vfs* vfs = vfs_of(db);
  sqlite3_file* file = nullptr;
  if (vfs == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK)
    return std::nullopt;
  return descriptor_identity(vfs, file);
}

std::optional<FileIdentity> open_log_identity(const Connection& connection) {
  sqlite3* db = connection.handle();
  sqlite3_vfs* vfs = vfs_of(db);
  // In WAL mode the journal SQLite hands out is the log's file, once a read has opened it.
  sqlite3_file* log = nullptr;
  if (vfs == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr)
    return std::nullopt;
  if (auto known = descriptor_identity(vfs, log)) return known;
  // Out of reach through a stacked VFS: what the log's name leads to. SQLite's "has moved" look
  // is no help here, as the unix VFS keeps no inode record for a log.
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return identity_at(sqlite3_filename_wal(name));
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
  // Not through a link: what SQLite opens by a name that is a link is found beside the link's
  // target, not beside the name.
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

std::optional<FileIdentity> identity_still_at_path(const Connection& connection) {
  sqlite3* db = connection.handle();
  int moved = 1;
  if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0)
    return std::nullopt;
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  const auto at_name = identity_at(name);
  const auto open = open_file_identity(connection);
  // The look above compares inodes only: where the descriptor is in reach, the device is its.
  if (open && open != at_name) return std::nullopt;
  return at_name;
}

}  // namespace ledgrove::vault
