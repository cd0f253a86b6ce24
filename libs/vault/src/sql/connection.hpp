#pragma once
// Opening the workspace database: keyed open, version gate, checks, pre-migration copy,
// connection settings, migration and write-ahead-log checkpoint; and the small operations the
// copy, backup and restore paths share with it.
//
// The key is 32 raw bytes, given to SQLCipher as the raw-key text "x'" + 64 lowercase hex
// digits + "'", which skips key derivation. The text goes to the codec through sqlite3_key_v2,
// never as the text of a "PRAGMA key" statement (SQLite keeps its own copy of a statement's
// text, and never zeroes it). Every buffer holding the digits or the key text zeroes itself.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ledgrove/platform/secret_string.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"
#include "ledgrove/vault/vault.hpp"
#include "sql/open_files.hpp"
#include "sql/integrity.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

inline constexpr int kBusyTimeoutMs = 5000;

// Run as one batch on every workspace connection once it has passed its checks. The page cache
// (negative: KiB) holds what one result page touches (about 1,000 allocation leaves and the
// interior pages above them) with room to spare, so that no page is decrypted twice in one read
// and consecutive pages share their interior pages; SQLite's default of 2 MiB is smaller.
inline constexpr std::string_view kConnectionSettings =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
    "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 0; PRAGMA secure_delete = ON; "
    "PRAGMA busy_timeout = 5000; PRAGMA cache_size = -32768;";

// The 64 lowercase hexadecimal digits of the key, high half of each byte first.
[[nodiscard]] platform::SecretString hex_encode_key(KeyView key);
// "x'" + hex_encode_key(key) + "'" (67 characters).
[[nodiscard]] platform::SecretString key_text(KeyView key);

// The one unlock of a connection's main database: hands `key_material` to the codec with
// sqlite3_key_v2, exactly as "PRAGMA key = '<key_material>'" would, without an SQL text. A
// raw-key text ("x'" + hex digits + "'") is used as the key itself; any other text is a
// passphrase. SQLCipher only records the key here: a wrong key shows at the first page read.
[[nodiscard]] DatabaseStatus unlock_connection(Connection& connection, std::string_view key_material);
// unlock_connection with key_text(key).
[[nodiscard]] DatabaseStatus unlock_with_raw_key(Connection& connection, KeyView key);

// Opens (creating when missing) with workspace_open_flags() and a 5000 ms busy timeout, keys the
// connection, and requires "PRAGMA cipher_version" to give a row (DATABASE_ERROR otherwise)
// with a non-empty text (CIPHER_UNAVAILABLE otherwise). No page is read: a wrong key shows at
// the first real read. No settings are applied.
[[nodiscard]] VaultResult<Connection> open_keyed_connection(const std::filesystem::path& path, KeyView key);

// open_keyed_connection of the file already at `path`, never creating one, and only when it is
// the file `expected` names (open_file_identity, or the name's identity around the open where a
// VFS stacked over the unix one hides the descriptor). Anything else there, or nothing, is
// closed before any statement runs on it and refused with DATABASE_ERROR: no lock was taken and
// no "-wal" or "-shm" beside it was opened, made or changed. A symbolic link at `path` or in any
// of its folders is refused so too.
[[nodiscard]] VaultResult<Connection> open_keyed_connection_to(const std::filesystem::path& path,
                                                               const FileIdentity& expected, KeyView key);

// The first read of a connection from open_keyed_connection_to, which opens the write-ahead log
// SQLite finds by name beside the database: run only while the file at that name is `expected`
// (as open_log_identity reads the log another connection to the same file has open), and the log
// it then opened proven to be `expected`. DATABASE_ERROR otherwise, with no log made at the name;
// the connection is then not to be used. Its "-shm" needs no proof of its own: the unix VFS shares
// one among a process's connections to the same database file (the one proven at the open), so
// while the other connection is open this one maps that one's and opens none by name.
[[nodiscard]] VaultStatus open_expected_log(Connection& connection, const FileIdentity& expected);

// Runs kConnectionSettings.
[[nodiscard]] VaultStatus apply_connection_settings(Connection& connection);

// "PRAGMA wal_checkpoint(TRUNCATE)" with the busy timeout set to 0 for its duration and then
// restored to what it was; a checkpoint refused as busy or locked counts as success.
[[nodiscard]] VaultStatus checkpoint_connection(Connection& connection);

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
