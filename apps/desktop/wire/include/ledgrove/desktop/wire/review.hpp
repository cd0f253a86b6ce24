#pragma once
// The review work across the command bridge: the decision of `review_run`, the optional query of
// `get_review_suggestions` and `accept_pending_review_suggestions`, and their answers (a page of
// suggestions, the revision after one decision, the outcome of accepting all pending ones).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/codes.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

struct ReviewRequest {
  std::string action;
  std::string suggestion_id;
  friend bool operator==(const ReviewRequest&, const ReviewRequest&) = default;
};

struct ReviewQueryRequest {
  std::string stage;
  std::optional<std::string> search;
  friend bool operator==(const ReviewQueryRequest&, const ReviewQueryRequest&) = default;
};

enum class SuggestionStatus : std::uint8_t { Pending = 0, Accepted = 1, Rejected = 2 };
[[nodiscard]] std::string_view spelling(SuggestionStatus status) noexcept;  // "pending", "accepted", "rejected"

struct ResidualPreviewItem {
  contracts::AllocationStage stage = contracts::AllocationStage::ErpBank;
  std::string entry_id;
  std::string cents;
  friend bool operator==(const ResidualPreviewItem&, const ResidualPreviewItem&) = default;
};

struct ReviewSuggestion {
  std::string suggestion_id;
  contracts::AllocationStage stage = contracts::AllocationStage::ErpBank;
  std::vector<std::string> left_ids;
  std::vector<std::string> right_ids;
  std::string cents;
  std::vector<contracts::ReasonCode> reason_codes;
  std::vector<ResidualPreviewItem> residual_preview;
  SuggestionStatus status = SuggestionStatus::Pending;
  std::vector<std::string> references;
  std::vector<std::string> descriptions;
  friend bool operator==(const ReviewSuggestion&, const ReviewSuggestion&) = default;
};

struct ReviewSummary {
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  std::string pending_cents;
  friend bool operator==(const ReviewSummary&, const ReviewSummary&) = default;
};

struct ReviewPage {
  std::vector<ReviewSuggestion> suggestions;
  std::optional<std::string> next_cursor;
  ReviewSummary summary;
  std::uint64_t revision = 0;
  friend bool operator==(const ReviewPage&, const ReviewPage&) = default;
};

struct ReviewApplied {
  std::string run_id;
  std::uint64_t revision = 0;
  friend bool operator==(const ReviewApplied&, const ReviewApplied&) = default;
};

struct BulkAccepted {
  std::string run_id;
  std::uint64_t revision = 0;
  std::uint64_t accepted_count = 0;
  friend bool operator==(const BulkAccepted&, const BulkAccepted&) = default;
};
struct BulkConflict {
  std::uint64_t current_pending = 0;
  friend bool operator==(const BulkConflict&, const BulkConflict&) = default;
};
struct BulkInterrupted {
  std::string run_id;
  std::uint64_t revision = 0;
  std::uint64_t accepted_count = 0;
  friend bool operator==(const BulkInterrupted&, const BulkInterrupted&) = default;
};
using BulkReviewOutcome = std::variant<BulkAccepted, BulkConflict, BulkInterrupted>;

// --- readers ------------------------------------------------------------------------------------

// `decision`: an object with exactly `action` and `suggestionId`, both strings, or an array of
// the two strings in that order.
[[nodiscard]] WireResult<ReviewRequest> read_review_request(const json::Value& decision);
// A present, non-null `query`: `stage` a string, `search` missing, null or a string; the array
// form has both elements.
[[nodiscard]] WireResult<ReviewQueryRequest> read_review_query_request(const json::Value& query);
// The `query` argument as the bridge finds it: absent (nullptr) or null means no query.
[[nodiscard]] WireResult<std::optional<ReviewQueryRequest>> read_review_query_argument(const json::Value* query);

// The decisions `review_run` takes: "accept", "reject", "undo" exactly, and a suggestion id of 1
// to 4096 bytes; anything else is INVALID_REVIEW_REQUEST.
enum class ReviewAction : std::uint8_t { Accept = 0, Reject = 1, Undo = 2 };
inline constexpr std::size_t kMaxSuggestionIdBytes = 4096;
[[nodiscard]] std::expected<ReviewAction, WireCode> review_action_of(const ReviewRequest& request);

// --- writers ------------------------------------------------------------------------------------

[[nodiscard]] std::string write_review_page(const ReviewPage& page);
[[nodiscard]] std::string write_review_revision(const ReviewApplied& applied);
[[nodiscard]] std::string write_bulk_review_outcome(const BulkReviewOutcome& outcome);

}  // namespace ledgrove::desktop::wire
