/*
 * Hands a verified installer over to a detached process and works out later whether the install
 * succeeded. prepare_installer_copy writes the copy and a marker without a target;
 * launch_installer then completes the marker and starts the copy, or abandon_handoff removes both.
 * A later run compares the marker with its own version in evaluate_pending_install and passes the
 * answer to apply_startup_install_outcome. The staged copy is guarded by the object's mutex, while
 * the failure counts, kept in a state file and in process memory, share one process-wide mutex.
 */
#include "ledgrove/desktop/updater/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "detached_start.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/wire/state_file.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInstallStateLimit = 4096;
constexpr std::size_t kMarkerLimit = 4096;

// Compares text only, without touching the disk or resolving links: "/d/./x" equals "/d/x", but
// "/d/x/" does not.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// A name that stays directly in `folder` and follows the installer name rule.
bool is_copy_name(const fs::path& folder, std::string_view name) {
  return is_bare_name(name) && is_installer_file_name(name) && same_path((folder / name).parent_path(), folder);
}

// The in-memory copy of a folder's failure count. It keeps the count going within this process
// when the state file cannot be written.
struct InstallFailureRecord {
  fs::path data_folder;
  std::string version;
  std::uint32_t failures = 0;
};

// The install-state lock: every read-modify-write of the failure state, and the records.
std::mutex& install_state_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<InstallFailureRecord>& install_records() {
  static std::vector<InstallFailureRecord> records;
  return records;
}

// The caller holds install_state_mutex(), which is not recursive, so nothing called from here may
// lock it again. The record beats the file: with 2 failures recorded for 1.2.0, a file saying
// 1.2.0 with 3 gives 3, while a file saying 1.1.0 with 5 still gives 1.2.0 with 2.
std::pair<std::optional<std::string>, std::uint32_t> effective_locked(const fs::path& data_folder) {
  const wire::InstallFailureState file = read_install_failure_state(data_folder);
  for (const InstallFailureRecord& record : install_records()) {
    if (!same_path(record.data_folder, data_folder)) continue;
    if (!file.version || *file.version != record.version) return {record.version, record.failures};
    return {record.version, std::max(record.failures, file.failures)};
  }
  return {file.version, file.failures};
}

// Needs the install-state lock held. Another failure of the same version adds one and stops at
// UINT32_MAX instead of wrapping to 0; a different version starts again at 1. The record is
// replaced before the file is written, so a failed write does not lose the count.
void record_failure_locked(const fs::path& data_folder, std::string_view version) {
  const auto [recorded, count] = effective_locked(data_folder);
  std::uint32_t next = 1;
  if (recorded && *recorded == version) next = count == UINT32_MAX ? count : count + 1;
  std::erase_if(install_records(), [&](const InstallFailureRecord& r) { return same_path(r.data_folder, data_folder); });
  install_records().push_back({data_folder, std::string(version), next});
  wire::InstallFailureState state = read_install_failure_state(data_folder);
  state.version = std::string(version);
  state.failures = next;
  // The attempt is now counted; left in place, the next Failed outcome would count it a second
  // time.
  state.attempting.reset();
  write_install_failure_state(data_folder, state);
}

}  // namespace

std::optional<wire::InstallOutcome> to_install_outcome(const HandoffEvaluation& evaluation) {
  switch (evaluation.kind) {
    case HandoffEvaluation::Kind::Confirmed: return wire::InstallOutcome{wire::InstallConfirmed{evaluation.version}};
    case HandoffEvaluation::Kind::InProgress: return wire::InstallOutcome{wire::InstallInProgress{}};
    case HandoffEvaluation::Kind::Failed: return wire::InstallOutcome{wire::InstallFailed{}};
    case HandoffEvaluation::Kind::Nothing: break;
  }
  return std::nullopt;
}

// An empty clock falls back to the system time; an empty random source has no fallback and must
// not be passed. The folder is not touched here, which is why make_install_handoff makes it
// private first.
InstallHandoff::InstallHandoff(fs::path folder, UnixClock clock, RandomSource random)
    : folder_(std::move(folder)), clock_(clock ? std::move(clock) : UnixClock(unix_now_seconds)), random_(std::move(random)) {}

