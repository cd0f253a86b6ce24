// The migration scripts. Their texts are stored verbatim in each database's schema table and
// compared with a reference built from these same texts, so an edit here changes what every
// existing workspace is checked against: never edit a released script, add a new one.

#include "sql/schema.hpp"

namespace ledgrove::vault {
namespace {

// Parents come before the tables that refer to them. Deleting a run cascades through sources to
// input_files, but entries hold their input file with RESTRICT and allocations hold their entries
// the same way. With foreign keys enforced, a run that has entries can therefore only go after its
// allocations and then its entries are deleted. The version is set last: execute_script stops at
// the first failing statement, so a script that breaks off never claims the new version.
constexpr std::string_view kScript1 = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  run_id TEXT PRIMARY KEY NOT NULL,
  root TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  state TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 0)
);
CREATE TABLE IF NOT EXISTS sources (
  run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
  source_id TEXT NOT NULL,
  role TEXT NOT NULL,
  root TEXT NOT NULL,
  establishment TEXT NOT NULL,
  account_id TEXT NOT NULL,
  PRIMARY KEY (run_id, source_id)
);
CREATE TABLE IF NOT EXISTS input_files (
  run_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (run_id, source_id, file_id),
  FOREIGN KEY (run_id, source_id) REFERENCES sources(run_id, source_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS entries (
  run_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  cents TEXT NOT NULL,
  entry_json TEXT NOT NULL,
  PRIMARY KEY (run_id, entry_id),
  FOREIGN KEY (run_id, source_id, file_id) REFERENCES input_files(run_id, source_id, file_id) ON DELETE RESTRICT
);
CREATE TABLE IF NOT EXISTS allocations (
  run_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  left_entry_id TEXT NOT NULL,
  right_entry_id TEXT NOT NULL,
  cents TEXT NOT NULL,
  allocation_json TEXT NOT NULL,
  PRIMARY KEY (run_id, revision, ordinal),
  FOREIGN KEY (run_id, left_entry_id) REFERENCES entries(run_id, entry_id) ON DELETE RESTRICT,
  FOREIGN KEY (run_id, right_entry_id) REFERENCES entries(run_id, entry_id) ON DELETE RESTRICT
);
CREATE TABLE IF NOT EXISTS revisions (
  run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  result_json TEXT NOT NULL,
  PRIMARY KEY (run_id, revision)
);
CREATE TABLE IF NOT EXISTS mappings (
  run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
  mapping_id TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (run_id, mapping_id)
);
CREATE TABLE IF NOT EXISTS checkpoints (
  run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  label TEXT NOT NULL,
  PRIMARY KEY (run_id, sequence)
);
CREATE TABLE IF NOT EXISTS outbox (
  event_id TEXT PRIMARY KEY NOT NULL,
  run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK (sequence >= 0)
);
CREATE TABLE IF NOT EXISTS managed_inputs (
  run_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  relative_name TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (run_id, source_id, file_id),
  FOREIGN KEY (run_id, source_id, file_id) REFERENCES input_files(run_id, source_id, file_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS entries_run_entry ON entries(run_id, entry_id);
CREATE INDEX IF NOT EXISTS outbox_run_sequence ON outbox(run_id, sequence);
PRAGMA user_version = 1;
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, and rows already present take
// that default: an old entry reads as residual '0', pending 1, result revision 0. ADD COLUMN has
// no IF NOT EXISTS form, so running this script a second time fails on a duplicate column.
constexpr std::string_view kScript2 = R"sql(
ALTER TABLE sources ADD COLUMN currency TEXT NOT NULL DEFAULT 'BRL';
ALTER TABLE sources ADD COLUMN layout_mapping_version TEXT NOT NULL DEFAULT '';
ALTER TABLE entries ADD COLUMN residual_cents TEXT NOT NULL DEFAULT '0';
ALTER TABLE entries ADD COLUMN pending INTEGER NOT NULL DEFAULT 1 CHECK (pending IN (0, 1));
ALTER TABLE entries ADD COLUMN result_revision INTEGER NOT NULL DEFAULT 0 CHECK (result_revision >= 0);
PRAGMA user_version = 2;
)sql";

// The rename must come first, since the closing UPDATE reads store_version. A run at store_version
// 4 gets financial_revision 4 if revisions holds its row 4; otherwise the column stays NULL, which
// the CHECK lets through. In financial_history the key allows one action per run and financial
// revision, counted from 1.
constexpr std::string_view kScript3 = R"sql(
ALTER TABLE runs RENAME COLUMN revision TO store_version;
ALTER TABLE runs ADD COLUMN financial_revision INTEGER CHECK (financial_revision >= 0);
ALTER TABLE checkpoints ADD COLUMN created_store_version INTEGER NOT NULL DEFAULT 0 CHECK (created_store_version >= 0);
ALTER TABLE outbox ADD COLUMN created_store_version INTEGER NOT NULL DEFAULT 0 CHECK (created_store_version >= 0);
CREATE TABLE IF NOT EXISTS financial_history (
  run_id TEXT NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE,
  financial_revision INTEGER NOT NULL CHECK (financial_revision > 0),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  suggestion_id TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('accept', 'reject', 'undo')),
  created_store_version INTEGER NOT NULL CHECK (created_store_version >= 0),
  PRIMARY KEY (run_id, financial_revision)
);
UPDATE runs SET financial_revision = store_version
  WHERE EXISTS (SELECT 1 FROM revisions WHERE revisions.run_id = runs.run_id AND revisions.revision = runs.store_version);
PRAGMA user_version = 3;
)sql";

// The typeof tests matter because an INTEGER column still stores 1.5 as a real, which would pass
// the range test alone. For a completed event without a commitment, typeof gives 'null', making
// the CHECK false; a bare NULL result would be accepted. An acknowledgement can only repeat the
// row's own sequence. The partial index covers just the unacknowledged rows, so a query must
// include that condition to use it.
constexpr std::string_view kScript4 = R"sql(
CREATE TABLE IF NOT EXISTS control_events (
  run_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (typeof(generation) = 'integer' AND generation BETWEEN 1 AND 9007199254740991),
  sequence INTEGER NOT NULL CHECK (typeof(sequence) = 'integer' AND sequence BETWEEN 0 AND 9007199254740991),
  kind TEXT NOT NULL CHECK (kind IN ('started', 'stopped', 'completed')),
  wire BLOB NOT NULL CHECK (typeof(wire) = 'blob' AND length(wire) BETWEEN 1 AND 1024),
  result_commitment TEXT,
  acknowledged_sequence INTEGER CHECK (acknowledged_sequence IS NULL OR (typeof(acknowledged_sequence) = 'integer' AND acknowledged_sequence = sequence)),
  CHECK ((kind = 'completed' AND typeof(result_commitment) = 'text' AND length(CAST(result_commitment AS BLOB)) = 64 AND result_commitment NOT GLOB '*[^0-9a-f]*')
      OR (kind IN ('started', 'stopped') AND result_commitment IS NULL)),
  PRIMARY KEY (run_id, generation, sequence),
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS control_events_stream ON control_events(run_id, generation, sequence) WHERE acknowledged_sequence IS NULL;
PRAGMA user_version = 4;
)sql";

// Existing runs are numbered by run_id order: ids a, b, c get 1, 2, 3. This UPDATE has to precede
// the unique index, which would reject several rows still at 0, and the immutability trigger,
// which would abort the change from 0. Afterwards an insert that omits the ordinal falls back to 0
// and is refused. Trigger bodies contain semicolons, so the script can't be split at them.
constexpr std::string_view kScript5 = R"sql(
ALTER TABLE runs ADD COLUMN creation_ordinal INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET creation_ordinal = (SELECT COUNT(*) FROM runs AS earlier WHERE earlier.run_id <= runs.run_id);
CREATE UNIQUE INDEX IF NOT EXISTS runs_creation_ordinal_unique ON runs(creation_ordinal);
CREATE TRIGGER IF NOT EXISTS runs_creation_ordinal_must_be_positive
  BEFORE INSERT ON runs
  WHEN NEW.creation_ordinal <= 0
BEGIN
  SELECT RAISE(ABORT, 'runs.creation_ordinal must be positive');
END;
CREATE TRIGGER IF NOT EXISTS runs_creation_ordinal_is_immutable
  BEFORE UPDATE OF creation_ordinal ON runs
  WHEN NEW.creation_ordinal <> OLD.creation_ordinal
BEGIN
  SELECT RAISE(ABORT, 'runs.creation_ordinal is immutable');
END;
PRAGMA user_version = 5;
)sql";

