/*
 * Turns the state of a cancel token into a matching status that callers can return as an ordinary
 * error.
 */
#include "ledgrove/engine/matching/limits.hpp"

namespace ledgrove::engine {

MatchingStatus poll_matching_token(const CancelToken& token) noexcept {
  switch (check_cancel(token)) {
    case CancelCheck::Continue: return {};
    case CancelCheck::Cancelled: return std::unexpected(MatchingError::Cancelled);
    case CancelCheck::DeadlineExceeded: return std::unexpected(MatchingError::DeadlineExceeded);
  }
  // A value outside the three cases stops the run.
  return std::unexpected(MatchingError::Cancelled);
}

}  // namespace ledgrove::engine
