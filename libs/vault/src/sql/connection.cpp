#include "sql/connection.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "sql/open_files.hpp"
#include "sql/schema.hpp"

namespace ledgrove::vault {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

DatabaseResult<std::string> read_first_text(const Row& row) { return row.read_text(0); }
DatabaseResult<std::int64_t> read_first_integer(const Row& row) { return row.read_integer(0); }

void append_hex(platform::SecretString& text, KeyView key) {
  for (const std::uint8_t byte : key) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
}

}  // namespace

platform::SecretString hex_encode_key(KeyView key) {
  platform::SecretString digits;
  digits.reserve(2 * kKeyBytes);  // one allocation, so no stray copy is left behind
  append_hex(digits, key);
  return digits;
}

platform::SecretString key_text(KeyView key) {
  platform::SecretString text;
  text.reserve(3 + 2 * kKeyBytes);
  text.append("x'");
  append_hex(text, key);
  text.push_back('\'');
  return text;
}

DatabaseStatus unlock_connection(Connection& connection, std::string_view key_material) {
  // SQLCipher takes its own copy of the key (and zeroes it when the connection closes).
  const int rc = sqlite3_key_v2(connection.handle(), "main", key_material.data(),
                                static_cast<int>(key_material.size()));
  if (rc != SQLITE_OK) return std::unexpected(DatabaseError::sqlite(rc, sqlite3_errmsg(connection.handle())));
  return {};
}

DatabaseStatus unlock_with_raw_key(Connection& connection, KeyView key) {
  const platform::SecretString text = key_text(key);
  return unlock_connection(connection, text.view());
}

namespace {

VaultStatus key_opened_connection(Connection& connection, KeyView key) {
  sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs);
  LEDGROVE_TRY(mapped(unlock_with_raw_key(connection, key)));

  // A library without the codec ignores the key, so the version row is the proof.
  LEDGROVE_TRY_ASSIGN(const std::string version,
                      mapped(query_one_row(connection, "PRAGMA cipher_version", {}, read_first_text)));
  if (version.empty()) return std::unexpected(VaultErrorCode::CipherUnavailable);
  return {};
}

}  // namespace

VaultResult<Connection> open_keyed_connection(const std::filesystem::path& path, KeyView key) {
  LEDGROVE_TRY_ASSIGN(Connection connection, mapped(open_connection(path, workspace_open_flags())));
  LEDGROVE_TRY(key_opened_connection(connection, key));
  return connection;
}

VaultResult<Connection> open_keyed_connection_to(const std::filesystem::path& path, const FileIdentity& expected,
                                                 KeyView key) {
  // Opening reads the file's first bytes and nothing else: no lock is taken and neither "-wal"
  // nor "-shm" is looked at until the first statement. So another file found at the path is left
  // exactly as it was, and a missing one is not made. SQLite finds those two beside the file a
  // link leads to, not beside the name: a link anywhere in the path is refused before the open.
  const auto before = identity_at(path);
  LEDGROVE_TRY_ASSIGN(Connection connection,
                      mapped(open_connection(path, (workspace_open_flags() & ~SQLITE_OPEN_CREATE) |
                                                       SQLITE_OPEN_NOFOLLOW)));
  const auto opened = open_file_identity(connection);
  // Through a VFS stacked over the unix one the descriptor is out of reach: the name then has to
  // have led to the expected file both just before and just after the open.
  const bool proven = opened ? *opened == expected : before == expected && identity_at(path) == expected;
  if (!proven) return std::unexpected(VaultErrorCode::Database);
  LEDGROVE_TRY(key_opened_connection(connection, key));
  return connection;
}

VaultStatus open_expected_log(Connection& connection, const FileIdentity& expected) {
  const char* name = sqlite3_db_filename(connection.handle(), "main");
  if (name == nullptr || *name == '\0') return std::unexpected(VaultErrorCode::Database);
  // The first read opens the log by its name, making one when none is there: it is let run only
  // while that name leads to the expected log.
  if (identity_at(sqlite3_filename_wal(name)) != expected) return std::unexpected(VaultErrorCode::Database);
  LEDGROVE_TRY(mapped(query_one_row(connection, "SELECT COUNT(*) FROM sqlite_schema", {}, read_first_integer)));
  // The name may have changed between that look and the open: the log opened is what counts.
  if (open_log_identity(connection) != expected) return std::unexpected(VaultErrorCode::Database);
  return {};
}

VaultStatus apply_connection_settings(Connection& connection) {
  return mapped(execute_script(connection, kConnectionSettings));
}

VaultStatus checkpoint_connection(Connection& connection) {
  LEDGROVE_TRY_ASSIGN(const std::int64_t timeout,
                      mapped(query_one_row(connection, "PRAGMA busy_timeout", {}, read_first_integer)));
  LEDGROVE_TRY(mapped(execute_script(connection, "PRAGMA busy_timeout = 0")));

  // The checkpoint must never wait: a reader or writer elsewhere makes it skip instead.
  auto checkpoint = query_one_row(connection, "PRAGMA wal_checkpoint(TRUNCATE)", {}, read_first_integer);

  const std::string restore = "PRAGMA busy_timeout=" + std::to_string(timeout);
  LEDGROVE_TRY(mapped(execute_script(connection, restore)));
  if (checkpoint) return {};
  const DatabaseError& error = checkpoint.error();
  if (error.kind == DatabaseErrorKind::SqliteFailure &&
      (error.primary_code == SQLITE_BUSY || error.primary_code == SQLITE_LOCKED))
    return {};
  return std::unexpected(map_database_error(std::move(checkpoint).error()));
}

VaultResult<Connection> open_workspace_database(const std::filesystem::path& path, KeyView key,
                                                const PreMigrationCopier& copy) {
  // A file that cannot be looked up counts as absent, an empty one as new: neither gets a copy.
  const auto size = platform::entry_size(path);
  const bool existing = size && *size > 0;

  // Closed on every failure below.
  LEDGROVE_TRY_ASSIGN(Connection connection, open_keyed_connection(path, key));

  LEDGROVE_TRY_ASSIGN(const std::int64_t version, read_user_version(connection, "main"));
  if (version > kSchemaVersion) return std::unexpected(VaultErrorCode::FutureSchema);
  LEDGROVE_TRY(check_schema(connection, "main", version));
  LEDGROVE_TRY(check_database_integrity(connection));

  if (existing && version != kSchemaVersion) {
    // Migrating without a verified copy of the old state is never done.
    if (!copy) return std::unexpected(VaultErrorCode::RecoveryCopy);
    LEDGROVE_TRY(copy(connection, path, key, version));
  }

  LEDGROVE_TRY(apply_connection_settings(connection));
  LEDGROVE_TRY(migrate_schema(connection, version));
  LEDGROVE_TRY(check_schema(connection, "main", kSchemaVersion));
  LEDGROVE_TRY(check_database_integrity(connection));
  (void)checkpoint_connection(connection);  // a skipped or failed truncation changes nothing here
  return connection;
}

VaultStatus reopen_and_check(const std::filesystem::path& path, KeyView key, std::int64_t expected_version) {
  LEDGROVE_TRY_ASSIGN(Connection connection, open_keyed_connection(path, key));
  LEDGROVE_TRY_ASSIGN(const std::int64_t version, read_user_version(connection, "main"));
  if (version != expected_version) return std::unexpected(VaultErrorCode::RecoveryCopy);
  LEDGROVE_TRY(check_schema(connection, "main", version));
  return check_database_integrity(connection);
}

}  // namespace ledgrove::vault