// A key is unique within its root, so two roots may use the same key. For an unknown run the
// trigger's subquery yields NULL and the trigger doesn't fire; refusing that row is left to the
// foreign key. A run with bindings can't be deleted while they exist.
constexpr std::string_view kScript6 = R"sql(
CREATE TABLE IF NOT EXISTS idempotency_bindings (
  root TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  content_key TEXT NOT NULL,
  run_id TEXT NOT NULL,
  PRIMARY KEY (root, idempotency_key),
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE RESTRICT
);
CREATE TRIGGER IF NOT EXISTS idempotency_bindings_root_matches_run
  BEFORE INSERT ON idempotency_bindings
  WHEN (SELECT root FROM runs WHERE run_id = NEW.run_id) <> NEW.root
BEGIN
  SELECT RAISE(ABORT, 'idempotency binding root mismatch');
END;
PRAGMA user_version = 6;
)sql";

// Tables, indexes and triggers stay as version 6 left them; only the stored number moves.
constexpr std::string_view kScript7 = R"sql(
PRAGMA user_version = 7;
)sql";

}  // namespace

// The views point at constants with static lifetime, so callers may keep them.
std::string_view migration_script(std::int64_t version) noexcept {
  switch (version) {
    case 1: return kScript1;
    case 2: return kScript2;
    case 3: return kScript3;
    case 4: return kScript4;
    case 5: return kScript5;
    case 6: return kScript6;
    case 7: return kScript7;
    // Versions such as 0 or 8 land here. execute_script treats an empty text as success and
    // changes nothing, so a caller must check the range itself.
    default: return {};
  }
}

}  // namespace ledgrove::vault
