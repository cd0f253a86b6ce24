/*
 * Opens the encrypted workspace database and brings it to the current schema. The steps depend on
 * their order: the key is given before any other statement runs, then the version is read, schema
 * and content are checked, an existing file of another version is copied, and only then are the
 * settings applied and the migration run, with the same checks made again after it. A failed step
 * ends the opening and closes the connection, and database errors leave here mapped to vault
 * errors. The text of the key statement lives in buffers that are reserved whole and zeroed at
 * scope end.
 */
#include "ledgrove/vault/connection.hpp"

#include <sqlite3.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "integrity.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/vault/schema.hpp"

namespace ledgrove::vault {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Holds key material and zeroes it however the scope ends.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear_secret(text_); }
  std::string& get() noexcept { return text_; }

 private:
  std::string text_;
};

DatabaseResult<std::string> read_first_text(const Row& row) { return row.read_text(0); }
DatabaseResult<std::int64_t> read_first_integer(const Row& row) { return row.read_integer(0); }

// An unsigned 32-bit decimal piece, "+" allowed in front.
bool is_version_number(std::string_view piece, std::uint32_t& value) noexcept {
  // std::from_chars takes no plus sign, so it is cut off first; a lone "+" then leaves nothing and
  // is refused.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  for (const char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  // With digits alone left, what can still fail is a number above 4294967295, which comes back as
  // out of range.
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return ec == std::errc() && end == piece.data() + piece.size();
}

}  // namespace

