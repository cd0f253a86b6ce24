/*
 * Wraps POSIX file calls so that failures come back as error codes taken from errno. File owns one
 * descriptor, -1 once it is closed or moved from, and the opening functions hand their descriptor
 * to it. A whole file is written under a temporary name, flushed, closed, moved to its target, and
 * then the target's folder is flushed. The move that refuses a taken name has two halves joined by
 * a Placement: place_no_replace puts the name there, finish_placement drops a leftover old name
 * and flushes.
 */
#include "ledgrove/platform/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "ledgrove/platform/folder_calls.hpp"

namespace ledgrove::platform {
namespace {

// Reads errno, so it must come straight after the failed call, before a cleanup call can overwrite
// it.
std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// Link can only come from an lstat, since stat and fstat never report one. FIFOs, sockets and
// devices are Other.
EntryKind kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// Gives -1 with errno still set for the caller to read; mode counts only when flags hold O_CREAT.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = folder_call([&] { return ::open(path, flags, mode); });
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "a/b.txt" gives "a", while a bare "b.txt" has an empty parent and gives ".", because opening an
// empty path fails with ENOENT.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// renameat2 is reached through syscall: the C library of older systems has no wrapper.
int rename_no_replace(const char* from, const char* to) noexcept {
  return folder_call(
      [&] { return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE)); });
}

}  // namespace

std::expected<EntryKind, std::error_code> inspect_entry(const std::filesystem::path& path, Follow follow) noexcept {
  struct stat st {};
  const int rc =
      folder_call([&] { return follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); });
  if (rc != 0) {
    // ENOTDIR means a part before the last is no folder, so nothing can be there either. A
    // dangling link is Absent when followed and Link when not.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Absent;
    return std::unexpected(last_error());
  }
  return kind_of(st.st_mode);
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check, assigning a file to itself would close its descriptor and lose it.
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)close(); }

