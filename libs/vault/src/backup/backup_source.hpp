#pragma once
// The backup file a person picked, made ready for SQLite to read without waiting on it and without
// leaving anything beside it.
//
// SQLite opens a database by its name with a blocking open(2), so a FIFO picked as the backup would
// hold the open until a writer came; and a read-only connection on a file in write-ahead-log mode
// (a copy of a workspace is one) still makes an empty "-wal" and a "-shm" beside it, which it
// leaves there. So the file is first opened here, without blocking and without following a link,
// and refused unless it is a regular file. SQLite is then handed one of two names:
//
//   beside the file                        SQLite reads
//   no "-wal" and no "-journal", or only   the file itself, immutable: it takes no lock and makes
//   empty ones                             no companion; the file alone is the whole database
//   a "-wal" or "-journal" with content    a private copy, read-only: those companions hold part
//                                          of the database (pages not yet written back, or a
//                                          transaction to undo), so the file and they are copied,
//                                          from the descriptors opened here, into a fresh folder
//                                          only this user may enter, where SQLite may make what
//                                          it needs; the folder goes with the value
//
// Before anything is copied the key is tried on the file alone, read in place: its first page is
// encrypted under the key whatever the companions hold, so a key that does not open that page
// opens nothing, and is answered without a copy. A file whose first page is not whole yet (its
// pages all still in the log) cannot tell, and is copied as it is.
//
// The copy takes what each file held when it was opened, and no more; a file that changes while
// it is copied (a log that another program still writes) ends the copy at the next chunk with
// DATABASE_BUSY, as does the program's end (set_source_copy_stop). It is made in the first place
// with room for it: the runtime folder, else the temporary folder. Its folder holds a lock file, held for as long as the copy lives, and its
// names are given to the termination handler (set_source_copy_arming) while it lives.
//
// The immutable name leaves a gap: between the check here and SQLite's own open, someone who can
// write into the person's folder could put another entry under that name. The copy has no gap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"

namespace ledgrove::vault {

// The companions whose content is part of a database: its write-ahead log and its rollback
// journal. A "-shm" is only an index of the log, which SQLite builds again from the log.
inline constexpr std::string_view kContentCompanionSuffixes[] = {"-wal", "-journal"};

// The private copy's folder: this prefix, the process id, "-" and 16 random hexadecimal digits.
inline constexpr std::string_view kSourceCopyFolderPrefix = ".ledgrove-backup-source-";
// In that folder: the copy of the file (with its companions' copies beside it, under its name and
// their suffixes), and the lock file, which holds the folder's name.
inline constexpr std::string_view kSourceCopyName = "backup.db";
inline constexpr std::string_view kSourceCopyLockName = "copy.lock";

// The folders a copy may go to, in order, and how much room each has for it (none: unknown, tried).
struct SourceCopyPlaces {
  std::vector<std::filesystem::path> folders;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};
// The runtime folder, then the system's temporary folder when it is another one; room read with
// statvfs as what an unprivileged writer may still use.
[[nodiscard]] SourceCopyPlaces default_source_copy_places();

// Whether `name` is one a copy's folder is given; its process id when it is.
[[nodiscard]] std::optional<std::uint64_t> source_copy_folder_process(std::string_view name) noexcept;

// remove_abandoned_source_copies over the given folders.
void remove_abandoned_source_copies_in(std::span<const std::filesystem::path> folders) noexcept;

enum class SourceOpen : std::uint8_t {
  ReadOnly,   // "?mode=ro"
  Immutable,  // "?mode=ro&immutable=1": no lock, no change detection, no companion looked at
};

// A private copy while it lives: its folder, the lock held on it, and its entries in the
// termination handler. Removes the folder (a failure is ignored), then ends the lock and lets the
// entries go.
class SourceCopy {
 public:
  explicit SourceCopy(std::filesystem::path folder) noexcept : folder_(std::move(folder)) {}
  SourceCopy(const SourceCopy&) = delete;
  SourceCopy& operator=(const SourceCopy&) = delete;
  ~SourceCopy();

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
  void hold(platform::LockFile lock) noexcept { lock_ = std::move(lock); }
  // Gives the copy's names to the termination handler, when the program set how.
  void arm();

 private:
  std::filesystem::path folder_;
  platform::LockFile lock_;
  std::shared_ptr<const SourceCopyArming> arming_;
  std::vector<std::size_t> armed_;
};

// Names given to the termination handler through the program's arming (set_source_copy_arming)
// for the life of the value, and taken back with it: what a restore writes into its destination.
// Without an arming set, nothing is given; a name the handler cannot take stays at a signal.
class TerminationNames {
 public:
  TerminationNames();
  TerminationNames(const TerminationNames&) = delete;
  TerminationNames& operator=(const TerminationNames&) = delete;
  ~TerminationNames();

  // `made`: the file made at the path, which alone goes with it (none: it goes by its name).
  void arm(const std::filesystem::path& path, SourceCopyEntry entry,
           std::optional<platform::FileIdentity> made = std::nullopt);

 private:
  std::shared_ptr<const SourceCopyArming> arming_;
  std::vector<std::size_t> armed_;
};

// While this lives on a thread, the names that thread's private copies and TerminationNames give
// the termination handler are also told to `names` (none: to nobody): what a restore that is given
// up leaves for whoever gave it up to take away.
class RecordedRestoreNames {
 public:
  explicit RecordedRestoreNames(RestoreNames* names) noexcept;
  ~RecordedRestoreNames();
  RecordedRestoreNames(const RecordedRestoreNames&) = delete;
  RecordedRestoreNames& operator=(const RecordedRestoreNames&) = delete;

 private:
  RestoreNames* before_;
};

// Tells the thread's recorded names, if any, of a workspace file the restore makes in its
// destination ("workspace.key", "workspace.db").
void record_restore_placed(const std::filesystem::path& path);

class BackupSource {
 public:
  BackupSource(std::string address, std::unique_ptr<SourceCopy> copy) noexcept
      : address_(std::move(address)), copy_(std::move(copy)) {}
  BackupSource(BackupSource&& other) noexcept = default;
  BackupSource& operator=(BackupSource&&) = delete;
  BackupSource(const BackupSource&) = delete;
  BackupSource& operator=(const BackupSource&) = delete;
  ~BackupSource() = default;  // the copy, if there is one, goes with it

  // The "file:" URI to open or attach, on a connection that takes URI names.
  [[nodiscard]] const std::string& address() const noexcept { return address_; }
  // Empty when SQLite reads the person's file itself.
  [[nodiscard]] std::filesystem::path copy_folder() const { return copy_ ? copy_->folder() : std::filesystem::path(); }

 private:
  std::string address_;
  std::unique_ptr<SourceCopy> copy_;
};

// INVALID_RECOVERY_KEY when the backup, or a companion that is there, cannot be opened or read or
// is no regular file (a missing backup included), or when a copy would be needed and `key` does
// not open the file alone; INVALID_RECOVERY_DESTINATION when its absolute path is no UTF-8 text
// (backup_source_address); DATABASE_BUSY when a file copied changes while it is copied, or the
// program ends meanwhile; DISK_FULL when no place has room for the copy; DATABASE_ERROR when it
// cannot be written otherwise. A relative path is taken from the current folder. Without a copy the key is not tried here.
[[nodiscard]] VaultResult<BackupSource> open_backup_source(const std::filesystem::path& backup, KeyView key,
                                                           const SourceCopyPlaces& places);

}  // namespace ledgrove::vault
