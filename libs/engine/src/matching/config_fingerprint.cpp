// The configuration fingerprint has a file of its own: a program that only runs the engine (the
// worker) never computes it, so it links neither this code nor the formatting library.

#include <fmt/format.h>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/matching/limits.hpp"

namespace ledgrove::engine {

std::string matching_config_fingerprint(const MatchingLimits& limits) {
  // The switches first, then the six counts, in the order the limits record declares them.
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  const std::string text =
      fmt::format("ledgrove-matching-config-v1|{}|{}|{}|{}|{}|{}|{}|{}|{}", flag(limits.automatic_matches),
                  flag(limits.review_suggestions), flag(limits.same_day_rules), limits.max_entries,
                  limits.max_candidates, limits.max_candidate_members, limits.max_bucket_side,
                  limits.max_bucket_pairs, limits.max_history_events);
  return "sha256:" + contracts::sha256_hex(text);
}

}  // namespace ledgrove::engine
