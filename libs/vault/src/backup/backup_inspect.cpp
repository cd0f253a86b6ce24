// What a portable backup holds, read through a connection of its own, and the path checks that
// inspection and restore share.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "backup/backup_internal.hpp"
#include "backup/backup_source.hpp"
#include "sql/connection.hpp"
#include "sql/schema.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

// Versions a backup may carry: the current one, and the one before it, which differs only in
// its version stamp.
constexpr std::int64_t kOldestBackupVersion = kSchemaVersion - 1;

VaultError invalid_destination() { return VaultError(VaultErrorCode::InvalidRecoveryDestination); }

DatabaseResult<std::string> read_first_text(const Row& row) { return row.read_text(0); }
DatabaseResult<std::int64_t> read_first_integer(const Row& row) { return row.read_integer(0); }

DatabaseResult<ManagedInputRow> read_managed_input(const Row& row) {
  ManagedInputRow input;
  auto run_id = row.read_text(0);
  if (!run_id) return std::unexpected(std::move(run_id).error());
  auto source_id = row.read_text(1);
  if (!source_id) return std::unexpected(std::move(source_id).error());
  auto file_id = row.read_text(2);
  if (!file_id) return std::unexpected(std::move(file_id).error());
  auto relative_name = row.read_text(3);
  if (!relative_name) return std::unexpected(std::move(relative_name).error());
  auto sha256 = row.read_text(4);
  if (!sha256) return std::unexpected(std::move(sha256).error());
  input.run_id = std::move(*run_id);
  input.source_id = std::move(*source_id);
  input.file_id = std::move(*file_id);
  input.relative_name = std::move(*relative_name);
  input.sha256 = std::move(*sha256);
  return input;
}

}  // namespace

VaultStatus check_local_path(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return std::unexpected(invalid_destination());
  }
  // Network shares and device names: "//host/share", and the same written with backslashes by a
  // caller that took the text from elsewhere.
  const std::string& text = path.native();
  if (text.starts_with("//") || text.starts_with("\\\\")) return std::unexpected(invalid_destination());

  // The entry and every ancestor, each looked at itself: a link anywhere could point the path
  // somewhere else than it reads. A prefix is always checked without a trailing separator,
  // which would make the look-up follow a link.
  fs::path prefix;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    prefix /= part;
    auto kind = platform::inspect_entry(prefix, platform::Follow::No);
    // An entry that cannot be looked at cannot be shown not to be a link.
    if (!kind || *kind == platform::EntryKind::Link) return std::unexpected(invalid_destination());
  }
  return {};
}

VaultStatus unlock_backup_connection(Connection& connection, KeyView key) {
  LEDGROVE_TRY(mapped(unlock_with_raw_key(connection, key)));
  LEDGROVE_TRY(mapped(execute_script(connection, "PRAGMA foreign_keys = ON;")));
  // The first page read: this is where a key that does not open the file shows.
  return mapped_status(query_one_row(connection, "SELECT count(*) FROM sqlite_master", {}, read_first_integer));
}

VaultResult<BackupInspection> inspect_backup(const fs::path& path, KeyView key) {
  return inspect_backup(path, key, default_source_copy_places());
}

VaultResult<BackupInspection> inspect_backup(const fs::path& path, KeyView key, const SourceCopyPlaces& places) {
  LEDGROVE_TRY(check_local_path(path));
  // Checked without waiting, and read so that nothing is made beside it (backup_source.hpp); a
  // name that cannot be handed to SQLite is a file that cannot be opened.
  auto source = open_backup_source(path, key, places);
  if (!source) {
    if (source.error().code() == VaultErrorCode::InvalidRecoveryDestination) {
      return std::unexpected(VaultErrorCode::InvalidRecoveryKey);
    }
    return std::unexpected(std::move(source).error());
  }
  // Read-only and never created; the escaped address names the file and nothing else.
  auto opened = open_connection_name(source->address(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  if (!opened) return std::unexpected(VaultErrorCode::InvalidRecoveryKey);
  Connection connection = std::move(*opened);  // closed on every path; a close failure is ignored
  // A wrong key and a file that is no backup at all look the same from here.
  if (!unlock_backup_connection(connection, key)) return std::unexpected(VaultErrorCode::InvalidRecoveryKey);
  return inspect_backup_contents(connection);
}

VaultResult<BackupInspection> inspect_backup_contents(Connection& connection) {
  auto version = read_user_version(connection, "main");
  if (!version) return std::unexpected(VaultErrorCode::InvalidRecoveryKey);
  if (*version > kSchemaVersion) return std::unexpected(VaultErrorCode::FutureSchema);
  if (*version < kOldestBackupVersion) return std::unexpected(VaultErrorCode::IncompatibleBackupSchema);
  if (!check_schema(connection, "main", *version) || !check_database_integrity(connection))
    return std::unexpected(VaultErrorCode::Integrity);

  auto outbox = count_rows(connection, "SELECT COUNT(*) FROM outbox");
  if (!outbox) return std::unexpected(std::move(outbox).error());
  auto events = count_rows(connection, "SELECT COUNT(*) FROM control_events");
  if (!events) return std::unexpected(std::move(events).error());
  if (*outbox != 0 || *events != 0) return std::unexpected(VaultErrorCode::BackupNotQuiesced);

  BackupInspection inspection;
  inspection.schema_version = *version;
  auto runs = query_run_ids(connection, "SELECT run_id FROM runs ORDER BY run_id");
  if (!runs) return std::unexpected(std::move(runs).error());
  inspection.run_ids = std::move(*runs);
  auto open_runs = query_run_ids(
      connection, "SELECT run_id FROM runs WHERE state IN ('prepared', 'running') ORDER BY run_id");
  if (!open_runs) return std::unexpected(std::move(open_runs).error());
  inspection.non_terminal_run_ids = std::move(*open_runs);
  auto inputs = mapped(query_all_rows(connection,
                                      "SELECT run_id, source_id, file_id, relative_name, sha256 FROM managed_inputs "
                                      "ORDER BY run_id, source_id, file_id",
                                      {}, read_managed_input));
  if (!inputs) return std::unexpected(std::move(inputs).error());
  inspection.managed_inputs = std::move(*inputs);

  auto revisions = count_rows(connection, "SELECT COUNT(*) FROM revisions");
  if (!revisions) return std::unexpected(std::move(revisions).error());
  auto history = count_rows(connection, "SELECT COUNT(*) FROM financial_history");
  if (!history) return std::unexpected(std::move(history).error());
  auto mappings = count_rows(connection, "SELECT COUNT(*) FROM mappings");
  if (!mappings) return std::unexpected(std::move(mappings).error());
  inspection.revision_count = *revisions;
  inspection.financial_history_count = *history;
  inspection.mapping_count = *mappings;
  return inspection;
}

VaultResult<std::uint64_t> count_rows(Connection& connection, std::string_view query) {
  auto value = mapped(query_one_row(connection, query, {}, read_first_integer));
  if (!value) return std::unexpected(std::move(value).error());
  if (*value < 0) return std::unexpected(VaultErrorCode::Integrity);
  return static_cast<std::uint64_t>(*value);
}

VaultResult<std::vector<std::string>> query_run_ids(Connection& connection, std::string_view query) {
  return mapped(query_all_rows(connection, query, {}, read_first_text));
}

}  // namespace ledgrove::vault
