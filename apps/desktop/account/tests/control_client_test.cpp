/*
 * Tests the pieces that lead up to a session lookup, then the lookup itself over HTTPS. The plain
 * tests check code texts, the origin rule, client construction, the 1024-byte control body and the
 * retry pause without a server. The LookupTest cases share one fake service for the suite: a case
 * scripts replies for the session path, runs lookup_session with a fixed 43-character token, then
 * checks both the outcome and the requests the service recorded. Each case therefore depends on
 * the reset in SetUp.
 */
#include <gtest/gtest.h>

#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/control_client.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop::account {
namespace {

TEST(AccountCodes, EveryCodeHasItsOwnTextAndReadsBack) {
  // The last enumerator is the loop bound, so a code added after LocalReadIdentityRequired is not
  // visited until the bound moves with it.
  for (int i = 0; i <= static_cast<int>(AccountCode::LocalReadIdentityRequired); ++i) {
    auto code = static_cast<AccountCode>(i);
    EXPECT_EQ(account_code_from_text(to_text(code)), code) << to_text(code);
  }
  EXPECT_FALSE(account_code_from_text("login_begin_rejected"));
}

TEST(ServiceOrigin, Rule) {
  struct Row {
    std::string text;
    bool accepted;
  } rows[] = {
      {"https://control.example/", true},     {"https://control.example:8443/", true},
      {"https://control.example", true},      // the parser gives the path "/"
      {"https://control.example/api", false}, {"https://control.example/?", false},
      {"https://control.example/#", false},   {"https://u@control.example/", false},
      {"https://:p@control.example/", false}, {"http://control.example/", false},
  };
  for (const Row& row : rows) {
    auto url = parse_url(row.text);
    // The parse must succeed even for refused rows; this way the refusal is shown to come from
    // check_service_origin and not from the parser.
    ASSERT_TRUE(url) << row.text;
    EXPECT_EQ(check_service_origin(*url).has_value(), row.accepted) << row.text;
  }
  EXPECT_TRUE(service_origin());
  EXPECT_EQ(service_origin(ServiceConfig{"not a url", std::nullopt}).error(), AccountCode::AccountOriginInvalid);
}

TEST(ControlClient, EmptyTokenOrBadOriginFails) {
  SessionWithToken session{"", "ROOT0001", "id", "2099-01-01T00:00:00.000Z", 1};
  EXPECT_EQ(new_control_client(*service_origin(), session).error(), AccountCode::ControlClientInvalid);
  session.token = std::string(43, 'a');
  EXPECT_TRUE(new_control_client(*service_origin(), session));
  // This URL parses, but its path is /api, so the origin rule refuses it under the same code as
  // the empty token.
  EXPECT_EQ(new_control_client(*parse_url("https://h/api"), session).error(), AccountCode::ControlClientInvalid);
}

TEST(ControlBody, Bounds) {
  HttpResponse exact{200, 1024, std::string(1024, 'x'), BodyState::Complete};
  EXPECT_EQ(read_control_body(exact)->size(), 1024u);
  // The body state decides, not the bytes at hand: this body is empty, and the next one holds 1024
  // bytes, yet both report TooLarge.
  HttpResponse announced{200, 1025, "", BodyState::TooLarge};
  EXPECT_EQ(read_control_body(announced).error(), BodyFailure::TooLarge);
  HttpResponse counted{200, std::nullopt, std::string(1024, 'x'), BodyState::TooLarge};
  EXPECT_EQ(read_control_body(counted).error(), BodyFailure::TooLarge);
  HttpResponse broken{200, std::nullopt, "par", BodyState::ReadFailed};
  EXPECT_EQ(read_control_body(broken).error(), BodyFailure::ReadFailed);
}

TEST(RetryPause, GrowsBy250Milliseconds) {
  testing::ManualClock clock;
  pause_before_retry(clock, 0);
  pause_before_retry(clock, 1);
  // The pause is (attempt + 1) * 250 ms, so attempt 0 waits 250 and attempt 1 waits 500.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));
}

std::string session_body(std::size_t total) {
  std::string body =
      R"({"actorId":"user-1","root":"ROOT0001","role":"owner","installationId":"123e4567-e89b-12d3-a456-426614174000","generation":1,"expiresAt":"2099-01-01T00:00:00.000Z"})";
  // The padding goes before the closing brace, so it belongs to the JSON object. total must not be
  // below the unpadded length: the unsigned subtraction would wrap to a huge count.
  body.insert(body.size() - 1, std::string(total - body.size(), ' '));  // white space inside the object
  return body;
}

// One service for the whole suite: starting it makes a test CA.
class LookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new testing::FakeService(); }
  static void TearDownTestSuite() { delete service; }
  void SetUp() override { service->reset(); }

  std::expected<wire::SessionResponse, AccountCode> lookup() {
    return lookup_session(*service->client(), service->origin(), std::string(43, 'a'));
  }
  void script(std::string_view prefix_replies) {
    // The argument is the JSON array of replies; this wraps it in an object keyed by the session
    // path.
    service->script(std::string(R"({"/api/control/v1/session": )") + std::string(prefix_replies) + "}");
  }
  static testing::FakeService* service;
};
testing::FakeService* LookupTest::service = nullptr;

