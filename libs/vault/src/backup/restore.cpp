// Restoring a portable backup into a new workspace folder under a new key.
//
// The destination goes through: no workspace files -> hidden copy ".workspace.db.restore.partial"
// (encrypted under the new key, filled in one transaction, committed) -> copy inspected and opened
// once as a workspace -> folder restricted -> "workspace.key" -> copy moved to "workspace.db".
// Until the last step the folder holds no "workspace.db", so an interrupted restore never leaves
// something that looks like a workspace. The copy's lock file ".workspace.db.restore.partial.lock"
// is held for as long as the copy is written, so that the next restore into the folder removes
// the copy of one that was killed and never that of one still running. Meanwhile the copy, its
// companions and its lock file are given to the termination handler, so that SIGTERM, SIGINT and
// SIGHUP take them away with the process; only SIGKILL (or a crash) leaves them for the next
// restore into that folder, as nothing else records where a restore went.
//
// The destination and the backup's file may both be on a share that stops answering. Every call
// into either is marked on the restore's watch, if any (SQLite's through the watching layer, the
// others one by one here), so that whoever waits for the restore can give it up; from then on the
// writer, whenever its held call returns, makes no further call there: it removes nothing and
// renames nothing, and whoever gave it up takes its names away (RestoreNames).

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "backup/attached_copy.hpp"
#include "backup/backup_internal.hpp"
#include "backup/backup_source.hpp"
#include "backup/temporary_claim.hpp"
#include "backup/watched_destination.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "sql/connection.hpp"
#include "sql/schema.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

VaultError invalid_destination() { return VaultError(VaultErrorCode::InvalidRecoveryDestination); }
VaultError given_up() { return VaultError(VaultErrorCode::RecoveryCopy); }

// `call` as one marked call into the destination or the backup's file; not made, and
// RECOVERY_COPY_FAILED, once the restore was given up.
template <class Call>
VaultStatus marked(Call&& call) {
  const DestinationCall calling;
  if (!calling.allowed()) return std::unexpected(given_up());
  return call();
}

// The bytes a URI path may carry as they are; everything else is escaped, so that "?", "#" and
// "%" in a file name can never be read as the start of a query, a fragment or an escape.
bool is_plain_uri_byte(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == ':';
}

// SQLite removes a database's shared-memory file at the last close while its own descriptor on it
// is still open. A share of libfuse's high-level kind (sshfs, rclone) makes the removal of an open
// file a rename to a hidden ".fuse_hidden" name; a share gone quiet holds that rename, and the
// program's exit then waits behind it, given up or not. So each connection on the copy keeps its
// log and shared memory at its close (SQLITE_FCNTL_PERSIST_WAL), the log emptied only once the
// close's checkpoint has put every page in the copy (a journal size limit of 0), and the restore
// removes them itself once the connection has let them go (remove_closed_companions).
VaultStatus keep_companions_at_close(Connection& connection) {
  int persist = 1;
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK)
    return std::unexpected(given_up());
  return mapped(execute_script(connection, "PRAGMA main.journal_size_limit = 0"));
}

