#pragma once
// The worker's reply to the "sum" probe, and the usage-activity record sent to the service.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ledgrove/desktop/wire/codes.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

// All three members required; undeclared members refused.
struct WorkerResponse {
  std::uint8_t version = 1;
  bool ok = false;
  std::int64_t value = 0;
  friend bool operator==(const WorkerResponse&, const WorkerResponse&) = default;
};

inline constexpr std::string_view kActivitySessionStart = "session_start";
inline constexpr std::string_view kActivityEngaged = "activity";
inline constexpr std::string_view kActivitySessionEnd = "session_end";
inline constexpr std::string_view kDesktopAppVersion = "0.2.7";

struct ActivityEvent {
  std::string_view kind;  // one of the three kinds above
  std::string session_id;
  std::string_view app_version = kDesktopAppVersion;
  std::uint32_t engaged_ms = 0;
};

// The whole reply, its final line feed included.
[[nodiscard]] WireResult<WorkerResponse> parse_worker_response(std::string_view reply);
// The worker's reply line: the compact record and one line feed.
[[nodiscard]] std::string write_worker_response(const WorkerResponse& response);

// The probe's acceptance of a reply read after the worker exited successfully: over 1024 bytes is
// WORKER_RESPONSE_TOO_LARGE; a reply that does not read, or whose version is not 1 or whose ok is
// false, is WORKER_PROTOCOL_ERROR; otherwise the value.
inline constexpr std::size_t kMaxProbeReplyBytes = 1024;
[[nodiscard]] std::expected<std::int64_t, WireCode> accept_probe_reply(std::string_view reply);

// The body of one POST to "/api/desktop/activity"; nothing follows the closing brace.
[[nodiscard]] std::string write_activity_event(const ActivityEvent& event);

}  // namespace ledgrove::desktop::wire
