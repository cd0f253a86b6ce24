/*
 * Takes a manifest and its entries through one matching run. The inputs are checked and indexed by
 * id, candidates are generated from that index, remaining amounts are filled in, candidates are
 * booked against them, and the outcome is assembled last. The public run functions share this path
 * and differ in who supplies the cancel token and whether an earlier result is handed to the
 * assembly step. A failing step ends the run with its error, so the caller gets no partial
 * outcome.
 */
#include "ledgrove/engine/matching/engine.hpp"

#include <set>
#include <utility>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "matching/passes.hpp"

namespace ledgrove::engine {

using contracts::Entry;
using contracts::RunManifest;

// Accepts either sign; index_run_entries applies the sign rule to the parsed amount itself.
MatchingResult<Cents> parse_member_cents(std::string_view text) {
  auto cents = contracts::parse_cents(text);
  if (!cents) return std::unexpected(to_matching_error(cents.error()));
  return *cents;
}

// One static index serves every caller and is built on first use, so the returned reference stays
// valid after the call.
const EntryIndex& SharedEntryIndex::empty() noexcept {
  static const EntryIndex none;
  return none;
}

// Copy on write: this handle moves to its own copy, so other holders of the old index don't see
// the edits. Each call copies the whole index, so make several edits through one returned
// reference.
EntryIndex& SharedEntryIndex::edit() {
  auto own = std::make_shared<EntryIndex>(**this);
  // Taken before the move, because own is null afterwards.
  EntryIndex& entries = *own;
  index_ = std::move(own);
  return entries;
}

MatchingResult<EntryIndex> index_run_entries(const RunManifest& manifest, std::span<const Entry> entries,
                                             const CancelToken& token) {
  std::set<DigestKey, DigestKeyOrder> digests;
  // An origin is known by its source and file ids together; repeated pairs collapse into one.
  for (const auto& digest : manifest.input_digests) digests.insert(DigestKey{digest.source_id, digest.file_id});
  const auto known = [&digests](const contracts::Ref& origin) {
    // A transparent look-up would avoid the copies, but the digest set is small next to the entries.
    return digests.contains(DigestKey{origin.source_id, origin.file_id});
  };

  EntryIndex index;
  for (const Entry& entry : entries) {
    // Polled once per entry, so a long list can be stopped midway.
    LEDGROVE_TRY(poll_matching_token(token));
    if (auto checked = contracts::check_entry_in_window(entry, manifest); !checked) {
      return std::unexpected(to_matching_error(checked.error()));
    }
    if (entry.root != manifest.root) return std::unexpected(MatchingError::InvalidInput);
    if (digests.empty()) return std::unexpected(MatchingError::InvalidInput);
    if (!known(entry.origin)) return std::unexpected(MatchingError::InvalidInput);
    // Equal entries under one id are still two entries: the run refuses them rather than guess.
    if (!index.try_emplace(entry.id, entry).second) return std::unexpected(MatchingError::InvalidInput);
    // Only Sales entries may carry components; the loop below therefore does nothing for other
    // roles.
    if (entry.role != contracts::SourceRole::Sales && !entry.components.empty()) {
      return std::unexpected(MatchingError::InvalidInput);
    }
    for (const auto& component : entry.components) {
      if (!known(component.origin)) return std::unexpected(MatchingError::InvalidInput);
      LEDGROVE_TRY_ASSIGN(auto cents, parse_member_cents(component.cents));
      // Components must be negative: -1 cent passes, while 0 and 1 are refused.
      if (cents >= 0) return std::unexpected(MatchingError::InvalidInput);
    }
  }
  return index;
}

namespace {

MatchingResult<MatchingOutcome> run_matching_against(const RunManifest& manifest, std::span<const Entry> entries,
                                                     const MatchingLimits& limits, const CancelToken& token,
                                                     const contracts::ReconciliationResult* checked) {
  LEDGROVE_TRY(poll_matching_token(token));
  // The manifest is held to its JSON form's rules; the parsed copy is only a check.
  if (auto parsed = contracts::parse_run_manifest(contracts::manifest_to_json_value(manifest)); !parsed) {
    return std::unexpected(to_matching_error(parsed.error()));
  }
  // Checked before the entries are copied into the index; a count equal to the limit still passes.
  if (entries.size() > limits.max_entries) return std::unexpected(MatchingError::LimitExceeded);

  LEDGROVE_TRY_ASSIGN(auto index, index_run_entries(manifest, entries, token));
  LEDGROVE_TRY_ASSIGN(auto candidates, generate_candidates(index, limits, token));

  MatchingState state;
  LEDGROVE_TRY_ASSIGN(auto remaining, fill_remaining_amounts(index, token));
  state.remaining = std::move(remaining);
  LEDGROVE_TRY(book_candidates(state, index, candidates, limits, token));
  // The index is given away here, so steps that read the local one must come earlier.
  return assemble_outcome(manifest, std::move(state), {}, limits, SharedEntryIndex(std::move(index)), token, nullptr,
                          checked);
}

}  // namespace

MatchingResult<MatchingOutcome> run_matching(const RunManifest& manifest, std::span<const Entry> entries,
                                             const MatchingLimits& limits, const CancelToken& token) {
  return run_matching_against(manifest, entries, limits, token, nullptr);
}

MatchingResult<MatchingOutcome> rerun_matching_fresh(const RunManifest& manifest, std::span<const Entry> entries,
                                                     const MatchingLimits& limits,
                                                     const contracts::ReconciliationResult& checked) {
  // The token is created here, so the caller has no handle to cancel this run.
  const CancelToken token = new_cancel_token();
  return run_matching_against(manifest, entries, limits, token, &checked);
}

MatchingResult<MatchingOutcome> run_matching_fresh(const RunManifest& manifest, std::span<const Entry> entries,
                                                   const MatchingLimits& limits) {
  const CancelToken token = new_cancel_token();
  return run_matching(manifest, entries, limits, token);
}

MatchingResult<MatchingOutcome> run_matching_with_token(const RunManifest& manifest,
                                                        std::span<const Entry> entries,
                                                        const MatchingLimits& limits, const CancelToken& token) {
  return run_matching(manifest, entries, limits, token);
}

}  // namespace ledgrove::engine
