// The store's public run operations: each takes the one mutex and runs its body on the
// connection.

#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault {

VaultResult<RunSnapshot> load_run_snapshot(Vault& vault, std::string_view run_id) {
  return vault.locked([&](Connection& connection) { return read_run_snapshot(connection, run_id); });
}

VaultResult<std::vector<RunListItem>> list_runs_for_root(Vault& vault, std::string_view root) {
  return vault.locked([&](Connection& connection) { return list_runs_for_root(connection, root); });
}

}  // namespace ledgrove::vault
