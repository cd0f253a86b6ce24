#pragma once
// The parts that describe a workbook package rather than its data: "[Content_Types].xml", the
// relationship parts and "xl/workbook.xml", and the choice of the one sheet a source reads.
//
// They are read structurally: no namespaces (element names by their local name, attribute names
// as written), text ignored, no document type declaration, at most the import's XML depth of
// open elements, and the import's stop requests polled before every XML event. Their first job
// is refusing active content: macro, VBA, ActiveX, OLE and external links, whichever sheet they
// belong to. Their second is the map from the mapping's sheet name to the sheet's XML.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "import/xlsx_error.hpp"
#include "import/zip_reader.hpp"
#include "import/frame.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

using MemberNames = std::set<std::string, std::less<>>;

struct Relationship {
  std::string target;  // the member name the target resolves to
  std::string type;    // as written, unescaped; empty when absent
  friend bool operator==(const Relationship&, const Relationship&) = default;
};
// One relationship part, by Id in byte order.
using RelationshipMap = std::map<std::string, Relationship, std::less<>>;
// Every relationship part read, by the part's member name.
using RelationshipParts = std::map<std::string, RelationshipMap, std::less<>>;

struct WorkbookInfo {
  // Sheet name (exact bytes) to its relationship id.
  std::map<std::string, std::string, std::less<>> sheets;
  bool date1904 = false;
  // The ids already taken, so that a repeat is found without scanning every sheet.
  std::set<std::string, std::less<>> sheet_ids;
};

// Accepts or refuses "[Content_Types].xml": root "Types"; every "Default" and "Override" goes
// through check_content_type. INVALID_XLSX_CONTENT_TYPES for a broken or misplaced structure.
[[nodiscard]] XlsxStatus read_content_types(std::string_view bytes, const ImportContext& context);
// ACTIVE_XLSX_CONTENT when the element's "ContentType" names macro, VBA, ActiveX or OLE content.
[[nodiscard]] XlsxStatus check_content_type(std::string_view raw_attributes);

// Reads one relationship part: root "Relationships", every "Relationship" at any depth.
// INVALID_XLSX_RELATIONSHIP for a broken or misplaced structure.
[[nodiscard]] XlsxResult<RelationshipMap> read_relationship_part(std::string_view bytes, std::string_view part_name,
                                                                 const MemberNames& member_names,
                                                                 const ImportContext& context);
// Adds one "Relationship" element to `map`: Id and Target required, an external target mode or
// an active type refused, the target resolved and present in the archive, the Id new.
[[nodiscard]] XlsxStatus read_relationship(std::string_view raw_attributes, std::string_view part_name,
                                           const MemberNames& member_names, RelationshipMap& map);
// The member name a target of part `part_name` stands for: from the package root when it
// begins with "/", else from the source part's folder. Nothing for an empty target, one with
// "#", "%", ":", "?" or "\", one that climbs above the package root, or a part name that does
// not end in ".rels".
[[nodiscard]] std::optional<std::string> resolve_relationship_target(std::string_view part_name,
                                                                     std::string_view target);
// "external" in any ASCII letter case.
[[nodiscard]] bool is_external_target_mode(std::string_view mode) noexcept;

// Reads "xl/workbook.xml": its sheets by name and its date system. INVALID_XLSX_WORKBOOK for a
// broken structure, a workbook without sheets, a sheet without name or id, a repeated name or id,
// or a "date1904" other than "true", "1", "false" or "0".
[[nodiscard]] XlsxResult<WorkbookInfo> read_workbook(std::string_view bytes, const ImportContext& context);
[[nodiscard]] XlsxStatus read_workbook_element(std::string_view local_name, std::string_view raw_attributes,
                                               WorkbookInfo& workbook);

// The mapping's sheet against the workbook: "SHEET_CONFIRMATION_REQUIRED" without a sheet name,
// "MISSING_SHEET" for a name the workbook lacks, "DATE_SYSTEM_MISMATCH" for a date format the
// workbook's date system does not fit. Each is a severity-1 outcome code; nothing when it fits.
[[nodiscard]] std::optional<ImportCode> check_sheet_selection(const WorkbookInfo& workbook,
                                                                    const SourceMapping& mapping);

// The XML of the chosen sheet through "xl/_rels/workbook.xml.rels": a worksheet relationship
// whose target is a retained part under "xl/worksheets/"; INVALID_XLSX_RELATIONSHIP otherwise.
// The chosen sheet's member name by the same rules, whether or not its bytes are at hand.
[[nodiscard]] XlsxResult<std::string> locate_sheet_member(const WorkbookInfo& workbook, std::string_view sheet_name,
                                                          const RelationshipParts& relationships);
[[nodiscard]] XlsxResult<std::string_view> locate_sheet(const WorkbookInfo& workbook, std::string_view sheet_name,
                                                        const RelationshipParts& relationships,
                                                        const XlsxPackage& package);

}  // namespace ledgrove::engine
