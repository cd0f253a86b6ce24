#pragma once
// The steps of the portable backup, its inspection and its restore, on their connections.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup_source.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"
#include "ledgrove/vault/vault.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

// --- the pre-migration copy -----------------------------------------------------------------------

// Exports the connection's main database into a new file under `destination`'s hidden
// ".partial" name, reopens and checks it at `version`, then moves it into place.
[[nodiscard]] VaultStatus write_verified_copy(Connection& connection, const std::filesystem::path& destination,
                                              KeyView key, std::int64_t version);

// The SQL that fills the temporary file: ATTACH ... AS recovery, sqlcipher_export, the
// user_version stamp, DETACH.
[[nodiscard]] VaultStatus export_into_copy(Connection& connection, const std::filesystem::path& temporary,
                                           KeyView key, std::int64_t version);

// What the connection's main database holds: its user_version, its schema rows and every row of
// every table in rowid order, each value with its storage class. Two databases of one state
// digest alike however their files are encrypted; nullopt when a read fails.
[[nodiscard]] std::optional<contracts::Sha256Digest> content_digest(Connection& connection);

// A copy already kept in `recovery` under "pre-migration-v<version>-<digits>.db" that opens
// read-only with `key` and digests to `digest`; nullopt when there is none. Copies that cannot
// be opened or read count as different.
[[nodiscard]] std::optional<std::filesystem::path> find_identical_copy(const std::filesystem::path& recovery,
                                                                       KeyView key, std::int64_t version,
                                                                       const contracts::Sha256Digest& digest);

// --- portable backup ------------------------------------------------------------------------------

// On a connection of its own to the workspace file, opened with the store's key and settings
// (the store's mutex is held only to copy the key, DATABASE_BUSY when poisoned): attaches
// `temporary` as "backup", exports the workspace into it in one DEFERRED transaction (one read
// snapshot, while the store goes on writing), empties its run-event tables, stamps version 7,
// detaches it, checks it by reopening it and puts it at `destination` without replacing anything.
// What the placement left in the folder (platform::finish_placement) is the caller's, done once
// the connection is closed and the store's mutex let go.
[[nodiscard]] VaultResult<platform::Placement> export_into_backup(Vault& vault,
                                                                  const std::filesystem::path& temporary, KeyView key,
                                                                  const std::filesystem::path& destination);

// Flushes the file to disk and closes it; the file is closed also when the flush fails.
[[nodiscard]] platform::FileStatus sync_and_close(platform::File file) noexcept;

// Keys a freshly opened connection with the raw key, turns foreign keys on and reads the schema
// table once, which fails when the key does not open the file. Database errors mapped.
[[nodiscard]] VaultStatus unlock_backup_connection(Connection& connection, KeyView key);

// inspect_backup with the places its private copy may go to.
[[nodiscard]] VaultResult<BackupInspection> inspect_backup(const std::filesystem::path& path, KeyView key,
                                                           const SourceCopyPlaces& places);

// Inspects the main database of a keyed connection: version (FUTURE_SCHEMA from 8 up,
// INCOMPATIBLE_BACKUP_SCHEMA below 6, INVALID_RECOVERY_KEY when unreadable), reference schema and
// integrity (INTEGRITY_FAILED), empty run-event tables (BACKUP_NOT_QUIESCED), then the lists and
// counts.
[[nodiscard]] VaultResult<BackupInspection> inspect_backup_contents(Connection& connection);

// Runs a query without parameters that yields one integer; a negative one is INTEGRITY_FAILED.
[[nodiscard]] VaultResult<std::uint64_t> count_rows(Connection& connection, std::string_view query);

// Runs a query without parameters and collects the first column of every row as text, in the
// query's order.
[[nodiscard]] VaultResult<std::vector<std::string>> query_run_ids(Connection& connection, std::string_view query);

// The key file a restore wrote. While armed, dropping the guard removes that file (a removal
// failure is ignored).
class KeyFileGuard {
 public:
  explicit KeyFileGuard(std::filesystem::path path) noexcept : path_(std::move(path)), armed_(true) {}
  KeyFileGuard(KeyFileGuard&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  KeyFileGuard& operator=(KeyFileGuard&&) = delete;
  KeyFileGuard(const KeyFileGuard&) = delete;
  KeyFileGuard& operator=(const KeyFileGuard&) = delete;
  ~KeyFileGuard();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] bool armed() const noexcept { return armed_; }
  // The key file stays.
  void disarm() noexcept { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_;
};

// The body of restore_backup, after the temporary copy was created empty: fills it from the
// backup, checks it, opens it once as a workspace, restricts the folder, writes the key file and
// moves the copy to "workspace.db". Puts the key file's guard into `guard` and sets
// `database_placed` so that the caller can undo what was done; on success the guard is taken
// out and disarmed. Answers the inspection of the copy.
[[nodiscard]] VaultResult<BackupInspection> restore_into_folder(const std::filesystem::path& backup,
                                                                KeyView backup_key,
                                                                const std::filesystem::path& temporary,
                                                                KeyView new_key,
                                                                const std::filesystem::path& destination,
                                                                std::optional<KeyFileGuard>& guard,
                                                                bool& database_placed);

// Inside the restore's transaction, with the copy as "main" and the backup attached as "source":
// the source's version, schema and integrity, its empty run-event tables (BACKUP_NOT_QUIESCED),
// the export into main and the version stamp 7.
[[nodiscard]] VaultStatus check_and_export_source(Connection& connection);

// Writes folder/"workspace.key" for the new key and answers an armed guard for it; a key file
// that appeared there meanwhile is INVALID_RECOVERY_DESTINATION and is left alone.
[[nodiscard]] VaultResult<KeyFileGuard> write_restored_key_file(const std::filesystem::path& folder, KeyView key);

// The read-only URI under which a backup is read: "file:///" + the absolute path without its
// leading "/", every byte but ASCII letters, digits and "-._~/:" written as "%XX" (upper-case),
// + "?mode=ro" (or "?mode=ro&immutable=1"). A path that is not absolute or not UTF-8 is
// INVALID_RECOVERY_DESTINATION.
[[nodiscard]] VaultResult<std::string> backup_source_address(const std::filesystem::path& backup,
                                                             SourceOpen open = SourceOpen::ReadOnly);

}  // namespace ledgrove::vault
