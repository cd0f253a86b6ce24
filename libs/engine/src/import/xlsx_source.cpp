// A workbook source: one sheet of an Office Open XML package, read as hostile input.
//
// The order of the checks is the order in which a user can act on them:
//   1. the container and every member (encryption, names, active content, the byte budget);
//   2. "[Content_Types].xml" and every relationship part, which refuse active content that
//      only the declarations reveal, whichever sheet it belongs to;
//   3. "xl/workbook.xml", the mapping's sheet and its date system;
//   4. the sheet's part through the workbook's relationships;
//   5. the shared strings, then the worksheet, which writes the outcome.
// The shared strings and the worksheets are the bulk of a workbook: the member scan leaves them
// packed and each is unpacked as its reader goes, so that neither is ever held whole. A member
// that then fails to unpack (a bad CRC, size or deflate stream, found at its end) is still
// answered before anything read after it in the order above, as if the scan had unpacked it.
// One ImportBudget travels through all of them, so the expanded bytes, the shared strings,
// rows, cells, entries and diagnostics are counted for the import as a whole.

#include "import/xlsx_error.hpp"
#include "import/xlsx_package_parts.hpp"
#include "import/xlsx_shared_strings.hpp"
#include "import/xlsx_worksheet.hpp"
#include "import/xlsx_xml.hpp"
#include "import/zip_reader.hpp"
#include "readers.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";

const std::string* retained_part(const XlsxPackage& package, std::string_view name) {
  const auto found = package.retained_parts.find(name);
  return found == package.retained_parts.end() ? nullptr : &found->second;
}

}  // namespace

ImportResult read_xlsx_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                              const ImportSourceContext& source, const ImportContext& context) {
  ImportBudget progress(context);
  const auto failed = [&source](const XlsxError& error) { return xlsx_failure_outcome(error, source); };

  // The shared strings and the worksheets stay packed until they are read, each unpacked as its
  // reader goes; the rest of the package is read whole as before.
  XlsxResult<StreamedPackage> scanned = read_xlsx_package_streamed(input, progress);
  if (!scanned) return failed(scanned.error());
  const XlsxPackage& package = scanned->package;
  DeferredParts& parts = scanned->parts;
  // Whatever is answered after the scan, a deferred part that fails to unpack came first: the
  // scan would have stopped at it.
  const auto answer = [&](ImportOutcome outcome) -> ImportOutcome {
    if (std::optional<XlsxError> error = parts.settle()) return failed(*error);
    return outcome;
  };
  const auto fail = [&](const XlsxError& error) { return answer(failed(error)); };

  const std::string* content_types = retained_part(package, kContentTypesPart);
  if (!content_types) return fail(XlsxError::invalid(xlsx_code::kInvalidContentTypes));
  if (auto checked = read_content_types(*content_types, context); !checked) return fail(checked.error());

  // In byte order of their names, as the retained parts are held.
  RelationshipParts relationships;
  for (const auto& [name, bytes] : package.retained_parts) {
    if (!ascii_iequals(member_name_extension(name), "rels")) continue;
    auto map = read_relationship_part(bytes, name, package.member_names, context);
    if (!map) return fail(map.error());
    relationships.emplace(name, std::move(*map));
  }

  const std::string* workbook_part = retained_part(package, kWorkbookPart);
  if (!workbook_part) return fail(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
  XlsxResult<WorkbookInfo> workbook = read_workbook(*workbook_part, context);
  if (!workbook) return fail(workbook.error());
  if (std::optional<ImportCode> code = check_sheet_selection(*workbook, mapping)) {
    return answer(failure_outcome(source, ImportSeverity::Adjustable, *code));
  }
  XlsxResult<std::string> sheet_name = locate_sheet_member(*workbook, *mapping.sheet, relationships);
  if (!sheet_name) return fail(sheet_name.error());
  DeferredParts::Part* sheet = parts.find(*sheet_name);
  if (sheet == nullptr) return fail(XlsxError::invalid(xlsx_code::kInvalidRelationship));

  SharedStringTable shared_strings;
  if (DeferredParts::Part* part = parts.find(kSharedStringsPart)) {
    const XmlFeed feed = [&parts, part](XmlReader& reader) { return parts.feed(*part, reader); };
    XlsxResult<SharedStringTable> table = read_shared_strings(feed, parts.declared_size(*part), progress);
    if (!table) return fail(table.error());
    shared_strings = std::move(*table);
  }
  const XmlFeed feed = [&parts, sheet](XmlReader& reader) { return parts.feed(*sheet, reader); };
  return answer(
      read_worksheet(feed, parts.declared_size(*sheet), shared_strings, mapping, source, progress, input_sha256));
}

ImportResult read_xlsx_source_whole(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                    const ImportSourceContext& source, const ImportContext& context) {
  ImportBudget progress(context);
  const auto failed = [&source](const XlsxError& error) { return xlsx_failure_outcome(error, source); };

  XlsxResult<XlsxPackage> package = read_xlsx_package(input, progress);
  if (!package) return failed(package.error());

  const std::string* content_types = retained_part(*package, kContentTypesPart);
  if (!content_types) return failed(XlsxError::invalid(xlsx_code::kInvalidContentTypes));
  if (auto checked = read_content_types(*content_types, context); !checked) return failed(checked.error());

  // In byte order of their names, as the retained parts are held.
  RelationshipParts relationships;
  for (const auto& [name, bytes] : package->retained_parts) {
    if (!ascii_iequals(member_name_extension(name), "rels")) continue;
    auto map = read_relationship_part(bytes, name, package->member_names, context);
    if (!map) return failed(map.error());
    relationships.emplace(name, std::move(*map));
  }

  const std::string* workbook_part = retained_part(*package, kWorkbookPart);
  if (!workbook_part) return failed(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
  XlsxResult<WorkbookInfo> workbook = read_workbook(*workbook_part, context);
  if (!workbook) return failed(workbook.error());
  if (std::optional<ImportCode> code = check_sheet_selection(*workbook, mapping)) {
    return failure_outcome(source, ImportSeverity::Adjustable, *code);
  }
  XlsxResult<std::string_view> sheet = locate_sheet(*workbook, *mapping.sheet, relationships, *package);
  if (!sheet) return failed(sheet.error());

  SharedStringTable shared_strings;
  if (const std::string* part = retained_part(*package, kSharedStringsPart)) {
    XlsxResult<SharedStringTable> table = read_shared_strings(*part, progress);
    if (!table) return failed(table.error());
    shared_strings = std::move(*table);
  }
  return read_worksheet(*sheet, shared_strings, mapping, source, progress, input_sha256);
}

}  // namespace ledgrove::engine
