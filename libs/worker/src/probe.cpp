/*
 * Answers one "sum" request: the input is gathered into a bounded buffer, read as strict JSON into
 * a plain request, checked, held for the asked time, added and answered. run_sum_probe drives
 * these steps in that order, and the first one to fail ends the run with its ProbeCode. Bytes and
 * request are handed on as local values, so no state is kept between calls. The size check comes
 * before parsing, and the hold comes before the addition.
 */
#include "probe.hpp"

#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::worker {

namespace json = contracts::json;

namespace {

struct SumRequest {
  std::uint64_t version = 0;
  std::int64_t left = 0;
  std::int64_t right = 0;
  std::uint64_t hold_ms = 0;
};

// A read may give fewer bytes than asked, so the loop appends at the filled mark until a read
// gives 0 or 1025 bytes are in. A result of 1025 bytes means too large, and the caller must check
// for it.
std::expected<std::string, ProbeCode> read_request_bytes(InputStream& input) {
  // One byte beyond the limit tells an oversized request apart without waiting for its end.
  constexpr std::size_t kReadAtMost = kMaxProbeRequestBytes + 1;
  std::string bytes(kReadAtMost, '\0');
  std::size_t filled = 0;
  while (filled < kReadAtMost) {
    auto count = input.read(std::span<char>(bytes.data() + filled, kReadAtMost - filled));
    if (!count) return std::unexpected(ProbeCode::RequestReadFailed);
    if (*count == 0) break;
    filled += *count;
  }
  bytes.resize(filled);
  return bytes;
}

// The JSON reader keeps negative integers as a kind of their own, so both kinds are tried.
// 9223372036854775807 passes; 9223372036854775808 gives no value, and neither does 1.5 or a text.
std::optional<std::int64_t> as_signed(const json::Value& value) {
  if (const std::uint64_t* u = value.if_unsigned()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const std::int64_t* i = value.if_negative()) return *i;
  return std::nullopt;
}

// Every member rule of the request; version and hold are checked for their values afterwards.
std::expected<SumRequest, ProbeCode> read_request(std::string_view text) {
  // Strict reading refuses a repeated member, which the request forbids as well.
  auto parsed = json::read_strict_json(text);
  if (!parsed) return std::unexpected(ProbeCode::InvalidRequest);
  const json::Object* object = parsed->if_object();
  // With no name repeated, five members and all five names found below leave no room for an
  // unknown one.
  if (object == nullptr || object->size() != 5) return std::unexpected(ProbeCode::InvalidRequest);
  const json::Value* version = parsed->find("version");
  const json::Value* command = parsed->find("command");
  const json::Value* left = parsed->find("left");
  const json::Value* right = parsed->find("right");
  const json::Value* hold = parsed->find("hold_ms");
  if (!version || !command || !left || !right || !hold) return std::unexpected(ProbeCode::InvalidRequest);

  SumRequest request;
  const std::uint64_t* version_number = version->if_unsigned();
  // Version 2 passes here and becomes UnsupportedProtocol in run_sum_probe, while 256 or -1 is an
  // InvalidRequest.
  if (version_number == nullptr || *version_number > 255) return std::unexpected(ProbeCode::InvalidRequest);
  request.version = *version_number;
  const std::string* command_text = command->if_string();
  if (command_text == nullptr || *command_text != "sum") return std::unexpected(ProbeCode::InvalidRequest);
  auto left_value = as_signed(*left);
  auto right_value = as_signed(*right);
  if (!left_value || !right_value) return std::unexpected(ProbeCode::InvalidRequest);
  request.left = *left_value;
  request.right = *right_value;
  const std::uint64_t* hold_value = hold->if_unsigned();
  if (hold_value == nullptr) return std::unexpected(ProbeCode::InvalidRequest);
  request.hold_ms = *hold_value;
  return request;
}

}  // namespace

void sleep_for_hold(std::chrono::milliseconds hold) { std::this_thread::sleep_for(hold); }

ProbeStatus run_sum_probe(InputStream& input, OutputStream& output, HoldFunction hold) {
  LEDGROVE_TRY_ASSIGN(auto bytes, read_request_bytes(input));
  if (bytes.size() > kMaxProbeRequestBytes) return std::unexpected(ProbeCode::RequestTooLarge);

  LEDGROVE_TRY_ASSIGN(auto request, read_request(bytes));
  if (request.version != 1) return std::unexpected(ProbeCode::UnsupportedProtocol);
  if (request.hold_ms > kMaxProbeHoldMs) return std::unexpected(ProbeCode::InvalidHold);

  // The limit above keeps this cast in range. A request whose sum overflows still waits out its
  // hold before it fails.
  if (request.hold_ms > 0) hold(std::chrono::milliseconds(static_cast<std::int64_t>(request.hold_ms)));

  std::int64_t sum = 0;
  // Signed overflow is undefined in C++, so the builtin reports it instead: 9223372036854775807 +
  // 1 ends here with no answer written.
  if (__builtin_add_overflow(request.left, request.right, &sum)) return std::unexpected(ProbeCode::ArithmeticOverflow);

  std::string answer = "{\"version\":1,\"ok\":true,\"value\":";
  answer += std::to_string(sum);
  answer += "}\n";
  // The flush is tried only after a successful write.
  if (!output.write(answer) || !output.flush()) return std::unexpected(ProbeCode::ResponseWriteFailed);
  return {};
}

std::string_view to_text(ProbeCode code) noexcept {
  switch (code) {
    case ProbeCode::RequestReadFailed: return "REQUEST_READ_FAILED";
    case ProbeCode::RequestTooLarge: return "REQUEST_TOO_LARGE";
    case ProbeCode::InvalidRequest: return "INVALID_REQUEST";
    case ProbeCode::UnsupportedProtocol: return "UNSUPPORTED_PROTOCOL";
    case ProbeCode::InvalidHold: return "INVALID_HOLD";
    case ProbeCode::ArithmeticOverflow: return "ARITHMETIC_OVERFLOW";
    case ProbeCode::ResponseWriteFailed: return "RESPONSE_WRITE_FAILED";
  }
  // Reached only by a value outside the enumerators.
  return "INVALID_REQUEST";
}

}  // namespace ledgrove::worker
