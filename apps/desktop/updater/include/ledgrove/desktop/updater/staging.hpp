#pragma once
// What stands between a verified installer file and its start: the publisher policy and check,
// the run coordinator's quiesce guard, the private staged copy checked again, and the hand-off.
// Also the install lock file "release-install.lock".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/updater/handoff.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"
#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/platform/publisher_check.hpp"

namespace ledgrove::desktop {

inline constexpr std::int64_t kCurrentVaultSchemaVersion = 7;

// --- publisher policy and verifier --------------------------------------------------------------
struct PublisherPolicy {
  std::optional<std::string> expected_publisher;  // none: "manifest-only"
};
// The policy text built into the program ({"mode":"manifest-only"}), or another one for tests.
// "PUBLISHER_POLICY_INVALID" stays inside: callers answer RELEASE_TRUST_UNAVAILABLE.
[[nodiscard]] std::optional<PublisherPolicy> read_publisher_policy(std::string_view text);
[[nodiscard]] std::optional<PublisherPolicy> read_publisher_policy();

class PublisherVerifier {
 public:
  virtual ~PublisherVerifier() = default;
  // Success, PublisherVerificationUnavailable, PublisherVerificationFailed or PublisherMismatch.
  [[nodiscard]] virtual ReleaseStatus verify_installer_publisher(const VerifiedArtifact& artifact,
                                                                 std::string_view expected_publisher) = 0;
};

// Over the system's signature trust service (none on Linux: Unavailable, so fails closed).
class SystemPublisherVerifier final : public PublisherVerifier {
 public:
  explicit SystemPublisherVerifier(platform::SignatureTrustProvider* provider = platform::system_trust_provider())
      : provider_(provider) {}
  ReleaseStatus verify_installer_publisher(const VerifiedArtifact& artifact, std::string_view expected) override;

 private:
  platform::SignatureTrustProvider* provider_;
};

[[nodiscard]] ReleaseStatus map_publisher_verification(const platform::PublisherVerification& verification);

// --- run coordinator ----------------------------------------------------------------------------
// What the updater needs of the run coordinator.
class RunCoordinatorPort {
 public:
  struct QuiesceGuard {
    virtual ~QuiesceGuard() = default;  // releasing it lets runs start again
  };
  virtual ~RunCoordinatorPort() = default;
  // A guard while no run may start, or none when a run is active, entering or runs are quiesced.
  virtual std::unique_ptr<QuiesceGuard> quiesce_runs() = 0;
  virtual bool is_closing() = 0;
  virtual void request_close() = 0;
  virtual bool coordinator_is_idle() = 0;
};

// --- staging ------------------------------------------------------------------------------------
enum class StageOutcome : std::uint8_t { HandedOff, Deferred };

struct StagingPlaces {
  std::filesystem::path private_stage_folder = default_private_stage_folder();
  RandomSource random = system_random();
};

[[nodiscard]] ReleaseResult<StageOutcome> stage_release_installer(
    RunCoordinatorPort& coordinator, const VerifiedRelease& release, const std::filesystem::path& installer,
    const std::optional<std::string>& expected_publisher, PublisherVerifier& verifier, InstallHandoff& handoff,
    std::int64_t current_schema_version, const StagingPlaces& places = {});

// --- install lock -------------------------------------------------------------------------------
// Creates the data folder and takes "release-install.lock": AlreadyInProgress while another
// holder has it, InstallerUnavailable for any other failure.
[[nodiscard]] ReleaseResult<platform::LockFile> open_release_install_lock(const std::filesystem::path& data_folder);
// Tries for up to `patience` (2 s), every 100 ms.
[[nodiscard]] ReleaseResult<platform::LockFile> acquire_release_install_lock(
    const std::filesystem::path& data_folder, std::chrono::milliseconds patience = std::chrono::seconds(2));

}  // namespace ledgrove::desktop
