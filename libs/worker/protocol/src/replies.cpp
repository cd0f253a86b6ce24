// The desktop side's checks of reply lines. Each step runs only once every step before it
// passed, so a line with several faults fails at the first, and every failure ends the session.

#include "ledgrove/worker/protocol/replies.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "ledgrove/worker/protocol/commitment.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/shapes.hpp"

namespace ledgrove::worker {

namespace json = contracts::json;

namespace {

// The one code that a failed frame may carry to be accepted by apply_control_reply.
constexpr std::string_view kCancelledCode = "CANCELLED";

ReplyStatus violation() { return std::unexpected(ReplyFailure::ProtocolViolation); }

// The listed names must themselves be distinct. Once this returns true, callers look up the listed
// members and dereference the result without testing for null.
bool has_exact_keys(const json::Object& object, std::initializer_list<std::string_view> names) {
  // Names are unique within an object, so equal counts and every name present is set equality.
  if (object.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

// The pointer leads into the object itself, so it must not be used after the member is removed or
// the object destroyed.
const json::Value* member(const json::Object& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

json::Value* member(json::Object& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

// A missing member and one that is not an unsigned integer both give null, so callers need a
// single test.
const std::uint64_t* unsigned_member(const json::Object& object, std::string_view name) {
  const json::Value* value = member(object, name);
  return value == nullptr ? nullptr : value->if_unsigned();
}

// The order of a session: started once, executing once after it, then pages and completion while
// executing. A failed frame may come at any point after started, so a session that has started but
// is not executing takes only executing or failed.
bool allowed_now(ReplyFrameKind kind, const WorkerReplyState& state) {
  switch (kind) {
    case ReplyFrameKind::Started: return !state.started && !state.executing;
    case ReplyFrameKind::Executing: return state.started && !state.executing;
    case ReplyFrameKind::Failed: return state.started;
    case ReplyFrameKind::ResultPage:
    case ReplyFrameKind::Completed: return state.executing;
  }
  return false;
}

// The result object the contract reader takes, from its parts.
json::Value result_object(json::Value run_id, json::Array allocations, json::Array pending_ids, json::Object residuals,
                          json::Value revision) {
  json::Object result;
  result.emplace("allocations", json::Value(std::move(allocations)));
  result.emplace("pendingIds", json::Value(std::move(pending_ids)));
  result.emplace("residuals", json::Value(std::move(residuals)));
  result.emplace("revision", std::move(revision));
  result.emplace("runId", std::move(run_id));
  return json::Value(std::move(result));
}

}  // namespace

// Indexed by the enum's numeric value, so the order of the texts must follow that of ReplyFailure.
std::string_view to_text(ReplyFailure failure) noexcept {
  constexpr std::array<std::string_view, 5> kTexts = {"protocol-violation", "result-too-large", "worker-exit-failed",
                                                      "cancelled", "output-ended"};
  return kTexts[static_cast<std::size_t>(failure)];
}

// Checks what all kinds share and only reads the state. Extra members pass here, and the exact set
// of keys is left to the function that handles the kind.
ReplyResult<CheckedReply> check_reply_envelope(std::string_view line, const WorkerReplyState& state) {
  auto parsed = json::parse_strict_reply(line);
  if (!parsed) return std::unexpected(ReplyFailure::ProtocolViolation);
  json::Object* frame = parsed->if_object();
  if (frame == nullptr) return std::unexpected(ReplyFailure::ProtocolViolation);
  const std::uint64_t* version = unsigned_member(*frame, "version");
  if (version == nullptr || *version != kProtocolVersion) return std::unexpected(ReplyFailure::ProtocolViolation);
  const json::Value* nonce = member(*frame, "nonce");
  if (nonce == nullptr || nonce->if_string() == nullptr || *nonce->if_string() != state.nonce) {
    return std::unexpected(ReplyFailure::ProtocolViolation);
  }
  const json::Value* kind_value = member(*frame, "kind");
  if (kind_value == nullptr || kind_value->if_string() == nullptr) return std::unexpected(ReplyFailure::ProtocolViolation);
  const std::optional<ReplyFrameKind> kind = reply_kind_from_text(*kind_value->if_string());
  // An unknown kind stops the test before *kind is read, and a known one that comes out of turn is
  // refused the same way.
  if (!kind || !allowed_now(*kind, state)) return std::unexpected(ReplyFailure::ProtocolViolation);
  return CheckedReply{*kind, std::move(*frame)};
}

// Each flag is set only after its frame has passed its checks, so a refused frame leaves the state
// unchanged. The flags set here are what allowed_now consults for the next line.
ReplyStatus apply_control_reply(ReplyFrameKind kind, const json::Object& frame, WorkerReplyState& state) {
  switch (kind) {
    case ReplyFrameKind::Started:
      if (!has_exact_keys(frame, {"version", "kind", "nonce"})) return violation();
      state.started = true;
      return {};
    case ReplyFrameKind::Executing:
      if (!has_exact_keys(frame, {"version", "kind", "nonce"})) return violation();
      state.executing = true;
      return {};
    case ReplyFrameKind::Failed: {
      if (!has_exact_keys(frame, {"version", "kind", "nonce", "code"})) return violation();
      // The worker's own failure codes are not passed on: only the acknowledgement is taken.
      const std::string* code = member(frame, "code")->if_string();
      if (code == nullptr || *code != kCancelledCode) return violation();
      state.cancel_acknowledged = true;
      return {};
    }
    case ReplyFrameKind::ResultPage:
    case ReplyFrameKind::Completed: break;
  }
  return violation();
}

// Checks numbering, shape, content and size in that order and touches the state only at the end,
// so a refused page leaves no trace in it.
ReplyStatus parse_result_page_frame(WorkerReplyState& state, json::Object&& frame) {
  if (!has_exact_keys(frame, {"version", "kind", "nonce", "pageIndex", "pageCount", "page"})) return violation();
  const std::uint64_t* index = unsigned_member(frame, "pageIndex");
  // Pages must come in order, without gaps or repeats: with two pages held, only pageIndex 2 is
  // taken.
  if (index == nullptr || *index != state.pages.size()) return violation();
  const std::uint64_t* count = unsigned_member(frame, "pageCount");
  if (count == nullptr || *count < 1 || *count > kMaxResultPages) return violation();
  // The first accepted page fixes the count, and later pages must repeat it.
  if (state.page_count && *state.page_count != *count) return violation();
  // A page past the announced count is refused as it comes, so no more than kMaxResultPages
  // pages are ever held.
  if (*index >= *count) return violation();

  json::Value& page = frame.find("page")->second;
  json::Object* page_object = page.if_object();
  if (page_object == nullptr || !has_exact_keys(*page_object, {"allocations", "pendingIds", "residuals"})) {
    return violation();
  }
  const json::Array* allocations = page_object->find("allocations")->second.if_array();
  const json::Array* pending_ids = page_object->find("pendingIds")->second.if_array();
  const json::Object* residuals = page_object->find("residuals")->second.if_object();
  if (allocations == nullptr || pending_ids == nullptr || residuals == nullptr) return violation();
  // A page carries exactly one item, whichever of the three members holds it: one allocation plus
  // one pending id makes 2 and is refused. Zero items are allowed only on page 0 of 1, which is
  // how an empty result is sent.
  const std::size_t items = allocations->size() + pending_ids->size() + residuals->size();
  const bool empty_result_page = *index == 0 && *count == 1 && items == 0;
  if (items != 1 && !empty_result_page) return violation();

  // The item is checked on arrival, as a one-item result of the session's run.
  const json::Value candidate =
      result_object(json::Value(state.run_id), *allocations, *pending_ids, *residuals, json::Value::unsigned_integer(0));
  if (!contracts::parse_reconciliation_result(json::Value(candidate))) return violation();

  // The size counted is that of the page written back as compact JSON, without the frame's other
  // members.
  std::string text;
  json::write_json(text, page);
  // page_bytes grows only after this test, so the subtraction does not wrap. With 100 bytes left,
  // a page of 100 is taken and one of 101 gives ResultTooLarge.
  if (text.size() > kMaxResultPageBytes - state.page_bytes) return std::unexpected(ReplyFailure::ResultTooLarge);
  state.page_bytes += text.size();
  state.page_count = *count;
  // Moves the page out of the frame, so the pointers into it taken above must not be used from
  // here on.
  state.pages.push_back(std::move(page));
  return {};
}

// Accepts completion only when the count matches both the announced one and the pages held.
// Without a page there is no announced count, so even an empty result needs its single page first.
// The revision and commitment are not examined until assembly.
ReplyStatus parse_result_metadata(WorkerReplyState& state, const json::Object& frame) {
  if (!has_exact_keys(frame, {"version", "kind", "nonce", "metadata"})) return violation();
  const json::Object* metadata = frame.find("metadata")->second.if_object();
  if (metadata == nullptr || !has_exact_keys(*metadata, {"runId", "revision", "resultCommitment", "pageCount"})) {
    return violation();
  }
  const std::uint64_t* count = unsigned_member(*metadata, "pageCount");
  if (count == nullptr || !state.page_count || *count != *state.page_count || *count != state.pages.size()) {
    return violation();
  }
  const std::string* run_id = member(*metadata, "runId")->if_string();
  if (run_id == nullptr || *run_id != state.run_id) return violation();
  state.metadata = json::Value(*metadata);
  return {};
}

// Consumes the state once the worker has exited. The order of the first three tests decides which
// failure is reported: a non-zero exit hides a cancellation, and an acknowledged cancellation
// hides missing metadata.
ReplyResult<CommittedResult> assemble_committed_worker_result(WorkerReplyState&& state, bool exit_status_zero) {
  if (!exit_status_zero) return std::unexpected(ReplyFailure::WorkerExitFailed);
  if (state.cancel_acknowledged) return std::unexpected(ReplyFailure::Cancelled);
  if (!state.metadata) return std::unexpected(ReplyFailure::OutputEnded);
  json::Object* metadata = state.metadata->if_object();
  if (metadata == nullptr) return std::unexpected(ReplyFailure::ProtocolViolation);

  json::Array allocations;
  json::Array pending_ids;
  json::Object residuals;
  // Pages were stored in index order, so joining them in turn keeps the worker's order of
  // allocations and pending ids.
  for (json::Value& page : state.pages) {
    json::Object* object = page.if_object();
    if (object == nullptr) return std::unexpected(ReplyFailure::ProtocolViolation);
    json::Value* page_allocations = member(*object, "allocations");
    json::Value* page_pending = member(*object, "pendingIds");
    json::Value* page_residuals = member(*object, "residuals");
    if (page_allocations == nullptr || page_pending == nullptr || page_residuals == nullptr ||
        !page_allocations->is_array() || !page_pending->is_array() || !page_residuals->is_object()) {
      return std::unexpected(ReplyFailure::ProtocolViolation);
    }
    for (json::Value& allocation : *page_allocations->if_array()) allocations.push_back(std::move(allocation));
    for (json::Value& id : *page_pending->if_array()) pending_ids.push_back(std::move(id));
    for (auto& [name, cents] : *page_residuals->if_object()) {
      // The same entry's residual on two pages would be lost to the map: refused instead.
      if (!residuals.emplace(name, std::move(cents)).second) return std::unexpected(ReplyFailure::ProtocolViolation);
    }
  }

  json::Value* run_id = member(*metadata, "runId");
  json::Value* revision = member(*metadata, "revision");
  const json::Value* announced_value = member(*metadata, "resultCommitment");
  if (run_id == nullptr || revision == nullptr || announced_value == nullptr) {
    return std::unexpected(ReplyFailure::ProtocolViolation);
  }
  // Points into the metadata, which stays alive to the end. Only the run id and revision are moved
  // out of it below, so the text is still intact when it is compared.
  const std::string* announced = announced_value->if_string();
  json::Value whole = result_object(std::move(*run_id), std::move(allocations), std::move(pending_ids),
                                    std::move(residuals), std::move(*revision));
  // The pages were checked one at a time and with revision 0, so this is the first check of all
  // the items together and of the real revision.
  auto result = contracts::parse_reconciliation_result(std::move(whole));
  if (!result) return std::unexpected(ReplyFailure::ProtocolViolation);
  auto committed = CommittedResult::of(std::move(*result));
  // The announced commitment must equal that of the result rebuilt from the pages. A commitment
  // that is not a string is also refused here, having been let through with the metadata.
  if (!committed || announced == nullptr || *announced != committed->commitment()) {
    return std::unexpected(ReplyFailure::ProtocolViolation);
  }
  return std::move(*committed);
}

// Passes the same checks and fails in the same ways as the committed form, but hands back the
// result without its commitment.
ReplyResult<contracts::ReconciliationResult> assemble_worker_result(WorkerReplyState&& state, bool exit_status_zero) {
  auto committed = assemble_committed_worker_result(std::move(state), exit_status_zero);
  if (!committed) return std::unexpected(committed.error());
  return committed->result();
}

// Takes one line at a time, in order of arrival, since each accepted line changes what the next
// may be. The result is assembled from the same state afterwards.
ReplyStatus apply_reply_line(std::string_view line, WorkerReplyState& state) {
  LEDGROVE_TRY_ASSIGN(CheckedReply reply, check_reply_envelope(line, state));
  switch (reply.kind) {
    // The frame is handed over because its page is kept in the state, while the other kinds only
    // read theirs.
    case ReplyFrameKind::ResultPage: return parse_result_page_frame(state, std::move(reply.frame));
    case ReplyFrameKind::Completed: return parse_result_metadata(state, reply.frame);
    case ReplyFrameKind::Started:
    case ReplyFrameKind::Executing:
    case ReplyFrameKind::Failed: return apply_control_reply(reply.kind, reply.frame, state);
  }
  return violation();
}

}  // namespace ledgrove::worker
