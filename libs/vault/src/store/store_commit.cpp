// Committing the next snapshot of a run: it must continue the stored one, and only the
// difference is written (the runs row, the entry projection and appended rows).

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"
#include "sql/rows.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault {
namespace {

// SQLite integers are signed 64-bit values, so the largest unsigned number that can be stored
// unchanged is 2^63 - 1.
constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

[[nodiscard]] bool fits_signed(std::uint64_t value) noexcept { return value <= kSignedMax; }
// The value must have passed fits_signed first. The cast itself does not complain: 2^63 would
// become the lowest negative number and be stored as that.
[[nodiscard]] SqlParameter as_integer(std::uint64_t value) noexcept {
  return SqlParameter::integer(static_cast<std::int64_t>(value));
}
[[nodiscard]] std::unexpected<VaultError> conflict() { return std::unexpected(VaultError(VaultErrorCode::RevisionConflict)); }
[[nodiscard]] std::unexpected<VaultError> invalid() { return std::unexpected(VaultError(VaultErrorCode::InvalidSnapshot)); }

// N is deduced from the braced list at the call, so the parameter count always agrees with the
// list. Whatever execute_statement answers on success is dropped; only the mapped error goes on to
// the caller.
template <std::size_t N>
[[nodiscard]] VaultStatus run(Connection& connection, std::string_view sql, const SqlParameter (&parameters)[N]) {
  auto done = mapped(execute_statement(connection, sql, SqlParameters(parameters, N)));
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

// A view of the text's own memory, not a copy, so the text has to outlive the span.
[[nodiscard]] std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Checkpoints only move forward. With sequence 4 stored, a next of 3 is a conflict, 4 with the
// same label writes nothing, 4 with another label is a conflict, and 7 adds a row; gaps are
// allowed, unlike in the outbox.
[[nodiscard]] VaultStatus append_checkpoint(Connection& connection, const RunSnapshot& stored, const RunSnapshot& next,
                                            std::uint64_t created_version) {
  if (stored.checkpoint && !next.checkpoint) return conflict();
  if (!next.checkpoint) return {};
  if (stored.checkpoint) {
    if (next.checkpoint->sequence < stored.checkpoint->sequence) return conflict();
    if (next.checkpoint->sequence == stored.checkpoint->sequence) {
      if (next.checkpoint->label != stored.checkpoint->label) return conflict();
      return {};
    }
  }
  if (!fits_signed(next.checkpoint->sequence)) return invalid();
  return run(connection, "INSERT INTO checkpoints(run_id, sequence, label, created_store_version) VALUES (?1, ?2, ?3, ?4)",
             {SqlParameter::text(next.manifest.run_id), as_integer(next.checkpoint->sequence),
              SqlParameter::text(next.checkpoint->label), as_integer(created_version)});
}

// The stored events must be an unchanged prefix of the next list, and only the tail beyond them is
// inserted. With sequences 0 and 1 stored, a next list of 0, 1, 2 adds one row, while 0, 1, 3 is a
// conflict.
[[nodiscard]] VaultStatus append_outbox_events(Connection& connection, const std::vector<OutboxEvent>& stored,
                                               const RunSnapshot& next, std::uint64_t created_version) {
  const std::size_t k = stored.size();
  if (next.outbox.size() < k) return conflict();
  for (std::size_t i = 0; i < k; ++i) {
    if (!(next.outbox[i] == stored[i])) return conflict();
  }
  for (std::size_t i = k; i < next.outbox.size(); ++i) {
    const auto& event = next.outbox[i];
    if (i > 0) {
      // At the first new event this is the last stored one, which the loop above has shown to be
      // equal, so the numbering also joins up across old and new. The very first event of a run
      // has no predecessor and may start at any number that fits.
      const std::uint64_t previous = next.outbox[i - 1].sequence;
      // The test against UINT64_MAX keeps previous + 1 from wrapping to 0 and accepting a sequence
      // that starts over.
      if (previous == UINT64_MAX || event.sequence != previous + 1) return conflict();
    }
    if (!fits_signed(event.sequence)) return invalid();
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO outbox(event_id, run_id, kind, sequence, created_store_version) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {SqlParameter::text(event.event_id), SqlParameter::text(next.manifest.run_id),
                      SqlParameter::text(event.kind), as_integer(event.sequence), as_integer(created_version)}));
  }
  return {};
}

// How the result moves between the stored run and the next: None when neither has one, Added for
// the first, Same for an equal revision, Advanced for exactly one more. Added and Advanced are the
// steps that write result rows; every other change of result is a conflict.
enum class ResultStep { None, Added, Same, Advanced };

// The stored run, checked as read_run_snapshot_in_transaction checks it, and the conflict when
// `next` does not carry its content. `next` has passed validate_run_snapshot.
[[nodiscard]] VaultResult<RunSnapshot> read_continued_run(Connection& connection, const RunSnapshot& next,
                                                          CommitMethod method) {
  const std::string_view run_id = next.manifest.run_id;
  // Reads and checks the stored run in full, then compares content. The other method gives the
  // same protection with less work by using that `next` has been checked already.
  if (method == CommitMethod::Reference) {
    auto stored = read_run_snapshot_in_transaction(connection, run_id);
    if (!stored) return stored;
    if (!same_run_content(*stored, next)) return conflict();
    return stored;
  }
  auto stored = read_run_snapshot_unvalidated(connection, run_id);
  if (!stored) return stored;
  if (!same_run_content_of_checked(*stored, next)) {
    // A stored run that differs may be damaged instead of merely different. Validating it here
    // reports that damage as its own error, and only a valid run gives the conflict.
    LEDGROVE_TRY(validate_run_snapshot(*stored));
    return conflict();
  }
  // The content is next's, already checked; what else validate_run_snapshot checks remains.
  LEDGROVE_TRY(validate_revision_parts(*stored));
  return stored;
}

// The projection columns of one stored entry row, as far as they read back cleanly.
struct StoredProjection {
  std::string entry_id;
  std::optional<std::string> residual_cents;
  std::optional<bool> pending;
  std::optional<std::int64_t> result_revision;
};

