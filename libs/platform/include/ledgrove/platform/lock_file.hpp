#pragma once
// An exclusive lock file: a file that at most one holder keeps open at a time, across processes
// and within one process.
//
// The file is opened (created when missing, never truncated, never through a symbolic link) and
// locked with a non-blocking exclusive flock. flock belongs to the open file description, so a
// second open of the same file fails even in the process that holds the first one. The lock ends
// when the handle is closed, including when the holding process dies.

#include <expected>
#include <filesystem>
#include <system_error>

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

 private:
  friend std::expected<LockFile, std::error_code> acquire_lock_file(const std::filesystem::path& path);
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Fails at once (never waits) when another holder has the file: the error is then
// std::errc::resource_unavailable_try_again. Any other failure carries its system error.
[[nodiscard]] std::expected<LockFile, std::error_code> acquire_lock_file(const std::filesystem::path& path);

}  // namespace ledgrove::platform
