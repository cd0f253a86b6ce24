// A digest of what a database holds, independent of how its pages happen to be laid out or
// encrypted: two copies of one state, each exported under its own fresh salt, digest alike.

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_internal.hpp"
#include "ledgrove/contracts/sha256.hpp"

namespace ledgrove::vault {
namespace {

using StatementHandle = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

std::optional<StatementHandle> prepare(Connection& connection, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), static_cast<int>(sql.size() + 1), &statement, nullptr) !=
          SQLITE_OK ||
      statement == nullptr) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  return StatementHandle(statement, &sqlite3_finalize);
}

void add_number(contracts::Sha256& digest, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(bytes, sizeof bytes);
}

// Every value carries its storage class and, for texts and blobs, its length, so that no two
// different rows feed the digest the same bytes.
void add_column(contracts::Sha256& digest, sqlite3_stmt* statement, int column) {
  const int type = sqlite3_column_type(statement, column);
  const auto tag = static_cast<std::uint8_t>(type);
  digest.update(&tag, 1);
  switch (type) {
    case SQLITE_INTEGER:
      add_number(digest, static_cast<std::uint64_t>(sqlite3_column_int64(statement, column)));
      break;
    case SQLITE_FLOAT:
      add_number(digest, std::bit_cast<std::uint64_t>(sqlite3_column_double(statement, column)));
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                              : sqlite3_column_blob(statement, column);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      add_number(digest, size);
      if (size > 0) digest.update(bytes, size);
      break;
    }
    default:
      break;
  }
}

// Feeds every row of the query, column by column, each row preceded by its column count.
bool add_rows(contracts::Sha256& digest, Connection& connection, const std::string& sql) {
  auto statement = prepare(connection, sql);
  if (!statement) return false;
  sqlite3_stmt* handle = statement->get();
  const int columns = sqlite3_column_count(handle);
  for (;;) {
    const int step = sqlite3_step(handle);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return false;
    add_number(digest, static_cast<std::uint64_t>(columns));
    for (int column = 0; column < columns; ++column) add_column(digest, handle, column);
  }
  digest.update("\xff", 1);  // ends the table
  return true;
}

std::string quoted_name(std::string_view name) {
  std::string text = "\"";
  for (const char c : name) {
    if (c == '"') text.push_back('"');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

}  // namespace

std::optional<contracts::Sha256Digest> content_digest(Connection& connection) {
  contracts::Sha256 digest;
  if (!add_rows(digest, connection, "PRAGMA main.user_version")) return std::nullopt;
  if (!add_rows(digest, connection,
                "SELECT type, name, tbl_name, sql FROM main.sqlite_master ORDER BY type, name, tbl_name"))
    return std::nullopt;

  std::vector<std::string> tables;
  {
    auto statement = prepare(connection, "SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY name");
    if (!statement) return std::nullopt;
    for (;;) {
      const int step = sqlite3_step(statement->get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return std::nullopt;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), 0));
      tables.emplace_back(text == nullptr ? std::string() : std::string(text, size));
    }
  }
  // Every table of the workspace schema has a rowid, whose order is the one stable order.
  for (const std::string& table : tables) {
    if (!add_rows(digest, connection, "SELECT rowid, * FROM main." + quoted_name(table) + " ORDER BY rowid"))
      return std::nullopt;
  }
  return digest.finish();
}

}  // namespace ledgrove::vault
