/*
 * Opens the workspace database and keeps its connection, folder, mutex and poisoned flag in one
 * shared state. Integrity checks, checkpoints and the poisoned query go through the mutex, while
 * run leases rest on lock files in the folder and do not take it.
 */
#include "ledgrove/vault/vault.hpp"

#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/vault/identifiers.hpp"

namespace ledgrove::vault {

std::string lease_file_name(std::string_view run_id) {
  std::string name = ".run-";
  name += run_id;
  name += ".lease";
  return name;
}

// The state lives on the heap, so moving a Vault leaves the mutex where it is.
Vault::Vault(std::filesystem::path folder, Connection connection)
    : state_(std::make_unique<State>()) {
  state_->folder = std::move(folder);
  state_->connection = std::move(connection);
}

VaultStatus Vault::verify_integrity() {
  return locked([](Connection& connection) { return check_database_integrity(connection); });
}

VaultStatus Vault::checkpoint_wal() {
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  if (!lock.owns_lock() || state_->poisoned) return {};  // the exit path must not hang on a busy store
  return checkpoint_connection(state_->connection);
}

VaultResult<RunLease> Vault::acquire_run_lease(std::string_view run_id) const {
  // Checked before the id becomes part of a file name.
  if (!is_valid_lease_run_id(run_id)) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  // A failure to get the lock file is answered as Busy, whatever its cause.
  auto file = platform::acquire_lock_file(state_->folder / lease_file_name(run_id));
  if (!file) return std::unexpected(VaultErrorCode::Busy);
  return RunLease(std::move(*file));
}

bool Vault::is_poisoned() {
  std::lock_guard lock(state_->mutex);
  return state_->poisoned;
}

// The key serves the open alone; the Vault is given just the folder and the connection.
VaultResult<Vault> open_vault(const std::filesystem::path& folder, KeyView key, const PreMigrationCopier& copy) {
  auto connection = open_workspace_database(folder / kDatabaseFileName, key, copy);
  if (!connection) return std::unexpected(std::move(connection).error());
  return Vault(folder, std::move(*connection));
}

VaultStatus create_private_folder(const std::filesystem::path& path) {
  if (!platform::create_private_folder(path)) return std::unexpected(VaultErrorCode::KeyStore);
  return {};
}

}  // namespace ledgrove::vault
