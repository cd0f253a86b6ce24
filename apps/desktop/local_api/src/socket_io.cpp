#include "socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "ledgrove/local_api/server.hpp"

namespace ledgrove::desktop::local_api::io {
namespace {

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// How many bytes of CR LF CR LF end `matched` bytes ago and `byte` now: the longest end of the
// text read so far that begins the blank line, so a blank line split across reads is still found.
constexpr int next_match(int matched, char byte) noexcept {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  if (byte == kBlankLine[static_cast<std::size_t>(matched)]) return matched + 1;
  return byte == '\r' ? 1 : 0;
}

}  // namespace

Wait wait_ready(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const auto step = std::clamp(left, std::chrono::milliseconds(0), kWaitStep);
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(step.count()));
  if (ready < 0) return errno == EINTR ? Wait::TimedOut : Wait::Failed;
  if (ready == 0) return Wait::TimedOut;
  return Wait::Ready;
}

// One system call per byte capped a connection at a few hundred requests a second. Looking at
// what has arrived (without taking it) and then taking only the bytes up to the blank line gives
// the same head and leaves the same bytes in the socket, in three calls per arrival.
HeadRead read_request_head(int fd, Clock::time_point deadline, const std::atomic<bool>& stop) {
  HeadRead read;
  std::string& buffer = read.head;
  buffer.reserve(kInitialHeadBuffer);
  std::array<char, kMaxHeadBytes> seen{};
  int matched = 0;
  const auto finish = [&](HeadOutcome outcome) {
    read.outcome = outcome;
    return std::move(read);
  };
  while (true) {
    if (stop.load()) return finish(HeadOutcome::Stopped);
    if (matched == 4) {
      buffer.resize(buffer.size() - 4);
      return finish(HeadOutcome::Complete);
    }
    if (buffer.size() >= kMaxHeadBytes) return finish(HeadOutcome::TooLarge);
    if (Clock::now() >= deadline) return finish(HeadOutcome::TimedOut);
    const Wait waited = wait_ready(fd, POLLIN, deadline);
    if (waited == Wait::TimedOut) continue;
    if (waited == Wait::Failed) return finish(HeadOutcome::Unreadable);

    const ssize_t peeked = ::recv(fd, seen.data(), kMaxHeadBytes - buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && would_block(errno)) continue;
    if (peeked <= 0) return finish(HeadOutcome::Unreadable);
    std::size_t take = static_cast<std::size_t>(peeked);
    int probe = matched;
    for (std::size_t i = 0; i < take; ++i) {
      probe = next_match(probe, seen[i]);
      if (probe == 4) {
        take = i + 1;
        break;
      }
    }

    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + take);
    const ssize_t got = ::recv(fd, buffer.data() + old_size, take, MSG_DONTWAIT);
    const std::size_t kept = got > 0 ? static_cast<std::size_t>(got) : 0;
    buffer.resize(old_size + kept);
    if (got < 0 && would_block(errno)) continue;
    if (got <= 0) return finish(HeadOutcome::Unreadable);
    for (std::size_t i = old_size; i < buffer.size(); ++i) matched = next_match(matched, buffer[i]);
  }
}

bool write_response(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds limit,
                    const std::atomic<bool>& stop) {
  auto deadline = Clock::now() + limit;
  while (!head.empty() || !body.empty()) {
    if (stop.load() || Clock::now() >= deadline) return false;
    const Wait waited = wait_ready(fd, POLLOUT, deadline);
    if (waited == Wait::TimedOut) continue;
    if (waited == Wait::Failed) return false;
    std::array<iovec, 2> parts{};
    std::size_t count = 0;
    for (const std::string_view part : {head, body}) {
      if (part.empty()) continue;
      parts[count++] = iovec{.iov_base = const_cast<char*>(part.data()), .iov_len = part.size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t put = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && would_block(errno)) continue;
    if (put < 0) return false;
    auto left = static_cast<std::size_t>(put);
    if (!head.empty()) {
      const std::size_t from_head = std::min(left, head.size());
      head.remove_prefix(from_head);
      left -= from_head;
      if (head.empty()) deadline = Clock::now() + limit;
    }
    body.remove_prefix(left);
  }
  return true;
}

}  // namespace ledgrove::desktop::local_api::io
