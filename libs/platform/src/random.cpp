#include "ledgrove/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace ledgrove::platform {

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Blocks only until the kernel's generator is seeded at boot, never after.
    const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace ledgrove::platform