// What a closed connection left beside the copy, removed as one marked call. A log with pages in
// it is one whose close did not checkpoint them: the copy lacks them, and the restore fails.
VaultStatus remove_closed_companions(const fs::path& temporary) {
  return marked([&]() -> VaultStatus {
    fs::path log = temporary;
    log += "-wal";
    struct stat log_status {};
    if (::lstat(log.c_str(), &log_status) == 0 && log_status.st_size != 0) return std::unexpected(given_up());
    for (const std::string_view suffix : kDatabaseCompanionSuffixes) {
      fs::path companion = temporary;
      companion += std::string(suffix);
      if (auto removed = platform::remove_file(companion);
          !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(given_up());
    }
    return {};
  });
}

// A connection on the copy that keeps its companions at its close.
VaultResult<Connection> open_copy(const fs::path& temporary) {
  auto opened = mapped(open_connection(destination_database_name(temporary), workspace_open_flags()));
  if (!opened) return std::unexpected(std::move(opened).error());
  Connection connection = std::move(*opened);
  LEDGROVE_TRY(keep_companions_at_close(connection));
  return connection;
}

// Fills the empty copy from the backup in one transaction on one private connection, which is
// closed before returning.
VaultStatus fill_copy(const fs::path& backup, KeyView backup_key, const fs::path& temporary, KeyView new_key) {
  LEDGROVE_TRY_ASSIGN(Connection connection, open_copy(temporary));
  // The empty file becomes a database under the new key; the backup key only reads the backup.
  LEDGROVE_TRY(unlock_backup_connection(connection, new_key));

  // A name that cannot be written as an address is refused before the file is looked at.
  LEDGROVE_TRY(backup_source_address(backup));
  // What SQLite attaches is checked first and never the person's file in a way that leaves
  // anything beside it (backup_source.hpp).
  LEDGROVE_TRY_ASSIGN(const BackupSource readable, open_backup_source(backup, backup_key, default_source_copy_places()));
  // A wrong key, a missing file and a file that is no database all end at the ATTACH, and the
  // user can only tell them apart by trying another key or file.
  const std::string address = watched_address(readable.address());
  const AttachedCopy source{.file = address,
                            .alias = "source",
                            .transaction = CopyTransaction::Immediate,
                            .attach_refused = VaultErrorCode::InvalidRecoveryKey};
  const VaultStatus filled = with_attached_copy(connection, source, backup_key, [](Connection& attached) {
    return check_and_export_source(attached);
  });
  connection.close();
  LEDGROVE_TRY(filled);
  return remove_closed_companions(temporary);
}

// The copy as it now is on disk, read back under the new key.
VaultResult<BackupInspection> inspect_copy(const fs::path& temporary, KeyView new_key) {
  VaultResult<BackupInspection> inspection = [&]() -> VaultResult<BackupInspection> {
    LEDGROVE_TRY_ASSIGN(Connection connection, open_copy(temporary));
    LEDGROVE_TRY(unlock_backup_connection(connection, new_key));
    return inspect_backup_contents(connection);
  }();
  if (!inspection) return inspection;
  LEDGROVE_TRY(remove_closed_companions(temporary));
  return inspection;
}

// The whole workspace open on the copy, and a full integrity check of it.
VaultStatus open_copy_as_workspace(const fs::path& temporary, KeyView new_key, const fs::path& destination) {
  const VaultStatus verified = [&]() -> VaultStatus {
    // The copy is at version 7 by now, so the open never asks for a pre-migration copy.
    auto connection = open_workspace_database(destination_database_name(temporary), new_key, PreMigrationCopier());
    if (!connection) return std::unexpected(std::move(connection).error());
    LEDGROVE_TRY(keep_companions_at_close(*connection));
    Vault vault(destination, std::move(*connection));
    return vault.verify_integrity();
  }();
  LEDGROVE_TRY(verified);
  return remove_closed_companions(temporary);
}

}  // namespace

KeyFileGuard::~KeyFileGuard() {
  if (armed_) (void)platform::remove_file(path_);
}

VaultResult<std::string> backup_source_address(const fs::path& backup, SourceOpen open) {
  const std::string& text = backup.native();
  // A NUL would be written as "%00", at which SQLite stops reading the name: another file.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos || !contracts::is_valid_utf8(text))
    return std::unexpected(invalid_destination());
  std::string address = "file:///";
  address.reserve(address.size() + 3 * text.size() + 8);
  for (const char byte : std::string_view(text).substr(1)) {
    const auto c = static_cast<unsigned char>(byte);
    if (is_plain_uri_byte(c)) {
      address += byte;
    } else {
      address += '%';
      address += kUpperHexDigits[c >> 4];
      address += kUpperHexDigits[c & 0x0f];
    }
  }
  address += open == SourceOpen::Immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  return address;
}

