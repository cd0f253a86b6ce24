/*
 * Feeds fixed inputs to the functions that judge session data before it is used: token shape,
 * expiry text, the server's reply and the identity built from it. Three of the tests walk a table
 * and name the failing row. The reply tests start from one good reply and a fixed time, so the
 * real clock plays no part. Data passes from reply to checked session to local read identity, and
 * each of these two steps gives either a value or a StateCode.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ledgrove/desktop/state/session.hpp"

namespace ledgrove::desktop {
namespace {

struct TokenCase {
  std::string token;
  bool accepted;
};

TEST(CheckTokenShape, AcceptsOnly43UrlSafeCharacters) {
  // The second row mixes the alphabet in one token: 26 lower-case letters, 10 upper-case, 5
  // digits, a dash and an underscore make exactly 43. The rows ending in '+', '/', '=' or a space
  // also have 43 characters, so only the last one can be the cause of refusal.
  const TokenCase cases[] = {
      {std::string(43, 'A'), true},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9", true},
      {std::string(42, 'A'), false},
      {std::string(44, 'A'), false},
      {std::string(42, 'A') + "+", false},
      {std::string(42, 'A') + "/", false},
      {std::string(42, 'A') + "=", false},
      {std::string(42, 'A') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_token_shape(c.token), c.accepted) << c.token;
}

struct ExpiryCase {
  const char* text;
  // Empty means the text must be refused. Zero cannot stand for that, since it is the valid result
  // for the first instant of 1970.
  std::optional<std::int64_t> millis;
};

TEST(ParseExpiryTimestamp, ReadsOnlyRealInstants) {
  // The first row is the last millisecond before 1 March 2028, which is 21244 days after the start
  // of 1970: 21244 * 86400000 - 1 = 1835481599999.
  const ExpiryCase cases[] = {
      {"2028-02-29T23:59:59.999Z", 1835481599999},  // leap day of a leap year
      {"1970-01-01T00:00:00.000Z", 0},
      {"2000-02-29T00:00:00.000Z", 951782400000},   // divisible by 400: leap
      {"2026-12-31T23:59:59.000Z", 1798761599000},
      {"2026-02-29T00:00:00.000Z", std::nullopt},   // 2026 is no leap year
      {"2100-02-29T00:00:00.000Z", std::nullopt},   // divisible by 100, not 400
      {"2026-02-28T24:00:00.000Z", std::nullopt},
      {"2026-02-28T23:60:00.000Z", std::nullopt},
      {"2026-02-28T23:59:60.000Z", std::nullopt},
      {"2026-13-01T00:00:00.000Z", std::nullopt},
      {"2026-00-01T00:00:00.000Z", std::nullopt},
      {"2026-04-31T00:00:00.000Z", std::nullopt},
      {"2026-04-00T00:00:00.000Z", std::nullopt},
      {"2026-02-28T00:00:00Z", std::nullopt},       // no milliseconds
      {"2026-02-28T00:00:00.000", std::nullopt},    // no zone
      {"2026-02-28T00:00:00.000+", std::nullopt},
      {"2026-02-28 00:00:00.000Z", std::nullopt},
      {"+026-02-28T00:00:00.000Z", std::nullopt},   // a sign instead of a digit
      {"2026-+2-28T00:00:00.000Z", std::nullopt},
      {"2026-02-28T00:00:00.-00Z", std::nullopt},
      {"1969-12-31T23:59:59.999Z", std::nullopt},   // before 1970
      {"2026-02-28T00:00:00.000z", std::nullopt},
      {"2026-02-28T00:00:00.0000Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expiry_timestamp(c.text), c.millis) << c.text;
}

TEST(InstantFromMillis, ClampsPastTheClocksEnd) {
  EXPECT_EQ(instant_from_millis(1835481599999).time_since_epoch(), std::chrono::milliseconds(1835481599999));
  // The year 9999 is a well-formed expiry, so parsing accepts it, yet it lies past the last time
  // an Instant can hold. Without the clamp the conversion would overflow, and a far expiry could
  // turn into one long past.
  const auto far = parse_expiry_timestamp("9999-12-31T23:59:59.999Z");
  ASSERT_TRUE(far);
  EXPECT_EQ(instant_from_millis(*far), Instant::max());
}

// Each table row changes a fresh copy of this reply, so everything a row leaves alone must pass
// the checks. The expiry lies one hour after kNow.
wire::SessionResponse good_reply() {
  return wire::SessionResponse{
      .actor_id = "user-1",
      .root = "ABCD1234",
      .role = wire::AccountRole::Operator,
      .installation_id = "123E4567-E89B-12D3-A456-426614174000",
      .generation = 3,
      .expires_at = "2027-01-01T01:00:00.000Z",
  };
}

const Instant kNow = Instant{std::chrono::seconds(1798761600)};  // 2027-01-01T00:00:00Z

struct ReplyCase {
  const char* name;
  void (*change)(wire::SessionResponse&);
  // Empty means the reply must be accepted.
  std::optional<StateCode> refusal;
};

// A root fault wins over other faults: the row with root "x" and generation 0 must answer
// RootInvalid. An expiry equal to kNow is already too late, as the validity ends at that instant.
// The misplaced dash keeps the uuid at 36 characters, so a check of length alone would let it
// through.
TEST(CheckSessionIdentity, AcceptsOnlyACompleteFreshReply) {
  const ReplyCase cases[] = {
      {"good, upper-case hexadecimal", [](wire::SessionResponse&) {}, std::nullopt},
      {"lower-case hexadecimal", [](wire::SessionResponse& r) { r.installation_id = "123e4567-e89b-12d3-a456-426614174000"; }, std::nullopt},
      {"root with lower case", [](wire::SessionResponse& r) { r.root = "abcd1234"; }, StateCode::RootInvalid},
      {"root too short", [](wire::SessionResponse& r) { r.root = "ABCD123"; }, StateCode::RootInvalid},
      {"root checked first", [](wire::SessionResponse& r) { r.root = "x"; r.generation = 0; }, StateCode::RootInvalid},
      {"empty actor", [](wire::SessionResponse& r) { r.actor_id.clear(); }, StateCode::SessionLookupInvalid},
      {"actor of 129 bytes", [](wire::SessionResponse& r) { r.actor_id.assign(129, 'a'); }, StateCode::SessionLookupInvalid},
      {"uuid without dashes", [](wire::SessionResponse& r) { r.installation_id = "123e4567e89b12d3a456426614174000"; }, StateCode::SessionLookupInvalid},
      {"uuid dash misplaced", [](wire::SessionResponse& r) { r.installation_id = "123e456-7e89b-12d3-a456-426614174000"; }, StateCode::SessionLookupInvalid},
      {"uuid non-hex", [](wire::SessionResponse& r) { r.installation_id = "g23e4567-e89b-12d3-a456-426614174000"; }, StateCode::SessionLookupInvalid},
      {"generation 0", [](wire::SessionResponse& r) { r.generation = 0; }, StateCode::SessionLookupInvalid},
      {"expired", [](wire::SessionResponse& r) { r.expires_at = "2026-12-31T23:59:59.999Z"; }, StateCode::SessionLookupInvalid},
      {"expiring now", [](wire::SessionResponse& r) { r.expires_at = "2027-01-01T00:00:00.000Z"; }, StateCode::SessionLookupInvalid},
      {"expiry not an instant", [](wire::SessionResponse& r) { r.expires_at = "2027-02-29T00:00:00.000Z"; }, StateCode::SessionLookupInvalid},
  };
  for (const auto& c : cases) {
    auto reply = good_reply();
    c.change(reply);
    auto checked = check_session_identity(reply, kNow);
    if (c.refusal) {
      // The assertion has to stop the test here, because error() may not be read from a result
      // that holds a value.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_EQ(checked->user_id, "user-1");
      EXPECT_EQ(checked->role, wire::AccountRole::Operator);
      EXPECT_EQ(checked->expires_at, kNow + std::chrono::hours(1));
    }
  }
}

TEST(BuildLocalReadIdentity, CarriesTheSessionOrRefuses) {
  auto session = check_session_identity(good_reply(), kNow);
  ASSERT_TRUE(session);
  auto identity = build_local_read_identity(*session);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->version, 1);
  EXPECT_EQ(identity->user_id, "user-1");
  EXPECT_EQ(identity->root, "ABCD1234");
  EXPECT_EQ(identity->role, "operator");
  EXPECT_EQ(identity->generation, 3U);

  // Copies edited after the check show that the builder judges the root and the user id itself and
  // does not rely on the session having passed earlier.
  auto bad_root = *session;
  bad_root.root = "abcd1234";
  EXPECT_EQ(build_local_read_identity(bad_root).error(), StateCode::RootInvalid);
  auto bad_user = *session;
  bad_user.user_id = "user one";  // the identity's rules allow no space
  EXPECT_EQ(build_local_read_identity(bad_user).error(), StateCode::LocalReadIdentityInvalid);
}

// Two empty texts count as equal, so a match alone does not show that a token is present.
TEST(SameToken, ComparesWholeTextsOfAnyLength) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("abc", "abcd"));  // equal prefix, other length
  EXPECT_FALSE(same_token("", "a"));
  EXPECT_TRUE(same_token("", ""));
}

}  // namespace
}  // namespace ledgrove::desktop
