#pragma once
// One framed session: request lines in, reply lines out.
//
// A request frame is one line: one JSON object and a line feed, at most kMaxLineBytes in all.
//
//   kind       members                                   reply
//   "start"    "version", "kind", "nonce", "manifest"    "started"
//   "entries"  "version", "kind", "nonce", "entries"     none
//   "execute"  "version", "kind", "nonce"                "executing", then the engine runs
//   "cancel"   "version", "kind", "nonce"                "failed" CANCELLED (during the run: later)
//
// A refused frame ends the session at once and nothing is written for it. Three threads at most
// take part: the input reader (sole reader of the input), the session loop (sole owner of the
// session state and sole writer of the output) and the engine thread. None is joined.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "engine_job.hpp"
#include "ledgrove/worker/protocol/codes.hpp"
#include "ledgrove/worker/protocol/requests.hpp"
#include "ledgrove/worker/protocol/streams.hpp"

namespace ledgrove::worker {

inline constexpr std::size_t kFrameChannelCapacity = 8;
inline constexpr std::chrono::milliseconds kEnginePollInterval{10};

enum class ReaderKind : std::uint8_t { Line, EndOfInput, ReadFailed };

struct ReaderMessage {
  ReaderKind kind = ReaderKind::ReadFailed;
  std::string line;
};

// Starts the detached input reader: it hands every line to the channel, then EndOfInput or
// ReadFailed, and stops (also when the session has dropped its end).
void spawn_stdin_reader(std::shared_ptr<InputStream> input, Sender<ReaderMessage> sender);

enum class WaitMode : std::uint8_t {
  Short,      // an engine run exists: wait at most kEnginePollInterval
  Unbounded,  // no engine run: wait for the next message
};

// A message; no value when the short wait passed (the reader having gone sets `input_ended`);
// Incomplete when no engine run exists and the input has ended.
[[nodiscard]] std::expected<std::optional<ReaderMessage>, SessionCode> receive_frame(Receiver<ReaderMessage>& receiver,
                                                                                    WaitMode mode, bool& input_ended);

// --- the session --------------------------------------------------------------------------

struct SessionOptions {
  EngineRunner engine;  // empty: the matching engine
};

// Runs the whole session. Nothing when its final frame was written, else the session code.
[[nodiscard]] SessionStatus run_frame_session(std::shared_ptr<InputStream> input, OutputStream& output,
                                              const SessionOptions& options = {});

}  // namespace ledgrove::worker
