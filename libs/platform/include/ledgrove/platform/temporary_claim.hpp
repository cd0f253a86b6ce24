#pragma once
// The hidden temporary files that the program writes into a folder of the user's (a backup, a
// restore, an export), and how one left there by a process killed midway is told apart from one
// still being written.
//
// While a temporary is written, the lock file beside it (the temporary's name + ".lock") is
// held. It holds a text that names the temporary (where the file system has unnamed files it
// appears under its name already locked and written; elsewhere it is locked just after its
// creation and written then), and it is removed, and only then unlocked, once the temporary is
// gone or in place. A process that dies midway loses the lock but leaves the lock file, so the
// next writer into that folder can take the leftover for what it is: a lock file that it can lock
// and that holds that text, or the start of it down to nothing (a writer ended while its text was
// written), belongs to a temporary of ours that nobody writes any more, and both go, with the
// temporary's companions (files named after it that the writer's work may leave, such as a
// database's journal). Everything else is left alone: a lock file someone holds (a live writer,
// in this process or another), one whose text is not ours, and a temporary with no lock file of
// ours beside it.
//
// Each call comes in two forms: with paths, and with names relative to an open folder (a
// directory descriptor) for a folder that is held open rather than named.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ledgrove/platform/lock_file.hpp"

namespace ledgrove::platform {

inline constexpr std::string_view kTemporaryLockSuffix = ".lock";

// The text of the lock file of `temporary`.
[[nodiscard]] std::string temporary_lock_text(const std::filesystem::path& temporary);
[[nodiscard]] std::filesystem::path temporary_lock_path(const std::filesystem::path& temporary);

// The lock on one temporary, held for the life of the value. An open folder it was made in must
// stay open as long.
class TemporaryClaim {
 public:
  TemporaryClaim(int folder, std::filesystem::path lock_path, LockFile lock) noexcept
      : folder_(folder), lock_path_(std::move(lock_path)), lock_(std::move(lock)) {}
  TemporaryClaim(TemporaryClaim&&) noexcept = default;
  TemporaryClaim& operator=(TemporaryClaim&&) = delete;
  TemporaryClaim(const TemporaryClaim&) = delete;
  TemporaryClaim& operator=(const TemporaryClaim&) = delete;
  ~TemporaryClaim() { release(); }

  // Removes the lock file and then ends the lock; the temporary must be removed or placed before.
  void release() noexcept;
  // Ends the lock and leaves the lock file where it is: its removal was handed to someone else
  // (a writer given up while its folder stalls makes no further call there).
  void forsake() noexcept { lock_.release(); }

 private:
  int folder_;
  std::filesystem::path lock_path_;
  LockFile lock_;
};

// Makes and locks the lock file of `temporary`; EEXIST when its name is taken (by a live claim,
// a leftover that was not ours to remove, or anything else). `named` is called as soon as the
// lock file's name is ours, before its text is written (see create_lock_file).
[[nodiscard]] std::expected<TemporaryClaim, std::error_code> claim_temporary(const std::filesystem::path& temporary,
                                                                             const LockFileNamed& named = {});
[[nodiscard]] std::expected<TemporaryClaim, std::error_code> claim_temporary_at(
    int folder, const std::filesystem::path& temporary, const LockFileNamed& named = {});

// Removes `temporary`, the companions named by it followed by each of `companion_suffixes`, and
// its lock file, when that lock file is ours and nobody holds it; answers whether it did.
bool remove_abandoned_temporary(const std::filesystem::path& temporary,
                                std::span<const std::string_view> companion_suffixes = {}) noexcept;
bool remove_abandoned_temporary_at(int folder, const std::filesystem::path& temporary,
                                   std::span<const std::string_view> companion_suffixes = {}) noexcept;

// Whether a file name is one that a given writer gives its temporaries.
using TemporaryNameRule = bool (*)(std::string_view name) noexcept;

// remove_abandoned_temporary for every temporary of the folder that has a lock file and a name
// `is_temporary` takes; a folder that cannot be read is left as it is. A name that two writers'
// rules both take may be a leftover of either, and its lock file does not say which: the
// companions given are then those of both writers, so that such a leftover never goes half.
void remove_abandoned_temporaries(const std::filesystem::path& folder, TemporaryNameRule is_temporary,
                                  std::span<const std::string_view> companion_suffixes = {}) noexcept;
void remove_abandoned_temporaries_at(int folder, TemporaryNameRule is_temporary,
                                     std::span<const std::string_view> companion_suffixes = {}) noexcept;

}  // namespace ledgrove::platform
