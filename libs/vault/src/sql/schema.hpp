#pragma once
// The workspace schema: its seven migration scripts, the migration to the current version, and
// the check of a stored schema against the reference that the same scripts build in memory.

#include <cstdint>
#include <string_view>

#include "ledgrove/vault/error.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

inline constexpr std::int64_t kSchemaVersion = 7;

// "PRAGMA <schema>.user_version" (the schema name inserted as given).
[[nodiscard]] VaultResult<std::int64_t> read_user_version(Connection& connection, std::string_view schema);

// Script N takes a database from version N-1 to N (N from 1 to 7) and ends by setting
// user_version to N; any other N gives an empty text.
[[nodiscard]] std::string_view migration_script(std::int64_t version) noexcept;

// Brings a database from `from` (0 to 7, its schema already checked) to version 7 in one
// transaction, rewriting legacy rows on the way past version 1. At 7 it only begins and commits.
[[nodiscard]] VaultStatus migrate_schema(Connection& connection, std::int64_t from);

// The schema `schema` ("main", or an attached "source") must be exactly the reference schema of
// `version`: same tables, same column names, same table, index and trigger statements.
// UNKNOWN_SCHEMA otherwise, and for a version outside 0 to 7.
[[nodiscard]] VaultStatus check_schema(Connection& connection, std::string_view schema, std::int64_t version);

// For a restore source attached as "source": its version must be `target` (or 6 when the target
// is 7): FUTURE_SCHEMA when newer, INCOMPATIBLE_BACKUP_SCHEMA when older; then its schema, the
// cipher gate and its cipher, SQLite and foreign-key integrity.
[[nodiscard]] VaultStatus check_attached_source(Connection& connection, std::int64_t target);

}  // namespace ledgrove::vault
