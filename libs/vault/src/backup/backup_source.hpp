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
// The immutable name leaves a gap: between the check here and SQLite's own open, someone who can
// write into the person's folder could put another entry under that name. The copy has no gap.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ledgrove/vault/error.hpp"

namespace ledgrove::vault {

// The companions whose content is part of a database: its write-ahead log and its rollback
// journal. A "-shm" is only an index of the log, which SQLite builds again from the log.
inline constexpr std::string_view kContentCompanionSuffixes[] = {"-wal", "-journal"};

// The private copy's folder under the temporary folder: this prefix, the process id, "-" and 16
// random hexadecimal digits.
inline constexpr std::string_view kSourceCopyFolderPrefix = ".ledgrove-backup-source-";

enum class SourceOpen : std::uint8_t {
  ReadOnly,   // "?mode=ro"
  Immutable,  // "?mode=ro&immutable=1": no lock, no change detection, no companion looked at
};

class BackupSource {
 public:
  BackupSource(std::string address, std::filesystem::path copy_folder) noexcept
      : address_(std::move(address)), copy_folder_(std::move(copy_folder)) {}
  BackupSource(BackupSource&& other) noexcept
      : address_(std::move(other.address_)), copy_folder_(std::exchange(other.copy_folder_, {})) {}
  BackupSource& operator=(BackupSource&&) = delete;
  BackupSource(const BackupSource&) = delete;
  BackupSource& operator=(const BackupSource&) = delete;
  // Removes the private copy, if there is one (a removal failure is ignored).
  ~BackupSource();

  // The "file:" URI to open or attach, on a connection that takes URI names.
  [[nodiscard]] const std::string& address() const noexcept { return address_; }
  // Empty when SQLite reads the person's file itself.
  [[nodiscard]] const std::filesystem::path& copy_folder() const noexcept { return copy_folder_; }

 private:
  std::string address_;
  std::filesystem::path copy_folder_;
};

// INVALID_RECOVERY_KEY when the backup, or a companion that is there, cannot be opened or read or
// is no regular file (a missing backup included); INVALID_RECOVERY_DESTINATION when its absolute
// path is no UTF-8 text (backup_source_address); DISK_FULL or DATABASE_ERROR when the private copy
// cannot be written. A relative path is taken from the current folder.
[[nodiscard]] VaultResult<BackupSource> open_backup_source(const std::filesystem::path& backup);

}  // namespace ledgrove::vault
