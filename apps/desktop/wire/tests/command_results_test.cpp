/*
 * Pins the exact bytes that the command result writers produce, including member order and how
 * empty values appear. Most cases sit in one table that pairs a writer's output with the expected
 * text, and the larger demo tour result has its own test. A reordered or renamed member fails here
 * even when the JSON would mean the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/command_results.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

TEST(CommandResultsTest, GoldenBytes) {
  struct Row {
    std::string_view name;
    // Holds the finished output, so all the writers run while the table is built, before the first
    // comparison; the trace in the loop names only the row being compared.
    std::string written;
    std::string_view expected;
  };
  // Its 64 letters must match the digest spelled out in the restore outcome row.
  const MissingManagedInput missing{"inputs/a.csv", std::string(64, 'a')};
  // Structs are filled by position, so reordering their fields changes what a row means. The
  // backup row {7, {"r1"}, {}, 2, 3, 4, {}} puts 7 in schemaVersion and 2, 3, 4 in the three
  // counters, whereas the restore row gives its schemaVersion last. Empty lists are written as []
  // and absent values as null, so members do not disappear. Large numbers stay in plain digits,
  // and a closed chooser gives a bare null instead of an object.
  const std::vector<Row> rows = {
      {"consent", write_consent_status({ConsentState::Granted, true}), R"({"consent":"granted","persisted":true})"},
      {"login", write_login_state({"opened"}), R"({"state":"opened"})"},
      {"recovery key", write_recovery_key({"ABCD-0123"}), R"({"recoveryKey":"ABCD-0123"})"},
      {"backup summary without missing inputs", write_backup_summary({7, {"r1"}, {}, 2, 3, 4, {}}),
       R"({"schemaVersion":7,"runIds":["r1"],"nonTerminalRunIds":[],"resultRevisions":2,"financialHistoryEvents":3,)"
       R"("mappings":4,"managedInputsMissing":[]})"},
      {"restore outcome", write_restore_outcome({{"r1", "r2"}, {"r3"}, 0, {missing}, 7}),
       R"({"importedRunIds":["r1","r2"],"pendingRecovery":["r3"],"restoredInstallationCredentials":0,)"
       R"("managedInputsMissing":[{"relativeName":"inputs/a.csv","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],)"
       R"("schemaVersion":7})"},
      {"local API off", write_local_api_status({false, std::nullopt, std::nullopt, {}}),
       R"({"enabled":false,"port":null,"tokenId":null,"scopes":[]})"},
      {"local API on", write_local_api_status({true, 65535, "tok_0123456789abcdef", {LocalApiScope::ResultsRead, LocalApiScope::ExportsWrite}}),
       R"({"enabled":true,"port":65535,"tokenId":"tok_0123456789abcdef","scopes":["results:read","exports:write"]})"},
      {"local API token", write_local_api_token({8080, "tid", "secret", {LocalApiScope::RunsWrite}}),
       R"({"port":8080,"tokenId":"tid","token":"secret","scopes":["runs:write"]})"},
      {"availability: version first", write_update_availability({"1.2.3", true}), R"({"version":"1.2.3","available":true})"},
      {"check result: available first, null version", write_update_check_result({false, std::nullopt}),
       R"({"available":false,"version":null})"},
      {"policy", write_update_policy({"production", false, "0.2.7", "0.2.0"}),
       R"({"channel":"production","canApplyUpdates":false,"currentVersion":"0.2.7","minimumSupported":"0.2.0"})"},
      {"trust", write_release_trust_status({"production"}), R"({"channel":"production"})"},
      {"exported file", write_exported_file({"demo.csv", 9007199254740991ULL}), R"({"fileName":"demo.csv","bytes":9007199254740991})"},
      {"chooser closed", write_input_handle(std::nullopt), "null"},
      {"chooser chose", write_input_handle(InputHandle{"h_0123456789abcdef"}), R"({"handle":"h_0123456789abcdef"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.written, row.expected);
  }
}

// Fills each of the three lists with one item. The counters and the lists are separate inputs:
// pending is 2 while only one review item is given, and both are written as they stand. Amounts
// are strings, so "-5" keeps its quotes, and a missing reference is written as null.
TEST(CommandResultsTest, DemoTourResultGoldenBytes) {
  DemoTourResult result;
  result.label = "Demonstração";
  result.automatic = 1;
  result.pending = 2;
  result.automatic_items = {{std::nullopt, "2026-01-02", "NF 1", "2026-01-03", "100"}};
  result.review_items = {{std::nullopt, "2026-01-04", "-5"}};
  result.rows = {{"e9", "2026-01-05", "7", std::nullopt, contracts::SourceRole::Sales, "12345678000190", "acc",
                  testing::sample_ref(), "7"}};
  EXPECT_EQ(write_demo_tour_result(result),
            R"({"label":"Demonstração","automatic":1,"pending":2,"automaticItems":[{"leftReference":null,)"
            R"("leftDate":"2026-01-02","rightReference":"NF 1","rightDate":"2026-01-03","cents":"100"}],)"
            R"("reviewItems":[{"reference":null,"date":"2026-01-04","cents":"-5"}],"rows":[{"id":"e9",)"
            R"("date":"2026-01-05","cents":"7","reference":null,"role":"sales","establishment":"12345678000190",)"
            R"("accountId":"acc","origin":{"sourceId":"src-1","fileId":"file-1","sheet":null,"row":7},)"
            R"("residualCents":"7"}]})");
}

}  // namespace
}  // namespace ledgrove::desktop::wire
