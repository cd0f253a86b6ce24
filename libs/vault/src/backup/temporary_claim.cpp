#include "backup/temporary_claim.hpp"

#include <utility>
#include <vector>

#include "ledgrove/platform/files.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockTextHead = "ledgrove temporary file\n";
constexpr std::string_view kPartialSuffix = ".partial";

}  // namespace

std::string temporary_lock_text(const fs::path& temporary) {
  std::string text(kLockTextHead);
  text += temporary.filename().native();
  text += '\n';
  return text;
}

fs::path temporary_lock_path(const fs::path& temporary) {
  fs::path path = temporary;
  path += kTemporaryLockSuffix;
  return path;
}

void TemporaryClaim::release() noexcept {
  if (!lock_.is_held()) return;
  // The name goes first: whoever tries the lock from now on finds no file, or a file that no
  // longer has this name, and never takes a finished temporary for an abandoned one.
  (void)platform::remove_file(lock_path_);
  lock_.release();
}

std::expected<TemporaryClaim, std::error_code> claim_temporary(const fs::path& temporary) {
  fs::path lock_path = temporary_lock_path(temporary);
  auto lock = platform::create_lock_file(lock_path, temporary_lock_text(temporary));
  if (!lock) return std::unexpected(lock.error());
  return TemporaryClaim(std::move(lock_path), std::move(*lock));
}

bool remove_abandoned_temporary(const fs::path& temporary) noexcept {
  try {
    const fs::path lock_path = temporary_lock_path(temporary);
    // Absent, held by a live writer, no plain file, or removed by its writer meanwhile: not ours
    // to touch.
    auto lock = platform::acquire_existing_lock_file(lock_path);
    if (!lock) return false;
    const std::string expected = temporary_lock_text(temporary);
    auto text = lock->read_content(expected.size() + 1);
    if (!text || *text != expected) return false;
    detail::remove_database_leftovers(temporary);
    // Removed while still locked, as a live claim does at its end.
    (void)platform::remove_file(lock_path);
    return true;
  } catch (...) {
    return false;  // only an allocation can throw; the leftover waits for the next time
  }
}

bool is_backup_temporary_name(std::string_view name) noexcept {
  if (name.size() <= kPartialSuffix.size() || !name.ends_with(kPartialSuffix) || name.front() != '.') return false;
  name.remove_suffix(kPartialSuffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == name.size()) return false;  // "." + name + "."
  for (const char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_abandoned_backup_temporaries(const fs::path& folder) noexcept {
  try {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    std::vector<fs::path> found;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) return;
      const std::string name = entries->path().filename().native();
      if (!name.ends_with(kTemporaryLockSuffix)) continue;
      const std::string_view temporary = std::string_view(name).substr(0, name.size() - kTemporaryLockSuffix.size());
      if (is_backup_temporary_name(temporary)) found.push_back(folder / std::string(temporary));
    }
    // Removed once the listing is done: a folder changed while it is read may list entries twice
    // or not at all.
    for (const fs::path& temporary : found) (void)remove_abandoned_temporary(temporary);
  } catch (...) {
    // Only an allocation can throw here; what is left waits for the next backup.
  }
}

}  // namespace ledgrove::vault
