/*
 * Checks which request bodies the preflight, run and export parsers accept, and what they read
 * from them. Each table test runs its rows through one parser, with nullopt as the expected result
 * for a refused body. The rows cover the object form, the array form, null or missing members, and
 * the nesting limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/api_requests.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::nested_arrays;
using testing::value_of;

// Only the number of mappings is compared, because the elements may be of any JSON kind. Names are
// matched by exact case, and a repeated or undeclared member refuses the whole body. The depth
// rows count from inside the element: the body object and the mappings array add two levels, so
// 125 makes 127 and passes, while 126 makes 128 and is refused.
TEST(ApiRequestsTest, PreflightBodies) {
  struct Row {
    std::string_view name;
    std::string body;
    std::optional<std::size_t> mappings;  // nullopt: refused
  };
  const std::vector<Row> rows = {
      {"empty mappings", R"({"mappings":[]})", 0},
      {"elements of any kind pass", R"({"mappings":[1,"x",{"a":1}]})", 3},
      {"array form", "[[]]\n", 0},
      {"empty object", "{}", std::nullopt},
      {"mappings null", R"({"mappings":null})", std::nullopt},
      {"mappings an object", R"({"mappings":{}})", std::nullopt},
      {"a window member", R"({"mappings":[],"windowFrom":"2026-01-01"})", std::nullopt},
      {"capital M", R"({"Mappings":[]})", std::nullopt},
      {"mappings twice", R"({"mappings":[],"mappings":[]})", std::nullopt},
      {"second value after the body", R"({"mappings":[]} {})", std::nullopt},
      {"whitespace only", "  ", std::nullopt},
      {"a number", "1", std::nullopt},
      {"125 levels inside an element", "{\"mappings\":[" + nested_arrays(125) + "]}", 1},
      {"126 levels inside an element", "{\"mappings\":[" + nested_arrays(126) + "]}", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = parse_preflight_request(row.body);
    // ASSERT rather than EXPECT, since the lines below dereference request. A mismatch therefore
    // ends the test and later rows do not run.
    ASSERT_EQ(request.has_value(), row.mappings.has_value());
    if (row.mappings) {
      EXPECT_EQ(request->mappings.size(), *row.mappings);
    }
  }
}

// A repeated key is treated differently by depth: "mappings" twice refuses the body, but inside an
// element the later value wins, so "b" replaces "a".
TEST(ApiRequestsTest, ElementWithARepeatedKeyKeepsTheLastValue) {
  auto request = parse_preflight_request(R"({"mappings":[{"sheet":"a","sheet":"b"}]})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->mappings.at(0), value_of(R"({"sheet":"b"})"));
}

// The window members may be null or absent in the object form, and their text is kept as it
// stands, even when empty. The array form is stricter: [[],null,null] passes but [[]] is refused,
// although the same text is a complete preflight body.
TEST(ApiRequestsTest, RunBodies) {
  struct Row {
    std::string_view name;
    std::string_view body;
    std::optional<RunRequest> expected;
  };
  const std::vector<Row> rows = {
      {"mappings only", R"({"mappings":[]})", RunRequest{}},
      {"null window", R"({"mappings":[],"windowFrom":null,"windowTo":null})", RunRequest{}},
      {"window texts, any content", R"({"windowTo":"","mappings":[],"windowFrom":"2026-01-01"})",
       RunRequest{{}, "2026-01-01", ""}},
      {"array of three", "[[],null,null]", RunRequest{}},
      {"array of one", "[[]]", std::nullopt},
      {"window a number", R"({"mappings":[],"windowFrom":20260101})", std::nullopt},
      {"missing mappings", R"({"windowFrom":"2026-01-01"})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = parse_run_request(row.body);
    ASSERT_EQ(request.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(*request, *row.expected);
    }
  }
}

// A format may be a string or an object with one key whose value is null, so {"xlsx":null} reads
// as Xlsx while {"xlsx":true} is refused. In the array form the format comes first and the handle
// second.
TEST(ApiRequestsTest, ExportBodies) {
  struct Row {
    std::string_view name;
    std::string_view body;
    std::optional<ExportRequest> expected;
  };
  const std::vector<Row> rows = {
      {"csv", R"({"format":"csv","destinationHandle":"d1"})", ExportRequest{ExportFormatRequest::Csv, "d1"}},
      {"xlsx as a one-key object", R"({"format":{"xlsx":null},"destinationHandle":"d1"})",
       ExportRequest{ExportFormatRequest::Xlsx, "d1"}},
      {"array form", R"(["json","d2"])", ExportRequest{ExportFormatRequest::Json, "d2"}},
      {"capital letters", R"({"format":"CSV","destinationHandle":"d1"})", std::nullopt},
      {"object with value true", R"({"format":{"xlsx":true},"destinationHandle":"d1"})", std::nullopt},
      {"unlisted format", R"({"format":"pdf","destinationHandle":"d1"})", std::nullopt},
      {"handle a number", R"({"format":"csv","destinationHandle":1})", std::nullopt},
      {"array of one", R"(["csv"])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = parse_export_request(row.body);
    ASSERT_EQ(request.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(*request, *row.expected);
    }
  }
  // The format reader is also called directly, to show that both rules, null as the value and
  // exact case, hold outside a request.
  EXPECT_EQ(read_export_format(value_of(R"({"json":null})")), ExportFormatRequest::Json);
  EXPECT_FALSE(read_export_format(value_of(R"("Json")")).has_value());
}

}  // namespace
}  // namespace ledgrove::desktop::wire
