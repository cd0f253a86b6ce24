/*
 * Keeps one session secret in a file of the given folder, protected by the platform's data
 * protection. Writing puts the secret into a tagged envelope, protects that and replaces the file;
 * reading goes the same way back and hands the secret out only when the tag fits. The file methods
 * check the folder before they touch the file in it, and errors of the file helpers are turned
 * into session errors. The size limits hold in both directions, so a blob that sealing hands out
 * is within what opening takes.
 */
#include "ledgrove/vault/desktop_session.hpp"

#include <utility>

#include "ledgrove/platform/data_protection.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

std::unexpected<SessionSecretError> fail(LocalSecretError error) { return std::unexpected(to_session_error(error)); }

}  // namespace

SessionSecretResult<platform::SecretBytes> seal_session_secret(std::span<const std::uint8_t> secret) {
  if (secret.empty()) return std::unexpected(SessionSecretError::EmptySecret);
  if (secret.size() > kMaxSessionSecretBytes) return std::unexpected(SessionSecretError::SecretTooLarge);

  const platform::SecretBytes plaintext = seal_envelope(kSessionSecretTag, {secret});
  auto blob = platform::dpapi_protect(plaintext.span());
  // An empty or oversized blob counts as a failed protection: reading would refuse it, so it must
  // not reach the file.
  if (!blob || blob->empty() || blob->size() > kMaxSessionBlobBytes) {
    return std::unexpected(SessionSecretError::ProtectFailed);
  }
  return std::move(*blob);
}

SessionSecretResult<platform::SecretBytes> open_session_secret(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::unexpected(SessionSecretError::EmptyBlob);
  if (blob.size() > kMaxSessionBlobBytes) return std::unexpected(SessionSecretError::BlobTooLarge);

  const auto plaintext = platform::dpapi_unprotect(blob);
  if (!plaintext) return std::unexpected(SessionSecretError::UnprotectFailed);
  // Data protected for another use can unprotect just as well, so success above does not show that
  // this is a session secret; the tag does.
  if (!has_envelope_tag(plaintext->span(), kSessionSecretTag)) {
    return std::unexpected(SessionSecretError::WrongPurpose);
  }
  const auto secret = plaintext->span().subspan(kSessionSecretTag.size() + 1);
  if (secret.empty()) return std::unexpected(SessionSecretError::EmptySecret);
  if (secret.size() > kMaxSessionSecretBytes) return std::unexpected(SessionSecretError::SecretTooLarge);
  // The span points into the plaintext, which ends with this call, so the caller gets a buffer of
  // its own.
  return platform::SecretBytes(secret);
}

SessionSecretResult<void> write_desktop_session(const fs::path& folder, std::span<const std::uint8_t> secret) {
  if (auto plain = ensure_plain_directory(folder); !plain) return fail(plain.error());
  // Sealed before the target is looked at, so a secret that is refused or cannot be protected
  // leaves the stored session as it was.
  auto blob = seal_session_secret(secret);
  if (!blob) return std::unexpected(blob.error());

  const fs::path target = folder / kDesktopSessionFileName;
  if (auto replaceable = check_replaceable_target(target); !replaceable) return fail(replaceable.error());
  const auto now = secret_clock_now();
  if (!now) return fail(now.error());
  const auto temporary = pick_temporary_path(folder, kDesktopSessionFileName, *now);
  if (!temporary) return fail(temporary.error());
  if (auto written = write_file_atomically(*temporary, target, blob->span()); !written) return fail(written.error());
  return {};
}

SessionSecretResult<platform::SecretBytes> read_desktop_session(const fs::path& folder) {
  if (auto plain = ensure_plain_directory(folder); !plain) return fail(plain.error());
  auto file = open_plain_file(folder / kDesktopSessionFileName);
  if (!file) return fail(file.error());

  // The size is checked before anything is read, so an oversized file costs nothing.
  const auto size = file->size();
  if (!size || *size == 0 || *size > kMaxSessionBlobBytes) return std::unexpected(SessionSecretError::ReadFailed);
  // The file may have grown since its size was taken; room for one byte beyond the limit lets the
  // check below notice that.
  auto blob = file->read_up_to(kMaxSessionBlobBytes + 1);
  (void)file->close();  // read-only: nothing a failed close could lose
  if (!blob || blob->empty() || blob->size() > kMaxSessionBlobBytes) {
    return std::unexpected(SessionSecretError::ReadFailed);
  }
  return open_session_secret(blob->span());
}

SessionSecretResult<void> delete_desktop_session(const fs::path& folder) {
  if (auto plain = ensure_plain_directory(folder); !plain) return fail(plain.error());
  // No case is made for a missing file: whatever remove_plain_file answers for it is passed on.
  if (auto removed = remove_plain_file(folder / kDesktopSessionFileName); !removed) return fail(removed.error());
  return {};
}

}  // namespace ledgrove::vault
