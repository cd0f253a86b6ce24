#pragma once
// The bounds and switches of one matching run, the engine's one-byte error, and the
// configuration fingerprint that a run's manifest carries as its rule version.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/engine/cancel.hpp"

namespace ledgrove::engine {

// Every caller builds the default record; the nine values are what the fingerprint hashes, so a
// stored run can tell whether it was matched under the rules the program runs today.
struct MatchingLimits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_candidates = 20000;
  std::uint64_t max_candidate_members = 20000;
  std::uint64_t max_bucket_side = 256;
  // Also the step budget of one bucket's composition search.
  std::uint64_t max_bucket_pairs = 1024;
  std::uint64_t max_history_events = 20000;
  bool automatic_matches = true;
  bool review_suggestions = true;
  bool same_day_rules = true;
  friend bool operator==(const MatchingLimits&, const MatchingLimits&) = default;
};

// Values 0 to 6 are the contract codes passed through unchanged; callers carry the byte onward.
enum class MatchingError : std::uint8_t {
  InvalidMoney = 0,
  InvalidDate = 1,
  InvalidWindow = 2,
  OutOfRange = 3,
  MoneyOverflow = 4,
  InvalidContract = 5,
  UnknownField = 6,
  InvalidInput = 7,
  LimitExceeded = 8,
  Cancelled = 9,
  DeadlineExceeded = 10,
  InvalidDecision = 11,
  DecisionRefused = 12,
};

template <class T>
using MatchingResult = std::expected<T, MatchingError>;
using MatchingStatus = std::expected<void, MatchingError>;

// The contract code under the same number.
[[nodiscard]] constexpr MatchingError to_matching_error(contracts::ContractError code) noexcept {
  return static_cast<MatchingError>(static_cast<std::uint8_t>(code));
}

// A token poll as an engine status: Cancelled and DeadlineExceeded become errors 9 and 10.
[[nodiscard]] MatchingStatus poll_matching_token(const CancelToken& token) noexcept;

// "sha256:" and 64 lower-case hex digits of
// "ledgrove-matching-config-v1|<automatic>|<suggestions>|<same-day>|<six counts>".
[[nodiscard]] std::string matching_config_fingerprint(const MatchingLimits& limits);

}  // namespace ledgrove::engine
