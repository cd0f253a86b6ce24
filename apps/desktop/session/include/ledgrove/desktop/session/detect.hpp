#pragma once
// Source detection: one mapping request and its picked file become a format, an engine mapping,
// the import identity and, through a test import, the source's status. A clean source is kept in
// the desktop state's preflight cache for run preparation.
//
// Format detection, from the display name and at most the first 512 bytes:
//   extension (text after the last "." that is not the name's first byte, valid UTF-8, compared
//   with ASCII letters folded): "xlsx"/"xlsm" xlsx, "xls" xls, "csv" csv, "ofx" ofx-xml when the
//   content starts with "<?xml" after blanks, else ofx-sgml;
//   any other extension or none: content sniffing over the window (the first 512 bytes, after a
//   UTF-8 byte-order mark when there is one), after blank bytes (09 0A 0C 0D 20; not 0B):
//   "OFXHEADER:" (exact case) ofx-sgml; "<?xml" with "<ofx" (any case) anywhere in the window
//   ofx-xml; anything else unknown. CSV is recognised only by its extension.

#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/session/codes.hpp"
#include "ledgrove/desktop/session/source_status.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::desktop::session {

inline constexpr std::string_view kFormatOfxSgml = "ofx-sgml";
inline constexpr std::string_view kFormatOfxXml = "ofx-xml";
inline constexpr std::string_view kFormatCsv = "csv";
inline constexpr std::string_view kFormatXlsx = "xlsx";
inline constexpr std::string_view kFormatXls = "xls";
inline constexpr std::string_view kFormatUnknown = "unknown";

inline constexpr std::size_t kSniffWindowBytes = 512;

// "erp", "sales", "settlement", "bank" exactly; anything else has no role.
[[nodiscard]] std::optional<contracts::SourceRole> role_index(std::string_view role) noexcept;

// One of the six format texts above.
[[nodiscard]] std::string_view detect_format(std::string_view display_name, std::string_view bytes) noexcept;

// Absent: ","; otherwise exactly one byte of at most 0x7F.
[[nodiscard]] std::expected<char, SessionCode> parse_separator(const std::optional<std::string>& text);
// Absent or "dmy-slash": day/month/year; "iso": ISO dates.
[[nodiscard]] std::expected<engine::DateFormat, SessionCode> parse_date_format(const std::optional<std::string>& text);
// Absent or "brl": "1.234,56"; "decimal-point": "1234.56"; "integer-cents": "123456".
[[nodiscard]] std::expected<engine::MoneyFormat, SessionCode> parse_money_format(
    const std::optional<std::string>& text);

struct SourcePlan {
  engine::SourceMapping mapping;
  MappingSourceKind mode = MappingSourceKind::Default;
};

// The request checked against the format, the engine mapping built from it and the mapping
// source applied; INVALID_MAPPING_REQUEST for any refusal. `format` is not "unknown".
[[nodiscard]] std::expected<SourcePlan, SessionCode> plan_source(const wire::SourceMappingRequest& request,
                                                                 std::string_view format, contracts::SourceRole role);

// A status and the role index beside it (absent when the role text names no role), and for a
// "ready" source the entry the detection cached. A caller that goes on with the source takes
// that entry rather than reading the cache again: another detection of the same handle removes
// the cache's entry when it starts, and the cache holds none until it inserts its own.
struct DetectedSource {
  wire::SourceStatus status;
  std::optional<contracts::SourceRole> role;
  std::optional<CachedSource> cached = std::nullopt;
};

// Whether a "ready" detection also answers the entry it cached (a copy of the whole import): only
// a caller that goes on with the source asks for it.
enum class CachedEntry : bool { Left, Answered };

// Removes the handle's cache entry first, then opens, detects, plans and test-imports the file;
// a clean import ("ready") is cached under the handle, and answered in `cached` when asked. Every
// problem of the source is inside the status; the only error is PREFLIGHT_CACHE_UNAVAILABLE.
// Blocks: call it on the blocking pool.
[[nodiscard]] SessionResult<DetectedSource> detect_source(DesktopState& state, std::string_view root,
                                                          const wire::SourceMappingRequest& request,
                                                          const ImportFunction& import = engine_import(),
                                                          CachedEntry entry = CachedEntry::Left);

}  // namespace ledgrove::desktop::session