// Only an unreadable id fails the row. Any other column that cannot be read, or a pending value
// other than 0 or 1, leaves its optional empty; an empty optional equals no value, so the
// comparisons made later treat that row as not holding the projection.
[[nodiscard]] DatabaseResult<StoredProjection> decode_projection(const Row& row) {
  auto id = row.read_text(0);
  if (!id) return std::unexpected(std::move(id).error());
  StoredProjection out{std::move(*id), {}, {}, {}};
  if (auto residual = row.read_text(1)) out.residual_cents = std::move(*residual);
  if (auto pending = row.read_integer(2); pending && (*pending == 0 || *pending == 1)) out.pending = *pending == 1;
  if (auto revision = row.read_integer(3)) out.result_revision = *revision;
  return out;
}

// Sets every entry row's projection to the result's. Rows already holding the new residual and
// pending state only need the revision, which one statement sets for the whole run unless every
// row of the run holds it already (as a run's rows do when it gets its first result); the others
// are rewritten one by one. A projection that cannot be read back is rewritten.
[[nodiscard]] VaultStatus project_entries(Connection& connection, const RunSnapshot& next,
                                          const contracts::ReconciliationResult& result) {
  const std::string_view run_id = next.manifest.run_id;
  const SqlParameter revision = as_integer(result.revision);
  // The pending ids in order, searched; the result's own come in order already.
  std::vector<std::string_view> pending(result.pending_ids.begin(), result.pending_ids.end());
  // The views point into result.pending_ids, so sorting moves views and leaves the result
  // untouched. Binary search needs this order.
  if (!std::is_sorted(pending.begin(), pending.end())) std::sort(pending.begin(), pending.end());
  const auto is_pending = [&pending](std::string_view id) {
    return std::binary_search(pending.begin(), pending.end(), id);
  };
  // Each entry's residual, walking the residuals beside the entries while these come in the map's
  // order (a stored run's do), else looked up; an entry without one is refused before anything
  // is written.
  std::vector<const std::string*> residual_of;
  // Holds pointers to the map's own strings, which stay valid because the result is const
  // throughout. Position i belongs to next.entries[i], and the update loop relies on that.
  residual_of.reserve(next.entries.size());
  auto walk = result.residuals.begin();
  bool entries_in_order = true;
  for (std::size_t at = 0; at < next.entries.size(); ++at) {
    const std::string& id = next.entries[at].id;
    // The walk needs strictly rising ids, so an equal neighbour ends it too. For entries a, c, b
    // it takes a and c, then stops at b.
    if (at > 0 && !(next.entries[at - 1].id < id)) {
      entries_in_order = false;
      break;
    }
    while (walk != result.residuals.end() && walk->first < id) ++walk;
    // Both sides are in order, so once the walk has gone past the id without meeting it, the
    // residual is missing from the map altogether.
    if (walk == result.residuals.end() || walk->first != id) return invalid();
    residual_of.push_back(&walk->second);
  }
  // The sizes differ only when the walk broke off early, since a missing residual has already
  // returned. The partial list is dropped and every entry is looked up anew.
  if (residual_of.size() != next.entries.size()) {
    residual_of.clear();
    for (const auto& entry : next.entries) {
      const auto found = result.residuals.find(entry.id);
      if (found == result.residuals.end()) return invalid();
      residual_of.push_back(&found->second);
    }
  }
  auto stored = query_all_rows(connection,
                               "SELECT entry_id, residual_cents, pending, result_revision FROM entries "
                               "WHERE run_id = ?1 ORDER BY entry_id",
                               {SqlParameter::text(run_id)}, decode_projection);
  std::vector<StoredProjection> rows;
  // A failed read is not reported. `stored` then stays false, which skips both the run-wide update
  // and the held test below, so each entry gets a full update of its own.
  if (stored) rows = std::move(*stored);
  const auto row_less = [](const StoredProjection& row, const std::string& id) { return row.entry_id < id; };
  // Each entry's row is the first not below its id: walked beside the entries when both lie in id
  // order (the held test is asked entry by entry, in order), else searched.
  const bool walk_rows = entries_in_order && std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                           // The ids are compared as std::string compares them, because that is
                           // the order the walk and the search use, whatever order the query's own
                           // comparison gave.
                           return a.entry_id < b.entry_id;
                         });
  // This cursor only moves forward and is shared by all calls of held, so held must be asked for
  // each entry in turn. A call made out of order would find the cursor already past its row.
  auto next_row = rows.begin();
  const auto held = [&](const contracts::Entry& entry, const std::string& residual) {
    auto it = next_row;
    if (walk_rows) {
      while (it != rows.end() && row_less(*it, entry.id)) ++it;
      next_row = it;
    } else {
      it = std::lower_bound(rows.begin(), rows.end(), entry.id, row_less);
    }
    // An empty optional never equals a value, so a row with an unreadable residual or pending
    // column counts as not held and is rewritten.
    return it != rows.end() && it->entry_id == entry.id && it->residual_cents == residual &&
           it->pending == is_pending(entry.id);
  };
  // With no rows this is true, and the run-wide update is skipped because there is nothing for it
  // to set.
  const bool revision_held = std::all_of(rows.begin(), rows.end(), [&](const StoredProjection& row) {
    return row.result_revision && *row.result_revision == static_cast<std::int64_t>(result.revision);
  });
  // Going from revision 3 to 4 in a run of 1000 entries where two residuals changed takes this one
  // statement and two row updates. It has to run whenever a row is behind, because the loop below
  // passes over held rows without touching their revision.
  if (stored && !revision_held) {
    LEDGROVE_TRY(run(connection, "UPDATE entries SET result_revision = ?1 WHERE run_id = ?2",
                     {revision, SqlParameter::text(run_id)}));
  }
  RepeatedStatement update(connection,
                           "UPDATE entries SET residual_cents = ?1, pending = ?2, result_revision = ?3 "
                           "WHERE run_id = ?4 AND entry_id = ?5");
  for (std::size_t at = 0; at < next.entries.size(); ++at) {
    const contracts::Entry& entry = next.entries[at];
    const std::string& residual = *residual_of[at];
    // Skipping is right only because the row's revision is already the new one, either set by the
    // statement above or found in every row beforehand.
    if (stored && held(entry, residual)) continue;
    const SqlParameter parameters[] = {SqlParameter::text(residual), SqlParameter::boolean(is_pending(entry.id)),
                                       revision, SqlParameter::text(run_id), SqlParameter::text(entry.id)};
    auto done = mapped(update.execute(parameters));
    if (!done) return std::unexpected(std::move(done).error());
  }
  return {};
}

