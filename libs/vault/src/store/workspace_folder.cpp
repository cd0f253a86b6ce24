// The workspace folder, its restriction to the current user, the key file, and the two small
// helpers (random key, clock) the open and the copy build on.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/data_protection.hpp"
#include "ledgrove/platform/file_security.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/known_folders.hpp"
#include "ledgrove/platform/random.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyFileHeaderBytes = 12;  // magic (8) + blob length (4)
constexpr std::size_t kMinKeyFileBytes = kKeyFileHeaderBytes + 1;
constexpr std::size_t kMaxKeyFileBytes = kKeyFileHeaderBytes + kMaxProtectedKeyBytes;
constexpr int kTemporaryNameAttempts = 128;
constexpr unsigned kKeyFileMode = 0600;

// One counter for every key-file write of the process; the process id in the name keeps two
// processes apart, this counter two writers of one process.
std::atomic<std::uint64_t> key_file_counter{0};

VaultError key_store_failed() { return VaultError(VaultErrorCode::KeyStore); }

bool is_utf8_path(const fs::path& path) { return contracts::is_valid_utf8(path.native()); }

// "." + key file name + "." + process id + "." + counter + ".partial"
fs::path key_file_temporary(const fs::path& folder, const std::string& file_name, std::uint64_t counter) {
  std::string name = ".";
  name += file_name;
  name += '.';
  name += std::to_string(platform::current_process_id());
  name += '.';
  name += std::to_string(counter);
  name += ".partial";
  return folder / name;
}

void put_u32_le(std::uint8_t* out, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32_le(const std::uint8_t* in) noexcept {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

// The whole file: magic, blob length and blob, in one buffer that zeroes itself.
platform::SecretBytes key_file_contents(std::span<const std::uint8_t> blob) {
  platform::SecretBytes contents(kKeyFileHeaderBytes + blob.size());
  std::memcpy(contents.data(), kKeyFileMagic.data(), kKeyFileMagic.size());
  put_u32_le(contents.data() + kKeyFileMagic.size(), static_cast<std::uint32_t>(blob.size()));
  std::memcpy(contents.data() + kKeyFileHeaderBytes, blob.data(), blob.size());
  return contents;
}

}  // namespace

namespace detail {

std::uint64_t peek_key_file_counter() noexcept { return key_file_counter.load(); }

}  // namespace detail

VaultResult<fs::path> default_workspace_folder() {
  auto base = platform::roaming_app_data();
  if (!base) return std::unexpected(key_store_failed());
  return *base / platform::kApplicationId;
}

VaultResult<fs::path> prepare_workspace_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(key_store_failed());
  // Restricted again at every start: a folder whose protection was loosened is tightened before
  // the workspace in it is opened.
  LEDGROVE_TRY(restrict_to_current_user(folder));
  return folder;
}

VaultStatus restrict_to_current_user(const fs::path& path) {
  if (!is_utf8_path(path)) return std::unexpected(key_store_failed());
  if (!platform::restrict_to_current_user(path)) return std::unexpected(key_store_failed());
  return {};
}

