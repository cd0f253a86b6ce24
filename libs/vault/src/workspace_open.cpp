// The start-up open of the workspace, and the verified copy of a database that is about to be
// migrated.

#include <string>
#include <system_error>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "utf8.hpp"
#include "workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

// A look-up that fails counts as absent: the steps after it fail on their own if the entry is
// really there but unusable.
bool is_present(const fs::path& path) {
  auto kind = platform::inspect_entry(path, platform::Follow::Yes);
  return kind && *kind != platform::EntryKind::Absent;
}

// "pre-migration-v" + version + "-" + nanoseconds + ".db"
std::string copy_file_name(std::int64_t version, std::uint64_t nanoseconds) {
  return "pre-migration-v" + std::to_string(version) + "-" + std::to_string(nanoseconds) + ".db";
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
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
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

  auto connection = open_workspace_database(database, *key, make_pre_migration_copy);
  if (!connection) return std::unexpected(std::move(connection).error());
  return Vault(folder, std::move(*connection));
}

VaultResult<fs::path> make_pre_migration_copy(Connection& connection, const fs::path& database, KeyView key,
                                              std::int64_t version) {
  const fs::path parent = database.parent_path();
  if (parent.empty()) return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  const fs::path recovery = parent / kRecoveryFolderName;
  std::error_code error;
  fs::create_directories(recovery, error);
  if (error) return std::unexpected(VaultErrorCode::RecoveryCopy);
  LEDGROVE_TRY(restrict_to_current_user(recovery));

  auto now = nanoseconds_since_epoch();
  if (!now) return std::unexpected(std::move(now).error());
  fs::path destination = recovery / copy_file_name(version, *now);
  LEDGROVE_TRY(write_verified_copy(connection, destination, key, version));
  return destination;
}

VaultStatus write_verified_copy(Connection& connection, const fs::path& destination, KeyView key,
                                std::int64_t version) {
  // Not even a link may hold the name: the copy is only ever placed under a free one.
  if (auto found = platform::inspect_entry(destination, platform::Follow::No);
      found && *found != platform::EntryKind::Absent)
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  const fs::path folder = destination.parent_path();
  const fs::path file_name = destination.filename();
  if (folder.empty() || file_name.empty() || !detail::is_valid_utf8(file_name.native()))
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  if (auto kind = platform::inspect_entry(folder, platform::Follow::Yes);
      !kind || *kind != platform::EntryKind::Directory)
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);

  auto now = nanoseconds_since_epoch();
  if (!now) return std::unexpected(std::move(now).error());
  const fs::path temporary = folder / ("." + file_name.native() + "." + std::to_string(*now) + ".partial");
  {
    auto created = platform::create_new_file(temporary);
    if (!created) return std::unexpected(VaultErrorCode::RecoveryCopy);
    if (!created->sync() || !created->close()) {
      detail::remove_database_leftovers(temporary);
      return std::unexpected(VaultErrorCode::RecoveryCopy);
    }
  }

  const auto fail = [&temporary](VaultError error) -> VaultStatus {
    detail::remove_database_leftovers(temporary);
    return std::unexpected(std::move(error));
  };
  if (auto exported = export_into_copy(connection, temporary, key, version); !exported)
    return fail(std::move(exported).error());
  // The copy gets its final name only once it has proved to open with the key and be sound.
  if (auto checked = reopen_and_check(temporary, key, version); !checked) return fail(std::move(checked).error());
  if (auto moved = move_file_no_replace(temporary, destination); !moved) return fail(std::move(moved).error());
  return {};
}

VaultStatus export_into_copy(Connection& connection, const fs::path& temporary, KeyView key, std::int64_t version) {
  if (!detail::is_valid_utf8(temporary.native())) return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  std::string text = key_text(key);
  const platform::ZeroOnExit clear_text(text);

  const SqlParameter attach_parameters[] = {SqlParameter::text(temporary.native()), SqlParameter::text(text)};
  LEDGROVE_TRY(mapped_status(execute_statement(connection, "ATTACH DATABASE ?1 AS recovery KEY ?2", attach_parameters)));

  VaultStatus filled = mapped_status(query_one_row(connection, "SELECT sqlcipher_export('recovery')", {},
                                                   [](const Row&) -> DatabaseResult<bool> { return true; }));
  if (filled) {
    const std::string stamp = "PRAGMA recovery.user_version = " + std::to_string(version);
    filled = mapped(execute_script(connection, stamp));
  }
  // Detached whatever happened, so the workspace connection goes on without the copy attached.
  VaultStatus detached = mapped_status(execute_statement(connection, "DETACH DATABASE recovery"));
  if (!filled) return filled;
  return detached;
}

}  // namespace ledgrove::vault
