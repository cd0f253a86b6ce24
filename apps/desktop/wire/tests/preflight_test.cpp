/*
 * Tests what a preflight check of input files reports and the exact JSON sent for it. Roles found
 * in the sources decide a flow and the roles still missing; that flow and the status of each
 * source then decide the overall status. Reports and source statuses exist in two forms, compact
 * text with a fixed member order and a JSON value with sorted keys, and both are pinned byte for
 * byte. The last test covers the smaller answers, including a session summary that can refuse to
 * be written.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"

namespace ledgrove::desktop::wire {
namespace {

using contracts::SourceRole;

// Sets four texts and leaves the rest at the struct's defaults. The "nothing detected" row below
// shows what those become: null, empty arrays and an entry count of 0.
SourceStatus bare_status(std::string_view status) {
  SourceStatus source;
  source.handle_id = "h1";
  source.display_name = "extrato.ofx";
  source.detected_format = "ofx-sgml";
  source.status = std::string(status);
  return source;
}

TEST(PreflightTest, ReportWithoutSourcesGoldenBytes) {
  // With no sources there is no flow, and having no flow is what makes the overall status "adjust"
  // instead of "ready". The report names erp and bank as missing, the same answer role_flow gives
  // for an empty list.
  const PreflightReport report = make_preflight_report({}, {});
  EXPECT_EQ(write_preflight_report(report), R"({"sources":[],"overall":"adjust","flow":"none","missingRoles":["erp","bank"]})");
  EXPECT_EQ(json::to_json(preflight_report_to_value(report)),
            R"({"flow":"none","missingRoles":["erp","bank"],"overall":"adjust","sources":[]})");
}

TEST(PreflightTest, RoleFlowAndMissingRoles) {
  struct Row {
    std::string_view name;
    std::vector<SourceRole> present;
    RoleFlow expected;
  };
  // A complete flow leaves nothing missing, and the order of roles does not matter. Otherwise the
  // rows fit a choice by how many roles of a flow are present: sales and bank cover two of the
  // sales flow but one of erp-bank, so Settlement is missing. Bank alone covers one of each, and
  // the tie goes to erp-bank, so Erp is missing.
  const std::vector<Row> rows = {
      {"nothing", {}, {"none", {SourceRole::Erp, SourceRole::Bank}}},
      {"erp and bank", {SourceRole::Bank, SourceRole::Erp}, {"erp-bank", {}}},
      {"sales, settlement, bank", {SourceRole::Sales, SourceRole::Settlement, SourceRole::Bank}, {"sales-settlement-bank", {}}},
      {"all four: erp-bank wins", {SourceRole::Sales, SourceRole::Settlement, SourceRole::Bank, SourceRole::Erp}, {"erp-bank", {}}},
      {"sales and bank", {SourceRole::Sales, SourceRole::Bank}, {"none", {SourceRole::Settlement}}},
      {"sales and settlement", {SourceRole::Sales, SourceRole::Settlement}, {"none", {SourceRole::Bank}}},
      {"bank only: a tie", {SourceRole::Bank, SourceRole::Bank}, {"none", {SourceRole::Erp}}},
      {"erp only", {SourceRole::Erp}, {"none", {SourceRole::Bank}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(role_flow(row.present), row.expected);
  }
}

TEST(PreflightTest, OverallIsTheLeastFavourableStatus) {
  struct Row {
    std::string_view name;
    std::vector<std::string_view> statuses;
    std::string_view flow;
    std::string_view expected;
  };
  // A missing flow lowers "ready" to "adjust" but leaves the worse "unsupported" alone. An empty
  // list counts as "ready" when a flow is passed, so the result for an empty report depends on the
  // flow alone. An unknown text is treated as an error, which keeps a misspelt status from passing
  // as a good one.
  const std::vector<Row> rows = {
      {"no sources with a flow", {}, "erp-bank", "ready"},
      {"ready and error", {"ready", "error"}, "erp-bank", "error"},
      {"adjust and unsupported", {"adjust", "unsupported"}, "erp-bank", "unsupported"},
      {"an unknown status counts as error", {"ready", "weird"}, "erp-bank", "error"},
      {"ready under no flow is adjust", {"ready", "ready"}, "none", "adjust"},
      {"unsupported under no flow stays", {"unsupported"}, "none", "unsupported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<SourceStatus> sources;
    for (std::string_view status : row.statuses) sources.push_back(bare_status(status));
    EXPECT_EQ(overall_status(sources, row.flow), row.expected);
  }
}

TEST(PreflightTest, SourceStatusInBothForms) {
  SourceStatus bare = bare_status("unsupported");
  bare.code = "UNSUPPORTED_FORMAT";
  bare.source_roles = {SourceRole::Bank};
  // A diagnostic with nothing but a code still writes row, sheet and column, each as null, so
  // readers can rely on the keys being there.
  bare.diagnostics = {SourceDiagnostic{"ROW_SKIPPED", std::nullopt, std::nullopt, std::nullopt}};

  SourceStatus full = bare_status("ready");
  // The largest 32-bit unsigned value; a detour through a signed 32-bit integer would print a
  // negative number.
  full.entry_count = 4294967295U;
  // Row 0 is a real row and must be written as 0. Testing the number instead of whether the
  // optional is set would turn it into null.
  full.diagnostics = {SourceDiagnostic{"DATE", 0, "Plan1", "Data"}};
  // The account is left unset to show a null inside a bank that is itself present.
  full.detected_bank = DetectedBankIdentity{"001", "1234", std::nullopt};
  full.detected_fingerprint = "sha256:ab";

  SourceStatus none = bare_status("error");

  // Both texts describe the same status. Sorting reaches nested objects too: a diagnostic reads
  // code, row, sheet, column in the compact form and code, column, row, sheet in the value form.
  struct Row {
    std::string_view name;
    SourceStatus status;
    std::string_view compact;
    std::string_view value;
  };
  const std::vector<Row> rows = {
      {"nothing detected", none,
       R"({"handleId":"h1","displayName":"extrato.ofx","detectedFormat":"ofx-sgml","status":"error","code":null,)"
       R"("sourceRoles":[],"entryCount":0,"diagnostics":[],"detectedBank":null,"detectedFingerprint":null})",
       R"({"code":null,"detectedBank":null,"detectedFingerprint":null,"detectedFormat":"ofx-sgml","diagnostics":[],)"
       R"("displayName":"extrato.ofx","entryCount":0,"handleId":"h1","sourceRoles":[],"status":"error"})"},
      {"code, role and a bare diagnostic", bare,
       R"({"handleId":"h1","displayName":"extrato.ofx","detectedFormat":"ofx-sgml","status":"unsupported",)"
       R"("code":"UNSUPPORTED_FORMAT","sourceRoles":["bank"],"entryCount":0,)"
       R"("diagnostics":[{"code":"ROW_SKIPPED","row":null,"sheet":null,"column":null}],"detectedBank":null,)"
       R"("detectedFingerprint":null})",
       R"({"code":"UNSUPPORTED_FORMAT","detectedBank":null,"detectedFingerprint":null,"detectedFormat":"ofx-sgml",)"
       R"("diagnostics":[{"code":"ROW_SKIPPED","column":null,"row":null,"sheet":null}],"displayName":"extrato.ofx",)"
       R"("entryCount":0,"handleId":"h1","sourceRoles":["bank"],"status":"unsupported"})"},
      {"everything detected, row 0", full,
       R"({"handleId":"h1","displayName":"extrato.ofx","detectedFormat":"ofx-sgml","status":"ready","code":null,)"
       R"("sourceRoles":[],"entryCount":4294967295,"diagnostics":[{"code":"DATE","row":0,"sheet":"Plan1","column":"Data"}],)"
       R"("detectedBank":{"bankId":"001","branchId":"1234","accountId":null},"detectedFingerprint":"sha256:ab"})",
       R"({"code":null,"detectedBank":{"accountId":null,"bankId":"001","branchId":"1234"},)"
       R"("detectedFingerprint":"sha256:ab","detectedFormat":"ofx-sgml",)"
       R"("diagnostics":[{"code":"DATE","column":"Data","row":0,"sheet":"Plan1"}],"displayName":"extrato.ofx",)"
       R"("entryCount":4294967295,"handleId":"h1","sourceRoles":[],"status":"ready"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh string for each row, since the writer puts its text into the caller's buffer and the
    // comparison is with the whole of it.
    std::string compact;
    write_source_status(row.status, compact);
    EXPECT_EQ(compact, row.compact);
    EXPECT_EQ(json::to_json(source_status_to_value(row.status)), row.value);
  }
}

TEST(PreflightTest, PreparedRunSelectedInputsAndSession) {
  // A run without a date window keeps both keys and writes null for them.
  EXPECT_EQ(write_prepared_run(PreparedRun{"run-1", 4294967295U, std::nullopt, std::nullopt}),
            R"({"runId":"run-1","entryCount":4294967295,"windowFrom":null,"windowTo":null})");
  EXPECT_EQ(write_prepared_run(PreparedRun{"run-1", 3, "2026-01-01", "2026-01-31"}),
            R"({"runId":"run-1","entryCount":3,"windowFrom":"2026-01-01","windowTo":"2026-01-31"})");

  EXPECT_EQ(write_selected_inputs({}), "[]");
  // The quotes in the second name check that display names are escaped; written raw, they would
  // end the JSON string early.
  const std::vector<SelectedInput> inputs = {{"h1", "a.csv"}, {"h2", "b \"x\".ofx"}};
  EXPECT_EQ(write_selected_inputs(inputs), R"([{"id":"h1","displayName":"a.csv"},{"id":"h2","displayName":"b \"x\".ofx"}])");

  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Row {
    std::string_view name;
    system_clock::time_point expiry;
    std::string_view expected;  // empty: refused
  };
  // expiresAt is in whole milliseconds since the epoch and is cut, not rounded: 1,999,999,999 ns
  // gives 1999, not 2000. The epoch itself is still accepted and gives 0.
  const std::vector<Row> rows = {
      {"just under two seconds", system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'999'999'999))),
       R"({"userId":"u1","root":"12345678","role":"operator","expiresAt":1999})"},
      {"the epoch itself", system_clock::time_point(), R"({"userId":"u1","root":"12345678","role":"operator","expiresAt":0})"},
      {"before the epoch", system_clock::time_point(-std::chrono::duration_cast<system_clock::duration>(nanoseconds(1))), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    auto written = write_session_summary(SessionSummary{"u1", "12345678", AccountRole::Operator, row.expiry}, out);
    if (row.expected.empty()) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), SessionSummaryError::ExpiryBeforeEpoch);
      // A refusal must leave the buffer untouched, so that a caller never sends half an object.
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(out, row.expected);
    }
  }
}

}  // namespace
}  // namespace ledgrove::desktop::wire
