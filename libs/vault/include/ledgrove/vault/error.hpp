#pragma once
// The workspace store's one error, the statement layer's error beneath it, and the mapping
// between the two.
//
// A store operation answers its value or one VaultError. The text form of a VaultError is its
// code ("DATABASE_BUSY", ...) and nothing else; the database failure that DATABASE_ERROR carries
// shows only in the debug form, never in what reaches the user.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ledgrove::vault {

// Numbers are part of the contract: callers carry a code onward by its number.
enum class VaultErrorCode : std::uint8_t {
  CipherUnavailable = 0,            // "CIPHER_UNAVAILABLE"
  FutureSchema = 1,                 // "FUTURE_SCHEMA"
  InvalidRecoveryKey = 2,           // "INVALID_RECOVERY_KEY"
  IncompatibleBackupSchema = 3,     // "INCOMPATIBLE_BACKUP_SCHEMA"
  BackupNotQuiesced = 4,            // "BACKUP_NOT_QUIESCED"
  KeyGeneration = 5,                // "KEY_GENERATION_FAILED"
  KeyProtection = 6,                // "KEY_PROTECTION_FAILED"
  InvalidSnapshot = 7,              // "INVALID_SNAPSHOT"
  CorruptSnapshot = 8,              // "CORRUPT_SNAPSHOT"
  RunNotFound = 9,                  // "RUN_NOT_FOUND"
  EntryNotFound = 10,               // "ENTRY_NOT_FOUND"
  RevisionConflict = 11,            // "REVISION_CONFLICT"
  InvalidPage = 12,                 // "INVALID_PAGE"
  InvalidRecoveryDestination = 13,  // "INVALID_RECOVERY_DESTINATION"
  RecoveryCopy = 14,                // "RECOVERY_COPY_FAILED"
  KeyStore = 15,                    // "KEY_STORE_FAILED"
  KeyMissing = 16,                  // "KEY_MISSING"
  UnknownSchema = 17,               // "UNKNOWN_SCHEMA"
  FinancialHistoryUnavailable = 18, // "FINANCIAL_HISTORY_UNAVAILABLE"
  FinancialHistoryLimit = 19,       // "FINANCIAL_HISTORY_LIMIT"
  ControlJournalTruncated = 20,     // "CONTROL_JOURNAL_TRUNCATED"
  Integrity = 21,                   // "INTEGRITY_FAILED"
  DiskFull = 22,                    // "DISK_FULL"
  Database = 23,                    // "DATABASE_ERROR"
  Busy = 24,                        // "DATABASE_BUSY"
};

inline constexpr std::size_t kVaultErrorCodeCount = 25;

// The code text, e.g. "RECOVERY_COPY_FAILED".
[[nodiscard]] std::string_view to_text(VaultErrorCode code) noexcept;
// The debug name, e.g. "RecoveryCopy".
[[nodiscard]] std::string_view debug_name(VaultErrorCode code) noexcept;

// --- the statement layer's error -------------------------------------------------------------

enum class DatabaseErrorKind : std::uint8_t {
  SqliteFailure,           // an SQLite call answered an error code
  NoRow,                   // a one-row query found no row
  StatementReturnedRows,   // a statement run for its effect produced a row
  MultipleStatements,      // an SQL text held a second statement
  ParameterCountMismatch,  // supplied parameters differ from the placeholders
  ColumnIndexOutOfRange,   // a row reader asked for a column the result does not have
  WrongColumnType,         // a column's storage class is not one its reader accepts
  InvalidText,             // TEXT bytes that are not UTF-8
  MalformedStoredValue,    // a row reader's own check refused a stored value
  InvalidPath,             // a file name that is not UTF-8 or holds a NUL
};

// SQLite's storage classes, numbered as SQLite numbers them.
enum class StorageClass : std::uint8_t { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

struct DatabaseError {
  DatabaseErrorKind kind = DatabaseErrorKind::SqliteFailure;
  int primary_code = 0;   // SqliteFailure: the primary result code (extended & 0xff)
  int extended_code = 0;  // SqliteFailure: the extended result code
  std::string message;    // SqliteFailure: SQLite's message; other kinds: what was refused
  int column = -1;        // column kinds: the index asked for
  std::string column_name;
  StorageClass found = StorageClass::Null;  // WrongColumnType: the class found
  int expected_parameters = 0;              // ParameterCountMismatch
  int supplied_parameters = 0;

  [[nodiscard]] static DatabaseError sqlite(int extended_code, std::string message);
  [[nodiscard]] static DatabaseError of_kind(DatabaseErrorKind kind, std::string message = {});

  [[nodiscard]] bool is_no_row() const noexcept { return kind == DatabaseErrorKind::NoRow; }
  // For diagnostics only, e.g. "sqlite failure 19/2067: UNIQUE constraint failed: runs.run_id".
  [[nodiscard]] std::string describe() const;
};

template <class T>
using DatabaseResult = std::expected<T, DatabaseError>;
using DatabaseStatus = std::expected<void, DatabaseError>;

// --- the store's error ------------------------------------------------------------------------

class VaultError {
 public:
  // Any code; DATABASE_ERROR built this way carries no failure.
  VaultError(VaultErrorCode code) noexcept : code_(code) {}  // NOLINT: codes convert implicitly
  // A database failure converts through map_database_error, so that a statement-layer error
  // returned from a store body is always translated by the one rule.
  VaultError(DatabaseError error);  // NOLINT

  [[nodiscard]] VaultErrorCode code() const noexcept { return code_; }
  // The failure DATABASE_ERROR carries (also kept for DISK_FULL and DATABASE_BUSY when they came
  // from one); nullptr otherwise.
  [[nodiscard]] const DatabaseError* database() const noexcept { return database_ ? &*database_ : nullptr; }
  // True when this is DATABASE_ERROR carrying the statement layer's no-row outcome.
  [[nodiscard]] bool is_no_row() const noexcept;

  [[nodiscard]] std::string_view text() const noexcept { return to_text(code_); }
  // The name, and for DATABASE_ERROR the carried failure: "Database(sqlite failure 11/11: ...)".
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const VaultError& a, VaultErrorCode b) noexcept { return a.code_ == b; }

 private:
  friend VaultError map_database_error(DatabaseError error);
  VaultError(VaultErrorCode code, DatabaseError error) : code_(code), database_(std::move(error)) {}

  VaultErrorCode code_;
  std::optional<DatabaseError> database_;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;
using VaultStatus = std::expected<void, VaultError>;

// DISK_FULL for a message holding "database or disk is full" or SQLITE_FULL; DATABASE_BUSY for
// SQLITE_BUSY or SQLITE_LOCKED; DATABASE_ERROR carrying the failure for everything else. Never fails.
[[nodiscard]] VaultError map_database_error(DatabaseError error);

// A statement-layer result as a store result.
template <class T>
[[nodiscard]] VaultResult<T> mapped(DatabaseResult<T>&& result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(map_database_error(std::move(result).error()));
}

// The same when only success matters (a statement's change count, a query's row).
template <class T>
[[nodiscard]] VaultStatus mapped_status(DatabaseResult<T>&& result) {
  if (result) return {};
  return std::unexpected(map_database_error(std::move(result).error()));
}

}  // namespace ledgrove::vault
