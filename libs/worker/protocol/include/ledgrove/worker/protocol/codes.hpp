#pragma once
// The worker's session codes. A session returns at most one of them; only the three codes of a
// "failed" frame ever leave the process, the rest end it with exit code 1 and no text.

#include <cstdint>
#include <expected>
#include <string_view>

namespace ledgrove::worker {

enum class SessionCode : std::uint8_t {
  ReadFailed,             // "C5_READ_FAILED": a read error, an overlong line or a cut last line
  Incomplete,             // "C5_INCOMPLETE": input ended while no engine run exists
  Limit,                  // "C5_LIMIT": a request-side limit
  InvalidFrame,           // "C5_INVALID_FRAME"
  UnsupportedProtocol,    // "C5_UNSUPPORTED_PROTOCOL"
  InvalidOrder,           // "C5_INVALID_ORDER"
  InvalidNonce,           // "C5_INVALID_NONCE"
  NonceMismatch,          // "C5_NONCE_MISMATCH"
  InvalidManifest,        // "C5_INVALID_MANIFEST"
  InvalidEntries,         // "C5_INVALID_ENTRIES"
  InvalidEntry,           // "C5_INVALID_ENTRY"
  Cancelled,              // "CANCELLED" (sent in a "failed" frame)
  EngineFailed,           // "C5_ENGINE_FAILED" (sent in a "failed" frame)
  EngineDisconnected,     // "C5_ENGINE_DISCONNECTED" (sent in a "failed" frame)
  InvalidResult,          // "C5_INVALID_RESULT"
  ResponseLimit,          // "C5_RESPONSE_LIMIT"
  ResponseWriteFailed,    // "C5_RESPONSE_WRITE_FAILED"
  FenceBusy,              // "C5_FENCE_BUSY": never written anywhere
};

[[nodiscard]] std::string_view to_text(SessionCode code) noexcept;

using SessionStatus = std::expected<void, SessionCode>;

}  // namespace ledgrove::worker