// Sets every entry row's projection to the result's when the rows are known to hold `projected`'s:
// one statement sets the revision of the whole run, and only the rows whose residual or pending
// state differs between the two results are rewritten, as project_entries would find them.
// `next` passed validate_run_snapshot's rules (distinct entry ids, its result's residuals keyed by
// exactly its entries, its pending ids among them) and `projected` is the checked result of a run
// with the same entries.
[[nodiscard]] VaultStatus project_changed_entries(Connection& connection, const RunSnapshot& next,
                                                  const contracts::ReconciliationResult& result,
                                                  const contracts::ReconciliationResult& projected) {
  const std::string_view run_id = next.manifest.run_id;
  const SqlParameter revision = as_integer(result.revision);
  // The residuals that differ, found by walking the two maps side by side; when they are not
  // keyed alike, entry by entry (an entry without a residual in either is refused).
  std::vector<std::string_view> changed;
  // All three sizes must agree: equal maps let the walk below move both iterators together, and
  // the count of entries is needed for the maps to cover the run.
  bool alike = result.residuals.size() == projected.residuals.size() && result.residuals.size() == next.entries.size();
  // Only `a` is tested against its end. `b` stays within its map because `alike` starts out true
  // only for maps of equal size.
  for (auto a = result.residuals.begin(), b = projected.residuals.begin(); alike && a != result.residuals.end();
       ++a, ++b) {
    if (a->first != b->first) {
      alike = false;
    } else if (a->second != b->second) {
      changed.push_back(a->first);
    }
  }
  if (!alike) {
    // The walk may have noted some differences before it met unequal keys; without this they would
    // stay in the list beside those the lookups find.
    changed.clear();
    for (const auto& entry : next.entries) {
      const auto now = result.residuals.find(entry.id);
      const auto before = projected.residuals.find(entry.id);
      // Nothing has been written by this function yet, so a refusal here leaves the entry rows as
      // they were.
      if (now == result.residuals.end() || before == projected.residuals.end()) return invalid();
      if (now->second != before->second) changed.push_back(entry.id);
    }
  }
  // Then the entries that entered or left the pending list.
  const auto sorted_ids = [](const std::vector<std::string>& ids) {
    std::vector<std::string_view> sorted(ids.begin(), ids.end());
    if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  const std::vector<std::string_view> pending = sorted_ids(result.pending_ids);
  const std::vector<std::string_view> was_pending = sorted_ids(projected.pending_ids);
  // Yields the ids found in just one of the lists: with a, b pending now and b, c before, it adds
  // a and c. Both inputs have to be sorted for this.
  std::set_symmetric_difference(pending.begin(), pending.end(), was_pending.begin(), was_pending.end(),
                                std::back_inserter(changed));
  // An entry whose residual changed and which also left the pending list is in `changed` twice.
  // Sorting first lets unique drop the repeat, so each row is updated once.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

  // Gives the rows that are not in `changed` the new revision. Without it they would keep the old
  // one, since the loop below reaches only the changed rows.
  LEDGROVE_TRY(run(connection, "UPDATE entries SET result_revision = ?1 WHERE run_id = ?2",
                   {revision, SqlParameter::text(run_id)}));
  RepeatedStatement update(connection,
                           "UPDATE entries SET residual_cents = ?1, pending = ?2, result_revision = ?3 "
                           "WHERE run_id = ?4 AND entry_id = ?5");
  for (const std::string_view id : changed) {
    // A pending id that names no entry has no row, as in a walk over the entries.
    const auto residual = result.residuals.find(id);
    if (residual == result.residuals.end()) continue;
    const bool is_pending = std::binary_search(pending.begin(), pending.end(), id);
    const SqlParameter parameters[] = {SqlParameter::text(residual->second), SqlParameter::boolean(is_pending),
                                       revision, SqlParameter::text(run_id), SqlParameter::text(id)};
    auto done = mapped(update.execute(parameters));
    if (!done) return std::unexpected(std::move(done).error());
  }
  return {};
}

}  // namespace

