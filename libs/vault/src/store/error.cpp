/*
 * Turns failures of the database layer into the store's own error codes and into text for callers
 * and logs. A DatabaseError is built by sqlite() or of_kind(), and map_database_error() then picks
 * the VaultErrorCode it is reported under. Constructing a VaultError from a DatabaseError runs
 * through that same mapping, so both ways give the same code. The names come from one table
 * indexed by the code's number, so the table's order has to follow the enum's.
 */
#include "ledgrove/vault/error.hpp"

#include <sqlite3.h>

#include <array>

namespace ledgrove::vault {
namespace {

// The two spellings differ in more than case, as KEY_GENERATION_FAILED and KeyGeneration show, so
// neither can be derived from the other and a new code needs both.
struct CodeNames {
  std::string_view text;
  std::string_view name;
};

// Indexed by the code's number.
constexpr std::array<CodeNames, kVaultErrorCodeCount> kNames = {{
    {"CIPHER_UNAVAILABLE", "CipherUnavailable"},
    {"FUTURE_SCHEMA", "FutureSchema"},
    {"INVALID_RECOVERY_KEY", "InvalidRecoveryKey"},
    {"INCOMPATIBLE_BACKUP_SCHEMA", "IncompatibleBackupSchema"},
    {"BACKUP_NOT_QUIESCED", "BackupNotQuiesced"},
    {"KEY_GENERATION_FAILED", "KeyGeneration"},
    {"KEY_PROTECTION_FAILED", "KeyProtection"},
    {"INVALID_SNAPSHOT", "InvalidSnapshot"},
    {"CORRUPT_SNAPSHOT", "CorruptSnapshot"},
    {"RUN_NOT_FOUND", "RunNotFound"},
    {"ENTRY_NOT_FOUND", "EntryNotFound"},
    {"REVISION_CONFLICT", "RevisionConflict"},
    {"INVALID_PAGE", "InvalidPage"},
    {"INVALID_RECOVERY_DESTINATION", "InvalidRecoveryDestination"},
    {"RECOVERY_COPY_FAILED", "RecoveryCopy"},
    {"KEY_STORE_FAILED", "KeyStore"},
    {"KEY_MISSING", "KeyMissing"},
    {"UNKNOWN_SCHEMA", "UnknownSchema"},
    {"FINANCIAL_HISTORY_UNAVAILABLE", "FinancialHistoryUnavailable"},
    {"FINANCIAL_HISTORY_LIMIT", "FinancialHistoryLimit"},
    {"CONTROL_JOURNAL_TRUNCATED", "ControlJournalTruncated"},
    {"INTEGRITY_FAILED", "Integrity"},
    {"DISK_FULL", "DiskFull"},
    {"DATABASE_ERROR", "Database"},
    {"DATABASE_BUSY", "Busy"},
}};

constexpr std::string_view kDiskFullMessage = "database or disk is full";

std::string_view kind_name(DatabaseErrorKind kind) noexcept {
  switch (kind) {
    case DatabaseErrorKind::SqliteFailure: return "sqlite failure";
    case DatabaseErrorKind::NoRow: return "no row";
    case DatabaseErrorKind::StatementReturnedRows: return "statement returned rows";
    case DatabaseErrorKind::MultipleStatements: return "multiple statements";
    case DatabaseErrorKind::ParameterCountMismatch: return "parameter count mismatch";
    case DatabaseErrorKind::ColumnIndexOutOfRange: return "column index out of range";
    case DatabaseErrorKind::WrongColumnType: return "wrong column type";
    case DatabaseErrorKind::InvalidText: return "invalid text";
    case DatabaseErrorKind::MalformedStoredValue: return "malformed stored value";
    case DatabaseErrorKind::InvalidPath: return "invalid path";
  }
  // Reached only by a number outside the enum; the switch has no default, so a compiler can warn
  // when a new kind is left out.
  return "database error";
}

std::string_view class_name(StorageClass found) noexcept {
  switch (found) {
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Real: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
    case StorageClass::Null: return "NULL";
  }
  return "?";
}

}  // namespace

// A number past the table's end answers DATABASE_ERROR instead of reading beyond the array, and
// debug_name falls back to the matching name.
std::string_view to_text(VaultErrorCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index].text : "DATABASE_ERROR";
}

