/*
 * Provides the folder, file and envelope steps for keeping small secrets on disk. Folder helpers
 * either create the per-user path level by level or just work out where it would be, and a second
 * set reports the same results in session error codes. File helpers look at an entry without
 * following links before they open, replace or remove it. A write calls for an order: check the
 * target, take a time from the clock, pick a temporary name, then write and replace. The
 * replaceable clock is the one piece of shared state.
 */
#include "ledgrove/vault/local_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/known_folders.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::Follow;

// A writer tries this many temporary names (timestamp + 0 .. timestamp + 15) before giving up.
constexpr std::uint64_t kTemporaryNameAttempts = 16;

// Mode of the per-user folder levels this code creates; the files are created 0600.
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number: -1
// would become 18446744073709551615. It is refused instead.
LocalSecretResult<std::uint64_t> system_clock_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanoseconds < 0) return std::unexpected(LocalSecretError::WriteFailed);
  return static_cast<std::uint64_t>(nanoseconds);
}

// Null stands for the system clock. The pointer is atomic because it may be set on one thread
// while another reads it.
std::atomic<SecretClock> secret_clock{nullptr};

}  // namespace

// The names are string literals, so the returned views stay valid for the life of the program. A
// value outside the enum falls through to "Unknown".
std::string_view debug_name(LocalSecretError error) noexcept {
  switch (error) {
    case LocalSecretError::FolderUnavailable: return "FolderUnavailable";
    case LocalSecretError::NotPlain: return "NotPlain";
    case LocalSecretError::Absent: return "Absent";
    case LocalSecretError::ReadFailed: return "ReadFailed";
    case LocalSecretError::WriteFailed: return "WriteFailed";
    case LocalSecretError::DeleteFailed: return "DeleteFailed";
    case LocalSecretError::ProtectionFailed: return "ProtectionFailed";
    case LocalSecretError::InvalidContent: return "InvalidContent";
  }
  return "Unknown";
}

std::string_view debug_name(SessionSecretError error) noexcept {
  switch (error) {
    case SessionSecretError::EmptySecret: return "EmptySecret";
    case SessionSecretError::EmptyBlob: return "EmptyBlob";
    case SessionSecretError::SecretTooLarge: return "SecretTooLarge";
    case SessionSecretError::BlobTooLarge: return "BlobTooLarge";
    case SessionSecretError::ProtectFailed: return "ProtectFailed";
    case SessionSecretError::UnprotectFailed: return "UnprotectFailed";
    case SessionSecretError::WrongPurpose: return "WrongPurpose";
    case SessionSecretError::FolderUnavailable: return "FolderUnavailable";
    case SessionSecretError::NotPlain: return "NotPlain";
    case SessionSecretError::Absent: return "Absent";
    case SessionSecretError::ReadFailed: return "ReadFailed";
    case SessionSecretError::WriteFailed: return "WriteFailed";
    case SessionSecretError::DeleteFailed: return "DeleteFailed";
  }
  return "Unknown";
}

// Folder and file errors map one to one; the two about content have no namesake among the session
// errors and become ReadFailed.
SessionSecretError to_session_error(LocalSecretError error) noexcept {
  switch (error) {
    case LocalSecretError::FolderUnavailable: return SessionSecretError::FolderUnavailable;
    case LocalSecretError::NotPlain: return SessionSecretError::NotPlain;
    case LocalSecretError::Absent: return SessionSecretError::Absent;
    case LocalSecretError::ReadFailed: return SessionSecretError::ReadFailed;
    case LocalSecretError::WriteFailed: return SessionSecretError::WriteFailed;
    case LocalSecretError::DeleteFailed: return SessionSecretError::DeleteFailed;
    case LocalSecretError::ProtectionFailed:
    case LocalSecretError::InvalidContent: break;
  }
  return SessionSecretError::ReadFailed;
}

// --- the data folder ---------------------------------------------------------------------------

LocalSecretResult<void> ensure_plain_directory(const fs::path& path) {
  // At most two looks: before and after creating the level. A second creation is never tried,
  // so an entry that keeps vanishing cannot keep us here.
  for (int look = 0; look < 2; ++look) {
    // Links are not followed, so a link that leads to a directory is not accepted as one.
    const auto kind = platform::inspect_entry(path, Follow::No);
    if (!kind) return std::unexpected(LocalSecretError::FolderUnavailable);
    if (*kind == EntryKind::Directory) return {};
    if (*kind != EntryKind::Absent) return std::unexpected(LocalSecretError::NotPlain);
    // Still absent after a creation that succeeded or met an existing entry, so the level was
    // removed in between. In the usual case the first look finds nothing, the level is made, and
    // the second look returns success.
    if (look > 0) break;
    if (const auto made = platform::make_directory(path, kFolderMode); !made) {
      // Another thread or process creating the same level first is not a failure: what it made
      // is judged by the second look.
      if (made.error() != std::errc::file_exists) return std::unexpected(LocalSecretError::FolderUnavailable);
    }
  }
  return std::unexpected(LocalSecretError::FolderUnavailable);
}

