#pragma once
// The three integrity statements shared by the checks of the main and of an attached schema.

#include <string_view>

#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/statement.hpp"

namespace ledgrove::vault::detail {

// Runs "PRAGMA <schema>cipher_integrity_check", "PRAGMA <schema>integrity_check" and
// "PRAGMA <schema>foreign_key_check" in this order (`schema_prefix` is "" or "source."); a
// statement error is returned at once. Rows from the cipher check are INTEGRITY_FAILED at once;
// after the other two, INTEGRITY_FAILED unless the integrity check gave exactly "ok" and the
// foreign-key check no row.
[[nodiscard]] VaultStatus run_integrity_checks(Connection& connection, std::string_view schema_prefix);

}  // namespace ledgrove::vault::detail
