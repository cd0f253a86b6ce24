/*
 * Brings a workspace database up to the current schema version and decides whether a database
 * really has the schema its version number claims. Migration runs the numbered scripts in order
 * inside one transaction and, between scripts 2 and 3, fills the columns that old rows lack. The
 * check compares table names, then column names, then the full statement text of tables, indexes
 * and triggers with a reference built in memory from the same scripts. An attached backup source
 * passes a version test, that schema check, the cipher gate and the integrity checks, in that
 * order. The table and column lists here must therefore change together with the scripts.
 */
#include "sql/schema.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "sql/integrity.hpp"
#include "sql/rows.hpp"

namespace ledgrove::vault {
namespace {

// Legacy runs with more entries than this cannot be rewritten in one step and are refused.
constexpr std::int64_t kMaxLegacyEntries = 10000;

// --- expected tables and columns --------------------------------------------------------------

struct ColumnSet {
  // Columns of one table over a range of versions. The ranges of a table must not overlap, since
  // check_schema keeps the last match, and a version in no range gets no column comparison. The
  // views point at string literals, so they stay valid for the whole run.
  std::string_view table;
  std::int64_t from;  // first and last version with exactly these columns
  std::int64_t to;
  std::vector<std::string_view> columns;
};

// Tables in the order their columns are checked, with the version that created each.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 13> kTables = {{
    {"runs", 1},
    {"sources", 1},
    {"input_files", 1},
    {"entries", 1},
    {"allocations", 1},
    {"revisions", 1},
    {"mappings", 1},
    {"checkpoints", 1},
    {"outbox", 1},
    {"managed_inputs", 1},
    {"control_events", 4},
    {"idempotency_bindings", 6},
    {"financial_history", 3},  // no column list: its statement text is compared as a whole
}};

// Built on the first call and shared afterwards. When a script changes a table's columns, close
// the old range at the version before and add a new row, as "runs" does at 3 and 5; a new version
// that changes nothing still needs the open ranges extended.
const std::vector<ColumnSet>& column_sets() {
  static const std::vector<ColumnSet> sets = {
      {"runs", 1, 2, {"run_id", "root", "manifest_json", "state", "revision"}},
      {"runs", 3, 4, {"run_id", "root", "manifest_json", "state", "store_version", "financial_revision"}},
      {"runs", 5, 7,
       {"run_id", "root", "manifest_json", "state", "store_version", "financial_revision", "creation_ordinal"}},
      {"sources", 1, 1, {"run_id", "source_id", "role", "root", "establishment", "account_id"}},
      {"sources", 2, 7,
       {"run_id", "source_id", "role", "root", "establishment", "account_id", "currency", "layout_mapping_version"}},
      {"input_files", 1, 7, {"run_id", "source_id", "file_id", "sha256"}},
      {"entries", 1, 1, {"run_id", "entry_id", "source_id", "file_id", "cents", "entry_json"}},
      {"entries", 2, 7,
       {"run_id", "entry_id", "source_id", "file_id", "cents", "entry_json", "residual_cents", "pending",
        "result_revision"}},
      {"allocations", 1, 7,
       {"run_id", "revision", "ordinal", "left_entry_id", "right_entry_id", "cents", "allocation_json"}},
      {"revisions", 1, 7, {"run_id", "revision", "result_json"}},
      {"mappings", 1, 7, {"run_id", "mapping_id", "version"}},
      {"checkpoints", 1, 2, {"run_id", "sequence", "label"}},
      {"checkpoints", 3, 7, {"run_id", "sequence", "label", "created_store_version"}},
      {"outbox", 1, 2, {"event_id", "run_id", "kind", "sequence"}},
      {"outbox", 3, 7, {"event_id", "run_id", "kind", "sequence", "created_store_version"}},
      {"managed_inputs", 1, 7, {"run_id", "source_id", "file_id", "relative_name", "sha256"}},
      {"control_events", 4, 7,
       {"run_id", "generation", "sequence", "kind", "wire", "result_commitment", "acknowledged_sequence"}},
      {"idempotency_bindings", 6, 7, {"root", "idempotency_key", "content_key", "run_id"}},
  };
  return sets;
}

using SchemaObject = std::tuple<std::string, std::string, std::string>;  // type, name, sql

