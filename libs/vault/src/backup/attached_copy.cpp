/*
 * Lends a connection a second keyed database for the length of one callback. with_attached_copy
 * binds the file and key, hands the callback to run_work, which frames it in the chosen
 * transaction, and then detaches. The order matters: the transaction has to be over before the
 * DETACH. export_schema is meant to be called from inside such a callback, while both schemas are
 * reachable.
 */
#include "backup/attached_copy.hpp"

#include <string>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/secret_string.hpp"
#include "sql/connection.hpp"

namespace ledgrove::vault {
namespace {

// sqlcipher_export does its work as a side effect of a SELECT, so the row it yields is accepted
// unread.
DatabaseResult<bool> read_any_row(const Row&) { return true; }

VaultStatus run_work(Connection& connection, CopyTransaction transaction, FunctionRef<VaultStatus(Connection&)> work) {
  if (transaction == CopyTransaction::None) return work(connection);
  LEDGROVE_TRY(mapped(execute_script(connection, transaction == CopyTransaction::Immediate ? "BEGIN IMMEDIATE"
                                                                                           : "BEGIN DEFERRED")));
  VaultStatus outcome = work(connection);
  if (outcome) outcome = mapped(execute_script(connection, "COMMIT"));
  // Also after a failed COMMIT, which can leave the transaction open; never reported.
  if (connection.in_transaction()) (void)execute_script(connection, "ROLLBACK");
  return outcome;
}

}  // namespace

VaultStatus with_attached_copy(Connection& connection, const AttachedCopy& copy, KeyView key,
                               FunctionRef<VaultStatus(Connection&)> work) {
  std::string attach = "ATTACH DATABASE ?1 AS ";
  attach += copy.alias;
  attach += " KEY ?2";
  {
    // The parameters only view this text, so it must outlive the ATTACH; the block ends its life
    // before the work starts.
    const platform::SecretString text = key_text(key);
    const SqlParameter parameters[] = {SqlParameter::text(copy.file), SqlParameter::text(text.view())};
    if (auto attached = execute_statement(connection, attach, parameters); !attached) {
      // Nothing was attached, so there is no alias to detach on this path.
      if (copy.attach_refused) return std::unexpected(*copy.attach_refused);
      return std::unexpected(map_database_error(std::move(attached).error()));
    }
  }

  // From here on the alias is detached on every path, so that the next copy can attach again.
  const VaultStatus outcome = run_work(connection, copy.transaction, work);
  std::string detach = "DETACH DATABASE ";
  detach += copy.alias;
  const VaultStatus detached = mapped_status(execute_statement(connection, detach));
  if (!outcome) return outcome;
  return detached;
}

VaultStatus export_schema(Connection& connection, std::string_view target, std::string_view source) {
  // The names go between the quotes unescaped, so neither may contain a quote.
  std::string sql = "SELECT sqlcipher_export('";
  sql += target;
  if (!source.empty()) {
    sql += "', '";
    sql += source;
  }
  sql += "')";
  return mapped_status(query_one_row(connection, sql, {}, read_any_row));
}

}  // namespace ledgrove::vault
