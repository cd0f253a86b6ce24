#pragma once
// The hidden temporary files that a backup or a restore writes into a folder of the user's, and
// how one left there by a process killed midway is told apart from one still being written.
//
// While a temporary is written, the lock file beside it (the temporary's name + ".lock") is
// held. It appears under its name already locked and holding a text that names the temporary,
// and it is removed, and only then unlocked, once the temporary is gone or in place. A process
// that dies midway loses the lock but leaves the lock file, so the next backup or restore into
// that folder can take the leftover for what it is: a lock file that it can lock and that holds
// exactly that text belongs to a temporary of ours that nobody writes any more, and both go,
// with the temporary's "-journal", "-wal" and "-shm". Everything else is left alone: a lock file
// someone holds (a live backup or restore, in this process or another), one whose text is not
// ours, and a temporary with no lock file of ours beside it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ledgrove/platform/lock_file.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kTemporaryLockSuffix = ".lock";

// The text of the lock file of `temporary`.
[[nodiscard]] std::string temporary_lock_text(const std::filesystem::path& temporary);
[[nodiscard]] std::filesystem::path temporary_lock_path(const std::filesystem::path& temporary);

// The lock on one temporary, held for the life of the value.
class TemporaryClaim {
 public:
  TemporaryClaim(std::filesystem::path lock_path, platform::LockFile lock) noexcept
      : lock_path_(std::move(lock_path)), lock_(std::move(lock)) {}
  TemporaryClaim(TemporaryClaim&&) noexcept = default;
  TemporaryClaim& operator=(TemporaryClaim&&) = delete;
  TemporaryClaim(const TemporaryClaim&) = delete;
  TemporaryClaim& operator=(const TemporaryClaim&) = delete;
  ~TemporaryClaim() { release(); }

  // Removes the lock file and then ends the lock; the temporary must be removed or placed before.
  void release() noexcept;

 private:
  std::filesystem::path lock_path_;
  platform::LockFile lock_;
};

// Makes and locks the lock file of `temporary`; EEXIST when its name is taken (by a live claim,
// a leftover that was not ours to remove, or anything else).
[[nodiscard]] std::expected<TemporaryClaim, std::error_code> claim_temporary(const std::filesystem::path& temporary);

// Removes `temporary`, its companions and its lock file when that lock file is ours and nobody
// holds it; answers whether it did.
bool remove_abandoned_temporary(const std::filesystem::path& temporary) noexcept;

// A backup's temporary name: "." + a file name + "." + decimal digits + ".partial".
[[nodiscard]] bool is_backup_temporary_name(std::string_view name) noexcept;

// remove_abandoned_temporary for every backup temporary of `folder` that has a lock file; a
// folder that cannot be read is left as it is.
void remove_abandoned_backup_temporaries(const std::filesystem::path& folder) noexcept;

}  // namespace ledgrove::vault
