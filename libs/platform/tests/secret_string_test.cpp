#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ledgrove/platform/secret_string.hpp"

namespace ledgrove::platform {
namespace {

TEST(SecretStringTest, AppendsAcrossGrowthAndEmptiesWhenClearedOrMovedFrom) {
  SecretString text;
  text.reserve(4);
  for (const char* piece : {"x'", "00ff", "a1b2c3d4e5f60718", "'"}) text.append(piece);
  text.push_back('!');
  EXPECT_EQ(text, "x'00ffa1b2c3d4e5f60718'!");
  EXPECT_EQ(text.size(), 24u);

  SecretString moved(std::move(text));
  EXPECT_EQ(moved, "x'00ffa1b2c3d4e5f60718'!");
  EXPECT_TRUE(text.empty());  // NOLINT: the moved-from value is defined to be empty

  SecretString assigned;
  assigned.append("old");
  assigned = std::move(moved);
  EXPECT_EQ(assigned, "x'00ffa1b2c3d4e5f60718'!");
  EXPECT_TRUE(moved.empty());  // NOLINT
  assigned.clear();
  EXPECT_TRUE(assigned.empty());

  // A short text lives inside the object itself; moving it must not leave it readable there.
  SecretString short_text(std::string("k3y"));
  SecretString taken(std::move(short_text));
  EXPECT_EQ(taken, "k3y");
  EXPECT_TRUE(short_text.empty());  // NOLINT
}

}  // namespace
}  // namespace ledgrove::platform
