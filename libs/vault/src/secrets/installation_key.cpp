#include "ledgrove/vault/installation_key.hpp"

#include <algorithm>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/data_protection.hpp"
#include "ledgrove/platform/random.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

bool is_id_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Offsets of the plaintext, after the tag and its zero byte.
constexpr std::size_t kFormatOffset = kInstallationKeyTag.size() + 1;
constexpr std::size_t kKeyOffset = kFormatOffset + 1;
constexpr std::size_t kIdOffset = kKeyOffset + kSigningKeyBytes;

// A record holding a copy of `key`'s bytes under `id`.
LocalSecretResult<InstallationKey> copy_with_id(const InstallationKey& key, std::optional<std::string> id) {
  SigningKey bytes;
  std::copy(key.signing_key().begin(), key.signing_key().end(), bytes.begin());
  return InstallationKey::make(bytes, std::move(id));  // zeroes `bytes`
}

}  // namespace

// --- the record --------------------------------------------------------------------------------

LocalSecretResult<InstallationKey> InstallationKey::make(std::span<std::uint8_t, kSigningKeyBytes> signing_key,
                                                         std::optional<std::string> installation_id) {
  if (installation_id && !is_valid_installation_id(*installation_id)) {
    platform::secure_zero(signing_key);
    return std::unexpected(LocalSecretError::InvalidContent);
  }
  InstallationKey key;
  std::copy(signing_key.begin(), signing_key.end(), key.signing_key_.begin());
  platform::secure_zero(signing_key);
  key.installation_id_ = std::move(installation_id);
  return key;
}

InstallationKey::InstallationKey(InstallationKey&& other) noexcept
    : signing_key_(other.signing_key_), installation_id_(std::move(other.installation_id_)) {
  platform::secure_zero(other.signing_key_.data(), other.signing_key_.size());
  other.installation_id_.reset();
}

InstallationKey& InstallationKey::operator=(InstallationKey&& other) noexcept {
  if (this != &other) {
    signing_key_ = other.signing_key_;
    installation_id_ = std::move(other.installation_id_);
    platform::secure_zero(other.signing_key_.data(), other.signing_key_.size());
    other.installation_id_.reset();
  }
  return *this;
}

InstallationKey::~InstallationKey() { platform::secure_zero(signing_key_.data(), signing_key_.size()); }

bool is_valid_installation_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= kMaxInstallationIdLength && std::ranges::all_of(id, is_id_byte);
}

