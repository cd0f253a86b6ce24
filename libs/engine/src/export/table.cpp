/*
 * Builds the rows of the export table, one at a time, into an ExportRow that the caller reuses.
 * The four row builders all begin with start_row, which empties the cells and fills the shared
 * columns, and then add the columns of their own kind. Numbers and JSON are first written into the
 * row's own strings and then viewed by the cells, while document texts are viewed in place. The
 * document must therefore outlive the use of a row, and the next build ends the life of the cells
 * before it.
 */
#include "export/table.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <span>

#include "ledgrove/contracts/record_json.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::string_view kExportVersion = "1";

void set_decimal(std::string& text, std::uint64_t value) {
  char digits[20];  // 18446744073709551615
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // the buffer holds every 64-bit value
  // to_chars writes no terminator, so the text is taken from the pointer range: 1204 gives exactly
  // four characters. assign replaces the old text and can reuse its capacity.
  text.assign(digits, end);
}

// An absent text and a present but empty one both give an empty cell. The result views the
// optional's own string, so a temporary must not be passed.
std::string_view optional_text(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// Columns 14 to 25, shared by entry rows and result rows.
void put_entry_columns(const contracts::Entry& entry, ExportRow& row) {
  auto& c = row.cells;
  c[kColEntryId] = entry.id;
  c[kColRole] = contracts::spelling(entry.role);
  c[kColEstablishment] = entry.establishment;
  c[kColAccountId] = entry.account_id;
  c[kColDate] = entry.date;
  c[kColCents] = entry.cents;
  c[kColReference] = optional_text(entry.reference);
  c[kColOriginSourceId] = entry.origin.source_id;
  c[kColOriginFileId] = entry.origin.file_id;
  c[kColOriginSheet] = optional_text(entry.origin.sheet);
  // The string is written before the cell views it, because assign may move its characters and
  // leave an earlier view dangling.
  set_decimal(row.origin_row, entry.origin.row);
  c[kColOriginRow] = row.origin_row;
  // Drops the previous row's JSON but keeps the capacity. The view is again taken last, since the
  // text may move while it grows.
  row.components.clear();
  contracts::write_components_json(std::span<const contracts::EntryComponent>(entry.components), row.components);
  c[kColComponents] = row.components;
}

// Must run before any other cell is set, as it wipes the whole row.
void start_row(ExportRowKind kind, const ExportDocument& document, ExportRow& row) {
  export_row(kind, document.manifest, row);
  row.cells[kColExportVersion] = kExportVersion;
}

}  // namespace

std::string_view spelling(ExportRowKind kind) noexcept {
  switch (kind) {
    case ExportRowKind::Metadata: return "metadata";
    case ExportRowKind::Input: return "input";
    case ExportRowKind::Entry: return "entry";
    case ExportRowKind::Result: return "result";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "";
}

const std::array<std::string_view, kExportColumnCount>& export_header() noexcept {
  // The order must match ExportColumn: "entryId" stands at index 13, the value of kColEntryId. A
  // missing name would still compile and leave the last element empty.
  static constexpr std::array<std::string_view, kExportColumnCount> kHeader = {
      "recordType",     "exportVersion",  "manifestVersion", "runId",         "root",
      "windowFrom",     "windowTo",       "mappingVersion",  "ruleVersion",   "engineVersion",
      "inputSourceId",  "inputFileId",    "inputSha256",     "entryId",       "role",
      "establishment",  "accountId",      "date",            "cents",         "reference",
      "originSourceId", "originFileId",   "originSheet",     "originRow",     "components",
      "allocations",    "residualCents",  "state",           "revision"};
  return kHeader;
}

void export_row(ExportRowKind kind, const contracts::RunManifest& manifest, ExportRow& row) {
  // The row is reused, so without this an input row would still show the metadata row's versions.
  // The row's strings keep their old text, but no cell views them any more.
  row.cells.fill(std::string_view());
  row.cells[kColRecordType] = spelling(kind);
  row.cells[kColRunId] = manifest.run_id;
  row.cells[kColRoot] = manifest.root;
}

void export_metadata_rows(const ExportDocument& document, ExportRow& row) {
  const contracts::RunManifest& manifest = document.manifest;
  start_row(ExportRowKind::Metadata, document, row);
  auto& c = row.cells;
  set_decimal(row.manifest_version, manifest.version);
  c[kColManifestVersion] = row.manifest_version;
  // Without a window both cells stay empty from the reset.
  if (manifest.window) {
    c[kColWindowFrom] = manifest.window->from;
    c[kColWindowTo] = manifest.window->to;
  }
  c[kColMappingVersion] = manifest.mapping_version;
  c[kColRuleVersion] = manifest.rule_version;
  c[kColEngineVersion] = manifest.engine_version;
}

void export_input_rows(const ExportDocument& document, const contracts::InputDigest& digest, ExportRow& row) {
  start_row(ExportRowKind::Input, document, row);
  row.cells[kColInputSourceId] = digest.source_id;
  row.cells[kColInputFileId] = digest.file_id;
  row.cells[kColInputSha256] = digest.sha256;
}

void export_entry_rows(const ExportDocument& document, const contracts::Entry& entry, ExportRow& row) {
  start_row(ExportRowKind::Entry, document, row);
  put_entry_columns(entry, row);
}

void export_result_rows(const ExportDocument& document, const contracts::LocalReadRow& result_row, ExportRow& row) {
  start_row(ExportRowKind::Result, document, row);
  // A result row repeats its entry's columns and adds the last four, which stay empty in the other
  // kinds.
  put_entry_columns(result_row.entry, row);
  auto& c = row.cells;
  row.allocations.clear();
  contracts::write_allocations_json(std::span<const contracts::Allocation>(result_row.allocations), row.allocations);
  c[kColAllocations] = row.allocations;
  c[kColResidualCents] = result_row.residual_cents;
  c[kColState] = contracts::spelling(result_row.state);
  set_decimal(row.revision, result_row.revision);
  c[kColRevision] = row.revision;
}

std::uint64_t export_table_row_count(const ExportDocument& document) noexcept {
  // Each count is a container size, far below 2^62 in practice; saturate anyway so a caller
  // comparing against a limit can never be fooled by a wrap.
  std::uint64_t total = 2;
  // With 3 digests, 10 entries and 10 result rows the total is 2 + 3 + 10 + 10 = 25.
  for (const std::uint64_t part : {static_cast<std::uint64_t>(document.manifest.input_digests.size()),
                                   static_cast<std::uint64_t>(document.entries.size()),
                                   static_cast<std::uint64_t>(document.projection.rows.size())}) {
    // Compares by subtraction because the sum itself could wrap. Once the total is UINT64_MAX it
    // stays there.
    total = part > UINT64_MAX - total ? UINT64_MAX : total + part;
  }
  return total;
}

}  // namespace ledgrove::engine
