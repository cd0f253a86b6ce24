#pragma once
// The one error value of the workbook readers (package, content types, relationships, workbook,
// shared strings, worksheet) and its conversion into a failed import outcome.
//
// A failure is one of three forms, chosen by what the user can do about it:
//   refused  the content is valid but of a kind we do not accept (encryption, active content,
//            an unsupported namespace): an import code with severity 2;
//   invalid  the file is not a readable workbook: an import code with severity 3;
//   limit    a counter or a stop request of the import (CANCELLED, EXPANDED_LIMIT, ...):
//            the limit kind, whose code and severity the import frame owns.

#include <cstdint>
#include <expected>
#include <string_view>

#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {

// The import codes the workbook readers raise themselves; the limit codes stay with the limit kinds.
namespace xlsx_code {
inline constexpr std::string_view kInvalidContainer = "INVALID_XLSX_CONTAINER";
inline constexpr std::string_view kEncrypted = "ENCRYPTED_XLSX_UNSUPPORTED";
inline constexpr std::string_view kInvalidPart = "INVALID_XLSX_PART";
inline constexpr std::string_view kActiveContent = "ACTIVE_XLSX_CONTENT";
inline constexpr std::string_view kInvalidContentTypes = "INVALID_XLSX_CONTENT_TYPES";
inline constexpr std::string_view kInvalidRelationship = "INVALID_XLSX_RELATIONSHIP";
inline constexpr std::string_view kInvalidWorkbook = "INVALID_XLSX_WORKBOOK";
inline constexpr std::string_view kInvalidXml = "INVALID_XLSX_XML";
inline constexpr std::string_view kDoctypeForbidden = "XML_DOCTYPE_FORBIDDEN";
inline constexpr std::string_view kEntityForbidden = "XML_ENTITY_FORBIDDEN";
inline constexpr std::string_view kUnsupportedNamespace = "UNSUPPORTED_XLSX_NAMESPACE";
inline constexpr std::string_view kInvalidSharedStrings = "INVALID_SHARED_STRINGS";
}  // namespace xlsx_code

enum class XlsxErrorForm : std::uint8_t { Refused = 0, Invalid = 1, Limit = 2 };

struct XlsxError {
  XlsxErrorForm form = XlsxErrorForm::Invalid;
  // The import code of a refusal or an invalid part. Always one of the fixed code texts (a
  // literal or an xlsx_code constant), never a view of a temporary. Empty for a limit.
  std::string_view code;
  // The kind of a limit; unused by the other forms.
  ImportLimitKind limit_kind = ImportLimitKind::Cancelled;

  [[nodiscard]] static constexpr XlsxError refused(std::string_view code) noexcept {
    return XlsxError{XlsxErrorForm::Refused, code, ImportLimitKind::Cancelled};
  }
  [[nodiscard]] static constexpr XlsxError invalid(std::string_view code) noexcept {
    return XlsxError{XlsxErrorForm::Invalid, code, ImportLimitKind::Cancelled};
  }
  [[nodiscard]] static constexpr XlsxError limit(ImportLimitKind kind) noexcept {
    return XlsxError{XlsxErrorForm::Limit, {}, kind};
  }

  friend constexpr bool operator==(const XlsxError&, const XlsxError&) = default;
};

template <class T>
using XlsxResult = std::expected<T, XlsxError>;
using XlsxStatus = std::expected<void, XlsxError>;

// The code text the outcome will carry: the refusal's or invalid part's code, or the limit's code.
[[nodiscard]] std::string_view xlsx_error_code(const XlsxError& error) noexcept;
// 2 for a refusal, 3 for an invalid part, the limit kind's own severity for a limit.
[[nodiscard]] ImportSeverity xlsx_error_severity(const XlsxError& error) noexcept;

// The failed outcome of a workbook import that stopped with `error`.
[[nodiscard]] ImportOutcome xlsx_failure_outcome(const XlsxError& error, const ImportSourceContext& source);

// A budget step of the import frame seen as a workbook reader's result, for LEDGROVE_TRY.
[[nodiscard]] inline XlsxStatus xlsx_step(BudgetStep step) noexcept {
  if (!step) return std::unexpected(XlsxError::limit(step.error()));
  return {};
}

}  // namespace ledgrove::engine
