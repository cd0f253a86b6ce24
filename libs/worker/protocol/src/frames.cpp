/*
 * Builds the JSON frames that the two ends of a worker session exchange and turns them into
 * compact text, one frame to a line. Each builder starts from the same kind, nonce and version,
 * adds the members of its own kind and returns a value, with nothing written yet. Requests are
 * then encoded into strings, with size errors reported as EncodeFailure, while replies are written
 * and flushed to an output stream, with errors reported as SessionCode. The order in which frames
 * may follow each other is not checked here. Only the request budget carries totals from one call
 * to the next.
 */
#include "ledgrove/worker/protocol/frames.hpp"

#include <array>
#include <string>
#include <utility>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"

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

// An entry's position is the numeric value of its RequestKind, used in both directions: "entries"
// at index 1 is read back as static_cast<RequestKind>(1). Changing the order here or in the enum
// alone would silently swap kinds.
constexpr std::array<std::string_view, 4> kRequestKinds = {"start", "entries", "execute", "cancel"};
// Tied to ReplyFrameKind by position in the same way, so a new kind needs its text at the matching
// index.
constexpr std::array<std::string_view, 5> kReplyKinds = {"started", "executing", "resultPage", "completed", "failed"};

std::string compact(const json::Value& frame) {
  std::string text;
  text.reserve(kInitialFrameRoom);
  json::write_json(text, frame);
  return text;
}

}  // namespace

std::string_view to_text(RequestKind kind) noexcept { return kRequestKinds[static_cast<std::size_t>(kind)]; }

std::string_view to_text(ReplyFrameKind kind) noexcept { return kReplyKinds[static_cast<std::size_t>(kind)]; }

// The comparison is exact, case included, and unknown or empty text gives nullopt.
std::optional<RequestKind> request_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
    if (kRequestKinds[i] == text) return static_cast<RequestKind>(i);
  }
  return std::nullopt;
}

std::optional<ReplyFrameKind> reply_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kReplyKinds.size(); ++i) {
    if (kReplyKinds[i] == text) return static_cast<ReplyFrameKind>(i);
  }
  return std::nullopt;
}

// --- requests -------------------------------------------------------------------------------

json::Value start_frame(std::string_view nonce, const contracts::RunManifest& manifest) {
  json::Object frame = frame_base(to_text(RequestKind::Start), nonce);
  frame.emplace("manifest", contracts::manifest_to_value(manifest));
  return json::Value(std::move(frame));
}

json::Value entries_frame(std::string_view nonce, std::span<const contracts::Entry> entries) {
  json::Array elements;
  elements.reserve(entries.size());
  for (const contracts::Entry& entry : entries) elements.push_back(contracts::entry_to_value(entry));
  json::Object frame = frame_base(to_text(RequestKind::Entries), nonce);
  frame.emplace("entries", json::Value(std::move(elements)));
  return json::Value(std::move(frame));
}

json::Value execute_frame(std::string_view nonce) { return json::Value(frame_base(to_text(RequestKind::Execute), nonce)); }

json::Value cancel_frame(std::string_view nonce) { return json::Value(frame_base(to_text(RequestKind::Cancel), nonce)); }

// The limit includes the line feed: a text of kMaxLineBytes - 1 bytes passes and becomes a line of
// exactly kMaxLineBytes.
std::expected<std::string, EncodeFailure> encode_frame_line(const json::Value& frame) {
  std::string line = compact(frame);
  if (line.size() >= kMaxLineBytes) return std::unexpected(EncodeFailure::LineTooLong);
  line.push_back('\n');
  return line;
}

