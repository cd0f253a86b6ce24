// The workspace file must not give away what it holds, and must open with its own key only.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ledgrove/vault/vault.hpp"
#include "sql/connection.hpp"
#include "sql/integrity.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

TEST(EncryptionTest, FileHoldsNoPlaintextAndOpensWithItsKeyOnly) {
  fixtures::TempDir dir;
  const auto path = dir / "workspace.db";
  const std::string marker = "FORNECEDOR-CONHECIDO-7731";
  {
    auto connection = open_keyed_connection(path, fixtures::test_key(1));
    ASSERT_TRUE(connection.has_value());
    fixtures::exec(*connection, "CREATE TABLE t(v TEXT)");
    fixtures::exec(*connection, "INSERT INTO t VALUES ('" + marker + "')");
    ASSERT_TRUE(checkpoint_connection(*connection).has_value());
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 0u);
  EXPECT_EQ(bytes.find(marker), std::string::npos);
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);

  auto right = open_keyed_connection(path, fixtures::test_key(1));
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(fixtures::query_text(*right, "SELECT v FROM t"), marker);

  auto wrong = open_keyed_connection(path, fixtures::test_key(2));
  if (wrong) {
    // A wrong key may open the handle; the first read must then fail.
    EXPECT_FALSE(execute_script(*wrong, "SELECT count(*) FROM sqlite_master").has_value());
  }
}

// The raw-key text given through sqlite3_key_v2 must key a file exactly as the statement
// "PRAGMA key = 'x''<digits>'''" did, so workspaces written before still open, and the other way.
TEST(EncryptionTest, TheKeyCallAndTheKeyStatementOpenEachOthersFiles) {
  fixtures::TempDir dir;
  const auto key = fixtures::test_key(4);
  const platform::SecretString digits = hex_encode_key(key);
  const std::string statement = "PRAGMA key = 'x''" + std::string(digits.view()) + "'''";
  const auto keyed_by_statement = [&](const std::filesystem::path& path) {
    auto connection = open_connection(path, workspace_open_flags());
    EXPECT_TRUE(connection.has_value());
    fixtures::exec(*connection, statement);
    return std::move(*connection);
  };

  const auto old_file = dir / "by-statement.db";
  {
    Connection connection = keyed_by_statement(old_file);
    fixtures::exec(connection, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('written under the statement')");
  }
  auto reopened = open_keyed_connection(old_file, key);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_text();
  EXPECT_EQ(fixtures::query_text(*reopened, "SELECT v FROM t"), "written under the statement");
  EXPECT_TRUE(check_database_integrity(*reopened).has_value());

  const auto new_file = dir / "by-call.db";
  {
    auto connection = open_keyed_connection(new_file, key);
    ASSERT_TRUE(connection.has_value());
    fixtures::exec(*connection, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('written under the call')");
  }
  Connection by_statement = keyed_by_statement(new_file);
  EXPECT_EQ(fixtures::query_text(by_statement, "SELECT v FROM t"), "written under the call");

  // A whole workspace made the old way opens as a workspace.
  const auto folder = dir / "workspace";
  std::filesystem::create_directory(folder);
  {
    Connection connection = keyed_by_statement(folder / "workspace.db");
    fixtures::build_schema(connection, 7);
  }
  fixtures::CopyCalls copies;
  auto vault = open_vault(folder, key, fixtures::recording_copier(copies));
  ASSERT_TRUE(vault.has_value()) << vault.error().debug_text();
  EXPECT_TRUE(vault->verify_integrity().has_value());
}

}  // namespace
}  // namespace ledgrove::vault
