// The event-carrying commits of a caller that holds the stored run with the store's mark of the
// moment it was read back or committed: a run's start from the prepared run it loaded, and its
// end from the running run its start committed. While the run's version and the mark are
// unchanged the stored run is the held one, so it is not read back, and of the new snapshot only
// what can differ from it is checked; anything else takes the commit these answer like.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "sql/rows.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::vault {
namespace {

constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

[[nodiscard]] bool same_content_in_order(const RunSnapshot& a, const RunSnapshot& b) {
  return a.manifest == b.manifest && a.sources == b.sources && a.entries == b.entries && a.mappings == b.mappings &&
         a.managed_inputs == b.managed_inputs;
}

// Whether the run's collections lie in the order the store reads them back in (entries by id,
// sources by source id, mappings by mapping id, managed inputs by source and file id, the outbox
// by sequence), as a run read back or committed from one read back does.
[[nodiscard]] bool in_stored_order(const RunSnapshot& run) {
  const auto ascending = [](const auto& items, auto key) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (!(key(items[i - 1]) < key(items[i]))) return false;
    }
    return true;
  };
  return ascending(run.entries, [](const contracts::Entry& e) -> const std::string& { return e.id; }) &&
         ascending(run.sources, [](const SnapshotSource& s) -> const std::string& { return s.source_id; }) &&
         ascending(run.mappings, [](const MappingVersion& m) -> const std::string& { return m.mapping_id; }) &&
         ascending(run.managed_inputs, [](const ManagedInput& m) { return std::tie(m.source_id, m.file_id); }) &&
         ascending(run.outbox, [](const OutboxEvent& o) { return std::tie(o.sequence, o.event_id); });
}

// validate_run_snapshot's answer for `next`, for a `previous` that passed it: the checks of the
// content answer alike for the same content, so only the rest is checked then.
[[nodiscard]] VaultStatus validate_following(const RunSnapshot& previous, const RunSnapshot& next) {
  if (!same_content_in_order(previous, next)) return validate_run_snapshot(next);
  return validate_revision_parts(next);
}

// The commit of `next` from `previous` when the store provably still holds `previous`: its run
// row has `previous`'s version and the store's mark is `mark`. Answers nothing, with nothing
// written, when that cannot be shown or `next` is not the version after it; the caller then
// commits the reference way. `next` has passed validation.
[[nodiscard]] std::optional<VaultStatus> marked_step(Connection& connection, const RunSnapshot& previous,
                                                     const StoreMark& mark, const RunSnapshot& next,
                                                     const ControlEventWrite& event) {
  if (previous.store_version >= kSignedMax || next.store_version != previous.store_version + 1 ||
      next.manifest.run_id != previous.manifest.run_id || !in_stored_order(previous)) {
    return std::nullopt;
  }
  auto transaction = begin_on_held_run(connection, next.manifest.run_id, previous.store_version, mark);
  if (!transaction) return std::nullopt;
  Connection& tx = transaction->connection();

  // From here on the answer is the reference commit's: it would find the version expected, read
  // back `previous` (the mark says it is what is stored; it passed its checks when it was read or
  // committed) and advance from it.
  if (!same_run_content_of_checked(previous, next)) return VaultStatus(std::unexpected(VaultError(VaultErrorCode::RevisionConflict)));
  if (auto advanced = advance_from(tx, previous, next, event, CommitMethod::Incremental); !advanced) {
    return VaultStatus(std::unexpected(std::move(advanced).error()));
  }
  return mapped(commit_transaction(std::move(*transaction)));
}

// The marked step, else `reference`, then the mark of the state the commit left.
template <class Reference>
[[nodiscard]] VaultResult<StoreMark> commit_from_mark(Vault& vault, const RunSnapshot& previous, const StoreMark& mark,
                                                      const RunSnapshot& next, const contracts::RunEvent& event,
                                                      const worker::CommittedResult* known, Reference reference) {
  auto write = event_write(next, event, known);
  if (!write) return std::unexpected(std::move(write).error());
  const std::optional<ControlEventWrite> carried(std::move(*write));
  return locked(vault, [&](Connection& connection) -> VaultResult<StoreMark> {
    // Both commits check the new snapshot whole before anything else.
    LEDGROVE_TRY(validate_following(previous, next));
    std::optional<VaultStatus> done = marked_step(connection, previous, mark, next, *carried);
    if (!done) done = reference(connection, carried);
    if (!*done) return std::unexpected(std::move(*done).error());
    return read_store_mark(connection);
  });
}

}  // namespace

std::optional<StoreTransaction> begin_on_held_run(Connection& connection, std::string_view run_id,
                                                  std::uint64_t store_version, const StoreMark& mark) {
  auto transaction = mapped(begin_write_transaction(connection));
  if (!transaction) return std::nullopt;
  Connection& tx = transaction->connection();
  auto stored = mapped(optional_row(query_one_row(tx, "SELECT store_version FROM runs WHERE run_id = ?1",
                                                  {SqlParameter::text(run_id)},
                                                  [](const Row& row) { return read_unsigned(row, 0); })));
  if (!stored || !*stored || **stored != store_version) return std::nullopt;
  auto now = read_store_mark(tx);
  if (!now || !(*now == mark)) return std::nullopt;
  return std::move(*transaction);
}

void order_as_stored(RunSnapshot& snapshot) {
  const auto by = [](auto key) { return [key](const auto& a, const auto& b) { return key(a) < key(b); }; };
  std::stable_sort(snapshot.entries.begin(), snapshot.entries.end(),
                   by([](const contracts::Entry& e) -> const std::string& { return e.id; }));
  std::stable_sort(snapshot.sources.begin(), snapshot.sources.end(),
                   by([](const SnapshotSource& s) -> const std::string& { return s.source_id; }));
  std::stable_sort(snapshot.mappings.begin(), snapshot.mappings.end(),
                   by([](const MappingVersion& m) -> const std::string& { return m.mapping_id; }));
  std::stable_sort(snapshot.managed_inputs.begin(), snapshot.managed_inputs.end(),
                   by([](const ManagedInput& m) { return std::tie(m.source_id, m.file_id); }));
  std::stable_sort(snapshot.outbox.begin(), snapshot.outbox.end(),
                   by([](const OutboxEvent& o) { return std::tie(o.sequence, o.event_id); }));
}

VaultResult<StoreMark> commit_with_event_from_mark(Vault& vault, const RunSnapshot& previous, const StoreMark& mark,
                                                   const RunSnapshot& next, const contracts::RunEvent& event) {
  return commit_from_mark(vault, previous, mark, next, event, nullptr,
                          [&](Connection& connection, const std::optional<ControlEventWrite>& carried) {
                            return commit_result_revision_tx(connection, previous.store_version, next, carried);
                          });
}

VaultResult<StoreMark> commit_next_of_with_event_from_mark(Vault& vault, const RunSnapshot& previous,
                                                           const StoreMark& mark, const RunSnapshot& next,
                                                           const contracts::RunEvent& event,
                                                           const worker::CommittedResult* known) {
  return commit_from_mark(vault, previous, mark, next, event, known,
                          [&](Connection& connection, const std::optional<ControlEventWrite>& carried) {
                            return commit_result_revision_tx(connection, previous.store_version, next, carried,
                                                             CommitMethod::Incremental, &previous);
                          });
}

}  // namespace ledgrove::vault
