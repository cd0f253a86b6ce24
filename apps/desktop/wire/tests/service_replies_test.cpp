/*
 * Checks the readers that turn service reply bodies into records. The begin, consume and session
 * readers take raw body text and give either a complete record or an error, and they are strict
 * about types and missing members. run_event_error_code is looser: it picks a code out from among
 * other members and gives nullopt for a body it cannot use.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/service_replies.hpp"

namespace ledgrove::desktop::wire {
namespace {

TEST(ServiceRepliesTest, BeginResponseNeedsExactlyItsFourTexts) {
  struct Row {
    std::string_view name;
    std::string_view body;
    bool accepted;
  };
  // Each member must be a JSON text, but its content is not judged: four empty texts pass, while a
  // null does not count as a text.
  const std::vector<Row> rows = {
      {"four members", R"({"attemptId":"a","nonce":"n","state":"s","approvalUrl":"https://x"})", true},
      {"empty texts pass", R"({"attemptId":"","nonce":"","state":"","approvalUrl":""})", true},
      {"a fifth member", R"({"attemptId":"a","nonce":"n","state":"s","approvalUrl":"u","extra":1})", false},
      {"a member missing", R"({"attemptId":"a","nonce":"n","state":"s"})", false},
      {"a null member", R"({"attemptId":"a","nonce":null,"state":"s","approvalUrl":"u"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_begin_response(row.body).has_value(), row.accepted);
  }
  // The members come in the reverse of the record's order, which shows that values are matched by
  // key and not by position.
  auto begin = parse_begin_response(R"({"approvalUrl":"u","state":"s","nonce":"n","attemptId":"a"})");
  ASSERT_TRUE(begin.has_value());
  EXPECT_EQ(*begin, (BeginResponse{"a", "n", "s", "u"}));
}

TEST(ServiceRepliesTest, ConsumeResponseObjectAndArrayForms) {
  struct Row {
    std::string_view name;
    std::string_view body;
    std::optional<ConsumeResponse> expected;
  };
  // The array form is positional, token then expiresAt, and a third element is refused. expiresAt
  // is kept as text with no date check, so "e" passes.
  const std::vector<Row> rows = {
      {"object", R"({"token":"t","expiresAt":"2026-01-01T00:00:00Z"})", ConsumeResponse{"t", "2026-01-01T00:00:00Z"}},
      {"two-element array", R"(["t","e"])", ConsumeResponse{"t", "e"}},
      {"three-element array", R"(["t","e","x"])", std::nullopt},
      {"expiresAt null", R"({"token":"t","expiresAt":null})", std::nullopt},
      {"expiresAt missing", R"({"token":"t"})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto consume = parse_consume_response(row.body);
    ASSERT_EQ(consume.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(*consume, *row.expected);
    }
  }
}

TEST(ServiceRepliesTest, SessionResponseRoleAndGeneration) {
  // Both arguments are inserted as raw JSON, so a role must bring its own quotes, and a generation
  // passed with quotes becomes a text instead of a number.
  const auto body = [](std::string_view role, std::string_view generation) {
    return std::string(R"({"actorId":"u1","root":"12345678","role":)") + std::string(role) +
           R"(,"installationId":"i1","generation":)" + std::string(generation) + R"(,"expiresAt":"e"})";
  };
  struct Row {
    std::string_view name;
    std::string text;
    std::optional<SessionResponse> expected;
  };
  // `generation` is an unsigned 32-bit number: 4294967295 (2^32 - 1) passes, and 4294967296 is
  // refused instead of wrapping to 0. 1.0 is refused although its value is whole. A role may be a
  // plain text or an object whose single key is the role and whose value is null, and its spelling
  // is case-sensitive. Keys are compared after their escapes are resolved, so an escaped spelling
  // of `role` still matches.
  const std::vector<Row> rows = {
      {"owner, largest generation", body(R"("owner")", "4294967295"),
       SessionResponse{"u1", "12345678", AccountRole::Owner, "i1", 4294967295U, "e"}},
      {"operator as a one-key object", body(R"({"operator":null})", "0"),
       SessionResponse{"u1", "12345678", AccountRole::Operator, "i1", 0, "e"}},
      {"members in another order",
       R"({"expiresAt":"e","generation":3,"installationId":"i1","role":"owner","root":"12345678","actorId":"u1"})",
       SessionResponse{"u1", "12345678", AccountRole::Owner, "i1", 3, "e"}},
      {"role spelt with escapes", R"({"actorId":"u1","root":"r","\u0072\u006fle":"owner","installationId":"i","generation":1,"expiresAt":"e"})",
       SessionResponse{"u1", "r", AccountRole::Owner, "i", 1, "e"}},
      {"generation above 32 bits", body(R"("owner")", "4294967296"), std::nullopt},
      {"generation negative", body(R"("owner")", "-1"), std::nullopt},
      {"generation 1.0", body(R"("owner")", "1.0"), std::nullopt},
      {"generation as a text", body(R"("owner")", R"("7")"), std::nullopt},
      {"role Owner", body(R"("Owner")", "1"), std::nullopt},
      {"role admin", body(R"("admin")", "1"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = parse_session_response(row.text);
    // The message is read only when the result holds an error, since error() must not be called on
    // a successful one.
    ASSERT_EQ(session.has_value(), row.expected.has_value()) << (session ? "" : session.error().message);
    if (row.expected) {
      EXPECT_EQ(*session, *row.expected);
    }
  }
}

TEST(ServiceRepliesTest, RunEventErrorBodyYieldsATextCodeOnly) {
  struct Row {
    std::string_view name;
    std::string_view body;
    std::optional<std::string> code;
  };
  // An empty body or plain words give nullopt just as a missing code does, so this result does not
  // tell the cases apart. A number is not converted: 409 gives no code, not "409".
  const std::vector<Row> rows = {
      {"code with other members", R"({"message":"x","code":"STALE_GENERATION","n":[1]})", "STALE_GENERATION"},
      {"code given twice keeps the last", R"({"code":"A","code":"STALE_GENERATION"})", "STALE_GENERATION"},
      {"code that is a number", R"({"code":409})", std::nullopt},
      {"an array", R"(["STALE_GENERATION"])", std::nullopt},
      {"no code", R"({"error":"x"})", std::nullopt},
      {"empty body", "", std::nullopt},
      {"not JSON", "Conflict", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_event_error_code(row.body), row.code);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::wire
