#pragma once
// The worker's reading of request frames: the session state a session builds from them and the
// checks of one frame. Lines, budgets and limits are those of frames.hpp.
//
//   kind       members                                   reply
//   "start"    "version", "kind", "nonce", "manifest"    "started"
//   "entries"  "version", "kind", "nonce", "entries"     none
//   "execute"  "version", "kind", "nonce"                "executing", then the engine runs
//   "cancel"   "version", "kind", "nonce"                "failed" CANCELLED (during the run: later)

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/worker/protocol/codes.hpp"
#include "ledgrove/worker/protocol/frames.hpp"

namespace ledgrove::worker {

struct SessionState {
  std::vector<contracts::Entry> entries;  // arrival order
  std::optional<std::string> nonce;
  std::optional<contracts::RunManifest> manifest;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool executing = false;
  // The desktop side does not count its stop request against the budget, so one "cancel" past
  // a spent frame or byte budget is still taken (its line still bounded by kMaxLineBytes).
  bool late_cancel_taken = false;
};

enum class OutcomeKind : std::uint8_t { Reply, NoReply, Refused };
enum class ReplyKind : std::uint8_t { Started, Executing, Cancelled };

struct FrameOutcome {
  OutcomeKind kind = OutcomeKind::Refused;
  ReplyKind reply_kind = ReplyKind::Started;  // for Reply
  contracts::json::Value reply;              // for Reply
  SessionCode code = SessionCode::InvalidFrame;  // for Refused
};

// Counts the line, then checks it in a fixed order (budget, strict JSON, object, version, kind,
// then the kind's own checks); the first failure is the outcome. Changes `state` in place.
// "entries" frames in the desktop's own compact form are read straight into records, with the
// outcome and state the value tree's reading (parse_frame_tree) gives them.
[[nodiscard]] FrameOutcome parse_frame(SessionState& state, std::string_view line);

// The same checks, every frame read through its value tree.
[[nodiscard]] FrameOutcome parse_frame_tree(SessionState& state, std::string_view line);

// The entries of an "entries" frame of version 1 carrying `nonce`, read from compact JSON
// without escapes, each accepted by the entry rules; nullopt for any other text.
[[nodiscard]] std::optional<std::vector<contracts::Entry>> read_plain_entries_frame(std::string_view line,
                                                                                    std::string_view nonce);

// InvalidFrame unless the object's member names are exactly `names`.
[[nodiscard]] SessionStatus check_frame_keys(const contracts::json::Object& frame,
                                             std::initializer_list<std::string_view> names);

// InvalidNonce when "nonce" is absent or not a text; NonceMismatch before "start" or when it
// differs from the session nonce in any byte.
[[nodiscard]] SessionStatus check_frame_nonce(const SessionState& state, const contracts::json::Object& frame);

// 16 to 64 characters of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] bool is_valid_nonce(std::string_view text) noexcept;

// The element as an Entry, or InvalidEntry.
[[nodiscard]] std::expected<contracts::Entry, SessionCode> validate_frame_entry(contracts::json::Value&& element);

}  // namespace ledgrove::worker