std::string_view debug_name(VaultErrorCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index].name : "Database";
}

DatabaseError DatabaseError::sqlite(int extended_code, std::string message) {
  DatabaseError error;
  error.kind = DatabaseErrorKind::SqliteFailure;
  error.extended_code = extended_code;
  // SQLite keeps the primary code in the low byte of an extended one: 261 (SQLITE_BUSY_RECOVERY) &
  // 0xff gives 5, SQLITE_BUSY. map_database_error compares this value, so every extended variant
  // follows its primary code.
  error.primary_code = extended_code & 0xff;
  error.message = std::move(message);
  return error;
}

DatabaseError DatabaseError::of_kind(DatabaseErrorKind kind, std::string message) {
  DatabaseError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

// Builds the kind's name, then the details that kind has, then the message if there is one. Codes
// 5 and 261 with a message read "sqlite failure 5/261: database is locked"; a column error reads
// "wrong column type at column 2 (pending), found TEXT".
std::string DatabaseError::describe() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case DatabaseErrorKind::SqliteFailure:
      out += ' ';
      out += std::to_string(primary_code);
      out += '/';
      out += std::to_string(extended_code);
      break;
    case DatabaseErrorKind::ParameterCountMismatch:
      out += ": expected ";
      out += std::to_string(expected_parameters);
      out += ", supplied ";
      out += std::to_string(supplied_parameters);
      break;
    case DatabaseErrorKind::WrongColumnType:
    case DatabaseErrorKind::ColumnIndexOutOfRange:
    case DatabaseErrorKind::InvalidText:
    case DatabaseErrorKind::MalformedStoredValue:
      out += " at column ";
      out += std::to_string(column);
      if (!column_name.empty()) {
        out += " (";
        out += column_name;
        out += ')';
      }
      if (kind == DatabaseErrorKind::WrongColumnType) {
        out += ", found ";
        out += class_name(found);
      }
      break;
    default:
      break;
  }
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

// map_database_error builds its answer with the constructor that takes a code and an error; using
// this one there would recurse without end.
VaultError::VaultError(DatabaseError error) : VaultError(map_database_error(std::move(error))) {}

bool VaultError::is_no_row() const noexcept {
  return code_ == VaultErrorCode::Database && database_ && database_->is_no_row();
}

std::string VaultError::debug_text() const {
  std::string out(debug_name(code_));
  // Only the general Database code shows its cause; DiskFull and Busy print the bare name even
  // when they came from a DatabaseError.
  if (code_ == VaultErrorCode::Database && database_) {
    out += '(';
    out += database_->describe();
    out += ')';
  }
  return out;
}

VaultError map_database_error(DatabaseError error) {
  if (error.kind == DatabaseErrorKind::SqliteFailure) {
    // The message comes first: SQLite reports a full disk under SQLITE_IOERR codes too.
    if (error.message.find(kDiskFullMessage) != std::string::npos)
      return VaultError(VaultErrorCode::DiskFull, std::move(error));
    // Both lock codes become Busy. Kinds other than SqliteFailure skip these tests, since their
    // primary_code was not set from an SQLite result.
    if (error.primary_code == SQLITE_BUSY || error.primary_code == SQLITE_LOCKED)
      return VaultError(VaultErrorCode::Busy, std::move(error));
    if (error.primary_code == SQLITE_FULL) return VaultError(VaultErrorCode::DiskFull, std::move(error));
  }
  return VaultError(VaultErrorCode::Database, std::move(error));
}

}  // namespace ledgrove::vault