ReleaseResult<std::unique_ptr<InstallHandoff>> make_install_handoff(const fs::path& folder, UnixClock clock,
                                                                    RandomSource random) {
  LEDGROVE_TRY(ensure_private_folder(folder));
  return std::make_unique<InstallHandoff>(folder, std::move(clock), std::move(random));
}

// The name may come from a marker on disk, so it is checked again before it is joined to the
// folder; otherwise a damaged marker could delete a file elsewhere.
void InstallHandoff::remove_installer_copy(std::string_view name) {
  if (!is_copy_name(folder_, name)) return;
  const fs::path path = folder_ / name;
  auto facts = entry_facts(path);
  if (!facts || facts->kind != platform::EntryKind::File) return;
  (void)platform::remove_file(path);
}

void InstallHandoff::remove_marker() { (void)platform::remove_file(folder_ / wire::kPendingInstallMarkerFileName); }

// True only for a target newer than the running version, handed off within the grace period.
// Testing handoff_at <= now first keeps the unsigned subtraction from wrapping: a hand-off stamped
// 1001 while the clock reads 1000 is not recent.
bool InstallHandoff::recent_handoff_to_newer(const wire::PendingInstallMarker& marker,
                                             std::string_view running_version) const {
  if (!marker.target_version || !marker.handoff_at) return false;
  auto target = parse_release_version(*marker.target_version);
  auto running = parse_release_version(running_version);
  if (!target || !running || !(*target > *running)) return false;
  // A clock that reads before 1970 never falls inside the window.
  const std::optional<std::uint64_t> now = clock_();
  return now && *marker.handoff_at <= *now && *now - *marker.handoff_at < kHandoffGraceSeconds;
}

// Refuses only while a recent hand-off to a newer version may still be running; any other readable
// marker is cleared together with its copy. A copy that was prepared but not launched has no
// target and is cleared too, so call this before prepare_installer_copy, not between it and
// launch_installer.
ReleaseStatus InstallHandoff::check_pending_install(std::string_view running_version) {
  // A marker that cannot be read (too large, not a plain file) blocks nothing and is left alone.
  auto text = wire::read_state_file(folder_ / wire::kPendingInstallMarkerFileName, kMarkerLimit);
  if (!text) return {};
  auto marker = wire::parse_pending_install_marker(*text);
  if (!marker) {
    remove_marker();
    return {};
  }
  if (recent_handoff_to_newer(*marker, running_version)) return std::unexpected(ReleaseError::AlreadyInProgress);
  // The copy goes first because the marker holds its name: if the process stops between the two
  // steps, the next run can still find the copy.
  remove_installer_copy(marker->file_name);
  remove_marker();
  return {};
}

// Replaces the marker as a whole through a temporary file with 16 random hexadecimal digits in its
// name, so a reader sees the old marker or the new one, not a part. A temporary left by a crash
// has the form clean_stage_leftovers recognises.
ReleaseStatus InstallHandoff::write_marker(const wire::PendingInstallMarker& marker) {
  const std::string bytes = wire::write_pending_install_marker(marker);
  std::array<std::uint8_t, 8> suffix{};
  if (!random_(suffix)) return std::unexpected(ReleaseError::InstallerUnavailable);
  const fs::path temporary = folder_ / (std::string(wire::kPendingInstallMarkerFileName) + ".tmp-" + hex_lower(suffix));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  const auto fail = [&] {
    (void)platform::remove_file(temporary);
    return std::unexpected(ReleaseError::InstallerUnavailable);
  };
  if (fd < 0) return fail();
  platform::File file(fd);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Flushed before the move, so that after a crash the marker's name does not stand for content
  // that never reached the disk.
  if (!file.write_all(std::span(data, bytes.size())) || !file.sync() || !file.close()) return fail();
  if (!platform::move_replacing(temporary, folder_ / wire::kPendingInstallMarkerFileName)) return fail();
  return {};
}

