// The review operations and the review cache.

#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::results {
namespace {

using engine::MatchingError;
using engine::MatchingOutcome;
using vault::RunSnapshot;
using vault::VaultErrorCode;
namespace dw = desktop::wire;

// check_reviewable compares this string for equality with the one in the run's manifest, so
// changing it makes runs stored under the former value end in StateUnavailable.
constexpr std::string_view kEngineVersion = "0.1.0";

// Three store codes keep a meaning of their own and the rest become StoreFailed. A run that is not
// found shares StateUnavailable with a run that exists but cannot be reviewed.
[[nodiscard]] ReviewErrorKind load_error(const vault::VaultError& error) noexcept {
  if (error == VaultErrorCode::RunNotFound) return ReviewErrorKind::StateUnavailable;
  if (error == VaultErrorCode::RevisionConflict) return ReviewErrorKind::StaleRevision;
  if (error == VaultErrorCode::Busy) return ReviewErrorKind::Busy;
  return ReviewErrorKind::StoreFailed;
}

// The fingerprint is computed on the first call and kept for the life of the program. It is taken
// from default MatchingLimits, the same limits rebuild_context hands to the engine. The two must
// stay in step, or a run could pass check_reviewable and then be rebuilt under other limits.
[[nodiscard]] const std::string& default_rule_version() {
  static const std::string fingerprint = engine::matching_config_fingerprint(engine::MatchingLimits{});
  return fingerprint;
}

// The checks every operation makes of the stored run before it trusts a review state of it.
[[nodiscard]] ReviewResult<void> check_reviewable(const contracts::RunManifest& manifest, bool has_result,
                                                  std::string_view root) {
  // The root is compared first, so a run of another root is reported as RootMismatch even when its
  // result or versions would be refused too.
  if (manifest.root != root) return std::unexpected(ReviewErrorKind::RootMismatch);
  // Callers dereference the snapshot's result once this check has passed, so a run without one
  // must stop here. Rules and engine version must match because the rebuilt result is later
  // compared with the stored one.
  if (!has_result || manifest.rule_version != default_rule_version() || manifest.engine_version != kEngineVersion) {
    return std::unexpected(ReviewErrorKind::StateUnavailable);
  }
  return {};
}

// Converts by underlying number, as stored_action does the other way. Both enums must therefore
// give each action the same value: an action added or moved in one needs the same change in the
// other.
[[nodiscard]] engine::ReviewAction engine_action(vault::ReviewAction action) noexcept {
  return static_cast<engine::ReviewAction>(static_cast<std::uint8_t>(action));
}
[[nodiscard]] vault::ReviewAction stored_action(engine::ReviewAction action) noexcept {
  return static_cast<vault::ReviewAction>(static_cast<std::uint8_t>(action));
}

// The engine run and the replay of every stored decision, as the run's review state is defined.
// Without decisions the run's result is the stored one, which the store held to the contract's
// rules, so a run that comes to that same result is not checked again.
[[nodiscard]] ReviewResult<MatchingOutcome> rebuild_context(const RunSnapshot& snapshot) {
  // With decisions in the history the stored result already includes them, since commit_decision
  // stores the result that follows the decision. It is then no match for a bare engine run, so the
  // run starts without it and the decisions are replayed on top.
  auto context = snapshot.result && snapshot.financial_history.empty()
                     ? engine::rerun_matching_fresh(snapshot.manifest, snapshot.entries, engine::MatchingLimits{},
                                                    *snapshot.result)
                     : engine::run_matching_fresh(snapshot.manifest, snapshot.entries, engine::MatchingLimits{});
  if (!context) return std::unexpected(ReviewErrorKind::StateUnavailable);
  // Replay goes in stored order, and each decision is applied at the revision the context has
  // reached by then, not at one read from the record. An undo thus finds the acceptance before it
  // already in place.
  for (const auto& record : snapshot.financial_history) {
    auto next = engine::apply_review_decisions(
        *context,
        engine::ReviewDecision{engine_action(record.action), record.suggestion_id, context->result.revision},
        record.actor_id);
    // One refused record gives up the whole rebuild, so no caller sees a state with a decision
    // left out.
    if (!next) return std::unexpected(ReviewErrorKind::StateUnavailable);
    context = std::move(next);
  }
  return std::move(*context);
}

// The last action naming each suggestion.
using LastActions = std::unordered_map<std::string_view, engine::ReviewAction>;
// Later events overwrite earlier ones, so accept followed by undo leaves Undo. The keys are views
// into the context's history, so the map must not outlive that context.
[[nodiscard]] LastActions last_actions(const MatchingOutcome& context) {
  LastActions last;
  for (const auto& event : context.history) last[event.suggestion_id] = event.action;
  return last;
}

// An undone suggestion counts as pending again, just like one the history does not name, so a bulk
// acceptance will pick it up once more.
[[nodiscard]] dw::SuggestionStatus status_of(const LastActions& last, std::string_view id) {
  auto it = last.find(id);
  if (it == last.end() || it->second == engine::ReviewAction::Undo) return dw::SuggestionStatus::Pending;
  return it->second == engine::ReviewAction::Accept ? dw::SuggestionStatus::Accepted : dw::SuggestionStatus::Rejected;
}

using EntryIndex = std::unordered_map<std::string_view, const contracts::Entry*>;
// Keys and pointers refer into the snapshot's entries, which must stay alive and unchanged while
// the index is used; callers hold the ReviewState for that long. Should two entries share an id,
// emplace keeps the first.
[[nodiscard]] EntryIndex index_entries(const RunSnapshot& snapshot) {
  EntryIndex index;
  index.reserve(snapshot.entries.size());
  for (const auto& entry : snapshot.entries) index.emplace(entry.id, &entry);
  return index;
}
// Gives null for an id the run has no entry for; callers test for it and pass over that entry or
// member.
[[nodiscard]] const contracts::Entry* find_entry(const EntryIndex& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// Distinct non-empty texts of the members' entries, left entry then right entry, first occurrence
// first.
template <class Field>
[[nodiscard]] std::vector<std::string> collect_texts(const engine::SuggestionRecord& suggestion,
                                                     const EntryIndex& index, Field field) {
  std::vector<std::string> texts;
  // Called for the left and then the right id of each member. An unknown entry or an absent field
  // adds nothing, and the scan of `texts` keeps the order of first occurrence.
  const auto add = [&](std::string_view id) {
    const contracts::Entry* entry = find_entry(index, id);
    if (entry == nullptr) return;
    const std::optional<std::string>& text = field(*entry);
    if (!text) return;
    for (const auto& seen : texts) {
      if (seen == *text) return;
    }
    texts.push_back(*text);
  };
  for (const auto& member : suggestion.members) {
    add(member.left_id);
    add(member.right_id);
  }
  return texts;
}
[[nodiscard]] std::vector<std::string> collect_suggestion_references(const engine::SuggestionRecord& s,
                                                                     const EntryIndex& index) {
  // The written return type makes the lambda hand out a reference; a deduced one would copy the
  // optional string for each entry.
  return collect_texts(s, index, [](const contracts::Entry& e) -> const std::optional<std::string>& { return e.reference; });
}
[[nodiscard]] std::vector<std::string> collect_suggestion_descriptions(const engine::SuggestionRecord& s,
                                                                       const EntryIndex& index) {
  return collect_texts(s, index,
                       [](const contracts::Entry& e) -> const std::optional<std::string>& { return e.description; });
}

// Adds up the members' amounts, starting from 0. An amount that does not parse, or a sum that
// add_cents refuses, fails the whole suggestion instead of yielding a partial total.
[[nodiscard]] ReviewResult<contracts::Cents> suggestion_cents(const engine::SuggestionRecord& suggestion) {
  contracts::Cents total = 0;
  for (const auto& member : suggestion.members) {
    auto cents = contracts::parse_cents(member.cents);
    if (!cents) return std::unexpected(ReviewErrorKind::InvalidRequest);
    auto sum = contracts::add_cents(total, *cents);
    if (!sum) return std::unexpected(ReviewErrorKind::InvalidRequest);
    total = *sum;
  }
  return total;
}

// Positions index the suggestions of the context they were selected from, in ascending order, and
// `pending` is a subset of `matching`. If positions 0, 2 and 5 match, 0 is already accepted, and 2
// and 5 are worth 100 and 250 cents, then `matching` is {0, 2, 5}, `pending` is {2, 5} and
// `pending_cents` is 350.
struct Selection {
  std::vector<std::size_t> matching;
  std::vector<std::size_t> pending;
  contracts::Cents pending_cents = 0;
};

[[nodiscard]] ReviewResult<Selection> select_review_suggestions(const MatchingOutcome& context, const EntryIndex& index,
                                                                const LastActions& last, const ReviewQuery& query) {
  Selection selection;
  for (std::size_t position = 0; position < context.suggestions.size(); ++position) {
    const auto& suggestion = context.suggestions[position];
    // The first member is read just below and again in page_item, so a suggestion without members
    // fails the selection as a whole, whatever the query asks for.
    if (suggestion.members.empty()) return std::unexpected(ReviewErrorKind::InvalidRequest);
    // The first member's stage stands for the whole suggestion, as it does in the page item.
    if (query.stage && *query.stage != suggestion.members.front().stage) continue;
    // Testing for an empty search first spares collecting the texts of each suggestion when there
    // is nothing to look for.
    if (!query.search.empty() &&
        !review_search_matches(query, collect_suggestion_references(suggestion, index),
                               collect_suggestion_descriptions(suggestion, index))) {
      continue;
    }
    // Recorded before the status is looked at, so decided suggestions stay listed on the pages
    // while only pending ones enter the count and the amount.
    selection.matching.push_back(position);
    if (status_of(last, suggestion.suggestion_id) != dw::SuggestionStatus::Pending) continue;
    selection.pending.push_back(position);
    LEDGROVE_TRY_ASSIGN(const contracts::Cents cents, suggestion_cents(suggestion));
    auto sum = contracts::add_cents(selection.pending_cents, cents);
    if (!sum) return std::unexpected(ReviewErrorKind::InvalidRequest);
    selection.pending_cents = *sum;
  }
  return selection;
}

// Derives the reasons from the entries themselves. One member that shows a reason is enough, each
// code appears at most once, composition comes before reference, and the list may be empty.
[[nodiscard]] std::vector<contracts::ReasonCode> reason_codes(const engine::SuggestionRecord& suggestion,
                                                              const EntryIndex& index) {
  bool composition = false;
  bool reference = false;
  for (const auto& member : suggestion.members) {
    const contracts::Entry* left = find_entry(index, member.left_id);
    const contracts::Entry* right = find_entry(index, member.right_id);
    if (left == nullptr || right == nullptr) continue;
    // Only the left entry's components count, and only for a member of the SalesSettlement stage.
    if (member.stage == contracts::AllocationStage::SalesSettlement && !left->components.empty()) composition = true;
    // Both references must be present before they are compared: two empty optionals compare equal,
    // so without these tests a pair lacking references would count as a match.
    if (left->reference && right->reference && *left->reference == *right->reference) reference = true;
  }
  std::vector<contracts::ReasonCode> codes;
  if (composition) codes.push_back(contracts::ReasonCode::DocumentedComposition);
  if (reference) codes.push_back(contracts::ReasonCode::ReferenceMatch);
  return codes;
}

// Needs a suggestion with at least one member, which select_review_suggestions has ensured for the
// positions it returns.
[[nodiscard]] ReviewResult<dw::ReviewSuggestion> page_item(const engine::SuggestionRecord& suggestion,
                                                           const EntryIndex& index, const LastActions& last) {
  dw::ReviewSuggestion item;
  item.suggestion_id = suggestion.suggestion_id;
  item.stage = suggestion.members.front().stage;
  const auto add_distinct = [](std::vector<std::string>& ids, const std::string& id) {
    for (const auto& seen : ids) {
      if (seen == id) return;
    }
    ids.push_back(id);
  };
  // An entry may take part in several members but is listed once: members (a, x) and (a, y) give
  // left ids {a} and right ids {x, y}. The amount below still counts both members.
  for (const auto& member : suggestion.members) {
    add_distinct(item.left_ids, member.left_id);
    add_distinct(item.right_ids, member.right_id);
  }
  LEDGROVE_TRY_ASSIGN(const contracts::Cents cents, suggestion_cents(suggestion));
  item.cents = contracts::format_cents(cents);
  item.reason_codes = reason_codes(suggestion, index);
  for (const auto& preview : suggestion.previews) {
    item.residual_preview.push_back(dw::ResidualPreviewItem{preview.stage, preview.entry_id, preview.cents});
  }
  item.status = status_of(last, suggestion.suggestion_id);
  item.references = collect_suggestion_references(suggestion, index);
  item.descriptions = collect_suggestion_descriptions(suggestion, index);
  return item;
}

// Engine refusals of one decision: a full history, a stale revision, anything else `other`.
[[nodiscard]] ReviewErrorKind decision_error(MatchingError error, ReviewErrorKind other) noexcept {
  if (error == MatchingError::LimitExceeded) return ReviewErrorKind::LimitExceeded;
  if (error == MatchingError::InvalidDecision) return ReviewErrorKind::StaleRevision;
  return other;
}

// A RevisionConflict met while committing thus reaches the caller as StaleRevision, the same
// answer as an outdated expected revision.
[[nodiscard]] ReviewErrorKind commit_error(const vault::VaultError& error) noexcept { return load_error(error); }

// Commits the run `run` followed by the record of a decision the context `next` already holds:
// the next store version, the context's result and the record appended. The store checks only
// what the decision changes when it still holds `run` as it is.
[[nodiscard]] ReviewResult<std::shared_ptr<const vault::MarkedRun>> commit_decision(
    vault::Vault& store, const vault::MarkedRun& run, const MatchingOutcome& next, std::string_view actor_id,
    std::string_view suggestion_id, engine::ReviewAction action, std::uint64_t expected_revision) {
  const RunSnapshot& snapshot = run.snapshot;
  // Guards the two additions of 1 against wrapping and the narrowing of the history size to 32
  // bits. The size itself becomes the record's number, so 4294967295 still fits, which is why that
  // test is `>` and not equality.
  if (expected_revision == std::numeric_limits<std::uint64_t>::max() ||
      snapshot.financial_history.size() > std::numeric_limits<std::uint32_t>::max() ||
      snapshot.store_version == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ReviewErrorKind::InvalidRequest);
  }
  // Every member named, so that one added to the snapshot cannot be left out unnoticed; the
  // stored result is not copied only to be replaced.
  RunSnapshot following{snapshot.manifest,
                        snapshot.state,
                        snapshot.store_version + 1,
                        snapshot.sources,
                        snapshot.entries,
                        next.result,
                        snapshot.financial_history,
                        snapshot.checkpoint,
                        snapshot.outbox,
                        snapshot.mappings,
                        snapshot.managed_inputs};
  // The record carries the revision the decision leads to and a number counted from zero. With two
  // records stored and an expected revision of 2, the new one gets revision 3 and number 2. The
  // size is read from the old snapshot, which the append leaves alone.
  following.financial_history.push_back(vault::FinancialHistoryEvent{
      expected_revision + 1, static_cast<std::uint32_t>(snapshot.financial_history.size()), std::string(suggestion_id),
      std::string(actor_id), stored_action(action)});
  // Only the new snapshot is moved into the store call. `run` is const and shared with the cache,
  // so after a failed commit the caller's state still describes the run it loaded.
  auto committed = vault::commit_next_revision(store, run, std::move(following));
  if (!committed) return std::unexpected(commit_error(committed.error()));
  // The committed run comes back with its own mark, ready to be the starting point of the next
  // commit; the bulk operation chains its steps this way.
  return std::make_shared<const vault::MarkedRun>(std::move(*committed));
}

// The last action naming the suggestion in the history, if any.
[[nodiscard]] std::optional<engine::ReviewAction> last_action_of(const MatchingOutcome& context, std::string_view id) {
  // Searching from the end makes the first hit the latest action, without building the map of
  // last_actions for a single id.
  for (auto it = context.history.rbegin(); it != context.history.rend(); ++it) {
    if (it->suggestion_id == id) return it->action;
  }
  return std::nullopt;
}

// An empty optional equals none of the actions, so a suggestion without history falls through to
// the last line, as does an undone one: both may be accepted or rejected. Undo is open only after
// Accept, and nothing may follow Reject.
[[nodiscard]] bool transition_allowed(std::optional<engine::ReviewAction> last, engine::ReviewAction action) noexcept {
  using A = engine::ReviewAction;
  if (last == A::Accept) return action == A::Undo;
  if (last == A::Reject) return false;
  return action == A::Accept || action == A::Reject;
}

}  // namespace

