/*
 * Keeps one downloaded release on disk in a folder under the data folder: the installer, the
 * manifest text and a small meta record. Writing fills that folder, and later reads take nothing
 * from it on faith: the manifest is verified again, its version compared with the running one, and
 * the meta and installer matched against it. Loading also checks the installer's digest and
 * empties the folder on failure. Failed integrity checks are counted per data folder and version,
 * both in a process-wide list and in a state file. One mutex guards that count, and the helpers
 * ending in _locked expect the caller to hold it.
 */
#include "ledgrove/desktop/updater/ready_release.hpp"

#include <dirent.h>

#include <mutex>
#include <vector>

#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"
#include "ledgrove/desktop/wire/state_file.hpp"
#include "ledgrove/desktop/wire/updater_state.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadyMetaLimit = 4096;
constexpr std::size_t kIntegrityStateLimit = 4096;

// record_integrity_failure drops a folder's entry before pushing a new one, so the list holds at
// most one entry, and so one version, per data folder.
struct IntegrityEntry {
  fs::path data_folder;
  std::string version;
  std::uint32_t failures = 0;
};

// The integrity lock and the list it guards. A std::mutex cannot be left poisoned: a holder that
// throws releases it on unwinding, which is the "used even after an earlier holder failed" rule.
std::mutex& integrity_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The returned reference is only good to use while integrity_mutex() is held.
std::vector<IntegrityEntry>& integrity_list() {
  static std::vector<IntegrityEntry> list;
  return list;
}

// Compares text only and does not touch the disk: "/a/./b" equals "/a/b", but "/a/b/" does not,
// and links are not resolved.
bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// An entry reported as a link, or one with no facts, does not count as a directory.
bool is_real_directory(const fs::path& path) {
  auto facts = entry_facts(path);
  return facts && facts->kind == platform::EntryKind::Directory;
}

