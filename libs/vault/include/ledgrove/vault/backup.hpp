#pragma once
// The portable backup of the workspace, its recovery key text, the inspection of a backup and
// its restore into a new workspace folder.
//
// A portable backup is one SQLCipher database under a raw key of its own, drawn for every backup:
// the whole workspace at schema version 7, with the run-event tables `outbox` and
// `control_events` present but empty. The key reaches the user once, as the recovery key text:
//
//   64 upper-case hexadecimal digits (two per key byte, high half first), in 16 groups of 4
//   joined by "-": 79 characters, nothing before or after.
//
// It is read back in either case, with single spaces and dashes between digits ignored.
//
// Inspection and restore open connections of their own and never take the store's mutex; the
// backup's export, its check and its final move run under it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/platform/file_identity.hpp"
#include "ledgrove/platform/secret_string.hpp"
#include "ledgrove/vault/backup_watch.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault {

// --- recovery key text ----------------------------------------------------------------------------

inline constexpr std::size_t kRecoveryKeyGroups = 16;
inline constexpr std::size_t kRecoveryKeyGroupDigits = 4;
inline constexpr std::size_t kRecoveryKeyLength = kRecoveryKeyGroups * (kRecoveryKeyGroupDigits + 1) - 1;  // 79

// The text form of a backup key. It holds key material: its characters are zeroed when the value
// is cleared, replaced or destroyed.
class RecoveryKey {
 public:
  RecoveryKey() = default;
  explicit RecoveryKey(platform::SecretString text) noexcept : text_(std::move(text)) {}

  [[nodiscard]] std::string_view text() const noexcept { return text_.view(); }
  void clear() noexcept { text_.clear(); }

 private:
  platform::SecretString text_;
};

// The 79-character text of a key.
[[nodiscard]] RecoveryKey format_recovery_key(KeyView key);

// The key a typed text stands for; INVALID_RECOVERY_KEY for an empty text, a "--" anywhere, a
// space or dash at either end, or anything but 64 hexadecimal digits once every " " and "-" is
// taken out. The caller clears the key when done with it.
[[nodiscard]] VaultResult<WorkspaceKey> parse_recovery_key(std::string_view text);

// --- portable backup ------------------------------------------------------------------------------

// What SQLite may make beside a database file, a backup's temporary among them: its name followed
// by one of these. Whoever removes a leftover that a backup may have left removes these with it.
inline constexpr std::array<std::string_view, 3> kDatabaseCompanionSuffixes{"-journal", "-wal", "-shm"};

// Writes the backup of the open workspace to `destination`, which must not exist and must lie in
// an existing folder (INVALID_RECOVERY_DESTINATION). The file is made under the hidden name
// "." + name + "." + nanoseconds + ".partial" beside it, filled, checked by reopening it, and
// only then moved to `destination`; a failure removes it with its "-wal", "-shm" and "-journal"
// companions. While it is written, its lock file (its name + ".lock") is held; the temporaries of
// backups killed midway in that folder, whose lock files nobody holds, are removed first.
// Answers the backup key, which the caller clears once the recovery key text is made.
//
// `before_writing`, when given, is told the temporary's path once the destination has been found
// free and before anything is written or removed in its folder: whoever must be able to take the
// backup away midway (a termination signal) learns every name it may leave from there. It answers
// false when it cannot take the backup away: then nothing is written and the answer is
// RECOVERY_COPY_FAILED (the caller knows why).
using BackupWriting = std::function<bool(const std::filesystem::path& temporary)>;
//
// `watch`, when given, has every call into the destination's folder marked on it (see
// backup_watch.hpp); once it gives the backup up no further call is made there, the backup is not
// placed, and the answer is RECOVERY_COPY_FAILED with nothing removed: its names are for whoever
// gave it up to take away.
//
// `made`, when given, is told which file the backup made at a name of its own (the temporary's
// lock file, the temporary) as soon as its exclusive creation succeeds, and which file
// `destination` holds once the backup is placed there, read at that name right after the move (a
// file system that numbers each name itself gives it another inode than the temporary's), so that
// a removal of that name takes that file and no other.
using BackupMade = std::function<void(const std::filesystem::path& name, platform::FileIdentity made)>;
//
// `placed`, when given, is told the backup key the moment the backup is at `destination`, before
// the calls that follow in its folder (the removal of the temporary's name that a hard link left,
// the folder's flush, the lock file's removal): those go on on this thread afterwards, however
// long the folder holds them, and whoever shows the key need not wait for them. None of them can
// take the backup back, so the answer is then the same key whatever they answer. A backup given up
// tells nobody.
using BackupPlaced = std::function<void(KeyView key)>;
[[nodiscard]] VaultResult<WorkspaceKey> create_backup(Vault& vault, const std::filesystem::path& destination,
                                                      const BackupWriting& before_writing = {},
                                                      BackupWatch* watch = nullptr, const BackupMade& made = {},
                                                      const BackupPlaced& placed = {});

