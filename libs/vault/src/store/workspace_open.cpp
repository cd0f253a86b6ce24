// The start-up open of the workspace, and the clean-up of a database file left by a failed copy.

#include <string>
#include <system_error>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "sql/connection.hpp"
#include "store/locked.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

// A look-up that fails counts as absent: the steps after it fail on their own if the entry is
// really there but unusable.
bool is_present(const fs::path& path) {
  auto kind = platform::inspect_entry(path, platform::Follow::Yes);
  return kind && *kind != platform::EntryKind::Absent;
}

}  // namespace

namespace detail {

VaultResult<WorkspaceKey> create_workspace_key(const fs::path& key_file) {
  auto drawn = draw_key();
  if (!drawn) return std::unexpected(std::move(drawn).error());
  WorkspaceKey key = *drawn;
  platform::secure_zero(*drawn);
  const platform::ZeroOnExit clear_key(key);
  auto written = write_key_file(key_file, key);
  if (!written) return std::unexpected(std::move(written).error());
  if (written->created) return key;
  // Another process placed its key file first: its key is the workspace's.
  return read_key_file(key_file);
}

void remove_database_leftovers(const fs::path& database) noexcept {
  try {
    (void)platform::remove_file(database);
    for (const std::string_view suffix : kDatabaseCompanionSuffixes) {
      fs::path companion = database;
      companion += suffix;
      (void)platform::remove_file(companion);
    }
  } catch (...) {
    // Only an allocation can throw here; what is left behind is a hidden ".partial" name.
  }
}

}  // namespace detail

VaultResult<Vault> open_or_create_workspace(const fs::path& folder) {
  const fs::path database = folder / kDatabaseFileName;
  const fs::path key_file = folder / kKeyFileName;
  const bool has_database = is_present(database);
  const bool has_key = is_present(key_file);

  VaultResult<WorkspaceKey> key = std::unexpected(VaultError(VaultErrorCode::KeyMissing));
  if (has_key) {
    key = read_key_file(key_file);
  } else if (!has_database) {
    // The key file is on disk before the database file is created.
    key = detail::create_workspace_key(key_file);
  }
  // Without its key file a database is never opened, moved or re-keyed.
  if (!key) return std::unexpected(std::move(key).error());
  const platform::ZeroOnExit clear_key(*key);

  LEDGROVE_TRY_ASSIGN(Connection connection, open_workspace_database(database, *key, make_pre_migration_copy));
  return keyed_vault(folder, std::move(connection), *key);
}

}  // namespace ledgrove::vault
