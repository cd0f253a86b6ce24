#pragma once
// The codes an import answers with, and the formats it reads. A code's text is what leaves the
// engine (outcomes and diagnostics shown to the user and stored with a source); the enums keep a
// misspelt code from compiling, and their numbers are only the index of the text table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ledgrove::engine {

enum class ImportFormat : std::uint8_t { Csv = 0, Xlsx = 1, Xls = 2, OfxXml = 3, OfxSgml = 4 };

// "csv", "xlsx", "xls", "ofx-xml", "ofx-sgml".
[[nodiscard]] std::string_view to_text(ImportFormat format) noexcept;

// Exact, case-sensitive recognition of a format's text ("XLSX" and "ofx" are no format).
[[nodiscard]] std::optional<ImportFormat> import_format_from_text(std::string_view text) noexcept;

enum class ImportCode : std::uint8_t {
  // Stops and limits of the import context (in the order of ImportLimitKind).
  Cancelled = 0,
  DeadlineExceeded = 1,
  ExpandedLimit = 2,
  RowLimit = 3,
  CellLimit = 4,
  SharedStringLimit = 5,
  CellTextLimit = 6,
  XmlDepthLimit = 7,
  ZipMemberLimit = 8,
  EntryLimit = 9,
  DiagnosticLimit = 10,

  // The import frame: the whole input, its declared format, the mapping against the role.
  InputLimit = 11,
  UnsupportedFormat = 12,
  LegacyExcelUnsupported = 13,
  LegacyOrProtectedExcelUnsupported = 14,
  ComponentRoleUnsupported = 15,

  // Fields and values of a row or a transaction.
  MissingRequiredField = 16,
  AmbiguousHeader = 17,
  LayoutChanged = 18,
  InvalidDate = 19,
  InvalidMoney = 20,
  AmbiguousSign = 21,
  InvalidReference = 22,
  InvalidComponentMoney = 23,
  AmbiguousComponentSign = 24,
  InvalidEntry = 25,

  // Text encoding.
  InvalidEncoding = 26,
  UnsupportedEncoding = 27,
  EncodingMismatch = 28,

  // CSV.
  InvalidCsv = 29,

  // OFX (XML and SGML).
  MalformedOfxXml = 30,
  MalformedOfxSgml = 31,
  UnsupportedOfxHeader = 32,
  UnsupportedOfxLayout = 33,
  DuplicateOfxField = 34,
  XmlDoctypeForbidden = 35,
  XmlEntityForbidden = 36,
  SgmlEntityForbidden = 37,
  InvalidFitid = 38,
  TransactionSignMismatch = 39,
  UnsupportedCurrency = 40,
  AccountConfirmationRequired = 41,

  // Workbooks.
  InvalidXlsxContainer = 42,
  EncryptedXlsxUnsupported = 43,
  InvalidXlsxPart = 44,
  ActiveXlsxContent = 45,
  InvalidXlsxContentTypes = 46,
  InvalidXlsxRelationship = 47,
  InvalidXlsxWorkbook = 48,
  InvalidXlsxXml = 49,
  UnsupportedXlsxNamespace = 50,
  InvalidSharedStrings = 51,
  InvalidSharedStringIndex = 52,
  UnsupportedXlsxTextLayout = 53,
  InvalidXlsxRow = 54,
  InvalidXlsxCell = 55,
  DuplicateXlsxCell = 56,
  UnsupportedXlsxCellType = 57,
  FormulaExportRequired = 58,
  SheetConfirmationRequired = 59,
  MissingSheet = 60,
  DateSystemMismatch = 61,
};

inline constexpr std::size_t kImportCodeCount = 62;

// "CANCELLED", "DEADLINE_EXCEEDED", ...: the code's text.
[[nodiscard]] std::string_view to_text(ImportCode code) noexcept;

// Exact, case-sensitive recognition of a code's text.
[[nodiscard]] std::optional<ImportCode> import_code_from_text(std::string_view text) noexcept;

}  // namespace ledgrove::engine
