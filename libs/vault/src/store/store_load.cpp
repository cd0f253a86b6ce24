// Reading runs back. Nothing stored is trusted: manifests, entries and results pass the contract
// readers, the runs row is tied to the id asked for, and the assembled snapshot passes the same
// check that guards every write.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "sql/rows.hpp"
#include "store/bodies.hpp"

namespace ledgrove::vault {
namespace {

// The runs row as stored, before any check.
struct RunsRow {
  std::string root;
  std::string manifest_json;
  std::string state;
  // Both numbers stay signed as stored, so that read_header can still see a negative value before
  // it converts them to unsigned.
  std::int64_t store_version = 0;
  std::optional<std::int64_t> financial_revision;
};

// The column positions follow the SELECT list in read_header; the two must change together.
[[nodiscard]] DatabaseResult<RunsRow> decode_runs_row(const Row& row) {
  RunsRow out;
  auto root = row.read_text(0);
  if (!root) return std::unexpected(std::move(root).error());
  auto manifest = row.read_text(1);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto state = row.read_text(2);
  if (!state) return std::unexpected(std::move(state).error());
  auto version = row.read_integer(3);
  if (!version) return std::unexpected(std::move(version).error());
  auto revision = row.read_optional_integer(4);
  if (!revision) return std::unexpected(std::move(revision).error());
  return RunsRow{std::move(*root), std::move(*manifest), std::move(*state), *version, *revision};
}

// Reads and checks the runs row; the no-row outcome is RUN_NOT_FOUND.
[[nodiscard]] VaultResult<RunHeader> read_header(Connection& connection, std::string_view run_id) {
  // The raw database error is kept here instead of being mapped at once, because is_no_row has to
  // be asked before the mapping to give a missing run its own code.
  auto row = query_one_row(connection,
                           "SELECT root, manifest_json, state, store_version, financial_revision FROM runs "
                           "WHERE run_id = ?1",
                           {SqlParameter::text(run_id)}, decode_runs_row);
  if (!row) {
    if (row.error().is_no_row()) return std::unexpected(VaultErrorCode::RunNotFound);
    return std::unexpected(map_database_error(std::move(row).error()));
  }
  auto manifest = decode_stored_json(row->manifest_json,
                                     [](contracts::json::Value&& v) { return contracts::parse_run_manifest(std::move(v)); });
  if (!manifest) return std::unexpected(std::move(manifest).error());
  const auto state = parse_stored_run_state(row->state);
  // The root is stored twice, in its own column and inside the manifest. list_runs_for_root
  // filters on the column, so a disagreement would list the run under a root its manifest does not
  // name. The sign tests guard the casts below: a store_version of -1 would otherwise become a
  // huge version number.
  if (manifest->run_id != run_id || manifest->root != row->root || !state || row->store_version < 0 ||
      (row->financial_revision && *row->financial_revision < 0)) {
    return std::unexpected(VaultErrorCode::CorruptSnapshot);
  }
  RunHeader header;
  header.manifest = std::move(*manifest);
  header.state = *state;
  header.store_version = static_cast<std::uint64_t>(row->store_version);
  if (row->financial_revision) header.financial_revision = static_cast<std::uint64_t>(*row->financial_revision);
  // Derived from the optional just set, so the flag and the value cannot disagree.
  header.has_financial_revision = header.financial_revision.has_value();
  return header;
}

// Serves queries whose only parameter is the run id. T is deduced from the decoder's function
// pointer type, so a lambda passed directly would not match.
template <class T>
[[nodiscard]] VaultResult<std::vector<T>> read_list(Connection& connection, std::string_view sql,
                                                    std::string_view run_id,
                                                    DatabaseResult<T> (*decoder)(const Row&)) {
  return mapped(query_all_rows(connection, sql, {SqlParameter::text(run_id)}, decoder));
}

// Measures the history first and loads it only if it fits. The cast to BLOB makes length count
// bytes rather than characters: in a UTF-8 database "é" adds 2, not 1. COALESCE turns the NULL
// that SUM gives over no rows into 0, so a run without history passes the bound and yields an
// empty list.
[[nodiscard]] VaultResult<std::vector<FinancialHistoryEvent>> read_financial_history(Connection& connection,
                                                                                     std::string_view run_id) {
  // Bounded from the database alone, before one history row is materialised.
  auto bound = mapped(query_one_row(
      connection,
      "SELECT COUNT(*), COALESCE(SUM(length(CAST(suggestion_id AS BLOB)) + length(CAST(actor_id AS BLOB))), 0) "
      "FROM financial_history WHERE run_id = ?1",
      {SqlParameter::text(run_id)}, [](const Row& row) -> DatabaseResult<std::pair<std::uint64_t, std::uint64_t>> {
        auto count = row.read_integer(0);
        if (!count) return std::unexpected(std::move(count).error());
        auto bytes = row.read_integer(1);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        return std::pair(static_cast<std::uint64_t>(*count), static_cast<std::uint64_t>(*bytes));
      }));
  if (!bound) return std::unexpected(std::move(bound).error());
  // Both limits are inclusive: a history of exactly the maximum count or byte size is still
  // loaded.
  if (bound->first > kMaxFinancialHistoryEvents || bound->second > kMaxFinancialHistoryTextBytes) {
    return std::unexpected(VaultErrorCode::FinancialHistoryLimit);
  }
  return read_list(connection,
                   "SELECT financial_revision, ordinal, suggestion_id, actor_id, action FROM financial_history "
                   "WHERE run_id = ?1 ORDER BY financial_revision",
                   run_id, decode_history_row);
}

}  // namespace

std::optional<StoredRunState> parse_stored_run_state(std::string_view text) noexcept {
  return stored_run_state_from_text(text);
}

// Reads a single row with a single statement, so it needs no transaction of its own to be
// consistent.
VaultResult<RunHeader> read_run_header(Connection& connection, std::string_view run_id) {
  return read_header(connection, run_id);
}

// The caller must already hold a transaction, since the snapshot is put together from many
// statements and a write between two of them could mix two versions of the run. The parts are
// checked against each other only after all of them are loaded.
VaultResult<RunSnapshot> read_run_snapshot_in_transaction(Connection& connection, std::string_view run_id) {
  auto snapshot = read_run_snapshot_unvalidated(connection, run_id);
  if (!snapshot) return snapshot;
  LEDGROVE_TRY(validate_run_snapshot(*snapshot));
  return snapshot;
}

// Leaves out only the final validate_run_snapshot. The header checks, the decoding of each row and
// the history bound still apply, so this can fail with CorruptSnapshot too. It needs the same
// surrounding transaction as the validated read.
VaultResult<RunSnapshot> read_run_snapshot_unvalidated(Connection& connection, std::string_view run_id) {
  auto header = read_header(connection, run_id);
  if (!header) return std::unexpected(std::move(header).error());

  RunSnapshot snapshot;
  snapshot.manifest = std::move(header->manifest);
  snapshot.state = header->state;
  snapshot.store_version = header->store_version;

  // The sort order of this and the other list queries is relied on elsewhere: in_stored_order
  // expects entries by id, sources by source id, mappings by mapping id, managed inputs by source
  // and file id, and the outbox by sequence and event id. With another order here, marked_step
  // would decline such a run and the commit would take the longer reference way.
  auto entries = query_all_rows(connection, "SELECT entry_json FROM entries WHERE run_id = ?1 ORDER BY entry_id",
                                {SqlParameter::text(run_id)}, decode_entry_row);
  if (!entries) return std::unexpected(std::move(entries).error());
  snapshot.entries = std::move(*entries);

  // A NULL financial revision binds as NULL and so never finds a revision row.
  const SqlParameter revision = header->financial_revision
                                    ? SqlParameter::integer(static_cast<std::int64_t>(*header->financial_revision))
                                    : SqlParameter::null();
  auto result_text = mapped(optional_row(query_one_row(connection,
                                                "SELECT result_json FROM revisions WHERE run_id = ?1 AND revision = ?2",
                                                {SqlParameter::text(run_id), revision},
                                                [](const Row& row) { return row.read_text(0); })));
  if (!result_text) return std::unexpected(std::move(result_text).error());
  // Without a matching row the result stays unset and the read goes on. That is the normal outcome
  // for a run with no financial revision.
  if (*result_text) {
    auto result = decode_stored_json(**result_text, [](contracts::json::Value&& v) {
      return contracts::parse_reconciliation_result(std::move(v));
    });
    if (!result) return std::unexpected(std::move(result).error());
    snapshot.result = std::move(*result);
  }

  // Only the checkpoint with the highest sequence is loaded; a run without checkpoints leaves the
  // member empty.
  auto checkpoint = mapped(optional_row(query_one_row(
      connection, "SELECT sequence, label FROM checkpoints WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1",
      {SqlParameter::text(run_id)}, decode_checkpoint_row)));
  if (!checkpoint) return std::unexpected(std::move(checkpoint).error());
  snapshot.checkpoint = std::move(*checkpoint);

  // Sorting by event_id as well gives events that share a sequence one fixed order, so repeated
  // reads return the same list.
  auto outbox = read_list(connection,
                          "SELECT event_id, kind, sequence FROM outbox WHERE run_id = ?1 ORDER BY sequence, event_id",
                          run_id, decode_outbox_row);
  if (!outbox) return std::unexpected(std::move(outbox).error());
  snapshot.outbox = std::move(*outbox);

  auto mappings = read_list(connection, "SELECT mapping_id, version FROM mappings WHERE run_id = ?1 ORDER BY mapping_id",
                            run_id, decode_mapping_row);
  if (!mappings) return std::unexpected(std::move(mappings).error());
  snapshot.mappings = std::move(*mappings);

  auto inputs = read_list(connection,
                          "SELECT source_id, file_id, relative_name, sha256 FROM managed_inputs WHERE run_id = ?1 "
                          "ORDER BY source_id, file_id",
                          run_id, decode_managed_input_row);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  snapshot.managed_inputs = std::move(*inputs);

  auto sources = read_list(connection,
                           "SELECT source_id, role, root, establishment, account_id, currency, layout_mapping_version "
                           "FROM sources WHERE run_id = ?1 ORDER BY source_id",
                           run_id, decode_source_row);
  if (!sources) return std::unexpected(std::move(sources).error());
  snapshot.sources = std::move(*sources);

  // Comes last, so a history over its limit fails the whole snapshot even when everything before
  // it was read well.
  auto history = read_financial_history(connection, run_id);
  if (!history) return std::unexpected(std::move(history).error());
  snapshot.financial_history = std::move(*history);
  return snapshot;
}

// Opens the read transaction that read_run_snapshot_in_transaction requires, so it is the entry
// point for a caller that holds none.
VaultResult<RunSnapshot> read_run_snapshot(Connection& connection, std::string_view run_id) {
  auto transaction = mapped(begin_read_transaction(connection));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  auto snapshot = read_run_snapshot_in_transaction(transaction->connection(), run_id);
  if (!snapshot) return snapshot;  // the dropped transaction rolls back
  // A failed commit discards the snapshot already read and returns the error in its place.
  auto committed = mapped(commit_transaction(std::move(*transaction)));
  if (!committed) return std::unexpected(std::move(committed).error());
  return snapshot;
}

// Runs come in order of creation, with run_id settling equal ordinals. A root without runs gives
// an empty list, not an error, and the runs are not put through the checks of read_header.
VaultResult<std::vector<RunListItem>> list_runs_for_root(Connection& connection, std::string_view root) {
  return query_all_rows(connection,
                        "SELECT run_id, manifest_json FROM runs WHERE root = ?1 ORDER BY creation_ordinal ASC, "
                        "run_id ASC",
                        {SqlParameter::text(root)}, decode_run_list_row);
}

// Returns the database's own error type, so the caller can tell a missing run by is_no_row and do
// its own mapping. The root is the bare column value, not compared with the manifest.
DatabaseResult<std::string> read_run_root(Connection& connection, std::string_view run_id) {
  return query_one_row(connection, "SELECT root FROM runs WHERE run_id = ?1", {SqlParameter::text(run_id)},
                       [](const Row& row) { return row.read_text(0); });
}

}  // namespace ledgrove::vault
