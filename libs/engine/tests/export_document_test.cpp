/*
 * Pins down which error a faulty result document gives, and that a checked export writes either
 * the full file or nothing. Each check case damages a fresh golden run in one chosen way and
 * compares the exact error, so the table also fixes the order of the checks where two faults meet.
 * The later tests compare the checked export with the plain one, byte for byte, and try the size
 * limit on both sides of its edge.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "export_fixtures.hpp"
#include "ledgrove/engine/export/export.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;
using export_fixtures::GoldenRun;
using export_fixtures::golden_run;

ExportError contract(ContractError code) { return ExportError::contract_error(code); }
ExportError refused(DocumentCheck check) { return ExportError::invalid_document(check); }

// One row of the table: change edits a private copy of the golden run before it is checked.
struct CheckCase {
  std::string name;
  std::function<void(GoldenRun&)> change;
  std::optional<ExportError> expected;  // none: the document passes
};

TEST(CheckResultDocument, RefusesEachInconsistencyWithItsCode) {
  const std::vector<CheckCase> cases = {
      {"golden run passes", [](GoldenRun&) {}, std::nullopt},
      {"reference of 512 bytes passes the bounds",
       [](GoldenRun& r) {
         // The entry and its copy in the result row must stay equal, or the check would refuse the
         // mismatch. The 513-byte case below can leave the row alone, because the bounds refuse it
         // earlier.
         r.entries[2].reference = std::string(512, 'r');
         r.projection.rows[2].entry.reference = r.entries[2].reference;
       },
       std::nullopt},
      {"reference of 513 bytes", [](GoldenRun& r) { r.entries[2].reference = std::string(513, 'r'); },
       contract(ContractError::InvalidContract)},
      // Bounds come before every conversion: the bad date of an earlier entry is never read.
      {"bounds before contract rules",
       [](GoldenRun& r) {
         // There is no 30 February, so this date alone would give InvalidDate. Getting
         // InvalidContract shows that the 65 components of a later entry were counted first.
         r.entries[0].date = "2024-02-30";
         r.entries[2].components.resize(65, r.entries[1].components[0]);
       },
       contract(ContractError::InvalidContract)},
      {"manifest run id of 129 bytes", [](GoldenRun& r) { r.manifest.run_id = std::string(129, 'r'); },
       contract(ContractError::InvalidContract)},
      {"input digest sha256 of 65 bytes", [](GoldenRun& r) { r.manifest.input_digests[0].sha256 += "0"; },
       contract(ContractError::InvalidContract)},
      {"manifest window breaks its rule",
       [](GoldenRun& r) { r.manifest.window = contracts::RunWindow{"2024-03-31", "2024-03-01"}; },
       contract(ContractError::InvalidWindow)},
      {"next cursor", [](GoldenRun& r) { r.projection.next_cursor = "QUFB"; }, ExportError::incomplete_projection()},
      {"projection run id of 129 bytes", [](GoldenRun& r) { r.projection.run_id = std::string(129, 'p'); },
       contract(ContractError::InvalidContract)},
      {"row residual is not money", [](GoldenRun& r) { r.projection.rows[2].residual_cents = "-0"; },
       contract(ContractError::InvalidMoney)},
      {"run id differs, and a duplicate entry id",
       [](GoldenRun& r) {
         // Both faults are refused when they stand alone. Together they must give RunId, so the
         // run id is compared before duplicates are looked for.
         r.projection.run_id = "run-2";
         r.entries.push_back(r.entries[0]);
       },
       refused(DocumentCheck::RunId)},
      {"entry breaks its contract", [](GoldenRun& r) { r.entries[2].date = "2024-02-30"; },
       contract(ContractError::InvalidDate)},
      {"entry of another company root",
       [](GoldenRun& r) {
         // Both copies change together, and the establishment still begins with the new root, so
         // the entry agrees with itself and with its row. What remains wrong is that the root
         // differs from the manifest's 12ABC345.
         for (contracts::Entry* e : {&r.entries[2], &r.projection.rows[2].entry}) {
           e->root = "11222333";
           e->establishment = "11222333000181";
         }
       },
       refused(DocumentCheck::EntryRoot)},
      {"entry origin outside the inputs", [](GoldenRun& r) { r.entries[2].origin.file_id = "file-other"; },
       refused(DocumentCheck::OriginInput)},
      {"component origin outside the inputs",
       [](GoldenRun& r) { r.entries[1].components[0].origin.source_id = "src-other"; },
       refused(DocumentCheck::OriginInput)},
      {"duplicate entry id", [](GoldenRun& r) { r.entries.push_back(r.entries[2]); },
       refused(DocumentCheck::DuplicateEntryId)},
      {"row of an unknown entry", [](GoldenRun& r) { r.entries.pop_back(); },
       refused(DocumentCheck::ProjectedEntryMissing)},
      {"row entry differs only in description",
       [](GoldenRun& r) { r.projection.rows[0].entry.description = "changed"; },
       refused(DocumentCheck::ProjectedEntryMismatch)},
      {"allocation between two other known entries",
       [](GoldenRun& r) { r.projection.rows[2].allocations = {export_fixtures::erp_bank_match()}; },
       refused(DocumentCheck::RowAllocationLink)},
      {"allocation left entry unknown",
       [](GoldenRun& r) { r.projection.rows[1].allocations[0].left_id = "erp-404"; },
       refused(DocumentCheck::LeftEntryMissing)},
      {"allocation right entry unknown",
       [](GoldenRun& r) { r.projection.rows[0].allocations[0].right_id = "bank-404"; },
       refused(DocumentCheck::RightEntryMissing)},
      {"evidence origin outside the inputs",
       [](GoldenRun& r) {
         // The origins of both matched entries stay in the list, so the added one fails for naming
         // a pair that is not among the inputs.
         r.projection.rows[0].allocations[0].evidence.origins.push_back(
             contracts::Ref{"src-zzz", "file-zzz", std::nullopt, 1});
       },
       refused(DocumentCheck::OriginInput)},
      {"evidence cites the left origin with another sheet",
       [](GoldenRun& r) { r.projection.rows[0].allocations[0].evidence.origins[1].sheet = "Plan2"; },
       refused(DocumentCheck::EvidenceEntryOrigins)},
      {"evidence cites the right origin with a sheet",
       [](GoldenRun& r) { r.projection.rows[1].allocations[0].evidence.origins[0].sheet = "A"; },
       refused(DocumentCheck::EvidenceEntryOrigins)},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case keeps one change from leaking into the next.
    GoldenRun run = golden_run();
    c.change(run);
    const ExportStatus status = check_result_document(run.view());
    if (!c.expected) {
      EXPECT_TRUE(status.has_value());
      continue;
    }
    // The assertion must be fatal, since error() may be read only when the status holds no value.
    // It ends the whole test, so later cases do not run after such a failure.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), *c.expected);
  }
}

TEST(CheckResultDocument, RefusesMoreRowsThanAnExportHolds) {
  GoldenRun run = golden_run();
  // The added rows hold default values and match no entry, yet the error is the one for an
  // incomplete projection, so the row count decides before any row is examined.
  run.projection.rows.resize(kMaxExportRows + 1);
  const ExportStatus status = check_result_document(run.view());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), ExportError::incomplete_projection());
}

TEST(CheckResultDocument, LabelsAreTheSystemTexts) {
  EXPECT_EQ(to_text(DocumentCheck::RunId), "run-id");
  EXPECT_EQ(to_text(DocumentCheck::EvidenceEntryOrigins), "evidence-entry-origins");
  EXPECT_EQ(to_text(ExportLimit::XlsxWorksheetRows), "xlsx-worksheet-rows");
  EXPECT_EQ(to_text(ExportLimit::ExportFile), "export-file");
}

// --- the checked export ------------------------------------------------------------------------

TEST(ExportCheckedResult, WritesWhatTheFormatWriterWrites) {
  const GoldenRun run = golden_run();
  for (const ExportFormat format : {ExportFormat::Csv, ExportFormat::Xlsx, ExportFormat::Json}) {
    SCOPED_TRACE(static_cast<int>(format));
    MemorySink direct;
    // The plain export sets the reference. Equal bytes also require that each format, XLSX
    // included, comes out the same on two runs.
    ASSERT_TRUE(export_result(run.view(), format, direct).has_value());
    MemorySink checked;
    ASSERT_TRUE(export_checked_result(run.view(), format, checked).has_value());
    EXPECT_EQ(checked.bytes(), direct.bytes());
  }
}

TEST(ExportCheckedResult, NothingReachesTheDestinationOnARefusal) {
  struct Case {
    std::string name;
    std::function<void(GoldenRun&)> change;
    std::uint64_t limit;
    ExportError expected;
  };
  const GoldenRun golden = golden_run();
  MemorySink sized;
  ASSERT_TRUE(export_result(golden.view(), ExportFormat::Csv, sized).has_value());
  // The limit cases take the real file size from an unchecked export, so they stay on the edge
  // when the format changes.
  const std::uint64_t csv_size = sized.bytes().size();

  const std::vector<Case> cases = {
      {"cursor refused before the check, even with a broken entry",
       [](GoldenRun& r) {
         r.projection.next_cursor = "QUFB";
         r.entries[0].date = "bad";
       },
       kExportByteLimit, ExportError::incomplete_projection()},
      {"inconsistent document", [](GoldenRun& r) { r.projection.run_id = "run-2"; }, kExportByteLimit,
       ExportError::invalid_document(DocumentCheck::RunId)},
      {"one byte over the bound", [](GoldenRun&) {}, csv_size - 1,
       ExportError::limit_reached(ExportLimit::ExportFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoldenRun run = golden_run();
    c.change(run);
    MemorySink destination;
    const ExportStatus status = export_checked_result(run.view(), ExportFormat::Csv, destination, c.limit);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.expected);
    // This holds for the size case too, where the document is sound and the file is just one byte
    // too long, so no partial file may have been passed on.
    EXPECT_TRUE(destination.bytes().empty());
  }
  // The limit is inclusive: a file of exactly csv_size bytes passes, while csv_size - 1 was
  // refused above.
  MemorySink exact;
  EXPECT_TRUE(export_checked_result(golden.view(), ExportFormat::Csv, exact, csv_size).has_value());
  EXPECT_EQ(exact.bytes().size(), csv_size);
}

}  // namespace
}  // namespace ledgrove::engine
