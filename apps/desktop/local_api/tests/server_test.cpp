// The server over real sockets on 127.0.0.1: head and body limits and deadlines, permits, the
// stop signal, the drain after a refusal, a user's curl script, and a bounded load with stalled
// clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "ledgrove/local_api/export_destination.hpp"
#include "support/local_api_fixtures.hpp"

namespace ledgrove::desktop::local_api {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::parse_answer;
using testing::RunningServer;

ServerOptions short_deadlines() {
  ServerOptions options;
  options.head_deadline = 300ms;
  options.body_deadline = 300ms;
  options.drain_deadline = 500ms;
  return options;
}

std::string padded_head(std::uint16_t port, const std::string& token, std::size_t total) {
  // A GET whose head, blank line included, is exactly `total` bytes.
  std::string head = testing::get_request(port, "/v1/capabilities", token, "X-Pad: ");
  head.resize(head.size() - 2);  // the blank line comes back below
  const std::size_t fixed = head.size() + 4;
  head += std::string(total - fixed, 'p');
  head += "\r\n\r\n";
  return head;
}

TEST(Server, HeadLimitAndUnreadableHeads) {
  RunningServer server({LocalApiScope::ResultsRead}, short_deadlines());
  const auto exact = parse_answer(exchange(server.port(), padded_head(server.port(), server.token, 8192)).received);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);

  const auto over = parse_answer(exchange(server.port(), std::string(8193, 'a'), true).received);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->code(), "REQUEST_TOO_LARGE");

  const auto closed = parse_answer(exchange(server.port(), "GET / HTTP/1.1\r\nHost: x", true).received);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 400);
  EXPECT_EQ(closed->code(), "MALFORMED_REQUEST");
}

TEST(Server, ShortBodyIsCutAtItsDeadlineAndExtraBytesAreNotRead) {
  RunningServer server({LocalApiScope::RunsWrite}, short_deadlines());
  const std::string head = "POST /v1/preflight HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nContent-Length: 100\r\nAuthorization: Bearer " + server.token + "\r\n\r\n";
  const auto cut = exchange(server.port(), head + std::string(40, ' '));
  const auto answer = parse_answer(cut.received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_GE(cut.elapsed, 300ms);
  EXPECT_TRUE(server.backend->calls().empty());

  const auto extra = parse_answer(
      exchange(server.port(), testing::post_request(server.port(), "/v1/preflight", server.token, R"({"mappings":[]})") +
                                  "GET / HTTP/1.1\r\n\r\n")
          .received);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 200);  // the bytes beyond the declared length were left alone
}

// A client that sends its whole body before it reads, as scripts do: after a refusal the server
// reads that body away (up to the drain length), so every send succeeds and the answer ends with
// an orderly close instead of a reset that would cost the client its answer.
struct DrainedClient {
  bool all_sent = false;     // every byte of the body went out
  std::string received;      // up to the end of the stream or the first error
  bool orderly_end = false;  // the stream ended with a close, not a reset
};

// A blocking client socket with 5 s send and receive timeouts; -1 when it cannot connect.
int connect_blocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval five_seconds{.tv_sec = 5, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &five_seconds, sizeof five_seconds);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five_seconds, sizeof five_seconds);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Reads to the end of the stream; true when it ended with a close rather than an error.
bool read_to_end(int fd, std::string& received) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return got == 0;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

DrainedClient send_whole_body(std::uint16_t port, const std::string& head, std::size_t body_bytes) {
  DrainedClient client;
  const int fd = connect_blocking(port);
  if (fd < 0) return client;
  client.all_sent = send_all(fd, head);
  const std::string chunk(65536, 'b');
  for (std::size_t sent = 0; client.all_sent && sent < body_bytes; sent += chunk.size()) {
    client.all_sent = send_all(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), body_bytes - sent)));
  }
  client.orderly_end = read_to_end(fd, client.received);
  ::close(fd);
  return client;
}

