/*
 * Reads review decisions and queries from parsed JSON and writes the review replies as JSON text.
 * Reading happens in two steps: the rule tables check the shape of a request, and review_action_of
 * then checks its id and action word. The writers append to one output string in the order of
 * their calls, so that order is the member order of the reply. Nested objects and lists write into
 * the same string, so an inner one has to be finished before the outer one goes on.
 */
#include "ledgrove/desktop/wire/review.hpp"

#include <span>

#include "compact.hpp"

namespace ledgrove::desktop::wire {
namespace {

// Indexed by the numeric value of SuggestionStatus, so the order here must follow the enum's.
constexpr std::string_view kSuggestionStatusTexts[] = {"pending", "accepted", "rejected"};

constexpr MemberRule<ReviewRequest> kRequestMembers[] = {
    {"action", Presence::Required, [](const json::Value& v, ReviewRequest& r) { return read_text(v, r.action); }},
    {"suggestionId", Presence::Required, [](const json::Value& v, ReviewRequest& r) { return read_text(v, r.suggestion_id); }},
};
constexpr RecordRules<ReviewRequest> kRequestRules{"ReviewRequest", kRequestMembers};

// `search` may be missing in the object; the array form still needs both elements.
constexpr MemberRule<ReviewQueryRequest> kQueryMembers[] = {
    {"stage", Presence::Required, [](const json::Value& v, ReviewQueryRequest& r) { return read_text(v, r.stage); }},
    {"search", Presence::Defaulted, [](const json::Value& v, ReviewQueryRequest& r) { return read_optional_text(v, r.search); }},
};
constexpr RecordRules<ReviewQueryRequest> kQueryRules{"ReviewQueryRequest", kQueryMembers};

// Has the shape append_list calls for an element: the item first, then the string to append to.
// write_suggestion is used the same way for a page.
void write_residual_item(const ResidualPreviewItem& item, std::string& out) {
  compact::Object object(out);
  object.text("stage", contracts::spelling(item.stage));
  object.text("entryId", item.entry_id);
  object.text("cents", item.cents);
  object.finish();
}

void write_suggestion(const ReviewSuggestion& suggestion, std::string& out) {
  compact::Object object(out);
  object.text("suggestionId", suggestion.suggestion_id);
  object.text("stage", contracts::spelling(suggestion.stage));
  object.text_list("leftIds", suggestion.left_ids);
  object.text_list("rightIds", suggestion.right_ids);
  // Amounts are written as JSON texts, while the counts and revisions in this file are written as
  // integers.
  object.text("cents", suggestion.cents);
  compact::append_list(object.key("reasonCodes"), std::span<const contracts::ReasonCode>(suggestion.reason_codes),
                       [](contracts::ReasonCode code, std::string& o) { json::append_string(o, contracts::spelling(code)); });
  compact::append_list(object.key("residualPreview"), std::span<const ResidualPreviewItem>(suggestion.residual_preview),
                       write_residual_item);
  object.text("status", spelling(suggestion.status));
  object.text_list("references", suggestion.references);
  object.text_list("descriptions", suggestion.descriptions);
  object.finish();
}

}  // namespace

std::string_view spelling(SuggestionStatus status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  // A status outside the table is spelled as its first entry instead of reading past the end: with
  // three texts, the value 3 gives "pending".
  return index < std::size(kSuggestionStatusTexts) ? kSuggestionStatusTexts[index] : kSuggestionStatusTexts[0];
}

WireResult<ReviewRequest> read_review_request(const json::Value& decision) {
  return read_record_value(decision, kRequestRules);
}

WireResult<ReviewQueryRequest> read_review_query_request(const json::Value& query) {
  return read_record_value(query, kQueryRules);
}

WireResult<std::optional<ReviewQueryRequest>> read_review_query_argument(const json::Value* query) {
  // A null pointer and a JSON null both mean that no query was given, which is a success with an
  // empty optional. Anything else has to read as a complete record, so a caller must tell "no
  // query" from a failure.
  if (query == nullptr || query->is_null()) return std::optional<ReviewQueryRequest>();
  auto request = read_review_query_request(*query);
  if (!request) return std::unexpected(std::move(request).error());
  return std::optional<ReviewQueryRequest>(std::move(*request));
}

std::expected<ReviewAction, WireCode> review_action_of(const ReviewRequest& request) {
  // The length is counted in bytes, and an id of exactly kMaxSuggestionIdBytes passes. Whether the
  // id names an existing suggestion is not checked here.
  if (request.suggestion_id.empty() || request.suggestion_id.size() > kMaxSuggestionIdBytes) {
    return std::unexpected(WireCode::InvalidReviewRequest);
  }
  // The words must match exactly, so "Accept" is refused. It gets the same code as a bad id, and
  // the caller cannot tell the two apart.
  if (request.action == "accept") return ReviewAction::Accept;
  if (request.action == "reject") return ReviewAction::Reject;
  if (request.action == "undo") return ReviewAction::Undo;
  return std::unexpected(WireCode::InvalidReviewRequest);
}

std::string write_review_page(const ReviewPage& page) {
  std::string out;
  compact::Object object(out);
  compact::append_list(object.key("suggestions"), std::span<const ReviewSuggestion>(page.suggestions), write_suggestion);
  object.optional_text("nextCursor", page.next_cursor);
  {
    // Writes into the string that `object` is still building. It must be finished before
    // "revision" is added, or that member would land inside the summary.
    compact::Object summary(object.key("summary"));
    summary.unsigned_integer("total", page.summary.total);
    summary.unsigned_integer("pending", page.summary.pending);
    summary.text("pendingCents", page.summary.pending_cents);
    summary.finish();
  }
  object.unsigned_integer("revision", page.revision);
  object.finish();
  return out;
}

std::string write_review_revision(const ReviewApplied& applied) {
  std::string out;
  compact::Object object(out);
  object.text("runId", applied.run_id);
  object.unsigned_integer("revision", applied.revision);
  object.finish();
  return out;
}

std::string write_bulk_review_outcome(const BulkReviewOutcome& outcome) {
  std::string out;
  compact::Object object(out);
  // The `outcome` text tells the reader which members follow. A conflict carries the current
  // pending count but no run id or revision, while the accepted and interrupted outcomes share the
  // same members.
  if (const auto* accepted = std::get_if<BulkAccepted>(&outcome)) {
    object.text("outcome", "accepted");
    object.text("runId", accepted->run_id);
    object.unsigned_integer("revision", accepted->revision);
    object.unsigned_integer("acceptedCount", accepted->accepted_count);
  } else if (const auto* conflict = std::get_if<BulkConflict>(&outcome)) {
    object.text("outcome", "conflict");
    object.unsigned_integer("currentPending", conflict->current_pending);
  } else {
    // std::get throws std::bad_variant_access if another alternative is held, so a new kind of
    // outcome needs its own branch above this one.
    const auto& interrupted = std::get<BulkInterrupted>(outcome);
    object.text("outcome", "interrupted");
    object.text("runId", interrupted.run_id);
    object.unsigned_integer("revision", interrupted.revision);
    object.unsigned_integer("acceptedCount", interrupted.accepted_count);
  }
  object.finish();
  return out;
}

}  // namespace ledgrove::desktop::wire
