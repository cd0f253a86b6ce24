#pragma once
// The export table that the CSV and XLSX exports write: a header of 29 column names, then one
// metadata row, one row per input digest, one per entry and one per result row, every row
// carrying all 29 columns as texts (unused columns empty).
//
// A row is built into a caller-owned ExportRow and dropped (overwritten) once written, so a
// table is never held whole. Cells are views: into the document, into the row's own texts
// (numbers, JSON arrays) or into static words, valid until the row is rebuilt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/export/document.hpp"

namespace ledgrove::engine {

inline constexpr std::size_t kExportColumnCount = 29;

// Column positions, in header order.
enum ExportColumn : std::size_t {
  kColRecordType = 0,
  kColExportVersion,
  kColManifestVersion,
  kColRunId,
  kColRoot,
  kColWindowFrom,
  kColWindowTo,
  kColMappingVersion,
  kColRuleVersion,
  kColEngineVersion,
  kColInputSourceId,
  kColInputFileId,
  kColInputSha256,
  kColEntryId,
  kColRole,
  kColEstablishment,
  kColAccountId,
  kColDate,
  kColCents,
  kColReference,
  kColOriginSourceId,
  kColOriginFileId,
  kColOriginSheet,
  kColOriginRow,
  kColComponents,
  kColAllocations,
  kColResidualCents,
  kColState,
  kColRevision,
};

enum class ExportRowKind : std::uint8_t { Metadata = 0, Input = 1, Entry = 2, Result = 3 };

// "metadata", "input", "entry", "result": the row's recordType.
[[nodiscard]] std::string_view spelling(ExportRowKind kind) noexcept;

// recordType, exportVersion, manifestVersion, runId, ... revision.
[[nodiscard]] const std::array<std::string_view, kExportColumnCount>& export_header() noexcept;

// One row being built. Not copyable or movable: its cells may point into its own texts.
struct ExportRow {
  ExportRow() = default;
  ExportRow(const ExportRow&) = delete;
  ExportRow& operator=(const ExportRow&) = delete;

  std::array<std::string_view, kExportColumnCount> cells{};

  // The texts a row owns; reused from row to row so that building allocates only while they grow.
  std::string manifest_version;
  std::string origin_row;
  std::string components;
  std::string allocations;
  std::string revision;
};

// A fresh row of the kind: every cell empty except recordType, runId and root (from the manifest).
void export_row(ExportRowKind kind, const contracts::RunManifest& manifest, ExportRow& row);

// The builders start from export_row and set exportVersion "1". The contracts' JSON writers
// cannot fail, so building a row cannot either.
void export_metadata_rows(const ExportDocument& document, ExportRow& row);
void export_input_rows(const ExportDocument& document, const contracts::InputDigest& digest, ExportRow& row);
void export_entry_rows(const ExportDocument& document, const contracts::Entry& entry, ExportRow& row);
void export_result_rows(const ExportDocument& document, const contracts::LocalReadRow& result_row, ExportRow& row);

// Rows a table export of the document has, header included: 2 + inputs + entries + result rows.
[[nodiscard]] std::uint64_t export_table_row_count(const ExportDocument& document) noexcept;

}  // namespace ledgrove::engine
