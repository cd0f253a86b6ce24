/*
 * Turns a workbook reader's error into the code text, the severity and the failed outcome of the
 * import, with the form deciding whether the limit kind or the import code is read.
 */
#include "import/xlsx_error.hpp"

namespace ledgrove::engine {

std::string_view xlsx_error_code(const XlsxError& error) noexcept {
  return to_text(error.form == XlsxErrorForm::Limit ? limit_code(error.limit_kind) : error.code);
}

ImportSeverity xlsx_error_severity(const XlsxError& error) noexcept {
  switch (error.form) {
    case XlsxErrorForm::Refused:
      return ImportSeverity::Unsupported;
    case XlsxErrorForm::Invalid:
      return ImportSeverity::Unreadable;
    case XlsxErrorForm::Limit:
      return limit_severity(error.limit_kind);
  }
  // Reached only for a form outside the three enumerators, which then counts as an invalid file.
  return ImportSeverity::Unreadable;
}

ImportOutcome xlsx_failure_outcome(const XlsxError& error, const ImportSourceContext& source) {
  switch (error.form) {
    case XlsxErrorForm::Refused:
      return refusal_outcome(source, error.code);
    case XlsxErrorForm::Limit:
      return limit_outcome(source, error.limit_kind);
    case XlsxErrorForm::Invalid:
      break;
  }
  return failure_outcome(source, ImportSeverity::Unreadable, error.code);
}

}  // namespace ledgrove::engine
