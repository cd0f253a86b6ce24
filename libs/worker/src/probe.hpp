#pragma once
// The one-shot "sum" probe the desktop program uses to check that the worker starts and answers.
//
// Request: one JSON object, members in any order, each exactly once, no other member:
//   "version" integer 0..255, must be 1   "command" "sum"
//   "left", "right" signed 64-bit         "hold_ms" unsigned 64-bit, at most 1000
// Answer, on success only: {"version":1,"ok":true,"value":<left+right>} and a line feed.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <expected>
#include <string_view>

#include "ledgrove/worker/protocol/streams.hpp"

namespace ledgrove::worker {

// The probe's failure codes; none is ever written: each ends the program with exit code 1.
enum class ProbeCode : std::uint8_t {
  RequestReadFailed,    // "REQUEST_READ_FAILED"
  RequestTooLarge,      // "REQUEST_TOO_LARGE"
  InvalidRequest,       // "INVALID_REQUEST"
  UnsupportedProtocol,  // "UNSUPPORTED_PROTOCOL"
  InvalidHold,          // "INVALID_HOLD"
  ArithmeticOverflow,   // "ARITHMETIC_OVERFLOW"
  ResponseWriteFailed,  // "RESPONSE_WRITE_FAILED"
};

[[nodiscard]] std::string_view to_text(ProbeCode code) noexcept;

using ProbeStatus = std::expected<void, ProbeCode>;

inline constexpr std::size_t kMaxProbeRequestBytes = 1024;
inline constexpr std::uint64_t kMaxProbeHoldMs = 1000;

// Waits the request's hold time; tests pass one that only records it.
using HoldFunction = void (*)(std::chrono::milliseconds);

void sleep_for_hold(std::chrono::milliseconds hold);

// Reads the input to its end (never more than kMaxProbeRequestBytes + 1 bytes), checks the
// request, holds, adds with an overflow check and writes the answer. Nothing is written on any
// failure before the answer.
[[nodiscard]] ProbeStatus run_sum_probe(InputStream& input, OutputStream& output, HoldFunction hold = &sleep_for_hold);

}  // namespace ledgrove::worker
