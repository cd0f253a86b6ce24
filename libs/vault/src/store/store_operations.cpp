// The store's public run reads: the whole-run reads take the one mutex and run their body on the
// connection; the entry reads run inside the caller's read transaction and forward unchanged.

#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {

VaultResult<RunSnapshot> load_run_snapshot(Vault& vault, std::string_view run_id) {
  return locked(vault, [&](Connection& connection) { return read_run_snapshot(connection, run_id); });
}

VaultResult<std::vector<RunListItem>> list_runs_for_root(Vault& vault, std::string_view root) {
  return locked(vault, [&](Connection& connection) { return list_runs_for_root(connection, root); });
}

VaultResult<RunHeader> read_run_header(ReadTransaction& transaction, std::string_view run_id) {
  return read_run_header(connection_of(transaction), run_id);
}

VaultResult<std::vector<contracts::LocalReadRow>> get_entry(ReadTransaction& transaction, const RunHeader& header,
                                                            std::span<const std::string> entry_ids) {
  return get_entry(connection_of(transaction), header, entry_ids, {false, allocation_cache_of(transaction)});
}

VaultResult<contracts::LocalReadProjection> get_entry_page(ReadTransaction& transaction, const RunHeader& header,
                                                           const std::optional<std::string>& cursor,
                                                           std::uint64_t page_size) {
  return get_entry_page(connection_of(transaction), header, cursor, page_size,
                        {false, allocation_cache_of(transaction)});
}

}  // namespace ledgrove::vault
