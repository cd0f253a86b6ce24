#pragma once
// The engine run of a session: one matching call on a thread of its own, its outcome handed back
// through a channel of capacity 1, and the final frames that report it.
//
// The session keeps an EngineHandle and polls it without waiting; the thread is never joined.
// When the session ends first, the thread runs on until the process exits, and its send then
// fails and the outcome is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "channel.hpp"
#include "ledgrove/worker/protocol/codes.hpp"
#include "ledgrove/worker/protocol/streams.hpp"

namespace ledgrove::worker {

// The run's result, or EngineFailed (which engine error it was is not kept).
using EngineOutcome = std::expected<contracts::ReconciliationResult, SessionCode>;

// What the engine thread runs. No value means the run ended without an outcome, which the
// session reports as a lost engine. Tests put their own run here; the program uses run_engine.
using EngineRunner = std::function<std::optional<EngineOutcome>(
    const contracts::RunManifest&, std::span<const contracts::Entry>, const engine::CancelToken&)>;

// The limits of every worker run: the default record, unchanged.
[[nodiscard]] engine::MatchingLimits worker_matching_limits() noexcept;

// run_matching_with_token under worker_matching_limits; any engine error (a cancelled run
// included) is EngineFailed, and of a success only the result is kept.
[[nodiscard]] EngineOutcome run_engine(const contracts::RunManifest& manifest,
                                       std::span<const contracts::Entry> entries, const engine::CancelToken& token);

struct EngineJob {
  contracts::RunManifest manifest;
  std::vector<contracts::Entry> entries;
  engine::CancelToken token;
  Sender<EngineOutcome> sender;
  EngineRunner runner;
};

struct EngineHandle {
  Receiver<EngineOutcome> receiver;
  engine::CancelToken token;
  bool cancel_requested = false;
};

// The engine thread's body: runs the job, sends its one outcome (dropped when nobody listens)
// and ends, closing its end of the channel. An exception out of the run ends the thread
// without an outcome.
void run_engine_job(EngineJob job) noexcept;

// Copies the manifest into a job and hands it the entries, shares a fresh token (no deadline)
// between job and handle, and starts the detached engine thread. An empty runner means
// run_engine. The session takes no entry once it executes, so it gives its own list up rather
// than a copy (10,000 entries are megabytes of fresh memory in a fresh process). Throws
// std::system_error only when no thread can be started, which ends the program.
[[nodiscard]] EngineHandle start_engine_thread(const contracts::RunManifest& manifest,
                                               std::vector<contracts::Entry> entries, EngineRunner runner = {});

enum class EngineState : std::uint8_t { Pending, Done, Gone };

struct EnginePoll {
  EngineState state = EngineState::Pending;
  std::optional<EngineOutcome> outcome;  // set exactly for Done
};

// Never waits: Pending, the outcome, or Gone (the thread ended without sending one).
[[nodiscard]] EnginePoll poll_engine(EngineHandle& handle);

// As poll_engine, but waits at most `timeout` for the outcome, returning as soon as it arrives.
[[nodiscard]] EnginePoll wait_engine(EngineHandle& handle, std::chrono::milliseconds timeout);

// Writes the final frames for a finished poll (Done or Gone): a "failed" frame for a lost
// engine, a requested cancel (whatever the outcome) or an engine failure; else one page per
// allocation, pending id and residual (one empty page for an empty result) and "completed".
// InvalidResult, with nothing written, when the result cannot be committed to; a writer code
// when a frame cannot be written (pages already written stay written).
[[nodiscard]] SessionStatus finish_engine_run(OutputStream& output, std::string_view nonce, EngineHandle& handle,
                                              EnginePoll polled);

// A successful run's final frames: InvalidResult, with nothing written, when the result cannot
// be committed to; else every page and "completed", gathered into writes of about 64 KiB (the
// last one ending with "completed"), the commitment taken from the items' JSON as the pages are
// made. The bytes are write_result_frame_by_frame's, and a frame over the reply limit stops the
// output at the same byte; a writer code when a write fails.
[[nodiscard]] SessionStatus write_result(OutputStream& output, std::string_view nonce,
                                         const contracts::ReconciliationResult& result);

// The same frames, each in its own write and flush, the commitment taken first on its own
// (result_commitment).
[[nodiscard]] SessionStatus write_result_frame_by_frame(OutputStream& output, std::string_view nonce,
                                                        const contracts::ReconciliationResult& result);

// Every "resultPage" frame of the result, one item a page (one empty page for an empty
// result), written straight from its records, each in its own write and flush; a writer code
// when a frame cannot be written.
[[nodiscard]] SessionStatus write_result_pages(OutputStream& output, std::string_view nonce,
                                               const contracts::ReconciliationResult& result);

// Writes one "resultPage" frame from its page's value tree at `page_counter` and advances the
// counter when it was written. write_result_pages writes its frames byte for byte like this.
[[nodiscard]] SessionStatus write_result_page(OutputStream& output, std::string_view nonce,
                                              std::uint64_t& page_counter, std::uint64_t page_count,
                                              contracts::json::Value page);

}  // namespace ledgrove::worker