// O_EXCL makes an existing file of the same name a failure instead of overwriting it. On success
// the writing handle stays open in staged_, where launch_installer uses it to recognise the file.
ReleaseResult<fs::path> InstallHandoff::prepare_installer_copy(const VerifiedArtifact& artifact) {
  const std::string& name = artifact.info().file_name;
  if (!is_copy_name(folder_, name)) return std::unexpected(ReleaseError::InstallerUnavailable);
  const fs::path path = folder_ / name;
  // Mode 0700: the copy is the program that will be started.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0700);
  if (fd < 0) return std::unexpected(ReleaseError::InstallerUnavailable);
  platform::File copy(fd);
  auto copied = guard_verified_artifact(artifact, copy);
  // The order matters: the marker is written only once the copy is complete and flushed. Its empty
  // target and time mean "prepared, not started", and its name lets a later run remove the copy.
  const bool written = copied && *copied == artifact.info().bytes && copy.sync() &&
                       write_marker({name, std::nullopt, std::nullopt}).has_value();
  if (!written) {
    (void)copy.close();
    (void)platform::remove_file(path);
    remove_marker();
    return std::unexpected(ReleaseError::InstallerUnavailable);
  }
  const std::lock_guard lock(mutex_);
  staged_.emplace(StagedHandoff{path, artifact.version(), artifact.info().sha256, artifact.info().bytes, std::move(copy)});
  return path;
}

// Takes the staged copy out of the object first, so one preparation allows one launch, even when
// that launch fails. A failure leaves the copy and the marker on disk; abandon_handoff removes
// them.
ReleaseStatus InstallHandoff::launch_installer(const fs::path& path) {
  std::optional<StagedHandoff> staged;
  {
    const std::lock_guard lock(mutex_);
    staged.swap(staged_);
  }
  if (!staged || !same_path(staged->path, path)) return std::unexpected(ReleaseError::InstallerUnavailable);

  // A read-only descriptor of the very file that was written (same device and inode), taken
  // before the writing one is closed; nothing can be started while a writer holds it open.
  platform::File runnable(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!runnable.is_open()) return std::unexpected(ReleaseError::InstallerUnavailable);
  struct stat written {}, opened {};
  if (::fstat(staged->file.descriptor(), &written) != 0 || ::fstat(runnable.descriptor(), &opened) != 0 ||
      written.st_dev != opened.st_dev || written.st_ino != opened.st_ino || !S_ISREG(opened.st_mode)) {
    return std::unexpected(ReleaseError::InstallerUnavailable);
  }
  if (!staged->file.close()) return std::unexpected(ReleaseError::InstallerUnavailable);
  // Verified again through the descriptor that is started.
  if (!verify_descriptor_digest(runnable.descriptor(), staged->bytes, staged->sha256)) {
    return std::unexpected(ReleaseError::InstallerUnavailable);
  }

  const std::string name = path.filename().string();
  if (!contracts::is_valid_utf8(name)) return std::unexpected(ReleaseError::InstallerUnavailable);
  // The moment of the start; unknown (null) while the clock reads before 1970.
  LEDGROVE_TRY(write_marker({name, staged->version, clock_()}));
  auto started = detail::start_detached_from_descriptor(
      runnable.descriptor(), path.string(), {std::string(kInstallerArgSilent), std::string(kInstallerArgRestart)});
  if (!started) return std::unexpected(ReleaseError::InstallerUnavailable);
  return {};
}

// Can be called with nothing staged. The removals are best effort and do not change the answer.
ReleaseStatus InstallHandoff::abandon_handoff(const fs::path& path) {
  {
    const std::lock_guard lock(mutex_);
    staged_.reset();
  }
  (void)platform::remove_file(path);
  remove_marker();
  return {};
}

HandoffEvaluation InstallHandoff::evaluate_pending_install(std::string_view running_version) {
  using Kind = HandoffEvaluation::Kind;
  // A marker that cannot be read, for whatever reason, tells nothing: it is left as it is.
  auto text = wire::read_state_file(folder_ / wire::kPendingInstallMarkerFileName, kMarkerLimit);
  if (!text) return {};
  auto marker = wire::parse_pending_install_marker(*text);
  if (!marker) {
    remove_marker();
    return {Kind::Failed, {}};
  }
  const auto discard = [&](HandoffEvaluation answer) {
    remove_installer_copy(marker->file_name);
    remove_marker();
    return answer;
  };
  // Prepared but not launched, or the launch stopped before the marker was completed.
  if (!marker->target_version) return discard({Kind::Failed, {}});
  auto target = parse_release_version(*marker->target_version);
  auto running = parse_release_version(running_version);
  if (!target || !running) return discard({Kind::Failed, {}});
  if (*target == *running) return discard({Kind::Confirmed, *marker->target_version});
  if (*target < *running) return discard({});
  // The one answer that keeps marker and copy: the installer may still be using the copy, and a
  // later run has to evaluate the marker again.
  if (recent_handoff_to_newer(*marker, running_version)) return {Kind::InProgress, {}};
  return discard({Kind::Failed, {}});
}