void clear_secret(std::string& text) noexcept {
  // explicit_bzero is not optimised away as a plain memset before a release may be. It reaches
  // just the current characters: a buffer the string gave up while growing is out of its reach,
  // which is why key text is built in reserved strings.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Gives two lowercase digits a byte, high half first, so 0xa7 becomes "a7". The result is key
// material in an ordinary string: the caller has to clear it.
std::string hex_encode_key(KeyView key) {
  std::string digits;
  digits.reserve(2 * kKeyBytes);
  for (const std::uint8_t byte : key) {
    digits.push_back(kHexDigits[byte >> 4]);
    digits.push_back(kHexDigits[byte & 0x0f]);
  }
  return digits;
}

std::string key_text(KeyView key) {
  std::string text;
  text.reserve(3 + 2 * kKeyBytes);  // one allocation, so no stray copy is left behind
  text += "x'";
  for (const std::uint8_t byte : key) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  text += '\'';
  return text;
}

VaultResult<Connection> open_keyed_connection(const std::filesystem::path& path, KeyView key) {
  auto connection = open_connection(path, workspace_open_flags());
  if (!connection) return std::unexpected(map_database_error(std::move(connection).error()));
  // Set before the first statement, so that each one from here on waits for a lock held elsewhere
  // instead of failing at once.
  sqlite3_busy_timeout(connection->handle(), kBusyTimeoutMs);

  {
    // PRAGMA key = 'x''<digits>''' : the key text as an SQL string literal.
    SecretText statement;
    // Growing would free a buffer that still holds key digits, so the room is taken at once. The
    // text before the key is 14 characters and the closing quote one, within the 16; the key text
    // counts twice, enough even if each of its characters were a quote to double.
    statement.get().reserve(16 + 2 * (3 + 2 * kKeyBytes));
    statement.get() += "PRAGMA key = '";
    {
      SecretText text;
      text.get() = key_text(key);
      for (const char c : text.get()) {
        if (c == '\'') statement.get() += '\'';
        statement.get() += c;
      }
    }
    statement.get() += '\'';
    // SQLCipher only records the key here; a wrong key shows at the first page read.
    auto keyed = execute_script(*connection, statement.get());
    if (!keyed) return std::unexpected(map_database_error(std::move(keyed).error()));
  }

  // A library without the codec ignores both pragmas, so the version row is the proof.
  auto version = query_one_row(*connection, "PRAGMA cipher_version", {}, read_first_text);
  if (!version) return std::unexpected(map_database_error(std::move(version).error()));
  if (version->empty()) return std::unexpected(VaultErrorCode::CipherUnavailable);
  return std::move(*connection);
}

// The schema name goes into the statement unquoted, so it must be a plain name such as "main".
// This is the first statement of an opening that reads the database file itself, so a wrong key
// for an existing file shows here.
VaultResult<std::int64_t> read_user_version(Connection& connection, std::string_view schema) {
  std::string sql = "PRAGMA ";
  sql += schema;
  sql += ".user_version";
  return mapped(query_one_row(connection, sql, {}, read_first_integer));
}

VaultStatus apply_connection_settings(Connection& connection) {
  return mapped(execute_script(connection, kConnectionSettings));
}

VaultStatus checkpoint_connection(Connection& connection) {
  // The wait is a setting of the connection and outlives this call, so the present value is kept
  // to be put back.
  auto timeout = query_one_row(connection, "PRAGMA busy_timeout", {}, read_first_integer);
  if (!timeout) return std::unexpected(map_database_error(std::move(timeout).error()));
  if (auto cleared = execute_script(connection, "PRAGMA busy_timeout = 0"); !cleared)
    return std::unexpected(map_database_error(std::move(cleared).error()));

  // The checkpoint must never wait: a reader or writer elsewhere makes it skip instead.
  auto checkpoint = query_one_row(connection, "PRAGMA wal_checkpoint(TRUNCATE)", {}, read_first_integer);

  // Put back before the checkpoint's outcome is looked at, so that a failed checkpoint does not
  // leave the connection without its wait.
  const std::string restore = "PRAGMA busy_timeout=" + std::to_string(*timeout);
  if (auto restored = execute_script(connection, restore); !restored)
    return std::unexpected(map_database_error(std::move(restored).error()));
  // SQLite answers a blocked checkpoint with a row whose first column is 1. That value is not
  // looked at, so a skipped truncation counts as success, as do the busy and locked errors below.
  if (checkpoint) return {};
  const DatabaseError& error = checkpoint.error();
  if (error.kind == DatabaseErrorKind::SqliteFailure &&
      (error.primary_code == SQLITE_BUSY || error.primary_code == SQLITE_LOCKED))
    return {};
  return std::unexpected(map_database_error(std::move(checkpoint).error()));
}

bool is_supported_cipher_version(std::string_view text) noexcept {
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return false;
  const std::string_view rest = text.substr(first_dot + 1);
  const std::string_view major_text = text.substr(0, first_dot);
  // "4.10.0 community" gives major 4 and minor 10, and passes because 10 is compared as a number
  // with 2. "4.6 community" has no second dot, so its minor piece is "6 community", no number, and
  // is refused.
  const std::string_view minor_text = rest.substr(0, rest.find('.'));
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if (!is_version_number(major_text, major) || !is_version_number(minor_text, minor)) return false;
  return major > 4 || (major == 4 && minor >= 2);
}

VaultStatus check_cipher_version(Connection& connection) {
  auto version = query_one_row(connection, "PRAGMA cipher_version", {}, read_first_text);
  if (!version) return std::unexpected(map_database_error(std::move(version).error()));
  if (!is_supported_cipher_version(*version)) return std::unexpected(VaultErrorCode::CipherUnavailable);
  return {};
}

namespace detail {

VaultStatus run_integrity_checks(Connection& connection, std::string_view schema_prefix) {
  const auto statement = [&](std::string_view name) {
    std::string sql = "PRAGMA ";
    sql += schema_prefix;
    sql += name;
    return sql;
  };
  auto cipher_rows = query_all_rows(connection, statement("cipher_integrity_check"), {}, read_first_text);
  if (!cipher_rows) return std::unexpected(map_database_error(std::move(cipher_rows).error()));
  // A page whose authentication fails cannot be decrypted, so the two checks below would only
  // fail as statements on it ("SQL logic error", "malformed") and hide what was found here.
  if (!cipher_rows->empty()) return std::unexpected(VaultErrorCode::Integrity);
  auto integrity_rows = query_all_rows(connection, statement("integrity_check"), {}, read_first_text);
  if (!integrity_rows) return std::unexpected(map_database_error(std::move(integrity_rows).error()));
  // A row stands for one broken reference. Only whether there are rows counts, so the reader takes
  // nothing out of them.
  auto foreign_rows = query_all_rows(connection, statement("foreign_key_check"), {},
                                     [](const Row&) -> DatabaseResult<int> { return 0; });
  if (!foreign_rows) return std::unexpected(map_database_error(std::move(foreign_rows).error()));

  const bool sound = cipher_rows->empty() && integrity_rows->size() == 1 && integrity_rows->front() == "ok" &&
                     foreign_rows->empty();
  if (!sound) return std::unexpected(VaultErrorCode::Integrity);
  return {};
}

}  // namespace detail

VaultStatus check_database_integrity(Connection& connection) {
  LEDGROVE_TRY(check_cipher_version(connection));
  return detail::run_integrity_checks(connection, "");
}

VaultResult<Connection> open_workspace_database(const std::filesystem::path& path, KeyView key,
                                                const PreMigrationCopier& copy) {
  // A file that cannot be looked up counts as absent, an empty one as new: neither gets a copy.
  struct stat st {};
  // Looked up before the database is opened, so the answer is about the file as it was found.
  const bool existing = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;

  auto opened = open_keyed_connection(path, key);
  if (!opened) return std::unexpected(std::move(opened).error());
  Connection connection = std::move(*opened);  // closed on every failure below

  auto version = read_user_version(connection, "main");
  if (!version) return std::unexpected(std::move(version).error());
  // Refused before the settings or the migration touch a file that a newer schema wrote.
  if (*version > kSchemaVersion) return std::unexpected(VaultErrorCode::FutureSchema);
  LEDGROVE_TRY(check_schema(connection, "main", *version));
  LEDGROVE_TRY(check_database_integrity(connection));

  if (existing && *version != kSchemaVersion) {
    // Migrating without a verified copy of the old state is never done.
    if (!copy) return std::unexpected(VaultErrorCode::RecoveryCopy);
    // The copier gets the connection before the settings and the migration, so it sees the old
    // state. Its failure ends the opening with the migration not begun.
    auto copied = copy(connection, path, key, *version);
    if (!copied) return std::unexpected(std::move(copied).error());
  }

  LEDGROVE_TRY(apply_connection_settings(connection));
  // Called for a current database too, with the version that was read, so it has to accept
  // kSchemaVersion as its start.
  LEDGROVE_TRY(migrate_schema(connection, *version));
  // The version read above is out of date after the migration, so the result is held against
  // kSchemaVersion.
  LEDGROVE_TRY(check_schema(connection, "main", kSchemaVersion));
  LEDGROVE_TRY(check_database_integrity(connection));
  (void)checkpoint_connection(connection);  // a skipped or failed truncation changes nothing here
  return connection;
}

// Looks at a database through a fresh connection that ends with this call, so nothing an earlier
// connection has cached or set takes part. The version must match exactly: a file one version
// older or newer is refused as a bad recovery copy, before its schema and content are checked.
VaultStatus reopen_and_check(const std::filesystem::path& path, KeyView key, std::int64_t expected_version) {
  auto connection = open_keyed_connection(path, key);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto version = read_user_version(*connection, "main");
  if (!version) return std::unexpected(std::move(version).error());
  if (*version != expected_version) return std::unexpected(VaultErrorCode::RecoveryCopy);
  LEDGROVE_TRY(check_schema(*connection, "main", *version));
  return check_database_integrity(*connection);
}

}  // namespace ledgrove::vault
