// The backup file checked through a descriptor of its own before SQLite is given a name for it.

#include "backup/backup_source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "backup/watched_destination.hpp"
#include "sql/connection.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;
// SQLCipher's page, which every connection here uses: a file shorter than this holds no whole
// first page, and the key cannot be tried on it alone.
constexpr std::uint64_t kCipherPageBytes = 4096;
// Beyond the copied bytes: the lock file, and the "-shm" SQLite makes for a log.
constexpr std::uint64_t kCopyRoomMargin = std::uint64_t{1} << 20;
constexpr std::size_t kSaltBytes = 8;

VaultError unreadable() { return VaultError(VaultErrorCode::InvalidRecoveryKey); }
VaultError changed_while_read() { return VaultError(VaultErrorCode::Busy); }

// The program's hooks into the termination handler and into its end, each set once; taken by each
// copy as they are.
std::mutex arming_mutex;
std::shared_ptr<const SourceCopyArming> arming_hook;

std::shared_ptr<const SourceCopyArming> current_arming() {
  const std::lock_guard hold(arming_mutex);
  return arming_hook;
}

using StopCheck = std::function<bool()>;
std::shared_ptr<const StopCheck> stop_hook;

std::shared_ptr<const StopCheck> current_stop() {
  const std::lock_guard hold(arming_mutex);
  return stop_hook;
}

bool stopping(const std::shared_ptr<const StopCheck>& check) { return check && *check && (*check)(); }

thread_local RestoreNames* recorded_names = nullptr;

// An opened file and what it was when opened: the copy takes that much and checks it stayed so.
struct Opened {
  std::string_view suffix;  // empty for the backup itself
  platform::File file;
  std::uint64_t size = 0;
  timespec modified{};
};

VaultResult<std::optional<Opened>> open_regular(const fs::path& path, std::string_view suffix, bool may_be_absent) {
  // The person's file may be on a share that stopped answering: the open and the look at it are
  // marked on the watch, if any, and not made once it has given up.
  const DestinationCall opening;
  if (!opening.allowed()) return std::unexpected(VaultError(VaultErrorCode::RecoveryCopy));
  auto file = platform::open_for_reading(path);
  if (!file) {
    const int code = file.error().value();
    if (may_be_absent && (code == ENOENT || code == ENOTDIR)) return std::optional<Opened>();
    return std::unexpected(unreadable());
  }
  struct stat st {};
  if (::fstat(file->descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(unreadable());
  return std::optional<Opened>(Opened{suffix, std::move(*file), static_cast<std::uint64_t>(st.st_size), st.st_mtim});
}

bool unchanged(const Opened& opened) {
  const DestinationCall looking;
  if (!looking.allowed()) return false;
  struct stat st {};
  if (::fstat(opened.file.descriptor(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == opened.size && st.st_mtim.tv_sec == opened.modified.tv_sec &&
         st.st_mtim.tv_nsec == opened.modified.tv_nsec;
}

bool all_unchanged(std::span<const Opened> files) {
  return std::all_of(files.begin(), files.end(), [](const Opened& opened) { return unchanged(opened); });
}

VaultError write_failure(int code) {
  return VaultError(code == ENOSPC || code == EDQUOT || code == EFBIG ? VaultErrorCode::DiskFull
                                                                      : VaultErrorCode::Database);
}

// Copies the `from.size` bytes `from` held when it was opened into the new file `to`. A read that
// fails is the person's file's failure, a write that fails the copy's; a change to any of
// `watched` (the file itself among them), or the program's end, ends the copy at the next chunk.
VaultStatus copy_into(const Opened& from, const fs::path& to, std::span<const Opened> watched,
                      const std::shared_ptr<const StopCheck>& stop) {
  auto created = platform::create_new_file(to);
  if (!created) return std::unexpected(write_failure(created.error().value()));
  platform::File target = std::move(*created);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, from.size)));
  std::uint64_t offset = 0;
  while (offset < from.size) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), from.size - offset));
    ssize_t got = 0;
    {
      const DestinationCall reading;
      if (!reading.allowed()) return std::unexpected(VaultError(VaultErrorCode::RecoveryCopy));
      got = ::pread(from.file.descriptor(), chunk.data(), wanted, static_cast<off_t>(offset));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable());
    }
    if (got == 0) return std::unexpected(changed_while_read());  // shorter than when it was opened
    if (auto written = target.write_all(std::span(chunk.data(), static_cast<std::size_t>(got))); !written) {
      return std::unexpected(write_failure(written.error().value()));
    }
    offset += static_cast<std::uint64_t>(got);
    if (!all_unchanged(watched)) return std::unexpected(changed_while_read());
    // The program is ending: its exit waits for this task a few seconds at most, and gives up on a
    // copy still going. Answered as a file that changes is: nothing is wrong with the file, the
    // key or the room, only not now; and the page that asked goes with the program.
    if (stopping(stop)) return std::unexpected(changed_while_read());
  }
  if (auto closed = target.close(); !closed) return std::unexpected(write_failure(closed.error().value()));
  return {};
}

