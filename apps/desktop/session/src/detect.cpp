/*
 * Turns one mapping request into a source status and, when the import succeeds, a cache entry.
 * detect_source drives the path: it drops the old entry, resolves the role, opens the input, picks
 * the format from the name or else the content, has plan_source build the mapping, and runs the
 * test import. Faults of the source itself travel as a status inside a successful result, while a
 * failed cache call is returned as an error. The helpers' codes do not reach the caller one by
 * one: any refused plan becomes an invalid mapping request.
 */
#include "ledgrove/desktop/session/detect.hpp"

#include <algorithm>
#include <utility>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/engine/import/codes.hpp"

namespace ledgrove::desktop::session {
namespace {

using contracts::SourceRole;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kOfxSgmlHeader = "OFXHEADER:";
constexpr std::string_view kXmlDeclaration = "<?xml";
constexpr std::string_view kFingerprintPrefix = "sha256:";
constexpr std::size_t kFingerprintDigits = 64;

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is folded, so lower must already be lower case. The size test comes first because
// std::equal is given no end for the second range.
bool equals_folded(std::string_view text, std::string_view lower) noexcept {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

// A narrower set than is_blank_text uses: the vertical tab does not count as blank here.
bool is_blank_byte(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<std::string_view> extension_of(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  // A name that merely starts with its only dot, such as ".csv", has no extension and is judged by
  // content. "report." yields an empty extension, which matches no known one and ends up there
  // too.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!contracts::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

// The sniffing window, and the part of it after the leading blank bytes.
struct Window {
  std::string_view whole;
  std::string_view rest;
};

// Clips to the sniffing window first and then drops a byte order mark, so the mark uses up three
// bytes of the window. For a mark followed by "\r\n<?xml", whole starts at "\r\n" and rest at
// "<?xml". Both views borrow from bytes.
Window window_of(std::string_view bytes) noexcept {
  std::string_view whole = bytes.substr(0, kSniffWindowBytes);
  if (bytes.size() >= kByteOrderMark.size() && bytes.starts_with(kByteOrderMark)) whole.remove_prefix(kByteOrderMark.size());
  std::size_t skip = 0;
  while (skip < whole.size() && is_blank_byte(whole[skip])) ++skip;
  return Window{whole, whole.substr(skip)};
}

bool contains_ofx_tag(std::string_view window) noexcept {
  constexpr std::string_view kTag = "<ofx";
  // Adding the tag's size to i, rather than subtracting it from the window's size, keeps a window
  // under four bytes from wrapping around the unsigned arithmetic.
  for (std::size_t i = 0; i + kTag.size() <= window.size(); ++i) {
    if (equals_folded(window.substr(i, kTag.size()), kTag)) return true;
  }
  return false;
}

// Used when the name's extension settles nothing. "OFXHEADER:" must match in exact case right
// after the blanks, and an XML declaration counts only if an OFX tag, in any case, also lies
// within the window. Other XML stays unknown.
std::string_view sniff(std::string_view bytes) noexcept {
  const Window window = window_of(bytes);
  const std::string_view rest = window.rest;
  if (rest.empty()) return kFormatUnknown;
  if (rest.size() >= kOfxSgmlHeader.size() && rest.starts_with(kOfxSgmlHeader)) return kFormatOfxSgml;
  if (rest.size() < kXmlDeclaration.size()) return kFormatUnknown;
  if (rest.starts_with(kXmlDeclaration) && contains_ofx_tag(window.whole)) return kFormatOfxXml;
  return kFormatUnknown;
}

// Empty text counts as blank, so a column given as "" is refused by check_request_fits. Malformed
// UTF-8 counts as not blank, and the early return also stops a zero length from looping forever.
bool is_blank_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = contracts::decode_utf8(text, i, c);
    if (length == 0) return false;
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                       (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                       c == 0x3000;
    if (!space) return false;
    i += length;
  }
  return true;
}

bool present_and_filled(const std::optional<std::string>& text) noexcept { return text && !text->empty(); }

// True for empty text, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sets confirmed only when the result is Confirmed and leaves it untouched otherwise. An absent
// mapping source means the same as "default".
std::expected<MappingSourceKind, SessionCode> mapping_source_kind(const wire::SourceMappingRequest& request,
                                                                  std::optional<std::string>& confirmed) {
  if (!request.mapping_source) return MappingSourceKind::Default;
  if (const auto* mode = std::get_if<wire::MappingSourceMode>(&*request.mapping_source)) {
    if (mode->text == "default") return MappingSourceKind::Default;
    if (mode->text == "rediscover") return MappingSourceKind::Rediscover;
    return std::unexpected(SessionCode::InvalidMappingRequest);
  }
  const std::string& fingerprint = std::get<wire::MappingSourceConfirmed>(*request.mapping_source).confirmed_fingerprint;
  // Accepts exactly 71 characters: the 7 of "sha256:" and 64 lower-case hex digits. The length is
  // tested first, so the substr that follows stays in range. Upper-case digits are refused, not
  // folded.
  if (fingerprint.size() != kFingerprintPrefix.size() + kFingerprintDigits || !fingerprint.starts_with(kFingerprintPrefix) ||
      !is_lower_hex(std::string_view(fingerprint).substr(kFingerprintPrefix.size()))) {
    return std::unexpected(SessionCode::InvalidMappingRequest);
  }
  confirmed = fingerprint;
  return MappingSourceKind::Confirmed;
}

std::expected<engine::SourceMapping, SessionCode> csv_mapping(const wire::SourceMappingRequest& request) {
  LEDGROVE_TRY_ASSIGN(const char separator, parse_separator(request.separator));
  const std::string encoding = request.encoding.value_or("utf-8");
  LEDGROVE_TRY_ASSIGN(const engine::DateFormat date_format, parse_date_format(request.date_format));
  LEDGROVE_TRY_ASSIGN(const engine::MoneyFormat money_format, parse_money_format(request.money_format));
  // These three columns are required. Absent and empty are refused alike, which also makes the
  // dereferences below valid.
  if (!present_and_filled(request.date_column) || !present_and_filled(request.money_column) ||
      !present_and_filled(request.reference_column)) {
    return std::unexpected(SessionCode::InvalidMappingRequest);
  }
  engine::SourceMapping mapping = engine::new_csv_mapping(encoding, static_cast<unsigned char>(separator),
                                                          *request.date_column, *request.money_column,
                                                          *request.reference_column);
  // The formats and the description are written straight into the fields, so they must be set
  // before the add_mapping_column or refresh_layout_fingerprint call below, which then works on
  // the finished mapping.
  mapping.date_format = date_format;
  mapping.money_format = money_format;
  if (request.description_column) mapping.description_column = *request.description_column;
  if (request.fee_column) {
    mapping = engine::add_mapping_column(std::move(mapping), contracts::EntryComponentKind::Fee, *request.fee_column,
                                         "csv");
  } else {
    engine::refresh_layout_fingerprint(mapping, "csv");
  }
  return mapping;
}

// Expects check_request_fits to have run already: date and money formats are refused there for
// this format, so nothing here looks at them.
std::expected<engine::SourceMapping, SessionCode> xlsx_mapping(const wire::SourceMappingRequest& request) {
  if (!present_and_filled(request.sheet) || !present_and_filled(request.date_column) ||
      !present_and_filled(request.money_column) || !present_and_filled(request.reference_column)) {
    return std::unexpected(SessionCode::InvalidMappingRequest);
  }
  engine::SourceMapping mapping = engine::new_xlsx_mapping(*request.sheet, *request.date_column, *request.money_column,
                                                           *request.reference_column);
  if (request.description_column) mapping = engine::set_mapping_text(std::move(mapping), *request.description_column, "xlsx");
  if (request.fee_column) {
    mapping = engine::add_mapping_column(std::move(mapping), contracts::EntryComponentKind::Fee, *request.fee_column,
                                         "xlsx");
  }
  return mapping;
}

// The table of what each format allows, in the order the checks run.
std::expected<void, SessionCode> check_request_fits(const wire::SourceMappingRequest& request, std::string_view format,
                                                    SourceRole role) {
  const bool ofx = format == kFormatOfxXml || format == kFormatOfxSgml;
  const bool columns_allowed = format == kFormatCsv || format == kFormatXlsx;
  const auto refuse = [] { return std::unexpected(SessionCode::InvalidMappingRequest); };
  // Tests presence, not content: for OFX even an empty column name or sheet is refused.
  if (ofx && (request.date_column || request.money_column || request.reference_column || request.description_column ||
              request.sheet)) {
    return refuse();
  }
  if (format != kFormatCsv && (request.date_format || request.money_format)) return refuse();
  // A fee column needs a CSV or XLSX source, a name that is not blank and the sales role; a
  // settlement file with a fee column is refused.
  if (request.fee_column && (!columns_allowed || is_blank_text(*request.fee_column) || role != SourceRole::Sales)) {
    return refuse();
  }
  if (request.description_column && (!columns_allowed || is_blank_text(*request.description_column))) return refuse();
  return {};
}

// The bank block is optional for every role at this point, but once given, all three of its ids
// must be filled.
bool identity_filled(const wire::SourceMappingRequest& request) noexcept {
  if (request.source_id.empty() || request.establishment.empty() || request.account_id.empty()) return false;
  if (request.bank && (request.bank->bank_id.empty() || request.bank->branch_id.empty() || request.bank->account_id.empty())) {
    return false;
  }
  return true;
}

// Keeps the role, so the caller can still count it even though the file cannot be read.
wire::SourceStatus unsupported_status(const wire::SourceMappingRequest& request, std::string_view display_name,
                                      SourceRole role) {
  wire::SourceStatus status;
  status.handle_id = request.handle_id;
  status.display_name = std::string(display_name);
  status.detected_format = std::string(kFormatUnknown);
  status.status = std::string(wire::kStatusUnsupported);
  status.code = std::string(to_text(SessionCode::UnsupportedFormat));
  status.source_roles = {role};
  return status;
}

}  // namespace

// Matches exactly, so "Bank" or "BANK" gives nullopt.
std::optional<SourceRole> role_index(std::string_view role) noexcept {
  if (role == "erp") return SourceRole::Erp;
  if (role == "sales") return SourceRole::Sales;
  if (role == "settlement") return SourceRole::Settlement;
  if (role == "bank") return SourceRole::Bank;
  return std::nullopt;
}

// A known extension wins over the content: "data.csv" is CSV even if it holds XML. For ".ofx" the
// content only chooses between the two variants, and anything that does not open with an XML
// declaration, an empty file included, is taken as SGML.
std::string_view detect_format(std::string_view display_name, std::string_view bytes) noexcept {
  if (const auto extension = extension_of(display_name)) {
    if (equals_folded(*extension, "xlsx") || equals_folded(*extension, "xlsm")) return kFormatXlsx;
    if (equals_folded(*extension, "xls")) return kFormatXls;
    if (equals_folded(*extension, "csv")) return kFormatCsv;
    if (equals_folded(*extension, "ofx")) {
      const std::string_view rest = window_of(bytes).rest;
      return rest.starts_with(kXmlDeclaration) ? kFormatOfxXml : kFormatOfxSgml;
    }
  }
  return sniff(bytes);
}

std::expected<char, SessionCode> parse_separator(const std::optional<std::string>& text) {
  if (!text) return ',';
  // One byte, not one character: "" and ";;" are refused, and so is any non-ASCII separator, since
  // it takes at least two bytes in UTF-8. A tab passes.
  if (text->size() != 1 || static_cast<unsigned char>((*text)[0]) > 0x7F) {
    return std::unexpected(SessionCode::InvalidMappingRequest);
  }
  return (*text)[0];
}

std::expected<engine::DateFormat, SessionCode> parse_date_format(const std::optional<std::string>& text) {
  if (!text || *text == "dmy-slash") return engine::DateFormat::DmySlash;
  if (*text == "iso") return engine::DateFormat::IsoDate;
  return std::unexpected(SessionCode::InvalidMappingRequest);
}

std::expected<engine::MoneyFormat, SessionCode> parse_money_format(const std::optional<std::string>& text) {
  // An absent format means "brl". The names are compared exactly, and an unknown one is refused
  // rather than replaced by this default.
  if (!text || *text == "brl") return engine::MoneyFormat{U',', U'.', false, 2};
  if (*text == "decimal-point") return engine::MoneyFormat{U'.', std::nullopt, false, 2};
  if (*text == "integer-cents") return engine::MoneyFormat{U'.', std::nullopt, false, 0};
  return std::unexpected(SessionCode::InvalidMappingRequest);
}

std::expected<SourcePlan, SessionCode> plan_source(const wire::SourceMappingRequest& request, std::string_view format,
                                                   SourceRole role) {
  // Runs before a mapping is built, because the builders do not repeat these checks on format,
  // role and blank names.
  LEDGROVE_TRY(check_request_fits(request, format, role));
  SourcePlan plan;
  if (format == kFormatCsv) {
    LEDGROVE_TRY_ASSIGN(plan.mapping, csv_mapping(request));
  } else if (format == kFormatXlsx) {
    LEDGROVE_TRY_ASSIGN(plan.mapping, xlsx_mapping(request));
  } else {
    plan.mapping = engine::new_ofx_mapping();
  }
  std::optional<std::string> confirmed;
  LEDGROVE_TRY_ASSIGN(plan.mode, mapping_source_kind(request, confirmed));
  // A confirmed fingerprint replaces the one the builder left in the mapping, so this has to
  // follow the building.
  if (confirmed) plan.mapping.layout_fingerprint = std::move(*confirmed);
  return plan;
}

// Returns the role whenever it is recognised, even if the source fails later. The outcome itself
// is added to the answer only when entry is not Left and the import was Ok.
SessionResult<DetectedSource> detect_source(DesktopState& state, std::string_view root,
                                            const wire::SourceMappingRequest& request, const ImportFunction& import,
                                            CachedEntry entry) {
  // Comes first so that every early return below leaves no entry from an earlier detection under
  // this handle.
  LEDGROVE_TRY(state.remove_cached_preflight_source(request.handle_id));

  const std::optional<SourceRole> role = role_index(request.role);
  if (!role) {
    return DetectedSource{error_source_status(request, "", kFormatUnknown, std::nullopt,
                                              to_text(SessionCode::InvalidMappingRequest)),
                          std::nullopt};
  }
  auto opened = state.open_input(request.handle_id);
  if (!opened) {
    return DetectedSource{error_source_status(request, "", kFormatUnknown, role, to_text(opened.error())), role};
  }
  // name and bytes refer into opened, which must stay alive until the import and the status are
  // done.
  const std::string& name = opened->display_name;
  const std::string_view bytes = opened->bytes;

  const std::string_view format = detect_format(name, bytes);
  if (format == kFormatUnknown) return DetectedSource{unsupported_status(request, name, *role), role};

  const auto refused = [&] {
    return DetectedSource{error_source_status(request, name, format, role, to_text(SessionCode::InvalidMappingRequest)),
                          role};
  };
  // The plan is checked before hashing, so a request refused here does not cost a digest of the
  // whole file.
  auto plan = plan_source(request, format, *role);
  if (!plan) return refused();
  const std::string digest = contracts::sha256_hex(bytes);
  if (!identity_filled(request)) return refused();

  // The file id comes from the content's digest, so it does not depend on the file's name.
  engine::ImportSourceContext source{
      .source_id = request.source_id,
      .file_id = file_id_of(digest),
      .root = std::string(root),
      .establishment = request.establishment,
      .account_id = request.account_id,
      .bank_account = std::nullopt,
      .role = *role,
  };
  if (request.bank) {
    source.bank_account = engine::ConfirmedBankAccount{.currency = "BRL",
                                                       .bank_id = request.bank->bank_id,
                                                       .branch_id = request.bank->branch_id,
                                                       .account_id = request.bank->account_id};
  }
  // A token of its own that nothing sets, and the engine's default limits 30 s from now.
  const engine::ImportContext context = engine::default_import_context();

  TestImportOutcome outcome = test_import(bytes, format, plan->mapping, source, context, plan->mode, import);
  // Must precede the move of the outcome into the cache entry below, or the status would be built
  // from a moved-from value.
  wire::SourceStatus status = status_from_outcome(request, name, format, role, outcome);

  auto* imported = std::get_if<engine::ImportOutcome>(&outcome);
  // Only severity Ok is cached. With any other result the handle keeps no entry, since the old one
  // was removed at the start.
  if (imported != nullptr && imported->severity == engine::ImportSeverity::Ok) {
    CachedSource cached{.detected_format = std::string(format),
                        .display_name = name,
                        .outcome = std::move(*imported),
                        .source_cache_key = source_cache_key(request, root, format)};
    if (entry == CachedEntry::Left) {
      LEDGROVE_TRY(state.cache_preflight_source(request.handle_id, std::move(cached)));
      return DetectedSource{std::move(status), role};
    }
    // Passed without a move because the same entry is also returned, which spares the caller a
    // second read of the cache.
    LEDGROVE_TRY(state.cache_preflight_source(request.handle_id, cached));
    return DetectedSource{std::move(status), role, std::move(cached)};
  }
  return DetectedSource{std::move(status), role};
}

}  // namespace ledgrove::desktop::session