DatabaseResult<std::string> read_first_text(const Row& row) { return row.read_text(0); }
// In a table_info row column 0 is the position and column 1 the name, so this is the reader for
// column names.
DatabaseResult<std::string> read_second_text(const Row& row) { return row.read_text(1); }
DatabaseResult<SchemaObject> read_schema_object(const Row& row) {
  auto type = row.read_text(0);
  if (!type) return std::unexpected(std::move(type).error());
  auto name = row.read_text(1);
  if (!name) return std::unexpected(std::move(name).error());
  auto sql = row.read_text(2);
  if (!sql) return std::unexpected(std::move(sql).error());
  return SchemaObject{std::move(*type), std::move(*name), std::move(*sql)};
}

// SQLite's own objects are left out by their exact prefix. LIKE 'sqlite_%' would not do: in
// LIKE "_" is any character and case is ignored, so an object named e.g. "sqliteX" would
// escape the comparison.
std::string schema_objects_sql(std::string_view schema) {
  // A schema name cannot be bound as a parameter and is pasted into the text, so callers must pass
  // a fixed name such as "main" or "source". Indexes SQLite makes for itself have no statement
  // text and are left out by the NULL test.
  std::string sql = "SELECT type, name, sql FROM ";
  sql += schema;
  sql += ".sqlite_master WHERE type IN ('table', 'index', 'trigger') AND substr(name, 1, 7) <> 'sqlite_'"
         " AND sql IS NOT NULL ORDER BY type, name";
  return sql;
}

