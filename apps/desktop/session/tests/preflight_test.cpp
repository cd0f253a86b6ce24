// The preflight over real files of every format in a temporary folder, compared byte for byte
// with the report the web interface receives.

#include "ledgrove/desktop/session/preflight.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ledgrove/desktop/session/detect.hpp"
#include "support/session_fixtures.hpp"

namespace ledgrove::desktop::session {
namespace {

using testing::World;

// The report's text with every detected fingerprint (checked for its shape) written as "FP".
std::string report_text(const wire::PreflightReport& report) {
  // Goes through the wire writer instead of comparing fields, so key order, nulls and escaping are
  // part of what the tests below check.
  std::string text = wire::write_preflight_report(report);
  // The quotes belong to the pattern, so only a whole JSON string of "sha256:" and 64 lower-case
  // hex digits becomes "FP". A shorter digest, an upper-case one or null stays as written and
  // makes the comparison fail. Being static, the pattern is compiled once.
  static const std::regex fingerprint("\"sha256:[0-9a-f]{64}\"");
  return std::regex_replace(text, fingerprint, "\"FP\"");
}

// A preflight that fails as a whole gives "error " and its code, which can never equal an expected
// JSON report, so the mismatch printed by the test shows the code.
std::string preflight_text(World& world, const std::vector<wire::SourceMappingRequest>& requests) {
  auto report = preflight_sources_blocking(world.state(), requests);
  if (!report) return "error " + std::string(report.error().text());
  return report_text(*report);
}

// An empty request list is still answered with a report, not an error, and the roles named as
// missing are those of the erp-bank flow, without sales or settlement.
TEST(Preflight, NoSourcesMissTheErpFlow) {
  World world;
  EXPECT_EQ(preflight_text(world, {}), R"({"sources":[],"overall":"adjust","flow":"none","missingRoles":["erp","bank"]})");
}

TEST(Preflight, EveryFormatReadyAndTheReportByteForByte) {
  World world;
  // The handle returned here is known only at run time, so it goes into the request and is spliced
  // into the expected text as well.
  const std::string csv = world.add_file("razao.csv", testing::erp_csv(3));
  const std::string sgml = world.add_file("extrato.ofx", testing::bank_ofx_sgml(2));
  // Both statements end in .ofx apart from letter case, yet one must come out as ofx-sgml and the
  // other as ofx-xml, so the extension alone can't decide the format.
  const std::string xml = world.add_file("EXTRATO.OFX", testing::bank_ofx_xml(2));
  const std::string xlsx = world.add_file("razao.XLSM", testing::erp_xlsx(2));
  const std::vector<wire::SourceMappingRequest> requests = {
      testing::csv_request(csv), testing::ofx_request(sgml), testing::ofx_request(xml, "bank", "bank-2"),
      testing::xlsx_request(xlsx)};
  // Sources are expected in request order. The .XLSM file is reported with format "xlsx", while
  // its display name keeps the case it was added with.
  const std::string expected =
      R"({"sources":[)"
      R"({"handleId":")" + csv + R"(","displayName":"razao.csv","detectedFormat":"csv","status":"ready","code":null,)"
      R"("sourceRoles":["erp"],"entryCount":3,"diagnostics":[],"detectedBank":null,"detectedFingerprint":"FP"},)"
      R"({"handleId":")" + sgml + R"(","displayName":"extrato.ofx","detectedFormat":"ofx-sgml","status":"ready",)"
      R"("code":null,"sourceRoles":["bank"],"entryCount":2,"diagnostics":[],"detectedBank":null,)"
      R"("detectedFingerprint":"FP"},)"
      R"({"handleId":")" + xml + R"(","displayName":"EXTRATO.OFX","detectedFormat":"ofx-xml","status":"ready",)"
      R"("code":null,"sourceRoles":["bank"],"entryCount":2,"diagnostics":[],"detectedBank":null,)"
      R"("detectedFingerprint":"FP"},)"
      R"({"handleId":")" + xlsx + R"(","displayName":"razao.XLSM","detectedFormat":"xlsx","status":"ready",)"
      R"("code":null,"sourceRoles":["erp"],"entryCount":2,"diagnostics":[],"detectedBank":null,"detectedFingerprint":"FP"}],)"
      R"("overall":"ready","flow":"erp-bank","missingRoles":[]})";
  EXPECT_EQ(preflight_text(world, requests), expected);
  for (const auto& request : requests) {
    // The lookup has two layers: the outer result tells whether the cache could be read, the inner
    // optional whether this handle has an entry. A ready source must have left one.
    auto cached = world.state().cached_preflight_source(request.handle_id);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->has_value()) << request.handle_id;
  }
}

TEST(Preflight, ProblemSourcesAreReportedAndNotCached) {
  World world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(2));
  const std::string bank = world.add_file("extrato.txt", "ofxheader:100\n");
  // Expected to be told apart from an unknown format: it gets "xls" and a code of its own, where
  // the .txt file gets UNSUPPORTED_FORMAT.
  const std::string legacy = world.add_file("antigo.xls", "\xD0\xCF\x11\xE0");
  // Role names are case-sensitive: "sales" is accepted in the flow rows further down, but "Sales"
  // is an invalid request.
  auto sales = testing::csv_request(erp, "Sales", "s-1");
  // The order matters: the request with the unknown role reuses the erp handle and has to come
  // after the ready one to show that it drops the cached entry.
  const std::vector<wire::SourceMappingRequest> requests = {
      testing::csv_request(erp), testing::ofx_request(bank), testing::xlsx_request(legacy, "settlement", "st-1"),
      testing::ofx_request("input-unknown", "bank", "bank-9"), sales};
  // One bad source doesn't stop the others from being reported. The flow is still erp-bank
  // although neither bank source is ready, because roles count by request, not by status; the
  // errors show in "overall" instead. An unknown handle keeps its role, while an unknown role
  // leaves sourceRoles empty.
  const std::string expected =
      R"({"sources":[)"
      R"({"handleId":")" + erp + R"(","displayName":"razao.csv","detectedFormat":"csv","status":"ready","code":null,)"
      R"("sourceRoles":["erp"],"entryCount":2,"diagnostics":[],"detectedBank":null,"detectedFingerprint":"FP"},)"
      R"({"handleId":")" + bank + R"(","displayName":"extrato.txt","detectedFormat":"unknown","status":"unsupported",)"
      R"("code":"UNSUPPORTED_FORMAT","sourceRoles":["bank"],"entryCount":0,"diagnostics":[],"detectedBank":null,)"
      R"("detectedFingerprint":null},)"
      R"({"handleId":")" + legacy + R"(","displayName":"antigo.xls","detectedFormat":"xls","status":"unsupported",)"
      R"("code":"LEGACY_EXCEL_UNSUPPORTED","sourceRoles":["settlement"],"entryCount":0,"diagnostics":[],)"
      R"("detectedBank":null,"detectedFingerprint":null},)"
      R"({"handleId":"input-unknown","displayName":"","detectedFormat":"unknown","status":"error",)"
      R"("code":"INPUT_HANDLE_UNKNOWN","sourceRoles":["bank"],"entryCount":0,"diagnostics":[],"detectedBank":null,)"
      R"("detectedFingerprint":null},)"
      R"({"handleId":")" + erp + R"(","displayName":"","detectedFormat":"unknown","status":"error",)"
      R"("code":"INVALID_MAPPING_REQUEST","sourceRoles":[],"entryCount":0,"diagnostics":[],"detectedBank":null,)"
      R"("detectedFingerprint":null}],)"
      R"("overall":"error","flow":"erp-bank","missingRoles":[]})";
  EXPECT_EQ(preflight_text(world, requests), expected);
  for (const auto& handle : {bank, legacy}) {
    auto cached = world.state().cached_preflight_source(handle);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->has_value());
  }
  // The erp handle came out ready first, then its second request (an unknown role) removed it.
  auto erp_cached = world.state().cached_preflight_source(erp);
  ASSERT_TRUE(erp_cached);
  EXPECT_FALSE(erp_cached->has_value());
}

