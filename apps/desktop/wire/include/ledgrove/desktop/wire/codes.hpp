#pragma once
// The desktop error codes that the wire types produce, or that their callers compare with a
// record's content. A code's text is what crosses to the web interface and the local API.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ledgrove::desktop::wire {

enum class WireCode : std::uint8_t {
  InvalidMappingRequest = 0,   // a `mappings` element that is not a source mapping request
  InvalidRequest = 1,          // a local API body that does not read as its record
  ResponseSerializationFailed = 2,
  RunInputLimit = 3,           // too many entries, or their compact text too long
  ApiTokenRequestInvalid = 4,  // an unknown scope name
  DemoEngineFailed = 5,        // a demonstration allocation names an entry that is not there
  InvalidReviewRequest = 6,    // an unknown review action or a suggestion id of the wrong length
  TourStateUnavailable = 7,
  ActivityConsentInvalid = 8,
  ActivityConsentUnavailable = 9,
  PublisherPolicyInvalid = 10,
  WorkerResponseTooLarge = 11,
  WorkerProtocolError = 12,
  StaleGeneration = 13,        // the run-event error body's code on a 409 answer
  ReleaseUnavailable = 14,     // the feed's error code when nothing is published
};

// "INVALID_MAPPING_REQUEST", "INVALID_REQUEST", ...: the code's text.
[[nodiscard]] std::string_view to_text(WireCode code) noexcept;

// Exact, case-sensitive recognition of a code's text.
[[nodiscard]] std::optional<WireCode> wire_code_from_text(std::string_view text) noexcept;

}  // namespace ledgrove::desktop::wire
