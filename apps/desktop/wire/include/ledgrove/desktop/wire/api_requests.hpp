#pragma once
// The local API's request bodies: POST /v1/preflight (`PreflightRequest`), POST /v1/runs
// (`RunRequest`) and POST /v1/runs/{runId}/exports (`ExportRequest`).
//
// The readers check shape only. `mappings` elements are kept as JSON values, read in ordinary
// mode (a repeated key inside an element keeps its last value); the local API reads each as a
// source mapping request afterwards. Window dates and the destination handle are not checked
// here. Whatever the reason, a refused body is answered INVALID_REQUEST with status 422.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

enum class ExportFormatRequest : std::uint8_t { Csv = 0, Xlsx = 1, Json = 2 };
[[nodiscard]] std::string_view spelling(ExportFormatRequest format) noexcept;  // "csv", "xlsx", "json"

struct PreflightRequest {
  json::Array mappings;
  friend bool operator==(const PreflightRequest&, const PreflightRequest&) = default;
};

struct RunRequest {
  json::Array mappings;
  std::optional<std::string> window_from;
  std::optional<std::string> window_to;
  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

struct ExportRequest {
  ExportFormatRequest format = ExportFormatRequest::Csv;
  std::string destination_handle;
  friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

[[nodiscard]] WireResult<PreflightRequest> parse_preflight_request(std::string_view body);
[[nodiscard]] WireResult<RunRequest> parse_run_request(std::string_view body);
[[nodiscard]] WireResult<ExportRequest> parse_export_request(std::string_view body);

// The `format` argument of `export_local_result`: "csv", "xlsx" or "json" exactly, or an object
// whose only key is one of them with the value null.
[[nodiscard]] WireResult<ExportFormatRequest> read_export_format(const json::Value& value);

}  // namespace ledgrove::desktop::wire