// Writes the difference between the stored run `s` and `next`. It must run inside a write
// transaction that the caller drops on failure: the checkpoint, outbox and event checks come after
// rows have been written, and a conflict there relies on the rollback. `projected` may be given
// only when the entry rows are known to hold that result, and `texts` only when its known texts
// belong to s.result's allocations. Store versions are not compared here; the callers do that
// first.
VaultStatus advance_from(Connection& connection, const RunSnapshot& s, const RunSnapshot& next,
                         const std::optional<ControlEventWrite>& event, CommitMethod method,
                         const contracts::ReconciliationResult* projected, const AllocationTexts* texts) {
  const std::string_view run_id = next.manifest.run_id;
  ResultStep step = ResultStep::None;
  if (!s.result && next.result) {
    // A run's first result always has revision 0, so later ones can be checked as exactly one
    // more.
    if (next.result->revision != 0) return conflict();
    step = ResultStep::Added;
  } else if (s.result && !next.result) {
    return conflict();
  } else if (s.result && next.result) {
    if (next.result->revision == s.result->revision) {
      step = ResultStep::Same;
    } else if (s.result->revision != UINT64_MAX && next.result->revision == s.result->revision + 1) {
      // The test against UINT64_MAX in this condition keeps the addition from wrapping, which
      // would let revision 0 follow the highest one.
      step = ResultStep::Advanced;
    } else {
      return conflict();
    }
  }

  // The stored history must be a prefix of the new one. Rows already written are never changed, so
  // a difference in an old row is a conflict and not an update.
  const auto& old_history = s.financial_history;
  const auto& new_history = next.financial_history;
  if (new_history.size() < old_history.size()) return conflict();
  for (std::size_t i = 0; i < old_history.size(); ++i) {
    if (!(new_history[i] == old_history[i])) return conflict();
  }
  // One advance carries one decision: a history of three rows must have four afterwards. Two
  // revisions cannot be folded into one commit, since only the last history row is inserted below.
  if (step == ResultStep::Advanced && new_history.size() != old_history.size() + 1) return conflict();
  // An equal revision has to mean an equal result. Otherwise changed content would pass under an
  // old number and never be written, as this step writes no result rows.
  if (step == ResultStep::Same &&
      (!result_equals(*s.result, *next.result) || new_history.size() != old_history.size())) {
    return conflict();
  }
  if (step == ResultStep::None && new_history.size() != old_history.size()) return conflict();

  // Stays NULL as long as the run has no result, which keeps such a run apart from one at revision
  // 0.
  SqlParameter financial_revision = SqlParameter::null();
  if (next.result) {
    if (!fits_signed(next.result->revision)) return invalid();
    financial_revision = as_integer(next.result->revision);
  }
  // Written on every step, also when the result stays the same, because state and store version
  // can move on their own.
  LEDGROVE_TRY(run(connection,
                   "UPDATE runs SET state = ?1, store_version = ?2, financial_revision = ?3 WHERE run_id = ?4",
                   {SqlParameter::text(spelling(next.state)), as_integer(next.store_version), financial_revision,
                    SqlParameter::text(run_id)}));

  if (step == ResultStep::Added || step == ResultStep::Advanced) {
    const auto& result = *next.result;
    const SqlParameter revision = as_integer(result.revision);
    // Texts the stored result already has are taken from `texts` where an allocation is the one
    // at the same place from either end of the stored list.
    const std::vector<contracts::Allocation>* kept = texts != nullptr && texts->known != nullptr && s.result
                                                         ? &s.result->allocations
                                                         : nullptr;
    // Counts the allocations that are equal from the front and from the back. With A, B, C, D
    // stored and A, X, D now, prefix is 1 and suffix is 1, so only X needs rendering.
    std::size_t prefix = 0;
    std::size_t suffix = 0;
    // Texts are matched to allocations by position alone, so a list of another length cannot be
    // used and everything is rendered.
    if (kept != nullptr && texts->known->size() == kept->size()) {
      const std::size_t shorter = std::min(kept->size(), result.allocations.size());
      while (prefix < shorter && (*kept)[prefix] == result.allocations[prefix]) ++prefix;
      // The limit of shorter - prefix keeps the two runs from overlapping. Going from A, A to A,
      // the prefix takes the one allocation and the suffix stays 0.
      while (suffix < shorter - prefix &&
             (*kept)[kept->size() - 1 - suffix] == result.allocations[result.allocations.size() - 1 - suffix]) {
        ++suffix;
      }
    } else {
      kept = nullptr;
    }
    // The reference way renders each text itself and runs one statement per row, taking nothing
    // from `texts`. Both ways insert the same columns in the same order, so a change to one has to
    // be made in the other.
    if (method == CommitMethod::Reference) {
      auto result_text = render_result_text(result);
      if (!result_text) return std::unexpected(std::move(result_text).error());
      LEDGROVE_TRY(run(connection, "INSERT INTO revisions(run_id, revision, result_json) VALUES (?1, ?2, ?3)",
                       {SqlParameter::text(run_id), revision, SqlParameter::text(*result_text)}));
      for (std::size_t i = 0; i < result.allocations.size(); ++i) {
        const auto& allocation = result.allocations[i];
        auto text = render_allocation_text(allocation);
        if (!text) return std::unexpected(std::move(text).error());
        const SqlParameter parameters[] = {SqlParameter::text(run_id),
                                           revision,
                                           SqlParameter::integer(static_cast<std::int64_t>(i)),
                                           SqlParameter::text(allocation.left_id),
                                           SqlParameter::text(allocation.right_id),
                                           SqlParameter::text(allocation.cents),
                                           SqlParameter::text(*text)};
        LEDGROVE_TRY(run(connection,
                         "INSERT INTO allocations(run_id, revision, ordinal, left_entry_id, right_entry_id, cents, "
                         "allocation_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         parameters));
      }
    } else {
      // Every allocation's text first: the result's text is made of them.
      std::vector<std::string> own;
      // When the caller supplies a vector it is filled here, one text per allocation in the
      // result's order, and the caller can hand it to the next commit as the known texts.
      std::vector<std::string>& allocation_texts =
          texts != nullptr && texts->rendered != nullptr ? *texts->rendered : own;
      allocation_texts.clear();
      allocation_texts.reserve(result.allocations.size());
      for (std::size_t i = 0; i < result.allocations.size(); ++i) {
        if (kept != nullptr && i < prefix) {
          allocation_texts.push_back((*texts->known)[i]);
        } else if (kept != nullptr && i >= result.allocations.size() - suffix) {
          // Counts back from the end of both lists. In the example of four stored and three new, i
          // = 2 gives 4 - (3 - 2) = 3, the text of D.
          allocation_texts.push_back((*texts->known)[kept->size() - (result.allocations.size() - i)]);
        } else {
          auto text = render_allocation_text(result.allocations[i]);
          if (!text) return std::unexpected(std::move(text).error());
          allocation_texts.push_back(std::move(*text));
        }
      }
      auto result_text = render_result_text(result, allocation_texts);
      if (!result_text) return std::unexpected(std::move(result_text).error());
      LEDGROVE_TRY(run(connection, "INSERT INTO revisions(run_id, revision, result_json) VALUES (?1, ?2, ?3)",
                       {SqlParameter::text(run_id), revision, SqlParameter::text(*result_text)}));
      RepeatedStatement insert(connection,
                               "INSERT INTO allocations(run_id, revision, ordinal, left_entry_id, right_entry_id, "
                               "cents, allocation_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      // The ordinal is the zero-based place in the result's list, so the order of the allocations
      // is kept in the rows.
      for (std::size_t i = 0; i < result.allocations.size(); ++i) {
        const auto& allocation = result.allocations[i];
        const SqlParameter parameters[] = {SqlParameter::text(run_id),
                                           revision,
                                           SqlParameter::integer(static_cast<std::int64_t>(i)),
                                           SqlParameter::text(allocation.left_id),
                                           SqlParameter::text(allocation.right_id),
                                           SqlParameter::text(allocation.cents),
                                           SqlParameter::text(allocation_texts[i])};
        auto done = mapped(insert.execute(parameters));
        if (!done) return std::unexpected(std::move(done).error());
      }
    }
    if (step == ResultStep::Advanced) {
      // The prefix and size checks above leave exactly one new history row, the last. Its
      // created_store_version is the version this commit produces.
      const auto& last = new_history.back();
      LEDGROVE_TRY(run(connection,
                       "INSERT INTO financial_history(run_id, financial_revision, ordinal, suggestion_id, actor_id, "
                       "action, created_store_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       {SqlParameter::text(run_id), revision, SqlParameter::integer(last.ordinal),
                        SqlParameter::text(last.suggestion_id), SqlParameter::text(last.actor_id),
                        SqlParameter::text(spelling(last.action)), as_integer(next.store_version)}));
    }
    // Three ways to the same rows, from least to most work: write only what differs between two
    // results, compare each stored row first, or rewrite every row. The first reads no rows at
    // all, so a wrong `projected` would leave stale values behind.
    if (projected != nullptr) {
      LEDGROVE_TRY(project_changed_entries(connection, next, result, *projected));
    } else if (method == CommitMethod::Incremental) {
      LEDGROVE_TRY(project_entries(connection, next, result));
    } else {
      const std::set<std::string_view> pending(result.pending_ids.begin(), result.pending_ids.end());
      for (const auto& entry : next.entries) {
        auto residual = result.residuals.find(entry.id);
        if (residual == result.residuals.end()) return invalid();
        LEDGROVE_TRY(run(connection,
                         "UPDATE entries SET residual_cents = ?1, pending = ?2, result_revision = ?3 "
                         "WHERE run_id = ?4 AND entry_id = ?5",
                         {SqlParameter::text(residual->second), SqlParameter::boolean(pending.contains(entry.id)),
                          revision, SqlParameter::text(run_id), SqlParameter::text(entry.id)}));
      }
    }
  }

  // These run on every step, also when the result did not change, since a checkpoint or an outbox
  // event can come without a new result.
  LEDGROVE_TRY(append_checkpoint(connection, s, next, next.store_version));
  LEDGROVE_TRY(append_outbox_events(connection, s.outbox, next, next.store_version));
  if (event) LEDGROVE_TRY(append_control_event(connection, next, event->event, event->wire));
  return {};
}

namespace {

[[nodiscard]] VaultStatus advance(Connection& connection, const RunSnapshot& next,
                                  const std::optional<ControlEventWrite>& event, CommitMethod method,
                                  const RunSnapshot* previous) {
  auto stored = read_continued_run(connection, next, method);
  if (!stored) return std::unexpected(std::move(stored).error());
  // An equal version number is not enough for a caller that names its previous snapshot: the whole
  // stored run must equal it, or the step would be built on content the caller has not seen.
  if (previous != nullptr && !(*stored == *previous)) return conflict();
  return advance_from(connection, *stored, next, event, method);
}

// Decides whether a commit that no longer fits the stored version is a repeat of one that already
// went through. With expected version 4, both the stored run and `next` must be at 5, the
// snapshots must be equal and the event must be stored with the same bytes; then the answer is
// success and nothing is written. If another commit has since moved the run to 6, it is a
// conflict.
[[nodiscard]] VaultStatus retry_check(Connection& connection, std::optional<std::uint64_t> expected,
                                      std::uint64_t stored_version, const RunSnapshot& next,
                                      const std::optional<ControlEventWrite>& event) {
  // A commit without an event is never accepted as a repeat, however equal the snapshots are.
  if (!event) return conflict();
  std::uint64_t produced = 0;
  if (expected) {
    if (*expected == UINT64_MAX) return conflict();
    // Without an expected version the commit created the run, and `produced` stays 0, the version
    // a new run is inserted with.
    produced = *expected + 1;
  }
  if (!fits_signed(produced)) return invalid();
  if (stored_version != produced || next.store_version != produced) return conflict();
  auto stored = read_run_snapshot_in_transaction(connection, next.manifest.run_id);
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!snapshot_equals(*stored, next)) return conflict();
  auto matches = stored_event_matches(connection, next.manifest.run_id, event->event, event->wire);
  if (!matches) return std::unexpected(std::move(matches).error());
  if (!*matches) return conflict();
  return {};
}

}  // namespace

// Validates first, then does everything else in one write transaction, including the read of the
// stored version, so the decision and the writes it leads to stand or fall together. Every early
// return drops the transaction. `method` is not used when `previous` is given, as that step is
// always incremental.
VaultStatus commit_result_revision_tx(Connection& connection, std::optional<std::uint64_t> expected_version,
                                      const RunSnapshot& snapshot, const std::optional<ControlEventWrite>& event,
                                      CommitMethod method, const RunSnapshot* previous) {
  LEDGROVE_TRY(validate_run_snapshot(snapshot));
  auto transaction = mapped(begin_write_transaction(connection));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  Connection& tx = transaction->connection();

  // Three outcomes are kept apart: a failed read is an error, no row means the run does not exist
  // yet, and otherwise the version is known.
  auto stored_row = mapped(optional_row(query_one_row(tx, "SELECT store_version FROM runs WHERE run_id = ?1",
                                               {SqlParameter::text(snapshot.manifest.run_id)},
                                               [](const Row& row) { return read_unsigned(row, 0); })));
  if (!stored_row) return std::unexpected(std::move(stored_row).error());
  const std::optional<std::uint64_t> stored = *stored_row;
  if (!fits_signed(snapshot.store_version)) return invalid();

  if (previous != nullptr) {
    // Only the step from `previous` itself: a retried commit or any other stored version is
    // refused, so that the caller reads the run back and decides again.
    if (!stored || !expected_version || *expected_version != previous->store_version ||
        !fits_signed(*expected_version) || *stored != *expected_version ||
        snapshot.store_version != *expected_version + 1) {
      // Unlike the branches below, this never reaches retry_check: a repeat of a commit that
      // succeeded is a conflict here.
      return conflict();
    }
    LEDGROVE_TRY(advance(tx, snapshot, event, CommitMethod::Incremental, previous));
    return mapped(commit_transaction(std::move(*transaction)));
  }
  if (expected_version) {
    if (!stored || !fits_signed(*expected_version)) return conflict();
    // The plain step, for example stored 4, expected 4 and a snapshot at 5. Any other combination
    // can only be a repeat or a conflict, which retry_check tells apart.
    if (*stored == *expected_version && snapshot.store_version == *expected_version + 1) {
      LEDGROVE_TRY(advance(tx, snapshot, event, method, nullptr));
      return mapped(commit_transaction(std::move(*transaction)));
    }
    // A retried commit: nothing is written, the dropped transaction rolls back.
    return retry_check(tx, expected_version, *stored, snapshot, event);
  }
  // No expected version means the caller wants to create the run, which is allowed only at version
  // 0. If a row is there already, the call can only be a repeat of that creation.
  if (!stored) {
    if (snapshot.store_version != 0) return conflict();
    LEDGROVE_TRY(insert_run_snapshot(tx, snapshot));
    if (event) LEDGROVE_TRY(append_control_event(tx, snapshot, event->event, event->wire));
    return mapped(commit_transaction(std::move(*transaction)));
  }
  return retry_check(tx, expected_version, *stored, snapshot, event);
}

// Adds one event to the journal of its generation, after checking that it follows the last one in
// number and in kind. Sequences count from 0 without gaps within a generation: started 0, stopped
// 1, started 2, completed 3 is accepted. The wire bytes are stored as given, and
// stored_event_matches later compares a repeated commit against them.
VaultStatus append_control_event(Connection& connection, const RunSnapshot& snapshot, const contracts::RunEvent& event,
                                 std::string_view wire) {
  if (!fits_signed(event.generation) || !fits_signed(event.sequence)) return invalid();
  const std::string_view run_id = snapshot.manifest.run_id;
  auto last = mapped(optional_row(query_one_row(
      connection,
      "SELECT sequence, kind FROM control_events WHERE run_id = ?1 AND generation = ?2 ORDER BY sequence DESC LIMIT 1",
      {SqlParameter::text(run_id), as_integer(event.generation)},
      [](const Row& row) -> DatabaseResult<std::pair<std::int64_t, std::string>> {
        auto sequence = row.read_integer(0);
        if (!sequence) return std::unexpected(std::move(sequence).error());
        auto kind = row.read_text(1);
        if (!kind) return std::unexpected(std::move(kind).error());
        return std::pair(*sequence, std::move(*kind));
      })));
  if (!last) return std::unexpected(std::move(last).error());

  if (*last) {
    const std::int64_t previous = (*last)->first;
    // A stored number that is negative or already the highest has no valid successor, and testing
    // this first keeps the cast and the addition within range.
    if (previous < 0 || previous == std::numeric_limits<std::int64_t>::max() ||
        event.sequence != static_cast<std::uint64_t>(previous) + 1) {
      return conflict();
    }
  } else if (event.sequence != 0) {
    return conflict();
  }

  // Views the string inside `last`, which therefore has to stay alive and unmoved until the switch
  // is done.
  const std::optional<std::string_view> last_kind =
      *last ? std::optional<std::string_view>((*last)->second) : std::nullopt;
  // Started may open a generation or follow a stop; Completed needs a running start before it. No
  // case accepts "completed" as the last kind, so nothing can follow it in the same generation.
  switch (event.kind) {
    case contracts::RunEventKind::Started:
      if (last_kind && *last_kind != "stopped") return conflict();
      break;
    case contracts::RunEventKind::Stopped:
      // A stop may open a generation only for a run that has a checkpoint and was cancelled or
      // failed. This is judged from the snapshot being committed, not from the stored run.
      if (!last_kind) {
        const bool ended = snapshot.state == StoredRunState::Cancelled || snapshot.state == StoredRunState::Failed;
        if (!snapshot.checkpoint || !ended) return invalid();
      } else if (*last_kind != "started") {
        return conflict();
      }
      break;
    case contracts::RunEventKind::Completed:
      if (!last_kind || *last_kind != "started") return conflict();
      break;
  }

  const SqlParameter commitment = SqlParameter::optional_text(event.result_commitment);
  return run(connection,
             "INSERT INTO control_events(run_id, generation, sequence, kind, wire, result_commitment) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             {SqlParameter::text(run_id), as_integer(event.generation), as_integer(event.sequence),
              SqlParameter::text(contracts::spelling(event.kind)), SqlParameter::blob(bytes_of(wire)), commitment});
}