// Fills each line with as many entries as fit, in their given order, before starting the next. An
// empty span gives no lines at all, and one entry too long for a line of its own fails the whole
// call.
std::expected<std::vector<std::string>, EncodeFailure> encode_entries_lines(std::string_view nonce,
                                                                            std::span<const contracts::Entry> entries) {
  // An "entries" line is the empty frame's line with the entries' texts inside its brackets,
  // joined by commas, so its length is known before it is written.
  const std::size_t empty_line = compact(entries_frame(nonce, {})).size() + 1;
  std::vector<std::string> lines;
  std::size_t first = 0;
  std::size_t line_bytes = empty_line;
  std::string entry_text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entry_text.clear();
    json::write_json(entry_text, contracts::entry_to_value(entries[i]));
    const std::size_t count = i - first;
    // Only the second and later entries of a line cost a comma. With an empty line of 100 bytes,
    // texts of 40 and 50 bytes bring it to 140 and then 191.
    const std::size_t grown = line_bytes + entry_text.size() + (count > 0 ? 1 : 0);
    // The line is closed before entry i, which then opens the next one. Without count > 0 on the
    // length test, an oversized first entry would send out a frame with no entries.
    if (count == kMaxEntriesPerFrame || (count > 0 && grown > kMaxLineBytes)) {
      LEDGROVE_TRY_ASSIGN(std::string line, encode_frame_line(entries_frame(nonce, entries.subspan(first, count))));
      lines.push_back(std::move(line));
      first = i;
      line_bytes = empty_line + entry_text.size();
    } else {
      line_bytes = grown;
    }
    // Only an entry alone on its line can get here over the limit, as a shared line was closed
    // above before it grew too long.
    if (line_bytes > kMaxLineBytes) return std::unexpected(EncodeFailure::LineTooLong);
  }
  // The loop closes a line only when a further entry arrives, so the last one is still open here.
  if (first < entries.size()) {
    LEDGROVE_TRY_ASSIGN(std::string line, encode_frame_line(entries_frame(nonce, entries.subspan(first))));
    lines.push_back(std::move(line));
  }
  return lines;
}

// A refused line leaves both totals as they were.
bool RequestBudget::count(std::size_t line_bytes) noexcept {
  if (frames_ >= kMaxRequestFrames) return false;
  // Comparing with the room left avoids the overflow that bytes_ + line_bytes could have. With 10
  // bytes left, a line of 10 is counted and one of 11 is refused.
  if (line_bytes > kMaxRequestBytes - bytes_) return false;
  frames_ += 1;
  bytes_ += line_bytes;
  return true;
}

// --- replies --------------------------------------------------------------------------------

json::Value started_frame(std::string_view nonce) { return json::Value(frame_base(to_text(ReplyFrameKind::Started), nonce)); }

json::Value executing_frame(std::string_view nonce) { return json::Value(frame_base(to_text(ReplyFrameKind::Executing), nonce)); }

json::Value failed_frame(std::string_view nonce, SessionCode code) {
  json::Object frame = frame_base(to_text(ReplyFrameKind::Failed), nonce);
  frame.emplace("code", json::Value(to_text(code)));
  return json::Value(std::move(frame));
}

json::Value result_page_frame(std::string_view nonce, std::uint64_t page_index, std::uint64_t page_count,
                              json::Value page) {
  json::Object frame = frame_base(to_text(ReplyFrameKind::ResultPage), nonce);
  frame.emplace("page", std::move(page));
  frame.emplace("pageCount", json::Value::unsigned_integer(page_count));
  frame.emplace("pageIndex", json::Value::unsigned_integer(page_index));
  return json::Value(std::move(frame));
}

json::Value completed_frame(std::string_view nonce, std::uint64_t page_count, std::string_view result_commitment,
                            std::uint64_t revision, std::string_view run_id) {
  json::Object metadata;
  metadata.emplace("pageCount", json::Value::unsigned_integer(page_count));
  metadata.emplace("resultCommitment", json::Value(result_commitment));
  metadata.emplace("revision", json::Value::unsigned_integer(revision));
  metadata.emplace("runId", json::Value(run_id));
  json::Object frame = frame_base(to_text(ReplyFrameKind::Completed), nonce);
  frame.emplace("metadata", json::Value(std::move(metadata)));
  return json::Value(std::move(frame));
}

SessionStatus write_frame_line(OutputStream& output, const json::Value& frame) {
  std::string text = compact(frame);
  return write_frame_text(output, text);
}

// Appends the line feed to the caller's own string, so the same string must not be passed twice. A
// text over the limit is refused before anything is written or changed.
SessionStatus write_frame_text(OutputStream& output, std::string& text) {
  if (text.size() > kMaxReplyBytes) return std::unexpected(SessionCode::ResponseLimit);
  // One write for the text and its line feed: the reader never sees a frame without its end.
  text.push_back('\n');
  if (!output.write(text) || !output.flush()) return std::unexpected(SessionCode::ResponseWriteFailed);
  return {};
}

}  // namespace ledgrove::worker
