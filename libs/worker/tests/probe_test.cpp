// The "sum" probe: every request rule, its order, the hold and the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "probe.hpp"
#include "support/worker_fixtures.hpp"

namespace ledgrove::worker {
namespace {

using namespace testing;

// Runs the sum probe in process on in-memory streams and checks its answer line or refusal code,
// together with the holds it asked for. Requests are built as raw text, run_sum_probe reads them
// and calls record_hold where it would wait, and the test then compares the output with this list.
// The list is shared by the whole file, so it has to be cleared before a run whose holds are
// checked.
std::vector<std::chrono::milliseconds> holds;
// Records the hold without sleeping, so the 1000 ms row costs no time.
void record_hold(std::chrono::milliseconds hold) { holds.push_back(hold); }

// Values are pasted in unquoted and unchecked, so a caller can pass 2.0, a quoted "2" or a number
// past 64 bits.
std::string request(std::string_view left, std::string_view right, std::string_view hold = "0",
                    std::string_view version = "1") {
  return R"({"version":)" + std::string(version) + R"(,"command":"sum","left":)" + std::string(left) +
         R"(,"right":)" + std::string(right) + R"(,"hold_ms":)" + std::string(hold) + "}";
}

TEST(SumProbe, AnswersOrRefusesEachRequest) {
  const std::string two_and_three = request("2", "3");
  struct Row {
    std::string name;
    std::string input;
    std::string expected;  // the answer line, or the code
    std::vector<std::chrono::milliseconds> holds;
  };
  using std::chrono::milliseconds;
  // Several rows pin the order of the rules. Version 2 with a hold of 5000 answers
  // UNSUPPORTED_PROTOCOL, so the version is judged before the hold, and an overflowing sum still
  // records its 20 ms hold, so the addition comes after it. The largest and smallest 64-bit values
  // add up to -1 and must not count as overflow. Trailing spaces count towards the size: padding
  // to 1024 bytes passes, one more is refused.
  const std::vector<Row> rows = {
      {"two and three", two_and_three, "{\"version\":1,\"ok\":true,\"value\":5}\n", {}},
      {"members in another order, around whitespace", " \r\n{\"hold_ms\":0,\"right\":-3,\"left\":2,\"command\":\"sum\",\"version\":1}\n\t",
       "{\"version\":1,\"ok\":true,\"value\":-1}\n", {}},
      {"hold of 500", request("2", "3", "500"), "{\"version\":1,\"ok\":true,\"value\":5}\n", {milliseconds(500)}},
      {"hold of 1000", request("2", "3", "1000"), "{\"version\":1,\"ok\":true,\"value\":5}\n", {milliseconds(1000)}},
      {"hold of 1001", request("2", "3", "1001"), "INVALID_HOLD", {}},
      {"extreme sum that fits", request("9223372036854775807", "-9223372036854775808"),
       "{\"version\":1,\"ok\":true,\"value\":-1}\n", {}},
      {"overflow upwards, after the hold", request("9223372036854775807", "1", "20"), "ARITHMETIC_OVERFLOW", {milliseconds(20)}},
      {"overflow downwards", request("-9223372036854775808", "-1"), "ARITHMETIC_OVERFLOW", {}},
      {"left beyond 64 bits", request("9223372036854775808", "0"), "INVALID_REQUEST", {}},
      {"version 2", request("2", "3", "0", "2"), "UNSUPPORTED_PROTOCOL", {}},
      {"version 2 before the hold check", request("2", "3", "5000", "2"), "UNSUPPORTED_PROTOCOL", {}},
      {"version 256", request("2", "3", "0", "256"), "INVALID_REQUEST", {}},
      {"version -1", request("2", "3", "0", "-1"), "INVALID_REQUEST", {}},
      {"another command", R"({"version":1,"command":"add","left":1,"right":2,"hold_ms":0})", "INVALID_REQUEST", {}},
      {"a sixth member", R"({"version":1,"command":"sum","left":1,"right":2,"hold_ms":0,"x":0})", "INVALID_REQUEST", {}},
      {"hold missing", R"({"version":1,"command":"sum","left":1,"right":2})", "INVALID_REQUEST", {}},
      {"left twice", R"({"version":1,"command":"sum","left":1,"left":1,"right":2,"hold_ms":0})", "INVALID_REQUEST", {}},
      {"left as 2.0", request("2.0", "3"), "INVALID_REQUEST", {}},
      {"left as text", request("\"2\"", "3"), "INVALID_REQUEST", {}},
      {"negative hold", request("2", "3", "-1"), "INVALID_REQUEST", {}},
      {"trailing text", two_and_three + " x", "INVALID_REQUEST", {}},
      {"not JSON", "sum 2 3", "INVALID_REQUEST", {}},
      {"invalid UTF-8", R"({"version":1,"command":"s)" + std::string("\xff") + R"(","left":1,"right":2,"hold_ms":0})",
       "INVALID_REQUEST", {}},
      {"empty input", "", "INVALID_REQUEST", {}},
      {"1024 bytes", two_and_three + std::string(1024 - two_and_three.size(), ' '), "{\"version\":1,\"ok\":true,\"value\":5}\n", {}},
      {"1025 bytes", two_and_three + std::string(1025 - two_and_three.size(), ' '), "REQUEST_TOO_LARGE", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the 500 from one row would still be in the list when the 1000 row is compared.
    holds.clear();
    StringInput input(row.input, 100);
    CaptureOutput output;
    const ProbeStatus status = run_sum_probe(input, output, &record_hold);
    EXPECT_EQ(status ? output.text() : std::string(to_text(status.error())), row.expected);
    // A refusal must leave the output empty, with no partial answer line.
    if (!status) {
      EXPECT_EQ(output.text(), "");
    }
    // An empty expected list also shows that a hold of 0 does not call the hold function.
    EXPECT_EQ(holds, row.holds);
  }
}

TEST(SumProbe, ReportsStreamFailures) {
  // The text before the failure is malformed too, so the expected code shows that a failed read is
  // reported ahead of a bad request.
  StringInput broken("{", 100, true);
  CaptureOutput output;
  EXPECT_EQ(run_sum_probe(broken, output, &record_hold).error(), ProbeCode::RequestReadFailed);

  StringInput good(request("2", "3"));
  // Allows no writes, so a valid request fails at its answer.
  CaptureOutput closed(0);
  EXPECT_EQ(run_sum_probe(good, closed, &record_hold).error(), ProbeCode::ResponseWriteFailed);
}

}  // namespace
}  // namespace ledgrove::worker