// Answers whether the event at this generation and sequence is the given one in kind, wire bytes
// and commitment. A missing row is a plain false, which retry_check turns into a conflict, while a
// row that cannot be read is an error.
VaultResult<bool> stored_event_matches(Connection& connection, std::string_view run_id,
                                       const contracts::RunEvent& event, std::string_view wire) {
  if (!fits_signed(event.generation) || !fits_signed(event.sequence)) return invalid();
  struct StoredEvent {
    std::string kind;
    std::vector<std::uint8_t> wire;
    std::optional<std::string> commitment;
  };
  auto row = mapped(optional_row(query_one_row(
      connection,
      "SELECT kind, wire, result_commitment FROM control_events WHERE run_id = ?1 AND generation = ?2 AND sequence = ?3",
      {SqlParameter::text(run_id), as_integer(event.generation), as_integer(event.sequence)},
      [](const Row& r) -> DatabaseResult<StoredEvent> {
        auto kind = r.read_text(0);
        if (!kind) return std::unexpected(std::move(kind).error());
        auto bytes = r.read_blob(1);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        auto commitment = r.read_optional_text(2);
        if (!commitment) return std::unexpected(std::move(commitment).error());
        return StoredEvent{std::move(*kind), std::move(*bytes), std::move(*commitment)};
      })));
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return false;
  const auto& stored = **row;
  // Both ends of both ranges are passed to std::equal, so wires of different length are unequal
  // even when one begins with the other.
  const auto given = bytes_of(wire);
  return stored.kind == contracts::spelling(event.kind) &&
         std::equal(stored.wire.begin(), stored.wire.end(), given.begin(), given.end()) &&
         stored.commitment == event.result_commitment;
}

