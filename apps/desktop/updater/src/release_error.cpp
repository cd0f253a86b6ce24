/*
 * Turns release errors into fixed text codes and tells which codes count as failed installs.
 */
#include "ledgrove/desktop/updater/release_error.hpp"

#include <array>
#include <cstddef>

namespace ledgrove::desktop {
namespace {

// Indexed by the error's number.
constexpr std::array<std::string_view, 12> kCodeTexts = {
    "RELEASE_INVALID",
    "RELEASE_TRUST_UNAVAILABLE",
    "RELEASE_CHANNEL_MISMATCH",
    "RELEASE_DOWNGRADE_REFUSED",
    "RELEASE_FEED_STALE",
    "RELEASE_SCHEMA_INCOMPATIBLE",
    "PUBLISHER_VERIFICATION_UNAVAILABLE",
    "PUBLISHER_VERIFICATION_FAILED",
    "PUBLISHER_MISMATCH",
    "RELEASE_INSTALLER_UNAVAILABLE",
    "RELEASE_ROLLBACK_REFUSED",
    "UPDATE_ALREADY_IN_PROGRESS",
};

// Matched by exact text. UPDATE_INSTALL_FAILED has no counterpart in kCodeTexts, while stale,
// downgrade and channel codes are left out and so do not count.
constexpr std::array<std::string_view, 8> kInstallFailureCodes = {
    "RELEASE_INVALID",
    "RELEASE_SCHEMA_INCOMPATIBLE",
    "PUBLISHER_VERIFICATION_UNAVAILABLE",
    "PUBLISHER_VERIFICATION_FAILED",
    "PUBLISHER_MISMATCH",
    "RELEASE_INSTALLER_UNAVAILABLE",
    "RELEASE_ROLLBACK_REFUSED",
    "UPDATE_INSTALL_FAILED",
};

}  // namespace

// The table order must follow the numbers of ReleaseError. A number past the end yields entry 0,
// RELEASE_INVALID, instead of reading outside the array.
std::string_view feed_status_text(ReleaseError error) noexcept {
  const auto index = static_cast<std::size_t>(error);
  return index < kCodeTexts.size() ? kCodeTexts[index] : kCodeTexts[0];
}

bool counts_as_install_failure(std::string_view code) noexcept {
  for (std::string_view counted : kInstallFailureCodes) {
    if (counted == code) return true;
  }
  return false;
}

}  // namespace ledgrove::desktop
