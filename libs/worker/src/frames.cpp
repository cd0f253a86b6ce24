/*
 * Builds each reply frame as a JSON value tree and writes such a tree as one line of output. The
 * builders start from the same base members and add their own, doing no I/O; write_frame_line then
 * serialises, checks the size, writes and flushes.
 */
#include "ledgrove/worker/frames.hpp"

#include <string>
#include <utility>

#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::worker {

namespace json = contracts::json;

namespace {

constexpr std::size_t kInitialFrameRoom = 128;

json::Object frame_base(std::string_view kind, std::string_view nonce) {
  json::Object frame;
  frame.emplace("kind", json::Value(kind));
  frame.emplace("nonce", json::Value(nonce));
  frame.emplace("version", json::Value::unsigned_integer(kProtocolVersion));
  return frame;
}

}  // namespace

json::Value started_frame(std::string_view nonce) { return json::Value(frame_base("started", nonce)); }

json::Value executing_frame(std::string_view nonce) { return json::Value(frame_base("executing", nonce)); }

json::Value failed_frame(std::string_view nonce, SessionCode code) {
  json::Object frame = frame_base("failed", nonce);
  frame.emplace("code", json::Value(to_text(code)));
  return json::Value(std::move(frame));
}

// ResultPageWriter in engine_job.cpp spells out these same members by hand, so a change here must
// be made there too or the two paths stop matching byte for byte. Indexes start at 0: three pages
// carry pageIndex 0, 1, 2 with pageCount 3.
json::Value result_page_frame(std::string_view nonce, std::uint64_t page_index, std::uint64_t page_count,
                              json::Value page) {
  json::Object frame = frame_base("resultPage", nonce);
  frame.emplace("page", std::move(page));
  frame.emplace("pageCount", json::Value::unsigned_integer(page_count));
  frame.emplace("pageIndex", json::Value::unsigned_integer(page_index));
  return json::Value(std::move(frame));
}

// An empty result still has one empty page, so its callers pass 1 here, not 0.
json::Value completed_frame(std::string_view nonce, std::uint64_t page_count, std::string_view result_commitment,
                            std::uint64_t revision, std::string_view run_id) {
  json::Object metadata;
  metadata.emplace("pageCount", json::Value::unsigned_integer(page_count));
  metadata.emplace("resultCommitment", json::Value(result_commitment));
  metadata.emplace("revision", json::Value::unsigned_integer(revision));
  metadata.emplace("runId", json::Value(run_id));
  json::Object frame = frame_base("completed", nonce);
  frame.emplace("metadata", json::Value(std::move(metadata)));
  return json::Value(std::move(frame));
}

SessionStatus write_frame_line(OutputStream& output, const json::Value& frame) {
  std::string text;
  text.reserve(kInitialFrameRoom);
  json::write_json(text, frame);
  // Checked before any output, so an oversized frame leaves the stream untouched. The line feed is
  // not counted: text of exactly kMaxReplyBytes passes and goes out one byte longer.
  if (text.size() > kMaxReplyBytes) return std::unexpected(SessionCode::ResponseLimit);
  // One write for the text and its line feed: the reader never sees a frame without its end.
  text.push_back('\n');
  if (!output.write(text) || !output.flush()) return std::unexpected(SessionCode::ResponseWriteFailed);
  return {};
}

}  // namespace ledgrove::worker
