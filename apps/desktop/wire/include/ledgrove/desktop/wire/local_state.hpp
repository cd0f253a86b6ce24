#pragma once
// The desktop's own small state files: the guided-tour state ("desktop-tour-state.json") and the
// usage-activity consent ("desktop-activity-consent.json").
//
// The tour record refuses undeclared members; the consent record skips them (at any depth, as
// often as they occur). Both are written compactly in declaration order, without a final line
// feed. Read the files with read_state_file (state_file.hpp): whole, at most 4096 bytes, never
// through a link.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

inline constexpr std::string_view kTourStateFileName = "desktop-tour-state.json";
inline constexpr std::string_view kConsentFileName = "desktop-activity-consent.json";

enum class ConsentState : std::uint8_t { Unset = 0, Denied = 1, Granted = 2 };
[[nodiscard]] std::string_view spelling(ConsentState state) noexcept;  // "unset", "denied", "granted"

struct TourStateRecord {
  bool invite_seen = false;
  friend bool operator==(const TourStateRecord&, const TourStateRecord&) = default;
};

struct ConsentRecord {
  ConsentState consent = ConsentState::Unset;
  std::string subject;
  friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};

[[nodiscard]] WireResult<TourStateRecord> parse_tour_state_record(std::string_view text);
[[nodiscard]] WireResult<ConsentRecord> parse_consent_record(std::string_view text);

[[nodiscard]] std::string write_tour_state_record(const TourStateRecord& record);
[[nodiscard]] std::string write_consent_record(const ConsentRecord& record);

// A subject the usage-activity module accepts: exactly 64 characters, each a digit or a letter
// "a" to "f" in either case. A stored record with any other subject counts as no decision.
[[nodiscard]] bool is_consent_subject(std::string_view subject) noexcept;

}  // namespace ledgrove::desktop::wire
