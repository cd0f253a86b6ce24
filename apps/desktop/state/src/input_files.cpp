#include "ledgrove/desktop/state/input_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/platform/files.hpp"

namespace ledgrove::desktop {
namespace {

bool is_unsafe_in_name(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x200E || c == 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  return c >= 0x2066 && c <= 0x2069;
}

// The name read so far plus the byte that would overflow the limit: how far to read.
constexpr std::size_t kReadLimit = kMaxInputFileBytes + 1;
constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

std::optional<std::string> display_name_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.size() > kMaxDisplayNameBytes) return std::nullopt;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    const std::size_t length = contracts::decode_utf8(name, pos, c);
    if (length == 0 || is_unsafe_in_name(c)) return std::nullopt;
    pos += length;
  }
  return name;
}

StateResult<std::string> read_input_file(const std::filesystem::path& path) {
  const auto unreadable = std::unexpected(StateCode::InputUnreadable);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return unreadable;

  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unreadable;
  platform::File file(fd);

  struct stat opened {};
  if (::fstat(file.descriptor(), &opened) != 0 || !S_ISREG(opened.st_mode)) return unreadable;

  std::string bytes;
  // The size seen now is a hint only: the file may grow or shrink while it is read. Room for it
  // and one byte more lets the read that finds the end land in the same buffer, so a file that
  // kept its size is read once into place, never zero-filled first nor moved to a larger one.
  const auto hinted = static_cast<std::size_t>(opened.st_size > 0 ? opened.st_size : 0);
  bytes.reserve(hinted < kReadLimit ? hinted + 1 : kReadLimit);
  while (bytes.size() < kReadLimit) {
    const std::size_t old_size = bytes.size();
    const std::size_t room = bytes.capacity() - old_size;
    const std::size_t want = std::min(room > 0 ? room : kReadChunk, kReadLimit - old_size);
    ssize_t got = 0;
    int read_error = 0;
    bytes.resize_and_overwrite(old_size + want, [&](char* data, std::size_t) {
      got = ::read(file.descriptor(), data + old_size, want);
      read_error = errno;
      return old_size + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0) {
      if (read_error == EINTR) continue;
      return unreadable;
    }
    if (got == 0) break;
  }
  if (bytes.size() > kMaxInputFileBytes) return std::unexpected(StateCode::InputTooLarge);
  return bytes;
}

}  // namespace ledgrove::desktop
