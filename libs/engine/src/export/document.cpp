/*
 * Decides whether a result document is consistent enough to export, and builds the errors that the
 * exports report. check_result_document first bounds the sizes, then puts the manifest, rows and
 * entries through the contract rules in their JSON form, and last ties rows and allocations to the
 * entries and the manifest's inputs. It stops at the first finding, so the order of the steps
 * decides which error a document with several faults gets. The lookups it builds hold views and
 * pointers into the document, which must stay unchanged during the check.
 */
#include "ledgrove/engine/export/document.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;

// Byte bounds of the texts and lists of a document, checked before any record is converted so
// that an oversized record costs no JSON work.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxRootBytes = 8;
// A number of list items, not of bytes, as is kMaxComponents below.
constexpr std::size_t kMaxInputDigests = 1024;
constexpr std::size_t kMaxVersionBytes = 71;  // mapping and rule versions
constexpr std::size_t kMaxEngineVersionBytes = 64;
constexpr std::size_t kMaxDateBytes = 10;
constexpr std::size_t kMaxSha256Bytes = 64;
constexpr std::size_t kMaxEstablishmentBytes = 14;
constexpr std::size_t kMaxCentsBytes = 40;
constexpr std::size_t kMaxReferenceBytes = 512;
constexpr std::size_t kMaxComponents = 64;

// An oversized field gets the same code as a broken contract, so the error does not tell which
// field it was.
ExportStatus too_long() { return std::unexpected(ExportError::contract_error(ContractError::InvalidContract)); }
ExportStatus refuse(DocumentCheck check) { return std::unexpected(ExportError::invalid_document(check)); }

// An absent sheet passes. Only one that is present is measured.
bool ref_within_bounds(const contracts::Ref& ref) {
  return ref.source_id.size() <= kMaxIdBytes && ref.file_id.size() <= kMaxIdBytes &&
         (!ref.sheet || ref.sheet->size() <= kMaxIdBytes);
}

// The number of digests is compared before the list is walked, so an overlong list is refused
// without visiting its items.
bool manifest_within_bounds(const contracts::RunManifest& m) {
  if (m.run_id.size() > kMaxIdBytes || m.root.size() > kMaxRootBytes || m.input_digests.size() > kMaxInputDigests ||
      m.mapping_version.size() > kMaxVersionBytes || m.rule_version.size() > kMaxVersionBytes ||
      m.engine_version.size() > kMaxEngineVersionBytes) {
    return false;
  }
  if (m.window && (m.window->from.size() > kMaxDateBytes || m.window->to.size() > kMaxDateBytes)) return false;
  return std::ranges::all_of(m.input_digests, [](const contracts::InputDigest& d) {
    return d.source_id.size() <= kMaxIdBytes && d.file_id.size() <= kMaxIdBytes && d.sha256.size() <= kMaxSha256Bytes;
  });
}

// The description has no bound here: no export writes it.
bool entry_within_bounds(const contracts::Entry& e) {
  // The scalar fields and the number of components come first, so the walk below covers at most 64
  // components.
  if (e.id.size() > kMaxIdBytes || e.root.size() > kMaxRootBytes || e.establishment.size() > kMaxEstablishmentBytes ||
      e.account_id.size() > kMaxIdBytes || e.date.size() > kMaxDateBytes || e.cents.size() > kMaxCentsBytes ||
      (e.reference && e.reference->size() > kMaxReferenceBytes) || e.components.size() > kMaxComponents ||
      !ref_within_bounds(e.origin)) {
    return false;
  }
  return std::ranges::all_of(e.components, [](const contracts::EntryComponent& c) {
    return c.cents.size() <= kMaxCentsBytes && ref_within_bounds(c.origin);
  });
}

// (sourceId, fileId) of the manifest's inputs.
using InputKey = std::pair<std::string_view, std::string_view>;

