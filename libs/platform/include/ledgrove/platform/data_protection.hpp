#pragma once
// Protecting small secrets for the current user on this computer.
//
// Each user has one master key: 32 random bytes in the file "master.key" (mode 0600) of the
// folder "dev.varneth.ledgrove.protection" (mode 0700) under user_data_home(). The first call
// that needs it creates it; two processes creating it at once agree on one (the file is placed
// with a move that never replaces, and the loser reads the winner's). The data key is
// HKDF-SHA-256 over the master key, salted with the machine identity (/etc/machine-id, when it
// can be read), so a copied master key alone does not open blobs on another computer.
//
// Master key file: "LGMASTK1" (8 bytes) + 32 key bytes; exactly 40 bytes, a regular file owned
// by the user with mode 0600. Anything else is refused, never replaced: replacing it would make
// every protected file unreadable.
//
// Protected blob (all AES-256-GCM under the data key):
//   offset 0, 8 bytes: "LGDPAPI1" (also the authenticated associated data)
//   offset 8, 12 bytes: random nonce
//   offset 20, n bytes: ciphertext of the n input bytes
//   offset 20+n, 16 bytes: tag
// so a blob is never empty, even for an empty input. A blob made under another user's master
// key, or changed in any byte, fails to unprotect: Malformed when its frame is wrong (too short,
// another magic), Rejected when only the tag tells.
//
// The protection is as strong as the file permissions of the master key; it is not tied to the
// login password.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::platform {

inline constexpr std::string_view kMasterKeyFolderName = "dev.varneth.ledgrove.protection";
inline constexpr std::string_view kMasterKeyFileName = "master.key";
inline constexpr std::uint64_t kProtectInputLimit = 4294967296ULL;  // inputs this long or longer are refused

// Why a call failed, for callers that must tell a stored blob gone bad (safe to replace) from a
// protection that cannot be used right now (the stored blob may still be good), and a blob that
// is not one at all from one that no key at hand will ever open.
enum class ProtectionFailure : std::uint8_t {
  Unavailable,  // the master key or its folder could not be read or made, or the system failed
  Rejected,     // a blob whose tag fails under the master key that was read fine: sealed under
                // another master key or machine identity (removed, replaced, reinstalled), or
                // changed since; nothing here can open it again
  Malformed,    // the input is not a blob: shorter than its frame, or another magic
};

struct ProtectionError {
  std::string message;  // "DPAPI input too large", or what failed; never shown to the user
  ProtectionFailure failure = ProtectionFailure::Unavailable;
};

using ProtectResult = std::expected<SecretBytes, ProtectionError>;

// Protects, or unprotects, with the current user's master key under user_data_home(). The input
// is read only.
[[nodiscard]] ProtectResult dpapi_protect(std::span<const std::uint8_t> input);
[[nodiscard]] ProtectResult dpapi_unprotect(std::span<const std::uint8_t> input);

// The same with the master key kept in `master_key_folder` (created when missing).
[[nodiscard]] ProtectResult protect_with_master_key(const std::filesystem::path& master_key_folder,
                                                    std::span<const std::uint8_t> input);
[[nodiscard]] ProtectResult unprotect_with_master_key(const std::filesystem::path& master_key_folder,
                                                      std::span<const std::uint8_t> input);

}  // namespace ledgrove::platform