// Parents come before children, so no level is created below one that has not been checked. A
// missing base is created as well.
LocalSecretResult<fs::path> data_folder_under(const fs::path& base) {
  LEDGROVE_TRY(ensure_plain_directory(base));
  fs::path folder = base;
  for (const std::string_view level : {kVendorFolder, kProductFolder, kVersionFolder}) {
    folder /= level;
    LEDGROVE_TRY(ensure_plain_directory(folder));
  }
  return folder;
}

// Finds the same path as data_folder_under but creates nothing. Success does not mean that the
// folder exists, just that no level found so far is something other than a directory.
LocalSecretResult<fs::path> locate_data_folder_under(const fs::path& base) {
  const fs::path vendor = base / kVendorFolder;
  const fs::path product = vendor / kProductFolder;
  fs::path folder = product / kVersionFolder;
  for (const fs::path& level : {base, vendor, product, folder}) {
    const auto kind = platform::inspect_entry(level, Follow::No);
    if (!kind) return std::unexpected(LocalSecretError::FolderUnavailable);
    if (*kind == EntryKind::Absent) break;  // nothing lies below a missing level
    if (*kind != EntryKind::Directory) return std::unexpected(LocalSecretError::NotPlain);
  }
  return folder;
}

// Creates the levels of a path obtained from locate_data_folder_under. The base is found by going
// up three parents, so the path must end in the vendor, product and version levels: for base/a/b/c
// the order is base, base/a, base/a/b, base/a/b/c.
LocalSecretResult<void> make_data_folder(const fs::path& folder) {
  const fs::path product = folder.parent_path();
  const fs::path vendor = product.parent_path();
  const fs::path base = vendor.parent_path();
  for (const fs::path& level : {base, vendor, product, folder}) LEDGROVE_TRY(ensure_plain_directory(level));
  return {};
}

namespace {

// The function passed in decides whether the levels are created or merely located; finding the
// base and reporting its failure are common to both.
LocalSecretResult<fs::path> under_local_app_data(LocalSecretResult<fs::path> (*resolve)(const fs::path&)) {
  auto base = platform::local_app_data();
  if (!base) return std::unexpected(LocalSecretError::FolderUnavailable);
  return resolve(*base);
}

SessionSecretResult<fs::path> as_session_result(LocalSecretResult<fs::path> folder) {
  if (!folder) return std::unexpected(to_session_error(folder.error()));
  return std::move(*folder);
}

}  // namespace

// These four differ in two choices: the plain names create the folder and the locate names do not,
// and the local_app_data variants keep the local error codes while the others translate them.
LocalSecretResult<fs::path> local_app_data_folder() { return under_local_app_data(data_folder_under); }
SessionSecretResult<fs::path> data_folder() { return as_session_result(local_app_data_folder()); }
LocalSecretResult<fs::path> locate_local_app_data_folder() { return under_local_app_data(locate_data_folder_under); }
SessionSecretResult<fs::path> locate_data_folder() { return as_session_result(locate_local_app_data_folder()); }

// --- reading ---------------------------------------------------------------------------------

LocalSecretResult<platform::File> open_plain_file(const fs::path& path) {
  // The first look sorts out missing and non-plain entries, but the path may change before the
  // open. The errors of the open and the kind of the opened file are therefore judged again.
  const auto kind = platform::inspect_entry(path, Follow::No);
  if (!kind) return std::unexpected(LocalSecretError::ReadFailed);
  if (*kind == EntryKind::Absent) return std::unexpected(LocalSecretError::Absent);
  if (*kind != EntryKind::File) return std::unexpected(LocalSecretError::NotPlain);

  // The open refuses a final link itself, so a link swapped in after the look is not followed.
  auto file = platform::open_for_reading(path);
  if (!file) {
    const std::error_code error = file.error();
    // The file can vanish after the look; that counts as Absent, just as if it had been missing
    // from the start.
    if (error == std::errc::no_such_file_or_directory) return std::unexpected(LocalSecretError::Absent);
    if (error == std::errc::too_many_symbolic_link_levels) return std::unexpected(LocalSecretError::NotPlain);
    return std::unexpected(LocalSecretError::ReadFailed);
  }
  // The kind is asked of the opened file and not of the path, so it describes what will really be
  // read.
  const auto opened = file->kind();
  if (!opened) return std::unexpected(LocalSecretError::ReadFailed);
  if (*opened != EntryKind::File) return std::unexpected(LocalSecretError::NotPlain);
  return std::move(*file);
}

// --- writing ---------------------------------------------------------------------------------

