/*
 * Checks how a source is recognised and planned, and what its detection leaves behind. The first
 * tests call the format, text and plan functions directly with tables of cases. The DetectSource
 * tests go through detect_source with a World that holds the files and the session state. They
 * check the returned status and, in most cases, whether a preflight entry is cached for the
 * handle, as that entry must not outlive a result that is no longer ready.
 */
#include "ledgrove/desktop/session/detect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/session_fixtures.hpp"

namespace ledgrove::desktop::session {
namespace {

using testing::World;

// The extension decides first, whatever its case, and the content is looked at for names such as
// .txt, .dat or .bin. For .ofx the content only chooses between XML and SGML, so even an empty
// file counts as SGML.
TEST(DetectFormat, NameThenContent) {
  struct Row {
    const char* name;
    std::string display_name;
    std::string bytes;
    std::string_view format;
  };
  // The UTF-8 byte order mark, three bytes long. It is skipped before the XML declaration is
  // looked for, but still counts towards the 512 bytes searched for the tag.
  const std::string bom = "\xEF\xBB\xBF";
  // The window rows sit right at the limit. After "<?xml" and 503 spaces, "<OFX" fills bytes 509
  // to 512 and is found, though its ">" is already outside. With 507 spaces the tag starts at byte
  // 513 and is missed, and a byte order mark before the 503 spaces moves the X to byte 515, which
  // is also too late.
  const std::vector<Row> rows = {
      {"OFX in capitals, BOM, blank line, XML", "EXTRATO.OFX", bom + "\n<?xml version=\"1.0\"?>", kFormatOfxXml},
      {"ofx extension without XML is SGML", "extrato.ofx", "OFXHEADER:100\n", kFormatOfxSgml},
      {"ofx extension, empty file", "a.ofx", "", kFormatOfxSgml},
      {"ofx extension, all blank", "a.ofx", " \r\n\t", kFormatOfxSgml},
      {"ofx extension, vertical tab is not blank", "a.ofx", "\v<?xml", kFormatOfxSgml},
      {"txt with an SGML header", "a.txt", "OFXHEADER:100\nDATA:OFXSGML", kFormatOfxSgml},
      {"header in lower case", "a.txt", "ofxheader:100", kFormatUnknown},
      {"dat with XML and an ofx tag in any case", "a.dat", "<?xml version=\"1.0\"?>\n<oFx>", kFormatOfxXml},
      {"dat with XML and no ofx tag", "a.dat", "<?xml version=\"1.0\"?><statement/>", kFormatUnknown},
      {"ofx tag past the first 512 bytes", "a.dat", "<?xml" + std::string(507, ' ') + "<OFX>", kFormatUnknown},
      {"ofx tag ending at byte 512", "a.dat", "<?xml" + std::string(503, ' ') + "<OFX>", kFormatOfxXml},
      {"BOM shortens the window", "a.dat", bom + "<?xml" + std::string(503, ' ') + "<OFX>", kFormatUnknown},
      {"XLSM in capitals", "Razao.XLSM", "PK", kFormatXlsx},
      {"xlsx", "r.xlsx", "", kFormatXlsx},
      {"xls", "antigo.xls", "", kFormatXls},
      {"csv by extension only", "r.CsV", "whatever", kFormatCsv},
      {"tab-separated text is unknown", "r.tsv", "data\tvalor\n", kFormatUnknown},
      {"a leading dot is no extension", ".csv", "", kFormatUnknown},
      {"the last dot decides", "r.csv.txt", "a;b", kFormatUnknown},
      {"extension that is not UTF-8", "r.c\xFFv", "OFXHEADER:100", kFormatOfxSgml},
      {"content shorter than a declaration", "a.bin", "<?xm", kFormatUnknown},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, since the rows share one expectation.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detect_format(row.display_name, row.bytes), row.format);
  }
}

// A missing text gives the default, while a text that is present must match exactly: "iso" is
// accepted and "ISO" is not.
TEST(MappingTexts, SeparatorDateAndMoneyFormats) {
  EXPECT_EQ(parse_separator(std::nullopt), ',');
  EXPECT_EQ(parse_separator(";"), ';');
  // 0x7F is the highest separator accepted; 0x80 in the list below is the first value refused.
  EXPECT_EQ(parse_separator("\x7F"), '\x7F');
  // An empty text, two characters, one character of two UTF-8 bytes and a single byte above ASCII:
  // a separator has to be exactly one ASCII byte.
  for (const char* bad : {"", ";;", "\xC3\xA9", "\x80"}) {
    EXPECT_EQ(parse_separator(std::string(bad)), std::unexpected(SessionCode::InvalidMappingRequest)) << bad;
  }
  EXPECT_EQ(parse_date_format(std::nullopt), engine::DateFormat::DmySlash);
  EXPECT_EQ(parse_date_format("dmy-slash"), engine::DateFormat::DmySlash);
  EXPECT_EQ(parse_date_format("iso"), engine::DateFormat::IsoDate);
  EXPECT_FALSE(parse_date_format("ISO"));
  EXPECT_EQ(parse_money_format(std::nullopt), (engine::MoneyFormat{U',', U'.', false, 2}));
  EXPECT_EQ(parse_money_format("decimal-point"), (engine::MoneyFormat{U'.', std::nullopt, false, 2}));
  // Amounts already in cents have no decimal places, hence scale 0 where the other two formats
  // have 2.
  EXPECT_EQ(parse_money_format("integer-cents")->scale, 0);
  EXPECT_FALSE(parse_money_format("brl "));
}

// Each row changes a valid CSV request, and the plain row shows that the unchanged request passes,
// so a refusal comes from the row's own change or from its format and role.
TEST(PlanSource, RequestsThatDoNotFitTheirFormat) {
  using contracts::SourceRole;
  struct Row {
    const char* name;
    std::string_view format;
    SourceRole role;
    std::function<void(wire::SourceMappingRequest&)> change;
    bool accepted;
  };
  const auto csv = [] { return testing::csv_request("h"); };
  // Some rows work in pairs. The fee column passes for Sales and fails for Erp, and the xlsx row
  // with an iso date also sets a sheet so that the date format is the one thing left to refuse. A
  // confirmed fingerprint needs "sha256:" and 64 lower-case digits, so 64 times 'A' and 63 times
  // 'a' both fail. A no-break space counts as blank in a column name.
  const std::vector<Row> rows = {
      {"plain csv", kFormatCsv, SourceRole::Erp, [](auto&) {}, true},
      {"csv without encoding and separator", kFormatCsv, SourceRole::Erp,
       [](auto& r) { r.separator.reset(); r.encoding.reset(); }, true},
      {"csv separator of two characters", kFormatCsv, SourceRole::Erp, [](auto& r) { r.separator = ";;"; }, false},
      {"csv separator above 0x7F", kFormatCsv, SourceRole::Erp, [](auto& r) { r.separator = "\xC3\xA9"; }, false},
      {"csv without a reference column", kFormatCsv, SourceRole::Erp, [](auto& r) { r.reference_column.reset(); }, false},
      {"csv with an empty date column", kFormatCsv, SourceRole::Erp, [](auto& r) { r.date_column = ""; }, false},
      {"csv unknown money format", kFormatCsv, SourceRole::Erp, [](auto& r) { r.money_format = "usd"; }, false},
      {"fee on a sales source", kFormatCsv, SourceRole::Sales, [](auto& r) { r.fee_column = "taxa"; }, true},
      {"fee on an erp source", kFormatCsv, SourceRole::Erp, [](auto& r) { r.fee_column = "taxa"; }, false},
      {"fee of spaces only", kFormatCsv, SourceRole::Sales, [](auto& r) { r.fee_column = " \t\u00A0"; }, false},
      {"blank description", kFormatCsv, SourceRole::Erp, [](auto& r) { r.description_column = "  "; }, false},
      {"xlsx with iso date format", kFormatXlsx, SourceRole::Erp,
       [](auto& r) { r.sheet = "Extrato"; r.date_format = "iso"; }, false},
      {"xlsx without a sheet", kFormatXlsx, SourceRole::Erp, [](auto&) {}, false},
      {"xlsx with a sheet", kFormatXlsx, SourceRole::Erp, [](auto& r) { r.sheet = "Extrato"; }, true},
      {"ofx naming a column", kFormatOfxSgml, SourceRole::Bank, [](auto& r) { r.separator.reset(); }, false},
      {"xls with a fee column", kFormatXls, SourceRole::Sales, [](auto& r) { r.fee_column = "taxa"; }, false},
      {"xls with columns", kFormatXls, SourceRole::Erp, [](auto& r) { r.separator.reset(); }, true},
      {"unknown mapping source text", kFormatCsv, SourceRole::Erp,
       [](auto& r) { r.mapping_source = wire::MappingSourceMode{"Default"}; }, false},
      {"confirmed fingerprint in upper case", kFormatCsv, SourceRole::Erp,
       [](auto& r) { r.mapping_source = wire::MappingSourceConfirmed{"sha256:" + std::string(64, 'A')}; }, false},
      {"confirmed fingerprint one digit short", kFormatCsv, SourceRole::Erp,
       [](auto& r) { r.mapping_source = wire::MappingSourceConfirmed{"sha256:" + std::string(63, 'a')}; }, false},
      {"confirmed fingerprint", kFormatCsv, SourceRole::Erp,
       [](auto& r) { r.mapping_source = wire::MappingSourceConfirmed{"sha256:" + std::string(64, 'a')}; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh request for each row keeps one row's change from reaching the next.
    wire::SourceMappingRequest request = csv();
    row.change(request);
    auto plan = plan_source(request, row.format, row.role);
    EXPECT_EQ(plan.has_value(), row.accepted);
    if (!plan) {
      EXPECT_EQ(plan.error(), SessionCode::InvalidMappingRequest);
    }
  }
  // A confirmed fingerprint must arrive in the planned mapping unchanged, as the import compares
  // the file's layout with it.
  auto request = csv();
  request.mapping_source = wire::MappingSourceConfirmed{"sha256:" + std::string(64, 'b')};
  auto confirmed = plan_source(request, kFormatCsv, SourceRole::Erp);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->mapping.layout_fingerprint, "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(confirmed->mode, MappingSourceKind::Confirmed);
}

TEST(DetectSource, EmptyIdentityIsRefusedWithTheFormat) {
  World world;
  const std::string handle = world.add_file("razao.csv", testing::erp_csv(1));
  // One case each for an empty source id, an empty establishment and a bank with one empty part. A
  // bank that is given must be complete.
  for (auto change : std::vector<std::function<void(wire::SourceMappingRequest&)>>{
           [](auto& r) { r.source_id.clear(); }, [](auto& r) { r.establishment.clear(); },
           [](auto& r) { r.bank = wire::BankIdentityRequest{"001", "", "1"}; }}) {
    auto request = testing::csv_request(handle);
    change(request);
    auto detected = detect_source(world.state(), testing::kRoot, request);
    // The refusal is a normal result with an error status, not a failed call, so the format and
    // display name can still be shown beside it.
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->status.status, "error");
    EXPECT_EQ(detected->status.code, "INVALID_MAPPING_REQUEST");
    EXPECT_EQ(detected->status.detected_format, "csv");
    EXPECT_EQ(detected->status.display_name, "razao.csv");
  }
}

TEST(DetectSource, ALaterDetectionThatNoLongerMatchesLeavesNoEntry) {
  World world;
  const std::string handle = world.add_file("razao.csv", testing::erp_csv(2));
  auto request = testing::csv_request(handle);
  ASSERT_EQ(detect_source(world.state(), testing::kRoot, request)->status.status, "ready");
  // Proves that the first detection stored an entry. Without this, the check at the end would also
  // pass if nothing had ever been cached.
  ASSERT_TRUE(world.state().cached_preflight_source(handle)->has_value());
  // Names another money column than the first request did, so the mapping no longer fits the same
  // file.
  request.money_column = "montante";
  auto again = detect_source(world.state(), testing::kRoot, request);
  ASSERT_TRUE(again);
  EXPECT_NE(again->status.status, "ready");
  EXPECT_FALSE(world.state().cached_preflight_source(handle)->has_value());
}

// The run that lists the handle is released while the detection imports the file it had opened:
// the handle is never resolved again, so the detection keeps nothing for it.
TEST(DetectSource, AHandleReleasedDuringItsDetectionKeepsNoEntry) {
  World world;
  const std::string handle = world.add_file("razao.csv", testing::erp_csv(2));
  world.state().bind_run_inputs("run-1", {handle});
  // Releases the run's inputs from inside the import, which places the release after the file was
  // opened and before the result is kept. The real import then runs, so the detection itself still
  // succeeds.
  const ImportFunction releasing = [&](auto&&... args) {
    EXPECT_TRUE(world.state().release_run_inputs("run-1"));
    return engine_import()(args...);
  };
  auto detected = detect_source(world.state(), testing::kRoot, testing::csv_request(handle), releasing);
  ASSERT_TRUE(detected);
  // The released handle does not spoil the result: the caller gets its ready status, and only the
  // cache entry is withheld.
  EXPECT_EQ(detected->status.status, "ready");
  EXPECT_EQ(world.state().resolve_input_handle(handle).error(), StateCode::InputHandleUnknown);
  EXPECT_FALSE(world.state().cached_preflight_source(handle)->has_value());
}

// Without a bank in the request the account is unconfirmed. The status then carries the bank read
// from the statement so that it can be confirmed, and no entry is cached until that has happened.
TEST(DetectSource, AStatementWithoutConfirmedAccountShowsTheBankFound) {
  World world;
  const std::string handle = world.add_file("extrato.ofx", testing::bank_ofx_sgml(1));
  auto request = testing::ofx_request(handle);
  request.bank.reset();
  auto detected = detect_source(world.state(), testing::kRoot, request);
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->status.code, "ACCOUNT_CONFIRMATION_REQUIRED");
  ASSERT_TRUE(detected->status.detected_bank);
  EXPECT_EQ(detected->status.detected_bank->bank_id, "001");
  EXPECT_FALSE(world.state().cached_preflight_source(handle)->has_value());
}

}  // namespace
}  // namespace ledgrove::desktop::session
