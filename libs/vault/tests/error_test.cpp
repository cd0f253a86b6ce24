/*
 * Pins down how vault errors are named and how database failures turn into them. The first test
 * fixes each code's number, public text and debug name. The others follow a DatabaseError through
 * map_database_error: the message of an SQLite failure is looked at first, then its primary code,
 * and what remains becomes Database. The original failure stays attached for diagnostics, while
 * the public text does not reveal it.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "ledgrove/vault/error.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

TEST(VaultErrorTest, EveryCodeHasItsOwnTextAndName) {
  struct Row { VaultErrorCode code; std::string_view text; std::string_view name; };
  // The rows must stand in the order of the enum, because the loop uses the index as the expected
  // number: CipherUnavailable is 0 and Busy is 24. The texts can't be derived from the names, as
  // KeyStore gives KEY_STORE_FAILED and Busy gives DATABASE_BUSY.
  const std::vector<Row> rows = {
      {VaultErrorCode::CipherUnavailable, "CIPHER_UNAVAILABLE", "CipherUnavailable"},
      {VaultErrorCode::FutureSchema, "FUTURE_SCHEMA", "FutureSchema"},
      {VaultErrorCode::InvalidRecoveryKey, "INVALID_RECOVERY_KEY", "InvalidRecoveryKey"},
      {VaultErrorCode::IncompatibleBackupSchema, "INCOMPATIBLE_BACKUP_SCHEMA", "IncompatibleBackupSchema"},
      {VaultErrorCode::BackupNotQuiesced, "BACKUP_NOT_QUIESCED", "BackupNotQuiesced"},
      {VaultErrorCode::KeyGeneration, "KEY_GENERATION_FAILED", "KeyGeneration"},
      {VaultErrorCode::KeyProtection, "KEY_PROTECTION_FAILED", "KeyProtection"},
      {VaultErrorCode::InvalidSnapshot, "INVALID_SNAPSHOT", "InvalidSnapshot"},
      {VaultErrorCode::CorruptSnapshot, "CORRUPT_SNAPSHOT", "CorruptSnapshot"},
      {VaultErrorCode::RunNotFound, "RUN_NOT_FOUND", "RunNotFound"},
      {VaultErrorCode::EntryNotFound, "ENTRY_NOT_FOUND", "EntryNotFound"},
      {VaultErrorCode::RevisionConflict, "REVISION_CONFLICT", "RevisionConflict"},
      {VaultErrorCode::InvalidPage, "INVALID_PAGE", "InvalidPage"},
      {VaultErrorCode::InvalidRecoveryDestination, "INVALID_RECOVERY_DESTINATION", "InvalidRecoveryDestination"},
      {VaultErrorCode::RecoveryCopy, "RECOVERY_COPY_FAILED", "RecoveryCopy"},
      {VaultErrorCode::KeyStore, "KEY_STORE_FAILED", "KeyStore"},
      {VaultErrorCode::KeyMissing, "KEY_MISSING", "KeyMissing"},
      {VaultErrorCode::UnknownSchema, "UNKNOWN_SCHEMA", "UnknownSchema"},
      {VaultErrorCode::FinancialHistoryUnavailable, "FINANCIAL_HISTORY_UNAVAILABLE", "FinancialHistoryUnavailable"},
      {VaultErrorCode::FinancialHistoryLimit, "FINANCIAL_HISTORY_LIMIT", "FinancialHistoryLimit"},
      {VaultErrorCode::ControlJournalTruncated, "CONTROL_JOURNAL_TRUNCATED", "ControlJournalTruncated"},
      {VaultErrorCode::Integrity, "INTEGRITY_FAILED", "Integrity"},
      {VaultErrorCode::DiskFull, "DISK_FULL", "DiskFull"},
      {VaultErrorCode::Database, "DATABASE_ERROR", "Database"},
      {VaultErrorCode::Busy, "DATABASE_BUSY", "Busy"},
  };
  // Makes a newly counted code fail here until it gets a row. It is an ASSERT because the loop
  // means little with an incomplete table.
  ASSERT_EQ(rows.size(), kVaultErrorCodeCount);
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(static_cast<std::size_t>(rows[i].code), i);
    EXPECT_EQ(to_text(rows[i].code), rows[i].text);
    EXPECT_EQ(debug_name(rows[i].code), rows[i].name);
    texts.insert(rows[i].text);
  }
  // The set drops duplicates, so two codes sharing one text would leave it smaller than the table.
  EXPECT_EQ(texts.size(), rows.size());
}

TEST(MapDatabaseErrorTest, ChoosesTheCodeByMessageThenPrimaryCode) {
  struct Row { const char* label; DatabaseError error; VaultErrorCode code; };
  // Extended SQLite codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, or
  // 2 * 256 + 5, and 5 is SQLITE_BUSY. The message wins over the code, so even a constraint
  // failure becomes DiskFull when the full-disk words occur anywhere in its message.
  const std::vector<Row> rows = {
      {"io error reporting a full disk", DatabaseError::sqlite(SQLITE_IOERR_WRITE, "database or disk is full"),
       VaultErrorCode::DiskFull},
      {"full disk message after other words",
       DatabaseError::sqlite(SQLITE_CONSTRAINT, "step failed: database or disk is full (13)"), VaultErrorCode::DiskFull},
      {"busy", DatabaseError::sqlite(SQLITE_BUSY, "database is locked"), VaultErrorCode::Busy},
      {"busy snapshot", DatabaseError::sqlite(SQLITE_BUSY_SNAPSHOT, "x"), VaultErrorCode::Busy},
      {"locked", DatabaseError::sqlite(SQLITE_LOCKED, "database table is locked"), VaultErrorCode::Busy},
      {"locked shared cache", DatabaseError::sqlite(SQLITE_LOCKED_SHAREDCACHE, "x"), VaultErrorCode::Busy},
      {"full without the message", DatabaseError::sqlite(SQLITE_FULL, "x"), VaultErrorCode::DiskFull},
      {"constraint", DatabaseError::sqlite(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed"),
       VaultErrorCode::Database},
      {"not a database", DatabaseError::sqlite(SQLITE_NOTADB, "file is not a database"), VaultErrorCode::Database},
      {"corrupt", DatabaseError::sqlite(SQLITE_CORRUPT, "database disk image is malformed"), VaultErrorCode::Database},
      {"no row", DatabaseError::of_kind(DatabaseErrorKind::NoRow), VaultErrorCode::Database},
      // Only SQLite's own failures are read for the message.
      {"library failure quoting the message",
       DatabaseError::of_kind(DatabaseErrorKind::MalformedStoredValue, "database or disk is full"),
       VaultErrorCode::Database},
      {"wrong column type", DatabaseError::of_kind(DatabaseErrorKind::WrongColumnType), VaultErrorCode::Database},
      {"parameter count", DatabaseError::of_kind(DatabaseErrorKind::ParameterCountMismatch), VaultErrorCode::Database},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const VaultError mapped_error = map_database_error(row.error);
    EXPECT_EQ(mapped_error.code(), row.code);
    const VaultError converted = row.error;  // the implicit conversion uses the same rule
    EXPECT_EQ(converted.code(), row.code);
  }
}

TEST(MapDatabaseErrorTest, DatabaseErrorKeepsItsFailureForDiagnosticsOnly) {
  const VaultError error = map_database_error(DatabaseError::sqlite(SQLITE_CONSTRAINT_TRIGGER, "boom"));
  EXPECT_EQ(error.text(), "DATABASE_ERROR");
  // Stops the test before the pointer is followed below.
  ASSERT_NE(error.database(), nullptr);
  EXPECT_EQ(error.database()->primary_code, SQLITE_CONSTRAINT);
  // Shows primary and extended code together: SQLITE_CONSTRAINT_TRIGGER is 1811, or 7 * 256 + 19.
  // The message "boom" appears here but not in text().
  EXPECT_EQ(error.debug_text(), "Database(sqlite failure 19/1811: boom)");

  EXPECT_TRUE(map_database_error(DatabaseError::of_kind(DatabaseErrorKind::NoRow)).is_no_row());
  // The code Database alone is not enough for is_no_row(): it needs the attached NoRow failure.
  // Without an attached failure, debug_text() is just the name of the code.
  EXPECT_FALSE(VaultError(VaultErrorCode::Database).is_no_row());
  EXPECT_EQ(VaultError(VaultErrorCode::Busy).debug_text(), "Busy");
}

}  // namespace
}  // namespace ledgrove::vault
