#pragma once
// The signed-in session's secret, kept across restarts in "desktop-session.dpapi" of the
// per-user data folder. The file holds the protected form (1 to 8192 bytes, nothing else) of:
//
//   bytes        content
//   26           "ledgrove.session-secret.v1"
//   1            0x00
//   1 to 4096    the session secret (opaque bytes)
//
// Every operation reports in SessionSecretError.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/local_secrets.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kSessionSecretTag = "ledgrove.session-secret.v1";
inline constexpr std::string_view kDesktopSessionFileName = "desktop-session.dpapi";
inline constexpr std::size_t kMaxSessionSecretBytes = 4096;
inline constexpr std::size_t kMaxSessionBlobBytes = 8192;

// The protected bytes of the secret: EmptySecret, SecretTooLarge or ProtectFailed.
[[nodiscard]] SessionSecretResult<platform::SecretBytes> seal_session_secret(std::span<const std::uint8_t> secret);
// The secret inside protected bytes: EmptyBlob, BlobTooLarge, UnprotectFailed, WrongPurpose,
// EmptySecret or SecretTooLarge, checked in that order.
[[nodiscard]] SessionSecretResult<platform::SecretBytes> open_session_secret(std::span<const std::uint8_t> blob);

// Replaces the session file: FolderUnavailable, NotPlain, a failure of sealing, or WriteFailed.
[[nodiscard]] SessionSecretResult<void> write_desktop_session(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t> secret);
// The stored secret, Absent when there is no file, or FolderUnavailable, NotPlain, ReadFailed,
// or a failure of opening.
[[nodiscard]] SessionSecretResult<platform::SecretBytes> read_desktop_session(const std::filesystem::path& folder);
// Removes the session file (success when there is none): FolderUnavailable, NotPlain,
// ReadFailed or DeleteFailed.
[[nodiscard]] SessionSecretResult<void> delete_desktop_session(const std::filesystem::path& folder);

}  // namespace ledgrove::vault
