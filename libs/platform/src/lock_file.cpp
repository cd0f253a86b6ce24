#include "ledgrove/platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ledgrove/platform/folder_calls.hpp"

namespace ledgrove::platform {
namespace {

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

int open_retrying(int folder, const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = folder_call([&] { return ::openat(folder, path, flags, mode); });
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A non-blocking exclusive flock; a held lock is resource_unavailable_try_again.
std::error_code lock_exclusive(int fd) noexcept {
  int rc;
  do {
    rc = folder_call([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return last_error();
}

// Whether any record lock is on the file: a POSIX one of any process (ours included) or an
// open-file-description one other than ours, shared or exclusive. These live apart from flock, so
// a file another program holds this way still gives us its flock.
std::error_code no_record_lock(int fd) noexcept {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file, however long it grows
  int rc;
  do {
    // A share keeps its record locks itself: the look is a call into the folder like the others.
    rc = folder_call([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); });
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  if (probe.l_type != F_UNLCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t wrote = folder_call([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return last_error();
    if (wrote == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
  if (fd_ >= 0) {
    // Closing the last descriptor of the description drops the flock.
    (void)folder_call<Refusable::No>([this] { return ::close(fd_); });
    fd_ = -1;
  }
}

std::expected<std::string, std::error_code> LockFile::read_content(std::size_t limit) const {
  std::string content(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t got =
        folder_call([&] { return ::pread(fd_, content.data() + done, limit - done, static_cast<off_t>(done)); });
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return content;
}

std::expected<LockFile, std::error_code> acquire_lock_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the lock out of programs we start; O_NOFOLLOW refuses a link planted in
  // place of the file. No O_TRUNC: the content is never ours to change.
  const int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(last_error());
  if (const std::error_code locked = lock_exclusive(fd)) {
    (void)folder_call<Refusable::No>([fd] { return ::close(fd); });
    return std::unexpected(locked);
  }
  return LockFile(fd);
}

std::expected<LockFile, std::error_code> create_lock_file(const std::filesystem::path& path,
                                                          std::string_view content, const LockFileNamed& named) {
  return create_lock_file_at(AT_FDCWD, path, content, named);
}

std::expected<LockFile, std::error_code> create_lock_file_at(int folder, const std::filesystem::path& name,
                                                             std::string_view content, const LockFileNamed& named) {
  // Where the file system allows it, the file is made without a name, locked and written, and
  // only then linked under its name (which fails when the name is taken): nobody ever sees it
  // empty or unlocked, so a process killed on the way leaves nothing.
  std::filesystem::path parent = name.parent_path();
  if (parent.empty()) parent = ".";
  const int unnamed = open_retrying(folder, parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    LockFile lock(unnamed);
    if (const std::error_code locked = lock_exclusive(unnamed)) return std::unexpected(locked);
    if (const std::error_code written = write_all(unnamed, content)) return std::unexpected(written);
    // Looked at while it has no name: once linked it is the file the name holds, until someone
    // else's is put there.
    const auto made = identity_of_descriptor(unnamed);
    if (!made) return std::unexpected(last_error());
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    if (folder_call([&] { return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW); }) == 0) {
      if (named) named(*made);
      return lock;
    }
    if (errno != ENOENT && errno != EPERM) return std::unexpected(last_error());
    // No /proc to name the file by: made the plain way below.
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(last_error());
  }

  // Between its creation and its lock the file is empty and unlocked, which is what one left by a
  // writer killed on the way looks like: a neighbour may take it for that and remove it. The
  // name is checked once the lock is ours, and made again when it no longer names our file.
  for (int attempt = 0;; ++attempt) {
    const int fd =
        open_retrying(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(last_error());
    LockFile lock(fd);
    // Told apart now, while nobody can have removed it yet: on some file systems (FUSE) a file
    // removed meanwhile can no longer be looked at through its descriptor.
    struct stat opened {};
    if (folder_call([&] { return ::fstat(fd, &opened); }) != 0) return std::unexpected(last_error());
    // Ours from its creation: whoever ends this process from here on removes it with it, even
    // while the text below has not reached the disk.
    if (named) named(identity_of(opened));
    // Someone who tries the lock of a file this new lets go at once when they find it empty: this
    // wait is short.
    int rc;
    do {
      rc = folder_call([fd] { return ::flock(fd, LOCK_EX); });
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const std::error_code failed = last_error();
      // Made as new just now: ours to take back.
      (void)folder_call([&] { return ::unlinkat(folder, name.c_str(), 0); });
      return std::unexpected(failed);
    }
    struct stat now {};
    if (folder_call([&] { return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW); }) != 0 ||
        now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
      // Removed as abandoned before our lock; whatever has the name now is not ours.
      if (attempt < 3) continue;
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    if (const std::error_code failed = write_all(fd, content)) {
      // Still ours: the name was checked under our lock.
      (void)folder_call([&] { return ::unlinkat(folder, name.c_str(), 0); });
      return std::unexpected(failed);
    }
    return lock;
  }
}

std::expected<LockFile, std::error_code> acquire_existing_lock_file(const std::filesystem::path& path) {
  return acquire_existing_lock_file_at(AT_FDCWD, path);
}

std::expected<LockFile, std::error_code> acquire_existing_lock_file_at(int folder, const std::filesystem::path& name) {
  // Read-only and non-blocking: a pipe planted under the name must not stop us on the open.
  const int fd = open_retrying(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  LockFile lock(fd);
  struct stat opened {};
  if (folder_call([&] { return ::fstat(fd, &opened); }) != 0) return std::unexpected(last_error());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (const std::error_code locked = lock_exclusive(fd)) return std::unexpected(locked);
  // Held by another kind of lock is held all the same: never taken for one nobody holds.
  if (const std::error_code locked = no_record_lock(fd)) return std::unexpected(locked);
  // A holder ends its work by removing the name and then closing it: a lock won between the two
  // is on a file nobody can reach any more, and says nothing about what the name holds now.
  struct stat named {};
  if (folder_call([&] { return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return lock;
}

}  // namespace ledgrove::platform
