/*
 * Translates import formats and import codes to fixed texts and back. Each enum has one table
 * whose positions are the enumerators' numbers, so to_text is an indexed read and the reverse
 * lookup is a linear search that casts the matching position back. Both directions read the same
 * table, so a text and its number cannot drift apart. A new enumerator needs its text at the
 * matching position.
 */
#include "ledgrove/engine/import/codes.hpp"

#include <array>
#include <cstddef>

namespace ledgrove::engine {
namespace {

// Indexed by the format's number.
constexpr std::array<std::string_view, 5> kFormatTexts = {"csv", "xlsx", "xls", "ofx-xml", "ofx-sgml"};

// Indexed by the code's number.
constexpr std::array<std::string_view, kImportCodeCount> kCodeTexts = {
    "CANCELLED",
    "DEADLINE_EXCEEDED",
    "EXPANDED_LIMIT",
    "ROW_LIMIT",
    "CELL_LIMIT",
    "SHARED_STRING_LIMIT",
    "CELL_TEXT_LIMIT",
    "XML_DEPTH_LIMIT",
    "ZIP_MEMBER_LIMIT",
    "ENTRY_LIMIT",
    "DIAGNOSTIC_LIMIT",
    "INPUT_LIMIT",
    "UNSUPPORTED_FORMAT",
    "LEGACY_EXCEL_UNSUPPORTED",
    "LEGACY_OR_PROTECTED_EXCEL_UNSUPPORTED",
    "COMPONENT_ROLE_UNSUPPORTED",
    "MISSING_REQUIRED_FIELD",
    "AMBIGUOUS_HEADER",
    "LAYOUT_CHANGED",
    "INVALID_DATE",
    "INVALID_MONEY",
    "AMBIGUOUS_SIGN",
    "INVALID_REFERENCE",
    "INVALID_COMPONENT_MONEY",
    "AMBIGUOUS_COMPONENT_SIGN",
    "INVALID_ENTRY",
    "INVALID_ENCODING",
    "UNSUPPORTED_ENCODING",
    "ENCODING_MISMATCH",
    "INVALID_CSV",
    "MALFORMED_OFX_XML",
    "MALFORMED_OFX_SGML",
    "UNSUPPORTED_OFX_HEADER",
    "UNSUPPORTED_OFX_LAYOUT",
    "DUPLICATE_OFX_FIELD",
    "XML_DOCTYPE_FORBIDDEN",
    "XML_ENTITY_FORBIDDEN",
    "SGML_ENTITY_FORBIDDEN",
    "INVALID_FITID",
    "TRANSACTION_SIGN_MISMATCH",
    "UNSUPPORTED_CURRENCY",
    "ACCOUNT_CONFIRMATION_REQUIRED",
    "INVALID_XLSX_CONTAINER",
    "ENCRYPTED_XLSX_UNSUPPORTED",
    "INVALID_XLSX_PART",
    "ACTIVE_XLSX_CONTENT",
    "INVALID_XLSX_CONTENT_TYPES",
    "INVALID_XLSX_RELATIONSHIP",
    "INVALID_XLSX_WORKBOOK",
    "INVALID_XLSX_XML",
    "UNSUPPORTED_XLSX_NAMESPACE",
    "INVALID_SHARED_STRINGS",
    "INVALID_SHARED_STRING_INDEX",
    "UNSUPPORTED_XLSX_TEXT_LAYOUT",
    "INVALID_XLSX_ROW",
    "INVALID_XLSX_CELL",
    "DUPLICATE_XLSX_CELL",
    "UNSUPPORTED_XLSX_CELL_TYPE",
    "FORMULA_EXPORT_REQUIRED",
    "SHEET_CONFIRMATION_REQUIRED",
    "MISSING_SHEET",
    "DATE_SYSTEM_MISMATCH",
};

// Too few texts would still compile, leaving empty views at the end of the array; the check on the
// last element catches that. It does not see two texts swapped in the middle.
static_assert(kCodeTexts.back() == "DATE_SYSTEM_MISMATCH");

}  // namespace

std::string_view to_text(ImportFormat format) noexcept {
  const auto index = static_cast<std::size_t>(format);
  // A number past the table, such as 5 for a format, gives an empty view instead of reading out of
  // bounds.
  return index < kFormatTexts.size() ? kFormatTexts[index] : std::string_view();
}

std::optional<ImportFormat> import_format_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kFormatTexts.size(); ++i) {
    // The match is exact, including case: "xlsx" gives number 1, "XLSX" gives nullopt.
    if (kFormatTexts[i] == text) return static_cast<ImportFormat>(i);
  }
  return std::nullopt;
}

std::string_view to_text(ImportCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeTexts.size() ? kCodeTexts[index] : std::string_view();
}

std::optional<ImportCode> import_code_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    // Position i is the code's number, so "DEADLINE_EXCEEDED" comes back as code 1.
    if (kCodeTexts[i] == text) return static_cast<ImportCode>(i);
  }
  return std::nullopt;
}

}  // namespace ledgrove::engine
