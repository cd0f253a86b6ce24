#pragma once
// The frames of a worker session, both directions, and every limit of the exchange.
//
// Every frame is one compact JSON object on one line. Objects are value trees, which iterate
// their members in byte order of the names, so every frame (and every object inside it) comes
// out with its members sorted, as the reading side expects.
//
// Requests, desktop to worker (each line at most kMaxLineBytes, line feed included):
//   start       {"kind":"start","manifest":M,"nonce":N,"version":1}
//   entries     {"entries":[..],"kind":"entries","nonce":N,"version":1}   (at most 200 entries)
//   execute     {"kind":"execute","nonce":N,"version":1}
//   cancel      {"kind":"cancel","nonce":N,"version":1}
//
// Replies, worker to desktop:
//   started     {"kind":"started","nonce":N,"version":1}
//   executing   {"kind":"executing","nonce":N,"version":1}
//   resultPage  {"kind":"resultPage","nonce":N,"page":{"allocations":[..],"pendingIds":[..],
//                "residuals":{..}},"pageCount":C,"pageIndex":I,"version":1}
//   completed   {"kind":"completed","metadata":{"pageCount":C,"resultCommitment":H,
//                "revision":R,"runId":ID},"nonce":N,"version":1}
//   failed      {"code":CODE,"kind":"failed","nonce":N,"version":1}

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/worker/protocol/codes.hpp"
#include "ledgrove/worker/protocol/streams.hpp"

namespace ledgrove::worker {

inline constexpr std::uint64_t kProtocolVersion = 1;

// --- limits -------------------------------------------------------------------------------
// kMaxLineBytes (streams.hpp): a request or reply line, line feed included.
inline constexpr std::uint64_t kMaxRequestFrames = 256;      // counted frames ("cancel" is not counted)
inline constexpr std::uint64_t kMaxRequestBytes = 4194304;   // counted request lines, line feeds included
inline constexpr std::size_t kMaxEntriesPerFrame = 200;
inline constexpr std::size_t kMaxSessionEntries = 10000;
inline constexpr std::size_t kMinNonceLength = 16;
inline constexpr std::size_t kMaxNonceLength = 64;
// The longest reply JSON text the worker writes, line feed not counted. A longer reply is
// refused whole.
inline constexpr std::size_t kMaxReplyBytes = 65536;
// What the desktop side takes of a result: pages, and the compact JSON bytes of their "page"
// objects, counted as they arrive.
inline constexpr std::uint64_t kMaxResultPages = 40000;
inline constexpr std::uint64_t kMaxResultPageBytes = 67108864;

// --- kinds --------------------------------------------------------------------------------
enum class RequestKind : std::uint8_t { Start, Entries, Execute, Cancel };
enum class ReplyFrameKind : std::uint8_t { Started, Executing, ResultPage, Completed, Failed };

// "start", "entries", ... and "started", "resultPage", ...: the "kind" member's text.
[[nodiscard]] std::string_view to_text(RequestKind kind) noexcept;
[[nodiscard]] std::string_view to_text(ReplyFrameKind kind) noexcept;
// Exact, case-sensitive recognition of a "kind" text.
[[nodiscard]] std::optional<RequestKind> request_kind_from_text(std::string_view text) noexcept;
[[nodiscard]] std::optional<ReplyFrameKind> reply_kind_from_text(std::string_view text) noexcept;

// --- request frames (the desktop side writes them) ----------------------------------------
[[nodiscard]] contracts::json::Value start_frame(std::string_view nonce, const contracts::RunManifest& manifest);
[[nodiscard]] contracts::json::Value entries_frame(std::string_view nonce, std::span<const contracts::Entry> entries);
[[nodiscard]] contracts::json::Value execute_frame(std::string_view nonce);
[[nodiscard]] contracts::json::Value cancel_frame(std::string_view nonce);

enum class EncodeFailure : std::uint8_t {
  LineTooLong,  // the JSON text is kMaxLineBytes or longer, so its line would not fit
};

// The frame's compact JSON and one line feed; LineTooLong when the line would be longer than
// kMaxLineBytes.
[[nodiscard]] std::expected<std::string, EncodeFailure> encode_frame_line(const contracts::json::Value& frame);

// The "entries" lines that carry `entries` in their order: consecutive runs of at most
// kMaxEntriesPerFrame entries, each run cut short where one more entry would make its line
// longer than kMaxLineBytes. No line for no entries; LineTooLong when one entry alone does not
// fit a line.
[[nodiscard]] std::expected<std::vector<std::string>, EncodeFailure> encode_entries_lines(
    std::string_view nonce, std::span<const contracts::Entry> entries);

// The request side's budget: counted frames and their bytes. A refused line is not counted.
class RequestBudget {
 public:
  // Counts one line (line feed included); false when it would be frame number
  // kMaxRequestFrames + 1 or take the bytes beyond kMaxRequestBytes.
  [[nodiscard]] bool count(std::size_t line_bytes) noexcept;
  [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }
  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
};

// --- reply frames (the worker writes them) ------------------------------------------------
[[nodiscard]] contracts::json::Value started_frame(std::string_view nonce);
[[nodiscard]] contracts::json::Value executing_frame(std::string_view nonce);
// `code` is one of Cancelled, EngineFailed and EngineDisconnected.
[[nodiscard]] contracts::json::Value failed_frame(std::string_view nonce, SessionCode code);
// `page` is the object with "allocations", "pendingIds" and "residuals".
[[nodiscard]] contracts::json::Value result_page_frame(std::string_view nonce, std::uint64_t page_index,
                                                       std::uint64_t page_count, contracts::json::Value page);
[[nodiscard]] contracts::json::Value completed_frame(std::string_view nonce, std::uint64_t page_count,
                                                     std::string_view result_commitment, std::uint64_t revision,
                                                     std::string_view run_id);

// Writes the frame's compact JSON and one line feed, then flushes. ResponseLimit (nothing
// written) when the JSON text is longer than kMaxReplyBytes; ResponseWriteFailed when the
// write or the flush fails.
[[nodiscard]] SessionStatus write_frame_line(OutputStream& output, const contracts::json::Value& frame);
// The same for a frame's JSON text written already; the line feed is appended to `text`.
[[nodiscard]] SessionStatus write_frame_text(OutputStream& output, std::string& text);

}  // namespace ledgrove::worker
