#pragma once
// Changes a workspace's rows through a connection of the test's own, behind the store's back, the
// way another program or a damaged disk would: for tests of the libraries above the store that
// prove they notice such a change.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ledgrove::vault::testing {

inline void exec_behind_store(const std::filesystem::path& database, std::span<const std::uint8_t> key,
                              std::string_view sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The raw key as SQLCipher's blob literal, so no key derivation runs.
  std::string blob = "x'";
  for (const std::uint8_t byte : key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    blob += kDigits[byte >> 4];
    blob += kDigits[byte & 15];
  }
  blob += "'";
  EXPECT_EQ(sqlite3_key_v2(db, "main", blob.data(), static_cast<int>(blob.size())), SQLITE_OK);
  char* message = nullptr;
  const std::string statement(sql);
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "") << " in " << statement;
  sqlite3_free(message);
  sqlite3_close(db);
}

}  // namespace ledgrove::vault::testing