// --- inspection -----------------------------------------------------------------------------------

// One row of `managed_inputs`, as stored.
struct ManagedInputRow {
  std::string run_id;
  std::string source_id;
  std::string file_id;
  std::string relative_name;
  std::string sha256;
  friend bool operator==(const ManagedInputRow&, const ManagedInputRow&) = default;
};

// What a backup (or a restored copy) holds. Orders are the database's text order.
struct BackupInspection {
  std::vector<std::string> run_ids;               // every run, ascending
  std::vector<std::string> non_terminal_run_ids;  // runs "prepared" or "running", ascending
  std::vector<ManagedInputRow> managed_inputs;    // by run_id, source_id, file_id
  std::int64_t schema_version = 0;                // 6 or 7
  std::uint64_t revision_count = 0;               // rows of `revisions`
  std::uint64_t financial_history_count = 0;      // rows of `financial_history`
  std::uint64_t mapping_count = 0;                // rows of `mappings`
  friend bool operator==(const BackupInspection&, const BackupInspection&) = default;
};

// INVALID_RECOVERY_DESTINATION for a path with a ".." component, a path text that begins with two
// slashes or two backslashes (network and device paths), or a path of which the entry itself or
// an existing ancestor is a symbolic link (looked at without following links; missing components
// are skipped). A relative path passes.
[[nodiscard]] VaultStatus check_local_path(const std::filesystem::path& path);

// Opens the backup read-only with its key and inspects it. The file is never written, and its
// folder is left as it was: nothing is made beside it, also when it is a copy of a workspace in
// write-ahead-log mode (whose log beside it, if any, is read with it). A file that is missing,
// cannot be opened, is no regular file (a FIFO, a folder, a device: answered without waiting on
// it) or does not open with the key is INVALID_RECOVERY_KEY; one that another program writes while
// it is read (its log growing, say) is DATABASE_BUSY, answered as soon as the change is seen, as
// is one whose copy the program's end stopped (set_source_copy_stop).
[[nodiscard]] VaultResult<BackupInspection> inspect_backup(const std::filesystem::path& path, KeyView key);

// --- the private copy of a picked backup ----------------------------------------------------------

// A picked backup with a "-wal" or "-journal" of some content beside it is read, once its key has
// opened the file alone, from a private copy: a fresh folder only this user may enter, under the
// runtime folder or, when that lacks the room, the temporary folder. The folder is named after the
// process that made it and holds a lock file that process holds while the copy lives, so that a
// copy whose process was killed can be told from a live one.

enum class SourceCopyEntry : std::uint8_t { File, Folder };

// How the program's termination handler learns the copy's names, and those of a restore's copy
// in its destination (restore_backup), so that a termination signal takes them away with the
// process: `arm` gives it one name (the files first, then the folder) and answers the entry to
// take back, or none when it could not; `let_go` takes an entry back once the copy is gone; `made`
// (when set) tells an entry which file was made at its name, so that only that file goes with
// it. Set once by the program, before any inspection or restore; without it a private copy that a
// signal interrupts waits for the next start, and a restore's copy for the next restore into its
// folder.
struct SourceCopyArming {
  std::function<std::optional<std::size_t>(const std::filesystem::path&, SourceCopyEntry)> arm;
  std::function<void(std::size_t)> let_go;
  std::function<void(std::size_t, platform::FileIdentity)> made;
};
void set_source_copy_arming(SourceCopyArming arming);

