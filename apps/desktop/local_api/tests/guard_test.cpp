// The head parser and the request guard, sent as raw bytes to a running server so that every
// malformed head reaches it exactly as written.
#include <gtest/gtest.h>

#include <string>

#include "support/local_api_fixtures.hpp"

namespace ledgrove::desktop::local_api {
namespace {

using testing::exchange;
using testing::parse_answer;
using testing::RunningServer;

// Feeds literal request heads to the parser and values to the token and drain-length helpers, then
// sends whole requests to a running server and compares the status and code that come back. The
// tables mostly hold inputs with one defect; a few carry a second one, so that the expected answer
// shows which check comes first. Size limits are approached from both sides: the refusal tests go
// one past a limit, the accepting tests sit exactly on it. Port and token are known only from the
// server object, so the socket tests start it before they build their Host and Authorization
// lines.
struct HeadCase {
  const char* name;
  std::string head;  // without the blank line
  bool too_large;
};

TEST(RequestHeadParser, RefusesMalformedAndOversizedHeads) {
  const std::string line = "GET / HTTP/1.1";
  std::string headers32;
  // The names X-0 to X-31 all differ, so the repeated-name rule cannot refuse them first. With
  // X-last they make 33 lines, one above the 32 accepted in the next test.
  for (int i = 0; i < 32; ++i) headers32 += "\r\nX-" + std::to_string(i) + ": v";
  // The 14 is "GET /" (5 bytes) plus " HTTP/1.1" (9), so 2035 letters make a request line of 2049
  // bytes. In the UTF-8 case 0xC3 opens a two-byte sequence that 0x28 cannot continue. Only the
  // last two heads break a size limit; the others must come back as Malformed.
  const HeadCase cases[] = {
      {"HTTP/1.0", "GET / HTTP/1.0", false},
      {"two spaces", "GET  / HTTP/1.1", false},
      {"trailing space", "GET / HTTP/1.1 ", false},
      {"asterisk target", "GET * HTTP/1.1", false},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1", false},
      {"empty method", " / HTTP/1.1", false},
      {"not UTF-8 in a value", line + "\r\nX-A: \xC3\x28", false},
      {"empty header line", line + "\r\n\r\nX-A: 1", false},
      {"no colon", line + "\r\nX-A 1", false},
      {"space before colon", line + "\r\nX-A : 1", false},
      {"separator in name", line + "\r\nX(A): 1", false},
      {"repeated name, other case", line + "\r\nHost: a\r\nhost: b", false},
      {"request line of 2049 bytes", "GET /" + std::string(2049 - 14, 'a') + " HTTP/1.1", true},
      {"33 header lines", line + headers32 + "\r\nX-last: v", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_request_head(c.head);
    // A head that parses ends the test here, because std::get on the wrong alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<HeadRefusal>(parsed)) << c.name;
    EXPECT_EQ(std::get<HeadRefusal>(parsed), c.too_large ? HeadRefusal::TooLarge : HeadRefusal::Malformed) << c.name;
  }
}

TEST(RequestHeadParser, KeepsMethodAndTargetAndTrimsValues) {
  // 5 + 2034 + 9 bytes give exactly 2048, the longest request line accepted. The lower-case method
  // must survive parsing, since it is the guard that refuses it, with 405.
  const std::string at_limit = "get /" + std::string(2048 - 14, 'a') + " HTTP/1.1";
  std::string headers;
  // These 30 lines plus X-Trim and X-Empty reach the limit of 32.
  for (int i = 0; i < 30; ++i) headers += "\r\nX-" + std::to_string(i) + ": v";
  auto parsed = parse_request_head(at_limit + headers + "\r\nX-Trim:\t \xE3\x80\x80 a b\xC2\xA0 \r\nX-Empty:");
  ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
  const auto& head = std::get<RequestHead>(parsed);
  EXPECT_EQ(head.method, "get");
  // The line loses "get " (4 bytes) and " HTTP/1.1" (9), hence 13: the slash and 2034 letters
  // remain, 2035 bytes.
  EXPECT_EQ(head.target.size(), 2048U - 13U);
  EXPECT_EQ(head.headers.size(), 32U);
  // Sent as X-Trim but found as x-trim. The blank between a and b stays, because trimming works on
  // the ends only.
  EXPECT_EQ(*head.header("x-trim"), "a b");  // ideographic space and no-break space trimmed too
  // Nothing after the colon is a valid, empty value; the header is neither dropped nor refused.
  EXPECT_EQ(*head.header("x-empty"), "");
}

TEST(RequestHeadParser, TokenCharacters) {
  EXPECT_TRUE(is_http_token("!#$%&'*+-.^_`|~09AZaz"));
  // One bad byte is enough: a blank, a separator, the DEL control character or anything outside
  // ASCII.
  for (const std::string_view bad : {"a b", "a:b", "a\"b", "a\x7F", "\xC3\xA9", "a(b", "a/b"}) {
    EXPECT_FALSE(is_http_token(bad)) << bad;
  }
}

TEST(DrainLength, FollowsTheDeclaredLengthWithinItsCap) {
  // Puts the value into the map directly, without the parser, so the name has to be written in
  // lower case here.
  const auto drain = [](std::string value) {
    RequestHead head;
    head.headers.emplace("content-length", std::move(value));
    return drain_length_after_reject(head);
  };
  EXPECT_EQ(drain("300"), 300U);
  EXPECT_EQ(drain("+7"), 7U);
  // A declared zero means nothing is left to drain and must not turn into the amount used when no
  // length is known.
  EXPECT_EQ(drain("0"), 0U);
  // A readable length above the cap is cut to the cap, while a value that gives no 64-bit number
  // counts as if the header were missing.
  EXPECT_EQ(drain("5000000"), kDrainCap);
  EXPECT_EQ(drain("99999999999999999999"), kDrainWithoutLength);  // beyond 64 bits
  EXPECT_EQ(drain(""), kDrainWithoutLength);
  EXPECT_EQ(drain("+"), kDrainWithoutLength);
  EXPECT_EQ(drain_length_after_reject(RequestHead{}), kDrainWithoutLength);
}

// Status and code are both compared because steps can share a status: a refused Host and a refused
// Origin are both 403.
struct GuardCase {
  const char* name;
  std::string request;  // the whole request, blank line included
  int status;
  const char* code;
};

// Each step of the guard, in its order: every case passes the steps before it and fails its own.
TEST(RequestGuard, RefusesInOrderOverTheSocket) {
  RunningServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + server.token + "\r\n";
  // Only the request line; each case adds its headers and the blank line that ends the head.
  const std::string get = "GET /v1/capabilities HTTP/1.1\r\n";
  const std::string post = "POST /v1/preflight HTTP/1.1\r\n";
  // The order is method, Host, Origin, framing headers and length, then the token. Cases with two
  // defects prove it: PUT without a Host gives 405, a wrong Host with an Origin gives the Host's
  // code, and length 262145 without a token gives 413, not 401. A new check belongs at its place
  // in this order. Every failure of the Authorization header gives the same 401 code, so the
  // answer does not tell a malformed token from an unknown one.
  const GuardCase cases[] = {
      {"lower-case method", "get /v1/capabilities HTTP/1.1\r\n" + host + auth + "\r\n", 405, "METHOD_NOT_ALLOWED"},
      {"PUT before the host", "PUT /v1/capabilities HTTP/1.1\r\n\r\n", 405, "METHOD_NOT_ALLOWED"},
      {"no Host", get + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"Host localhost", get + "Host: localhost:" + std::to_string(server.port()) + "\r\n" + auth + "\r\n", 403,
       "HOST_NOT_ALLOWED"},
      {"port with a leading zero", get + "Host: 127.0.0.1:0" + std::to_string(server.port()) + "\r\n" + auth + "\r\n",
       403, "HOST_NOT_ALLOWED"},
      {"wrong Host and an Origin", get + "Host: 127.0.0.1\r\nOrigin: http://x\r\n" + auth + "\r\n", 403,
       "HOST_NOT_ALLOWED"},
      {"empty Origin, valid token", get + host + "Origin:\r\n" + auth + "\r\n", 403, "ORIGIN_NOT_ALLOWED"},
      {"Transfer-Encoding", post + host + "Transfer-Encoding: chunked\r\n" + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"Expect", post + host + "Content-Length: 2\r\nExpect: 100-continue\r\n" + auth + "\r\n", 400,
       "MALFORMED_REQUEST"},
      {"POST without length", post + host + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"POST length with exponent", post + host + "Content-Length: 1e2\r\n" + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"POST negative length", post + host + "Content-Length: -1\r\n" + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"POST 262145 without auth", post + host + "Content-Length: 262145\r\n\r\n", 413, "REQUEST_TOO_LARGE"},
      {"GET length 00", get + host + "Content-Length: 00\r\n" + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"GET length +0", get + host + "Content-Length: +0\r\n" + auth + "\r\n", 400, "MALFORMED_REQUEST"},
      {"GET length 1", get + host + "Content-Length: 1\r\n" + auth + "\r\nx", 400, "MALFORMED_REQUEST"},
      {"no Authorization", get + host + "\r\n", 401, "UNAUTHENTICATED"},
      {"scheme in lower case", get + host + "Authorization: bearer " + server.token + "\r\n\r\n", 401,
       "UNAUTHENTICATED"},
      {"two spaces after the scheme", get + host + "Authorization: Bearer  " + server.token + "\r\n\r\n", 401,
       "UNAUTHENTICATED"},
      {"another scheme", get + host + "Authorization: Basic dXNlcjpwYXNz\r\n\r\n", 401, "UNAUTHENTICATED"},
      {"empty token", get + host + "Authorization: Bearer\r\n\r\n", 401, "UNAUTHENTICATED"},
      {"token with a blank inside", get + host + "Authorization: Bearer ab cd\r\n\r\n", 401, "UNAUTHENTICATED"},
      {"token with '=' appended", get + host + "Authorization: Bearer " + server.token + "=\r\n\r\n", 401,
       "UNAUTHENTICATED"},
      {"token cut to 42", get + host + "Authorization: Bearer " + server.token.substr(0, 42) + "\r\n\r\n", 401,
       "UNAUTHENTICATED"},
      {"unknown token", get + host + "Authorization: Bearer " + std::string(43, 'A') + "\r\n\r\n", 401,
       "UNAUTHENTICATED"},
  };
  for (const auto& c : cases) {
    const auto got = exchange(server.port(), c.request, true);
    const auto answer = parse_answer(got.received);
    // Ends the test on an answer that cannot be parsed, since the checks below dereference it.
    ASSERT_TRUE(answer) << c.name << ": " << got.received;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->code(), c.code) << c.name;
  }
  EXPECT_TRUE(server.backend->calls().empty());  // nothing refused reached a route
}

// The JSON text is 15 bytes long, which explains +15 and the padding: 15 + 262129 blanks = 262144,
// one byte less than the length refused with 413 above. Blanks after a JSON value leave it valid,
// so the large body differs from the small one in size alone.
TEST(RequestGuard, AcceptsTheForms) {
  RunningServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + server.token + "\r\n";
  // GET with Content-Length 0, a POST length with a plus sign, and the largest POST body.
  for (const std::string& request :
       {"GET /v1/capabilities HTTP/1.1\r\n" + host + "Content-Length: 0\r\n" + auth + "\r\n",
        "POST /v1/preflight HTTP/1.1\r\n" + host + "Content-Length: +15\r\n" + auth + "\r\n{\"mappings\":[]}",
        "POST /v1/preflight HTTP/1.1\r\n" + host + "Content-Length: 262144\r\n" + auth + "\r\n{\"mappings\":[]}" +
            std::string(262144 - 15, ' ')}) {
    const auto answer = parse_answer(exchange(server.port(), request).received);
    ASSERT_TRUE(answer);
    // Cutting the request at 40 bytes keeps the large body and the token out of the failure
    // message.
    EXPECT_EQ(answer->status, 200) << request.substr(0, 40) << " " << answer->body;
  }
}

}  // namespace
}  // namespace ledgrove::desktop::local_api
