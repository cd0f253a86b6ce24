#pragma once
// The run coordinator's one-byte failure kind. Every coordinator operation answers a value or one
// of these; the run preparation answers its subset (Busy, Persistence and 8 to 11). The numbers
// are fixed: the command layer and the local API turn each into a code per operation, and an
// operation that answers a bare byte uses 255 for success. Store failures fold into Busy
// (DATABASE_BUSY) or Persistence (anything else).

#include <cstdint>
#include <string_view>

namespace ledgrove::desktop {

enum class RunFault : std::uint8_t {
  Busy = 0,                          // a lock poisoned, the store busy, the gate refused
  NotFound = 1,                      // status reads: no such run
  StateInvalid = 2,                  // the stored state does not allow it, nothing to act on, or a counter overflow
  SessionService = 3,                // another start's entry, the session vanished, the service unreachable
  NotLive = 4,                       // no live entry, or the stored state or journal does not allow it
  TerminalPending = 5,               // a kept outcome waits for its commit
  ReapPending = 6,                   // a worker process still runs
  Persistence = 7,                   // any other store failure (an unknown run included)
  AlreadyPrepared = 8,               // REVISION_CONFLICT on the first commit of a prepared run
  IdempotencyKeyConflict = 9,        // the idempotency key is bound to other content
  IdempotencyCapacityExceeded = 10,  // the root's idempotency bindings are full
  RandomUnavailable = 11,            // no acceptable run id was drawn
  RootMismatchStatus = 13,           // status reads: the run belongs to another root
  RootMismatch = 14,                 // the run belongs to another root
  Unavailable = 16,                  // entering the coordinator with a poisoned gate
};

// The value's name, for messages.
[[nodiscard]] std::string_view to_text(RunFault fault) noexcept;

}  // namespace ledgrove::desktop