VaultStatus check_and_export_source(Connection& connection) {
  LEDGROVE_TRY(check_attached_source(connection, kSchemaVersion));
  LEDGROVE_TRY_ASSIGN(const std::uint64_t outbox, count_rows(connection, "SELECT COUNT(*) FROM source.outbox"));
  LEDGROVE_TRY_ASSIGN(const std::uint64_t events, count_rows(connection, "SELECT COUNT(*) FROM source.control_events"));
  if (outbox != 0 || events != 0) return std::unexpected(VaultErrorCode::BackupNotQuiesced);

  LEDGROVE_TRY(export_schema(connection, "main", "source"));
  // A backup at version 6 becomes 7 by this stamp alone: that is all the step from 6 to 7 does.
  return mapped(execute_script(connection, "PRAGMA main.user_version = " + std::to_string(kSchemaVersion)));
}

VaultResult<KeyFileGuard> write_restored_key_file(const fs::path& folder, KeyView key) {
  const fs::path path = folder / kKeyFileName;
  auto written = write_key_file(path, key);
  if (!written) return std::unexpected(std::move(written).error());
  // Someone else's key file: not ours to use, not ours to remove.
  if (!written->created) return std::unexpected(invalid_destination());
  return KeyFileGuard(path);
}

VaultResult<BackupInspection> restore_into_folder(const fs::path& backup, KeyView backup_key,
                                                  const fs::path& temporary, KeyView new_key,
                                                  const fs::path& destination, std::optional<KeyFileGuard>& guard,
                                                  bool& database_placed) {
  LEDGROVE_TRY(fill_copy(backup, backup_key, temporary, new_key));
  auto inspection = inspect_copy(temporary, new_key);
  if (!inspection) return std::unexpected(std::move(inspection).error());
  LEDGROVE_TRY(open_copy_as_workspace(temporary, new_key, destination));

  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    auto prepared = prepare_workspace_folder(destination);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    return {};
  }));
  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    auto written = write_restored_key_file(destination, new_key);
    if (!written) return std::unexpected(std::move(written).error());
    guard.emplace(std::move(*written));
    record_restore_placed(destination / kKeyFileName);
    return {};
  }));
  // Fails when anything has the name meanwhile; the caller's clean-up then drops the key file. A
  // move held by its folder lands whenever the folder answers, so the name is told first.
  record_restore_placed(destination / kDatabaseFileName);
  LEDGROVE_TRY(marked([&] { return move_file_no_replace(temporary, destination / kDatabaseFileName); }));

  database_placed = true;
  guard->disarm();
  guard.reset();
  return inspection;
}

