#pragma once
// The desktop side's reading of reply frames: every reply line checked against its session, the
// result pages collected one item at a time, and the result rebuilt and tied to the commitment
// the worker announced.
//
//   kind          accepted only when          exact members
//   "started"     not started                 version, kind, nonce
//   "executing"   started, not executing      version, kind, nonce
//   "failed"      started                     version, kind, nonce, code ("CANCELLED" only)
//   "resultPage"  executing                   version, kind, nonce, pageIndex, pageCount, page
//   "completed"   executing                   version, kind, nonce, metadata
//
// The session loop refuses every line after completion metadata or a cancel acknowledgement
// before it reaches these readers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"
#include "ledgrove/worker/protocol/frames.hpp"

namespace ledgrove::worker {

// How a reply sequence failed; the session maps each onto its own failure kind.
enum class ReplyFailure : std::uint8_t {
  ProtocolViolation,  // a reply or a result outside its rules
  ResultTooLarge,     // the pages' JSON went beyond kMaxResultPageBytes
  WorkerExitFailed,   // the worker exited with a non-zero status
  Cancelled,          // the worker acknowledged a cancel
  OutputEnded,        // the output ended without "completed"
};

[[nodiscard]] std::string_view to_text(ReplyFailure failure) noexcept;

template <class T>
using ReplyResult = std::expected<T, ReplyFailure>;
using ReplyStatus = std::expected<void, ReplyFailure>;

struct WorkerReplyState {
  WorkerReplyState(std::string session_nonce, std::string session_run_id)
      : nonce(std::move(session_nonce)), run_id(std::move(session_run_id)) {}

  std::optional<std::uint64_t> page_count;  // set by the first accepted page
  std::vector<contracts::json::Value> pages;  // accepted "page" objects, by "pageIndex"
  std::optional<contracts::json::Value> metadata;  // the accepted "completed" frame's "metadata"
  std::string nonce;
  std::string run_id;
  std::uint64_t page_bytes = 0;
  bool started = false;
  bool executing = false;
  bool cancel_acknowledged = false;
};

struct CheckedReply {
  ReplyFrameKind kind = ReplyFrameKind::Started;
  contracts::json::Object frame;
};

// The line read strictly (trailing spaces, tabs, carriage returns and line feeds allowed), an
// object, "version" the unsigned integer 1, "nonce" the session's, "kind" a reply kind, and the
// kind allowed in the state's current step. ProtocolViolation otherwise.
[[nodiscard]] ReplyResult<CheckedReply> check_reply_envelope(std::string_view line, const WorkerReplyState& state);

// "started", "executing" or "failed" (the cancel acknowledgement): its exact members, then the
// state's flag.
[[nodiscard]] ReplyStatus apply_control_reply(ReplyFrameKind kind, const contracts::json::Object& frame,
                                              WorkerReplyState& state);

// One "resultPage": its index next in line, its page count 1..kMaxResultPages and the same on
// every page, exactly one item (none only on the one page of an empty result) that reads as a
// result item, and the running page bytes within kMaxResultPageBytes (else ResultTooLarge).
[[nodiscard]] ReplyStatus parse_result_page_frame(WorkerReplyState& state, contracts::json::Object&& frame);

// "completed": exact members, its page count equal to the pages accepted, its run id the
// session's. Its revision and commitment are checked by the assembly.
[[nodiscard]] ReplyStatus parse_result_metadata(WorkerReplyState& state, const contracts::json::Object& frame);

// Once the worker has exited: WorkerExitFailed for a non-zero exit, Cancelled after a cancel
// acknowledgement, OutputEnded without completion metadata; else the pages joined into one
// result that must read as a result and whose commitment must equal the announced one, byte for
// byte (ProtocolViolation otherwise).
[[nodiscard]] ReplyResult<contracts::ReconciliationResult> assemble_worker_result(WorkerReplyState&& state,
                                                                                 bool exit_status_zero);
// assemble_worker_result's answer, keeping the commitment it checked with the result.
[[nodiscard]] ReplyResult<CommittedResult> assemble_committed_worker_result(WorkerReplyState&& state,
                                                                           bool exit_status_zero);

// check_reply_envelope, then the reader its kind calls for.
[[nodiscard]] ReplyStatus apply_reply_line(std::string_view line, WorkerReplyState& state);

}  // namespace ledgrove::worker