// The mixing depends on the order of the two halves: a plain XOR would give ("a", "b") and ("b",
// "a") the same hash, and every pair of equal halves the hash 0.
struct InputKeyHash {
  std::size_t operator()(const InputKey& key) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(key.first);
    const std::size_t b = std::hash<std::string_view>{}(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

using InputSet = std::unordered_set<InputKey, InputKeyHash>;

// Only the source and file ids count here. The row and sheet of the origin play no part, since the
// manifest lists whole files.
bool names_input(const InputSet& inputs, const contracts::Ref& origin) {
  return inputs.contains(InputKey{origin.source_id, origin.file_id});
}

// Compares with Ref's own equality, not just the two ids that names_input looks at.
bool cites(const contracts::Evidence& evidence, const contracts::Ref& origin) {
  return std::ranges::find(evidence.origins, origin) != evidence.origins.end();
}

}  // namespace

// A value outside the enumeration gives an empty text instead of an error. The same holds for the
// ExportLimit overload.
std::string_view to_text(DocumentCheck check) noexcept {
  switch (check) {
    case DocumentCheck::RunId: return "run-id";
    case DocumentCheck::EntryRoot: return "entry-root";
    case DocumentCheck::OriginInput: return "origin-input";
    case DocumentCheck::DuplicateEntryId: return "duplicate-entry-id";
    case DocumentCheck::ProjectedEntryMissing: return "projected-entry-missing";
    case DocumentCheck::ProjectedEntryMismatch: return "projected-entry-mismatch";
    case DocumentCheck::RowAllocationLink: return "row-allocation-link";
    case DocumentCheck::LeftEntryMissing: return "left-entry-missing";
    case DocumentCheck::RightEntryMissing: return "right-entry-missing";
    case DocumentCheck::EvidenceEntryOrigins: return "evidence-entry-origins";
  }
  return "";
}

std::string_view to_text(ExportLimit limit) noexcept {
  switch (limit) {
    case ExportLimit::XlsxCell: return "xlsx-cell";
    case ExportLimit::XlsxWorksheetRows: return "xlsx-worksheet-rows";
    case ExportLimit::ExportFile: return "export-file";
  }
  return "";
}

// The factories from here on set the kind and, where there is one, the single detail that belongs
// to it. The other details keep their defaults, so read the kind before any of them.
ExportError ExportError::contract_error(contracts::ContractError code) {
  ExportError e;
  e.kind = ExportErrorKind::Contract;
  e.contract = code;
  return e;
}

ExportError ExportError::io_error(IoError error) {
  ExportError e;
  e.kind = ExportErrorKind::Io;
  e.io = std::move(error);
  return e;
}

ExportError ExportError::incomplete_projection() {
  ExportError e;
  e.kind = ExportErrorKind::IncompleteProjection;
  return e;
}

ExportError ExportError::invalid_document(DocumentCheck check) {
  ExportError e;
  e.kind = ExportErrorKind::InvalidDocument;
  e.check = check;
  return e;
}

ExportError ExportError::invalid_xml_character() {
  ExportError e;
  e.kind = ExportErrorKind::InvalidXmlCharacter;
  return e;
}

ExportError ExportError::limit_reached(ExportLimit limit) {
  ExportError e;
  e.kind = ExportErrorKind::Limit;
  e.limit = limit;
  return e;
}

ExportError ExportError::serialization() {
  ExportError e;
  e.kind = ExportErrorKind::Serialization;
  return e;
}

// Later steps lean on earlier ones: conversion to JSON runs only on a manifest and entries of
// bounded size, and the row checks of step 8 need the id map that step 7 fills. A new check
// belongs after the step whose result it uses.
ExportStatus check_result_document(const ExportDocument& document) {
  const contracts::RunManifest& manifest = document.manifest;
  const contracts::LocalReadProjection& projection = document.projection;

  // 1. Sizes, before any conversion.
  if (!manifest_within_bounds(manifest)) return too_long();
  // This is a pass of its own, so one oversized entry at the end of the list is found before any
  // entry is converted.
  for (const contracts::Entry& entry : document.entries) {
    if (!entry_within_bounds(entry)) return too_long();
  }

  // 2. The manifest under every contract rule, through its JSON form. The value builders cannot
  // fail, so no record of this check ever gives `Serialization`.
  if (auto checked = contracts::parse_run_manifest(contracts::manifest_to_json_value(manifest)); !checked) {
    return std::unexpected(ExportError::contract_error(checked.error()));
  }

  // 3. A complete projection of a bounded size.
  if (projection.next_cursor || projection.rows.size() > kMaxExportRows) {
    // Too many rows are reported the same way as a remaining cursor. Exactly kMaxExportRows rows
    // still pass.
    return std::unexpected(ExportError::incomplete_projection());
  }
  // Measured before step 5 compares it, so an overlong id is reported as a contract error and not
  // as a run mismatch.
  if (projection.run_id.size() > kMaxIdBytes) return too_long();

  // 4. Every row under the rules of a result page.
  for (const contracts::LocalReadRow& row : projection.rows) {
    if (auto checked = contracts::check_local_read_row(contracts::local_read_row_to_json_value(row)); !checked) {
      return std::unexpected(ExportError::contract_error(checked.error()));
    }
  }

  // 5. One run. Checked before the entries: a projection of another run makes every later
  // finding meaningless.
  if (projection.run_id != manifest.run_id) return refuse(DocumentCheck::RunId);

  // 6. The inputs and the entries by id, sized up front.
  InputSet inputs;
  inputs.reserve(manifest.input_digests.size());
  // The keys are views into the manifest's own strings. A repeated pair would simply collapse into
  // one.
  for (const contracts::InputDigest& digest : manifest.input_digests) inputs.emplace(digest.source_id, digest.file_id);
  // Maps an id to the entry's place in the document, so step 8 finds an entry without scanning the
  // list for every row and allocation.
  std::unordered_map<std::string_view, const contracts::Entry*> entries_by_id;
  entries_by_id.reserve(document.entries.size());

  // 7. Entries.
  for (const contracts::Entry& entry : document.entries) {
    if (auto checked = contracts::parse_entry(contracts::entry_to_json_value(entry)); !checked) {
      return std::unexpected(ExportError::contract_error(checked.error()));
    }
    if (entry.root != manifest.root) return refuse(DocumentCheck::EntryRoot);
    // An entry may come only from a file that the manifest lists, and the loop below asks the same
    // of each of its components.
    if (!names_input(inputs, entry.origin)) return refuse(DocumentCheck::OriginInput);
    for (const contracts::EntryComponent& component : entry.components) {
      if (!names_input(inputs, component.origin)) return refuse(DocumentCheck::OriginInput);
    }
    // emplace does not replace an existing key: second is false when an earlier entry already has
    // this id, and the document is refused.
    if (!entries_by_id.emplace(entry.id, &entry).second) return refuse(DocumentCheck::DuplicateEntryId);
  }

  // 8. Rows against the entries.
  for (const contracts::LocalReadRow& row : projection.rows) {
    const auto found = entries_by_id.find(row.entry.id);
    if (found == entries_by_id.end()) return refuse(DocumentCheck::ProjectedEntryMissing);
    // A row carries its own copy of the entry. The two must be equal under Entry's comparison, or
    // the export would show two versions of one entry.
    if (!(row.entry == *found->second)) return refuse(DocumentCheck::ProjectedEntryMismatch);
    for (const contracts::Allocation& allocation : row.allocations) {
      // The row's entry may stand on either side: a row for A accepts the allocations A-B and B-A,
      // but not B-C.
      if (allocation.left_id != row.entry.id && allocation.right_id != row.entry.id) {
        return refuse(DocumentCheck::RowAllocationLink);
      }
      // The partner is looked up among the entries, not the rows, so it needs no row of its own.
      const auto left = entries_by_id.find(allocation.left_id);
      if (left == entries_by_id.end()) return refuse(DocumentCheck::LeftEntryMissing);
      const auto right = entries_by_id.find(allocation.right_id);
      if (right == entries_by_id.end()) return refuse(DocumentCheck::RightEntryMissing);
      for (const contracts::Ref& origin : allocation.evidence.origins) {
        if (!names_input(inputs, origin)) return refuse(DocumentCheck::OriginInput);
      }
      // The evidence must cite the origins of both entries. It may cite further origins too, as
      // long as the loop above found their files among the inputs.
      if (!cites(allocation.evidence, left->second->origin) || !cites(allocation.evidence, right->second->origin)) {
        return refuse(DocumentCheck::EvidenceEntryOrigins);
      }
    }
  }
  return {};
}

}  // namespace ledgrove::engine