// --- the cache ---------------------------------------------------------------------------------

void ReviewCache::clear() noexcept {
  auto held = entry_.lock();
  if (!held) return;
  // Moved on while the lock is held. A store() under an older generation either came before, and
  // its entry is reset here, or comes later and is refused.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  (*held)->reset();
}

// For states whose computation began earlier: the caller passes the generation it read at the
// start, and the entry is dropped if clear() has run since.
void ReviewCache::store(std::uint64_t generation, Entry entry) noexcept {
  auto held = entry_.lock();
  if (!held) return;
  // Compared under the lock, so no clear() can slip in between the test and the assignment.
  if (generation_.load(std::memory_order_acquire) != generation) return;
  **held = std::move(entry);
}

// Replaces the entry whatever the generation. record_review_decision uses it for the state it has
// just committed itself.
void ReviewCache::put(Entry entry) noexcept {
  auto held = entry_.lock();
  if (!held) return;
  **held = std::move(entry);
}

// Takes only a run with a result and no decisions, which is why the key can be 0. The context
// stays null, and load_state computes it the first time the run is reviewed.
void ReviewCache::seed(std::uint64_t generation, std::string run_id, std::shared_ptr<const vault::MarkedRun> run) noexcept {
  if (!run || !run->snapshot.result || !run->snapshot.financial_history.empty()) return;
  store(generation, Entry{std::move(run_id), 0, ReviewState{std::move(run), nullptr}});
}

