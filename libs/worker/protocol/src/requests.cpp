// The checks of one request frame. The order of the checks decides which code a frame with
// several faults gets, so each step below runs only once every step before it passed.

#include <algorithm>
#include <iterator>
#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "ledgrove/worker/protocol/requests.hpp"

namespace ledgrove::worker {

namespace json = contracts::json;

namespace {

FrameOutcome refused(SessionCode code) {
  FrameOutcome outcome;
  outcome.kind = OutcomeKind::Refused;
  outcome.code = code;
  return outcome;
}

FrameOutcome reply(ReplyKind kind, json::Value frame) {
  FrameOutcome outcome;
  outcome.kind = OutcomeKind::Reply;
  outcome.reply_kind = kind;
  outcome.reply = std::move(frame);
  return outcome;
}

FrameOutcome no_reply() {
  FrameOutcome outcome;
  outcome.kind = OutcomeKind::NoReply;
  return outcome;
}

// Whether a line past the spent budget is the one stop request still taken: a strict JSON
// object of version 1 whose kind is "cancel". Its other members are checked as for any cancel.
bool is_late_cancel(const std::expected<json::Value, json::ReadError>& parsed) {
  if (!parsed) return false;
  const json::Value* version = parsed->find("version");
  const json::Value* kind = parsed->find("kind");
  if (version == nullptr || kind == nullptr) return false;
  const std::uint64_t* number = version->if_unsigned();
  const std::string* text = kind->if_string();
  return number != nullptr && *number == kProtocolVersion && text != nullptr && *text == "cancel";
}

FrameOutcome parse_start(SessionState& state, json::Object& frame) {
  if (state.nonce || !state.entries.empty()) return refused(SessionCode::InvalidOrder);
  if (auto keys = check_frame_keys(frame, {"version", "kind", "nonce", "manifest"}); !keys) return refused(keys.error());
  const std::string* nonce = frame.find("nonce")->second.if_string();
  if (nonce == nullptr || !is_valid_nonce(*nonce)) return refused(SessionCode::InvalidNonce);
  auto manifest = contracts::parse_run_manifest(std::move(frame.find("manifest")->second));
  if (!manifest) return refused(SessionCode::InvalidManifest);
  state.manifest = std::move(*manifest);
  state.nonce = *nonce;
  return reply(ReplyKind::Started, started_frame(*state.nonce));
}

FrameOutcome parse_entries(SessionState& state, json::Object& frame) {
  if (state.executing) return refused(SessionCode::InvalidOrder);
  if (auto nonce = check_frame_nonce(state, frame); !nonce) return refused(nonce.error());
  if (auto keys = check_frame_keys(frame, {"version", "kind", "nonce", "entries"}); !keys) return refused(keys.error());
  json::Array* elements = frame.find("entries")->second.if_array();
  if (elements == nullptr) return refused(SessionCode::InvalidEntries);
  if (elements->size() > kMaxEntriesPerFrame || state.entries.size() + elements->size() > kMaxSessionEntries) {
    return refused(SessionCode::Limit);
  }
  std::vector<contracts::Entry> accepted;
  accepted.reserve(elements->size());
  for (json::Value& element : *elements) {
    auto entry = validate_frame_entry(std::move(element));
    if (!entry) return refused(entry.error());  // none of this frame's entries is kept
    accepted.push_back(std::move(*entry));
  }
  std::move(accepted.begin(), accepted.end(), std::back_inserter(state.entries));
  return no_reply();
}

FrameOutcome parse_execute(SessionState& state, const json::Object& frame) {
  if (state.executing) return refused(SessionCode::InvalidOrder);
  if (auto nonce = check_frame_nonce(state, frame); !nonce) return refused(nonce.error());
  if (auto keys = check_frame_keys(frame, {"version", "kind", "nonce"}); !keys) return refused(keys.error());
  state.executing = true;
  return reply(ReplyKind::Executing, executing_frame(*state.nonce));
}

FrameOutcome parse_cancel(SessionState& state, const json::Object& frame) {
  if (auto nonce = check_frame_nonce(state, frame); !nonce) return refused(nonce.error());
  if (auto keys = check_frame_keys(frame, {"version", "kind", "nonce"}); !keys) return refused(keys.error());
  return reply(ReplyKind::Cancelled, failed_frame(*state.nonce, SessionCode::Cancelled));
}

}  // namespace

bool is_valid_nonce(std::string_view text) noexcept {
  if (text.size() < kMinNonceLength || text.size() > kMaxNonceLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

SessionStatus check_frame_keys(const json::Object& frame, std::initializer_list<std::string_view> names) {
  // Names are unique within an object, so equal counts and every name present is set equality.
  if (frame.size() != names.size()) return std::unexpected(SessionCode::InvalidFrame);
  for (std::string_view name : names) {
    if (!frame.contains(name)) return std::unexpected(SessionCode::InvalidFrame);
  }
  return {};
}

SessionStatus check_frame_nonce(const SessionState& state, const json::Object& frame) {
  const auto member = frame.find("nonce");
  if (member == frame.end() || !member->second.is_string()) return std::unexpected(SessionCode::InvalidNonce);
  if (!state.nonce || *member->second.if_string() != *state.nonce) return std::unexpected(SessionCode::NonceMismatch);
  return {};
}

std::expected<contracts::Entry, SessionCode> validate_frame_entry(json::Value&& element) {
  auto entry = contracts::parse_entry(std::move(element));
  if (!entry) return std::unexpected(SessionCode::InvalidEntry);
  return std::move(*entry);
}

FrameOutcome parse_frame(SessionState& state, std::string_view line) {
  if (line.size() <= kMaxLineBytes && state.frames < kMaxRequestFrames &&
      state.bytes + line.size() <= kMaxRequestBytes && state.nonce && !state.executing) {
    // The frames the desktop writes are taken straight from their text; anything else, and any
    // frame this reading would not accept as it is, goes through the value tree below.
    if (auto entries = read_plain_entries_frame(line, *state.nonce);
        entries && state.entries.size() + entries->size() <= kMaxSessionEntries) {
      state.frames += 1;
      state.bytes += line.size();
      // Room for the most a session may hold, taken once: growing by doubling would move every
      // entry about twice and touch about twice the fresh memory the entries need.
      if (state.entries.capacity() < kMaxSessionEntries) state.entries.reserve(kMaxSessionEntries);
      std::move(entries->begin(), entries->end(), std::back_inserter(state.entries));
      return no_reply();
    }
  }
  return parse_frame_tree(state, line);
}

FrameOutcome parse_frame_tree(SessionState& state, std::string_view line) {
  // Counted before any check: a refused line still used up its share of the budget.
  const std::uint64_t frames_before = state.frames;
  state.frames += 1;
  state.bytes += line.size();
  if (line.size() > kMaxLineBytes) return refused(SessionCode::Limit);
  const bool over_budget = frames_before >= kMaxRequestFrames || state.bytes > kMaxRequestBytes;

  auto parsed = json::read_strict_json(line);
  if (over_budget) {
    if (state.late_cancel_taken || !is_late_cancel(parsed)) return refused(SessionCode::Limit);
    state.late_cancel_taken = true;
  }
  if (!parsed) return refused(SessionCode::InvalidFrame);
  json::Object* frame = parsed->if_object();
  if (frame == nullptr || frame->empty()) return refused(SessionCode::InvalidFrame);

  const auto version = frame->find("version");
  if (version == frame->end()) return refused(SessionCode::InvalidFrame);
  const std::uint64_t* version_number = version->second.if_unsigned();
  if (version_number == nullptr) return refused(SessionCode::InvalidFrame);
  if (*version_number != kProtocolVersion) return refused(SessionCode::UnsupportedProtocol);

  const auto kind_member = frame->find("kind");
  if (kind_member == frame->end() || !kind_member->second.is_string()) return refused(SessionCode::InvalidFrame);
  const std::string kind = *kind_member->second.if_string();

  if (kind == "start") return parse_start(state, *frame);
  if (kind == "entries") return parse_entries(state, *frame);
  if (kind == "execute") return parse_execute(state, *frame);
  if (kind == "cancel") return parse_cancel(state, *frame);
  return refused(SessionCode::InvalidOrder);
}

}  // namespace ledgrove::worker