VaultResult<KeyFileWrite> write_key_file(const fs::path& path, KeyView key) {
  auto protected_key = platform::dpapi_protect(key);
  if (!protected_key) return std::unexpected(VaultErrorCode::KeyProtection);
  const platform::SecretBytes blob = std::move(*protected_key);  // zeroes itself on every path
  if (blob.empty() || blob.size() > kMaxProtectedKeyBytes) return std::unexpected(key_store_failed());

  const fs::path folder = path.parent_path();
  const fs::path file_name = path.filename();
  if (folder.empty() || file_name.empty() || !is_utf8_path(file_name)) return std::unexpected(key_store_failed());

  // The temporary name lies in the same folder, so it is UTF-8 exactly when the key file's is.
  if (!is_utf8_path(path)) return std::unexpected(key_store_failed());
  const platform::SecretBytes contents = key_file_contents(blob.span());

  // A name nobody has: a name left by an earlier process with the same id is skipped. The file
  // is flushed to disk before anyone may see its final name.
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const fs::path temporary = key_file_temporary(folder, file_name.native(), key_file_counter.fetch_add(1));
    // The move never replaces: of two writers racing for one key file exactly one places it.
    auto written = platform::write_whole_file(temporary, path, contents.span(), platform::Replace::No, kKeyFileMode);
    if (written) return KeyFileWrite{.created = true};
    switch (written.error().step) {
      case platform::WriteStep::Create:
        if (written.error().code == std::errc::file_exists) continue;
        return std::unexpected(key_store_failed());
      case platform::WriteStep::Write:
        return std::unexpected(key_store_failed());
      case platform::WriteStep::Move:
        break;
    }
    // The temporary file is gone; whether another writer was first shows at the name.
    auto found = platform::inspect_entry(path, platform::Follow::Yes);
    if (!found || *found == platform::EntryKind::Absent) return std::unexpected(key_store_failed());
    return KeyFileWrite{.created = false};
  }
  return std::unexpected(key_store_failed());
}

VaultResult<WorkspaceKey> read_key_file(const fs::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::unexpected(key_store_failed());
  auto kind = file->kind();
  if (!kind || *kind != platform::EntryKind::File) return std::unexpected(key_store_failed());
  auto size = file->size();
  if (!size || *size > kMaxKeyFileBytes) return std::unexpected(key_store_failed());

  // One byte beyond the largest valid file tells a file that grew since the size was taken.
  auto read = file->read_up_to(kMaxKeyFileBytes + 1);
  if (!read) return std::unexpected(key_store_failed());
  const platform::SecretBytes contents = std::move(*read);
  if (contents.size() < kMinKeyFileBytes || contents.size() > kMaxKeyFileBytes) return std::unexpected(key_store_failed());
  if (std::memcmp(contents.data(), kKeyFileMagic.data(), kKeyFileMagic.size()) != 0)
    return std::unexpected(key_store_failed());
  const std::uint32_t blob_bytes = get_u32_le(contents.data() + kKeyFileMagic.size());
  if (blob_bytes < 1 || blob_bytes > kMaxProtectedKeyBytes || contents.size() != kKeyFileHeaderBytes + blob_bytes)
    return std::unexpected(key_store_failed());

  auto plain = platform::dpapi_unprotect(contents.span().subspan(kKeyFileHeaderBytes));
  if (!plain) return std::unexpected(VaultErrorCode::KeyProtection);
  const platform::SecretBytes key_bytes = std::move(*plain);
  if (key_bytes.size() != kKeyBytes) return std::unexpected(VaultErrorCode::KeyProtection);
  WorkspaceKey key{};
  const platform::ZeroOnExit clear_key(key);  // runs after the result has been built from it
  std::memcpy(key.data(), key_bytes.data(), kKeyBytes);
  return key;
}

VaultResult<WorkspaceKey> draw_key() {
  WorkspaceKey key{};
  const platform::ZeroOnExit clear_key(key);
  if (!platform::fill_random(key)) return std::unexpected(VaultErrorCode::KeyGeneration);
  return key;
}

VaultResult<std::uint64_t> nanoseconds_since_epoch() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (since.count() < 0) return std::unexpected(VaultErrorCode::RecoveryCopy);
  return static_cast<std::uint64_t>(since.count());
}

VaultResult<platform::Placement> place_file_no_replace(const fs::path& from, const fs::path& to) {
  if (!is_utf8_path(from) || !is_utf8_path(to)) return std::unexpected(key_store_failed());
  auto placement = platform::place_no_replace(from, to);
  if (!placement) return std::unexpected(VaultErrorCode::RecoveryCopy);
  return std::move(*placement);
}

VaultStatus move_file_no_replace(const fs::path& from, const fs::path& to) {
  LEDGROVE_TRY_ASSIGN(const platform::Placement placement, place_file_no_replace(from, to));
  if (!platform::finish_placement(placement)) return std::unexpected(VaultErrorCode::RecoveryCopy);
  return {};
}

}  // namespace ledgrove::vault