std::string random_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 0x0f];
  }
  return text;
}

// A folder of this process's own under `place`: one mkdir that fails when anything has the name,
// so nothing planted there beforehand is ever used.
std::expected<fs::path, int> make_copy_folder(const fs::path& place) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (!platform::fill_random(salt)) return std::unexpected(EIO);
    const fs::path folder = place / (std::string(kSourceCopyFolderPrefix) +
                                     std::to_string(platform::current_process_id()) + "-" + random_hex(salt));
    auto made = platform::create_fresh_private_folder(folder);
    if (made) return folder;
    if (made.error().value() != EEXIST) return std::unexpected(made.error().value());
  }
  return std::unexpected(EEXIST);
}

// The copy of the opened files in a new folder under `place`, read-only.
VaultResult<BackupSource> copy_to(const fs::path& place, std::span<const Opened> files) {
  auto folder = make_copy_folder(place);
  if (!folder) return std::unexpected(write_failure(folder.error()));
  auto copy = std::make_unique<SourceCopy>(*folder);  // removes the folder on every path
  copy->arm();
  auto lock = platform::create_lock_file(*folder / std::string(kSourceCopyLockName), folder->filename().native());
  if (!lock) return std::unexpected(write_failure(lock.error().value()));
  copy->hold(std::move(*lock));

  const fs::path name = *folder / std::string(kSourceCopyName);
  LEDGROVE_TRY_ASSIGN(std::string address, backup_source_address(name, SourceOpen::ReadOnly));
  const std::shared_ptr<const StopCheck> stop = current_stop();
  for (const Opened& file : files) {
    if (file.size == 0 && !file.suffix.empty()) continue;  // an empty companion holds nothing
    fs::path target = name;
    target += std::string(file.suffix);
    LEDGROVE_TRY(copy_into(file, target, files, stop));
  }
  return BackupSource(std::move(address), std::move(copy));
}