// Carries no event, so repeating a call that already succeeded answers a conflict: retry_check
// needs an event to recognise a repeat.
VaultStatus commit_result_revision(Vault& vault, std::optional<std::uint64_t> expected_version,
                                   const RunSnapshot& snapshot) {
  return locked(vault, [&](Connection& connection) {
    return commit_result_revision_tx(connection, expected_version, snapshot, std::nullopt);
  });
}

// Encodes the event and checks that it agrees with the snapshot it will be stored with. Started
// needs a running run, Stopped any state but completed, and neither may name a commitment.
// Completed needs a completed run and must name the commitment of its result, or none when there
// is no result. A mismatch is an invalid snapshot, found before any transaction begins.
VaultResult<ControlEventWrite> event_write(const RunSnapshot& snapshot, const contracts::RunEvent& event,
                                           const worker::CommittedResult* known) {
  auto wire = contracts::encode_run_event(event);
  if (!wire) return invalid();
  bool fits = false;
  switch (event.kind) {
    case contracts::RunEventKind::Started:
      fits = !event.result_commitment && snapshot.state == StoredRunState::Running;
      break;
    case contracts::RunEventKind::Stopped:
      fits = !event.result_commitment && snapshot.state != StoredRunState::Completed;
      break;
    case contracts::RunEventKind::Completed:
      // Leaving here keeps `fits` false, so a completion event for a run in another state is
      // refused below.
      if (snapshot.state != StoredRunState::Completed) break;
      if (!snapshot.result) {
        fits = !event.result_commitment;
      } else {
        // Read from the record; the same answer as through the result's JSON form. A result
        // equal to one whose commitment is known has that commitment.
        if (const std::string* held = known ? known->commitment_of(*snapshot.result) : nullptr) {
          fits = event.result_commitment && *event.result_commitment == *held;
        } else {
          auto commitment = worker::result_commitment(*snapshot.result);
          // A commitment that cannot be computed also leaves `fits` false and refuses the event.
          fits = commitment && event.result_commitment && *event.result_commitment == *commitment;
        }
      }
      break;
  }
  if (!fits) return invalid();
  return ControlEventWrite{event, std::move(*wire)};
}