// Collecting into a set makes the later comparison independent of row order. Type, name and text
// are all part of the key, so a difference in any one of them makes two sets unequal.
VaultResult<std::set<SchemaObject>> read_schema_objects(Connection& connection, std::string_view schema) {
  auto rows = mapped(query_all_rows(connection, schema_objects_sql(schema), {}, read_schema_object));
  if (!rows) return std::unexpected(std::move(rows).error());
  return std::set<SchemaObject>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

// Replays scripts 1 to `version` into an empty in-memory database and reads back what SQLite
// recorded, so no second copy of the statements has to be kept. SQLite stores the text of a CREATE
// statement nearly as written, spacing included: editing a script that has already been used, even
// only its layout, would make existing databases fail the comparison.
VaultResult<std::set<SchemaObject>> reference_objects(std::int64_t version) {
  auto reference = mapped(open_connection_name(":memory:", workspace_open_flags()));
  if (!reference) return std::unexpected(std::move(reference).error());
  for (std::int64_t script = 1; script <= version; ++script) {
    LEDGROVE_TRY(mapped(execute_script(*reference, migration_script(script))));
  }
  return read_schema_objects(*reference, "main");
}

// A table belongs to its creating version and all later ones: version 2 expects 10 tables, version
// 3 adds financial_history for 11, version 4 has 12 and version 6 all 13.
std::set<std::string> expected_tables(std::int64_t version) {
  std::set<std::string> tables;
  for (const auto& [name, since] : kTables) {
    if (version >= since) tables.emplace(name);
  }
  return tables;
}

// --- legacy rows ------------------------------------------------------------------------------

struct LegacyRun {
  std::string run_id;
  std::string manifest_json;
  // Kept signed as stored; canonicalise_legacy_rows refuses a negative value when there is a
  // result to compare it with.
  std::int64_t revision = 0;
  // Empty when the run has no revisions row for its current revision, which the LEFT JOIN reports
  // as NULL.
  std::optional<std::string> result_json;
};

DatabaseResult<LegacyRun> decode_legacy_run_row(const Row& row) {
  LegacyRun run;
  auto run_id = row.read_text(0);
  if (!run_id) return std::unexpected(std::move(run_id).error());
  auto manifest = row.read_text(1);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto revision = row.read_integer(2);
  if (!revision) return std::unexpected(std::move(revision).error());
  auto result = row.read_optional_text(3);
  if (!result) return std::unexpected(std::move(result).error());
  run.run_id = std::move(*run_id);
  run.manifest_json = std::move(*manifest);
  run.revision = *revision;
  run.result_json = std::move(*result);
  return run;
}

struct LegacyEntry {
  std::string entry_id;
  // Amounts stay text from read to write, so copying one into residual_cents involves no number
  // conversion.
  std::string cents;
};

DatabaseResult<LegacyEntry> decode_legacy_entry_row(const Row& row) {
  auto entry_id = row.read_text(0);
  if (!entry_id) return std::unexpected(std::move(entry_id).error());
  auto cents = row.read_text(1);
  if (!cents) return std::unexpected(std::move(cents).error());
  return LegacyEntry{std::move(*entry_id), std::move(*cents)};
}

DatabaseResult<std::int64_t> read_first_integer(const Row& row) { return row.read_integer(0); }
DatabaseResult<bool> read_first_boolean(const Row& row) { return row.read_boolean(0); }

// The legacy rows parse with the store's JSON rule; a failure here means the old workspace
// holds something this program cannot interpret, hence UNKNOWN_SCHEMA rather than corruption.
template <class Reader>
auto parse_legacy_json(std::string_view text, Reader&& reader)
    -> VaultResult<typename std::invoke_result_t<Reader&, contracts::json::Value&&>::value_type> {
  auto value = parse_json_column(text);
  if (!value) return std::unexpected(VaultErrorCode::UnknownSchema);
  auto parsed = reader(std::move(*value));
  if (!parsed) return std::unexpected(VaultErrorCode::UnknownSchema);
  return std::move(*parsed);
}

// Gives every legacy run's sources their currency and mapping version and every entry its
// residual, pending flag and result revision, as the version-2 columns expect.
VaultStatus canonicalise_legacy_rows(Connection& connection) {
  std::string previous;  // runs are visited in ascending run id, starting after ""
  for (;;) {
    // One run is fetched per turn and the next is found by its id, so no statement over runs stays
    // open while rows are updated. The updates below never touch run_id, so each turn moves
    // strictly forward and the loop ends.
    auto next = mapped(optional_row(query_one_row(
        connection,
        "SELECT runs.run_id, runs.manifest_json, runs.revision, revisions.result_json FROM runs "
        "LEFT JOIN revisions ON revisions.run_id = runs.run_id AND revisions.revision = runs.revision "
        "WHERE runs.run_id > ?1 ORDER BY runs.run_id LIMIT 1",
        {SqlParameter::text(previous)}, decode_legacy_run_row)));
    if (!next) return std::unexpected(std::move(next).error());
    // No run is left after `previous`: this is the successful way out, also for a database without
    // runs.
    if (!*next) return {};
    const LegacyRun run = std::move(**next);

    auto manifest = parse_legacy_json(run.manifest_json, contracts::parse_run_manifest);
    if (!manifest) return std::unexpected(std::move(manifest).error());
    // The manifest supplies the mapping version written below, so it must belong to this very run.
    if (manifest->run_id != run.run_id) return std::unexpected(VaultErrorCode::UnknownSchema);

    // Version 1 had no columns for these two values. Every source of the run gets the same pair:
    // the fixed currency and the manifest's mapping version.
    LEDGROVE_TRY(mapped(execute_statement(
            connection, "UPDATE sources SET currency = 'BRL', layout_mapping_version = ?2 WHERE run_id = ?1",
            {SqlParameter::text(run.run_id), SqlParameter::text(manifest->mapping_version)})));

    // Counted first so that an oversized run is refused before its entries are loaded: 10000
    // entries pass, 10001 do not.
    auto count = mapped(query_one_row(connection, "SELECT COUNT(*) FROM entries WHERE run_id = ?1",
                               {SqlParameter::text(run.run_id)}, read_first_integer));
    if (!count) return std::unexpected(std::move(count).error());
    if (*count > kMaxLegacyEntries) return std::unexpected(VaultErrorCode::UnknownSchema);

    auto entries = mapped(query_all_rows(connection, "SELECT entry_id, cents FROM entries WHERE run_id = ?1 ORDER BY entry_id",
                                  {SqlParameter::text(run.run_id)}, decode_legacy_entry_row));
    if (!entries) return std::unexpected(std::move(entries).error());

    std::optional<contracts::ReconciliationResult> result;
    if (run.result_json) {
      auto parsed = parse_legacy_json(*run.result_json, contracts::parse_reconciliation_result);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      result = std::move(*parsed);
      // The views point into the strings held by `entries`, which must not be changed or moved
      // while this set is in use.
      std::set<std::string_view> ids;
      for (const LegacyEntry& entry : *entries) ids.insert(entry.entry_id);
      // The sign is tested before the cast, as a revision of -1 would otherwise turn into a huge
      // unsigned number. Equal sizes here and the membership test below together mean that
      // residuals and entries match one to one: with 3 entries and 3 residuals, each with a known
      // id, no entry can be left without a residual.
      const bool agrees =
          run.revision >= 0 && result->revision <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          result->revision == static_cast<std::uint64_t>(run.revision) && result->run_id == run.run_id &&
          result->residuals.size() == entries->size();
      if (!agrees) return std::unexpected(VaultErrorCode::UnknownSchema);
      for (const auto& [entry_id, cents] : result->residuals) {
        if (!ids.contains(entry_id)) return std::unexpected(VaultErrorCode::UnknownSchema);
      }
      // Pending ids may be fewer than the entries, so only membership is tested; an id that names
      // no entry of the run is refused.
      for (const std::string& pending : result->pending_ids) {
        if (!ids.contains(pending)) return std::unexpected(VaultErrorCode::UnknownSchema);
      }
    }

    for (const LegacyEntry& entry : *entries) {
      // These are the values for a run without a stored result: nothing is allocated yet, so the
      // residual is the full amount, the entry is pending and the revision is 0.
      std::string_view residual = entry.cents;
      bool pending = true;
      std::int64_t result_revision = 0;
      if (result) {
        residual = result->residuals.find(entry.entry_id)->second;  // present: checked above
        // A linear search for each entry, so the work grows with entries times pending ids; the
        // limit on legacy entries keeps it bounded.
        pending = std::find(result->pending_ids.begin(), result->pending_ids.end(), entry.entry_id) !=
                  result->pending_ids.end();
        result_revision = run.revision;
      }
      LEDGROVE_TRY(mapped(execute_statement(
              connection,
              "UPDATE entries SET residual_cents = ?1, pending = ?2, result_revision = ?3 "
              "WHERE run_id = ?4 AND entry_id = ?5",
              {SqlParameter::text(residual), SqlParameter::boolean(pending), SqlParameter::integer(result_revision),
               SqlParameter::text(run.run_id), SqlParameter::text(entry.entry_id)})));
    }
    // Without this step the same run would be fetched again without end.
    previous = run.run_id;
  }
}

VaultStatus run_script(Connection& connection, std::int64_t version) {
  return mapped(execute_script(connection, migration_script(version)));
}

}  // namespace

