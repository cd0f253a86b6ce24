/*
 * Checks whether an open file carries a trusted signature of the expected publisher. The
 * descriptor is examined first, then the provider is asked with revocation checks for the whole
 * chain, and the signer's name is compared only after a trusted answer.
 */
#include "ledgrove/platform/publisher_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ledgrove::platform {

SignatureTrustProvider* system_trust_provider() noexcept { return nullptr; }

PublisherVerification verify_publisher(int fd, const std::filesystem::path& path, std::string_view expected_publisher,
                                       SignatureTrustProvider* provider) {
  using Kind = PublisherVerification::Kind;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {Kind::FileError, std::strerror(errno)};
  if (!S_ISREG(info.st_mode)) return {Kind::FileError, path.string() + " is not a regular file"};
  // Tested after the file itself, so a bad descriptor gives FileError even without a provider.
  if (provider == nullptr) return {Kind::Unavailable, {}};

  const TrustVerdict verdict = provider->verify(fd, path, RevocationChecks::WholeChain);
  switch (verdict.answer) {
    case TrustVerdict::Answer::NoSignature: return {Kind::NotSigned, {}};
    case TrustVerdict::Answer::RevocationOffline:  // not retried without revocation checks
    case TrustVerdict::Answer::OtherFailure: return {Kind::Untrusted, {}};
    case TrustVerdict::Answer::Trusted: break;
  }
  if (!verdict.signer_display_name) return {Kind::TrustError, "trusted signature has no signer name"};
  // An empty signer name is a mismatch even when expected_publisher is empty too.
  if (verdict.signer_display_name->empty() || *verdict.signer_display_name != expected_publisher) {
    return {Kind::Mismatch, {}};
  }
  return {Kind::Verified, {}};
}

}  // namespace ledgrove::platform
