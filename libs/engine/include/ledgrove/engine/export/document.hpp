#pragma once
// What an export is made from: a borrowed view of one run (manifest, entries, the complete result
// projection), the error every exporter answers with, and the consistency check a document must
// pass before any export of it is written.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine {

// The caller keeps all three parts alive and unchanged for the duration of an export.
struct ExportDocument {
  const contracts::RunManifest& manifest;
  std::span<const contracts::Entry> entries;      // in stored order
  const contracts::LocalReadProjection& projection;  // every result row, no next cursor
};

// Numbers are stable: export requests carry the format as "csv", "xlsx", "json".
enum class ExportFormat : std::uint8_t { Csv = 0, Xlsx = 1, Json = 2 };

enum class ExportErrorKind : std::uint8_t {
  Contract = 0,              // `contract` holds the code
  Io = 1,                    // `io` holds the sink's (or the CSV or ZIP layer's) error
  IncompleteProjection = 2,  // a next cursor, or more rows than an export allows
  InvalidDocument = 3,       // `check` holds the failed consistency check
  InvalidXmlCharacter = 4,   // an XLSX cell holds a character XML 1.0 forbids
  Limit = 5,                 // `limit` names the size limit reached
  Serialization = 6,         // a record could not be turned into JSON
};

// The consistency checks of a document, in the order they are tried.
enum class DocumentCheck : std::uint8_t {
  RunId = 0,
  EntryRoot = 1,
  OriginInput = 2,
  DuplicateEntryId = 3,
  ProjectedEntryMissing = 4,
  ProjectedEntryMismatch = 5,
  RowAllocationLink = 6,
  LeftEntryMissing = 7,
  RightEntryMissing = 8,
  EvidenceEntryOrigins = 9,
};

enum class ExportLimit : std::uint8_t { XlsxCell = 0, XlsxWorksheetRows = 1, ExportFile = 2 };

// "run-id", "entry-root", "origin-input", ... ; "xlsx-cell", "xlsx-worksheet-rows", "export-file".
[[nodiscard]] std::string_view to_text(DocumentCheck check) noexcept;
[[nodiscard]] std::string_view to_text(ExportLimit limit) noexcept;

// One error of an exporter. Only the member named by `kind` carries meaning; the others keep
// their defaults, so two errors compare equal exactly when they report the same thing.
struct ExportError {
  ExportErrorKind kind = ExportErrorKind::Serialization;
  contracts::ContractError contract = contracts::ContractError::InvalidContract;
  IoError io;
  DocumentCheck check = DocumentCheck::RunId;
  ExportLimit limit = ExportLimit::ExportFile;

  [[nodiscard]] static ExportError contract_error(contracts::ContractError code);
  [[nodiscard]] static ExportError io_error(IoError error);
  [[nodiscard]] static ExportError incomplete_projection();
  [[nodiscard]] static ExportError invalid_document(DocumentCheck check);
  [[nodiscard]] static ExportError invalid_xml_character();
  [[nodiscard]] static ExportError limit_reached(ExportLimit limit);
  [[nodiscard]] static ExportError serialization();

  friend bool operator==(const ExportError&, const ExportError&) = default;
};

using ExportStatus = std::expected<void, ExportError>;

// The most rows a complete projection may hold for an export.
inline constexpr std::uint64_t kMaxExportRows = 1'048'576;

// Length bounds, the manifest's and the rows' contract rules, then the cross-record checks
// (run identity, roots, inputs, unique entry ids, rows against entries, allocations against rows
// and evidence); the first failure is answered. Writes nothing.
[[nodiscard]] ExportStatus check_result_document(const ExportDocument& document);

}  // namespace ledgrove::engine
