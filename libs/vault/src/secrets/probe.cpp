#include "ledgrove/vault/probe.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/platform/secret_string.hpp"
#include "sql/connection.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::vault {
namespace {

// 17 characters; the stamp follows, so the probe key differs on every run.
constexpr std::string_view kProbeKeyPrefix = "ledgrove-probe-k:";
static_assert(kProbeKeyPrefix.size() == 17);

constexpr std::string_view kSyntheticTable = "CREATE TABLE synthetic_values (value TEXT NOT NULL)";
constexpr std::string_view kSyntheticInsert = "INSERT INTO synthetic_values(value) VALUES (?1)";
constexpr std::string_view kSyntheticRead = "SELECT value FROM synthetic_values LIMIT 1";

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

DatabaseResult<std::string> read_first_text(const Row& row) { return row.read_text(0); }

// Opens (creating when missing) read-write with URI names and no connection mutex, keys the
// connection with `key` as a passphrase (not a raw key), turns foreign keys on, and requires
// "PRAGMA cipher_version" to give one non-empty text.
DatabaseResult<Connection> open_keyed_database(const std::filesystem::path& path, std::string_view key) {
  LEDGROVE_TRY_ASSIGN(Connection connection, open_connection(path, workspace_open_flags()));
  LEDGROVE_TRY(unlock_connection(connection, key));
  LEDGROVE_TRY(execute_script(connection, "PRAGMA foreign_keys = ON"));
  LEDGROVE_TRY_ASSIGN(const std::string version, query_one_row(connection, "PRAGMA cipher_version", {}, read_first_text));
  if (version.empty())
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::MalformedStoredValue, "empty cipher version"));
  return connection;
}

// True when the read with this connection fails (or the connection could not be had).
bool read_fails(DatabaseResult<Connection>&& connection) {
  if (!connection) return true;
  return !query_one_row(*connection, kSyntheticRead, {}, read_first_text).has_value();
}

// Reads a whole regular file without following a link.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  constexpr std::size_t kChunkBytes = 65536;
  auto file = platform::open_for_reading(path);
  if (!file) return std::nullopt;
  std::string bytes;
  for (;;) {
    // Each read fills its chunk unless the file ends first.
    auto chunk = file->read_up_to(kChunkBytes);
    if (!chunk) return std::nullopt;
    bytes.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    if (chunk->size() < kChunkBytes) break;
  }
  return bytes;
}

// Whether any file directly in the folder holds `needle`; nullopt when the scan fails.
std::optional<bool> folder_holds(const std::filesystem::path& folder, std::string_view needle) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (!std::filesystem::is_regular_file(status)) continue;
    const auto bytes = read_whole(it->path());
    if (!bytes) return std::nullopt;
    if (bytes->find(needle) != std::string::npos) return true;
  }
  if (ec) return std::nullopt;
  return false;
}

// Removes the probe folder however the self-test ends; a failed removal is ignored.
class FolderRemoval {
 public:
  explicit FolderRemoval(std::filesystem::path folder) : folder_(std::move(folder)) {}
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() { (void)platform::remove_tree(folder_); }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::string_view to_text(ProbeFailure failure) noexcept {
  switch (failure) {
    case ProbeFailure::Clock: return "VAULT_CLOCK_FAILED";
    case ProbeFailure::Temp: return "VAULT_TEMP_FAILED";
    case ProbeFailure::Dpapi: return "VAULT_DPAPI_FAILED";
    case ProbeFailure::Open: return "VAULT_OPEN_FAILED";
    case ProbeFailure::Provider: return "VAULT_PROVIDER_FAILED";
    case ProbeFailure::Write: return "VAULT_WRITE_FAILED";
    case ProbeFailure::Key: return "VAULT_KEY_FAILED";
    case ProbeFailure::Reopen: return "VAULT_REOPEN_FAILED";
    case ProbeFailure::Read: return "VAULT_READ_FAILED";
    case ProbeFailure::Scan: return "VAULT_SCAN_FAILED";
  }
  return "VAULT_PROBE_FAILED";
}

std::expected<VaultProbeReport, ProbeFailure> probe_vault(const DataProtection& protection) {
  // 1. The stamp: nanoseconds since 1970, which names the folder and salts the key.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (since_epoch.count() < 0) return std::unexpected(ProbeFailure::Clock);
  const auto stamp = static_cast<unsigned __int128>(since_epoch.count());
  const std::string stamp_text = decimal(stamp);

  // 2. A folder nobody else made: one mkdir that fails when the name exists.
  const std::filesystem::path folder =
      platform::runtime_temp_folder() / (std::string(kProbeFolderPrefix) + stamp_text);
  if (!platform::create_fresh_private_folder(folder)) return std::unexpected(ProbeFailure::Temp);
  const FolderRemoval removal(folder);
  const std::filesystem::path database = folder / "workspace.db";

  // 3. The probe key, protected.
  platform::SecretString key;
  key.reserve(kProbeKeyPrefix.size() + stamp_text.size());
  key.append(kProbeKeyPrefix);
  key.append(stamp_text);
  if (!protection) return std::unexpected(ProbeFailure::Dpapi);
  auto protected_key = protection(
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), ProtectDirection::Protect);

  VaultProbeReport report;
  {
    // 4-7. Write the synthetic value under the key.
    if (!protected_key) return std::unexpected(ProbeFailure::Dpapi);
    auto connection = open_keyed_database(database, key.view());
    key.clear();
    if (!connection) return std::unexpected(ProbeFailure::Open);
    auto version = query_one_row(*connection, "PRAGMA cipher_version", {}, read_first_text);
    if (!version) return std::unexpected(ProbeFailure::Provider);
    report.cipher_version = std::move(*version);
    if (!execute_statement(*connection, kSyntheticTable))
      return std::unexpected(ProbeFailure::Write);
    if (!execute_statement(*connection, kSyntheticInsert, {SqlParameter::text(kProbeSyntheticValue)}))
      return std::unexpected(ProbeFailure::Write);
  }

  {
    // 8-10. Recover the key and read the value back.
    auto recovered = protection(*protected_key, ProtectDirection::Unprotect);
    if (!recovered) return std::unexpected(ProbeFailure::Dpapi);
    platform::SecretString recovered_key;
    recovered_key.reserve(recovered->size());
    recovered_key.append(std::string_view(reinterpret_cast<const char*>(recovered->data()), recovered->size()));
    std::fill(recovered->begin(), recovered->end(), std::uint8_t{0});
    if (!contracts::is_valid_utf8(recovered_key.view())) return std::unexpected(ProbeFailure::Key);
    auto connection = open_keyed_database(database, recovered_key.view());
    recovered_key.clear();
    if (!connection) return std::unexpected(ProbeFailure::Reopen);
    auto value = query_one_row(*connection, kSyntheticRead, {}, read_first_text);
    if (!value) return std::unexpected(ProbeFailure::Read);
    report.value_read = std::move(*value);
  }

  // 11-12. A wrong key and no key must both fail to read.
  report.wrong_key_rejected = read_fails(open_keyed_database(database, kProbeWrongKey));
  report.keyless_rejected = read_fails(open_connection(database, workspace_open_flags()));

  // 13. No file of the folder may hold the plaintext.
  const auto found = folder_holds(folder, kProbeSyntheticValue);
  if (!found) return std::unexpected(ProbeFailure::Scan);
  report.plaintext_found = *found;
  return report;
}

}  // namespace ledgrove::vault
