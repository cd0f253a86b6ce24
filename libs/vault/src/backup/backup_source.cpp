// The backup file checked through a descriptor of its own before SQLite is given a name for it.

#include "backup/backup_source.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/platform/random.hpp"
#include "backup/backup_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCopyName = "backup.db";
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

VaultError unreadable() { return VaultError(VaultErrorCode::InvalidRecoveryKey); }

// A descriptor on a regular file, or nothing when there is no entry of that name.
VaultResult<std::optional<platform::File>> open_regular(const fs::path& path, bool may_be_absent) {
  auto file = platform::open_for_reading(path);
  if (!file) {
    const int code = file.error().value();
    if (may_be_absent && (code == ENOENT || code == ENOTDIR)) return std::optional<platform::File>();
    return std::unexpected(unreadable());
  }
  auto kind = file->kind();
  if (!kind || *kind != platform::EntryKind::File) return std::unexpected(unreadable());
  return std::optional<platform::File>(std::move(*file));
}

VaultError write_failure(const std::error_code& code) {
  return VaultError(code.value() == ENOSPC || code.value() == EDQUOT || code.value() == EFBIG
                        ? VaultErrorCode::DiskFull
                        : VaultErrorCode::Database);
}

// Copies everything `from` holds into the new file `to`; a read that fails is the person's file's
// failure, a write that fails the copy's.
VaultStatus copy_into(platform::File& from, const fs::path& to) {
  auto created = platform::create_new_file(to);
  if (!created) return std::unexpected(write_failure(created.error()));
  platform::File target = std::move(*created);
  std::vector<std::uint8_t> chunk(kCopyChunkBytes);
  while (true) {
    const ssize_t got = ::read(from.descriptor(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable());
    }
    if (got == 0) break;
    if (auto written = target.write_all(std::span(chunk.data(), static_cast<std::size_t>(got))); !written) {
      return std::unexpected(write_failure(written.error()));
    }
  }
  if (auto closed = target.close(); !closed) return std::unexpected(write_failure(closed.error()));
  return {};
}

// A folder of this process's own under the temporary folder: one mkdir that fails when anything
// has the name, so nothing planted there beforehand is ever used.
VaultResult<fs::path> make_copy_folder() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::array<std::uint8_t, 8> salt{};
    if (!platform::fill_random(salt)) return std::unexpected(VaultErrorCode::Database);
    std::string name(kSourceCopyFolderPrefix);
    name += std::to_string(platform::current_process_id());
    name += '-';
    for (const std::uint8_t byte : salt) {
      name += "0123456789abcdef"[byte >> 4];
      name += "0123456789abcdef"[byte & 0x0f];
    }
    const fs::path folder = platform::runtime_temp_folder() / name;
    auto made = platform::create_fresh_private_folder(folder);
    if (made) return folder;
    if (made.error().value() != EEXIST) return std::unexpected(write_failure(made.error()));
  }
  return std::unexpected(VaultErrorCode::Database);
}

}  // namespace

BackupSource::~BackupSource() {
  if (!copy_folder_.empty()) (void)platform::remove_tree(copy_folder_);
}

VaultResult<BackupSource> open_backup_source(const fs::path& backup) {
  std::error_code absolute_error;
  const fs::path path = fs::absolute(backup, absolute_error);
  if (absolute_error) return std::unexpected(unreadable());

  // Neither open waits: O_NONBLOCK returns at once on a FIFO, which is then refused by its kind.
  LEDGROVE_TRY_ASSIGN(std::optional<platform::File> file, open_regular(path, false));
  struct Companion {
    std::string_view suffix;
    platform::File file;
  };
  std::vector<Companion> companions;
  for (const std::string_view suffix : kContentCompanionSuffixes) {
    fs::path name = path;
    name += std::string(suffix);
    LEDGROVE_TRY_ASSIGN(std::optional<platform::File> companion, open_regular(name, true));
    if (!companion) continue;
    auto size = companion->size();
    if (!size) return std::unexpected(unreadable());
    // An empty log or journal holds nothing of the database.
    if (*size > 0) companions.push_back({suffix, std::move(*companion)});
  }

  if (companions.empty()) {
    LEDGROVE_TRY_ASSIGN(std::string address, backup_source_address(path, SourceOpen::Immutable));
    return BackupSource(std::move(address), {});
  }

  // The address is checked first, so that a name SQLite could not be given is refused whichever
  // way it would have been read.
  LEDGROVE_TRY(backup_source_address(path, SourceOpen::ReadOnly));
  LEDGROVE_TRY_ASSIGN(const fs::path folder, make_copy_folder());
  const fs::path copy = folder / std::string(kCopyName);
  auto address = backup_source_address(copy, SourceOpen::ReadOnly);
  BackupSource source(address ? std::move(*address) : std::string(), folder);  // removes the folder on every path
  if (!address) return std::unexpected(std::move(address).error());
  LEDGROVE_TRY(copy_into(*file, copy));
  for (Companion& companion : companions) {
    fs::path name = copy;
    name += std::string(companion.suffix);
    LEDGROVE_TRY(copy_into(companion.file, name));
  }
  return VaultResult<BackupSource>(std::move(source));
}

}  // namespace ledgrove::vault
