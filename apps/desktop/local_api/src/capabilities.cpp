/*
 * Builds the fixed document that tells a client the API and program versions, the format names and
 * the limits. Two constant tables become JSON arrays of small objects, which are set beside the
 * version fields and written out with status 200. Nothing is taken from the request, the session
 * or the backend.
 */
#include <array>
#include <string_view>
#include <utility>

#include "ledgrove/local_api/routes.hpp"

namespace ledgrove::desktop::local_api {
namespace {

// Clients see the formats in this order, since array elements keep their places while object
// members are sorted by key.
constexpr std::string_view kFormats[] = {"csv", "xlsx", "ofx-sgml", "ofx-xml"};

// The import limits every source import runs under, then the run's and the result page's.
constexpr std::pair<std::string_view, std::uint64_t> kLimits[] = {
    {"parseInputBytes", 16777216}, {"parseExpandedBytes", 67108864}, {"parseRows", 100000},
    {"parseCells", 1000000},       {"parseSharedStrings", 100000},   {"parseCellTextBytes", 32768},
    {"parseXmlDepth", 64},         {"parseZipMembers", 256},         {"parseEntries", 100000},
    {"parseBatchEntries", 1000},   {"parseDiagnostics", 64},         {"runInputBytes", 4194304},
    {"runEntries", 10000},         {"resultPageRows", kMaxResultPageRows},
};

json::Value capabilities_value() {
  json::Array formats;
  for (const std::string_view name : kFormats) {
    json::Object format;
    format.emplace("homologated", json::Value(false));
    format.emplace("name", json::Value(name));
    formats.emplace_back(std::move(format));
  }
  json::Array limits;
  // These numbers are only reported here. The row resultPageRows follows the constant shared with
  // the routes (100); the others are literals, so a limit changed elsewhere has to be changed in
  // the table too.
  for (const auto& [name, value] : kLimits) {
    json::Object limit;
    limit.emplace("commercial", json::Value(false));
    limit.emplace("name", json::Value(name));
    limit.emplace("value", json::Value::unsigned_integer(value));
    limits.emplace_back(std::move(limit));
  }
  json::Object document;
  document.emplace("apiVersion", json::Value::unsigned_integer(1));
  document.emplace("appVersion", json::Value("0.2.7"));
  document.emplace("channel", json::Value("production"));
  document.emplace("formats", json::Value(std::move(formats)));
  document.emplace("limits", json::Value(std::move(limits)));
  return json::Value(std::move(document));
}

}  // namespace

ApiResponse build_capabilities() { return value_response(200, capabilities_value()); }

}  // namespace ledgrove::desktop::local_api
