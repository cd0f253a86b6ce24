/*
 * Fits the general pull reader and its text appenders to an import: depth, text limit and stop
 * requests come from the import context, and failures of the reader or an append become import
 * codes. A part read as it unpacks gets its reader from streamed_text_reader and its events from
 * next_fed_event, which calls the feed whenever the reader runs dry. Decoded text grows under the
 * budget from xlsx_text_budget, raw CDATA bytes through append_raw_text, and both check the same
 * limit before they append.
 */
#include "import/xlsx_xml.hpp"

#include <algorithm>
#include <limits>

#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The code points with the Unicode White_Space property.
bool is_white_space_code_point(char32_t cp) noexcept {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space just past this range, lacks the property and so counts as
      // content.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

XmlReader streamed_text_reader(const ImportContext& context) {
  XmlReaderOptions options = xml_text_profile(xml_depth_limit_above(context));
  // A run split over several chunks then comes out as one event instead of one per chunk.
  options.whole_text = true;
  return XmlReader(std::move(options));
}

XmlResult<XmlEvent> next_fed_event(XmlReader& reader, const XmlFeed* feed, XlsxStatus& fed) {
  while (true) {
    auto event = reader.next();
    // Without a feed the NeedInput event goes back to the caller as it is.
    if (!event || event->kind != XmlEventKind::NeedInput || feed == nullptr) return event;
    fed = (*feed)(reader);
    // The event handed back here is still NeedInput; only `fed` tells the caller that the feed
    // failed.
    if (!fed) return event;
  }
}

XmlTextBudget xlsx_text_budget(ImportBudget& progress) {
  XmlTextBudget budget;
  budget.max_cell_text_bytes = progress.context->max_cell_text_bytes;
  budget.poll = [&progress]() -> std::optional<XmlStop> {
    const BudgetStep step = budget_poll(progress);
    if (step) return std::nullopt;
    return step.error() == ImportLimitKind::Cancelled ? XmlStop::Cancelled : XmlStop::DeadlineExceeded;
  };
  return budget;
}

std::size_t xml_depth_limit(const ImportContext& context) noexcept {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  // The comparison comes before the cast, so a limit too large for a size becomes the largest size
  // instead of losing its high bits.
  return context.max_xml_depth >= kMax ? kMax : static_cast<std::size_t>(context.max_xml_depth);
}

std::size_t xml_depth_limit_above(const ImportContext& context) noexcept {
  const std::size_t limit = xml_depth_limit(context);
  // A limit of 64 gives 65. The largest size stays as it is, because adding one would wrap to 0
  // and refuse the first element.
  return limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
}

XlsxError xml_read_error(const XmlError& error, ImportCode part_code) noexcept {
  switch (error.kind) {
    case XmlErrorKind::DoctypeForbidden:
      return XlsxError::invalid(xlsx_code::kDoctypeForbidden);
    case XmlErrorKind::DepthLimit:
      return XlsxError::limit(ImportLimitKind::XmlDepthLimit);
    case XmlErrorKind::UnsupportedNamespace:
      return XlsxError::refused(xlsx_code::kUnsupportedNamespace);
    default:
      return XlsxError::invalid(part_code);
  }
}

XlsxError xml_append_error(XmlAppendFailure failure) noexcept {
  switch (failure) {
    case XmlAppendFailure::Cancelled:
      return XlsxError::limit(ImportLimitKind::Cancelled);
    case XmlAppendFailure::DeadlineExceeded:
      return XlsxError::limit(ImportLimitKind::DeadlineExceeded);
    case XmlAppendFailure::CellTextLimit:
      return XlsxError::limit(ImportLimitKind::CellTextLimit);
    case XmlAppendFailure::ForbiddenReference:
      return XlsxError::invalid(xlsx_code::kEntityForbidden);
    case XmlAppendFailure::UndecodableText:
      // With every failure listed and no default, a compiler can warn when a new kind is left out.
      break;
  }
  return XlsxError::invalid(xlsx_code::kInvalidXml);
}

XlsxResult<std::optional<std::string>> read_xml_attribute(std::string_view raw_attributes, std::string_view name) {
  auto raw = find_xml_attribute(raw_attributes, name);
  if (!raw) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidXml));
  // Absence is a success holding nothing; only a failed walk or a failed unescape is an error.
  if (!*raw) return std::optional<std::string>();
  LEDGROVE_TRY_ASSIGN(auto value, unescape_attribute_value(**raw));
  return std::optional<std::string>(std::move(value));
}

XlsxResult<std::string> unescape_attribute_value(std::string_view raw_value) {
  std::string value;
  if (!unescape_xml_value(raw_value, value)) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidXml));
  return value;
}

XlsxStatus append_raw_text(std::string& buffer, std::string_view bytes, const ImportContext& context) {
  std::uint64_t total = 0;
  // The checked addition keeps a wrapped total from passing as a small one. A total equal to the
  // limit is accepted.
  if (__builtin_add_overflow(static_cast<std::uint64_t>(buffer.size()), static_cast<std::uint64_t>(bytes.size()),
                             &total) ||
      total > context.max_cell_text_bytes) {
    return std::unexpected(XlsxError::limit(ImportLimitKind::CellTextLimit));
  }
  // Text over the limit has returned already, so it reports the limit even when the import is also
  // cancelled.
  LEDGROVE_TRY(poll_import(context));
  buffer.append(bytes);
  return {};
}

bool is_unicode_white_space(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (cp >= 0x80) {
      length = contracts::decode_utf8(text, i, cp);
      // Undecodable bytes count as content, so broken text is not mistaken for blank.
      if (length == 0) return false;
    }
    if (!is_white_space_code_point(cp)) return false;
    i += length;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace ledgrove::engine