TEST(Server, ARefusedRequestsBodyIsDrainedSoTheClientReadsItsAnswer) {
  RunningServer server({LocalApiScope::RunsWrite}, short_deadlines());
  const auto post_head = [&](std::string_view token, std::string_view length) {
    return "POST /v1/preflight HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nContent-Length: " + std::string(length) + "\r\nAuthorization: Bearer " + std::string(token) +
           "\r\n\r\n";
  };
  const std::string wrong_token(43, 'A');
  struct Row {
    std::string name;
    std::string head;
    std::size_t body_bytes;
    int status;
    std::string code;
  };
  const std::vector<Row> rows = {
      // Far more than the socket buffers hold: without the drain the sends fail.
      {"refused token, whole declared body", post_head(wrong_token, "200000"), 200000, 401, "UNAUTHENTICATED"},
      {"declared too large, drained up to the cap", post_head(server.token, "5000000"), 2097152, 413,
       "REQUEST_TOO_LARGE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DrainedClient client = send_whole_body(server.port(), row.head, row.body_bytes);
    EXPECT_TRUE(client.all_sent);
    EXPECT_TRUE(client.orderly_end);
    const auto answer = parse_answer(client.received);
    ASSERT_TRUE(answer) << client.received;
    EXPECT_EQ(answer->status, row.status);
    EXPECT_EQ(answer->code(), row.code);
  }
  EXPECT_TRUE(server.backend->calls().empty());

  // A client that reads the answer first and then trickles its body: the server keeps reading
  // for its drain deadline (500 ms here), not less, and then closes, which the client's sends see.
  const int fd = connect_blocking(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, post_head(wrong_token, "200000")));
  std::string received;
  EXPECT_TRUE(read_to_end(fd, received));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = parse_answer(received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(50ms);
    refused = !send_all(fd, std::string(100, 'b'));
  }
  ::close(fd);
  const auto drained_for = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(refused);
  EXPECT_GE(drained_for, 450ms);
  EXPECT_LT(drained_for, 3s);
}

TEST(Server, SilentClientGetsMalformedAfterTheRealTenSeconds) {
  RunningServer server;
  const auto silent = exchange(server.port(), "", false, 20s);
  const auto answer = parse_answer(silent.received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code(), "MALFORMED_REQUEST");
  EXPECT_GE(silent.elapsed, 10s);
  EXPECT_LT(silent.elapsed, 12s);
}

TEST(Server, NinthClientIsClosedUnansweredAndRequestIdsDiffer) {
  ServerOptions options;
  options.head_deadline = 1500ms;
  RunningServer server({LocalApiScope::ResultsRead}, options);
  std::vector<std::thread> stalled;
  std::atomic<int> cut{0};
  for (int i = 0; i < kConnectionPermits; ++i) {
    stalled.emplace_back([&] {
      const auto got = exchange(server.port(), "GET / HT");
      if (parse_answer(got.received) && parse_answer(got.received)->status == 400) ++cut;
    });
  }
  std::this_thread::sleep_for(500ms);
  const auto ninth = exchange(server.port(), testing::get_request(server.port(), "/v1/capabilities", server.token));
  EXPECT_TRUE(ninth.connected);
  EXPECT_EQ(ninth.received, "");
  EXPECT_LT(ninth.elapsed, 1000ms);
  for (auto& thread : stalled) thread.join();
  EXPECT_EQ(cut.load(), kConnectionPermits);

  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const auto answer = parse_answer(exchange(server.port(), "BAD / HTTP/1.1\r\n\r\n").received);
    ASSERT_TRUE(answer);
    // The two members in their order, the request id 16 characters of URL-safe Base64.
    const std::string_view body = answer->body;
    EXPECT_TRUE(body.starts_with(R"({"code":"METHOD_NOT_ALLOWED","requestId":")")) << body;
    EXPECT_TRUE(body.ends_with(R"("})")) << body;
    EXPECT_EQ(body.size(), std::string_view(R"({"code":"METHOD_NOT_ALLOWED","requestId":""})").size() + 16);
    EXPECT_EQ(body.substr(42, 16).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string_view::npos)
        << body;
    ids.insert(answer->body);
  }
  EXPECT_EQ(ids.size(), 5U);
}