VaultStatus commit_result_revision_with_event(Vault& vault, std::optional<std::uint64_t> expected_version,
                                              const RunSnapshot& snapshot, const contracts::RunEvent& event) {
  // The event must describe the state it is committed with, checked before the mutex is taken.
  auto write = event_write(snapshot, event);
  if (!write) return std::unexpected(std::move(write).error());
  const std::optional<ControlEventWrite> carried(std::move(*write));
  return locked(vault, [&](Connection& connection) {
    return commit_result_revision_tx(connection, expected_version, snapshot, carried);
  });
}

// The expected version is taken from `previous`, so `next` must be exactly one version later and
// the stored run must equal `previous` in full. A caller unsure whether an earlier attempt
// succeeded has to read the run back, since a repeat answers a conflict.
VaultStatus commit_next_of_with_event(Vault& vault, const RunSnapshot& previous, const RunSnapshot& next,
                                      const contracts::RunEvent& event) {
  auto write = event_write(next, event);
  if (!write) return std::unexpected(std::move(write).error());
  const std::optional<ControlEventWrite> carried(std::move(*write));
  return locked(vault, [&](Connection& connection) {
    return commit_result_revision_tx(connection, previous.store_version, next, carried, CommitMethod::Incremental,
                                     &previous);
  });
}

VaultResult<StoreMark> commit_next_of_with_event_marked(Vault& vault, const RunSnapshot& previous,
                                                        const RunSnapshot& next, const contracts::RunEvent& event) {
  auto write = event_write(next, event);
  if (!write) return std::unexpected(std::move(write).error());
  const std::optional<ControlEventWrite> carried(std::move(*write));
  return locked(vault, [&](Connection& connection) -> VaultResult<StoreMark> {
    // Commit and mark share one hold of the mutex. Were it released in between, another operation
    // on this connection could write first and its changes would be counted in the mark.
    LEDGROVE_TRY(commit_result_revision_tx(connection, previous.store_version, next, carried,
                                           CommitMethod::Incremental, &previous));
    return read_store_mark(connection);
  });
}

// Three counters that together show whether the database may have changed. data_version moves when
// another connection commits, total_changes counts the rows this connection itself inserted,
// updated or deleted, and schema_version moves with the schema. The first two have meaning only
// within one connection, so marks from different connections cannot be compared.
VaultResult<StoreMark> read_store_mark(Connection& connection) {
  const auto pragma = [&](std::string_view sql) {
    return mapped(query_one_row(connection, sql, {}, [](const Row& row) { return row.read_integer(0); }));
  };
  auto data_version = pragma("PRAGMA data_version");
  if (!data_version) return std::unexpected(std::move(data_version).error());
  auto schema_version = pragma("PRAGMA schema_version");
  if (!schema_version) return std::unexpected(std::move(schema_version).error());
  return StoreMark{*data_version, static_cast<std::int64_t>(sqlite3_total_changes64(connection.handle())),
                   *schema_version};
}

VaultResult<StoreMark> read_store_mark(ReadTransaction& transaction) {
  return read_store_mark(connection_of(transaction));
}

namespace {

// Whether every entry row's residual and pending columns hold what the snapshot's result says
// of its entry, read inside the caller's transaction; a row that does not read back cleanly, or
// an entry without a row or a residual, is not held.
[[nodiscard]] bool projection_holds(Connection& connection, const RunSnapshot& snapshot) {
  // Without a result there is nothing the rows could be compared with, and a later commit must not
  // rely on them.
  if (!snapshot.result) return false;
  const contracts::ReconciliationResult& result = *snapshot.result;
  auto stored = query_all_rows(connection,
                               "SELECT entry_id, residual_cents, pending, result_revision FROM entries "
                               "WHERE run_id = ?1 ORDER BY entry_id",
                               {SqlParameter::text(snapshot.manifest.run_id)}, decode_projection);
  // Equal counts together with a match for every entry below mean that no row is left over, given
  // distinct entry ids.
  if (!stored || stored->size() != snapshot.entries.size()) return false;
  const std::set<std::string_view> pending(result.pending_ids.begin(), result.pending_ids.end());
  for (const auto& entry : snapshot.entries) {
    const auto residual = result.residuals.find(entry.id);
    if (residual == result.residuals.end()) return false;
    const auto it = std::lower_bound(stored->begin(), stored->end(), entry.id,
                                     [](const StoredProjection& row, const std::string& id) { return row.entry_id < id; });
    // result_revision is not compared: a commit that relies on this answer sets the revision of
    // the whole run in one statement anyway.
    if (it == stored->end() || it->entry_id != entry.id || it->residual_cents != residual->second ||
        it->pending != pending.contains(entry.id)) {
      return false;
    }
  }
  return true;
}

// The run with the store's mark read in the same transaction; with `check_rows`, also whether its
// entry rows hold what its result says.
VaultResult<MarkedRun> load_marked(Vault& vault, std::string_view run_id, bool check_rows) {
  return locked(vault, [&](Connection& connection) -> VaultResult<MarkedRun> {
    // Snapshot, mark and row check are read in one transaction, so they describe the same state.
    // Taken separately, a commit by another connection could fall between them and the mark would
    // vouch for a snapshot it does not belong to.
    auto transaction = mapped(begin_read_transaction(connection));
    if (!transaction) return std::unexpected(std::move(transaction).error());
    auto snapshot = read_run_snapshot_in_transaction(transaction->connection(), run_id);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    auto mark = read_store_mark(transaction->connection());
    if (!mark) return std::unexpected(std::move(mark).error());
    // Has to come before the commit, while the rows still belong to the state the snapshot was
    // read from.
    const bool known = check_rows && projection_holds(transaction->connection(), *snapshot);
    auto committed = mapped(commit_transaction(std::move(*transaction)));
    if (!committed) return std::unexpected(std::move(committed).error());
    return MarkedRun{std::move(*snapshot), *mark, known, nullptr};
  });
}

}  // namespace

