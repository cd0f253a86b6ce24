// Review decisions: accept, reject or undo one suggestion, each step on a copy of the outcome.

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "ledgrove/engine/matching/engine.hpp"
#include "matching/passes.hpp"

namespace ledgrove::engine {

using contracts::Entry;
using contracts::ReasonCode;

namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;
// Names with a built-in meaning on JavaScript objects. "prototype" and "constructor" would pass
// the character rules below, so they need this list; "__proto__" would already fail on its leading
// underscore.
constexpr std::array<std::string_view, 3> kReservedIdentifiers{"__proto__", "prototype", "constructor"};

// Plain ASCII ranges, since std::isalnum depends on the locale and is undefined for negative char
// values.
bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// This code in the evidence is how undo_suggestion tells a reviewer's allocation from an automatic
// one for the same pair.
bool is_review_approved(const contracts::Allocation& allocation) {
  const auto& codes = allocation.evidence.reason_codes;
  return std::find(codes.begin(), codes.end(), ReasonCode::ReviewApproved) != codes.end();
}

}  // namespace

// Accepts 1 to 128 bytes that start with an ASCII letter or digit. For example "user:42" passes,
// "-user" fails on its first character and "constructor" fails as reserved.
bool review_identifier_guard(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (std::string_view reserved : kReservedIdentifiers) {
    if (text == reserved) return false;
  }
  // The empty check above makes front() and begin() + 1 valid. A one-character text leaves nothing
  // for all_of, which then answers true.
  if (!ascii_alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Walks the history from its newest event back, and the first usable event for this suggestion
// decides. Accept followed by Undo gives Pending, so the suggestion can be decided again.
SuggestionState suggestion_state(std::span<const ReviewHistoryEvent> history,
                                 std::string_view suggestion_id) noexcept {
  for (auto event = history.rbegin(); event != history.rend(); ++event) {
    if (event->suggestion_id != suggestion_id) continue;
    switch (event->action) {
      case ReviewAction::Accept: return SuggestionState::Accepted;
      case ReviewAction::Reject: return SuggestionState::Rejected;
      case ReviewAction::Undo: return SuggestionState::Pending;
    }
    // A stored action outside the three cannot decide a state; an older event may.
  }
  return SuggestionState::Pending;
}

// Books the members one after the other, so a later member meets the amounts the earlier ones
// left. An error part way keeps the earlier bookings in `state`, so the caller must drop it then,
// as apply_review_decisions does with its copy.
MatchingStatus accept_suggestion(MatchingState& state, const EntryIndex& entries,
                                 std::span<const SuggestionMember> members, const CancelToken& token) {
  for (const SuggestionMember& member : members) {
    LEDGROVE_TRY(poll_matching_token(token));
    LEDGROVE_TRY_ASSIGN(auto cents, parse_member_cents(member.cents));
    LEDGROVE_TRY(apply_pair(state.remaining, entries, member.stage, member.left_id, member.right_id, cents));
    auto left = entries.find(member.left_id);
    auto right = entries.find(member.right_id);
    if (left == entries.end() || right == entries.end()) return std::unexpected(MatchingError::InvalidInput);
    const Entry& l = left->second;
    const Entry& r = right->second;
    // Two entries that both lack a reference do not count as sharing one.
    const bool reference = l.reference && r.reference && *l.reference == *r.reference;
    LEDGROVE_TRY_ASSIGN(auto allocation, build_pair_allocation(member.stage, l, r, cents, true, reference));
    state.allocations.push_back(std::move(allocation));
  }
  return {};
}

MatchingStatus undo_suggestion(MatchingState& state, const EntryIndex& entries,
                               std::span<const SuggestionMember> members, const CancelToken& token) {
  for (const SuggestionMember& member : members) {
    LEDGROVE_TRY(poll_matching_token(token));
    LEDGROVE_TRY_ASSIGN(auto cents, parse_member_cents(member.cents));
    // The cents go back before the allocation is looked for, so a refusal below leaves `state`
    // half changed and fit only to be dropped.
    LEDGROVE_TRY(revert_pair(state.remaining, entries, member.stage, member.left_id, member.right_id, cents));
    // Only what a reviewer approved can be taken back; automatic matches stay.
    auto found = std::find_if(state.allocations.begin(), state.allocations.end(), [&member](const auto& a) {
      return a.stage == member.stage && a.left_id == member.left_id && a.right_id == member.right_id &&
             a.cents == member.cents && is_review_approved(a);
    });
    if (found == state.allocations.end()) return std::unexpected(MatchingError::DecisionRefused);
    // Removes one allocation per member, the first that fits. The erase invalidates `found`, so
    // each member searches afresh.
    state.allocations.erase(found);
  }
  return {};
}

// Checks the decision, applies it to copies of the allocations, suggestions and remaining amounts,
// then assembles a new outcome with one more history event. The given outcome is never changed, so
// after an error the caller still holds the state from before. The checks run in a fixed order:
// actor and revision, then the suggestion, then room in the history, and last whether the action
// fits the current state.
MatchingResult<MatchingOutcome> apply_review_decisions(const MatchingOutcome& outcome,
                                                       const ReviewDecision& decision,
                                                       std::string_view actor_id, ResultCheck check) {
  // A review step answers the user at once: nothing outside may stop it half way.
  const CancelToken token = new_cancel_token();
  LEDGROVE_TRY(poll_matching_token(token));
  // A differing revision means the decision was taken on another state of the result than the one
  // given here.
  if (!review_identifier_guard(actor_id) || decision.expected_revision != outcome.result.revision) {
    return std::unexpected(MatchingError::InvalidDecision);
  }
  auto suggestion = std::find_if(outcome.suggestions.begin(), outcome.suggestions.end(),
                                 [&decision](const auto& s) { return s.suggestion_id == decision.suggestion_id; });
  if (suggestion == outcome.suggestions.end()) return std::unexpected(MatchingError::DecisionRefused);
  LEDGROVE_TRY(poll_matching_token(token));
  const SuggestionState current = suggestion_state(outcome.history, decision.suggestion_id);
  // Tested before the event is added: with a limit of 100, a history of 99 may grow to 100 and one
  // of 100 is refused. Undo events count too.
  if (outcome.history.size() >= outcome.limits.max_history_events) {
    return std::unexpected(MatchingError::LimitExceeded);
  }

  // Room for what an acceptance adds, so that the allocations are not moved again to grow.
  std::vector<contracts::Allocation> allocations;
  allocations.reserve(outcome.result.allocations.size() + suggestion->members.size());
  allocations.insert(allocations.end(), outcome.result.allocations.begin(), outcome.result.allocations.end());
  MatchingState state{std::move(allocations), outcome.suggestions, outcome.remaining};
  // Three moves are allowed: Pending to Accepted, Pending to Rejected, and Accepted back to
  // Pending. Anything else, such as accepting twice or undoing a rejection, is refused.
  if (decision.action == ReviewAction::Accept && current == SuggestionState::Pending) {
    LEDGROVE_TRY(accept_suggestion(state, *outcome.entries, suggestion->members, token));
  } else if (decision.action == ReviewAction::Reject && current == SuggestionState::Pending) {
    // A rejection moves no money; it only closes the suggestion for good.
  } else if (decision.action == ReviewAction::Undo && current == SuggestionState::Accepted) {
    LEDGROVE_TRY(undo_suggestion(state, *outcome.entries, suggestion->members, token));
  } else {
    return std::unexpected(MatchingError::DecisionRefused);
  }

  std::vector<ReviewHistoryEvent> history = outcome.history;
  // Must go at the end, because suggestion_state takes the last event of a suggestion as its
  // state.
  history.push_back(ReviewHistoryEvent{decision.suggestion_id, std::string(actor_id), decision.action});
  // With ResultCheck::Step the previous result goes along as already checked, so it must have
  // passed the contract's check; otherwise a null pointer asks for the whole check.
  return assemble_outcome(outcome.manifest, std::move(state), std::move(history), outcome.limits, outcome.entries,
                          token, check == ResultCheck::Step ? &outcome.result : nullptr);
}

}  // namespace ledgrove::engine
