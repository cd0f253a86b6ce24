#pragma once
// The cipher version gate and the integrity checks of the main and of an attached schema.

#include <string_view>

#include "ledgrove/vault/error.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

// The cipher version gate on a version text: the pieces before the first and second "." must
// be unsigned decimal numbers fitting 32 bits (a leading "+" allowed), and the version at least
// 4.2. Anything after the second piece is ignored ("4.5.5 community" passes).
[[nodiscard]] bool is_supported_cipher_version(std::string_view text) noexcept;
// Reads "PRAGMA cipher_version" and applies the gate (CIPHER_UNAVAILABLE).
[[nodiscard]] VaultStatus check_cipher_version(Connection& connection);
// The cipher gate, then "PRAGMA cipher_integrity_check", "PRAGMA integrity_check" and
// "PRAGMA foreign_key_check": passes only with no cipher row, exactly one "ok" and no
// foreign-key row (INTEGRITY_FAILED otherwise; a page the cipher check reports is
// INTEGRITY_FAILED before the other two run). Writes nothing.
[[nodiscard]] VaultStatus check_database_integrity(Connection& connection);

namespace detail {

// Runs "PRAGMA <schema>cipher_integrity_check", "PRAGMA <schema>integrity_check" and
// "PRAGMA <schema>foreign_key_check" in this order (`schema_prefix` is "" or "source."); a
// statement error is returned at once. Rows from the cipher check are INTEGRITY_FAILED at once;
// after the other two, INTEGRITY_FAILED unless the integrity check gave exactly "ok" and the
// foreign-key check no row.
[[nodiscard]] VaultStatus run_integrity_checks(Connection& connection, std::string_view schema_prefix);

}  // namespace detail

}  // namespace ledgrove::vault
