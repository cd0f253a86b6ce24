/*
 * Tests the device sign-in from its encodings up to the whole flow. The first tests feed fixed
 * inputs to the pure steps: PKCE challenge, key and proof encoding, begin reply, approval URL and
 * callback request. The CallbackListenerTest cases then run a real loopback listener on the test's
 * thread while a second thread plays the browser or other local processes. The SignInTest cases
 * run run_device_login against a fake service and a fake browser, and check the returned code, the
 * stored session, the installation key file and the login flag. Peer threads and the fake browser
 * must be joined before their answers are read.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>
#include <thread>

#include "ledgrove/account/device_login.hpp"
#include "ledgrove/account/session_checks.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop::account {
namespace {

using testing::FakeBrowser;
using testing::FakeService;
using testing::FakeState;

// One attempt's values, shared by the begin replies, approval URLs and callback requests below, so
// that a refused row differs from a good one only in the spot under test.
constexpr std::string_view kAttempt = "123e4567-e89b-12d3-a456-426614174000";
constexpr std::string_view kState = "sssssssssssssssssssssssssssssssssssssssssss";  // 43
constexpr std::string_view kNonce = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";

std::array<std::uint8_t, 32> rfc8032_test1_seed() {
  constexpr std::string_view hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::array<std::uint8_t, 32> seed{};
  // Byte i comes from the two hex digits at 2 * i: byte 0 from characters 0 and 1, byte 1 from
  // characters 2 and 3. The 64 digits fill the 32 bytes exactly.
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return seed;
}

TEST(LoginEncodings, KnownAnswers) {
  // The verifier and challenge are the example pair published with the PKCE standard, so the
  // result is checked against an outside source and not against this code's own output.
  EXPECT_EQ(derive_pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto seed = rfc8032_test1_seed();
  // An Ed25519 public key in its DER form takes 44 bytes, which base64url without padding writes
  // in 59 characters. Padding or the ordinary base64 alphabet would break the comparison.
  EXPECT_EQ(encode_public_key(seed), "MCowBQYDK2VwAyEA11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  // RFC 8032 test 1: the signature of the empty message.
  EXPECT_EQ(sign_device_proof(seed, ""),
            "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc-bRr0lv18FlbviRlUUFDjnoQCw");
}

TEST(LoginEncodings, PkceVerifierRule) {
  const std::string ok43(43, 'a');
  // The length may run from 43 to 128. The two rows built with substr(1) stay at 43 characters, so
  // their outcome hangs on the last character alone: '+' is refused and '.' allowed.
  struct Row {
    std::string verifier;
    bool accepted;
  } rows[] = {{ok43, true},           {std::string(42, 'a'), false}, {std::string(128, '~'), true},
              {std::string(129, 'a'), false}, {ok43.substr(1) + "+", false}, {ok43.substr(1) + ".", true}};
  for (const Row& row : rows) EXPECT_EQ(derive_pkce_challenge(row.verifier).has_value(), row.accepted) << row.verifier;
}

TEST(LoginEncodings, ProofMessageWithNewKeyHasEmptyInstallationField) {
  // The empty installation id still keeps its separators, seen as the two bars after ROOT0001, so
  // the later fields hold their positions in the signed text.
  EXPECT_EQ(format_device_proof("a", "ROOT0001", "", "pk", "ch", "st", "http://127.0.0.1:1/b1/callback"),
            "ledgrove-device-approval-v1|a|ROOT0001||pk|ch|st|http://127.0.0.1:1/b1/callback");
}

// Builds a begin reply that passes each check; callers then spoil one field or hand in another
// approval URL. The default URL is a bare path, to be resolved against the service origin.
wire::BeginResponse begin_reply(std::string approval = "/conta/dispositivos/autorizar?attempt=" +
                                                       std::string(kAttempt) + "&state=" + std::string(kState)) {
  return {std::string(kAttempt), std::string(kNonce), std::string(kState), std::move(approval)};
}

TEST(BeginResponseCheck, Shapes) {
  EXPECT_TRUE(check_begin_response(begin_reply()));
  auto upper = begin_reply();
  // Upper-case hex digits are accepted in the attempt id.
  upper.attempt_id = "123E4567-E89B-12D3-A456-426614174ABC";
  EXPECT_TRUE(check_begin_response(upper));
  auto moved_dash = begin_reply();
  // Still 36 characters, with one dash moved a place to the left, so a check of the length alone
  // would let it through.
  moved_dash.attempt_id = "123e456-7e89b-12d3-a456-426614174000";
  EXPECT_EQ(check_begin_response(moved_dash).error(), AccountCode::LoginBeginInvalid);
  auto short_state = begin_reply();
  // Leaves 42 characters, one short.
  short_state.state.pop_back();
  EXPECT_EQ(check_begin_response(short_state).error(), AccountCode::LoginBeginInvalid);
  // The filler brings the URL to exactly 256 bytes, the longest accepted, and then to 257. The
  // additional x parameter does no harm here because this check leaves the query alone;
  // check_approval_url is the one that refuses it.
  std::string base = "/conta/dispositivos/autorizar?attempt=" + std::string(kAttempt) + "&state=" + std::string(kState) + "&x=";
  EXPECT_TRUE(check_begin_response(begin_reply(base + std::string(256 - base.size(), 'y'))));
  EXPECT_EQ(check_begin_response(begin_reply(base + std::string(257 - base.size(), 'y'))).error(),
            AccountCode::LoginBeginInvalid);
}

TEST(ApprovalUrlCheck, OriginPathAndPairs) {
  const Url origin = *parse_url("https://control.example:8443/");
  const std::string q = "attempt=" + std::string(kAttempt) + "&state=" + std::string(kState);
  // Only the attempt and state pairs may be present, in either order, with no fragment. The row
  // with attempt given twice has two pairs but no state, so counting pairs would not be enough.
  // Scheme, host, port and path must each match as well.
  struct Row {
    std::string url;
    bool accepted;
  } rows[] = {
      {"/conta/dispositivos/autorizar?" + q, true},
      {"https://control.example:8443/conta/dispositivos/autorizar?state=" + std::string(kState) + "&attempt=" +
           std::string(kAttempt), true},
      {"/conta/dispositivos/autorizar?" + q + "&extra=1", false},
      {"/conta/dispositivos/autorizar?" + q + "#frag", false},
      {"https://control.example:9443/conta/dispositivos/autorizar?" + q, false},
      {"https://other.example:8443/conta/dispositivos/autorizar?" + q, false},
      {"http://control.example:8443/conta/dispositivos/autorizar?" + q, false},
      {"/conta/dispositivos/autorizar/?" + q, false},
      {"/conta/dispositivos/autorizar?attempt=" + std::string(kAttempt) + "&attempt=" + std::string(kAttempt), false},
      {"/conta/dispositivos/autorizar?attempt=" + std::string(kAttempt) + "&state=x", false},
  };
  for (const Row& row : rows) {
    // A bare path is resolved against the origin, while a full URL keeps its own scheme, host and
    // port; that is how the rows with a foreign origin reach the check.
    auto url = parse_url(row.url, &origin);
    ASSERT_TRUE(url) << row.url;
    EXPECT_EQ(check_approval_url(origin, *url, begin_reply()).has_value(), row.accepted) << row.url;
  }
}

// host_line is a whole header line, name included, so that callers can vary both parts. Left
// empty, it becomes a lower-case host line with the right address and port.
std::string request_for(std::uint16_t port, std::string_view query, std::string_view host_line = "") {
  std::string host = host_line.empty() ? "host: 127.0.0.1:" + std::to_string(port) : std::string(host_line);
  return "GET /b1/callback?" + std::string(query) + " HTTP/1.1\r\n" + host + "\r\n\r\n";
}

TEST(CallbackRequest, ParseAndCheckTable) {
  // Has to agree with the port written in the callback URL below, since the Host header is
  // compared with that URL.
  const std::uint16_t port = 51234;
  const Url callback = *parse_url("http://127.0.0.1:51234/b1/callback");
  const std::string good = "state=" + std::string(kState) + "&code=abc";
  // Order of the parameters and a doubled ampersand do not matter, but state and code must each
  // come exactly once and alone. The Host header must occur once and name the address with its
  // port; localhost is not taken as the same thing.
  struct Row {
    std::string name;
    std::string bytes;
    bool accepted;
  } rows[] = {
      {"lower-case host name", request_for(port, good), true},
      {"doubled ampersand", request_for(port, "state=" + std::string(kState) + "&&code=abc"), true},
      {"code first", request_for(port, "code=abc&state=" + std::string(kState)), true},
      {"localhost", request_for(port, good, "Host: localhost:51234"), false},
      {"no port", request_for(port, good, "Host: 127.0.0.1"), false},
      {"third parameter", request_for(port, good + "&x=1"), false},
      {"repeated code", request_for(port, good + "&code=abd"), false},
      {"empty name pair", request_for(port, good + "&=1"), false},
      {"code of 65", request_for(port, "state=" + std::string(kState) + "&code=" + std::string(65, 'c')), false},
      {"state of 42", request_for(port, "state=" + std::string(kState.substr(1)) + "&code=abc"), false},
      {"POST", "POST /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\n\r\n", false},
      {"HTTP/1.0", "GET /b1/callback?" + good + " HTTP/1.0\r\nHost: 127.0.0.1:51234\r\n\r\n", false},
      {"two spaces", "GET  /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\n\r\n", false},
      {"second host", "GET /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nHOST: 127.0.0.1:51234\r\n\r\n", false},
      {"header without colon", "GET /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nBroken\r\n\r\n", false},
      {"other path", "GET /b1/callbackx?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\n\r\n", false},
      {"no end of head", "GET /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\n", false},
      {"invalid UTF-8", "GET /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\nX: \xff\r\n\r\n", false},
  };
  for (const Row& row : rows) {
    auto head = parse_callback_request(row.bytes);
    // A request may fall at the parser or at the check against the callback URL; both end as an
    // empty result, and the table does not tell them apart.
    auto checked = head ? check_callback_request(callback, *head) : std::nullopt;
    EXPECT_EQ(checked.has_value(), row.accepted) << row.name;
    if (checked) {
      EXPECT_EQ(checked->state, kState) << row.name;
    }
  }
}

class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = CallbackListener::bind();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use listener
    // without checking it.
    ASSERT_TRUE(bound);
    listener = std::move(*bound);
    // The port is known only after the bind, which is why the callback URL is put together here
    // and not as a constant.
    port = listener->port();
    callback = *parse_url("http://127.0.0.1:" + std::to_string(port) + "/b1/callback");
  }
  std::string good_request() const { return request_for(port, "state=" + std::string(kState) + "&code=abc"); }

  std::unique_ptr<CallbackListener> listener;
  std::uint16_t port = 0;
  Url callback;
  // The first time limits the whole wait, the second a single connection. With 5000 and 300 ms a
  // silent peer is dropped long before the wait itself ends.
  CallbackTimings fast{std::chrono::milliseconds(5000), std::chrono::milliseconds(300)};
};

TEST_F(CallbackListenerTest, RefusedRequestsGetThe400AndALaterCorrectOneSucceeds) {
  // Pins the byte length of both fixed answers, so a changed text is noticed here first.
  ASSERT_EQ(kCallbackRefused.size(), 47u);
  ASSERT_EQ(kCallbackAccepted.size(), 46u);
  const std::string good = "state=" + std::string(kState) + "&code=abc";
  std::string wrong_state = std::string(kState);
  // Same length and alphabet as the right state, so only the comparison with the expected value
  // can refuse it.
  wrong_state.back() = 't';
  std::vector<std::string> bad = {
      "GET /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nHost: 127.0.0.1:" +
          std::to_string(port) + "\r\n\r\n",
      request_for(port, good, "Host: localhost:" + std::to_string(port)),
      request_for(port, "state=" + wrong_state + "&code=abc"),
      "GET  /b1/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
      "GET /b1/callback?" + good + " HTTP/1.1\r\nX: " + std::string(8200, 'x') + "\r\n\r\n",
  };
  std::vector<std::string> answers;
  // The peer sends its requests one after the other while this thread sits in the wait. Only the
  // peer writes answers, and they are read after the join, so no lock is needed.
  std::thread peer([&] {
    for (const std::string& request : bad) answers.push_back(testing::raw_exchange(port, request));
    answers.push_back(testing::raw_exchange(port, good_request()));
  });
  // A refused request does not end the wait; the call returns only for the last request, the
  // correct one.
  auto outcome = listener->wait_for_callback(callback, kState, fast);
  peer.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, "abc");
  // Guards the indexing below: each request, refused or not, must have given one answer.
  ASSERT_EQ(answers.size(), bad.size() + 1);
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(answers[i], kCallbackRefused) << i;
  EXPECT_EQ(answers.back(), kCallbackAccepted);
}

TEST_F(CallbackListenerTest, HeadEndingExactlyAtTheLimitIsParsed) {
  std::string head = good_request();
  // The pad line goes in before the final four bytes, the blank line that ends the head. Its fixed
  // part, line break and name, takes 9 bytes, so the filler is the limit less the present size
  // less 9 and the head ends exactly on the limit.
  head.insert(head.size() - 4, "\r\nX-Pad: " + std::string(kCallbackHeadLimit - head.size() - 9, 'p'));
  ASSERT_EQ(head.size(), kCallbackHeadLimit);
  std::string answer;
  std::thread peer([&] { answer = testing::raw_exchange(port, head); });
  auto outcome = listener->wait_for_callback(callback, kState, fast);
  peer.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(answer, kCallbackAccepted);
}

// A local process that connects and stays silent must not hold the wait: its connection gets a
// deadline of its own and the real callback behind it still arrives.
TEST_F(CallbackListenerTest, SilentConnectionDoesNotBlockTheRealCallback) {
  int silent = -1;
  std::string answer;
  std::thread peer([&] {
    silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Gives the listener time to take up the silent connection before the real callback arrives
    // behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = testing::raw_exchange(port, good_request());
  });
  auto outcome = listener->wait_for_callback(callback, kState, fast);
  peer.join();
  // Closed only after the wait is over; closing it earlier would show the listener an ended
  // connection in place of a silent one.
  close(silent);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(answer, kCallbackAccepted);
}

// A connection to the listener that sends nothing; -1 when it cannot be made.
int connect_silently(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The condition also holds when socket() itself failed, and then there is nothing to close.
    if (fd >= 0) close(fd);
    return -1;
  }
  const timeval limit{20, 0};  // a listener that never lets go fails the test instead of hanging it
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the listener wrote before it closed the connection.
std::string read_to_end(int fd) {
  std::string answer;
  char buffer[256];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed the connection, a negative value an error or the receive timeout
    // set above; either way the bytes gathered so far are returned.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// Local processes that connect first and stay silent each hold only their own connection: the
// browser's callback behind them is answered while they are all still within their deadlines (so
// none of them has had its 400), and once the wait is won they are dropped without a word.
TEST_F(CallbackListenerTest, SilentConnectionsOpenedFirstDoNotDelayTheRealCallback) {
  // One connection may stay silent for 5000 ms, while the callback is sent after about 50 ms, so
  // the silent ones are still open when it is answered.
  const CallbackTimings timings{std::chrono::milliseconds(60000), std::chrono::milliseconds(5000)};
  std::array<int, 4> silent{};
  for (int& fd : silent) {
    // The kernel completes a loopback connection from the listen queue, so these succeed on this
    // thread although the wait has not begun yet.
    fd = connect_silently(port);
    ASSERT_GE(fd, 0);
  }
  std::string answer;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = testing::raw_exchange(port, good_request());
  });
  auto outcome = listener->wait_for_callback(callback, kState, timings);
  peer.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, "abc");
  EXPECT_EQ(answer, kCallbackAccepted);
  for (const int fd : silent) {
    EXPECT_EQ(read_to_end(fd), "");
    close(fd);
  }
}

// More silent peers than are served at once: those beyond the bound wait in the listen queue and
// are served as the first ones reach their deadlines, so the callback still arrives in time.
TEST_F(CallbackListenerTest, PeersBeyondTheBoundAreServedAsSlotsFree) {
  // Slots begin to free after about 300 ms, when the first silent peers reach their deadlines,
  // which leaves the queued callback ample time within the 20000 ms.
  const CallbackTimings timings{std::chrono::milliseconds(20000), std::chrono::milliseconds(300)};
  // Four more than are served at once, so some peers, and the callback behind them, have to wait
  // in the queue.
  std::vector<int> silent(kMaxCallbackConnections + 4);
  for (int& fd : silent) {
    fd = connect_silently(port);
    ASSERT_GE(fd, 0);
  }
  std::string answer;
  std::thread peer([&] { answer = testing::raw_exchange(port, good_request()); });
  auto outcome = listener->wait_for_callback(callback, kState, timings);
  peer.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(answer, kCallbackAccepted);
  // Each silent peer got its 400 at its deadline, or nothing when the wait was won first.
  for (const int fd : silent) {
    const std::string got = read_to_end(fd);
    EXPECT_TRUE(got.empty() || got == kCallbackRefused) << got;
    close(fd);
  }
}

TEST_F(CallbackListenerTest, NothingArrivingEndsWithTimeout) {
  // No peer connects, so the 200 ms limit on the whole wait is the one that ends it.
  auto outcome = listener->wait_for_callback(callback, kState, {std::chrono::milliseconds(200), std::chrono::milliseconds(100)});
  EXPECT_EQ(outcome.error(), AccountCode::CallbackTimeout);
}

// Gives each test its own service, state and data folder. A test that loops over rows shares all
// three between its rows, so whatever one row left behind would be met by the next.
class SignInTest : public ::testing::Test {
 protected:
  LoginEnvironment environment(FakeBrowser& browser) {
    LoginEnvironment env{state, browser, nullptr, folder.path(), service.config(), {}, nullptr};
    env.config = service.config();
    env.data_folder = folder.path();
    // Shorter than the program's own limits, so that a sign-in whose callback does not come fails
    // within ten seconds.
    env.timings = {std::chrono::milliseconds(10000), std::chrono::milliseconds(1000)};
    return env;
  }
  FakeService service;
  FakeState state;
  testing::TempFolder folder;
};

// The whole flow with the program's own time-outs: the browser answers at once, so nothing waits.
TEST_F(SignInTest, EndToEndOpensAndStoresTheSession) {
  FakeBrowser browser(service);
  LoginEnvironment env = environment(browser);
  // Puts the default limits back in place of the fixture's short ones; the next line makes sure
  // that these are the 120000 ms.
  env.timings = CallbackTimings{};
  ASSERT_EQ(env.timings.wait, std::chrono::milliseconds(120000));
  auto outcome = run_device_login("ROOT0001", env);
  browser.join();
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  EXPECT_EQ(wire::write_login_state(*outcome), R"({"state":"opened"})");
  EXPECT_EQ(browser.last_answer, kCallbackAccepted);
  ASSERT_TRUE(state.session);
  EXPECT_TRUE(check_token_shape(state.session->token));
  EXPECT_EQ(state.stored->user_id, "user-1");
  // The flag must be free again after a success too, not only after a failure.
  EXPECT_FALSE(state.login_running);
  // The installation key was stored under the id the service confirmed.
  auto key = vault::read_installation_key(folder.path(), "ROOT0001");
  // The outer value says the folder could be read, the inner one that a key was there. Both are
  // needed before the key is used below.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->installation_id(), "123e4567-e89b-12d3-a456-426614174000");
  // The begin body left out installationId for the new key; the browser saw a resolved URL.
  auto requests = service.requests();
  // The begin call is the first request of a sign-in. Its body was recorded as text, so it is
  // parsed again here.
  auto begin = contracts::json::read_json(*requests.front().find("body")->if_string());
  EXPECT_EQ(begin->find("installationId"), nullptr);
  ASSERT_EQ(browser.opened.size(), 1u);
  // origin_text() already ends in a slash, so the path is joined without one of its own.
  EXPECT_TRUE(browser.opened.front().starts_with(service.origin_text() + "conta/dispositivos/autorizar?"));
}

TEST_F(SignInTest, StrayRequestsBeforeTheCallbackAreRefusedAndTheSignInSucceeds) {
  FakeBrowser browser(service);
  std::vector<std::string> stray_answers;
  // Runs with the listener's port before the real callback is sent. The stray request has no query
  // and a Host without the port, so it must be answered with the 400 while the wait goes on.
  browser.before_callback = [&](std::uint16_t port) {
    stray_answers.push_back(testing::raw_exchange(port, "GET /b1/callback HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  };
  LoginEnvironment env = environment(browser);
  auto outcome = run_device_login("ROOT0001", env);
  browser.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(stray_answers, std::vector<std::string>{std::string(kCallbackRefused)});
}

TEST_F(SignInTest, ServiceRepliesOutsideTheirRuleLeaveTheSessionUnchanged) {
  // Each script replaces the begin reply, where only a 201 with a well-formed body counts as
  // success. In the row for 257 bytes, the start of the URL takes 18 characters and the filler
  // 239, which is one over the limit of 256.
  struct Row {
    std::string name;
    std::string script;
    AccountCode code;
  } rows[] = {
      {"begin 200", R"({"/api/control/v1/device-approvals": [{"status": 200}]})", AccountCode::LoginBeginRejected},
      {"begin 500", R"({"/api/control/v1/device-approvals": [{"status": 500}]})", AccountCode::LoginBeginRejected},
      {"begin extra member",
       R"({"/api/control/v1/device-approvals": [{"status": 201, "body": "{\"attemptId\":\"123e4567-e89b-12d3-a456-426614174000\",\"nonce\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\",\"state\":\"sssssssssssssssssssssssssssssssssssssssssss\",\"approvalUrl\":\"/x\",\"extra\":1}"}]})",
       AccountCode::LoginBeginInvalid},
      {"begin declared over the cap",
       R"({"/api/control/v1/device-approvals": [{"status": 201, "body": "{}", "content_length": 8193}]})",
       AccountCode::LoginBeginInvalid},
      {"approval URL of 257 bytes",
       R"({"/api/control/v1/device-approvals": [{"status": 201, "body": "{\"attemptId\":\"123e4567-e89b-12d3-a456-426614174000\",\"nonce\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\",\"state\":\"sssssssssssssssssssssssssssssssssssssssssss\",\"approvalUrl\":\"https://127.0.0.1/)" +
           std::string(239, 'a') + R"(\"}"}]})",
       AccountCode::LoginBeginInvalid},
      {"approval URL on another origin",
       R"({"/api/control/v1/device-approvals": [{"status": 201, "body": "{\"attemptId\":\"123e4567-e89b-12d3-a456-426614174000\",\"nonce\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\",\"state\":\"sssssssssssssssssssssssssssssssssssssssssss\",\"approvalUrl\":\"https://elsewhere.example/conta/dispositivos/autorizar?attempt=123e4567-e89b-12d3-a456-426614174000&state=sssssssssssssssssssssssssssssssssssssssssss\"}"}]})",
       AccountCode::ApprovalUrlInvalid},
  };
  for (const Row& row : rows) {
    // State and folder live on from row to row; only the service is set back. A flag that one row
    // failed to return would therefore make the next one end as LoginInProgress.
    service.reset();
    service.script(row.script);
    FakeBrowser browser(service);
    LoginEnvironment env = environment(browser);
    auto outcome = run_device_login("ROOT0001", env);
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error(), row.code) << row.name << ": " << to_text(outcome.error());
    EXPECT_FALSE(state.session) << row.name;
    // These sign-ins end before a URL is opened, so the user is not sent to a page of a broken
    // attempt. For the same reason there is no browser to join in this loop.
    EXPECT_TRUE(browser.opened.empty()) << row.name;
    EXPECT_FALSE(state.login_running) << row.name;
  }
}

TEST_F(SignInTest, RepliesAfterTheCallbackOutsideTheirRule) {
  // script replaces replies by path: under device-approvals/ the first entry answers the proof and
  // the second the consume call. session changes single members of the session reply, and "{}"
  // leaves it as it is. The session must agree with the sign-in on the root and on the expiry,
  // where a difference of one millisecond is already refused.
  struct Row {
    std::string name;
    std::string script;
    std::string session;
    AccountCode code;
  } rows[] = {
      {"proof 200", R"({"/api/control/v1/device-approvals/": [{"status": 200}]})", "{}", AccountCode::LoginProofRejected},
      {"consume 409", R"({"/api/control/v1/device-approvals/": [{"status": 204}, {"status": 409}]})", "{}",
       AccountCode::LoginConsumeRejected},
      {"consume 204 empty", R"({"/api/control/v1/device-approvals/": [{"status": 204}, {"status": 204}]})", "{}",
       AccountCode::LoginConsumeInvalid},
      {"consume token with +",
       R"({"/api/control/v1/device-approvals/": [{"status": 204}, {"status": 200, "body": "{\"token\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa+\",\"expiresAt\":\"2099-01-01T00:00:00.000Z\"}"}]})",
       "{}", AccountCode::LoginConsumeInvalid},
      {"session 403", R"({"/api/control/v1/session": [{"status": 403}]})", "{}", AccountCode::SessionLookupRejected},
      {"session 302", R"({"/api/control/v1/session": [{"status": 302}]})", "{}", AccountCode::SessionLookupFailed},
      {"session other root", "{}", R"({"root": "ROOT0002"})", AccountCode::SessionLookupInvalid},
      {"session other expiry", "{}", R"({"expiresAt": "2099-01-01T00:00:00.001Z"})", AccountCode::SessionLookupInvalid},
      {"session extra member", "{}", R"({"extra": 1})", AccountCode::SessionLookupInvalid},
  };
  for (const Row& row : rows) {
    service.reset();
    service.script(row.script);
    service.session_overrides(row.session);
    FakeBrowser browser(service);
    LoginEnvironment env = environment(browser);
    auto outcome = run_device_login("ROOT0001", env);
    // These runs do get as far as the browser, so it is joined before the checks, whose ASSERT
    // could leave the test early.
    browser.join();
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error(), row.code) << row.name << ": " << to_text(outcome.error());
    EXPECT_FALSE(state.session) << row.name;
    EXPECT_FALSE(state.login_running) << row.name;
  }
  // Nothing was written for any of them.
  EXPECT_FALSE(*vault::read_installation_key(folder.path(), "ROOT0001"));
}

TEST_F(SignInTest, RefusedStoredKeyIsRetriedOnceWithANewKey) {
  std::array<std::uint8_t, 32> seed = rfc8032_test1_seed();
  // The id starts with aaaaaaaa, unlike the one the service confirms, so the end of the test can
  // tell the old key from its replacement.
  auto stored = vault::InstallationKey::make(seed, std::string("aaaaaaaa-e89b-12d3-a456-426614174000"));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(vault::write_installation_key(folder.path(), "ROOT0001", *stored));
  // Only one reply is scripted. The first begin call, made with the stored key, gets the 403, and
  // the second falls back to the service's normal answer.
  service.script(R"({"/api/control/v1/device-approvals": [{"status": 403}]})");
  FakeBrowser browser(service);
  LoginEnvironment env = environment(browser);
  auto outcome = run_device_login("ROOT0001", env);
  browser.join();
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  auto requests = service.requests();
  auto first = contracts::json::read_json(*requests[0].find("body")->if_string());
  auto second = contracts::json::read_json(*requests[1].find("body")->if_string());
  EXPECT_NE(first->find("installationId"), nullptr);
  // The retry must not name the old installation, or the service would be asked about the refused
  // key again.
  EXPECT_EQ(second->find("installationId"), nullptr);
  // A fresh challenge means a fresh PKCE verifier: the retry is a new attempt and reuses no secret
  // from the refused one.
  EXPECT_NE(*first->find("challenge")->if_string(), *second->find("challenge")->if_string());
  // The new key replaced the refused one, under the id the service named.
  auto key = vault::read_installation_key(folder.path(), "ROOT0001");
  EXPECT_EQ((*key)->installation_id(), "123e4567-e89b-12d3-a456-426614174000");
}

TEST_F(SignInTest, StoredKeyWithAnotherInstallationIdIsRefused) {
  std::array<std::uint8_t, 32> seed = rfc8032_test1_seed();
  auto stored = vault::InstallationKey::make(seed, std::string("aaaaaaaa-e89b-12d3-a456-426614174000"));
  ASSERT_TRUE(vault::write_installation_key(folder.path(), "ROOT0001", *stored));
  FakeBrowser browser(service);
  LoginEnvironment env = environment(browser);
  auto outcome = run_device_login("ROOT0001", env);
  browser.join();
  // Here the service accepts the begin call, but the session it reports names the installation
  // 123e4567-..., while the stored key says aaaaaaaa-....
  EXPECT_EQ(outcome.error(), AccountCode::SessionLookupInvalid);
  auto key = vault::read_installation_key(folder.path(), "ROOT0001");
  // Unlike a 403 at the beginning, this mismatch does not replace the key; the stored one stays as
  // it was.
  EXPECT_EQ((*key)->installation_id(), "aaaaaaaa-e89b-12d3-a456-426614174000");
}

TEST_F(SignInTest, RootAndFlagChecksComeFirst) {
  FakeBrowser browser(service);
  LoginEnvironment env = environment(browser);
  // Both reasons for a refusal are present for the first call, so its result shows the order: the
  // root is checked before the flag.
  state.login_running = true;
  EXPECT_EQ(run_device_login("root0001", env).error(), AccountCode::RootInvalid);
  EXPECT_TRUE(state.login_running);  // a running sign-in is not disturbed
  EXPECT_EQ(run_device_login("ROOT0001", env).error(), AccountCode::LoginInProgress);
  // Both refusals come before any network call.
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(SignInTest, SignOutDuringTheWaitMakesTheSignInStale) {
  FakeBrowser browser(service);
  // The sign-out falls between the start of the attempt and the callback, so the rest of the
  // exchange still runs, and it is the storing of the session at the end that is refused as stale.
  browser.before_callback = [&](std::uint16_t) { state.sign_out(); };
  LoginEnvironment env = environment(browser);
  auto outcome = run_device_login("ROOT0001", env);
  browser.join();
  EXPECT_EQ(outcome.error(), AccountCode::SessionLoginStale);
  EXPECT_FALSE(state.session);
}

}  // namespace
}  // namespace ledgrove::desktop::account
