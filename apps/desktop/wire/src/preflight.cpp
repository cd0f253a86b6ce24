/*
 * Builds the preflight report and writes it, with its parts, as a JSON tree or as compact text.
 * The roles present decide the flow and the missing roles; the flow and the status of each source
 * then decide the overall status. The tree builders and the text writers name the same members, so
 * a change to one side has to be made on the other. Prepared runs, selected inputs and session
 * summaries are written here as well, as text only.
 */
#include "ledgrove/desktop/wire/preflight.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "compact.hpp"

namespace ledgrove::desktop::wire {
namespace {

using contracts::SourceRole;

// From best to worst; the position is the rank that overall_status compares, so the order carries
// meaning.
constexpr std::array<std::string_view, 4> kStatusOrder = {kStatusReady, kStatusAdjust, kStatusUnsupported, kStatusError};

// An unknown status ranks as 3, the same as an error, so a misspelled one can't make the report
// look better.
std::size_t status_rank(std::string_view status) {
  for (std::size_t i = 0; i < kStatusOrder.size(); ++i) {
    if (kStatusOrder[i] == status) return i;
  }
  return kStatusOrder.size() - 1;
}

json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value roles_to_value(std::span<const SourceRole> roles) {
  json::Array array;
  for (SourceRole role : roles) array.emplace_back(contracts::spelling(role));
  return json::Value(std::move(array));
}

void write_roles(std::span<const SourceRole> roles, std::string& out) {
  compact::append_list(out, roles, [](SourceRole role, std::string& o) { json::append_string(o, contracts::spelling(role)); });
}

}  // namespace

// A complete flow has no missing roles, and ERP with bank wins when both flows are complete.
// Otherwise the flow with more roles present is taken as the intended one, and its gaps are
// listed. Duplicate roles make no difference.
RoleFlow role_flow(std::span<const SourceRole> present) {
  const auto has = [&](SourceRole role) { return std::find(present.begin(), present.end(), role) != present.end(); };
  const bool erp = has(SourceRole::Erp);
  const bool sales = has(SourceRole::Sales);
  const bool settlement = has(SourceRole::Settlement);
  const bool bank = has(SourceRole::Bank);
  if (erp && bank) return {kFlowErpBank, {}};
  if (sales && settlement && bank) return {kFlowSalesSettlementBank, {}};
  const int erp_flow_present = int{erp} + int{bank};
  const int sales_flow_present = int{sales} + int{settlement} + int{bank};
  RoleFlow result{kFlowNone, {}};
  // Sales and bank count 1 against 2, so only settlement is missing. Bank alone counts 1 against
  // 1, and a tie goes to the ERP flow, so ERP is missing. With no roles at all the tie is 0
  // against 0, and ERP and bank are both missing.
  if (erp_flow_present < sales_flow_present) {
    if (!sales) result.missing_roles.push_back(SourceRole::Sales);
    if (!settlement) result.missing_roles.push_back(SourceRole::Settlement);
    if (!bank) result.missing_roles.push_back(SourceRole::Bank);
  } else {
    if (!erp) result.missing_roles.push_back(SourceRole::Erp);
    if (!bank) result.missing_roles.push_back(SourceRole::Bank);
  }
  return result;
}

// The worst source decides: ready and unsupported, ranks 0 and 2, give unsupported.
std::string_view overall_status(std::span<const SourceStatus> sources, std::string_view flow) {
  std::size_t rank = 0;
  for (const SourceStatus& source : sources) rank = std::max(rank, status_rank(source.status));
  // Without a complete flow the result is at least "adjust", even if every source is ready or
  // there are none. A worse rank is kept.
  if (flow == kFlowNone) rank = std::max<std::size_t>(rank, 1);
  return kStatusOrder[rank];
}

PreflightReport make_preflight_report(std::vector<SourceStatus> sources, std::span<const SourceRole> present) {
  RoleFlow flow = role_flow(present);
  PreflightReport report;
  // Has to come before sources is moved into the report below, since the statuses are read from
  // it.
  report.overall = std::string(overall_status(sources, flow.flow));
  report.flow = std::string(flow.flow);
  report.missing_roles = std::move(flow.missing_roles);
  report.sources = std::move(sources);
  return report;
}

void write_source_diagnostic(const SourceDiagnostic& diagnostic, std::string& out) {
  compact::Object object(out);
  object.text("code", diagnostic.code);
  object.optional_unsigned("row", diagnostic.row);
  object.optional_text("sheet", diagnostic.sheet);
  object.optional_text("column", diagnostic.column);
  object.finish();
}

void write_source_status(const SourceStatus& status, std::string& out) {
  compact::Object object(out);
  object.text("handleId", status.handle_id);
  object.text("displayName", status.display_name);
  object.text("detectedFormat", status.detected_format);
  object.text("status", status.status);
  object.optional_text("code", status.code);
  write_roles(status.source_roles, object.key("sourceRoles"));
  object.unsigned_integer("entryCount", status.entry_count);
  compact::append_list(object.key("diagnostics"), std::span<const SourceDiagnostic>(status.diagnostics),
                       write_source_diagnostic);
  // The name and colon are already written once key() returns, so both branches must append
  // exactly one value, or the object would be broken.
  std::string& bank = object.key("detectedBank");
  if (status.detected_bank) {
    write_detected_bank(*status.detected_bank, bank);
  } else {
    bank.append("null");
  }
  object.optional_text("detectedFingerprint", status.detected_fingerprint);
  object.finish();
}

std::string write_preflight_report(const PreflightReport& report) {
  std::string out;
  compact::Object object(out);
  compact::append_list(object.key("sources"), std::span<const SourceStatus>(report.sources), write_source_status);
  object.text("overall", report.overall);
  object.text("flow", report.flow);
  write_roles(report.missing_roles, object.key("missingRoles"));
  object.finish();
  return out;
}

// An absent row becomes null, which keeps it apart from a row numbered 0.
json::Value source_diagnostic_to_value(const SourceDiagnostic& diagnostic) {
  json::Object object;
  object.emplace("code", json::Value(diagnostic.code));
  object.emplace("row", diagnostic.row ? json::Value::unsigned_integer(*diagnostic.row) : json::Value(nullptr));
  object.emplace("sheet", optional_text_value(diagnostic.sheet));
  object.emplace("column", optional_text_value(diagnostic.column));
  return json::Value(std::move(object));
}

json::Value source_status_to_value(const SourceStatus& status) {
  json::Object object;
  object.emplace("handleId", json::Value(status.handle_id));
  object.emplace("displayName", json::Value(status.display_name));
  object.emplace("detectedFormat", json::Value(status.detected_format));
  object.emplace("status", json::Value(status.status));
  object.emplace("code", optional_text_value(status.code));
  object.emplace("sourceRoles", roles_to_value(status.source_roles));
  object.emplace("entryCount", json::Value::unsigned_integer(status.entry_count));
  json::Array diagnostics;
  diagnostics.reserve(status.diagnostics.size());
  // Keeps the order of the diagnostics, and an empty list stays an empty array, not null.
  for (const SourceDiagnostic& diagnostic : status.diagnostics) diagnostics.push_back(source_diagnostic_to_value(diagnostic));
  object.emplace("diagnostics", json::Value(std::move(diagnostics)));
  object.emplace("detectedBank", status.detected_bank ? detected_bank_to_value(*status.detected_bank) : json::Value(nullptr));
  object.emplace("detectedFingerprint", optional_text_value(status.detected_fingerprint));
  return json::Value(std::move(object));
}

json::Value preflight_report_to_value(const PreflightReport& report) {
  json::Object object;
  json::Array sources;
  sources.reserve(report.sources.size());
  for (const SourceStatus& source : report.sources) sources.push_back(source_status_to_value(source));
  object.emplace("sources", json::Value(std::move(sources)));
  object.emplace("overall", json::Value(report.overall));
  object.emplace("flow", json::Value(report.flow));
  object.emplace("missingRoles", roles_to_value(report.missing_roles));
  return json::Value(std::move(object));
}

// The window's two ends are independent, and each is written as null when absent.
std::string write_prepared_run(const PreparedRun& run) {
  std::string out;
  compact::Object object(out);
  object.text("runId", run.run_id);
  object.unsigned_integer("entryCount", run.entry_count);
  object.optional_text("windowFrom", run.window_from);
  object.optional_text("windowTo", run.window_to);
  object.finish();
  return out;
}

void write_selected_input(const SelectedInput& input, std::string& out) {
  compact::Object object(out);
  object.text("id", input.id);
  object.text("displayName", input.display_name);
  object.finish();
}

std::string write_selected_inputs(std::span<const SelectedInput> inputs) {
  std::string out;
  compact::append_list(out, inputs, write_selected_input);
  return out;
}

// Appends the summary to out, or fails without touching it: the only error is found before the
// opening brace is written.
std::expected<void, SessionSummaryError> write_session_summary(const SessionSummary& summary, std::string& out) {
  const auto since_epoch = summary.expires_at.time_since_epoch();
  // Tested at the clock's full precision. After the cut to milliseconds, an expiry half a
  // millisecond before the epoch would count as 0 and pass. The epoch itself is accepted.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return std::unexpected(SessionSummaryError::ExpiryBeforeEpoch);
  // The clock's range is far inside 64 bits of milliseconds, so the count always fits.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  compact::Object object(out);
  object.text("userId", summary.user_id);
  object.text("root", summary.root);
  object.text("role", spelling(summary.role));
  // The cast keeps the value because negative times were refused above. Fractions are cut off, not
  // rounded: 1.9999 seconds after the epoch is written as 1999.
  object.unsigned_integer("expiresAt", static_cast<std::uint64_t>(millis));
  object.finish();
  return {};
}

}  // namespace ledgrove::desktop::wire
