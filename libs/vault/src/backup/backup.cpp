// The recovery key text and the writing of a portable backup.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "backup/attached_copy.hpp"
#include "backup/backup_internal.hpp"
#include "backup/temporary_claim.hpp"
#include "backup/watched_destination.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/platform/secret_string.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "sql/connection.hpp"
#include "sql/open_files.hpp"
#include "sql/schema.hpp"
#include "store/locked.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyDigits = 2 * kKeyBytes;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char to_upper_hex(char c) noexcept { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// The work of export_into_backup on the backup's own connection to the workspace.
VaultResult<platform::Placement> export_snapshot(Connection& connection, const fs::path& temporary, KeyView key,
                                                 const fs::path& destination) {
  if (!contracts::is_valid_utf8(temporary.native()))
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);

  // One read snapshot of the workspace for the whole export, written only into the copy: the
  // store's connection goes on reading and committing meanwhile.
  // Opened through the watching layer while the backup is watched, the check's reopening too.
  const std::string name = destination_database_name(temporary);
  const AttachedCopy copy{.file = name, .alias = "backup", .transaction = CopyTransaction::Deferred,
                          .attach_refused = {}};
  LEDGROVE_TRY(with_attached_copy(connection, copy, key, [](Connection& attached) -> VaultStatus {
    LEDGROVE_TRY(export_schema(attached, "backup"));
    // Only the copy is touched: the workspace keeps its unsent run events.
    std::string batch = "DELETE FROM backup.control_events; DELETE FROM backup.outbox; PRAGMA backup.user_version = ";
    batch += std::to_string(kSchemaVersion);
    batch += ';';
    return mapped(execute_script(attached, batch));
  }));

  LEDGROVE_TRY(reopen_and_check(name, key, kSchemaVersion));
  // A backup given up is never placed, however late its writer comes here.
  const DestinationCall placing;
  if (!placing.allowed()) return std::unexpected(VaultErrorCode::RecoveryCopy);
  return place_file_no_replace(temporary, destination);
}

}  // namespace

// --- recovery key text ----------------------------------------------------------------------------

RecoveryKey format_recovery_key(KeyView key) {
  const platform::SecretString digits = hex_encode_key(key);
  platform::SecretString text;
  text.reserve(kRecoveryKeyLength);  // one allocation: no stray copy of the digits is left behind
  for (std::size_t group = 0; group < kRecoveryKeyGroups; ++group) {
    if (group != 0) text.push_back('-');
    for (std::size_t i = 0; i < kRecoveryKeyGroupDigits; ++i)
      text.push_back(to_upper_hex(digits[group * kRecoveryKeyGroupDigits + i]));
  }
  return RecoveryKey(std::move(text));
}

VaultResult<WorkspaceKey> parse_recovery_key(std::string_view text) {
  const auto refused = [] { return std::unexpected(VaultError(VaultErrorCode::InvalidRecoveryKey)); };
  if (text.empty() || text.find("--") != std::string_view::npos) return refused();
  const auto is_separator = [](char c) { return c == ' ' || c == '-'; };
  if (is_separator(text.front()) || is_separator(text.back())) return refused();

  // Only " " and "-" are skipped; a tab, a line break or any other byte stays and is refused below.
  std::array<char, kKeyDigits> digits{};
  const platform::ZeroOnExit clear_digits(digits);
  std::size_t count = 0;
  for (const char c : text) {
    if (is_separator(c)) continue;
    if (count == kKeyDigits || hex_value(c) < 0) return refused();
    digits[count++] = c;
  }
  if (count != kKeyDigits) return refused();

  WorkspaceKey key{};
  const platform::ZeroOnExit clear_key(key);
  for (std::size_t i = 0; i < kKeyBytes; ++i)
    key[i] = static_cast<std::uint8_t>((hex_value(digits[2 * i]) << 4) | hex_value(digits[2 * i + 1]));
  return key;  // copied into the result before the local is zeroed
}

// --- portable backup ------------------------------------------------------------------------------

platform::FileStatus sync_and_close(platform::File file) noexcept {
  auto synced = file.sync();
  auto closed = file.close();
  if (!synced) return synced;
  return closed;
}

