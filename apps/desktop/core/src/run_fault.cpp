/*
 * Gives a RunFault its enumerator's name for messages; the answer views a string literal, so it
 * stays valid for the whole program and nothing is allocated.
 */
#include "ledgrove/desktop/core/run_fault.hpp"

namespace ledgrove::desktop {

std::string_view to_text(RunFault fault) noexcept {
  switch (fault) {
    case RunFault::Busy: return "Busy";
    case RunFault::NotFound: return "NotFound";
    case RunFault::StateInvalid: return "StateInvalid";
    case RunFault::SessionService: return "SessionService";
    case RunFault::NotLive: return "NotLive";
    case RunFault::TerminalPending: return "TerminalPending";
    case RunFault::ReapPending: return "ReapPending";
    case RunFault::Persistence: return "Persistence";
    case RunFault::AlreadyPrepared: return "AlreadyPrepared";
    case RunFault::IdempotencyKeyConflict: return "IdempotencyKeyConflict";
    case RunFault::IdempotencyCapacityExceeded: return "IdempotencyCapacityExceeded";
    case RunFault::RandomUnavailable: return "RandomUnavailable";
    case RunFault::RootMismatchStatus: return "RootMismatchStatus";
    case RunFault::RootMismatch: return "RootMismatch";
    case RunFault::Unavailable: return "Unavailable";
  }
  // Reached when a bare byte was cast to RunFault without naming a value, such as the gaps 12 and
  // 15 or the 255 an operation answers for success.
  return "?";
}

}  // namespace ledgrove::desktop