// One run is cached at a time, so asking for another gives an empty optional, while a lock that
// cannot be had gives Poisoned. The entry is copied under the lock, and its shared pointers keep
// the state alive if another thread replaces it afterwards.
std::expected<std::optional<ReviewCache::Entry>, desktop::Poisoned> ReviewCache::find(std::string_view run_id) {
  auto held = entry_.lock();
  if (!held) return std::unexpected(desktop::Poisoned{});
  const std::optional<Entry>& entry = **held;
  if (!entry || entry->run_id != run_id) return std::optional<Entry>();
  return entry;
}

// Throws while `held` is still alive, so the guard is destroyed by unwinding instead of a normal
// exit. The handler outside its scope keeps the exception from the caller.
void ReviewCache::poison_for_test() {
  try {
    auto held = entry_.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

// --- the operations --------------------------------------------------------------------------------

namespace {

// load_review_context with the generation read before any state was computed.
[[nodiscard]] ReviewResult<ReviewState> load_state(vault::Vault& store, ReviewCache& cache, std::string_view root,
                                                   std::string_view run_id, std::uint64_t generation) {
  // A cached state whose run has the store's current version and mark is the stored run as it is
  // now: every commit moves the version on, and any other change of a row moves the mark. The
  // header and the mark are all that need reading.
  using Current = std::pair<vault::RunHeader, vault::StoreMark>;
  // Header and mark are read in one transaction so that both describe the same state of the store.
  auto current = store.with_read_transaction([&](vault::ReadTransaction& transaction) -> vault::VaultResult<Current> {
    auto header = vault::read_run_header(transaction, run_id);
    if (!header) return std::unexpected(header.error());
    auto mark = vault::read_store_mark(transaction);
    if (!mark) return std::unexpected(mark.error());
    return Current{std::move(*header), *mark};
  });
  if (!current) return std::unexpected(load_error(current.error()));
  auto cached = cache.find(run_id);
  // A poisoned cache ends the operation as Busy; the load does not carry on without the cache.
  if (!cached) return std::unexpected(ReviewErrorKind::Busy);
  // The key must also equal the number of decisions in the cached run, the rule by which the
  // entries are built.
  if (*cached && (*cached)->state.run->snapshot.store_version == current->first.store_version &&
      (*cached)->state.run->mark == current->second &&
      (*cached)->key == (*cached)->state.run->snapshot.financial_history.size()) {
    const RunSnapshot& snapshot = (*cached)->state.run->snapshot;
    // Checked again on a hit, because the root comes from this call and may differ from the one
    // the state was cached under.
    LEDGROVE_TRY(check_reviewable(snapshot.manifest, snapshot.result.has_value(), root));
    if ((*cached)->state.context) return (*cached)->state;
    // A seeded run: the store holds it as its commit checked it, so only the engine's state of it
    // is computed, as it would be after reading it back.
    LEDGROVE_TRY_ASSIGN(MatchingOutcome rebuilt, rebuild_context(snapshot));
    // A seeded run has no decisions, so the engine has to arrive at exactly the stored result. If
    // it does not, nothing is cached and the run cannot be reviewed.
    if (!(rebuilt.result == *snapshot.result)) return std::unexpected(ReviewErrorKind::StateUnavailable);
    ReviewState state{(*cached)->state.run, std::make_shared<const MatchingOutcome>(std::move(rebuilt))};
    // If the cache was cleared meanwhile the entry is dropped, but the caller still gets the state
    // computed here.
    cache.store(generation, ReviewCache::Entry{std::string(run_id), (*cached)->key, state});
    return state;
  }

  // Read as a run the next decision commits from: every decision after a review is loaded is
  // committed from the run read here.
  auto loaded = vault::load_marked_run_to_revise(store, run_id);
  if (!loaded) return std::unexpected(load_error(loaded.error()));
  auto run = std::make_shared<const vault::MarkedRun>(std::move(*loaded));
  const RunSnapshot& snapshot = run->snapshot;
  LEDGROVE_TRY(check_reviewable(snapshot.manifest, snapshot.result.has_value(), root));
  // Undo appends a record too, so the number of decisions grows with each one and does not fall
  // back: accept followed by undo gives key 2, not 0.
  const std::uint64_t key = snapshot.financial_history.size();

  std::shared_ptr<const MatchingOutcome> context;
  // Version or mark has moved, but the number of decisions is the same, so the engine's state is
  // taken over and the costly rebuild saved. The comparison with the freshly read result below
  // decides whether it still fits.
  if (*cached && (*cached)->key == key && (*cached)->state.context) {
    context = (*cached)->state.context;
  } else {
    LEDGROVE_TRY_ASSIGN(MatchingOutcome rebuilt, rebuild_context(snapshot));
    context = std::make_shared<const MatchingOutcome>(std::move(rebuilt));
  }
  // Holds both a rebuilt and a reused context to the stored result, before the state is cached or
  // handed out.
  if (!(context->result == *snapshot.result)) return std::unexpected(ReviewErrorKind::StateUnavailable);
  ReviewState state{run, context};
  cache.store(generation, ReviewCache::Entry{std::string(run_id), key, state});
  return state;
}

}  // namespace

ReviewResult<ReviewState> load_review_context(vault::Vault& store, ReviewCache& cache, std::string_view root,
                                              std::string_view run_id) {
  // The generation is read before the load starts, so a clear() during the load keeps the outcome
  // out of the cache.
  return load_state(store, cache, root, run_id, cache.generation());
}

// Loads the state, checks revision, suggestion and transition, lets the engine apply the decision,
// and only then commits. Until the commit nothing is stored, and a refusal leaves the cached state
// as it was.
ReviewResult<dw::ReviewApplied> record_review_decision(vault::Vault& store, ReviewCache& cache, std::string_view root,
                                                       std::string_view actor_id, std::string_view run_id,
                                                       std::uint64_t expected_revision, engine::ReviewAction action,
                                                       std::string_view suggestion_id) {
  LEDGROVE_TRY_ASSIGN(const ReviewState state, load_review_context(store, cache, root, run_id));
  const MatchingOutcome& context = *state.context;
  // Comes before the checks on the suggestion, so a caller with an outdated view is told so
  // instead of being judged by a history it has not seen.
  if (expected_revision != context.result.revision) return std::unexpected(ReviewErrorKind::StaleRevision);
  bool known = false;
  for (const auto& suggestion : context.suggestions) known = known || suggestion.suggestion_id == suggestion_id;
  if (!known) return std::unexpected(ReviewErrorKind::UnknownSuggestion);
  if (!transition_allowed(last_action_of(context, suggestion_id), action)) {
    return std::unexpected(ReviewErrorKind::InvalidTransition);
  }
  auto next = engine::apply_review_decisions(
      context, engine::ReviewDecision{action, std::string(suggestion_id), expected_revision}, actor_id);
  if (!next) return std::unexpected(decision_error(next.error(), ReviewErrorKind::InvalidRequest));

  LEDGROVE_TRY_ASSIGN(auto committed,
                      commit_decision(store, *state.run, *next, actor_id, suggestion_id, action, expected_revision));
  // Has to be read before `committed` is moved into the cache entry.
  const std::uint64_t key = committed->snapshot.financial_history.size();
  cache.put(ReviewCache::Entry{std::string(run_id), key,
                               ReviewState{std::move(committed), std::make_shared<const MatchingOutcome>(std::move(*next))}});
  return dw::ReviewApplied{std::string(run_id), expected_revision + 1};
}

// Accepts the pending suggestions a query selects, one commit each, after a trial run of all of
// them in memory. The commits are not undone as a group: if a later one fails, the earlier ones
// stay stored and the answer says how many there were.
ReviewResult<dw::BulkReviewOutcome> accept_pending_suggestions(vault::Vault& store, ReviewCache& cache,
                                                               std::string_view root, std::string_view actor_id,
                                                               std::string_view run_id,
                                                               std::uint64_t expected_revision,
                                                               const ReviewQuery& query,
                                                               std::uint64_t expected_pending) {
  if (expected_pending == 0) return std::unexpected(ReviewErrorKind::InvalidRequest);
  const std::uint64_t generation = cache.generation();
  LEDGROVE_TRY_ASSIGN(const ReviewState state, load_state(store, cache, root, run_id, generation));
  const MatchingOutcome& loaded = *state.context;
  const EntryIndex index = index_entries(state.run->snapshot);
  LEDGROVE_TRY_ASSIGN(const Selection selection,
                      select_review_suggestions(loaded, index, last_actions(loaded), query));
  // The count is compared before the revision, so a caller whose list has changed learns the
  // present number: with 5 expected and 4 pending the answer is BulkConflict with 4, even if the
  // revision has moved too.
  if (selection.pending.size() != expected_pending) return dw::BulkConflict{selection.pending.size()};
  if (expected_revision != loaded.result.revision) return std::unexpected(ReviewErrorKind::StaleRevision);

  // Positions refer to the loaded suggestions, so the id is taken from there, while the revision
  // comes from the context passed in, which moves on with each acceptance.
  const auto accept_one = [&](const MatchingOutcome& context, std::size_t position) {
    return engine::apply_review_decisions(
        context,
        engine::ReviewDecision{engine::ReviewAction::Accept, loaded.suggestions[position].suggestion_id,
                               context.result.revision},
        actor_id);
  };

  // The trial: every selected suggestion accepted in turn on a copy, nothing stored.
  {
    // Empty until the first acceptance, which starts from the loaded state. A refusal here ends
    // the operation with nothing stored, as BulkCompeting unless decision_error has a more exact
    // kind.
    std::optional<MatchingOutcome> trial;
    for (const std::size_t position : selection.pending) {
      auto next = accept_one(trial ? *trial : loaded, position);
      if (!next) return std::unexpected(decision_error(next.error(), ReviewErrorKind::BulkCompeting));
      trial = std::move(*next);
    }
  }

  // `run` and `current` advance together, and only after a successful commit, so when the loop
  // ends early both describe the last state stored. Each commit must start from the run the
  // previous one returned.
  std::shared_ptr<const vault::MarkedRun> run = state.run;
  std::shared_ptr<const MatchingOutcome> current = state.context;
  std::uint64_t accepted = 0;
  for (const std::size_t position : selection.pending) {
    auto next = accept_one(*current, position);
    ReviewResult<std::shared_ptr<const vault::MarkedRun>> step =
        next ? commit_decision(store, *run, *next, actor_id, loaded.suggestions[position].suggestion_id,
                               engine::ReviewAction::Accept, current->result.revision)
             : std::unexpected(decision_error(next.error(), ReviewErrorKind::InvalidRequest));
    if (!step) {
      // With nothing stored yet this is a plain error. Otherwise the loop stops and the progress
      // is reported: if 3 of 5 are committed and the fourth fails, the answer is BulkInterrupted
      // with 3.
      if (accepted == 0) return std::unexpected(step.error());
      break;
    }
    run = std::move(*step);
    current = std::make_shared<const MatchingOutcome>(std::move(*next));
    ++accepted;
  }

  // Revision and key are read before both pointers are moved into the cache entry, which is kept
  // after an interruption as well.
  const std::uint64_t revision = current->result.revision;
  const std::uint64_t key = run->snapshot.financial_history.size();
  cache.store(generation, ReviewCache::Entry{std::string(run_id), key, ReviewState{std::move(run), std::move(current)}});
  if (accepted < selection.pending.size()) return dw::BulkInterrupted{std::string(run_id), revision, accepted};
  return dw::BulkAccepted{std::string(run_id), revision, accepted};
}

ReviewResult<dw::ReviewPage> review_suggestions_page(vault::Vault& store, ReviewCache& cache, std::string_view root,
                                                     std::string_view run_id, const std::optional<std::string>& cursor,
                                                     std::uint64_t page_size, const ReviewQuery& query) {
  if (page_size == 0 || page_size > kMaxReviewPageSize) return std::unexpected(ReviewErrorKind::InvalidRequest);
  std::uint64_t start = 0;
  if (cursor) {
    // Decoded before the store is read, so a malformed cursor or one of another query is refused
    // without loading the run.
    LEDGROVE_TRY_ASSIGN(const std::uint64_t position, decode_review_cursor(query, *cursor));
    start = position;
  }
  LEDGROVE_TRY_ASSIGN(const ReviewState state, load_review_context(store, cache, root, run_id));
  const MatchingOutcome& context = *state.context;
  // A start equal to the number of suggestions is allowed and gives an empty page.
  if (start > context.suggestions.size()) return std::unexpected(ReviewErrorKind::InvalidRequest);
  const EntryIndex index = index_entries(state.run->snapshot);
  const LastActions last = last_actions(context);
  // Selects over the whole run, so the summary covers all matches of the query and not just this
  // page.
  LEDGROVE_TRY_ASSIGN(const Selection selection, select_review_suggestions(context, index, last, query));

  dw::ReviewPage page;
  // `start` is a position among all suggestions, while `i` counts within the matches. With matches
  // {0, 2, 5, 7} and a page size of 2, the first page shows 0 and 2 and its cursor holds 5; the
  // next call skips to i = 2 and shows 5 and 7.
  std::size_t i = 0;
  while (i < selection.matching.size() && selection.matching[i] < start) ++i;
  for (; i < selection.matching.size() && page.suggestions.size() < page_size; ++i) {
    LEDGROVE_TRY_ASSIGN(auto item, page_item(context.suggestions[selection.matching[i]], index, last));
    page.suggestions.push_back(std::move(item));
  }
  // Set only when a match is left over, so the last page carries no cursor.
  if (i < selection.matching.size()) page.next_cursor = encode_review_cursor(query, selection.matching[i]);
  page.summary = dw::ReviewSummary{selection.matching.size(), selection.pending.size(),
                                   contracts::format_cents(selection.pending_cents)};
  page.revision = context.result.revision;
  return page;
}

}  // namespace ledgrove::results
