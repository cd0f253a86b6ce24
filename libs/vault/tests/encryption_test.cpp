// The workspace file must not give away what it holds, and must open with its own key only.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sql/connection.hpp"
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

}  // namespace
}  // namespace ledgrove::vault
