#pragma once
// The server's reads and writes on one non-blocking connected socket. Every wait lasts at most
// 100 ms, so a raised stop signal is seen within about 100 ms wherever a connection waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ledgrove::desktop::local_api::io {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kWaitStep{100};
inline constexpr std::size_t kInitialHeadBuffer = 1024;

enum class Wait : std::uint8_t { Ready, TimedOut, Failed };

// Waits for `events` for at most the time left to `deadline`, and never more than 100 ms.
[[nodiscard]] Wait wait_ready(int fd, short events, Clock::time_point deadline);

enum class HeadOutcome : std::uint8_t { Complete, Unreadable, TooLarge, TimedOut, Stopped };

struct HeadRead {
  HeadOutcome outcome = HeadOutcome::Unreadable;
  std::string head;  // when complete: the head without the blank line that ends it
};

// Reads a request head of at most 8192 bytes, the blank line included, and takes from the socket
// exactly the bytes that a read of one byte at a time would take: everything up to and including
// the first CR LF CR LF, or 8192 bytes without one, or what came before the end of the stream.
// The body therefore stays in the socket until the guard has passed the head.
[[nodiscard]] HeadRead read_request_head(int fd, Clock::time_point deadline, const std::atomic<bool>& stop);

// Writes the response head, then the body, in as few writes as the socket allows. The head has
// `limit` from now; the body a fresh `limit` from the moment the last head byte was taken, and no
// body byte is written before the whole head. False when either could not be written in time,
// the stop signal was raised, or the socket failed.
[[nodiscard]] bool write_response(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds limit,
                                  const std::atomic<bool>& stop);

}  // namespace ledgrove::desktop::local_api::io
