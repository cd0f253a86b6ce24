/*
 * Reads the structural XML parts of a workbook package and finds the bytes of a chosen worksheet.
 * Content types, relationships and the workbook part go through one event loop, which hands
 * elements to a callback that checks them or fills a map; the first error ends the read. Locating
 * a sheet joins the results: the sheet name gives a relationship id, the id gives a target part,
 * and the target gives the bytes held by the package. Relationship targets are resolved to member
 * names while they are read, so the later lookups compare plain names.
 */
#include "import/xlsx_package_parts.hpp"

#include <array>
#include <vector>

#include "import/xlsx_xml.hpp"
#include "import/xml_reader.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::string_view kWorkbookRelationships = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kWorksheetFolder = "xl/worksheets/";
// Only the end of a relationship type is compared, so the URI in front of it may vary; the slash
// makes the match cover the whole last segment.
constexpr std::string_view kWorksheetTypeSuffix = "/worksheet";
constexpr std::string_view kRelationshipSuffix = ".rels";

// Lowercased markers of content that would run, link out or embed.
constexpr std::array<std::string_view, 4> kActiveContentTypes{"macroenabled", "vba", "activex", "oleobject"};
constexpr std::array<std::string_view, 4> kActiveRelationshipTypes{"vbaproject", "externallink", "activex",
                                                                   "oleobject"};

