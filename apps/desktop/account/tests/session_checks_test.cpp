/*
 * Checks the validation of what the account service returns for a session: the token's form, the
 * expiry text, the identity fields and their match with expected values. The identity checks build
 * on the expiry parser and take the current time as an argument, so results do not depend on the
 * day the tests run.
 */
#include <gtest/gtest.h>

#include "ledgrove/account/session_checks.hpp"

namespace ledgrove::desktop::account {
namespace {

// Exactly 43 characters are accepted, with the URL-safe base64 dash but not the standard
// alphabet's plus or slash.
TEST(SessionChecks, TokenShape) {
  EXPECT_TRUE(check_token_shape(std::string(42, 'a') + "-"));
  EXPECT_FALSE(check_token_shape(std::string(42, 'a')));
  EXPECT_FALSE(check_token_shape(std::string(44, 'a')));
  EXPECT_FALSE(check_token_shape(std::string(42, 'a') + "+"));
  EXPECT_FALSE(check_token_shape(std::string(42, 'a') + "/"));
}

// The text must have the full form with milliseconds and a Z. Leap years follow the Gregorian
// rule: 2000 is divisible by 400 and has a 29 February, 2100 is not. Signs in digit positions
// fail, and so does the millisecond before 1970, rather than giving -1.
TEST(SessionChecks, ExpiryTimestamps) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> ms;
  } rows[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2028-02-29T12:00:00.500Z", 1835438400500},
      {"2026-02-29T12:00:00.000Z", std::nullopt},
      {"2100-02-29T00:00:00.000Z", std::nullopt},
      {"2000-02-29T00:00:00.000Z", 951782400000},
      {"2026-04-31T00:00:00.000Z", std::nullopt},
      {"2026-01-01T24:00:00.000Z", std::nullopt},
      {"2026-01-01T23:60:00.000Z", std::nullopt},
      {"2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.000+00:00", std::nullopt},
      {"+026-01-01T00:00:00.000Z", std::nullopt},
      {"2026-0+-01T00:00:00.000Z", std::nullopt},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"2026-13-01T00:00:00.000Z", std::nullopt},
      {"2026-00-01T00:00:00.000Z", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_expiry_timestamp(row.text), row.ms) << row.text;
}

TEST(SessionChecks, SessionIdentity) {
  // This falls in January 2027, between the expired row's 2020 and the valid 2099.
  const std::int64_t now = 1'800'000'000'000;
  wire::SessionResponse reply{"user-1", "ROOT0001", wire::AccountRole::Operator, "123E4567-E89B-12D3-A456-426614174000",
                              3, "2099-01-01T00:00:00.000Z"};
  auto ok = check_session_identity(reply, now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->role, wire::AccountRole::Operator);
  EXPECT_EQ(ok->expires_at_ms, *parse_expiry_timestamp("2099-01-01T00:00:00.000Z"));

  struct Row {
    std::string name;
    std::function<void(wire::SessionResponse&)> change;
    AccountCode code;
  } rows[] = {
      {"lower-case root", [](auto& r) { r.root = "ROOt0001"; }, AccountCode::RootInvalid},
      {"empty actor", [](auto& r) { r.actor_id.clear(); }, AccountCode::SessionLookupInvalid},
      {"actor of 129", [](auto& r) { r.actor_id = std::string(129, 'a'); }, AccountCode::SessionLookupInvalid},
      {"id without dashes", [](auto& r) { r.installation_id = "123e4567e89b12d3a456426614174000"; },
       AccountCode::SessionLookupInvalid},
      {"generation 0", [](auto& r) { r.generation = 0; }, AccountCode::SessionLookupInvalid},
      {"expired", [](auto& r) { r.expires_at = "2020-01-01T00:00:00.000Z"; }, AccountCode::SessionLookupInvalid},
  };
  for (const Row& row : rows) {
    // A fresh copy per row keeps one change from hiding another.
    auto changed = reply;
    row.change(changed);
    EXPECT_EQ(check_session_identity(changed, now).error(), row.code) << row.name;
  }
  // A well-formed but different root gives the lookup code, not RootInvalid.
  EXPECT_EQ(check_session_match(reply, "ROOT0002", reply.expires_at, now).error(), AccountCode::SessionLookupInvalid);
  // One millisecond of difference is enough, so the expiry must match exactly.
  EXPECT_EQ(check_session_match(reply, "ROOT0001", "2099-01-01T00:00:00.001Z", now).error(),
            AccountCode::SessionLookupInvalid);
  EXPECT_TRUE(check_session_match(reply, "ROOT0001", reply.expires_at, now));
}

// Covers results, not timing; a shared prefix does not make different lengths equal.
TEST(SessionChecks, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace ledgrove::desktop::account