TEST(Preflight, FlowAndOverallRows) {
  World world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(1));
  const std::string bank = world.add_file("extrato.ofx", testing::bank_ofx_sgml(1));
  const std::string bad_bank = world.add_file("extrato.dat", "<?xml version=\"1.0\"?><statement/>");
  struct Row {
    const char* name;
    std::vector<wire::SourceMappingRequest> requests;
    std::string overall;
    std::string flow;
    std::vector<contracts::SourceRole> missing;
  };
  using contracts::SourceRole;
  // One CSV handle serves several roles here, which a preflight allows but a prepare refuses.
  // Ready sources without a complete flow give "adjust"; a complete flow with an unsupported
  // source gives "unsupported"; an invalid role gives "error" even though the flow is incomplete
  // too. With only a bank the missing role is erp, but once sales is present it is settlement.
  const std::vector<Row> rows = {
      {"ready erp and bank", {testing::csv_request(erp), testing::ofx_request(bank)}, "ready", "erp-bank", {}},
      {"all four roles: erp-bank wins",
       {testing::csv_request(erp), testing::ofx_request(bank), testing::csv_request(erp, "sales", "s"),
        testing::csv_request(erp, "settlement", "st")},
       "ready", "erp-bank", {}},
      {"sales and bank miss settlement, ready sources still adjust",
       {testing::ofx_request(bank, "bank", "b"), testing::csv_request(erp, "sales", "s")},
       "adjust", "none", {SourceRole::Settlement}},
      {"sales and settlement miss bank",
       {testing::csv_request(erp, "sales", "s"), testing::csv_request(erp, "settlement", "st")},
       "adjust", "none", {SourceRole::Bank}},
      {"unsupported bank with ready erp", {testing::csv_request(erp), testing::ofx_request(bad_bank)},
       "unsupported", "erp-bank", {}},
      {"an unrecognised role counts for nothing", {testing::ofx_request(bank), testing::csv_request(erp, "ERP", "e")},
       "error", "none", {SourceRole::Erp}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto report = preflight_sources_blocking(world.state(), row.requests);
    // Guards the dereferences below; a failure here ends the test, so later rows don't run.
    ASSERT_TRUE(report);
    EXPECT_EQ(report->overall, row.overall);
    EXPECT_EQ(report->flow, row.flow);
    EXPECT_EQ(report->missing_roles, row.missing);
  }
}

TEST(Preflight, SessionAndCacheFailuresEndTheWholePreflight) {
  World signed_out(false);
  int opened = 0;
  // Stands in for the real import and counts its calls, so the test can prove that a missing
  // session is refused before any source is imported.
  const ImportFunction counting = [&](auto&&...) -> engine::ImportResult {
    ++opened;
    return engine::ImportOutcome{};
  };
  const std::string handle = signed_out.add_file("razao.csv", testing::erp_csv(1));
  auto refused = preflight_sources_blocking(signed_out.state(), std::vector{testing::csv_request(handle)}, counting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StateCode::SessionRequired);
  EXPECT_EQ(opened, 0);

  World world;
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(1));
  // From here the cache part of the state can't be used. Unlike an unknown handle, which becomes
  // one source's status, this must fail the whole call and give no report.
  DesktopStateTestAccess::poison(world.state(), Part::PreflightCache);
  auto poisoned = preflight_sources_blocking(world.state(), std::vector{testing::csv_request(erp)});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "PREFLIGHT_CACHE_UNAVAILABLE");
}

}  // namespace
}  // namespace ledgrove::desktop::session