// Both the text and the markers must already be lowercase, since find compares exact bytes. A
// marker counts anywhere in the text: "application/vnd.ms-office.vbaproject" holds "vba".
template <std::size_t N>
bool holds_any(std::string_view lowered, const std::array<std::string_view, N>& markers) {
  for (std::string_view marker : markers) {
    if (lowered.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The event loop the three structural parts share: one root named `root_name`, every start
// and empty element (the root included) handed to `on_element`, nothing else read.
template <class OnElement>
XlsxStatus read_structural_part(std::string_view bytes, std::string_view root_name, ImportCode part_code,
                                const ImportContext& context, OnElement&& on_element) {
  XmlReader reader(bytes, xml_structural_profile(xml_depth_limit(context)));
  bool root_seen = false;
  bool root_closed = false;
  for (;;) {
    // Polled before each event, so a stop ends even a long part without reading the rest of it.
    LEDGROVE_TRY(poll_import(context));
    auto event = reader.next();
    if (!event) return std::unexpected(xml_read_error(event.error(), part_code));
    switch (event->kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyElement: {
        const bool empty = event->kind == XmlEventKind::EmptyElement;
        // The depth is the one after the event: a start tag has already opened its element, so the
        // root stands at 1, while an empty element leaves nothing open and the root stands at 0.
        const bool top_level = reader.depth() == (empty ? 0 : 1);
        if (top_level) {
          // The local name is compared, so a prefixed root such as "x:workbook" passes. A second
          // top-level element fails even when its name is right.
          if (root_seen || event->local_name() != root_name) return std::unexpected(XlsxError::invalid(part_code));
          root_seen = true;
          root_closed = empty;
        }
        // Elements are handed over at any depth, so the callbacks tell them apart by local name
        // alone.
        LEDGROVE_TRY(on_element(event->local_name(), event->attributes));
        break;
      }
      case XmlEventKind::EndTag:
        // The reader has matched the end tag to its start tag.
        if (reader.depth() == 0) root_closed = true;
        break;
      case XmlEventKind::Doctype:
        return std::unexpected(XlsxError::invalid(xlsx_code::kDoctypeForbidden));
      case XmlEventKind::EndOfInput:
        // An empty part never sets the first flag, and a part cut off inside its root never sets
        // the second.
        if (!root_seen || !root_closed) return std::unexpected(XlsxError::invalid(part_code));
        return {};
      default:
        break;  // text, CDATA, references, comments, instructions, the declaration
    }
  }
}

// Empty pieces are kept: "/xl//a" gives "", "xl", "" and "a", and an empty text gives one empty
// piece. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// Replaces matches from left to right and never rescans inserted text. `from` must not be empty:
// find would then match at `start` every time and the loop would not advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// An absent attribute and an empty one fail alike with `missing_code`; an error in reading the
// attributes keeps its own code.
XlsxResult<std::string> required_attribute(std::string_view raw_attributes, std::string_view name,
                                           ImportCode missing_code) {
  LEDGROVE_TRY_ASSIGN(auto value, read_xml_attribute(raw_attributes, name));
  if (!value || value->empty()) return std::unexpected(XlsxError::invalid(missing_code));
  return std::move(*value);
}

}  // namespace

// A type is lowercased before the search, so
// "application/vnd.ms-excel.sheet.macroEnabled.main+xml" is refused through "macroenabled". An
// element without a ContentType passes.
XlsxStatus check_content_type(std::string_view raw_attributes) {
  LEDGROVE_TRY_ASSIGN(auto type, read_xml_attribute(raw_attributes, "ContentType"));
  if (type && holds_any(ascii_lowered(*type), kActiveContentTypes)) {
    return std::unexpected(XlsxError::refused(xlsx_code::kActiveContent));
  }
  return {};
}

// Nothing is collected here: success only means that no declared type held an active-content
// marker.
XlsxStatus read_content_types(std::string_view bytes, const ImportContext& context) {
  return read_structural_part(bytes, "Types", xlsx_code::kInvalidContentTypes, context,
                              [](std::string_view name, std::string_view attributes) -> XlsxStatus {
                                if (name == "Default" || name == "Override") return check_content_type(attributes);
                                return {};
                              });
}

bool is_external_target_mode(std::string_view mode) noexcept { return ascii_iequals(mode, "external"); }

// Resolves a target from the folder of the part that owns the relationships, found by undoing the
// naming of the .rels part: "xl/_rels/workbook.xml.rels" becomes "xl/workbook.xml", whose folder
// is "xl". The target "worksheets/sheet1.xml" then gives "xl/worksheets/sheet1.xml", and
// "../docProps/app.xml" gives "docProps/app.xml".
std::optional<std::string> resolve_relationship_target(std::string_view part_name, std::string_view target) {
  if (target.empty()) return std::nullopt;
  // Fragments, percent escapes, schemes, queries and backslashes are not interpreted; a target
  // holding one is rejected whole, because its literal pieces might not be the name it means.
  if (target.find_first_of("#%:?\\") != std::string_view::npos) return std::nullopt;

  std::string source = replace_all(part_name, "/_rels/", "/");
  if (!source.ends_with(kRelationshipSuffix)) return std::nullopt;
  source.resize(source.size() - kRelationshipSuffix.size());

  // A target that begins with "/" is a part name counted from the package root (some writers
  // use no other form); any other target is relative to the folder of the source part.
  std::vector<std::string_view> pieces;
  const std::size_t slash = source.rfind('/');
  if (target.front() != '/' && slash != std::string::npos) {
    pieces = split_pieces(std::string_view(source).substr(0, slash));
  }
  // The base pieces point into `source`, the target's into `target`; both outlive the walk.
  for (std::string_view piece : split_pieces(target)) {
    // Skipping empty pieces also absorbs the leading slash of a rooted target: "/xl/a.xml" becomes
    // "xl/a.xml".
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // With no folder left to leave, ".." would climb above the package root.
      if (pieces.empty()) return std::nullopt;
      pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  // A target such as ".." from the folder "xl" ends at the root itself, which names no part.
  if (pieces.empty()) return std::nullopt;
  std::string resolved;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) resolved.push_back('/');
    resolved.append(pieces[i]);
  }
  return resolved;
}

XlsxStatus read_relationship(std::string_view raw_attributes, std::string_view part_name,
                             const MemberNames& member_names, RelationshipMap& map) {
  LEDGROVE_TRY_ASSIGN(auto id, required_attribute(raw_attributes, "Id", xlsx_code::kInvalidRelationship));
  LEDGROVE_TRY_ASSIGN(auto target, required_attribute(raw_attributes, "Target", xlsx_code::kInvalidRelationship));
  LEDGROVE_TRY_ASSIGN(auto type, read_xml_attribute(raw_attributes, "Type"));
  LEDGROVE_TRY_ASSIGN(auto mode, read_xml_attribute(raw_attributes, "TargetMode"));
  // Tested before the target is resolved: an external target is usually a URL, whose colon would
  // make it an invalid relationship instead of refused content, with a different code and
  // severity.
  if (mode && is_external_target_mode(*mode)) return std::unexpected(XlsxError::refused(xlsx_code::kActiveContent));
  // The original spelling is kept for the map, since locate_sheet_member compares the type's
  // ending case-sensitively; only the marker search uses a lowered copy.
  std::string type_text = type.value_or(std::string());
  if (holds_any(ascii_lowered(type_text), kActiveRelationshipTypes)) {
    return std::unexpected(XlsxError::refused(xlsx_code::kActiveContent));
  }
  std::optional<std::string> resolved = resolve_relationship_target(part_name, target);
  // The target must name an existing member exactly, so each stored relationship points at a part
  // of this package.
  if (!resolved || !member_names.contains(*resolved)) {
    return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidRelationship));
  }
  // emplace keeps the first entry of a repeated id and reports false, which fails the part rather
  // than choosing one of two targets.
  if (!map.emplace(std::move(id), Relationship{std::move(*resolved), std::move(type_text)}).second) {
    return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidRelationship));
  }
  return {};
}