// Takes the database from version `from` to kSchemaVersion, or leaves it as it was. The steps
// build on each other: from 0 every script runs, from 3 only script 4 and later, and from
// kSchemaVersion none, which leaves an empty transaction to commit. `from` is not compared with
// the actual tables here.
VaultStatus migrate_schema(Connection& connection, std::int64_t from) {
  // "BEGIN DEFERRED"
  auto transaction = mapped(begin_read_transaction(connection));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  // Any return before the commit drops the guard, which rolls the whole path back.

  if (from < 1) LEDGROVE_TRY(run_script(connection, 1));
  if (from < 2) {
    // The row step has to sit exactly here: it writes columns that version 1 lacks, and it reads
    // runs.revision, which is no longer among the columns of version 3.
    LEDGROVE_TRY(run_script(connection, 2));
    LEDGROVE_TRY(canonicalise_legacy_rows(connection));
  }
  if (from < 3) {
    // A result revised before version 3 has no review history to go with it.
    auto revised = mapped(query_one_row(connection, "SELECT EXISTS(SELECT 1 FROM revisions WHERE revision > 0)", {},
                                 read_first_boolean));
    // EXISTS answers one row holding 0 or 1 even when revisions is empty, so an error here is a
    // real failure and not a missing row.
    if (!revised) return std::unexpected(std::move(revised).error());
    // A database holding only revision 0 goes on to script 3; a single row with revision 1 stops
    // the migration, and scripts already run in this transaction are undone.
    if (*revised) return std::unexpected(VaultErrorCode::FinancialHistoryUnavailable);
    LEDGROVE_TRY(run_script(connection, 3));
  }
  // Later versions need no work on rows from this function, so their scripts run in plain order:
  // from 5, the loop skips 4 and 5 and starts with 6.
  for (std::int64_t version = 4; version <= kSchemaVersion; ++version) {
    if (from < version) LEDGROVE_TRY(run_script(connection, version));
  }
  return mapped(commit_transaction(std::move(*transaction)));
}

