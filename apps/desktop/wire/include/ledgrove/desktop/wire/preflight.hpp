#pragma once
// The answers about selected inputs, a preflight, a prepared run and the signed-in session.
//
// The preflight records have two forms: compact text in table order (`preflight_sources`) and a
// value tree whose members come out in byte order of their keys (the local API's preflight
// route). The other records exist only as compact text. Absent optional values are null; no
// member is ever left out. None of these records is read back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"

namespace ledgrove::desktop::wire {

// Status texts of a source, best first.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusAdjust = "adjust";
inline constexpr std::string_view kStatusUnsupported = "unsupported";
inline constexpr std::string_view kStatusError = "error";

// Flow texts.
inline constexpr std::string_view kFlowErpBank = "erp-bank";
inline constexpr std::string_view kFlowSalesSettlementBank = "sales-settlement-bank";
inline constexpr std::string_view kFlowNone = "none";

struct SourceDiagnostic {
  std::string code;
  std::optional<std::uint32_t> row;
  std::optional<std::string> sheet;
  std::optional<std::string> column;
  friend bool operator==(const SourceDiagnostic&, const SourceDiagnostic&) = default;
};

struct SourceStatus {
  std::string handle_id;
  std::string display_name;
  std::string detected_format;  // "ofx-sgml", "ofx-xml", "csv", "xlsx", "xls" or "unknown"
  std::string status;           // one of the status texts above
  std::optional<std::string> code;
  std::vector<contracts::SourceRole> source_roles;
  std::uint32_t entry_count = 0;
  std::vector<SourceDiagnostic> diagnostics;
  std::optional<DetectedBankIdentity> detected_bank;
  std::optional<std::string> detected_fingerprint;
  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

struct PreflightReport {
  std::vector<SourceStatus> sources;
  std::string overall;
  std::string flow;
  std::vector<contracts::SourceRole> missing_roles;
  friend bool operator==(const PreflightReport&, const PreflightReport&) = default;
};

struct PreparedRun {
  std::string run_id;
  std::uint32_t entry_count = 0;
  std::optional<std::string> window_from;
  std::optional<std::string> window_to;
  friend bool operator==(const PreparedRun&, const PreparedRun&) = default;
};

struct SelectedInput {
  std::string id;
  std::string display_name;
  friend bool operator==(const SelectedInput&, const SelectedInput&) = default;
};

struct SessionSummary {
  std::string user_id;
  std::string root;
  AccountRole role = AccountRole::Owner;
  std::chrono::system_clock::time_point expires_at;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// --- role flow and overall status -------------------------------------------------------------

struct RoleFlow {
  std::string_view flow;
  std::vector<contracts::SourceRole> missing_roles;  // empty unless the flow is "none"
  friend bool operator==(const RoleFlow&, const RoleFlow&) = default;
};

// The flow of the recognised roles present (repeats allowed): "erp-bank" when ERP and bank are
// both there, else "sales-settlement-bank" when sales, settlement and bank are, else "none"
// with the missing roles of whichever flow has more of its roles present (ERP and bank on a tie).
[[nodiscard]] RoleFlow role_flow(std::span<const contracts::SourceRole> present);

// The least favourable source status ("ready" for none; an unknown text counts as "error"),
// raised to "adjust" when the flow is "none".
[[nodiscard]] std::string_view overall_status(std::span<const SourceStatus> sources, std::string_view flow);

// A report over the statuses and the recognised roles of the sources.
[[nodiscard]] PreflightReport make_preflight_report(std::vector<SourceStatus> sources,
                                                    std::span<const contracts::SourceRole> present);

// --- writers ------------------------------------------------------------------------------------

void write_source_diagnostic(const SourceDiagnostic& diagnostic, std::string& out);
void write_source_status(const SourceStatus& status, std::string& out);
[[nodiscard]] std::string write_preflight_report(const PreflightReport& report);

[[nodiscard]] json::Value source_diagnostic_to_value(const SourceDiagnostic& diagnostic);
[[nodiscard]] json::Value source_status_to_value(const SourceStatus& status);
[[nodiscard]] json::Value preflight_report_to_value(const PreflightReport& report);

[[nodiscard]] std::string write_prepared_run(const PreparedRun& run);

// One element; the caller writes "[", "," between elements and "]".
void write_selected_input(const SelectedInput& input, std::string& out);
// The whole `select_inputs` answer.
[[nodiscard]] std::string write_selected_inputs(std::span<const SelectedInput> inputs);

// The expiry as whole milliseconds since 1970 (truncated); fails for an expiry before 1970.
enum class SessionSummaryError : std::uint8_t { ExpiryBeforeEpoch = 0 };
[[nodiscard]] std::expected<void, SessionSummaryError> write_session_summary(const SessionSummary& summary,
                                                                             std::string& out);

}  // namespace ledgrove::desktop::wire
