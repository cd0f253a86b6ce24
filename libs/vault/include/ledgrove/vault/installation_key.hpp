#pragma once
// The installation key: for each company root, the 32-byte signing key seed that signs the
// device proof at sign-in, and the installation id the control service named for it. One file
// per root in the per-user data folder, "installation-key-" + root + ".dpapi", holding the
// protected form (1 to 4096 bytes, nothing else) of:
//
//   bytes        content
//   28           "ledgrove.installation-key.v1"
//   1            0x00
//   1            format byte 0x01
//   32           signing key seed
//   rest         installation id (ASCII letters, digits, "-"; 1 to 128); nothing when absent
//
// Every operation reports in LocalSecretError. Read checks run folder, file, size, unprotection,
// content, in that order; the first broken one decides the member.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "ledgrove/vault/local_secrets.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kInstallationKeyTag = "ledgrove.installation-key.v1";
inline constexpr std::string_view kInstallationKeyPrefix = "installation-key-";
inline constexpr std::string_view kInstallationKeySuffix = ".dpapi";
inline constexpr std::uint8_t kInstallationKeyFormat = 0x01;
inline constexpr std::size_t kSigningKeyBytes = 32;
inline constexpr std::size_t kRootLength = 8;
inline constexpr std::size_t kMaxInstallationIdLength = 128;
inline constexpr std::size_t kMaxInstallationKeyFileBytes = 4096;

using SigningKey = std::array<std::uint8_t, kSigningKeyBytes>;

// The signing key seed and the optional installation id. The key bytes are zeroed whenever a
// record is released (a moved-from record holds zeros and no id).
class InstallationKey {
 public:
  // Takes the key and the id; an id that is present but breaks the rule is InvalidContent.
  // `signing_key` is zeroed in every outcome: the record holds the only copy.
  [[nodiscard]] static LocalSecretResult<InstallationKey> make(std::span<std::uint8_t, kSigningKeyBytes> signing_key,
                                                               std::optional<std::string> installation_id);

  InstallationKey(InstallationKey&& other) noexcept;
  InstallationKey& operator=(InstallationKey&& other) noexcept;
  InstallationKey(const InstallationKey&) = delete;
  InstallationKey& operator=(const InstallationKey&) = delete;
  ~InstallationKey();

  [[nodiscard]] std::span<const std::uint8_t, kSigningKeyBytes> signing_key() const noexcept { return signing_key_; }
  [[nodiscard]] const std::optional<std::string>& installation_id() const noexcept { return installation_id_; }

 private:
  InstallationKey() = default;
  SigningKey signing_key_{};
  std::optional<std::string> installation_id_;
};

// 1 to 128 bytes, each an ASCII letter, digit or "-".
[[nodiscard]] bool is_valid_installation_id(std::string_view id) noexcept;
// Exactly 8 bytes, each "A"-"Z" or "0"-"9".
[[nodiscard]] bool is_valid_company_root(std::string_view root) noexcept;

// folder / ("installation-key-" + root + ".dpapi"); InvalidContent for a malformed root.
[[nodiscard]] LocalSecretResult<std::filesystem::path> installation_key_path(const std::filesystem::path& folder,
                                                                            std::string_view root);

// The stored key, nullopt when there is no file for the root, or InvalidContent,
// FolderUnavailable, NotPlain, ReadFailed, ProtectionFailed. InvalidContent is everything wrong
// with the bytes themselves: an empty or oversized file, a blob that does not open under a master
// key that was read fine, a plaintext that breaks the layout. ReadFailed and ProtectionFailed are
// failures to reach the file or the master key; the stored bytes may still be good.
[[nodiscard]] LocalSecretResult<std::optional<InstallationKey>> read_installation_key(
    const std::filesystem::path& folder, std::string_view root);

// Replaces the file for the root with `key`: InvalidContent, ProtectionFailed, FolderUnavailable,
// NotPlain or WriteFailed. One temporary name (attempt index 0), never probed: a second write
// with the same clock reading in this process fails instead of picking another name.
[[nodiscard]] LocalSecretResult<void> write_installation_key(const std::filesystem::path& folder,
                                                             std::string_view root, const InstallationKey& key);

// --- sign-in -----------------------------------------------------------------------------------

// The key a sign-in signs its device proof with, and whether the stored key may be replaced
// once the session reply is in.
struct SignInKey {
  InstallationKey key;
  bool fresh = false;      // drawn now; no installation id
  bool may_store = false;  // the flow may write the key after a checked session reply
};

// Decides from the read's result: a stored key is used as it is; no file or a file whose content
// is invalid (damaged, see read_installation_key) gives a fresh key that may be stored; any other
// failure (folder, file kind, read, an unusable master key) gives a fresh key that must not be
// stored, because a passing failure must not change this installation's identity. Fails only when the random generator does.
[[nodiscard]] std::expected<SignInKey, std::error_code> installation_key_for_sign_in(
    LocalSecretResult<std::optional<InstallationKey>> read);

// What to write once the session reply, naming `reply_installation_id`, has been checked: the
// sign-in key under that id when it may be stored and its id was absent or is that id; nullopt
// when nothing is to be written; InvalidContent when the reply's id breaks the rule.
[[nodiscard]] LocalSecretResult<std::optional<InstallationKey>> installation_key_to_store(
    const SignInKey& sign_in, std::string_view reply_installation_id);

}  // namespace ledgrove::vault
