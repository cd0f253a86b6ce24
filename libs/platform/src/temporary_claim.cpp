#include "ledgrove/platform/temporary_claim.hpp"

#include "ledgrove/platform/folder_calls.hpp"
#include "ledgrove/platform/private_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockTextHead = "ledgrove temporary file\n";

int open_folder_at(int folder, const char* name) noexcept {
  int fd;
  do {
    fd = folder_call([&] { return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void remove_with_companions(int folder, const fs::path& temporary,
                            std::span<const std::string_view> companion_suffixes) {
  (void)folder_call([&] { return ::unlinkat(folder, temporary.c_str(), 0); });
  for (const std::string_view suffix : companion_suffixes) {
    fs::path companion = temporary;
    companion += suffix;
    (void)folder_call([&] { return ::unlinkat(folder, companion.c_str(), 0); });
  }
}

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
  (void)folder_call([this] { return ::unlinkat(folder_, lock_path_.c_str(), 0); });
  lock_.release();
}

std::expected<TemporaryClaim, std::error_code> claim_temporary(const fs::path& temporary, const LockFileNamed& named) {
  return claim_temporary_at(AT_FDCWD, temporary, named);
}

std::expected<TemporaryClaim, std::error_code> claim_temporary_at(int folder, const fs::path& temporary,
                                                                  const LockFileNamed& named) {
  fs::path lock_path = temporary_lock_path(temporary);
  auto lock = create_lock_file_at(folder, lock_path, temporary_lock_text(temporary), named);
  if (!lock) return std::unexpected(lock.error());
  return TemporaryClaim(folder, std::move(lock_path), std::move(*lock));
}

bool remove_abandoned_temporary(const fs::path& temporary, std::span<const std::string_view> companion_suffixes) noexcept {
  return remove_abandoned_temporary_at(AT_FDCWD, temporary, companion_suffixes);
}

bool remove_abandoned_temporary_at(int folder, const fs::path& temporary,
                                   std::span<const std::string_view> companion_suffixes) noexcept {
  try {
    const fs::path lock_path = temporary_lock_path(temporary);
    // Absent, held by a live writer, no plain file, or removed by its writer meanwhile: not ours
    // to touch.
    auto lock = acquire_existing_lock_file_at(folder, lock_path);
    if (!lock) return false;
    // A writer ended before its text was all on the disk (a signal or a stall during its write)
    // leaves the text cut short, down to nothing; any other text is not ours.
    const std::string expected = temporary_lock_text(temporary);
    auto text = lock->read_content(expected.size() + 1);
    if (!text || !std::string_view(expected).starts_with(*text)) return false;
    remove_with_companions(folder, temporary, companion_suffixes);
    // Removed while still locked, as a live claim does at its end.
    (void)folder_call([&] { return ::unlinkat(folder, lock_path.c_str(), 0); });
    return true;
  } catch (...) {
    return false;  // only an allocation can throw; the leftover waits for the next time
  }
}

void remove_abandoned_temporaries(const fs::path& folder, TemporaryNameRule is_temporary,
                                  std::span<const std::string_view> companion_suffixes) noexcept {
  const int fd = open_folder_at(AT_FDCWD, folder.c_str());
  if (fd < 0) return;
  remove_abandoned_temporaries_at(fd, is_temporary, companion_suffixes);
  (void)folder_call<Refusable::No>([fd] { return ::close(fd); });
}

void remove_abandoned_temporaries_at(int folder, TemporaryNameRule is_temporary,
                                     std::span<const std::string_view> companion_suffixes) noexcept {
  try {
    const auto names = list_folder_at(folder);
    if (!names) return;  // an incomplete listing removes nothing
    std::vector<std::string> found;
    for (const std::string_view name : *names) {
      if (!name.ends_with(kTemporaryLockSuffix)) continue;
      const std::string_view temporary = name.substr(0, name.size() - kTemporaryLockSuffix.size());
      if (is_temporary(temporary)) found.emplace_back(temporary);
    }
    // Removed once the listing is done: a folder changed while it is read may list entries twice
    // or not at all.
    for (const std::string& temporary : found) (void)remove_abandoned_temporary_at(folder, temporary, companion_suffixes);
  } catch (...) {
    // Only an allocation can throw here; what is left waits for the next writer.
  }
}

}  // namespace ledgrove::platform