FileStatus File::write_all(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part: of 10 bytes the first may take 6, and the next then starts at
    // offset 6 with 4 to go.
    const ssize_t wrote = folder_call([&] { return ::write(fd_, bytes.data() + done, bytes.size() - done); });
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // No progress without an error would otherwise loop forever.
    if (wrote == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

std::expected<SecretBytes, std::error_code> File::read_up_to(std::size_t limit) {
  SecretBytes bytes(limit);
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t got = folder_call([&] { return ::read(fd_, bytes.data() + done, limit - done); });
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // End of file. With a limit of 10 and a file of 4 bytes, done stays 4 and the buffer is cut to
    // that; a full buffer does not tell whether more follows.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

std::expected<std::uint64_t, std::error_code> File::size() const noexcept {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<EntryKind, std::error_code> File::kind() const noexcept {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return kind_of(st.st_mode);
}

FileStatus File::sync() noexcept {
  if (folder_call([&] { return ::fsync(fd_); }) != 0) return std::unexpected(last_error());
  return {};
}

FileStatus File::close() noexcept {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the call, so the destructor after an explicit close does not close a number the
  // system may have given out again.
  fd_ = -1;
  // The descriptor is gone after close even when it reports an error; never retry it.
  if (folder_call<Refusable::No>([fd] { return ::close(fd); }) != 0 && errno != EINTR)
    return std::unexpected(last_error());
  return {};
}

std::expected<File, std::error_code> create_new_file(const std::filesystem::path& path, unsigned mode) noexcept {
  // O_EXCL makes a taken name fail with EEXIST, even when it is a link. The process's umask still
  // narrows the mode.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

std::expected<File, std::error_code> open_for_reading(const std::filesystem::path& path) noexcept {
  // O_NONBLOCK keeps a planted FIFO from stalling the open; the caller refuses it by its kind.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  // The flag was needed only for the open; reads then behave as on an ordinary descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd);
}

std::expected<File, std::error_code> open_for_writing(const std::filesystem::path& path) noexcept {
  // Neither creates nor truncates: a missing file is an error, and old bytes beyond those written
  // stay.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

FileStatus sync_folder(const std::filesystem::path& folder) noexcept {
  // A new or changed name is an entry in the folder, so flushing the file alone does not make the
  // name last through a power cut.
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  File guard(fd);
  return guard.sync();
}

std::expected<Placement, std::error_code> place_no_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) noexcept {
  try {
    // Built before the rename, so running out of memory here leaves both names as they were.
    Placement placement{.placed = std::nullopt, .old_name = {}, .folder = folder_of(to)};
    if (rename_no_replace(from.c_str(), to.c_str()) != 0) {
      // File systems without RENAME_NOREPLACE answer EINVAL; a hard link gives the same
      // guarantee there (link fails with EEXIST when the name is taken).
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(last_error());
      if (folder_call([&] { return ::link(from.c_str(), to.c_str()); }) != 0) return std::unexpected(last_error());
      // After a link the file has both names; the old one is noted here for finish_placement to
      // remove. After a rename this stays empty.
      placement.old_name = from;
    }
    tell_moved_into_place();
    struct stat st {};
    // The move has already happened, so a failed look only leaves the identity unset and is not an
    // error.
    if (folder_call([&] { return ::lstat(to.c_str(), &st); }) == 0) placement.placed = identity_of(st);
    return placement;
  } catch (...) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

FileStatus finish_placement(const Placement& placement) noexcept {
  // Goes before the flush, so that one flush covers both names when they share a folder. A failure
  // here is not reported: the file is in place, merely with a second name.
  if (!placement.old_name.empty()) (void)folder_call([&] { return ::unlink(placement.old_name.c_str()); });
  return sync_folder(placement.folder);
}

FileStatus move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  auto placement = place_no_replace(from, to);
  if (!placement) return std::unexpected(placement.error());
  return finish_placement(*placement);
}

FileStatus move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  try {
    // Replaces the target in one step, so readers see the old file or the new one. An error may
    // also come from the flush, with the rename already done.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return sync_folder(folder_of(to));
  } catch (...) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

FileStatus remove_file(const std::filesystem::path& path) noexcept {
  if (folder_call([&] { return ::unlink(path.c_str()); }) != 0) return std::unexpected(last_error());
  return {};
}

FileStatus make_directory(const std::filesystem::path& path, unsigned mode) noexcept {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::uint64_t, std::error_code> entry_size(const std::filesystem::path& path) noexcept {
  struct stat st {};
  // Follows links, and unlike inspect_entry reports a missing entry as an error.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

WholeFileStatus write_whole_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                 std::span<const std::uint8_t> bytes, Replace replace, unsigned mode) noexcept {
  auto file = create_new_file(temporary, mode);
  // Returns without removing anything: the name may be taken by a file that is not ours.
  if (!file) return std::unexpected(WholeFileError{WriteStep::Create, file.error()});

  const auto fail = [&temporary](WriteStep step, std::error_code code) -> WholeFileStatus {
    (void)remove_file(temporary);  // a leftover would only cost a name; later names differ
    return std::unexpected(WholeFileError{step, code});
  };
  if (auto written = file->write_all(bytes); !written) return fail(WriteStep::Write, written.error());
  // Flushed before the move, so that after a crash the target's name does not stand for bytes that
  // never reached the disk.
  if (auto synced = file->sync(); !synced) return fail(WriteStep::Write, synced.error());
  // Closed explicitly because some file systems report a write error only here, and the destructor
  // would drop it.
  if (auto closed = file->close(); !closed) return fail(WriteStep::Write, closed.error());
  auto moved = replace == Replace::Yes ? move_replacing(temporary, target) : move_no_replace(temporary, target);
  // A move that happened but whose folder flush failed leaves no temporary name to remove; the
  // removal then fails on its own and changes nothing.
  if (!moved) return fail(WriteStep::Move, moved.error());
  return {};
}

}  // namespace ledgrove::platform
