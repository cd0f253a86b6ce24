/*
 * Checks the three name rules of the vault through tables of accepted and refused strings, with
 * pairs of 128 and 129 characters marking the length limit of the two identifier kinds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/vault/identifiers.hpp"

namespace ledgrove::vault {
namespace {

struct Case {
  std::string text;
  bool valid;
};

TEST(StoreIdTest, AcceptsTheSetInAnyPositionAndNothingElse) {
  // The last row is refused because its accented letter is two bytes outside ASCII.
  const std::vector<Case> rows = {
      {".", true},
      {"_run", true},
      {"a:b.c-d_e", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_valid_store_id(row.text), row.valid);
  }
}

TEST(LeaseRunIdTest, AllowsLettersDigitsAndDashOnly) {
  // Narrower than store ids: dot and underscore are refused, which also rules out "..".
  const std::vector<Case> rows = {
      {"run-AbC123", true},
      {std::string(128, '7'), true},
      {std::string(129, '7'), false},
      {"", false},
      {"run_1", false},
      {"run.1", false},
      {"..", false},
      {"run/1", false},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_valid_lease_run_id(row.text), row.valid);
  }
}

TEST(RelativeNameTest, RefusesEmptyDotAndAbsoluteSegmentsAndBackslashOrColonAnywhere) {
  // Dots are judged by whole segment, so "..c" passes while ".." fails. The last row passes its
  // length to std::string, since the embedded zero byte would otherwise cut it to the valid name
  // "a".
  const std::vector<Case> rows = {
      {"a", true},
      {"a/b", true},
      {"inputs/2024/extrato.ofx", true},
      {"a.b/..c", true},
      {"", false},
      {"/a", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      // A backslash is a refused character, never a separator: "a\b" and "\a" both fail.
      {"a\\b", false},
      {"\\a", false},
      {"a\\..\\b", false},
      // A ":" names a drive or a stream elsewhere.
      {"C:", false},
      {"C:/a", false},
      {"a/b:stream", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_valid_relative_name(row.text), row.valid);
  }
}

}  // namespace
}  // namespace ledgrove::vault
