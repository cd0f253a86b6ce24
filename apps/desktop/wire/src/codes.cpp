/*
 * Turns wire codes into their texts and back through one table in which a code's number is its
 * position. Both directions rely on that order, so a new code needs its text at the matching
 * place.
 */
#include "ledgrove/desktop/wire/codes.hpp"

#include <array>
#include <cstddef>

namespace ledgrove::desktop::wire {
namespace {

// Indexed by the code's number.
constexpr std::array<std::string_view, 15> kCodeTexts = {
    "INVALID_MAPPING_REQUEST",
    "INVALID_REQUEST",
    "RESPONSE_SERIALIZATION_FAILED",
    "RUN_INPUT_LIMIT",
    "API_TOKEN_REQUEST_INVALID",
    "DEMO_ENGINE_FAILED",
    "INVALID_REVIEW_REQUEST",
    "TOUR_STATE_UNAVAILABLE",
    "ACTIVITY_CONSENT_INVALID",
    "ACTIVITY_CONSENT_UNAVAILABLE",
    "PUBLISHER_POLICY_INVALID",
    "WORKER_RESPONSE_TOO_LARGE",
    "WORKER_PROTOCOL_ERROR",
    "STALE_GENERATION",
    "RELEASE_UNAVAILABLE",
};

}  // namespace

std::string_view to_text(WireCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeTexts.size() ? kCodeTexts[index] : std::string_view("INVALID_REQUEST");
}

std::optional<WireCode> wire_code_from_text(std::string_view text) noexcept {
  // Compares exactly, case included: "RUN_INPUT_LIMIT" at position 3 returns code 3. Unknown text
  // gives no value, with no fallback as in to_text.
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i] == text) return static_cast<WireCode>(i);
  }
  return std::nullopt;
}

}  // namespace ledgrove::desktop::wire
