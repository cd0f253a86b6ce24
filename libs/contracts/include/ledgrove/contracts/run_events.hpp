#pragma once
// Run events sent to the service, and its acknowledgements. The wire text of an event is its
// canonical JSON; texts are read only up to 1024 bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {

inline constexpr std::size_t kMaxRunEventTextBytes = 1024;

[[nodiscard]] Result<RunEvent> check_run_event(RunEvent&& event);
[[nodiscard]] Result<std::string> encode_run_event(const RunEvent& event);
[[nodiscard]] Result<RunEvent> parse_run_event(std::string_view text);
[[nodiscard]] Result<RunEventAcknowledgement> parse_run_event_acknowledgement(std::string_view text);

[[nodiscard]] json::Value run_event_to_value(const RunEvent& event);
[[nodiscard]] Result<RunEvent> run_event_from_value(json::Value&& value);
[[nodiscard]] Result<RunEventAcknowledgement> acknowledgement_from_value(json::Value&& value);
[[nodiscard]] ReadResult<std::uint64_t> read_event_integer(const json::Value& value);

}  // namespace ledgrove::contracts