// `part_name` is the name of the .rels part itself, because targets are resolved from it. One bad
// relationship fails the whole part, even if no sheet uses it.
XlsxResult<RelationshipMap> read_relationship_part(std::string_view bytes, std::string_view part_name,
                                                   const MemberNames& member_names, const ImportContext& context) {
  RelationshipMap map;
  LEDGROVE_TRY(read_structural_part(bytes, "Relationships", xlsx_code::kInvalidRelationship, context,
                                    [&](std::string_view name, std::string_view attributes) -> XlsxStatus {
                                      if (name != "Relationship") return {};
                                      return read_relationship(attributes, part_name, member_names, map);
                                    }));
  return map;
}

// Handles "sheet" and "workbookPr" and lets other elements pass. Sheet names and relationship ids
// must each be unique, so a name leads to one id and no two sheets share a part entry.
XlsxStatus read_workbook_element(std::string_view local_name, std::string_view raw_attributes, WorkbookInfo& workbook) {
  if (local_name == "sheet") {
    LEDGROVE_TRY_ASSIGN(auto name, required_attribute(raw_attributes, "name", xlsx_code::kInvalidWorkbook));
    // The first attribute spelled "r:id" or "id": a relationship id under any other prefix is
    // not one we recognise.
    std::optional<std::string_view> raw_id;
    XmlAttributeCursor cursor(raw_attributes, true);
    for (;;) {
      auto attribute = cursor.next();
      if (!attribute) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidXml));
      if (!*attribute) break;
      if ((*attribute)->name == "r:id" || (*attribute)->name == "id") {
        raw_id = (*attribute)->raw_value;
        break;
      }
    }
    if (!raw_id) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
    // Unescaped before the duplicate check, so "rId1" and "rId&#49;" count as the same id.
    LEDGROVE_TRY_ASSIGN(auto id, unescape_attribute_value(*raw_id));
    if (id.empty()) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
    if (workbook.sheets.contains(name) || workbook.sheet_ids.contains(id)) {
      return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
    }
    // The set takes a copy first; in the opposite order it would receive a moved-from string.
    workbook.sheet_ids.insert(id);
    workbook.sheets.emplace(std::move(name), std::move(id));
    return {};
  }
  if (local_name == "workbookPr") {
    LEDGROVE_TRY_ASSIGN(auto date1904, read_xml_attribute(raw_attributes, "date1904"));
    if (!date1904) return {};
    // Other spellings, "TRUE" among them, fail the workbook: a wrong guess would shift each serial
    // date by 1462 days.
    if (*date1904 == "true" || *date1904 == "1") {
      workbook.date1904 = true;
    } else if (*date1904 == "false" || *date1904 == "0") {
      workbook.date1904 = false;
    } else {
      return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
    }
  }
  return {};
}

