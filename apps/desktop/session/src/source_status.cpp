/*
 * Runs a trial import of a source and turns its result into the status sent to the user interface.
 * test_import yields one of three things: a contract error, an engine fault or an import outcome,
 * and status_from_outcome gives each its own form. Both error forms go through
 * error_source_status. The remaining functions derive stable texts: a cache key from the mapping
 * request and a file id from a content hash. Nothing here keeps state between calls apart from the
 * constant default import function.
 */
#include "ledgrove/desktop/session/source_status.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/import/codes.hpp"

namespace ledgrove::desktop::session {
namespace {

constexpr char kFieldEnd = '\x1F';

// Caps the count instead of letting the cast wrap: 4294967296 entries are reported as 4294967295,
// not as 0.
std::uint32_t saturating_count(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

std::string_view status_of(engine::ImportSeverity severity) {
  switch (severity) {
    case engine::ImportSeverity::Ok: return wire::kStatusReady;
    case engine::ImportSeverity::Adjustable: return wire::kStatusAdjust;
    case engine::ImportSeverity::Unsupported: return wire::kStatusUnsupported;
    case engine::ImportSeverity::Unreadable: break;
  }
  // Unreadable files end here, as does a severity value outside the enumeration.
  return wire::kStatusError;
}

// The length in front keeps neighbouring fields distinct even if a text contains the end
// character. "abc" is written as "3:abc" and the end character.
void field(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += kFieldEnd;
}

void optional_field(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    field(out, *text);
  } else {
    // A missing text leaves just the end character, while an empty one is written as "0:" before
    // it, so the two give different keys.
    out += kFieldEnd;
  }
}

engine::ImportResult call_import(const ImportFunction& import, std::string_view bytes, std::string_view format,
                                 const engine::SourceMapping& mapping, const engine::ImportSourceContext& source,
                                 const engine::ImportContext& context, bool& faulted) {
  try {
    return import(bytes, format, mapping, source, context);
  } catch (...) {
    // Any escape from the engine (an allocation failure, a broken invariant) is one answer; the
    // fault itself tells the user nothing they can act on.
    faulted = true;
    // This error is only there to have something to return. The caller must test faulted first, or
    // an engine fault would be reported as a contract error.
    return std::unexpected(contracts::ContractError::InvalidContract);
  }
}

}  // namespace

// The function object is static, so the returned reference stays valid after the call.
const ImportFunction& engine_import() {
  static const ImportFunction kImport = [](std::string_view bytes, std::string_view format,
                                           const engine::SourceMapping& mapping,
                                           const engine::ImportSourceContext& source,
                                           const engine::ImportContext& context) {
    return engine::import_file(bytes, format, mapping, source, context);
  };
  return kImport;
}

// Imports once, and a second time only in Rediscover mode when the layout changed, the result is
// adjustable and a fingerprint was detected. In the other modes the LayoutChanged outcome goes
// back to the caller as it is.
TestImportOutcome test_import(std::string_view bytes, std::string_view format, const engine::SourceMapping& mapping,
                              const engine::ImportSourceContext& source, const engine::ImportContext& context,
                              MappingSourceKind mode, const ImportFunction& import) {
  bool faulted = false;
  engine::ImportResult first = call_import(import, bytes, format, mapping, source, context, faulted);
  if (faulted) return EngineFault{};
  if (!first) return first.error();
  if (mode == MappingSourceKind::Rediscover && first->code == engine::ImportCode::LayoutChanged &&
      first->severity == engine::ImportSeverity::Adjustable && first->detected_fingerprint) {
    // The detected fingerprint goes into a copy, so the caller's mapping keeps its own. The second
    // result is final, even if it reports a changed layout again, which bounds the work to two
    // imports.
    engine::SourceMapping rediscovered = mapping;
    rediscovered.layout_fingerprint = *first->detected_fingerprint;
    engine::ImportResult second = call_import(import, bytes, format, rediscovered, source, context, faulted);
    if (faulted) return EngineFault{};
    if (!second) return second.error();
    return std::move(*second);
  }
  return std::move(*first);
}

// The entry count, bank and fingerprint are left at their defaults, as an error status has no
// import outcome to take them from.
wire::SourceStatus error_source_status(const wire::SourceMappingRequest& request, std::string_view display_name,
                                       std::string_view format, std::optional<contracts::SourceRole> role,
                                       std::string_view code, std::vector<wire::SourceDiagnostic> diagnostics) {
  wire::SourceStatus status;
  status.handle_id = request.handle_id;
  status.display_name = std::string(display_name);
  status.detected_format = std::string(format);
  status.status = std::string(wire::kStatusError);
  status.code = std::string(code);
  if (role) status.source_roles.push_back(*role);
  status.diagnostics = std::move(diagnostics);
  return status;
}

wire::SourceStatus status_from_outcome(const wire::SourceMappingRequest& request, std::string_view display_name,
                                       std::string_view format, std::optional<contracts::SourceRole> role,
                                       const TestImportOutcome& outcome) {
  if (const auto* refused = std::get_if<contracts::ContractError>(&outcome)) {
    // The general code goes into the status and the exact contract error into its single
    // diagnostic, without a position.
    return error_source_status(request, display_name, format, role, "PREFLIGHT_FAILED",
                               {wire::SourceDiagnostic{.code = std::string(contracts::to_text(*refused)),
                                                       .row = std::nullopt,
                                                       .sheet = std::nullopt,
                                                       .column = std::nullopt}});
  }
  if (std::holds_alternative<EngineFault>(outcome)) {
    return error_source_status(request, display_name, format, role, "IMPORT_PARSER_PANIC");
  }
  // Both other alternatives have returned by now, so the get cannot throw. A further alternative
  // in the variant would need its own branch above.
  const auto& imported = std::get<engine::ImportOutcome>(outcome);
  wire::SourceStatus status;
  status.handle_id = request.handle_id;
  status.display_name = std::string(display_name);
  status.detected_format = std::string(format);
  status.status = std::string(status_of(imported.severity));
  if (imported.code) status.code = std::string(engine::to_text(*imported.code));
  status.source_roles = imported.source_roles;
  status.entry_count = saturating_count(imported.entries.size());
  status.diagnostics = summarize_diagnostics(imported.diagnostics);
  if (imported.detected_bank) {
    status.detected_bank = wire::DetectedBankIdentity{.bank_id = imported.detected_bank->bank_id,
                                                      .branch_id = imported.detected_bank->branch_id,
                                                      .account_id = imported.detected_bank->account_id};
  }
  status.detected_fingerprint = imported.detected_fingerprint;
  return status;
}

// Drops repeated diagnostics, then limits the rest to kMaxReportedDiagnostics so that one frequent
// code does not crowd out the others. Up to the limit, the order of first appearance is kept.
std::vector<wire::SourceDiagnostic> summarize_diagnostics(std::span<const engine::ImportDiagnostic> diagnostics) {
  std::vector<wire::SourceDiagnostic> kept;
  for (const auto& diagnostic : diagnostics) {
    wire::SourceDiagnostic converted{.code = std::string(engine::to_text(diagnostic.code)),
                                     .row = diagnostic.origin.row,
                                     .sheet = diagnostic.origin.sheet,
                                     .column = diagnostic.column};
    if (std::find(kept.begin(), kept.end(), converted) == kept.end()) kept.push_back(std::move(converted));
  }
  if (kept.size() <= kMaxReportedDiagnostics) return kept;

  // Groups by code in order of first appearance, then one of each group per pass.
  std::vector<std::vector<std::size_t>> groups;
  // The keys are views into the code strings of kept, so kept must not grow or change while this
  // map is in use.
  std::map<std::string_view, std::size_t> group_of;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The next free group number is offered for each code. It is stored only for a new code, and
    // then the group added below gets exactly that index.
    const auto [it, added] = group_of.emplace(kept[i].code, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<wire::SourceDiagnostic> chosen;
  chosen.reserve(kMaxReportedDiagnostics);
  // The loop ends because kept holds more entries than the limit. With a limit of 4 and codes A,
  // A, A, B, A, the first pass takes the first A and B, and the next two passes one A each.
  for (std::size_t pass = 0; chosen.size() < kMaxReportedDiagnostics; ++pass) {
    for (const auto& group : groups) {
      if (pass < group.size()) {
        chosen.push_back(kept[group[pass]]);
        if (chosen.size() == kMaxReportedDiagnostics) break;
      }
    }
  }
  return chosen;
}

// Covers the root, the mapping fields and the format, but neither the handle id nor the file's
// bytes. Field order is part of the key, so a new request field that affects the import has to be
// added here too.
std::string source_cache_key(const wire::SourceMappingRequest& request, std::string_view root, std::string_view format) {
  std::string bytes;
  field(bytes, root);
  field(bytes, request.role);
  field(bytes, request.source_id);
  field(bytes, request.establishment);
  field(bytes, request.account_id);
  optional_field(bytes, request.date_column);
  optional_field(bytes, request.money_column);
  optional_field(bytes, request.reference_column);
  optional_field(bytes, request.sheet);
  optional_field(bytes, request.encoding);
  optional_field(bytes, request.separator);
  optional_field(bytes, request.date_format);
  optional_field(bytes, request.money_format);
  optional_field(bytes, request.fee_column);
  optional_field(bytes, request.description_column);
  if (request.bank) {
    field(bytes, request.bank->bank_id);
    field(bytes, request.bank->branch_id);
    field(bytes, request.bank->account_id);
  } else {
    // Three end characters take the place of the three bank fields, so a missing bank differs from
    // one with empty parts.
    bytes.append(3, kFieldEnd);
  }
  if (!request.mapping_source) {
    // A request without a mapping source gets the same key as one whose mode text is "default".
    field(bytes, "default");
  } else if (const auto* mode = std::get_if<wire::MappingSourceMode>(&*request.mapping_source)) {
    field(bytes, mode->text);
  } else {
    field(bytes, "confirmed:" + std::get<wire::MappingSourceConfirmed>(*request.mapping_source).confirmed_fingerprint);
  }
  field(bytes, format);
  return contracts::sha256_hex(bytes);
}

// Files with equal content get equal ids. A hash text shorter than kFileIdDigits is taken whole.
std::string file_id_of(std::string_view sha256_hex) {
  std::string id(kFileIdPrefix);
  id += sha256_hex.substr(0, kFileIdDigits);
  return id;
}

}  // namespace ledgrove::desktop::session
