#include "ledgrove/contracts/shapes.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/record_read.hpp"
#include "ledgrove/contracts/rules.hpp"

// Every check walks the value tree once, looks members up by name and copies nothing. The order
// of the steps is part of the contract: when a value breaks several rules, the first step that
// fails decides the code (an unknown member name always wins over a missing or invalid one).

namespace ledgrove::contracts {
namespace {

// Record limits, each tested before the elements it covers are looked at.
constexpr std::size_t kMaxEntryComponents = 64;
constexpr std::size_t kMaxSheetBytes = 128;
constexpr std::size_t kMaxEntryTextBytes = 512;  // reference and description
constexpr std::size_t kMinInputDigests = 1;
constexpr std::size_t kMaxInputDigests = 1024;
constexpr std::size_t kMinEvidenceOrigins = 2;
constexpr std::size_t kMaxEvidenceOrigins = 64;
constexpr std::size_t kMinReasonCodes = 1;
constexpr std::size_t kMaxReasonCodes = 3;
constexpr std::size_t kMaxResultAllocations = 1'000'000;
constexpr std::size_t kMaxPendingIds = 200'000;
constexpr std::size_t kMaxResiduals = 200'000;
constexpr std::size_t kMaxPageRows = 500;
constexpr std::size_t kMaxRowAllocations = 1024;
constexpr std::size_t kMaxPageAllocations = 10'000;
constexpr std::uint64_t kMaxRow = 0xFFFF'FFFFULL;

// "sha256:" and 64 lower-case hexadecimal digits.
constexpr std::string_view kVersionPrefix = "sha256:";
constexpr std::size_t kVersionBytes = 71;

constexpr std::uint64_t kManifestVersion = 1;

// The row handed to check_local_read_row travels inside a page of this run.
constexpr std::string_view kValidationRunId = "validation-run";

// Member names of each record. The backing arrays live as long as the lists (static storage).
using Names = std::initializer_list<std::string_view>;
const Names kRefNames = {"sourceId", "fileId", "sheet", "row"};
const Names kEntryNames = {"id",    "role",      "root",        "establishment", "accountId", "date",
                           "cents", "reference", "description", "origin",        "components"};
const Names kComponentNames = {"kind", "cents", "origin"};
const Names kManifestNames = {"version",      "runId",          "root",        "window",
                              "inputDigests", "mappingVersion", "ruleVersion", "engineVersion"};
const Names kWindowNames = {"from", "to"};
const Names kDigestNames = {"sourceId", "fileId", "sha256"};
const Names kEvidenceNames = {"ruleId", "origins", "reasonCodes"};
const Names kAllocationNames = {"stage", "leftId", "rightId", "cents", "evidence"};
const Names kResultNames = {"runId", "allocations", "pendingIds", "residuals", "revision"};
const Names kProjectionNames = {"runId", "rows", "nextCursor"};
const Names kRowNames = {"entry", "allocations", "residualCents", "state", "revision"};

std::unexpected<ContractError> fail(ContractError code) { return std::unexpected(code); }
std::unexpected<ContractError> invalid() { return fail(ContractError::InvalidContract); }

// Only called for names that check_object_keys has already found.
const json::Value& present(const json::Object& object, std::string_view name) { return object.find(name)->second; }

const json::Value* lookup(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

// Every member name is one of `names` (exact bytes, case-sensitive).
bool has_only_names(const json::Object& object, Names names) noexcept {
  for (const auto& member : object) {
    bool known = false;
    for (std::string_view name : names) {
      if (member.first == name) {
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool has_control_byte(std::string_view text) noexcept {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// A string of 1 to `max_bytes` bytes without a control byte; non-ASCII bytes count one each.
bool is_bounded_text(const json::Value& value, std::size_t max_bytes) noexcept {
  const std::string* text = value.if_string();
  return text != nullptr && !text->empty() && text->size() <= max_bytes && !has_control_byte(*text);
}

// An array whose length lies in [min_size, max_size]; nullptr otherwise.
const json::Array* bounded_array(const json::Value& value, std::size_t min_size, std::size_t max_size) noexcept {
  const json::Array* array = value.if_array();
  if (array == nullptr || array->size() < min_size || array->size() > max_size) return nullptr;
  return array;
}

bool is_version_text(const json::Value& value) noexcept {
  const std::string* text = value.if_string();
  if (text == nullptr || text->size() != kVersionBytes) return false;
  const std::string_view view(*text);
  return view.starts_with(kVersionPrefix) && is_sha256_hex(view.substr(kVersionPrefix.size()));
}

Status check_row_number(const json::Value& value) {
  auto row = read_safe_integer(value);
  if (!row) return fail(row.error());
  if (*row > kMaxRow) return fail(ContractError::OutOfRange);
  return {};
}

// Origin order on two Ref objects that have passed check_ref_shape: source, file, no sheet
// before any sheet, then row. Bytes compare unsigned, as std::string does.
std::strong_ordering compare_origin_objects(const json::Object& a, const json::Object& b) {
  const std::string& a_source = *present(a, "sourceId").if_string();
  const std::string& b_source = *present(b, "sourceId").if_string();
  if (auto c = a_source.compare(b_source); c != 0) return c <=> 0;
  const std::string& a_file = *present(a, "fileId").if_string();
  const std::string& b_file = *present(b, "fileId").if_string();
  if (auto c = a_file.compare(b_file); c != 0) return c <=> 0;
  const std::string* a_sheet = present(a, "sheet").if_string();
  const std::string* b_sheet = present(b, "sheet").if_string();
  if ((a_sheet != nullptr) != (b_sheet != nullptr)) {
    return a_sheet != nullptr ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a_sheet != nullptr) {
    if (auto c = a_sheet->compare(*b_sheet); c != 0) return c <=> 0;
  }
  const std::uint64_t a_row = read_safe_integer(present(a, "row")).value_or(0);
  const std::uint64_t b_row = read_safe_integer(present(b, "row")).value_or(0);
  return a_row <=> b_row;
}

Status check_component_shape(const json::Value& value) {
  auto object = check_object_keys(value, kComponentNames);
  if (!object) return fail(object.error());
  const json::Object& members = **object;
  const std::string* kind = present(members, "kind").if_string();
  if (kind == nullptr || !from_spelling<EntryComponentKind>(*kind)) return invalid();
  LEDGROVE_TRY(check_money_value(present(members, "cents")));
  return check_ref_shape(present(members, "origin"));
}

Status check_window_shape(const json::Value& value) {
  auto object = check_object_keys(value, kWindowNames);
  if (!object) return fail(object.error());
  const std::string* from = present(**object, "from").if_string();
  if (from == nullptr) return invalid();
  const std::string* to = present(**object, "to").if_string();
  if (to == nullptr) return invalid();
  LEDGROVE_TRY(parse_date(*from));
  LEDGROVE_TRY(parse_date(*to));
  // For valid dates the byte order of the texts is the calendar order. No length limit here.
  if (*to < *from) return fail(ContractError::InvalidWindow);
  return {};
}

Status check_input_digests(const json::Value& value) {
  const json::Array* digests = bounded_array(value, kMinInputDigests, kMaxInputDigests);
  if (digests == nullptr) return invalid();
  // fileId -> sha256, both pointing into the value: a file listed under several sources must
  // carry one digest.
  std::map<std::string_view, std::string_view, std::less<>> digest_of_file;
  const json::Object* previous = nullptr;
  for (const json::Value& element : *digests) {
    auto object = check_object_keys(element, kDigestNames);
    if (!object) return fail(object.error());
    const json::Object& digest = **object;
    LEDGROVE_TRY(check_identifier(present(digest, "sourceId")));
    LEDGROVE_TRY(check_identifier(present(digest, "fileId")));
    LEDGROVE_TRY(check_sha256_hex(present(digest, "sha256")));
    const std::string& source_id = *present(digest, "sourceId").if_string();
    const std::string& file_id = *present(digest, "fileId").if_string();
    const std::string& sha256 = *present(digest, "sha256").if_string();
    if (previous != nullptr) {
      const std::string& previous_source = *present(*previous, "sourceId").if_string();
      const std::string& previous_file = *present(*previous, "fileId").if_string();
      const int by_source = source_id.compare(previous_source);
      const int order = by_source != 0 ? by_source : file_id.compare(previous_file);
      if (order <= 0) return invalid();
    }
    auto [it, inserted] = digest_of_file.try_emplace(std::string_view(file_id), std::string_view(sha256));
    if (!inserted && it->second != std::string_view(sha256)) return invalid();
    previous = &digest;
  }
  return {};
}

Status check_evidence_origins(const json::Value& value) {
  const json::Array* origins = bounded_array(value, kMinEvidenceOrigins, kMaxEvidenceOrigins);
  if (origins == nullptr) return invalid();
  const json::Object* previous = nullptr;
  for (const json::Value& origin : *origins) {
    LEDGROVE_TRY(check_ref_shape(origin));
    const json::Object& current = *origin.if_object();
    // Strictly ascending, which also refuses a repeated origin.
    if (previous != nullptr && compare_origin_objects(current, *previous) != std::strong_ordering::greater) {
      return invalid();
    }
    previous = &current;
  }
  return {};
}

Status check_reason_codes(const json::Value& value) {
  const json::Array* codes = bounded_array(value, kMinReasonCodes, kMaxReasonCodes);
  if (codes == nullptr) return invalid();
  // Ordered by the bytes of the spellings, not by the codes' numbers.
  std::string_view previous;
  for (const json::Value& code : *codes) {
    const std::string* text = code.if_string();
    if (text == nullptr || !from_spelling<ReasonCode>(*text)) return invalid();
    if (std::string_view(*text) <= previous) return invalid();
    previous = *text;
  }
  return {};
}

Status check_pending_ids(const json::Value& value) {
  const json::Array* ids = bounded_array(value, 0, kMaxPendingIds);
  if (ids == nullptr) return invalid();
  for (const json::Value& id : *ids) LEDGROVE_TRY(check_identifier(id));
  return {};
}

Status check_residuals(const json::Value& value) {
  const json::Object* residuals = value.if_object();
  if (residuals == nullptr || residuals->size() > kMaxResiduals) return invalid();
  for (const auto& [entry_id, cents] : *residuals) {
    if (!is_identifier(entry_id)) return invalid();
    LEDGROVE_TRY(check_money_value(cents));
  }
  return {};
}

// One page row; `page_allocations` carries the running count over the rows before it.
Status check_row_shape(const json::Value& value, std::size_t& page_allocations) {
  auto object = check_object_keys(value, kRowNames);
  if (!object) return fail(object.error());
  const json::Object& row = **object;
  LEDGROVE_TRY(check_entry_shape(present(row, "entry")));
  const json::Array* allocations = bounded_array(present(row, "allocations"), 0, kMaxRowAllocations);
  if (allocations == nullptr) return invalid();
  // The page limit is decided before any allocation of the row that crosses it is looked at.
  page_allocations += allocations->size();
  if (page_allocations > kMaxPageAllocations) return invalid();
  for (const json::Value& allocation : *allocations) LEDGROVE_TRY(check_allocation_shape(allocation));
  LEDGROVE_TRY(check_money_value(present(row, "residualCents")));
  const std::string* state = present(row, "state").if_string();
  if (state == nullptr || !from_spelling<LocalReadState>(*state)) return invalid();
  return check_safe_integer_value(present(row, "revision"));
}

// The reader applies no value rule; after a passed shape check its failures are mapped, never
// passed through.
template <class T>
Result<T> read_checked(ReadResult<T> read) {
  if (!read) return fail(reader_failure_code(read.error()));
  return std::move(*read);
}

}  // namespace

Result<const json::Object*> check_object_keys(const json::Value& value,
                                              std::initializer_list<std::string_view> names) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return invalid();
  if (!has_only_names(*object, names)) return fail(ContractError::UnknownField);
  for (std::string_view name : names) {
    if (!object->contains(name)) return invalid();
  }
  return object;
}

Status check_ref_shape(const json::Value& value) {
  auto object = check_object_keys(value, kRefNames);
  if (!object) return fail(object.error());
  const json::Object& ref = **object;
  LEDGROVE_TRY(check_identifier(present(ref, "sourceId")));
  LEDGROVE_TRY(check_identifier(present(ref, "fileId")));
  const json::Value& sheet = present(ref, "sheet");
  if (!sheet.is_null() && !is_bounded_text(sheet, kMaxSheetBytes)) return invalid();
  return check_row_number(present(ref, "row"));
}

Status check_entry_shape(const json::Value& value) {
  const json::Object* entry = value.if_object();
  if (entry == nullptr) return invalid();
  if (!has_only_names(*entry, kEntryNames)) return fail(ContractError::UnknownField);

  // Members one at a time; a missing one fails at its own turn, so an earlier invalid member
  // decides the code before a later missing one.
  const json::Value* id = lookup(*entry, "id");
  if (id == nullptr) return invalid();
  LEDGROVE_TRY(check_identifier(*id));

  const json::Value* role = lookup(*entry, "role");
  if (role == nullptr || !role->is_string() || !from_spelling<SourceRole>(*role->if_string())) return invalid();

  const json::Value* root = lookup(*entry, "root");
  if (root == nullptr) return invalid();
  LEDGROVE_TRY(check_root_code(*root));

  const json::Value* establishment = lookup(*entry, "establishment");
  if (establishment == nullptr || !establishment->is_string()) return invalid();
  LEDGROVE_TRY(check_establishment(*establishment->if_string()));
  if (!std::string_view(*establishment->if_string()).starts_with(*root->if_string())) return invalid();

  const json::Value* account_id = lookup(*entry, "accountId");
  if (account_id == nullptr) return invalid();
  LEDGROVE_TRY(check_identifier(*account_id));

  const json::Value* date = lookup(*entry, "date");
  if (date == nullptr || !date->is_string()) return invalid();
  LEDGROVE_TRY(parse_date(*date->if_string()));

  const json::Value* cents = lookup(*entry, "cents");
  if (cents == nullptr) return invalid();
  LEDGROVE_TRY(check_money_value(*cents));

  const json::Value* reference = lookup(*entry, "reference");
  if (reference == nullptr) return invalid();
  if (!reference->is_null() && !is_bounded_text(*reference, kMaxEntryTextBytes)) return invalid();

  // The only member that may be left out.
  const json::Value* description = lookup(*entry, "description");
  if (description != nullptr && !description->is_null() && !is_bounded_text(*description, kMaxEntryTextBytes)) {
    return invalid();
  }

  const json::Value* origin = lookup(*entry, "origin");
  if (origin == nullptr) return invalid();
  LEDGROVE_TRY(check_ref_shape(*origin));

  const json::Value* components = lookup(*entry, "components");
  if (components == nullptr) return invalid();
  const json::Array* items = bounded_array(*components, 0, kMaxEntryComponents);
  if (items == nullptr) return invalid();
  for (const json::Value& component : *items) LEDGROVE_TRY(check_component_shape(component));
  return {};
}

Status check_manifest_shape(const json::Value& value) {
  auto object = check_object_keys(value, kManifestNames);
  if (!object) return fail(object.error());
  const json::Object& manifest = **object;

  auto version = read_safe_integer(present(manifest, "version"));
  if (!version) return fail(version.error());
  if (*version != kManifestVersion) return invalid();

  LEDGROVE_TRY(check_identifier(present(manifest, "runId")));
  LEDGROVE_TRY(check_root_code(present(manifest, "root")));
  const json::Value& window = present(manifest, "window");
  if (!window.is_null()) LEDGROVE_TRY(check_window_shape(window));
  LEDGROVE_TRY(check_input_digests(present(manifest, "inputDigests")));
  if (!is_version_text(present(manifest, "mappingVersion"))) return invalid();
  if (!is_version_text(present(manifest, "ruleVersion"))) return invalid();
  return check_engine_version(present(manifest, "engineVersion"));
}

Status check_evidence_shape(const json::Value& value) {
  auto object = check_object_keys(value, kEvidenceNames);
  if (!object) return fail(object.error());
  const json::Object& evidence = **object;
  LEDGROVE_TRY(check_identifier(present(evidence, "ruleId")));
  LEDGROVE_TRY(check_evidence_origins(present(evidence, "origins")));
  return check_reason_codes(present(evidence, "reasonCodes"));
}

Status check_allocation_shape(const json::Value& value) {
  auto object = check_object_keys(value, kAllocationNames);
  if (!object) return fail(object.error());
  const json::Object& allocation = **object;
  const std::string* stage = present(allocation, "stage").if_string();
  if (stage == nullptr || !from_spelling<AllocationStage>(*stage)) return invalid();
  LEDGROVE_TRY(check_identifier(present(allocation, "leftId")));
  LEDGROVE_TRY(check_identifier(present(allocation, "rightId")));
  LEDGROVE_TRY(check_money_value(present(allocation, "cents")));
  return check_evidence_shape(present(allocation, "evidence"));
}

Status check_result_shape(const json::Value& value) {
  auto object = check_object_keys(value, kResultNames);
  if (!object) return fail(object.error());
  const json::Object& result = **object;
  LEDGROVE_TRY(check_identifier(present(result, "runId")));
  const json::Array* allocations = bounded_array(present(result, "allocations"), 0, kMaxResultAllocations);
  if (allocations == nullptr) return invalid();
  for (const json::Value& allocation : *allocations) LEDGROVE_TRY(check_allocation_shape(allocation));
  LEDGROVE_TRY(check_pending_ids(present(result, "pendingIds")));
  LEDGROVE_TRY(check_residuals(present(result, "residuals")));
  return check_safe_integer_value(present(result, "revision"));
}

Status check_projection_shape(const json::Value& value) {
  auto object = check_object_keys(value, kProjectionNames);
  if (!object) return fail(object.error());
  const json::Object& page = **object;
  LEDGROVE_TRY(check_identifier(present(page, "runId")));
  const json::Array* rows = bounded_array(present(page, "rows"), 0, kMaxPageRows);
  if (rows == nullptr) return invalid();
  std::size_t page_allocations = 0;
  for (const json::Value& row : *rows) LEDGROVE_TRY(check_row_shape(row, page_allocations));
  const json::Value& next_cursor = present(page, "nextCursor");
  if (next_cursor.is_null()) return {};
  return check_cursor_value(next_cursor);
}

// Each parse operation takes the value over: it is released on every path, success or not.

Result<Entry> parse_entry(json::Value&& value) {
  json::Value owned = std::move(value);
  LEDGROVE_TRY(check_entry_shape(owned));
  return read_checked(read_entry(std::move(owned)));
}

Result<RunManifest> parse_run_manifest(json::Value&& value) {
  json::Value owned = std::move(value);
  LEDGROVE_TRY(check_manifest_shape(owned));
  return read_checked(read_run_manifest(std::move(owned)));
}

Result<Allocation> parse_allocation(json::Value&& value) {
  json::Value owned = std::move(value);
  LEDGROVE_TRY(check_allocation_shape(owned));
  return read_checked(read_allocation(std::move(owned)));
}

Result<ReconciliationResult> parse_reconciliation_result(json::Value&& value) {
  json::Value owned = std::move(value);
  LEDGROVE_TRY(check_result_shape(owned));
  return read_checked(read_reconciliation_result(std::move(owned)));
}

Result<LocalReadProjection> parse_local_read_projection(json::Value&& value) {
  json::Value owned = std::move(value);
  LEDGROVE_TRY(check_projection_shape(owned));
  return read_checked(read_local_read_projection(std::move(owned)));
}

Result<LocalReadRow> check_local_read_row(const json::Value& row) {
  // A one-row page, so that a single row meets every page rule that can concern one row.
  json::Object page;
  page.emplace("runId", json::Value(kValidationRunId));
  page.emplace("rows", json::Value(json::Array{row}));
  page.emplace("nextCursor", json::Value(nullptr));
  auto parsed = parse_local_read_projection(json::Value(std::move(page)));
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->rows.front());
}

namespace {

// The window a manifest gives once it is held to the rules of its JSON form, or the code it fails
// with. A run's entries are checked one after another against the same manifest, and its JSON
// round trip costs far more than comparing it with the one checked before on this thread, so the
// last answer is kept with the manifest it belongs to.
Result<std::optional<RunWindow>> checked_manifest_window(const RunManifest& manifest) {
  struct Checked {
    RunManifest manifest;
    Result<std::optional<RunWindow>> window;
  };
  thread_local std::optional<Checked> last;
  if (last && last->manifest == manifest) return last->window;
  auto checked = parse_run_manifest(manifest_to_value(manifest));
  Result<std::optional<RunWindow>> window =
      checked ? Result<std::optional<RunWindow>>(std::move(checked->window)) : fail(checked.error());
  last.reset();
  last.emplace(Checked{manifest, window});
  return window;
}

}  // namespace

Status check_entry_in_window(const Entry& entry, const RunManifest& manifest) {
  // Records built in memory are held to the rules of their JSON form before the window test.
  if (auto checked = check_entry_fields(entry); !checked) return fail(checked.error());
  auto window = checked_manifest_window(manifest);
  if (!window) return fail(window.error());
  if (!*window) return {};
  // Only bank lines are bound to the run's window.
  if (entry.role != SourceRole::Bank) return {};
  if (entry.date < (*window)->from || entry.date > (*window)->to) {
    return fail(ContractError::InvalidWindow);
  }
  return {};
}

}  // namespace ledgrove::contracts
