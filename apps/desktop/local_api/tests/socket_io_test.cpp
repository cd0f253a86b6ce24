// The connection's reads and writes on real loopback sockets. The head reader is checked against a
// reader that takes one byte per call: the same outcome, the same head, and the same bytes left in
// the socket, for hand-picked heads and for generated ones delivered in every kind of chunk.
#include "socket_io.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/local_api/server.hpp"

namespace ledgrove::desktop::local_api::io {
namespace {

using namespace std::chrono_literals;

// Owns one descriptor and closes it when destroyed. A move leaves -1 behind, so two objects never
// close the same number; declaring the move constructor also rules out copying.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    // The value -1 stands for a default-made object, a moved-from one and a socket call that
    // failed, and none of these has anything to close.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A connected pair over 127.0.0.1: the client's end and the server's (non-blocking) end.
struct TcpPair {
  Fd client;
  Fd server;
};

TcpPair connected_pair() {
  // The listener lives just for this function. Closing it on return does not disturb the
  // connection already accepted from it.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the kernel picks a free one at bind. getsockname then writes that
  // port back into address, which the connect below needs.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no listener";
    return {};
  }
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the handshake through the listen backlog, so this blocking connect
  // returns before accept4 runs, and one thread can do both.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "no connection";
    return {};
  }
  Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  return TcpPair{std::move(client), std::move(server)};
}

// The reference: one byte per read, the blank line looked for after every byte.
HeadRead read_head_one_byte_at_a_time(int fd, Clock::time_point deadline) {
  HeadRead read;
  std::string& buffer = read.head;
  while (true) {
    // The blank line is tested before the size, so a head whose blank line ends exactly at
    // kMaxHeadBytes counts as Complete, not TooLarge.
    if (buffer.size() >= 4 && std::string_view(buffer).ends_with("\r\n\r\n")) {
      buffer.resize(buffer.size() - 4);
      read.outcome = HeadOutcome::Complete;
      return read;
    }
    if (buffer.size() >= kMaxHeadBytes) {
      read.outcome = HeadOutcome::TooLarge;
      return read;
    }
    if (Clock::now() >= deadline) {
      read.outcome = HeadOutcome::TimedOut;
      return read;
    }
    const Wait waited = wait_ready(fd, POLLIN, deadline);
    // No verdict here: the loop returns to its own deadline check, the one place that reports
    // TimedOut.
    if (waited == Wait::TimedOut) continue;
    char byte = 0;
    const ssize_t got = waited == Wait::Failed ? -1 : ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // End of stream and a real error give the same outcome. The bytes taken so far stay in
    // read.head, so the comparison covers them too.
    if (got <= 0) {
      read.outcome = HeadOutcome::Unreadable;
      return read;
    }
    buffer += byte;
  }
}

// Asks the kernel how many bytes wait in the socket without taking them. A failed call counts as
// 0, so a wait for an empty socket ends instead of hanging.
std::size_t unread_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

struct Seen {
  HeadOutcome outcome;
  std::string head;
  std::string left;  // what the reader left in the socket, up to the end of the stream

  bool operator==(const Seen&) const = default;
};

