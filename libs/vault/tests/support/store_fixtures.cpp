/*
 * Builds small valid snapshots in memory and gives tests direct access to the vault's database.
 * The completed snapshot extends the prepared one, so a change to the latter reaches both. The
 * database helpers run their work through locked(), on the connection it hands them.
 */
#include "support/store_fixtures.hpp"

#include <string>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault::fixtures {

RunSnapshot prepared_snapshot(std::string_view run_id) {
  RunSnapshot snapshot;
  snapshot.manifest = manifest(run_id);
  snapshot.state = StoredRunState::Prepared;
  SnapshotSource source;
  source.source_id = "src-1";
  source.role = contracts::SourceRole::Erp;
  source.root = std::string(kRoot);
  source.establishment = std::string(kEstablishment);
  source.account_id = "acct-1";
  source.currency = "BRL";
  source.layout_mapping_version = "layout-1";
  snapshot.sources = {source};
  snapshot.entries = {entry("e-1", "1000"), entry("e-2", "-1000")};
  snapshot.entries[1].origin.row = 3;
  return snapshot;
}

RunSnapshot completed_snapshot(std::string_view run_id) {
  RunSnapshot snapshot = prepared_snapshot(run_id);
  snapshot.state = StoredRunState::Completed;
  contracts::ReconciliationResult result;
  result.run_id = std::string(run_id);
  result.allocations = {allocation("e-1", "e-2", "1000")};
  // The allocation of 1000 uses up both e-1 (1000) and e-2 (-1000), so nothing remains on either
  // side. Every entry needs its residual, even at zero.
  result.residuals = {{"e-1", "0"}, {"e-2", "0"}};
  // Revision 0 agrees with the empty financial history.
  result.revision = 0;
  snapshot.result = result;
  return snapshot;
}

VaultStatus insert_committed(Vault& vault, const RunSnapshot& snapshot) {
  return locked(vault, [&](Connection& connection) -> VaultStatus {
    auto transaction = begin_write_transaction(connection);
    if (!transaction) return std::unexpected(map_database_error(std::move(transaction).error()));
    // A failed insertion returns here, before the commit is reached.
    LEDGROVE_TRY(insert_run_snapshot(transaction->connection(), snapshot));
    return mapped(commit_transaction(std::move(*transaction)));
  });
}

void exec_locked(Vault& vault, std::string_view sql) {
  (void)locked(vault, [&](Connection& connection) -> VaultStatus {
    exec(connection, sql);
    return {};
  });
}

std::int64_t integer_locked(Vault& vault, std::string_view sql) {
  // Stays -1 if the query never runs, which a caller cannot tell from a stored -1.
  std::int64_t value = -1;
  (void)locked(vault, [&](Connection& connection) -> VaultStatus {
    value = query_integer(connection, sql);
    return {};
  });
  return value;
}

}  // namespace ledgrove::vault::fixtures