bool is_valid_company_root(std::string_view root) noexcept {
  return root.size() == kRootLength &&
         std::ranges::all_of(root, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

LocalSecretResult<fs::path> installation_key_path(const fs::path& folder, std::string_view root) {
  if (!is_valid_company_root(root)) return std::unexpected(LocalSecretError::InvalidContent);
  std::string name;
  name.reserve(kInstallationKeyPrefix.size() + root.size() + kInstallationKeySuffix.size());
  name.append(kInstallationKeyPrefix).append(root).append(kInstallationKeySuffix);
  return folder / name;
}

// --- reading -----------------------------------------------------------------------------------

LocalSecretResult<std::optional<InstallationKey>> read_installation_key(const fs::path& folder,
                                                                        std::string_view root) {
  auto path = installation_key_path(folder, root);
  if (!path) return std::unexpected(path.error());
  LEDGROVE_TRY(ensure_plain_directory(folder));

  auto file = open_plain_file(*path);
  if (!file) {
    if (file.error() == LocalSecretError::Absent) return std::optional<InstallationKey>();
    return std::unexpected(file.error());
  }
  // One byte beyond the limit tells "too long" from "exactly the limit".
  auto blob = file->read_up_to(kMaxInstallationKeyFileBytes + 1);
  (void)file->close();  // read-only: nothing a failed close could lose
  if (!blob) return std::unexpected(LocalSecretError::ReadFailed);
  // What was read is what the file holds: a size no write produces is damaged content, which
  // the next sign-in may replace, not a failure to reach the file.
  if (blob->empty() || blob->size() > kMaxInstallationKeyFileBytes) {
    return std::unexpected(LocalSecretError::InvalidContent);
  }

  auto plaintext = platform::dpapi_unprotect(blob->span());
  if (!plaintext) {
    // A blob that does not open under a master key that was read fine never will, nor one that
    // is no blob; a master key that could not be read may be back at the next start, and the
    // stored key with it.
    return std::unexpected(plaintext.error().failure == platform::ProtectionFailure::Unavailable
                               ? LocalSecretError::ProtectionFailed
                               : LocalSecretError::InvalidContent);
  }
  const std::span<const std::uint8_t> plain = plaintext->span();

  if (plain.size() <= kFormatOffset || !has_envelope_tag(plain, kInstallationKeyTag) ||
      plain[kFormatOffset] != kInstallationKeyFormat || plain.size() < kIdOffset) {
    return std::unexpected(LocalSecretError::InvalidContent);
  }
  std::optional<std::string> id;
  if (plain.size() > kIdOffset) {
    const std::string_view rest(reinterpret_cast<const char*>(plain.data() + kIdOffset), plain.size() - kIdOffset);
    if (!contracts::is_valid_utf8(rest)) return std::unexpected(LocalSecretError::InvalidContent);
    id.emplace(rest);
  }
  SigningKey bytes;
  std::copy_n(plain.begin() + kKeyOffset, kSigningKeyBytes, bytes.begin());
  auto key = InstallationKey::make(bytes, std::move(id));  // zeroes `bytes`
  if (!key) return std::unexpected(key.error());
  return std::optional<InstallationKey>(std::move(*key));
}

// --- writing -----------------------------------------------------------------------------------

LocalSecretResult<void> write_installation_key(const fs::path& folder, std::string_view root,
                                               const InstallationKey& key) {
  auto path = installation_key_path(folder, root);
  if (!path) return std::unexpected(path.error());

  const std::uint8_t format = kInstallationKeyFormat;
  const std::string_view id = key.installation_id() ? std::string_view(*key.installation_id()) : std::string_view();
  const platform::SecretBytes plaintext =
      seal_envelope(kInstallationKeyTag, {std::span<const std::uint8_t>(&format, 1), key.signing_key(), as_bytes(id)});

  auto blob = platform::dpapi_protect(plaintext.span());
  if (!blob || blob->empty() || blob->size() > kMaxInstallationKeyFileBytes) {
    return std::unexpected(LocalSecretError::ProtectionFailed);
  }

  LEDGROVE_TRY(ensure_plain_directory(folder));
  LEDGROVE_TRY(check_replaceable_target(*path));
  auto now = secret_clock_now();
  if (!now) return std::unexpected(now.error());

  const std::string file_name = path->filename().string();
  return write_file_atomically(temporary_path(folder, file_name, *now), *path, blob->span());
}

// --- sign-in -----------------------------------------------------------------------------------

std::expected<SignInKey, std::error_code> installation_key_for_sign_in(
    LocalSecretResult<std::optional<InstallationKey>> read) {
  if (read && read->has_value()) {
    return SignInKey{.key = std::move(**read), .fresh = false, .may_store = true};
  }
  // Only "nothing stored" and "what is stored is unusable for good" free the file for a new
  // key; a folder, file or protection failure may pass, and the stored identity with it.
  const bool may_store = read.has_value() || read.error() == LocalSecretError::InvalidContent;

  SigningKey bytes;
  if (const auto drawn = platform::fill_random(bytes); !drawn) {
    platform::secure_zero(bytes.data(), bytes.size());
    return std::unexpected(drawn.error());
  }
  auto key = InstallationKey::make(bytes, std::nullopt);  // zeroes `bytes`; no id cannot fail
  return SignInKey{.key = std::move(*key), .fresh = true, .may_store = may_store};
}

LocalSecretResult<std::optional<InstallationKey>> installation_key_to_store(const SignInKey& sign_in,
                                                                            std::string_view reply_installation_id) {
  if (!is_valid_installation_id(reply_installation_id)) return std::unexpected(LocalSecretError::InvalidContent);
  if (!sign_in.may_store) return std::optional<InstallationKey>();
  const auto& stored_id = sign_in.key.installation_id();
  if (stored_id && *stored_id != reply_installation_id) return std::optional<InstallationKey>();
  auto key = copy_with_id(sign_in.key, std::string(reply_installation_id));
  if (!key) return std::unexpected(key.error());
  return std::optional<InstallationKey>(std::move(*key));
}

}  // namespace ledgrove::vault