TEST_F(LookupTest, StatusesAndBodies) {
  auto escaped = [](std::string body) {
    std::string out;
    for (char c : body) {
      // Escaping quotes is enough here, because the session body holds no backslashes or control
      // characters.
      if (c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  // An empty code means the lookup must succeed. 401 and 403 count as a rejection, other statuses
  // as a failure, and a body may have 8192 bytes but not 8193.
  struct Row {
    std::string name;
    std::string replies;
    std::optional<AccountCode> code;
  } rows[] = {
      {"403", R"([{"status": 403}])", AccountCode::SessionLookupRejected},
      {"401", R"([{"status": 401}])", AccountCode::SessionLookupRejected},
      {"500", R"([{"status": 500}])", AccountCode::SessionLookupFailed},
      {"302", R"([{"status": 302}])", AccountCode::SessionLookupFailed},
      {"8192 bytes", R"([{"status": 200, "body": ")" + escaped(session_body(8192)) + R"("}])", std::nullopt},
      {"8193 bytes", R"([{"status": 200, "body": ")" + escaped(session_body(8193)) + R"("}])",
       AccountCode::SessionLookupInvalid},
      {"announced 8193", R"([{"status": 200, "body": "{}", "content_length": 8193}])", AccountCode::SessionLookupInvalid},
      {"not a session", R"([{"status": 200, "body": "{}"}])", AccountCode::SessionLookupInvalid},
  };
  for (const Row& row : rows) {
    service->reset();
    script(row.replies);
    auto outcome = lookup();
    if (row.code) {
      ASSERT_FALSE(outcome) << row.name;
      EXPECT_EQ(outcome.error(), *row.code) << row.name;
    } else {
      ASSERT_TRUE(outcome) << row.name << ": " << to_text(outcome.error());
      EXPECT_EQ(outcome->root, "ROOT0001");
    }
    // Exactly one request per row shows that a 500 is not retried and a 302 is not followed.
    EXPECT_EQ(service->count_requests("/api/control/v1/session"), 1u) << row.name;
  }
}

TEST_F(LookupTest, SendsOnlyTheBearerHeaderAndNoDefaults) {
  script(R"([{"status": 403}])");
  (void)lookup();
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  // Each recorded header is a two-element array of name and value; names are lowered before
  // comparing because HTTP header names ignore case.
  for (const auto& header : *requests[0].find("headers")->if_array()) {
    std::string name = *(*header.if_array())[0].if_string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
    if (name == "authorization") {
      EXPECT_EQ(*(*header.if_array())[1].if_string(), "Bearer " + std::string(43, 'a'));
    }
  }
  // Comparing the whole list also fixes the order and fails on an added header such as accept or
  // user-agent.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "authorization"}));
}

TEST_F(LookupTest, NoReplyWithinTheTimeoutFails) {
  script(R"([{"status": 200, "delay": 2}])");
  HttpClientSettings settings = control_client_settings(service->config());
  // Shortened so that the delayed reply overruns it quickly; the real limit is checked as a
  // constant below.
  settings.total_timeout = std::chrono::milliseconds(300);
  auto http = make_https_client(settings);
  auto outcome = lookup_session(**http, service->origin(), std::string(43, 'a'));
  EXPECT_EQ(outcome.error(), AccountCode::SessionLookupFailed);
  EXPECT_EQ(kControlTotalTimeout, std::chrono::milliseconds(15000));
}

TEST_F(LookupTest, UnknownCertificateAuthorityIsRefused) {
  // A default ServiceConfig, unlike service->config(), does not name the test CA, so the TLS
  // handshake fails before the request with the token is sent.
  HttpClientSettings settings = control_client_settings(ServiceConfig{});
  auto http = make_https_client(settings);
  EXPECT_EQ(lookup_session(**http, service->origin(), std::string(43, 'a')).error(), AccountCode::SessionLookupFailed);
  EXPECT_EQ(service->count_requests("/"), 0u);
}

}  // namespace
}  // namespace ledgrove::desktop::account