LocalSecretResult<std::uint64_t> secret_clock_now() {
  // The pointer is loaded once, so the null test and the call use the same clock even if another
  // thread changes it. The acquire pairs with the release in set_secret_clock.
  const SecretClock clock = secret_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : system_clock_now();
}

// Passing null brings the system clock back.
void set_secret_clock(SecretClock clock) noexcept { secret_clock.store(clock, std::memory_order_release); }

// For file name "a.bin", process 42 and timestamp 1000 the result is ".a.bin.42.1000.tmp" in the
// given folder. The process id keeps processes running at the same time from choosing the same
// name.
fs::path temporary_path(const fs::path& folder, std::string_view file_name, std::uint64_t timestamp) {
  std::string name;
  // Two numbers of at most 20 characters and 7 fixed ones make 47, so 48 spare bytes are enough
  // for the name to be built without growing.
  name.reserve(file_name.size() + 48);
  name += '.';
  name += file_name;
  name += '.';
  name += std::to_string(platform::current_process_id());
  name += '.';
  name += std::to_string(timestamp);
  name += ".tmp";
  return folder / name;
}

LocalSecretResult<fs::path> pick_temporary_path(const fs::path& folder, std::string_view file_name,
                                                std::uint64_t timestamp) {
  // Each try adds one to the timestamp: from 1000, with 1000 and 1001 taken, the result is the
  // name with 1002. Nothing is reserved, so the name may still be taken before the file is
  // created.
  for (std::uint64_t attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    fs::path candidate = temporary_path(folder, file_name, timestamp + attempt);
    // The probe follows links; a name it cannot judge is left to the creation, which refuses any
    // existing entry.
    const auto kind = platform::inspect_entry(candidate, Follow::Yes);
    if (!kind || *kind == EntryKind::Absent) return candidate;
  }
  return std::unexpected(LocalSecretError::WriteFailed);
}

// Asks for replacement whatever the target is, so callers run check_replaceable_target first. The
// causes of failure are folded into WriteFailed.
LocalSecretResult<void> write_file_atomically(const fs::path& temporary, const fs::path& target,
                                              std::span<const std::uint8_t> bytes) {
  // Any failure after the creation removes the temporary file; a leftover would only cost a name.
  if (!platform::write_whole_file(temporary, target, bytes, platform::Replace::Yes, kFileMode))
    return std::unexpected(LocalSecretError::WriteFailed);
  return {};
}

LocalSecretResult<void> check_replaceable_target(const fs::path& target) {
  const auto kind = platform::inspect_entry(target, Follow::No);
  // An entry that cannot be inspected counts as not plain, so the write stops before a temporary
  // file is made. An absent target is fine, since a first write has nothing to replace.
  if (!kind) return std::unexpected(LocalSecretError::NotPlain);
  if (*kind == EntryKind::Absent || *kind == EntryKind::File) return {};
  return std::unexpected(LocalSecretError::NotPlain);
}

LocalSecretResult<void> remove_plain_file(const fs::path& path) {
  const auto kind = platform::inspect_entry(path, Follow::No);
  if (!kind) return std::unexpected(LocalSecretError::ReadFailed);
  // Nothing to remove is a success, which makes repeated deletes harmless. A failed look reports
  // ReadFailed, a failed removal DeleteFailed.
  if (*kind == EntryKind::Absent) return {};
  if (*kind != EntryKind::File) return std::unexpected(LocalSecretError::NotPlain);
  if (!platform::remove_file(path)) return std::unexpected(LocalSecretError::DeleteFailed);
  return {};
}

// --- the envelope ------------------------------------------------------------------------------

platform::SecretBytes seal_envelope(std::string_view tag,
                                    std::initializer_list<std::span<const std::uint8_t>> payload) {
  // The layout is the tag, one zero byte and the chunks joined end to end. A 5-byte tag with
  // chunks of 3 and 4 bytes gives 13. Chunk lengths are not stored, so a reader must know how to
  // split the payload.
  std::size_t size = tag.size() + 1;
  for (const auto chunk : payload) size += chunk.size();
  platform::SecretBytes plaintext;
  plaintext.reserve(size);  // one allocation: nothing is left behind by a growth
  plaintext.append({reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()});
  const std::uint8_t separator = 0;
  plaintext.append({&separator, 1});
  for (const auto chunk : payload) plaintext.append(chunk);
  return plaintext;
}

bool has_envelope_tag(std::span<const std::uint8_t> plaintext, std::string_view tag) noexcept {
  // Keeps both the comparison and the access to the zero byte within the plaintext. A plaintext of
  // exactly this size has an empty payload and can still match.
  if (plaintext.size() < tag.size() + 1) return false;
  // The zero byte stops a tag from matching a longer one that begins with it: looking for "ab" in
  // data tagged "abc" finds 'c' at index 2, not 0.
  return std::memcmp(plaintext.data(), tag.data(), tag.size()) == 0 && plaintext[tag.size()] == 0;
}

}  // namespace ledgrove::vault
