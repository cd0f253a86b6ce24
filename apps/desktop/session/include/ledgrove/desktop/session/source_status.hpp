#pragma once
// The second half of examining one source: the test import of the whole file, its outcome as
// the source's SourceStatus, and the key that binds a cached clean import to its request.
//
// The test import never lets an engine fault out: whatever the import throws becomes an
// EngineFault, reported as IMPORT_PARSER_PANIC, and the payload is dropped.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::desktop::session {

inline constexpr std::size_t kMaxReportedDiagnostics = 16;
inline constexpr std::string_view kFileIdPrefix = "file-";
inline constexpr std::size_t kFileIdDigits = 16;

// How the expected layout fingerprint of a mapping is chosen.
enum class MappingSourceKind : std::uint8_t { Default = 0, Rediscover = 1, Confirmed = 2 };

// The engine's import as the session calls it; tests put a failing one here.
using ImportFunction =
    std::function<engine::ImportResult(std::string_view bytes, std::string_view format, const engine::SourceMapping&,
                                       const engine::ImportSourceContext&, const engine::ImportContext&)>;
// engine::import_file.
[[nodiscard]] const ImportFunction& engine_import();

// The import threw; what it threw is not kept.
struct EngineFault {
  friend bool operator==(EngineFault, EngineFault) = default;
};
using TestImportOutcome = std::variant<engine::ImportOutcome, contracts::ContractError, EngineFault>;

// One import of the whole file; in rediscover mode an outcome of LAYOUT_CHANGED (severity 1)
// that carries a detected fingerprint is imported once more with that fingerprint expected, and
// the second outcome is the answer.
[[nodiscard]] TestImportOutcome test_import(std::string_view bytes, std::string_view format,
                                            const engine::SourceMapping& mapping,
                                            const engine::ImportSourceContext& source,
                                            const engine::ImportContext& context, MappingSourceKind mode,
                                            const ImportFunction& import = engine_import());

// Status "error" with `code`, the role alone as sourceRoles (none without a role), no entries,
// no bank, no fingerprint.
[[nodiscard]] wire::SourceStatus error_source_status(const wire::SourceMappingRequest& request,
                                                     std::string_view display_name, std::string_view format,
                                                     std::optional<contracts::SourceRole> role, std::string_view code,
                                                     std::vector<wire::SourceDiagnostic> diagnostics = {});

// The status of an imported source: a contract refusal is PREFLIGHT_FAILED with the contract code
// as its one diagnostic, an engine fault IMPORT_PARSER_PANIC, an outcome its severity's status.
[[nodiscard]] wire::SourceStatus status_from_outcome(const wire::SourceMappingRequest& request,
                                                     std::string_view display_name, std::string_view format,
                                                     std::optional<contracts::SourceRole> role,
                                                     const TestImportOutcome& outcome);

// At most 16 distinct diagnostics; past 16, each code's first occurrence comes before any code's
// second, codes in order of first appearance.
[[nodiscard]] std::vector<wire::SourceDiagnostic> summarize_diagnostics(
    std::span<const engine::ImportDiagnostic> diagnostics);

// 64 lowercase hexadecimal digits binding a cached import to the root, every member of the
// request but its handle, and the detected format. Each field is written as its byte length in
// decimal, ":", its bytes, then 0x1F; an absent field as nothing before its 0x1F. The length
// prefix keeps the key injective: no choice of texts (":" or 0x1F inside a bank identity or a
// column name included) gives two different requests one key, except an absent mapping source
// and the text "default", which mean the same and are written alike.
[[nodiscard]] std::string source_cache_key(const wire::SourceMappingRequest& request, std::string_view root,
                                           std::string_view format);

// "file-" and the first 16 digits of a file's SHA-256 in hexadecimal.
[[nodiscard]] std::string file_id_of(std::string_view sha256_hex);

}  // namespace ledgrove::desktop::session
