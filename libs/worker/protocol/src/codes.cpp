/*
 * Maps each session code to its fixed text through one switch. The views returned point at string
 * literals, so they stay valid for the whole run. The switch has no default, which lets a compiler
 * with switch warnings on report an enumerator added without a text.
 */
#include "ledgrove/worker/protocol/codes.hpp"

namespace ledgrove::worker {

std::string_view to_text(SessionCode code) noexcept {
  switch (code) {
    case SessionCode::ReadFailed: return "C5_READ_FAILED";
    case SessionCode::Incomplete: return "C5_INCOMPLETE";
    case SessionCode::Limit: return "C5_LIMIT";
    case SessionCode::InvalidFrame: return "C5_INVALID_FRAME";
    case SessionCode::UnsupportedProtocol: return "C5_UNSUPPORTED_PROTOCOL";
    case SessionCode::InvalidOrder: return "C5_INVALID_ORDER";
    case SessionCode::InvalidNonce: return "C5_INVALID_NONCE";
    case SessionCode::NonceMismatch: return "C5_NONCE_MISMATCH";
    case SessionCode::InvalidManifest: return "C5_INVALID_MANIFEST";
    case SessionCode::InvalidEntries: return "C5_INVALID_ENTRIES";
    case SessionCode::InvalidEntry: return "C5_INVALID_ENTRY";
    case SessionCode::Cancelled: return "CANCELLED";
    case SessionCode::EngineFailed: return "C5_ENGINE_FAILED";
    case SessionCode::EngineDisconnected: return "C5_ENGINE_DISCONNECTED";
    case SessionCode::InvalidResult: return "C5_INVALID_RESULT";
    case SessionCode::ResponseLimit: return "C5_RESPONSE_LIMIT";
    case SessionCode::ResponseWriteFailed: return "C5_RESPONSE_WRITE_FAILED";
    case SessionCode::FenceBusy: return "C5_FENCE_BUSY";
  }
  // Reached only by a value outside the enumerators, such as 18 cast to SessionCode, because each
  // case above returns.
  return "C5_INVALID_FRAME";
}

}  // namespace ledgrove::worker