namespace {

// create_backup's steps, with every call into the destination's folder marked on the thread's
// watch, if any.
VaultResult<WorkspaceKey> write_backup(Vault& vault, const fs::path& destination, const BackupWriting& before_writing,
                                       const BackupMade& made, const BackupPlaced& placed) {
  const auto invalid = [] { return std::unexpected(VaultError(VaultErrorCode::InvalidRecoveryDestination)); };
  const auto given_up = [] { return std::unexpected(VaultError(VaultErrorCode::RecoveryCopy)); };
  // A destination that is there is never overwritten; one that cannot even be looked at is left
  // to the final move, which never replaces either.
  const fs::path folder = destination.parent_path();
  {
    const DestinationCall looking;
    if (!looking.allowed()) return given_up();
    if (auto found = platform::inspect_entry(destination, platform::Follow::Yes);
        found && *found != platform::EntryKind::Absent)
      return invalid();
    if (folder.empty()) return invalid();
    if (auto kind = platform::inspect_entry(folder, platform::Follow::Yes);
        !kind || *kind != platform::EntryKind::Directory)
      return invalid();
    follow_destination_disk(folder);
  }

  auto drawn = draw_key();
  if (!drawn) return std::unexpected(std::move(drawn).error());
  WorkspaceKey key = *drawn;
  platform::secure_zero(*drawn);
  const platform::ZeroOnExit clear_key(key);  // the caller gets its own copy on success

  const fs::path name = destination.filename();
  if (name.empty() || !contracts::is_valid_utf8(name.native())) return invalid();

  LEDGROVE_TRY_ASSIGN(const std::uint64_t now, nanoseconds_since_epoch());
  const fs::path temporary = folder / ("." + name.native() + "." + std::to_string(now) + ".partial");

  if (before_writing && !before_writing(temporary)) return std::unexpected(VaultErrorCode::RecoveryCopy);
  // A failure removes what was written, unless the backup was given up: its names were handed to
  // whoever gave it up, and its folder is not to be waited on again.
  const auto remove_leftovers = [&temporary] {
    const DestinationCall removing;
    if (removing.allowed()) detail::remove_database_leftovers(temporary);
  };
  std::optional<TemporaryClaim> claim;
  {
    const DestinationCall claiming;
    if (!claiming.allowed()) return given_up();
    // What a backup killed midway left in this folder goes now; a live one holds its lock and
    // stays. Ours is held the same way until it is in place or gone.
    remove_abandoned_backup_temporaries(folder);
    auto claimed = claim_temporary(temporary, [&](platform::FileIdentity file) {
      if (made) made(temporary_lock_path(temporary), file);
    });
    if (!claimed) return std::unexpected(VaultErrorCode::RecoveryCopy);
    claim.emplace(std::move(*claimed));
  }
  // Its lock file goes, with a mark of its own, on every path out.
  const auto release_claim = [&claim] {
    const DestinationCall releasing;
    claim->release();
  };
  {
    const DestinationCall creating;
    if (!creating.allowed()) {
      release_claim();
      return given_up();
    }
    auto created = platform::create_new_file(temporary);
    if (!created) {
      release_claim();
      return std::unexpected(VaultErrorCode::RecoveryCopy);  // not ours: left alone
    }
    if (const auto file = platform::identity_of_descriptor(created->descriptor()); file && made) made(temporary, *file);
    if (!sync_and_close(std::move(*created))) {
      detail::remove_database_leftovers(temporary);
      release_claim();
      return std::unexpected(VaultErrorCode::RecoveryCopy);
    }
  }

  auto exported = export_into_backup(vault, temporary, key, destination);
  if (!exported) {
    remove_leftovers();
    release_claim();
    return std::unexpected(std::move(exported).error());
  }
  // The backup is whole at its name: its key is told now, and what is left in its folder (the
  // temporary's name a hard link left, the folder's flush, the lock file) follows on this thread,
  // however long the folder takes; none of it decides whether the backup is there. A move still
  // out when the backup was given up is whoever gave it up's, and tells nobody a key.
  if (made && exported->placed) made(destination, *exported->placed);
  if (placed && !destination_given_up()) placed(key);
  {
    const DestinationCall finishing;
    if (finishing.allowed()) (void)platform::finish_placement(*exported);
  }
  release_claim();
  return key;
}

}  // namespace

VaultResult<WorkspaceKey> create_backup(Vault& vault, const fs::path& destination, const BackupWriting& before_writing,
                                        BackupWatch* watch, const BackupMade& made, const BackupPlaced& placed) {
  const WatchedDestination watched(watch);
  auto written = write_backup(vault, destination, before_writing, made, placed);
  // Given up while it was written: whatever it placed is taken away by whoever gave it up, and no
  // key comes out of it.
  if (destination_given_up()) {
    if (written) platform::secure_zero(*written);
    return std::unexpected(VaultErrorCode::RecoveryCopy);
  }
  return written;
}

VaultResult<platform::Placement> export_into_backup(Vault& vault, const fs::path& temporary, KeyView key,
                                                    const fs::path& destination) {
  // The mutex is held only to learn that the store is usable and to copy its key: the writes into
  // the destination, which may stall for as long as its device does, happen without it.
  WorkspaceKey workspace_key{};
  const platform::ZeroOnExit clear_workspace_key(workspace_key);
  bool keyed = false;
  std::optional<FileIdentity> store_file;
  std::optional<FileIdentity> store_log;
  std::string store_name;
  std::optional<platform::Placement> placed_on_own;
  LEDGROVE_TRY(locked(vault, [&](Connection& own) -> VaultStatus {
    const auto kept = state_of(vault).key.span();
    if (kept.size() == workspace_key.size()) {
      std::copy_n(kept.begin(), kept.size(), workspace_key.begin());
      keyed = true;
      store_file = identity_still_at_path(own);
      store_log = open_log_identity(own);
      // The name as SQLite resolved it when the store was opened, with no link in it.
      if (const char* name = sqlite3_db_filename(own.handle(), "main"); name != nullptr) store_name = name;
      return {};
    }
    // A store made around a connection it was handed keeps no key to open a second one with:
    // its backup is written on that connection, as it always was.
    LEDGROVE_TRY_ASSIGN(platform::Placement placement, export_snapshot(own, temporary, key, destination));
    placed_on_own.emplace(std::move(placement));
    return {};
  }));
  if (!keyed) return std::move(*placed_on_own);
  // The second connection reaches the store by its name, and SQLite finds the store's "-wal" and
  // "-shm" by that name too. A store moved aside, removed or replaced under it (an older copy,
  // another file) would have that connection take the store's log as another file's, and lose
  // its commits: such a store is one this backup cannot read. So is one whose log is no longer
  // the store's at its name, or whose name now goes through a link.
  if (!store_file || !store_log || store_name.empty()) return std::unexpected(VaultErrorCode::Database);
  try {
    LEDGROVE_TRY_ASSIGN(Connection connection, open_keyed_connection_to(store_name, *store_file, workspace_key));
    LEDGROVE_TRY(open_expected_log(connection, *store_log));
    LEDGROVE_TRY(apply_connection_settings(connection));
    return export_snapshot(connection, temporary, key, destination);
  } catch (...) {
    // As a store body that throws answers; the store's own connection was never touched.
    return std::unexpected(VaultErrorCode::Busy);
  }
}

}  // namespace ledgrove::vault
