#pragma once
// Opening the workspace database: keyed open, version gate, checks, pre-migration copy,
// connection settings, migration and write-ahead-log checkpoint; and the small operations the
// copy, backup and restore paths share with it.
//
// The key is 32 raw bytes, given to SQLCipher as the raw-key text "x'" + 64 lowercase hex
// digits + "'", which skips key derivation. Every buffer holding the digits or the key text is
// zeroed before it is released.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/statement.hpp"

namespace ledgrove::vault {

inline constexpr std::size_t kKeyBytes = 32;
using WorkspaceKey = std::array<std::uint8_t, kKeyBytes>;
using KeyView = std::span<const std::uint8_t, kKeyBytes>;

inline constexpr int kBusyTimeoutMs = 5000;

// Run as one batch on every workspace connection once it has passed its checks.
inline constexpr std::string_view kConnectionSettings =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
    "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 0; PRAGMA secure_delete = ON; "
    "PRAGMA busy_timeout = 5000;";

// The 64 lowercase hexadecimal digits of the key, high half of each byte first.
[[nodiscard]] std::string hex_encode_key(KeyView key);
// "x'" + hex_encode_key(key) + "'" (67 characters).
[[nodiscard]] std::string key_text(KeyView key);
// Overwrites the text's bytes with zeros (they held key material) and empties it.
void clear_secret(std::string& text) noexcept;

// Opens (creating when missing) with workspace_open_flags() and a 5000 ms busy timeout, keys the
// connection, and requires "PRAGMA cipher_version" to give a row (DATABASE_ERROR otherwise)
// with a non-empty text (CIPHER_UNAVAILABLE otherwise). No page is read: a wrong key shows at
// the first real read. No settings are applied.
[[nodiscard]] VaultResult<Connection> open_keyed_connection(const std::filesystem::path& path, KeyView key);

// "PRAGMA <schema>.user_version" (the schema name inserted as given).
[[nodiscard]] VaultResult<std::int64_t> read_user_version(Connection& connection, std::string_view schema);

// Runs kConnectionSettings.
[[nodiscard]] VaultStatus apply_connection_settings(Connection& connection);

// "PRAGMA wal_checkpoint(TRUNCATE)" with the busy timeout set to 0 for its duration and then
// restored to what it was; a checkpoint refused as busy or locked counts as success.
[[nodiscard]] VaultStatus checkpoint_connection(Connection& connection);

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

// Makes the verified pre-migration copy of a workspace about to be migrated (the connection is
// open, checked and not yet configured; the version is the stored one) and answers its path.
using PreMigrationCopier = std::function<VaultResult<std::filesystem::path>(
    Connection& connection, const std::filesystem::path& database, KeyView key, std::int64_t version)>;

// The one open of a workspace database file: keyed open, version gate (FUTURE_SCHEMA above 7),
// schema and integrity checks, the pre-migration copy (only for a file that existed with a
// length above 0 and is not at version 7), settings, migration to 7 in one transaction, the
// checks again, and a checkpoint whose outcome is ignored. Without a copier an existing older
// workspace is not migrated: the open fails with RECOVERY_COPY_FAILED.
[[nodiscard]] VaultResult<Connection> open_workspace_database(const std::filesystem::path& path, KeyView key,
                                                              const PreMigrationCopier& copy);

// Proves that a freshly written database opens with its key, holds `expected_version`
// (RECOVERY_COPY_FAILED otherwise), has the reference schema of it and is sound. Writes nothing.
[[nodiscard]] VaultStatus reopen_and_check(const std::filesystem::path& path, KeyView key,
                                           std::int64_t expected_version);

}  // namespace ledgrove::vault
