#pragma once
// The reply frames a session writes and the line writer that puts one on the output.
//
// Every reply is one compact JSON object on one line. Objects are value trees, which iterate
// their members in byte order of the names, so every frame (and every allocation inside a page)
// comes out with its members sorted, as the reading side expects:
//
//   started     {"kind":"started","nonce":N,"version":1}
//   executing   {"kind":"executing","nonce":N,"version":1}
//   resultPage  {"kind":"resultPage","nonce":N,"page":{"allocations":[..],"pendingIds":[..],
//                "residuals":{..}},"pageCount":C,"pageIndex":I,"version":1}
//   completed   {"kind":"completed","metadata":{"pageCount":C,"resultCommitment":H,
//                "revision":R,"runId":ID},"nonce":N,"version":1}
//   failed      {"code":CODE,"kind":"failed","nonce":N,"version":1}

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/worker/codes.hpp"
#include "ledgrove/worker/streams.hpp"

namespace ledgrove::worker {

// The longest reply JSON text, line feed not counted. A longer reply is refused whole.
inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr std::uint64_t kProtocolVersion = 1;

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

}  // namespace ledgrove::worker
