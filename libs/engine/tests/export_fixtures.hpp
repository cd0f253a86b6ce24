/*
 * Builds the run in plain code, so that each call gives a test its own value to change. The small
 * builders make origins, entries, an allocation and rows, and golden_run joins them so that ids,
 * origins and amounts agree. Tests reach into the result by position, so the order of entries,
 * rows and evidence origins is part of what they rely on. PrintTo sits in the engine namespace
 * because GoogleTest finds it by argument-dependent lookup.
 */
#pragma once
// A small, consistent run for the export tests: two inputs (bank, erp), three entries and their
// three result rows (one erp-bank match over two rows, one pending sales entry).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/export/document.hpp"

namespace ledgrove::engine {

// Readable failures in test output.
inline void PrintTo(const ExportError& e, std::ostream* out) {
  *out << "ExportError{kind " << static_cast<int>(e.kind) << ", contract "
       << contracts::to_text(e.contract) << ", io " << static_cast<int>(e.io.kind) << " \"" << e.io.text
       << "\", check " << to_text(e.check) << ", limit " << to_text(e.limit) << "}";
}

}  // namespace ledgrove::engine

namespace ledgrove::engine::export_fixtures {

inline constexpr std::string_view kRoot = "12ABC345";
// Begins with kRoot, followed by 01DE35. A test that changes the root of an entry changes both
// together.
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";
// Has 64 characters, so adding a single one gives the 65-byte digest that a check case expects to
// be refused.
inline constexpr std::string_view kBankSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kErpSha = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline constexpr std::string_view kVersionText =
    "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The rows of the projection hold their own copies of the entries. A change to only one of the two
// makes the document inconsistent, which some tests want and others must avoid by editing both.
struct GoldenRun {
  contracts::RunManifest manifest;
  std::vector<contracts::Entry> entries;
  contracts::LocalReadProjection projection;

  // Tests call this after their changes, so that the document shows the run as changed.
  [[nodiscard]] ExportDocument view() const { return ExportDocument{manifest, entries, projection}; }
};

// Serves both the bank entry and the evidence of the match, which keeps the two equal, as the
// document check demands. The same holds for erp_origin.
inline contracts::Ref bank_origin() { return contracts::Ref{"src-bank", "file-bank", std::nullopt, 7}; }
inline contracts::Ref erp_origin() { return contracts::Ref{"src-erp", "file-erp", std::string("Plan1"), 12}; }

// Leaves description and components at their defaults; golden_run fills them in where a test needs
// them.
inline contracts::Entry make_entry(std::string id, contracts::SourceRole role, std::string date, std::string cents,
                                   std::optional<std::string> reference, contracts::Ref origin) {
  contracts::Entry entry;
  entry.id = std::move(id);
  entry.role = role;
  entry.root = std::string(kRoot);
  entry.establishment = std::string(kEstablishment);
  entry.account_id = "acct-1";
  entry.date = std::move(date);
  entry.cents = std::move(cents);
  entry.reference = std::move(reference);
  entry.origin = std::move(origin);
  return entry;
}

inline contracts::Allocation erp_bank_match() {
  contracts::Allocation allocation;
  allocation.stage = contracts::AllocationStage::ErpBank;
  allocation.left_id = "erp-1";
  allocation.right_id = "bank-1";
  // One positive amount covers both sides: the erp entry of 1500 and the bank entry of -1500.
  allocation.cents = "1500";
  allocation.evidence.rule_id = "rule-1";
  // The bank origin comes first although the erp entry is the left side. Tests use index 0 for
  // bank and 1 for erp.
  allocation.evidence.origins = {bank_origin(), erp_origin()};
  allocation.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
  return allocation;
}

inline contracts::LocalReadRow make_row(const contracts::Entry& entry, std::vector<contracts::Allocation> allocations,
                                        std::string residual, contracts::LocalReadState state) {
  contracts::LocalReadRow row;
  // Copies the entry, so it must be complete before the row is made.
  row.entry = entry;
  row.allocations = std::move(allocations);
  row.residual_cents = std::move(residual);
  row.state = state;
  row.revision = 3;
  return row;
}

inline GoldenRun golden_run() {
  GoldenRun run;
  contracts::RunManifest& m = run.manifest;
  m.version = 1;
  m.run_id = "run-1";
  m.root = std::string(kRoot);
  m.window = contracts::RunWindow{"2024-03-01", "2024-03-31"};
  m.input_digests = {contracts::InputDigest{"src-bank", "file-bank", std::string(kBankSha)},
                     contracts::InputDigest{"src-erp", "file-erp", std::string(kErpSha)}};
  m.mapping_version = std::string(kVersionText);
  m.rule_version = std::string(kVersionText);
  m.engine_version = "1.2.3+build:7";

  contracts::Entry erp = make_entry("erp-1", contracts::SourceRole::Erp, "2024-03-05", "1500", "NF 123", erp_origin());
  // Set before the entry is copied into the list and into its row, so that both copies carry it.
  // The expected CSV does not contain this text.
  erp.description = "never exported";
  contracts::Entry bank =
      make_entry("bank-1", contracts::SourceRole::Bank, "2024-03-10", "-1500", std::nullopt, bank_origin());
  // Comes from row 8 of the bank file, next to the entry's own row 7, so a mix-up of the two
  // origins would show in the output.
  bank.components = {contracts::EntryComponent{contracts::EntryComponentKind::Fee, "-150",
                                               contracts::Ref{"src-bank", "file-bank", std::nullopt, 8}}};
  // The reference and the sheet both start with a formula character, to bring the guard into the
  // golden bytes. The origin names the erp file because only the bank and erp inputs are in the
  // manifest.
  contracts::Entry sales = make_entry("sales-9", contracts::SourceRole::Sales, "2024-03-11", "990", "=1+1",
                                      contracts::Ref{"src-erp", "file-erp", std::string("@S"), 3});
  run.entries = {erp, bank, sales};

  run.projection.run_id = "run-1";
  // Rows follow the order of the entries. The two matched rows have 1500 allocated and nothing
  // left, while the sales row has no allocation and keeps its full 990 as residual.
  run.projection.rows = {
      make_row(erp, {erp_bank_match()}, "0", contracts::LocalReadState::Matched),
      make_row(bank, {erp_bank_match()}, "0", contracts::LocalReadState::Matched),
      make_row(sales, {}, "990", contracts::LocalReadState::Pending),
  };
  return run;
}

}  // namespace ledgrove::engine::export_fixtures
