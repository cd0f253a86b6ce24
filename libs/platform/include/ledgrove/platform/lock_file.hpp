#pragma once
// An exclusive lock file: a file that at most one holder keeps open at a time, across processes
// and within one process.
//
// The file is opened (created when missing, never truncated, never through a symbolic link) and
// locked with a non-blocking exclusive flock. flock belongs to the open file description, so a
// second open of the same file fails even in the process that holds the first one. The lock ends
// when the handle is closed, including when the holding process dies.
//
// A lock file can also mark a temporary file as being written: it is created as new with a text
// that says whose it is, held while the work lasts and removed at its end. One that is left
// behind by a killed process can then be told from a live one by trying its lock.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "ledgrove/platform/file_identity.hpp"

namespace ledgrove::platform {

class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  [[nodiscard]] bool is_held() const noexcept { return fd_ >= 0; }
  // Closes the handle and so ends the lock; holding nothing is allowed.
  void release() noexcept;
  // The file's content from its start, at most `limit` bytes.
  [[nodiscard]] std::expected<std::string, std::error_code> read_content(std::size_t limit) const;

 private:
  friend std::expected<LockFile, std::error_code> acquire_lock_file(const std::filesystem::path& path);
  friend std::expected<LockFile, std::error_code> create_lock_file_at(int folder, const std::filesystem::path& name,
                                                                      std::string_view content,
                                                                      const std::function<void(FileIdentity)>& named);
  friend std::expected<LockFile, std::error_code> acquire_existing_lock_file_at(int folder,
                                                                                const std::filesystem::path& name);
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Fails at once (never waits) when another holder has the file: the error is then
// std::errc::resource_unavailable_try_again. Any other failure carries its system error.
[[nodiscard]] std::expected<LockFile, std::error_code> acquire_lock_file(const std::filesystem::path& path);

// Called once the name names a file this call made new (again after a retry that makes it anew),
// before anything is written into it: the moment from which the name is the caller's to remove.
// It is told which file the name holds, so that a removal of it takes that file and no other.
using LockFileNamed = std::function<void(FileIdentity)>;

// Creates the lock file as new (EEXIST when any entry, link or not, has the name), locks it and
// writes `content` into it. Where the file system has unnamed files (O_TMPFILE) the name appears
// only once the file is locked and written; elsewhere a failure after the creation removes the
// file again. Elsewhere the file is empty and unlocked for a moment after its creation, and a
// neighbour that removes it then as abandoned makes this call create it again; `named` is called
// each time the name comes to name our file.
[[nodiscard]] std::expected<LockFile, std::error_code> create_lock_file(const std::filesystem::path& path,
                                                                        std::string_view content,
                                                                        const LockFileNamed& named = {});

// Locks a lock file that is already there, without creating, changing or waiting for it: a held
// one fails with std::errc::resource_unavailable_try_again, whether it is held by a flock or by a
// record lock (POSIX or open-file-description, shared or exclusive) of another program. Only a
// regular file is taken (a link is ELOOP, anything else std::errc::invalid_argument), and only
// while the name still names the file that was locked: one removed or replaced meanwhile, by a
// holder finishing its work, is std::errc::no_such_file_or_directory.
[[nodiscard]] std::expected<LockFile, std::error_code> acquire_existing_lock_file(const std::filesystem::path& path);

// The same two for `name` relative to the open folder `folder` (a directory descriptor), for a
// folder that is held open rather than named: every call goes through that descriptor, never
// through a path that could have come to name another folder meanwhile.
[[nodiscard]] std::expected<LockFile, std::error_code> create_lock_file_at(int folder, const std::filesystem::path& name,
                                                                           std::string_view content,
                                                                           const LockFileNamed& named = {});
[[nodiscard]] std::expected<LockFile, std::error_code> acquire_existing_lock_file_at(int folder,
                                                                                     const std::filesystem::path& name);

}  // namespace ledgrove::platform