XlsxResult<WorkbookInfo> read_workbook(std::string_view bytes, const ImportContext& context) {
  WorkbookInfo workbook;
  LEDGROVE_TRY(read_structural_part(bytes, "workbook", xlsx_code::kInvalidWorkbook, context,
                                    [&](std::string_view name, std::string_view attributes) {
                                      return read_workbook_element(name, attributes, workbook);
                                    }));
  // Without a sheet there is nothing a mapping could select.
  if (workbook.sheets.empty()) return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidWorkbook));
  return workbook;
}

// Reports the first obstacle in a fixed order: no sheet chosen, a sheet the workbook lacks, then a
// date format that does not fit. nullopt means the selection can be used.
std::optional<ImportCode> check_sheet_selection(const WorkbookInfo& workbook, const SourceMapping& mapping) {
  if (!mapping.sheet) return ImportCode::SheetConfirmationRequired;
  if (!workbook.sheets.contains(*mapping.sheet)) return ImportCode::MissingSheet;
  // Text dates fit either system; serial numbers only the one they count from. Day-month-year
  // text is a CSV convention that a workbook cell never needs.
  switch (mapping.date_format) {
    case DateFormat::IsoDate:
      return std::nullopt;
    case DateFormat::Excel1900:
      // With date1904 set, an Excel1900 mapping leaves the switch and ends as DateSystemMismatch.
      if (!workbook.date1904) return std::nullopt;
      break;
    case DateFormat::Excel1904:
      if (workbook.date1904) return std::nullopt;
      break;
    case DateFormat::DmySlash:
      break;
  }
  return ImportCode::DateSystemMismatch;
}

// Follows the sheet name to its id and the id to its target, for example "Data" to "rId1" to
// "xl/worksheets/sheet1.xml". A break at any step gives the same relationship error, an unknown
// sheet name included; check_sheet_selection is what reports that as MissingSheet.
XlsxResult<std::string> locate_sheet_member(const WorkbookInfo& workbook, std::string_view sheet_name,
                                            const RelationshipParts& relationships) {
  const auto invalid = std::unexpected(XlsxError::invalid(xlsx_code::kInvalidRelationship));
  const auto sheet = workbook.sheets.find(sheet_name);
  const auto part = relationships.find(kWorkbookRelationships);
  if (sheet == workbook.sheets.end() || part == relationships.end()) return invalid;
  const auto relationship = part->second.find(sheet->second);
  if (relationship == part->second.end()) return invalid;
  const Relationship& found = relationship->second;
  if (!found.type.ends_with(kWorksheetTypeSuffix)) return invalid;
  // Only worksheet parts qualify: a worksheet relationship aimed at the workbook's own fixed
  // parts (the shared strings, say) is as broken as one aimed outside the worksheet folder.
  if (!found.target.starts_with(kWorksheetFolder) || !is_retained_member(found.target)) return invalid;
  return found.target;
}

// The result is a view of the part's bytes, not a copy, so the storage behind the package's
// retained parts must outlive it.
XlsxResult<std::string_view> locate_sheet(const WorkbookInfo& workbook, std::string_view sheet_name,
                                          const RelationshipParts& relationships, const XlsxPackage& package) {
  LEDGROVE_TRY_ASSIGN(auto target, locate_sheet_member(workbook, sheet_name, relationships));
  const auto bytes = package.retained_parts.find(target);
  // The name passed the checks above, but its bytes are looked up separately and may be absent.
  if (bytes == package.retained_parts.end())
    return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidRelationship));
  return std::string_view(bytes->second);
}

}  // namespace ledgrove::engine
