/*
 * Turns a verified release and its installer file into a started install. Staging copies and
 * hashes the installer into a private file, checks publisher, schema version and pending installs
 * in that order, then launches a prepared copy; the first refusal ends it. The publisher policy
 * text decides whether a publisher is expected at all. The lock functions at the end keep installs
 * apart through a lock file in the data folder, which staging does not take itself, so its caller
 * has to hold it.
 */
#include "ledgrove/desktop/updater/staging.hpp"

#include <thread>
#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/wire/updater_state.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStageBlock = 32768;

// Copies the installer into the stage file while hashing it; Invalid on any failure or mismatch.
ReleaseStatus copy_and_check(platform::File& source, StageFile& stage, const VerifiedArtifactInfo& artifact) {
  std::vector<std::uint8_t> buffer(kStageBlock, 0);
  contracts::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got;
    // A read interrupted by a signal is tried again; otherwise a stray signal would fail the whole
    // stage.
    do {
      got = ::read(source.descriptor(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(ReleaseError::Invalid);
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    // Unsigned addition wraps, so a sum smaller than its first part means the count overflowed.
    if (total + size < total) return std::unexpected(ReleaseError::Invalid);
    total += size;
    if (!stage.file.write_all(std::span(buffer.data(), size))) return std::unexpected(ReleaseError::Invalid);
    // Hashes the same buffer that was just written, so the digest describes the copy even if the
    // source file changes during the loop.
    digest.update(buffer.data(), size);
  }
  // The comparison is on text, so the artifact's sha256 has to be lower-case hex to match.
  if (total != artifact.bytes || hex_lower(digest.finish()) != artifact.sha256) return std::unexpected(ReleaseError::Invalid);
  if (!stage.file.sync()) return std::unexpected(ReleaseError::Invalid);
  return {};
}

}  // namespace

// An empty result means the text was rejected. A policy without a publisher is a valid answer and
// makes staging skip the publisher check.
std::optional<PublisherPolicy> read_publisher_policy(std::string_view text) {
  auto policy = wire::check_publisher_policy(text);
  if (!policy) return std::nullopt;
  if (policy->mode == "authenticode") return PublisherPolicy{policy->publisher};
  return PublisherPolicy{};
}

std::optional<PublisherPolicy> read_publisher_policy() { return read_publisher_policy(wire::kBuiltInPublisherPolicy); }

// The four kinds that break out share one general failure; a mismatch and an unavailable check
// keep their own errors.
ReleaseStatus map_publisher_verification(const platform::PublisherVerification& verification) {
  using Kind = platform::PublisherVerification::Kind;
  switch (verification.kind) {
    case Kind::Verified: return {};
    case Kind::Mismatch: return std::unexpected(ReleaseError::PublisherMismatch);
    case Kind::Unavailable: return std::unexpected(ReleaseError::PublisherVerificationUnavailable);
    case Kind::NotSigned:
    case Kind::Untrusted:
    case Kind::FileError:
    case Kind::TrustError: break;
  }
  return std::unexpected(ReleaseError::PublisherVerificationFailed);
}

ReleaseStatus SystemPublisherVerifier::verify_installer_publisher(const VerifiedArtifact& artifact,
                                                                  std::string_view expected) {
  return map_publisher_verification(platform::verify_publisher(artifact.descriptor(), artifact.path(), expected, provider_));
}

ReleaseResult<StageOutcome> stage_release_installer(RunCoordinatorPort& coordinator, const VerifiedRelease& release,
                                                    const fs::path& installer,
                                                    const std::optional<std::string>& expected_publisher,
                                                    PublisherVerifier& verifier, InstallHandoff& handoff,
                                                    std::int64_t current_schema_version, const StagingPlaces& places) {
  // Held to the return: no run starts while the installer is copied, checked and started.
  const auto guard = coordinator.quiesce_runs();
  // Deferred is a successful result, returned before a file is opened or created, so the caller
  // can simply try again later.
  if (!guard) return StageOutcome::Deferred;

  // Lives outside the block so that the stage file outlasts the source handle, which goes out of
  // scope once the copy is done.
  std::optional<VerifiedArtifact> artifact;
  {
    auto source = platform::open_for_reading(installer);
    if (!source) return std::unexpected(ReleaseError::Invalid);
    // Asks the open handle and not the path, so the answer is about the very file that will be
    // read.
    auto kind = source->kind();
    if (!kind || *kind != platform::EntryKind::File) return std::unexpected(ReleaseError::Invalid);
    if (!ensure_private_stage_folder(places.private_stage_folder)) return std::unexpected(ReleaseError::Invalid);
    auto stage = create_private_stage_file(places.private_stage_folder, places.random);
    if (!stage) return std::unexpected(ReleaseError::Invalid);
    // From here the artifact owns the stage file and deletes it on every return.
    auto checked = copy_and_check(*source, *stage, release.artifact);
    // Takes ownership before the copy's result is tested, so a half-written stage file is deleted
    // too.
    artifact.emplace(std::move(*stage), release.artifact, release.version.text());
    if (!checked) return std::unexpected(checked.error());
  }

  if (expected_publisher) {
    // Compares the name in the release first; the file's own signature is checked after that.
    if (release.publisher != *expected_publisher) return std::unexpected(ReleaseError::PublisherMismatch);
    LEDGROVE_TRY(verifier.verify_installer_publisher(*artifact, *expected_publisher));
  }
  // With a current schema of 7, a release for 6 is refused while 7 and 8 pass.
  if (release.artifact.vault_schema_version < current_schema_version) {
    return std::unexpected(ReleaseError::SchemaIncompatible);
  }
  LEDGROVE_TRY(handoff.check_pending_install(kRunningVersion));
  LEDGROVE_TRY_ASSIGN(const fs::path copy, handoff.prepare_installer_copy(*artifact));
  if (auto launched = handoff.launch_installer(copy); !launched) {
    // A failed launch has to be undone. If the undo fails as well, that error replaces the launch
    // error.
    if (!handoff.abandon_handoff(copy)) return std::unexpected(ReleaseError::RollbackRefused);
    return std::unexpected(launched.error());
  }
  // Comes after the launch, so that a refused or failed install leaves the application open.
  coordinator.request_close();
  return StageOutcome::HandedOff;
}

ReleaseResult<platform::LockFile> open_release_install_lock(const fs::path& data_folder) {
  std::error_code error;
  fs::create_directories(data_folder, error);
  if (error) return std::unexpected(ReleaseError::InstallerUnavailable);
  auto lock = platform::acquire_lock_file(data_folder / kInstallLockFileName);
  if (lock) return std::move(*lock);
  // Only a lock held elsewhere becomes AlreadyInProgress, the one error that
  // acquire_release_install_lock waits on.
  if (lock.error() == std::errc::resource_unavailable_try_again) return std::unexpected(ReleaseError::AlreadyInProgress);
  return std::unexpected(ReleaseError::InstallerUnavailable);
}

// Tries first and looks at the deadline afterwards, so zero patience still gives one attempt. With
// 250 ms the tries fall at about 0, 100, 200 and 300 ms, and the last one gives up.
ReleaseResult<platform::LockFile> acquire_release_install_lock(const fs::path& data_folder,
                                                               std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = open_release_install_lock(data_folder);
    if (lock || lock.error() != ReleaseError::AlreadyInProgress) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ReleaseError::AlreadyInProgress);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ledgrove::desktop
