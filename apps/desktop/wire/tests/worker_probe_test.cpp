/*
 * Checks which worker replies count as a successful probe, and the exact text written for replies
 * and activity events. A reply must fit the size limit and hold one JSON value with version 1, ok
 * true and a 64-bit value, which is then the result. An oversized reply has its own code; the
 * other refusals share the protocol error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/worker_probe.hpp"

namespace ledgrove::desktop::wire {
namespace {

TEST(WorkerProbeTest, ProbeAcceptsOnlyASuccessfulVersionOneReply) {
  // Pads a good reply with trailing spaces, which JSON allows, so the 1024 and 1025 byte rows
  // differ in length alone.
  const auto padded = [](std::size_t length) {
    std::string reply = R"({"version":1,"ok":true,"value":5})";
    reply.resize(length, ' ');
    return reply;
  };
  struct Row {
    std::string_view name;
    std::string reply;
    std::expected<std::int64_t, WireCode> expected;
  };
  // 9223372036854775808 is one above INT64_MAX and must be refused, not wrapped to INT64_MIN,
  // which is a valid value in its own row.
  const std::vector<Row> rows = {
      {"sum with a line feed", "{\"version\":1,\"ok\":true,\"value\":5}\n", 5},
      {"array form", "[1,true,5]", 5},
      {"smallest value", R"({"version":1,"ok":true,"value":-9223372036854775808})", INT64_MIN},
      {"ok false", R"({"version":1,"ok":false,"value":5})", std::unexpected(WireCode::WorkerProtocolError)},
      {"version 2", R"({"version":2,"ok":true,"value":5})", std::unexpected(WireCode::WorkerProtocolError)},
      {"version 256", R"({"version":256,"ok":true,"value":5})", std::unexpected(WireCode::WorkerProtocolError)},
      {"value above i64", R"({"version":1,"ok":true,"value":9223372036854775808})", std::unexpected(WireCode::WorkerProtocolError)},
      {"value 1.5", R"({"version":1,"ok":true,"value":1.5})", std::unexpected(WireCode::WorkerProtocolError)},
      {"a fourth member", R"({"version":1,"ok":true,"value":5,"x":0})", std::unexpected(WireCode::WorkerProtocolError)},
      {"no value", R"({"version":1,"ok":true})", std::unexpected(WireCode::WorkerProtocolError)},
      {"two objects", R"({"version":1,"ok":true,"value":5}{"version":1,"ok":true,"value":5})",
       std::unexpected(WireCode::WorkerProtocolError)},
      {"array of two", "[1,true]", std::unexpected(WireCode::WorkerProtocolError)},
      {"1024 bytes", padded(1024), 5},
      {"1025 bytes", padded(1025), std::unexpected(WireCode::WorkerResponseTooLarge)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(accept_probe_reply(row.reply), row.expected);
  }
}

TEST(WorkerProbeTest, WrittenForms) {
  // The line feed is part of the written reply, and the parser below takes the text with it still
  // attached.
  const std::string reply = write_worker_response({1, true, -3});
  EXPECT_EQ(reply, "{\"version\":1,\"ok\":true,\"value\":-3}\n");
  EXPECT_EQ(parse_worker_response(reply), (WorkerResponse{1, true, -3}));

  // The session id is written as a string: this one is above 2^53, so a reader that keeps numbers
  // as doubles would lose its last digits. The expected texts spell out the app version, so they
  // must change together with kDesktopAppVersion.
  EXPECT_EQ(write_activity_event({kActivitySessionStart, "1234567890123456789", kDesktopAppVersion, 0}),
            R"({"kind":"session_start","sessionId":"1234567890123456789","appVersion":"0.2.7","engagedMs":0})");
  EXPECT_EQ(write_activity_event({kActivityEngaged, "7", kDesktopAppVersion, 4294967295U}),
            R"({"kind":"activity","sessionId":"7","appVersion":"0.2.7","engagedMs":4294967295})");
}

}  // namespace
}  // namespace ledgrove::desktop::wire