// The key tried on the file alone, read in place: only the first page is read, which is where a
// key that does not open the file shows, and which is whole in the file whatever its log holds.
bool key_opens_first_page(const std::string& address, KeyView key) {
  auto opened =
      open_connection_name(watched_address(address), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  if (!opened) return false;
  Connection connection = std::move(*opened);  // closed on every path; a close failure is ignored
  if (!unlock_with_raw_key(connection, key)) return false;
  return query_one_row(connection, "PRAGMA user_version", {}, [](const Row& row) { return row.read_integer(0); })
      .has_value();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The folder named `name` in the open folder `place`, removed when it is a private folder of this
// user's whose copy nobody holds any more.
void remove_when_abandoned(int place, const std::string& name, std::uint64_t process) {
  struct stat named {};
  if (::fstatat(place, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(named.st_mode) || named.st_uid != ::geteuid() || (named.st_mode & 07777) != 0700) return;
  const int folder = ::openat(place, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  const platform::File closing(folder);
  struct stat opened {};
  if (::fstat(folder, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return;

  platform::LockFile lock;
  auto taken = platform::acquire_existing_lock_file_at(folder, std::string(kSourceCopyLockName));
  if (taken) {
    // Ours only when it says so: a lock file is written whole before its name appears.
    auto content = taken->read_content(name.size() + 1);
    if (!content || *content != name) return;
    lock = std::move(*taken);
  } else if (taken.error() == std::errc::no_such_file_or_directory) {
    // No lock file yet: made by a process that died right after the folder, or by one that is
    // about to write it; only the first may go.
    if (process == platform::current_process_id()) return;
    if (process > static_cast<std::uint64_t>(INT32_MAX)) return;
    if (::kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH) return;
  } else {
    return;  // held by a living process, or not a lock file of ours
  }
  if (!platform::empty_folder(folder)) return;
  (void)::unlinkat(place, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

SourceCopy::~SourceCopy() {
  (void)platform::remove_tree(folder_);
  lock_.release();
  if (arming_ && arming_->let_go) {
    for (const std::size_t entry : armed_) arming_->let_go(entry);
  }
}

void SourceCopy::arm() {
  arming_ = current_arming();
  const bool armed = arming_ && arming_->arm;
  if (!armed && recorded_names == nullptr) return;
  // Everything the copy and SQLite may make in the folder; the handler removes the files first.
  const fs::path name = folder_ / std::string(kSourceCopyName);
  std::vector<fs::path> files = {name, folder_ / std::string(kSourceCopyLockName)};
  for (const std::string_view suffix : {"-wal", "-journal", "-shm"}) {
    fs::path companion = name;
    companion += std::string(suffix);
    files.push_back(std::move(companion));
  }
  for (const fs::path& file : files) {
    if (recorded_names != nullptr) recorded_names->add_copy(file, SourceCopyEntry::File);
    if (!armed) continue;
    if (auto entry = arming_->arm(file, SourceCopyEntry::File)) armed_.push_back(*entry);
  }
  if (recorded_names != nullptr) recorded_names->add_copy(folder_, SourceCopyEntry::Folder);
  if (!armed) return;
  if (auto entry = arming_->arm(folder_, SourceCopyEntry::Folder)) armed_.push_back(*entry);
}

TerminationNames::TerminationNames() : arming_(current_arming()) {}

TerminationNames::~TerminationNames() {
  if (arming_ && arming_->let_go) {
    for (const std::size_t entry : armed_) arming_->let_go(entry);
  }
}

void TerminationNames::arm(const fs::path& path, SourceCopyEntry entry, std::optional<platform::FileIdentity> made) {
  if (recorded_names != nullptr) recorded_names->add_destination(path, made);
  if (!arming_ || !arming_->arm) return;
  if (auto armed = arming_->arm(path, entry)) {
    armed_.push_back(*armed);
    if (made && arming_->made) arming_->made(*armed, *made);
  }
}

RecordedRestoreNames::RecordedRestoreNames(RestoreNames* names) noexcept : before_(recorded_names) {
  recorded_names = names;
}

RecordedRestoreNames::~RecordedRestoreNames() { recorded_names = before_; }

void record_restore_placed(const fs::path& path) {
  if (recorded_names != nullptr) recorded_names->add_placed(path);
}

void RestoreNames::add_destination(fs::path path, std::optional<platform::FileIdentity> made) {
  const std::lock_guard hold(mutex_);
  destination_.push_back(Name{std::move(path), SourceCopyEntry::File, made});
}

void RestoreNames::add_placed(fs::path path) {
  const std::lock_guard hold(mutex_);
  placed_.push_back(std::move(path));
}

void RestoreNames::add_copy(fs::path path, SourceCopyEntry entry) {
  const std::lock_guard hold(mutex_);
  copy_.push_back(Name{std::move(path), entry, std::nullopt});
}

RestoreNames::Taken RestoreNames::names() const {
  const std::lock_guard hold(mutex_);
  Taken taken;
  // The companions and the copy before its lock file, which was made first: while the lock file is
  // there the copy is not taken for an abandoned one, nor removed by the next restore.
  for (auto it = destination_.rbegin(); it != destination_.rend(); ++it) taken.destination.push_back(*it);
  for (const fs::path& path : placed_) taken.destination.push_back({path, SourceCopyEntry::File, std::nullopt});
  // The files were told before their folder.
  taken.copy = copy_;
  return taken;
}

void set_source_copy_arming(SourceCopyArming arming) {
  auto hook = std::make_shared<const SourceCopyArming>(std::move(arming));
  const std::lock_guard hold(arming_mutex);
  arming_hook = std::move(hook);
}

void set_source_copy_stop(std::function<bool()> stopping) {
  auto hook = std::make_shared<const StopCheck>(std::move(stopping));
  const std::lock_guard hold(arming_mutex);
  stop_hook = std::move(hook);
}

SourceCopyPlaces default_source_copy_places() {
  SourceCopyPlaces places;
  places.folders.push_back(platform::runtime_temp_folder());
  fs::path temporary = platform::system_temp_folder();
  if (temporary != places.folders.front()) places.folders.push_back(std::move(temporary));
  places.free_bytes = [](const fs::path& folder) -> std::optional<std::uint64_t> {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  };
  return places;
}

std::optional<std::uint64_t> source_copy_folder_process(std::string_view name) noexcept {
  if (!name.starts_with(kSourceCopyFolderPrefix)) return std::nullopt;
  name.remove_prefix(kSourceCopyFolderPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 2 * kSaltBytes) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  const std::string_view salt = name.substr(dash + 1);
  if (!std::all_of(salt.begin(), salt.end(), is_lower_hex)) return std::nullopt;
  std::uint64_t process = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), process);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  return process;
}

void remove_abandoned_source_copies_in(std::span<const fs::path> folders) noexcept {
  try {
    for (const fs::path& folder : folders) {
      const int place = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (place < 0) continue;
      const platform::File closing(place);
      const auto names = platform::list_folder_at(place);
      if (!names) continue;  // an incomplete listing removes nothing
      for (const std::string& name : *names) {
        if (auto process = source_copy_folder_process(name)) remove_when_abandoned(place, name, *process);
      }
    }
  } catch (...) {
    // Only an allocation can throw here; what is left waits for the next start.
  }
}

void remove_abandoned_source_copies() noexcept {
  try {
    const SourceCopyPlaces places = default_source_copy_places();
    remove_abandoned_source_copies_in(places.folders);
  } catch (...) {
  }
}

VaultResult<BackupSource> open_backup_source(const fs::path& backup, KeyView key, const SourceCopyPlaces& places) {
  std::error_code absolute_error;
  const fs::path path = fs::absolute(backup, absolute_error);
  if (absolute_error) return std::unexpected(unreadable());

  // Neither open waits: O_NONBLOCK returns at once on a FIFO, which is then refused by its kind.
  std::vector<Opened> files;
  LEDGROVE_TRY_ASSIGN(std::optional<Opened> file, open_regular(path, {}, false));
  files.push_back(std::move(*file));
  bool content_beside = false;
  for (const std::string_view suffix : kContentCompanionSuffixes) {
    fs::path name = path;
    name += std::string(suffix);
    LEDGROVE_TRY_ASSIGN(std::optional<Opened> companion, open_regular(name, suffix, true));
    if (!companion) continue;
    // An empty log or journal holds nothing of the database; it is still watched while the
    // others are copied, since what it gains meanwhile would be missing from the copy.
    content_beside = content_beside || companion->size > 0;
    files.push_back(std::move(*companion));
  }

  if (!content_beside) {
    LEDGROVE_TRY_ASSIGN(std::string address, backup_source_address(path, SourceOpen::Immutable));
    return BackupSource(std::move(address), nullptr);
  }

  // The address is checked first, so that a name SQLite could not be given is refused whichever
  // way it would have been read.
  LEDGROVE_TRY(backup_source_address(path, SourceOpen::ReadOnly));
  if (files.front().size >= kCipherPageBytes) {
    LEDGROVE_TRY_ASSIGN(const std::string in_place, backup_source_address(path, SourceOpen::Immutable));
    if (!key_opens_first_page(in_place, key)) return std::unexpected(unreadable());
  }

  std::uint64_t needed = kCopyRoomMargin;
  for (const Opened& opened : files) needed += opened.size;
  // The first place with room; one that fills up meanwhile gives way to the next. DISK_FULL only
  // when none had room; a place that cannot be written otherwise answers when no later one could.
  std::optional<VaultError> failure;
  for (const fs::path& place : places.folders) {
    if (places.free_bytes) {
      if (const auto room = places.free_bytes(place); room && *room < needed) continue;
    }
    auto copied = copy_to(place, files);
    if (copied) return copied;
    const VaultErrorCode code = copied.error().code();
    if (code == VaultErrorCode::DiskFull) continue;
    if (code != VaultErrorCode::Database) return std::unexpected(std::move(copied).error());
    if (!failure) failure = std::move(copied).error();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return std::unexpected(VaultErrorCode::DiskFull);
}

}  // namespace ledgrove::vault
