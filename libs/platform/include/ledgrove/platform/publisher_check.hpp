#pragma once
// Checking who signed an installer file, through the system's code-signature trust service.
//
// The check asks the trust service once, with revocation checked for the whole chain. A
// revocation server that cannot be reached is a failure, never a reason to ask again without
// revocation: whoever can block those servers would otherwise get a revoked signer accepted.
// A trusted signature then passes only when the signer's display name equals the expected name
// byte for byte (case, spaces and Unicode forms all count, nothing trimmed).
//
// Linux has no such service for installer files: system_trust_provider() answers none there,
// and the check answers Unavailable, so a build that demands a publisher fails closed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ledgrove::platform {

enum class RevocationChecks : std::uint8_t { WholeChain, None };

struct TrustVerdict {
  enum class Answer : std::uint8_t { Trusted, NoSignature, RevocationOffline, OtherFailure };
  Answer answer = Answer::OtherFailure;
  // For Trusted: the signer certificate's simple display name, when one could be read.
  std::optional<std::string> signer_display_name;
};

class SignatureTrustProvider {
 public:
  virtual ~SignatureTrustProvider() = default;
  // Examines the open file (its path for display and lookup only).
  virtual TrustVerdict verify(int fd, const std::filesystem::path& path, RevocationChecks revocation) = 0;
};

// The system's provider, or none where the platform offers none (Linux).
[[nodiscard]] SignatureTrustProvider* system_trust_provider() noexcept;

struct PublisherVerification {
  enum class Kind : std::uint8_t { Verified, NotSigned, Untrusted, Mismatch, Unavailable, FileError, TrustError };
  Kind kind = Kind::Unavailable;
  std::string message;  // FileError and TrustError only; for the library's callers, never shown
};

// `fd` must be open on a regular file; a directory or anything else is FileError before the
// provider is asked. A null provider gives Unavailable.
[[nodiscard]] PublisherVerification verify_publisher(int fd, const std::filesystem::path& path,
                                                     std::string_view expected_publisher,
                                                     SignatureTrustProvider* provider);

}  // namespace ledgrove::platform