namespace {

VaultResult<RestoreOutcome> restore_watched(const fs::path& backup, KeyView backup_key, const fs::path& destination) {
  LEDGROVE_TRY(marked([&] { return check_local_path(backup); }));
  LEDGROVE_TRY(marked([&] { return check_local_path(destination); }));
  for (const std::string_view name : {kDatabaseFileName, kKeyFileName}) {
    // Not even an entry that cannot be looked at: the folder must be shown to be free.
    LEDGROVE_TRY(marked([&]() -> VaultStatus {
      auto found = platform::inspect_entry(destination / name, platform::Follow::Yes);
      if (!found || *found != platform::EntryKind::Absent) return std::unexpected(invalid_destination());
      return {};
    }));
  }
  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    std::error_code created_error;
    fs::create_directories(destination, created_error);
    if (created_error) return std::unexpected(invalid_destination());
    return {};
  }));
  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    if (auto kind = platform::inspect_entry(destination, platform::Follow::No);
        !kind || *kind != platform::EntryKind::Directory)
      return std::unexpected(invalid_destination());
    // A local disk that goes on taking the data is headway while a call is out (a slow stick). The
    // watch cannot tell a read of the backup's file from a write here, so only where both are on
    // the one device: a backup file on a share that stopped answering is never taken for headway
    // by a disk that others write to.
    struct stat folder_status {};
    struct stat backup_status {};
    if (::stat(destination.c_str(), &folder_status) == 0 && ::stat(backup.c_str(), &backup_status) == 0 &&
        folder_status.st_dev == backup_status.st_dev)
      follow_destination_disk(destination);
    return {};
  }));

  auto drawn = draw_key();
  if (!drawn) return std::unexpected(std::move(drawn).error());
  WorkspaceKey new_key = *drawn;
  platform::secure_zero(*drawn);
  const platform::ZeroOnExit clear_new_key(new_key);

  // The copy of a restore killed midway goes; a live restore holds its lock, so its copy stays
  // and this one is refused. A copy with no lock file of ours is not ours to remove: the
  // create-new refuses to run over it.
  const fs::path temporary = destination / kRestoreTemporaryName;
  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    (void)remove_abandoned_temporary(temporary);
    return {};
  }));
  // Taken back from the termination handler only once the claim has ended and the copy is gone
  // or in place.
  TerminationNames termination;
  // Its lock file goes, with a mark of its own, on every path out; a restore given up leaves it
  // to whoever gave it up.
  std::optional<TemporaryClaim> claim;
  const auto end_claim = [&claim] {
    if (!claim) return;
    const DestinationCall releasing;
    if (releasing.allowed()) {
      claim->release();
    } else {
      claim->forsake();
    }
  };
  struct ClaimEnd {
    const decltype(end_claim)& end;
    ~ClaimEnd() { end(); }
  } const claim_end{end_claim};
  // Each name is given once this restore has made its entry new, so that a signal never takes a
  // file that someone else had under it, and before anything is written into it, so that a
  // signal during that write takes it too.
  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    auto claimed = claim_temporary(temporary, [&](platform::FileIdentity made) {
      termination.arm(temporary_lock_path(temporary), SourceCopyEntry::File, made);
    });
    if (!claimed) return std::unexpected(invalid_destination());
    claim.emplace(std::move(*claimed));
    return {};
  }));
  LEDGROVE_TRY(marked([&]() -> VaultStatus {
    auto created = platform::create_new_file(temporary);
    if (!created) return std::unexpected(invalid_destination());
    termination.arm(temporary, SourceCopyEntry::File, platform::identity_of_descriptor(created->descriptor()));
    if (!created->close()) {
      (void)platform::remove_file(temporary);
      return std::unexpected(invalid_destination());
    }
    return {};
  }));
  // What SQLite makes beside the copy as it writes it.
  for (const std::string_view suffix : kDatabaseCompanionSuffixes) {
    fs::path companion = temporary;
    companion += std::string(suffix);
    termination.arm(companion, SourceCopyEntry::File);
  }

  std::optional<KeyFileGuard> guard;
  bool database_placed = false;
  auto inspection =
      restore_into_folder(backup, backup_key, temporary, new_key, destination, guard, database_placed);
  if (!inspection || destination_given_up()) {
    if (destination_given_up()) {
      // Its names are taken away by whoever gave it up; nothing more is asked of its folder.
      if (guard) guard->disarm();
      return std::unexpected(given_up());
    }
    // SQLite may have left journal, log or shared-memory files beside the copy: they go with it.
    (void)marked([&]() -> VaultStatus {
      detail::remove_database_leftovers(temporary);
      if (database_placed) (void)platform::remove_file(destination / kDatabaseFileName);
      guard.reset();  // an armed guard removes the key file this restore wrote
      return {};
    });
    if (guard) guard->disarm();
    return std::unexpected(std::move(inspection).error());
  }
  end_claim();  // the copy is "workspace.db" now
  claim.reset();

  RestoreOutcome outcome;
  outcome.imported_run_ids = std::move(inspection->run_ids);
  outcome.pending_recovery = std::move(inspection->non_terminal_run_ids);
  outcome.restored_installation_credentials = 0;
  outcome.managed_inputs = std::move(inspection->managed_inputs);
  outcome.schema_version = inspection->schema_version;
  return outcome;
}

}  // namespace

VaultResult<RestoreOutcome> restore_backup(const fs::path& backup, KeyView backup_key, const fs::path& destination,
                                           BackupWatch* watch, RestoreNames* names) {
  const WatchedDestination watched(watch);
  const RecordedRestoreNames recorded(names);
  auto restored = restore_watched(backup, backup_key, destination);
  // Given up while it was written: what it made is taken away by whoever gave it up.
  if (destination_given_up()) return std::unexpected(given_up());
  return restored;
}

}  // namespace ledgrove::vault
