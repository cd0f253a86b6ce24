/*
 * Reads the bodies of the preflight, run and export requests, and turns an export format into its
 * text and back. A constant table per record pairs a member name with its presence rule and a
 * small function that fills the matching field; the parsers hand their table and the body to
 * read_record_text. No state is kept between calls.
 */
#include "ledgrove/desktop/wire/api_requests.hpp"

#include <cstddef>

namespace ledgrove::desktop::wire {
namespace {

// Indexed by the number of ExportFormatRequest: spelling() looks texts up by it and read_enum gets
// the same table, so a new format needs the same position in both.
constexpr std::string_view kExportFormatTexts[] = {"csv", "xlsx", "json"};

constexpr MemberRule<PreflightRequest> kPreflightMembers[] = {
    {"mappings", Presence::Required, [](const json::Value& v, PreflightRequest& r) { return read_array(v, r.mappings); },
     ValueMode::AnyValue},
};
constexpr RecordRules<PreflightRequest> kPreflightRules{"PreflightRequest", kPreflightMembers};

// The window members are optional in the object form; the array form still lists all three.
constexpr MemberRule<RunRequest> kRunMembers[] = {
    {"mappings", Presence::Required, [](const json::Value& v, RunRequest& r) { return read_array(v, r.mappings); },
     ValueMode::AnyValue},
    {"windowFrom", Presence::Defaulted, [](const json::Value& v, RunRequest& r) { return read_optional_text(v, r.window_from); }},
    {"windowTo", Presence::Defaulted, [](const json::Value& v, RunRequest& r) { return read_optional_text(v, r.window_to); }},
};
constexpr RecordRules<RunRequest> kRunRules{"RunRequest", kRunMembers};

constexpr MemberRule<ExportRequest> kExportMembers[] = {
    {"format", Presence::Required, [](const json::Value& v, ExportRequest& r) { return read_enum(v, kExportFormatTexts, r.format); }},
    {"destinationHandle", Presence::Required,
     [](const json::Value& v, ExportRequest& r) { return read_text(v, r.destination_handle); }},
};
constexpr RecordRules<ExportRequest> kExportRules{"ExportRequest", kExportMembers};

}  // namespace

std::string_view spelling(ExportFormatRequest format) noexcept {
  const auto index = static_cast<std::size_t>(format);
  // A number past the table gives "csv" instead of reading beyond its end; 2 gives "json".
  return index < std::size(kExportFormatTexts) ? kExportFormatTexts[index] : std::string_view("csv");
}

WireResult<PreflightRequest> parse_preflight_request(std::string_view body) { return read_record_text(body, kPreflightRules); }
WireResult<RunRequest> parse_run_request(std::string_view body) { return read_record_text(body, kRunRules); }
WireResult<ExportRequest> parse_export_request(std::string_view body) { return read_record_text(body, kExportRules); }

WireResult<ExportFormatRequest> read_export_format(const json::Value& value) {
  ExportFormatRequest format = ExportFormatRequest::Csv;
  // read_enum fills `format` in place; on failure the Csv start value is dropped and the error is
  // returned through value_failure.
  if (auto status = read_enum(value, kExportFormatTexts, format); !status) {
    return std::unexpected(detail::value_failure(std::move(status).error()));
  }
  return format;
}

}  // namespace ledgrove::desktop::wire
