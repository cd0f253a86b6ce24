/*
 * Opens the workspace database in a folder and keeps it behind one movable handle, whose State
 * holds the folder, the connection, the mutex and the poisoned flag. Integrity checks and read
 * transactions reach the connection through locked, while the WAL checkpoint takes the mutex
 * itself. Run leases are lock files in the same folder and use neither the mutex nor the
 * connection.
 */
#include "ledgrove/vault/vault.hpp"

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/vault/identifiers.hpp"
#include "sql/connection.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {

// Run id "r1" gives ".run-r1.lease"; the id goes in unchanged, so acquire_run_lease checks it
// before building a path.
std::string lease_file_name(std::string_view run_id) {
  std::string name = ".run-";
  name += run_id;
  name += ".lease";
  return name;
}

Vault::Vault(std::filesystem::path folder, Connection connection) : state_(std::make_unique<State>()) {
  state_->folder = std::move(folder);
  state_->connection = std::move(connection);
}

// A move hands over the pointer to State, so the mutex stays where it is; a moved-from Vault has
// no state to dereference.
Vault::Vault(Vault&&) noexcept = default;
Vault& Vault::operator=(Vault&&) noexcept = default;
Vault::~Vault() = default;

const std::filesystem::path& Vault::folder() const noexcept { return state_->folder; }

VaultStatus Vault::verify_integrity() {
  return locked(*this, [](Connection& connection) { return check_database_integrity(connection); });
}

// Success can also mean that nothing was done, so it does not prove the WAL was checkpointed.
VaultStatus Vault::checkpoint_wal() {
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  if (!lock.owns_lock() || state_->poisoned) return {};  // the exit path must not hang on a busy store
  return checkpoint_connection(state_->connection);
}

// Every failure to get the lock file comes back as Busy, whatever its cause.
VaultResult<RunLease> Vault::acquire_run_lease(std::string_view run_id) const {
  if (!is_valid_lease_run_id(run_id)) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  auto file = platform::acquire_lock_file(state_->folder / lease_file_name(run_id));
  if (!file) return std::unexpected(VaultErrorCode::Busy);
  return RunLease(std::move(*file));
}

bool Vault::is_poisoned() {
  std::lock_guard lock(state_->mutex);
  return state_->poisoned;
}

// True from the body commits, false rolls back. A clean rollback returns success, so the body must
// keep its own error for the caller.
VaultStatus Vault::run_read_transaction(const std::function<bool(ReadTransaction&)>& body) {
  return locked(*this, [&](Connection& connection) -> VaultStatus {
    auto begun = mapped(begin_read_transaction(connection));
    if (!begun) return std::unexpected(std::move(begun).error());
    StoreTransaction transaction = std::move(*begun);  // rolls back if left behind by a throw
    ReadTransaction reads(connection, &state_->allocation_index);
    if (!body(reads)) {
      // The body's error stands unless the rollback fails: then the connection's state is the news.
      return mapped(rollback_transaction(std::move(transaction)));
    }
    return mapped(commit_transaction(std::move(transaction)));
  });
}

VaultResult<Vault> open_vault(const std::filesystem::path& folder, KeyView key, const PreMigrationCopier& copy) {
  LEDGROVE_TRY_ASSIGN(Connection connection, open_workspace_database(folder / kDatabaseFileName, key, copy));
  return keyed_vault(folder, std::move(connection), key);
}

VaultStatus create_private_folder(const std::filesystem::path& path) {
  if (!platform::create_private_folder(path)) return std::unexpected(VaultErrorCode::KeyStore);
  return {};
}

}  // namespace ledgrove::vault