std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
  auto text = wire::read_state_file(path, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<wire::ReadyMeta> read_ready_meta(const fs::path& ready) {
  auto text = read_small(ready / wire::kReadyMetaFileName, kReadyMetaLimit);
  if (!text) return std::nullopt;
  auto meta = wire::parse_ready_meta(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// The caller holds the integrity lock.
std::uint32_t count_locked(const fs::path& data_folder, std::string_view version) {
  // Takes the larger of the count on disk and the count in memory: with 1 in the file and 3 in the
  // list the answer is 3. The list matters when the file could not be written. A state file that
  // names another version adds nothing.
  std::uint32_t count = 0;
  if (auto text = read_small(data_folder / wire::kIntegrityStateFileName, kIntegrityStateLimit)) {
    if (auto state = wire::parse_integrity_state(*text); state && state->version && *state->version == version) {
      count = state->failures;
    }
  }
  for (const IntegrityEntry& entry : integrity_list()) {
    if (same_folder(entry.data_folder, data_folder) && entry.version == version && entry.failures > count) {
      count = entry.failures;
    }
  }
  return count;
}

// Drops the folder's entry whatever its version. The caller holds the integrity lock.
void drop_entry_locked(const fs::path& data_folder) {
  std::erase_if(integrity_list(), [&](const IntegrityEntry& e) { return same_folder(e.data_folder, data_folder); });
}

}  // namespace

// Best effort: a missing folder, a failed listing or a failed removal is not reported, so callers
// cannot assume the folder is empty afterwards.
void clear_folder_files(const fs::path& folder, std::initializer_list<std::string_view> keep) {
  if (!is_real_directory(folder)) return;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool kept = false;
    // A name that is not valid UTF-8 can never match the keep list, so it is removed like any
    // other stray file.
    if (contracts::is_valid_utf8(name)) {
      for (std::string_view k : keep) kept = kept || k == name;
    }
    if (kept) continue;
    const fs::path path = folder / name;
    auto facts = entry_facts(path);
    // Subfolders and links stay in place; the clearing does not recurse or act on a link.
    if (!facts || facts->kind == platform::EntryKind::Directory || facts->kind == platform::EntryKind::Link) continue;
    (void)platform::remove_file(path);
  }
  ::closedir(listing);
}

ReleaseStatus write_ready_release(const fs::path& data_folder, const fs::path& downloaded, std::string_view manifest_text,
                                  const VerifiedRelease& release, std::uint64_t downloaded_at) {
  const fs::path ready = data_folder / kReadyFolderName;
  LEDGROVE_TRY(ensure_private_folder(ready));
  // Files of an earlier release go first, so that its manifest or meta does not sit beside the new
  // installer.
  clear_folder_files(ready);
  // Once the move has succeeded the download exists only in the ready folder, so a later failure
  // deletes it and the caller has to download again.
  const auto fail = [&](ReleaseError error) -> ReleaseStatus {
    clear_folder_files(ready);
    return std::unexpected(error);
  };
  if (!platform::move_replacing(downloaded, ready / kInstallerBinName)) return fail(ReleaseError::InstallerUnavailable);
  if (!write_file_atomically(ready / kManifestFileName, manifest_text)) return fail(ReleaseError::InstallerUnavailable);
  // The meta is written last. A run that stops before this step leaves no new meta, and
  // check_ready_release refuses a folder without one.
  const wire::ReadyMeta meta{release.version.text(), release.artifact.sha256, downloaded_at};
  if (!write_file_atomically(ready / wire::kReadyMetaFileName, wire::write_ready_meta(meta))) {
    return fail(ReleaseError::InstallerUnavailable);
  }
  return {};
}

// Changes nothing on disk and compares only the installer's size, not its digest;
// load_ready_release adds the digest.
ReleaseResult<ReadyRelease> check_ready_release(const fs::path& data_folder, const ReleaseKeySet& keys,
                                                std::string_view running, std::string_view now) {
  const auto invalid = std::unexpected(ReleaseError::Invalid);
  const fs::path ready = data_folder / kReadyFolderName;
  if (!is_real_directory(ready)) return invalid;
  auto meta = read_ready_meta(ready);
  if (!meta) return invalid;
  auto manifest_text = read_small(ready / kManifestFileName, kMaxManifestBytes);
  if (!manifest_text) return invalid;
  // Verified afresh with the current time, so a release that was valid when downloaded can fail
  // here once its window has passed.
  LEDGROVE_TRY_ASSIGN(VerifiedRelease release, verify_release(*manifest_text, keys, now));
  LEDGROVE_TRY_ASSIGN(const bool newer, compare_release_version(release, running));
  // An equal version is refused too. The separate error matters to load_ready_release, which
  // counts only Invalid as an integrity failure.
  if (!newer) return std::unexpected(ReleaseError::DowngradeRefused);
  // Ties the meta to the signed manifest, so a meta left from another release does not pass.
  if (meta->version != release.version.text() || meta->sha256 != release.artifact.sha256) return invalid;
  const fs::path installer = ready / kInstallerBinName;
  auto facts = entry_facts(installer);
  if (!facts || facts->kind != platform::EntryKind::File || facts->size != release.artifact.bytes) return invalid;
  return ReadyRelease{std::move(release), installer};
}

std::optional<ReadyRelease> load_ready_release(const fs::path& data_folder, const ReleaseKeySet& keys,
                                               std::string_view running, std::string_view now) {
  const fs::path ready = data_folder / kReadyFolderName;
  if (!is_real_directory(ready)) return std::nullopt;
  // Read before the check because the version is needed to record a failure, and a failed check
  // does not return one.
  const auto meta = read_ready_meta(ready);
  auto checked = check_ready_release(data_folder, keys, running, now);
  ReleaseError error = ReleaseError::Invalid;
  if (checked) {
    auto digest = verify_file_digest(checked->installer, checked->release);
    if (digest) return std::move(*checked);
    error = digest.error();
  } else {
    error = checked.error();
  }
  // Only Invalid raises the count. A stale, downgraded or untrusted release is cleared without
  // being charged, and without a readable meta there is no version to charge.
  if (meta && error == ReleaseError::Invalid) record_integrity_failure(data_folder, meta->version);
  clear_folder_files(ready);
  return std::nullopt;
}

// Skips the digest and leaves the folder alone, so a version returned here can still fail in
// load_ready_release.
std::optional<std::string> ready_release_for_status(const fs::path& data_folder, const ReleaseKeySet& keys,
                                                    std::string_view running, std::string_view now) {
  auto checked = check_ready_release(data_folder, keys, running, now);
  if (!checked) return std::nullopt;
  return checked->release.version.text();
}

void discard_invalid_ready_release(const fs::path& data_folder, const ReleaseKeySet& keys, std::string_view running,
                                   std::string_view now) {
  const fs::path ready = data_folder / kReadyFolderName;
  // A release that passes keeps its three files and loses only strays; one that fails for whatever
  // reason loses them all. No integrity failure is recorded here.
  if (check_ready_release(data_folder, keys, running, now)) {
    clear_folder_files(ready, {kInstallerBinName, kManifestFileName, wire::kReadyMetaFileName});
  } else {
    clear_folder_files(ready);
  }
}

// Comes from the meta alone, with no check of the manifest or installer.
std::optional<std::uint64_t> ready_downloaded_at(const fs::path& data_folder) {
  auto meta = read_ready_meta(data_folder / kReadyFolderName);
  if (!meta) return std::nullopt;
  return meta->downloaded_at;
}

std::uint32_t integrity_failure_count(const fs::path& data_folder, std::string_view version) {
  const std::lock_guard lock(integrity_mutex());
  return count_locked(data_folder, version);
}

// Reaching the limit already refuses the version. This takes the integrity lock, which is not
// recursive, so it must not be called while holding it.
bool integrity_allows(const fs::path& data_folder, std::string_view version) {
  return integrity_failure_count(data_folder, version) < kIntegrityFailureLimit;
}

void record_integrity_failure(const fs::path& data_folder, std::string_view version) {
  const std::lock_guard lock(integrity_mutex());
  std::uint32_t count = count_locked(data_folder, version);
  // Stops at the maximum, since wrapping to 0 would make integrity_allows accept the version
  // again.
  if (count != UINT32_MAX) ++count;
  drop_entry_locked(data_folder);
  // Stored in memory before the disk is tried, so the count holds for this process even if the
  // folder or file cannot be written. A failure of another version replaces the old entry and
  // starts at 1.
  integrity_list().push_back({data_folder, std::string(version), count});
  std::error_code ignored;
  fs::create_directories(data_folder, ignored);
  if (ignored) return;
  (void)write_file_atomically(data_folder / wire::kIntegrityStateFileName,
                              wire::write_integrity_state({std::string(version), count}));
}

void clear_integrity_failures(const fs::path& data_folder, std::string_view version) {
  const std::lock_guard lock(integrity_mutex());
  // The count is also 0 when the record belongs to another version, and that record must survive.
  if (count_locked(data_folder, version) == 0) return;
  drop_entry_locked(data_folder);
  (void)platform::remove_file(data_folder / wire::kIntegrityStateFileName);
}

}  // namespace ledgrove::desktop
