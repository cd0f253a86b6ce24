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

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/worker/channel.hpp"
#include "ledgrove/worker/codes.hpp"
#include "ledgrove/worker/engine_job.hpp"
#include "ledgrove/worker/streams.hpp"

namespace ledgrove::worker {

inline constexpr std::size_t kMaxLineBytes = 65536;          // line feed included
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kInitialLineRoom = 4096;
inline constexpr std::uint64_t kMaxRequestFrames = 256;
inline constexpr std::uint64_t kMaxRequestBytes = 4194304;  // line feeds included
inline constexpr std::size_t kMaxEntriesPerFrame = 200;
inline constexpr std::size_t kMaxSessionEntries = 10000;
inline constexpr std::size_t kMinNonceLength = 16;
inline constexpr std::size_t kMaxNonceLength = 64;
inline constexpr std::size_t kFrameChannelCapacity = 8;
inline constexpr std::chrono::milliseconds kEnginePollInterval{10};

// --- reading lines ------------------------------------------------------------------------

enum class LineStatus : std::uint8_t { Line, EndOfInput, Failed };

struct LineRead {
  LineStatus status = LineStatus::Failed;
  std::string line;  // line feed included, for Line
};

// The input behind a fixed read buffer of kReadBufferBytes.
class BufferedInput {
 public:
  explicit BufferedInput(InputStream& input) : input_(input) {}
  BufferedInput(const BufferedInput&) = delete;
  BufferedInput& operator=(const BufferedInput&) = delete;

 private:
  friend LineRead read_frame_line(BufferedInput& input);
  InputStream& input_;
  std::vector<char> buffer_ = std::vector<char>(kReadBufferBytes);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One line up to and including its line feed. EndOfInput when the input ends before any byte of
// a line; Failed on a read error, on the input ending inside a line, or as soon as the line would
// grow beyond kMaxLineBytes (nothing further is read).
[[nodiscard]] LineRead read_frame_line(BufferedInput& input);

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

// --- checking frames ----------------------------------------------------------------------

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
[[nodiscard]] FrameOutcome parse_frame(SessionState& state, std::string_view line);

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

// --- the session --------------------------------------------------------------------------

struct SessionOptions {
  EngineRunner engine;  // empty: the matching engine
};

// Runs the whole session. Nothing when its final frame was written, else the session code.
[[nodiscard]] SessionStatus run_frame_session(std::shared_ptr<InputStream> input, OutputStream& output,
                                              const SessionOptions& options = {});

}  // namespace ledgrove::worker