// A missing, unreadable or malformed file reads as an empty state, so a damaged file does not
// block installs.
wire::InstallFailureState read_install_failure_state(const fs::path& data_folder) {
  auto text = wire::read_state_file(data_folder / wire::kInstallFailureStateFileName, kInstallStateLimit);
  if (!text) return {};
  auto state = wire::parse_install_failure_state(*text);
  return state ? std::move(*state) : wire::InstallFailureState{};
}

// Best effort: callers are not told about a failed write, and the in-memory record carries the
// failure count meanwhile. An attempt is kept only in the file.
void write_install_failure_state(const fs::path& data_folder, const wire::InstallFailureState& state) {
  std::error_code ignored;
  fs::create_directories(data_folder, ignored);
  if (ignored) return;
  (void)write_file_atomically(data_folder / wire::kInstallFailureStateFileName, wire::write_install_failure_state(state));
}

std::pair<std::optional<std::string>, std::uint32_t> effective_install_failures(const fs::path& data_folder) {
  const std::lock_guard lock(install_state_mutex());
  return effective_locked(data_folder);
}

// Answers a count, not yes or no; the caller sets the limit. With 3 failures recorded for 1.4.0,
// it gives 3 for 1.4.0 and 0 for 1.5.0. Versions are compared as exact text.
std::uint32_t install_state_allows(const fs::path& data_folder, std::string_view version) {
  const auto [recorded, count] = effective_install_failures(data_folder);
  return recorded && *recorded == version ? count : 0;
}

// Has to be recorded before the installer starts: a Failed outcome is counted only when the file
// names an attempt. The earlier version and its count are left as they are.
void record_install_attempt(const fs::path& data_folder, std::string_view version) {
  const std::lock_guard lock(install_state_mutex());
  wire::InstallFailureState state = read_install_failure_state(data_folder);
  state.attempting = std::string(version);
  write_install_failure_state(data_folder, state);
}

void record_install_failure(const fs::path& data_folder, std::string_view version) {
  const std::lock_guard lock(install_state_mutex());
  record_failure_locked(data_folder, version);
}

// Holds the lock across the whole read, change and write, and therefore calls
// record_failure_locked, since record_install_failure would lock the same mutex again. InProgress
// changes nothing, so the attempt is still there to be judged later.
void apply_startup_install_outcome(const fs::path& data_folder, const HandoffEvaluation& evaluation) {
  using Kind = HandoffEvaluation::Kind;
  const std::lock_guard lock(install_state_mutex());
  switch (evaluation.kind) {
    case Kind::Confirmed:
      // Record and file both have to go; effective_locked would otherwise keep answering the old
      // count from memory.
      std::erase_if(install_records(),
                    [&](const InstallFailureRecord& r) { return same_path(r.data_folder, data_folder); });
      (void)platform::remove_file(data_folder / wire::kInstallFailureStateFileName);
      return;
    case Kind::Nothing: {
      wire::InstallFailureState state = read_install_failure_state(data_folder);
      if (!state.attempting) return;
      // The attempt is dropped without being counted, and earlier failures stay.
      state.attempting.reset();
      write_install_failure_state(data_folder, state);
      return;
    }
    case Kind::Failed: {
      const wire::InstallFailureState state = read_install_failure_state(data_folder);
      // Without a recorded attempt there is no version to blame, so the failure is not counted.
      if (state.attempting) record_failure_locked(data_folder, *state.attempting);
      return;
    }
    case Kind::InProgress: return;
  }
}

}  // namespace ledgrove::desktop
