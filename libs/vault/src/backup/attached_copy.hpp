#pragma once
// The one attach-export-detach routine behind the portable backup, the pre-migration copy and
// the restore: another database file attached to a connection under its raw key, work done
// between the two databases, and the alias detached again on every path.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

enum class CopyTransaction : std::uint8_t {
  None,       // the work runs in autocommit mode
  Immediate,  // the work runs in one "BEGIN IMMEDIATE" transaction
  // The work runs in one "BEGIN DEFERRED" transaction: in WAL mode it reads main in one snapshot
  // and takes a write lock only on what it writes, so that other connections go on writing main.
  Deferred,
};

struct AttachedCopy {
  std::string_view file;   // a path, or a "file:" URI on a connection opened with URI names
  std::string_view alias;  // a fixed schema name: "backup", "recovery", "source"
  CopyTransaction transaction = CopyTransaction::None;
  // The answer to a refused ATTACH; without it, the mapped database failure.
  std::optional<VaultErrorCode> attach_refused;
};

// Attaches `copy.file` as `copy.alias` with the raw-key text of `key` bound as the ATTACH's key
// parameter (never spelt into the SQL), runs `work`, and detaches the alias whatever happened.
// In a transaction (Immediate or Deferred) the work is committed when it succeeds; when the work
// or the COMMIT fails, a transaction still open is rolled back (its outcome never reported), since
// an open transaction keeps the alias from being detached. The first failure is the answer: the
// ATTACH, the BEGIN, the work, the COMMIT, then the DETACH.
[[nodiscard]] VaultStatus with_attached_copy(Connection& connection, const AttachedCopy& copy, KeyView key,
                                             FunctionRef<VaultStatus(Connection&)> work);

// "SELECT sqlcipher_export('<target>')", or with a source "sqlcipher_export('<target>', '<source>')":
// every schema object and row of the source (main when none is named) into the target schema.
// Both names are fixed schema names of the caller's, never outside text.
[[nodiscard]] VaultStatus export_schema(Connection& connection, std::string_view target,
                                        std::string_view source = {});

}  // namespace ledgrove::vault