// Leaves the entry rows unchecked and the texts unset, so commit_next_revision can still use the
// mark but compares the rows itself.
VaultResult<MarkedRun> load_marked_run(Vault& vault, std::string_view run_id) {
  return load_marked(vault, run_id, false);
}

// Does more work at load time so that commit_next_revision can do less: with the rows checked and
// the texts at hand, it writes only the entries that differ and renders only the new allocations.
VaultResult<MarkedRun> load_marked_run_to_revise(Vault& vault, std::string_view run_id) {
  auto loaded = load_marked(vault, run_id, true);
  if (!loaded || !loaded->snapshot.result) return loaded;
  // The texts a commit would render for the result's allocations, rendered outside the store's
  // mutex; none are kept if one cannot be rendered.
  auto texts = std::make_shared<std::vector<std::string>>();
  texts->reserve(loaded->snapshot.result->allocations.size());
  for (const auto& allocation : loaded->snapshot.result->allocations) {
    auto text = render_allocation_text(allocation);
    // The run is still returned and can be committed from; without the texts a commit renders
    // every allocation itself.
    if (!text) return loaded;
    texts->push_back(std::move(*text));
  }
  loaded->allocation_texts = std::move(texts);
  return loaded;
}

namespace {

// The commit of `next` from `previous` without reading the run back, when the store provably
// still holds `previous.snapshot`: the run's version is its version and the mark is its mark, so
// no row changed since it was read back whole or committed. Answers nothing, with nothing
// written, when that cannot be shown or the step is not a plain advance of the same content;
// the caller then commits the reference way.
[[nodiscard]] std::optional<VaultStatus> commit_step(Connection& connection, const MarkedRun& previous,
                                                     const RunSnapshot& next, std::vector<std::string>& rendered) {
  const RunSnapshot& held = previous.snapshot;
  // The highest version is ruled out first so that the addition cannot wrap. Both sides need a
  // result, so a run's first result always goes the reference way.
  if (held.store_version == UINT64_MAX || next.store_version != held.store_version + 1 ||
      !fits_signed(held.store_version) || !fits_signed(next.store_version) || !held.result || !next.result) {
    return std::nullopt;
  }
  // The version and the mark are tested as part of opening the transaction that will write.
  // Nothing has been written when this answers empty, so the caller can start over.
  auto transaction = begin_on_held_run(connection, next.manifest.run_id, held.store_version, previous.mark);
  if (!transaction) return std::nullopt;
  Connection& tx = transaction->connection();
  // The lookup above went by next's run id with held's version and mark, so it has to be confirmed
  // that both snapshots are of the same run.
  if (next.manifest.run_id != held.manifest.run_id) return std::nullopt;

  // From here on the answer is the reference commit's: it would validate `next`, find the stored
  // version expected, read back `held` (the mark says it is what is stored) and advance from it.
  if (auto valid = validate_next_of(held, next); !valid) return VaultStatus(std::unexpected(std::move(valid).error()));
  // From the validation on, a failure is returned as the final status and not as an empty answer,
  // so the caller does not try the commit again the other way.
  if (!same_run_content_of_checked(held, next)) return VaultStatus(conflict());
  // Only rows known to hold the old result allow the update by difference; otherwise the null
  // pointer sends advance_from to the comparison with the stored rows.
  const contracts::ReconciliationResult* projected = previous.projection_known ? &*held.result : nullptr;
  const AllocationTexts texts{previous.allocation_texts.get(), &rendered};
  if (auto advanced = advance_from(tx, held, next, std::nullopt, CommitMethod::Incremental, projected, &texts);
      !advanced) {
    return VaultStatus(std::unexpected(std::move(advanced).error()));
  }
  return mapped(commit_transaction(std::move(*transaction)));
}

}  // namespace

VaultResult<StoreMark> commit_result_revision_marked(Vault& vault, std::optional<std::uint64_t> expected_version,
                                                     const RunSnapshot& snapshot) {
  return locked(vault, [&](Connection& connection) -> VaultResult<StoreMark> {
    LEDGROVE_TRY(commit_result_revision_tx(connection, expected_version, snapshot, std::nullopt));
    return read_store_mark(connection);
  });
}

// Commits `next` and returns it with a fresh mark, so the answer can be the `previous` of the
// following commit and a chain of revisions need not read the run back each time. The short way is
// tried first and the full one only if that gives no answer. Nothing is returned on failure, and
// `previous` is left unchanged.
VaultResult<MarkedRun> commit_next_revision(Vault& vault, const MarkedRun& previous, RunSnapshot next) {
  return locked(vault, [&](Connection& connection) -> VaultResult<MarkedRun> {
    std::vector<std::string> rendered;
    std::optional<VaultStatus> done = commit_step(connection, previous, next, rendered);
    if (!done) {
      rendered.clear();
      // Runs the full checks, with the previous version as the expected one. If the store has
      // moved on, this answers the conflict that commit_step could not decide.
      done = commit_result_revision_tx(connection, previous.snapshot.store_version, next, std::nullopt);
    }
    if (!*done) return std::unexpected(std::move(*done).error());
    auto mark = read_store_mark(connection);
    if (!mark) return std::unexpected(std::move(mark).error());
    // A commit that adds or advances the result writes every entry row's projection; one that
    // keeps the result leaves the rows as they were.
    const auto& before = previous.snapshot.result;
    // Mirrors the Added and Advanced steps of advance_from. A new step that writes entry rows
    // there has to be reflected here, or the projection would be reported wrongly.
    const bool written = next.result && (!before || before->revision != next.result->revision);
    const bool known = written || (next.result && previous.projection_known);
    // The texts rendered for the allocation rows, when this commit wrote them all.
    std::shared_ptr<const std::vector<std::string>> texts;
    // After the full way `rendered` is empty, so the sizes agree only for a result without
    // allocations, for which an empty list is the right one. Otherwise no texts are kept and the
    // next commit renders its own.
    if (next.result && rendered.size() == next.result->allocations.size() && written) {
      texts = std::make_shared<const std::vector<std::string>>(std::move(rendered));
    }
    return MarkedRun{std::move(next), *mark, known, std::move(texts)};
  });
}

}  // namespace ledgrove::vault