TEST(Server, StopClosesConnectionsUnansweredAndThenTheListener) {
  RunningServer server;
  std::thread reading([&] {
    const auto got = exchange(server.port(), "GET /v1/capa");
    EXPECT_EQ(got.received, "");
    EXPECT_LT(got.elapsed, 2s);
  });
  std::this_thread::sleep_for(300ms);
  server.runtime->stop();
  EXPECT_TRUE(server.runtime->wait_until_ended(2s));
  reading.join();
  EXPECT_FALSE(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").connected);
}

// A program the desktop starts while the API runs (a run's worker) must not inherit the
// listening socket: the port would go on taking connections that nobody answers after the stop.
TEST(Server, AProgramStartedMeanwhileDoesNotKeepTheStoppedPortOpen) {
  RunningServer server;
  FILE* child = ::popen("sleep 5", "r");
  ASSERT_NE(child, nullptr);
  server.runtime->stop();
  EXPECT_TRUE(server.runtime->wait_until_ended(2s));
  const auto after = exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", false, 2s);
  EXPECT_FALSE(after.connected);
  ::pclose(child);
}

TEST(Server, ReasonPhrasesAndHeadBytes) {
  EXPECT_EQ(response_head(422, 5),
            "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(302), "Internal Server Error");
  EXPECT_EQ(reason_phrase(426), "Upgrade Required");
  EXPECT_EQ(value_response(200, json::Value::floating(1.0 / 0.0)).body, kFallbackBody);
}

// A user's own script: Debian's curl, as documented for the API.
TEST(Server, CurlScriptReadsCapabilitiesAndExports) {
  RunningServer server;
  char pattern[] = "/tmp/ledgrove-curl-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const std::string handle = *register_export_destination(*server.destinations, folder);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto run = [](const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
    return output;
  };
  const std::string auth = " -H 'Authorization: Bearer " + server.token + "' ";
  const std::string capabilities = run(std::string(LEDGROVE_CURL) + " -sS" + auth + base + "/v1/capabilities");
  EXPECT_TRUE(capabilities.starts_with(R"({"apiVersion":1,"appVersion":"0.2.7")")) << capabilities;

  const std::string exported =
      run(std::string(LEDGROVE_CURL) + " -sS -w ' %{http_code}'" + auth + "-H 'Content-Type: application/json' -d '" +
          R"({"format":"csv","destinationHandle":")" + handle + R"("}' )" + base + "/v1/runs/run-1/exports");
  EXPECT_EQ(exported, R"({"bytes":8,"destinationHandle":")" + handle + R"(","format":"csv"} 200)");
  EXPECT_TRUE(std::filesystem::exists(folder / "conciliacao.csv"));
  const std::string again = run(std::string(LEDGROVE_CURL) + " -sS -w ' %{http_code}'" + auth + "-d '" +
                                R"({"format":"csv","destinationHandle":")" + handle + R"("}' )" + base +
                                "/v1/runs/run-1/exports");
  EXPECT_TRUE(again.find(R"("code":"EXPORT_DESTINATION_EXISTS")") != std::string::npos) << again;
  EXPECT_TRUE(again.ends_with(" 422")) << again;
  const std::string wrong = run(std::string(LEDGROVE_CURL) + " -sS -o /dev/null -w '%{http_code}' " + base +
                                "/v1/capabilities -H 'Authorization: Bearer nope'");
  EXPECT_EQ(wrong, "401");
  std::filesystem::remove_all(folder);
}

// 8 clients, 2,000 requests in all, while 50 connections stall inside their heads; every request
// is answered, every stall is cut at its deadline, and no descriptor is left open.
TEST(Server, LoadWithStalledClientsLeaksNothing) {
  const std::size_t descriptors_before = testing::open_descriptor_count();
  {
    RunningServer server({LocalApiScope::ResultsRead}, short_deadlines());
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 250; ++i) {
          const std::string target = (i + c) % 2 == 0 ? "/v1/capabilities" : "/v1/runs/run-1";
          const std::string request = testing::get_request(server.port(), target, server.token);
          while (true) {
            const auto got = exchange(server.port(), request);
            if (got.received.empty()) continue;  // no permit free: closed unanswered, try again
            const auto answer = parse_answer(got.received);
            if (answer && answer->status == 200) {
              ++answered;
            } else {
              ++wrong;
            }
            break;
          }
        }
      });
    }
    std::atomic<int> stalls_cut{0};
    std::atomic<int> stalls_wrong{0};
    std::vector<std::thread> stallers;
    for (int s = 0; s < 4; ++s) {
      stallers.emplace_back([&, s] {
        for (int i = s; i < 50; i += 4) {
          while (true) {
            const auto got = exchange(server.port(), "GET /v1/capabilities HTTP/1.1\r\nHo");
            if (got.received.empty() && got.elapsed < 250ms) continue;  // refused for want of a permit
            const auto answer = parse_answer(got.received);
            if (answer && answer->code() == "MALFORMED_REQUEST" && got.elapsed >= 300ms && got.elapsed < 3s) {
              ++stalls_cut;
            } else {
              ++stalls_wrong;
            }
            break;
          }
        }
      });
    }
    for (auto& thread : clients) thread.join();
    for (auto& thread : stallers) thread.join();
    EXPECT_EQ(answered.load(), 2000);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stalls_cut.load(), 50);
    EXPECT_EQ(stalls_wrong.load(), 0);
  }
  // The listener's last reference goes with its thread, just after it reports its end.
  std::size_t descriptors_after = testing::open_descriptor_count();
  for (int i = 0; i < 20 && descriptors_after != descriptors_before; ++i) {
    std::this_thread::sleep_for(50ms);
    descriptors_after = testing::open_descriptor_count();
  }
  EXPECT_EQ(descriptors_after, descriptors_before);
}

}  // namespace
}  // namespace ledgrove::desktop::local_api