// How the program tells a copy being made that the program is ending ("Sair" in the tray): asked
// after each chunk the copy writes; once it answers true the copy ends there and is removed, and
// the inspection or restore answers DATABASE_BUSY. Set once by the program, like the arming;
// without it a copy runs to its end.
void set_source_copy_stop(std::function<bool()> stopping);

// Removes, from both folders a copy may be made in, every copy folder of this user's that no
// living process holds (its lock file free, or, when it has none, its process gone). Nothing else
// is touched: no link is followed, and an entry that is no private folder of this user's under
// exactly that name stays.
void remove_abandoned_source_copies() noexcept;

// --- restore --------------------------------------------------------------------------------------

inline constexpr std::string_view kRestoreTemporaryName = ".workspace.db.restore.partial";

// What a restore brought back.
struct RestoreOutcome {
  std::vector<std::string> imported_run_ids;      // every restored run, ascending
  std::vector<std::string> pending_recovery;      // restored runs still "prepared" or "running"
  std::uint64_t restored_installation_credentials = 0;  // always 0: a backup carries no per-user file
  std::vector<ManagedInputRow> managed_inputs;    // input files the restored runs refer to
  std::int64_t schema_version = 0;                // always 7
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// The names a restore has made its own so far, in its destination and in its private copy of the
// backup, for whoever gives it up (its writer held by a folder that stopped answering) to take away
// in its stead: that writer makes no further call there, and removes nothing. Filled by the
// restore's thread as each name becomes its own, read from any thread.
class RestoreNames {
 public:
  struct Name {
    std::filesystem::path path;
    SourceCopyEntry entry = SourceCopyEntry::File;
    // The file this restore made at the name, where it knows it: a removal leaves another file.
    std::optional<platform::FileIdentity> made;
  };
  // The two folders' names apart, each in the order it is to be removed in: a folder that stalls
  // must not hold the other's removals.
  struct Taken {
    std::vector<Name> destination;
    std::vector<Name> copy;
  };
  void add_destination(std::filesystem::path path, std::optional<platform::FileIdentity> made = std::nullopt);
  // "workspace.key" and "workspace.db" once this restore made them: removed after the rest, so that
  // while they are there no other restore begins in the folder.
  void add_placed(std::filesystem::path path);
  void add_copy(std::filesystem::path path, SourceCopyEntry entry);
  [[nodiscard]] Taken names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Name> destination_;
  std::vector<std::filesystem::path> placed_;
  std::vector<Name> copy_;
};

// Builds a new workspace ("workspace.db" under a new random key, and its "workspace.key") in
// `destination` from the backup and its key. The destination is created when missing and must
// hold neither file. Every failure removes what this restore put into the destination; the
// running workspace and the backup file are never touched, and the backup is read as
// inspect_backup reads it. The copy is written under
// kRestoreTemporaryName with its lock file held, and those two and the copy's "-journal", "-wal"
// and "-shm" are given to the termination handler meanwhile (set_source_copy_arming), each once
// this restore has made it new; the copy of a restore killed midway otherwise, whose lock file
// nobody holds, is removed first.
//
// With a `watch`, every call into the destination and into the backup's file (SQLite's through the
// watching layer, the others marked one by one) is marked on it, and `names`, when given, learns
// each name as it becomes the restore's. Once the watch has given the restore up, no further call
// is made there, nothing is removed or renamed, and the answer is RECOVERY_COPY_FAILED: the names
// are for whoever gave it up to take away.
[[nodiscard]] VaultResult<RestoreOutcome> restore_backup(const std::filesystem::path& backup, KeyView backup_key,
                                                         const std::filesystem::path& destination,
                                                         BackupWatch* watch = nullptr, RestoreNames* names = nullptr);

}  // namespace ledgrove::vault
