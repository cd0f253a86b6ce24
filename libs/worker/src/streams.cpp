/*
 * Carries bytes over POSIX file descriptors: interrupted calls are tried again, other errors
 * become a StreamFailure, and a short write goes on with the rest.
 */
#include "ledgrove/worker/streams.hpp"

#include <unistd.h>

#include <cerrno>

namespace ledgrove::worker {

std::expected<std::size_t, StreamFailure> FdInputStream::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // For a non-empty buffer, 0 means end of input.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(StreamFailure{});
  }
}

std::expected<void, StreamFailure> FdOutputStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // With SIGPIPE ignored a peer that closed its end shows up here as EPIPE.
      return std::unexpected(StreamFailure{});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Nothing is held back here, as write hands its bytes straight to the descriptor.
std::expected<void, StreamFailure> FdOutputStream::flush() { return {}; }

}  // namespace ledgrove::worker