// Compares a database with what `version` should look like, from the cheapest test to the
// strictest. The caller passes the version the database claims; this function does not read it. A
// mismatch is UnknownSchema, while a failing query keeps its own error.
VaultStatus check_schema(Connection& connection, std::string_view schema, std::int64_t version) {
  std::string names_sql = "SELECT name FROM ";
  names_sql += schema;
  names_sql += ".sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_'";
  auto names = mapped(query_all_rows(connection, names_sql, {}, read_first_text));
  if (!names) return std::unexpected(std::move(names).error());
  const std::set<std::string> tables(names->begin(), names->end());

  // Taken as unsigned: a negative stored version is as unknown as a huge one.
  const auto unsigned_version = static_cast<std::uint64_t>(version);
  // Version 0 stands for a database nobody has set up yet, so it must hold no tables; even one
  // means the number does not describe the contents.
  if (unsigned_version == 0) {
    if (!tables.empty()) return std::unexpected(VaultErrorCode::UnknownSchema);
    return {};
  }
  if (unsigned_version > static_cast<std::uint64_t>(kSchemaVersion)) return std::unexpected(VaultErrorCode::UnknownSchema);
  // Equality of sets catches both a missing table and an extra one.
  if (tables != expected_tables(version)) return std::unexpected(VaultErrorCode::UnknownSchema);

  for (const auto& [table, since] : kTables) {
    if (version < since) continue;
    const ColumnSet* expected = nullptr;
    for (const ColumnSet& set : column_sets()) {
      // For "runs" at version 4 the range 3 to 4 matches, so store_version is wanted and
      // creation_ordinal is not.
      if (set.table == table && version >= set.from && version <= set.to) expected = &set;
    }
    if (expected == nullptr) continue;
    // The table name comes from kTables and not from the database, so it can be pasted into the
    // statement as it is.
    std::string info_sql = "PRAGMA ";
    info_sql += schema;
    info_sql += ".table_info(";
    info_sql += table;
    info_sql += ")";
    auto columns = mapped(query_all_rows(connection, info_sql, {}, read_second_text));
    if (!columns) return std::unexpected(std::move(columns).error());
    const std::set<std::string> found(columns->begin(), columns->end());
    const std::set<std::string> wanted(expected->columns.begin(), expected->columns.end());
    // A set drops repeated names, so the size is compared as well. Column order plays no part
    // here; it is covered by the statement text compared below.
    if (found != wanted || found.size() != columns->size()) return std::unexpected(VaultErrorCode::UnknownSchema);
  }

  // Names alone say nothing about types, defaults, constraints, indexes or triggers. Comparing the
  // recorded statements covers these.
  auto stored = read_schema_objects(connection, schema);
  if (!stored) return std::unexpected(std::move(stored).error());
  auto reference = reference_objects(version);
  if (!reference) return std::unexpected(std::move(reference).error());
  if (*stored != *reference) return std::unexpected(VaultErrorCode::UnknownSchema);
  return {};
}

// SQLite keeps this number in the database header and starts it at 0. It is a signed value that
// can be set freely, so a caller may get a negative one and must not take it as proof of the
// schema.
VaultResult<std::int64_t> read_user_version(Connection& connection, std::string_view schema) {
  std::string sql = "PRAGMA ";
  sql += schema;
  sql += ".user_version";
  return mapped(query_one_row(connection, sql, {}, [](const Row& row) { return row.read_integer(0); }));
}

// Decides whether the database attached under the name "source" may be used for `target`. It must
// be attached before the call. The version is settled first, because the schema check needs to
// know which layout to expect.
VaultStatus check_attached_source(Connection& connection, std::int64_t target) {
  auto version = read_user_version(connection, "source");
  if (!version) return std::unexpected(std::move(version).error());
  // Tested before the general refusal below so that a source newer than the target gets its own
  // error code.
  if (*version > target) return std::unexpected(VaultErrorCode::FutureSchema);
  // A source one version behind is accepted only when the target is the current version; for an
  // older target the versions must be equal.
  const bool accepted = *version == target || (target == kSchemaVersion && *version == kSchemaVersion - 1);
  if (!accepted) return std::unexpected(VaultErrorCode::IncompatibleBackupSchema);
  // Checked against the source's own version, not the target: a source one version behind still
  // has the older layout.
  LEDGROVE_TRY(check_schema(connection, "source", *version));
  LEDGROVE_TRY(check_cipher_version(connection));
  // The prefix keeps the three checks on the attached database; without a schema name they would
  // not be confined to it.
  return detail::run_integrity_checks(connection, "source.");
}

}  // namespace ledgrove::vault