// Sends `input` in the given chunks, each only once the reader has taken everything before it (so
// a blank line split between chunks reaches the reader split), then ends the stream.
template <typename Reader>
Seen deliver(const std::string& input, const std::vector<std::size_t>& chunks, Reader reader) {
  TcpPair pair = connected_pair();
  // Tells the sending loop that the reader has returned, since bytes left behind on purpose would
  // otherwise look like a reader still at work.
  std::atomic<bool> done{false};
  HeadRead read;
  std::thread reading([&] {
    read = reader(pair.server.get(), Clock::now() + 20s);
    done = true;
  });
  std::size_t sent = 0;
  for (const std::size_t chunk : chunks) {
    // Chunk lists may add up to more than the input; the last ones are clipped, even to nothing.
    // For the 22-byte "GET / HTTP/1.1" case with "rest", chunks 15, 1, 1, 1, 1 leave 3 bytes, so
    // the final 4 becomes 3.
    const std::size_t size = std::min(chunk, input.size() - sent);
    if (::send(pair.client.get(), input.data() + sent, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      ADD_FAILURE() << "short send";
    }
    sent += size;
    // The wait ends when the socket is empty, when the reader has returned, or after 2 s, so a
    // reader that holds back slows the test but cannot hang it.
    const auto give_up = Clock::now() + 2s;
    while (!done && unread_bytes(pair.server.get()) > 0 && Clock::now() < give_up) std::this_thread::yield();
  }
  ::shutdown(pair.client.get(), SHUT_WR);
  // Joining comes first because the main thread now reads both the result and the same socket.
  // With the reader still running, the two would race for the remaining bytes.
  reading.join();

  Seen seen{.outcome = read.outcome, .head = std::move(read.head), .left = {}};
  char scratch[4096];
  while (true) {
    const Wait waited = wait_ready(pair.server.get(), POLLIN, Clock::now() + 2s);
    if (waited == Wait::TimedOut) continue;
    const ssize_t got = ::recv(pair.server.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    // The client's side was shut down above, so recv returns 0 once the leftovers are taken, and
    // this loop ends.
    if (got <= 0) break;
    seen.left.append(scratch, static_cast<std::size_t>(got));
  }
  return seen;
}

void expect_same_as_one_byte_reads(const std::string& input, const std::vector<std::size_t>& chunks,
                                   std::string_view what) {
  // Never raised, so a Stopped outcome, which the reference cannot produce, would show up as a
  // mismatch.
  const std::atomic<bool> stop{false};
  const Seen expected = deliver(input, chunks, read_head_one_byte_at_a_time);
  const Seen actual = deliver(input, chunks, [&](int fd, Clock::time_point deadline) {
    return read_request_head(fd, deadline, stop);
  });
  EXPECT_EQ(actual.outcome, expected.outcome) << what;
  EXPECT_EQ(actual.head, expected.head) << what;
  EXPECT_EQ(actual.left.size(), expected.left.size()) << what;
  // EXPECT_TRUE keeps a mismatch from printing thousands of arbitrary bytes; the size check above
  // still gives a first clue.
  EXPECT_TRUE(actual.left == expected.left) << what;
}

std::vector<std::size_t> whole(const std::string& input) { return {input.size()}; }

TEST(HeadReader, TakesExactlyWhatOneByteReadsTake) {
  // Four short of 8192, so pad plus a blank line lands exactly on the limit. In the last case,
  // 8188 + 1 + 4 = 8193: the reference stops at 8192 bytes as TooLarge and leaves the final LF in
  // the socket.
  const std::string pad(8188, 'h');
  struct Case {
    std::string_view what;
    std::string input;
    std::vector<std::size_t> chunks;  // empty: all at once
  };
  const std::vector<Case> cases = {
      {"a head and a body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n{\"a\":1}", {}},
      {"only the blank line", "\r\n\r\n", {}},
      {"a blank line after a lone CR", "x\r\r\n\r\nbody", {}},
      {"a blank line after a lone LF", "x\n\r\n\r\nbody", {}},
      {"three line ends then the body", "x\r\n\r\r\n\r\n", {}},
      {"split after each of its bytes", "GET / HTTP/1.1\r\n\r\nrest", {15, 1, 1, 1, 1, 4}},
      {"one byte at a time", "ab\r\n\r\ncd", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"a second blank line stays", "a\r\n\r\n\r\n\r\n", {}},
      {"the stream ends inside it", "GET / HTTP/1.1\r\nHost: a\r\n\r", {}},
      {"nothing at all", "", {}},
      {"exactly 8192 bytes with it", pad + "\r\n\r\nbody", {}},
      {"exactly 8192 bytes, split at the limit", pad + "\r\n\r\nbody", {8190, 2, 4}},
      {"8192 bytes without it", pad + "\r\n\r" + "x\r\n\r\nbody", {}},
      {"8192 bytes, then it", pad + "abcd\r\n\r\n", {4000, 4000, 200}},
      {"its last byte one past the limit", pad + "x\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    expect_same_as_one_byte_reads(c.input, c.chunks.empty() ? whole(c.input) : c.chunks, c.what);
  }
}

TEST(HeadReader, GeneratedHeadsInGeneratedChunksMatchOneByteReads) {
  // The fixed seed repeats the same rounds with the same standard library. All rounds draw from
  // this one engine, so adding or removing a pick changes every later input.
  std::mt19937 random(20261215);
  // Both ends are included and low must not exceed high, hence the size minus one for indexes and
  // the min and max around the chunk bounds.
  const auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  for (int round = 0; round < 120; ++round) {
    std::string input;
    if (round % 3 == 0) {
      // Line ends thick enough that partial blank lines are common.
      constexpr std::string_view kAlphabet = "\r\n\r\nab: ";
      const std::size_t length = pick(0, 9000);
      for (std::size_t i = 0; i < length; ++i) input += kAlphabet[pick(0, kAlphabet.size() - 1)];
    } else {
      // A filler whose blank line lands anywhere, often close to the limit.
      const std::size_t filler = round % 3 == 1 ? pick(8180, 8196) : pick(0, 9000);
      for (std::size_t i = 0; i < filler; ++i) input += static_cast<char>('a' + pick(0, 25));
      constexpr std::string_view kEnds[] = {"\r\n\r\n", "\r\n\r", "\r\r\n\r\n", "\n\r\n", ""};
      // The filler has no line ends, so this choice sets where a blank line falls. After 8188
      // letters the first entry ends at 8192 and still fits; after 8189 it is one byte too late.
      input += kEnds[pick(0, 4)];
      const std::size_t body = pick(0, 600);
      // Any byte value may appear, so the body can itself complete a partial blank line or contain
      // another one.
      for (std::size_t i = 0; i < body; ++i) input += static_cast<char>(pick(0, 255));
    }
    std::vector<std::size_t> chunks;
    const std::size_t largest = std::vector<std::size_t>{1, 3, 64, 1500, 9000}[pick(0, 4)];
    // Grows with the input to keep the number of chunks down, since deliver waits for the reader
    // after each one.
    const std::size_t smallest = std::max<std::size_t>(1, input.size() / 150);
    for (std::size_t sent = 0; sent < input.size();) {
      // The two bounds can cross: 9000 bytes give a smallest of 60, and with a largest of 1 the
      // pick runs from 1 to 60.
      const std::size_t chunk = pick(std::min(smallest, largest), std::max(smallest, largest));
      chunks.push_back(chunk);
      sent += chunk;
    }
    expect_same_as_one_byte_reads(input, chunks, "round " + std::to_string(round));
  }
}

TEST(HeadReader, StopsAtTheSignalAndAtTheDeadline) {
  TcpPair pair = connected_pair();
  // Eight bytes without a blank line, and the client stays open, so neither a complete head nor an
  // end of stream can finish the reads below.
  ASSERT_EQ(::send(pair.client.get(), "GET / HT", 8, MSG_NOSIGNAL), 8);
  std::atomic<bool> stop{false};
  auto started = Clock::now();
  HeadRead read = read_request_head(pair.server.get(), started + 300ms, stop);
  EXPECT_EQ(read.outcome, HeadOutcome::TimedOut);
  EXPECT_GE(Clock::now() - started, 300ms);

  // Raises the signal while the second read is already waiting. Returning within 2 s, far ahead of
  // its 10 s deadline, shows that the flag is noticed during the wait.
  std::thread raise([&] {
    std::this_thread::sleep_for(150ms);
    stop = true;
  });
  started = Clock::now();
  read = read_request_head(pair.server.get(), started + 10s, stop);
  raise.join();
  EXPECT_EQ(read.outcome, HeadOutcome::Stopped);
  EXPECT_LT(Clock::now() - started, 2s);
}

// Counts bytes instead of waiting for the end of the stream, because the server's end stays open
// until after the reader has been joined.
std::string read_all(int fd, std::size_t expected) {
  std::string bytes;
  char scratch[65536];
  while (bytes.size() < expected) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got <= 0) break;
    bytes.append(scratch, static_cast<std::size_t>(got));
  }
  return bytes;
}

TEST(ResponseWriter, HeadThenBodyInOrderEvenWhenTheSocketTakesThemInParts) {
  const std::atomic<bool> stop{false};
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n";
  std::string body(3000000, '\0');
  // i * 7 alone repeats every 256 bytes, so a lost or swapped block could go unseen. The second
  // term shifts the pattern every 4093 bytes: byte 0 is 0, but byte 4096 is 28672 + 1, which is 1
  // modulo 256.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4093);
  for (const std::string_view b : {std::string_view(), std::string_view(body).substr(0, 11), std::string_view(body)}) {
    TcpPair pair = connected_pair();
    std::string received;
    // Reads while the response is being written; otherwise the largest body could fill the socket
    // buffers and the write would run into its 5 s limit.
    std::thread reader([&] { received = read_all(pair.client.get(), head.size() + b.size()); });
    EXPECT_TRUE(write_response(pair.server.get(), head, b, 5s, stop));
    reader.join();
    EXPECT_EQ(received.size(), head.size() + b.size());
    EXPECT_TRUE(received == head + std::string(b));
  }
}

TEST(ResponseWriter, GivesUpAtTheDeadlineOrTheSignal) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body(16 << 20, 'b');  // far more than the socket holds
  {
    TcpPair pair = connected_pair();  // a client that never reads
    const std::atomic<bool> stop{false};
    const auto started = Clock::now();
    EXPECT_FALSE(write_response(pair.server.get(), head, body, 300ms, stop));
    // The lower bound matters because false alone could also come from an early failure; the
    // elapsed time shows that the writer kept trying until its deadline.
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_LT(Clock::now() - started, 3s);
  }
  {
    TcpPair pair = connected_pair();
    // Raised before the call, on a fresh connection with room to send, so the writer has to look
    // at the signal before its first byte.
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(write_response(pair.server.get(), head, body, 5s, stop));
    EXPECT_EQ(unread_bytes(pair.client.get()), 0u);  // nothing was sent
  }
}

}  // namespace
}  // namespace ledgrove::desktop::local_api::io
