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

#include "import/frame.hpp"

namespace ledgrove::engine {

// The import codes the workbook readers raise themselves; the limit codes stay with the limit kinds.
namespace xlsx_code {
inline constexpr ImportCode kInvalidContainer = ImportCode::InvalidXlsxContainer;
inline constexpr ImportCode kEncrypted = ImportCode::EncryptedXlsxUnsupported;
inline constexpr ImportCode kInvalidPart = ImportCode::InvalidXlsxPart;
inline constexpr ImportCode kActiveContent = ImportCode::ActiveXlsxContent;
inline constexpr ImportCode kInvalidContentTypes = ImportCode::InvalidXlsxContentTypes;
inline constexpr ImportCode kInvalidRelationship = ImportCode::InvalidXlsxRelationship;
inline constexpr ImportCode kInvalidWorkbook = ImportCode::InvalidXlsxWorkbook;
inline constexpr ImportCode kInvalidXml = ImportCode::InvalidXlsxXml;
inline constexpr ImportCode kDoctypeForbidden = ImportCode::XmlDoctypeForbidden;
inline constexpr ImportCode kEntityForbidden = ImportCode::XmlEntityForbidden;
inline constexpr ImportCode kUnsupportedNamespace = ImportCode::UnsupportedXlsxNamespace;
inline constexpr ImportCode kInvalidSharedStrings = ImportCode::InvalidSharedStrings;
}  // namespace xlsx_code

enum class XlsxErrorForm : std::uint8_t { Refused = 0, Invalid = 1, Limit = 2 };

struct XlsxError {
  XlsxErrorForm form = XlsxErrorForm::Invalid;
  // The import code of a refusal or an invalid part; unused for a limit.
  ImportCode code = ImportCode::InvalidXlsxContainer;
  // The kind of a limit; unused by the other forms.
  ImportLimitKind limit_kind = ImportLimitKind::Cancelled;

  [[nodiscard]] static constexpr XlsxError refused(ImportCode code) noexcept {
    return XlsxError{XlsxErrorForm::Refused, code, ImportLimitKind::Cancelled};
  }
  [[nodiscard]] static constexpr XlsxError invalid(ImportCode code) noexcept {
    return XlsxError{XlsxErrorForm::Invalid, code, ImportLimitKind::Cancelled};
  }
  [[nodiscard]] static constexpr XlsxError limit(ImportLimitKind kind) noexcept {
    return XlsxError{XlsxErrorForm::Limit, ImportCode::InvalidXlsxContainer, kind};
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
