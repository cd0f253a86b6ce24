#pragma once
// The XML rules every workbook part is read under, as small helpers over the pull reader:
// polls of the import's stop requests, attribute lookup, the text appenders bound to the
// import's cell-text limit, and the mapping of reader failures onto import codes.
//
// Workbook parts come in two kinds. Structural parts (content types, relationships, the
// workbook) are read without namespaces and with their text ignored. Text parts (shared
// strings, the worksheet) are read with the namespace rule and keep every byte of their text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "import/frame.hpp"
#include "import/xlsx_error.hpp"
#include "import/xml_reader.hpp"

namespace ledgrove::engine {

// CANCELLED when the flag is set, else DEADLINE_EXCEEDED once the deadline is reached.
[[nodiscard]] inline XlsxStatus poll_import(const ImportContext& context) noexcept {
  if (context.cancelled()) return std::unexpected(XlsxError::limit(ImportLimitKind::Cancelled));
  if (context.deadline_passed()) return std::unexpected(XlsxError::limit(ImportLimitKind::DeadlineExceeded));
  return {};
}

// The cell-text limit and the import's poll (budget_poll), for append_xml_text and
// append_xml_reference. `progress` must outlive the budget.
[[nodiscard]] XmlTextBudget xlsx_text_budget(ImportBudget& progress);

// The depth limit as the reader takes it, saturated to the range of a size.
[[nodiscard]] std::size_t xml_depth_limit(const ImportContext& context) noexcept;
// One above it: the text parts rank their own placement checks before the depth limit and
// count the depth themselves, so the reader must never stop first.
[[nodiscard]] std::size_t xml_depth_limit_above(const ImportContext& context) noexcept;

// The input of a text part read as it is unpacked: gives a reader fed in chunks the part's next
// piece, finishing the reader after the last; the part's failure to unpack otherwise.
using XmlFeed = std::function<XlsxStatus(XmlReader&)>;

// A reader for a text part that `feed` unpacks as it goes: the text profile with text runs and
// sections held whole, so that it reads exactly as a reader over the whole part.
[[nodiscard]] XmlReader streamed_text_reader(const ImportContext& context);

// Reads up to the next event, feeding the reader from `feed` whenever it needs input: the
// event, or the reader's failure as it stands, or nothing with the feed's failure in `fed`.
[[nodiscard]] XmlResult<XmlEvent> next_fed_event(XmlReader& reader, const XmlFeed* feed, XlsxStatus& fed);

// A reading failure of one part: a document type declaration is XML_DOCTYPE_FORBIDDEN, the
// reader's depth limit XML_DEPTH_LIMIT, the namespace rule UNSUPPORTED_XLSX_NAMESPACE (refused);
// anything else is the part's own invalid code.
[[nodiscard]] XlsxError xml_read_error(const XmlError& error, ImportCode part_code) noexcept;

// A failed append: the limit kinds as limits, an undecodable run INVALID_XLSX_XML, a forbidden
// reference XML_ENTITY_FORBIDDEN.
[[nodiscard]] XlsxError xml_append_error(XmlAppendFailure failure) noexcept;
[[nodiscard]] inline XlsxStatus xlsx_append_step(XmlStep step) noexcept {
  if (!step) return std::unexpected(xml_append_error(step.error()));
  return {};
}

// The unescaped value of the first attribute named exactly `name` (prefix included), or
// nothing. A malformed or repeated attribute met before the match, or a value that cannot be
// unescaped, is INVALID_XLSX_XML.
[[nodiscard]] XlsxResult<std::optional<std::string>> read_xml_attribute(std::string_view raw_attributes,
                                                                        std::string_view name);
// One raw attribute value unescaped; INVALID_XLSX_XML when it cannot be.
[[nodiscard]] XlsxResult<std::string> unescape_attribute_value(std::string_view raw_value);

// Appends bytes as they are (CDATA): CELL_TEXT_LIMIT when the buffer would exceed the limit
// (nothing appended), then the poll, then the append.
[[nodiscard]] XlsxStatus append_raw_text(std::string& buffer, std::string_view bytes, const ImportContext& context);

// True when the UTF-8 text holds nothing but Unicode white space (or nothing at all).
[[nodiscard]] bool is_unicode_white_space(std::string_view text) noexcept;

// ASCII lowercase (A-Z only), for the marker tests of names and types.
[[nodiscard]] std::string ascii_lowered(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace ledgrove::engine
