/*
 * Moves bytes between file descriptors and the protocol's lines. Reads fill a buffer in chunks,
 * and read_frame_line cuts it into lines that keep their newline; bytes past the newline stay
 * buffered for the next call, so one stream needs one BufferedInput for its whole life. Writes go
 * out at once, which leaves flush nothing to do.
 */
#include "ledgrove/worker/protocol/streams.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ledgrove::worker {

std::expected<std::size_t, StreamFailure> FdInputStream::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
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
    // The system may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, StreamFailure> FdOutputStream::flush() { return {}; }

LineRead read_frame_line(BufferedInput& input) {
  std::string line;
  line.reserve(kInitialLineRoom);
  for (;;) {
    if (input.begin_ == input.end_) {
      auto count = input.input_.read(std::span<char>(input.buffer_));
      if (!count) return LineRead{LineStatus::Failed, {}};
      // Input that ends after a partial line, say "abc" with no newline, is Failed; EndOfInput
      // means it ended between two lines.
      if (*count == 0) return LineRead{line.empty() ? LineStatus::EndOfInput : LineStatus::Failed, {}};
      input.begin_ = 0;
      input.end_ = *count;
    }
    const char* start = input.buffer_.data() + input.begin_;
    const std::size_t available = input.end_ - input.begin_;
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t piece = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : available;
    // Checked before the piece is taken, so an overlong line stops the reading right here.
    if (line.size() + piece > kMaxLineBytes) return LineRead{LineStatus::Failed, {}};
    line.append(start, piece);
    input.begin_ += piece;
    if (feed != nullptr) return LineRead{LineStatus::Line, std::move(line)};
  }
}

}  // namespace ledgrove::worker
