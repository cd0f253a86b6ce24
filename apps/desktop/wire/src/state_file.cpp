#include "ledgrove/desktop/wire/state_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ledgrove::desktop::wire {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, StateFileError> read_state_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NOFOLLOW refuses a link in the last component without following it; O_NONBLOCK keeps a
  // pipe planted under the name from blocking the open; the type is checked on the open file.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::unexpected(StateFileError::Missing);
    if (errno == ELOOP) return std::unexpected(StateFileError::NotRegularFile);
    return std::unexpected(StateFileError::Unreadable);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(StateFileError::Unreadable);
  if (!S_ISREG(info.st_mode)) return std::unexpected(StateFileError::NotRegularFile);

  // One byte beyond the limit tells an over-long file from one of exactly the limit.
  std::string content(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StateFileError::Unreadable);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return std::unexpected(StateFileError::TooLarge);
  content.resize(filled);
  return content;
}

}  // namespace ledgrove::desktop::wire
