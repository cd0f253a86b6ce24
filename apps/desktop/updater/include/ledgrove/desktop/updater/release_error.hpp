#pragma once
// The updater's one result kind. Inside the updater a failure is a ReleaseError; at its edge it
// becomes the code text of the table below (the numbers are part of the contract: the web
// interface and the command layer carry a failure by its number).

#include <cstdint>
#include <expected>
#include <string_view>

#include "ledgrove/contracts/error.hpp"  // LEDGROVE_TRY, LEDGROVE_TRY_ASSIGN

namespace ledgrove::desktop {

enum class ReleaseError : std::uint8_t {
  Invalid = 0,                            // "RELEASE_INVALID"
  TrustUnavailable = 1,                   // "RELEASE_TRUST_UNAVAILABLE"
  ChannelMismatch = 2,                    // "RELEASE_CHANNEL_MISMATCH"
  DowngradeRefused = 3,                   // "RELEASE_DOWNGRADE_REFUSED"
  FeedStale = 4,                          // "RELEASE_FEED_STALE"
  SchemaIncompatible = 5,                 // "RELEASE_SCHEMA_INCOMPATIBLE"
  PublisherVerificationUnavailable = 6,   // "PUBLISHER_VERIFICATION_UNAVAILABLE"
  PublisherVerificationFailed = 7,        // "PUBLISHER_VERIFICATION_FAILED"
  PublisherMismatch = 8,                  // "PUBLISHER_MISMATCH"
  InstallerUnavailable = 9,               // "RELEASE_INSTALLER_UNAVAILABLE"
  RollbackRefused = 10,                   // "RELEASE_ROLLBACK_REFUSED"
  AlreadyInProgress = 11,                 // "UPDATE_ALREADY_IN_PROGRESS"
};

template <class T>
using ReleaseResult = std::expected<T, ReleaseError>;
using ReleaseStatus = std::expected<void, ReleaseError>;

// The code text of a failure.
[[nodiscard]] std::string_view feed_status_text(ReleaseError error) noexcept;

// True for the eight codes that count as a failed installation of a version (so that a version
// failing twice is no longer tried automatically); every other code is not the version's fault.
[[nodiscard]] bool counts_as_install_failure(std::string_view code) noexcept;

}  // namespace ledgrove::desktop
