/*
 * Reads json::Value trees back into contract records, using a single generic routine, read_record,
 * for all of them. Each public reader passes it the value, a record name for the failure texts and
 * a table; a table row links a member name to a read_into instantiation, which converts the value
 * and stores it in one field. Nested records are reached through the public readers named in the
 * tables, so the recursion follows the nesting of the records. Values are moved along the way, so
 * a tree given to a public reader is spent even when reading fails. Text is checked only for being
 * text; its content is taken as it comes.
 */
#include "ledgrove/contracts/record_read.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/run_events.hpp"

namespace ledgrove::contracts {
namespace {

// Every record is read by one generic routine driven by a table of its members: name, whether it
// is required, and how its value is converted into the record. The tree's objects iterate in
// byte order of their names, so members are met in that order and the first failure met is the
// one reported.
//
// Failure descriptions. The parse operations turn a description containing "unknown field" into
// UNKNOWN_FIELD and everything else into INVALID_CONTRACT, so only the unknown-member failure may
// contain those words. That is why no description ever quotes a value, an enumeration text or an
// unknown name outside that one failure: any of them could itself hold "unknown field". Names of
// records, JSON kinds and the record's own member names are fixed texts and safe to use.

using ReadStatus = ReadResult<void>;

// An exclusive bound: 255 is the largest version accepted.
constexpr std::uint64_t kVersionLimit = 256;  // `version` is 8-bit

// Returns a bare std::unexpected, which converts to a ReadResult of any type, so readers with
// different results can all end with it.
std::unexpected<ReaderFailure> fail(std::string description) {
  return std::unexpected(ReaderFailure{std::move(description)});
}

// Builds texts such as "invalid type: ..., expected a string", with the found kind worded by
// json::describe. Pass only a fixed text as the expectation, because of the rule on descriptions
// above.
std::unexpected<ReaderFailure> wrong_kind(json::Kind found, std::string_view expected) {
  std::string description = "invalid type: ";
  description.append(json::describe(found));
  description.append(", expected ");
  description.append(expected);
  return fail(std::move(description));
}

// --- member kinds ----------------------------------------------------------------------------

ReadResult<std::string> read_text(json::Value&& value) {
  // The pointer leads into the value itself, so the text can be moved out without a copy. It is
  // null for any other kind, JSON null included, so a required text cannot be given as null.
  std::string* text = value.if_string();
  if (text == nullptr) return wrong_kind(value.kind(), "a string");
  return std::move(*text);
}

ReadResult<std::optional<std::string>> read_optional_text(json::Value&& value) {
  // Null reads as an absent text, just as a missing member does. An empty string is not null and
  // stays a present, empty text.
  if (value.is_null()) return std::optional<std::string>();
  std::string* text = value.if_string();
  if (text == nullptr) return wrong_kind(value.kind(), "a string or null");
  return std::optional<std::string>(std::move(*text));
}

// Gives the shared integer reader the json::Value&& signature that read_into expects of a
// converter. Its failures are passed on unchanged.
ReadResult<std::uint64_t> read_integer(json::Value&& value) { return read_contract_integer(value); }

// `row` is 32-bit: 4294967296 and above fail with "OUT_OF_RANGE".
ReadResult<std::uint32_t> read_row(json::Value&& value) { return read_contract_u32(value); }

ReadResult<std::uint8_t> read_version(json::Value&& value) {
  auto version = read_contract_integer(value);
  if (!version) return std::unexpected(std::move(version).error());
  // The bound must be tested on the 64-bit number before the cast: 256 cast to 8 bits would become
  // 0 and pass for a valid version.
  if (*version >= kVersionLimit) return fail("OUT_OF_RANGE");
  return static_cast<std::uint8_t>(*version);
}

// The two run event records take their integers through read_event_integer, the other records
// through read_contract_integer. Keep to the matching family when adding a member to a table.
ReadResult<std::uint64_t> read_event_member_integer(json::Value&& value) { return read_event_integer(value); }

// Applies the same limit as read_version, so 255 passes and 256 fails, but an earlier failure
// comes from the event integer reader.
ReadResult<std::uint8_t> read_event_version(json::Value&& value) {
  auto version = read_event_integer(value);
  if (!version) return std::unexpected(std::move(version).error());
  if (*version >= kVersionLimit) return fail("OUT_OF_RANGE");
  return static_cast<std::uint8_t>(*version);
}

// Names an enum in the failure texts. Every enum that the tables read has its specialisation
// below; a new one needs its own, or its name will not appear in the failures.
template <class E>
constexpr std::string_view kEnumExpectation = "";
template <>
constexpr std::string_view kEnumExpectation<SourceRole> = "enum SourceRole";
template <>
constexpr std::string_view kEnumExpectation<EntryComponentKind> = "enum EntryComponentKind";
template <>
constexpr std::string_view kEnumExpectation<ReasonCode> = "enum ReasonCode";
template <>
constexpr std::string_view kEnumExpectation<AllocationStage> = "enum AllocationStage";
template <>
constexpr std::string_view kEnumExpectation<LocalReadState> = "enum LocalReadState";
template <>
constexpr std::string_view kEnumExpectation<RunEventKind> = "enum RunEventKind";

// Produces, for example, "unknown variant, expected a spelling of enum ReasonCode". The wording
// avoids "unknown field", so a bad spelling is not mistaken for an unknown member.
template <class E>
std::unexpected<ReaderFailure> unknown_variant() {
  // The text that failed to match is deliberately not quoted (see the note at the top).
  std::string description = "unknown variant, expected a spelling of ";
  description.append(kEnumExpectation<E>);
  return fail(std::move(description));
}

// A spelling as a string, or an object whose single member is named by a spelling and holds null.
template <class E>
ReadResult<E> read_enum(json::Value&& value) {
  // The usual form, a plain string. A string that matches no spelling fails right here and does
  // not go on to the object form.
  if (const std::string* text = value.if_string()) {
    if (auto variant = from_spelling<E>(*text)) return *variant;
    return unknown_variant<E>();
  }
  if (const json::Object* object = value.if_object()) {
    // Has to come before the dereference of begin() below, which would be undefined for an empty
    // object.
    if (object->size() != 1) {
      std::string description = "invalid value: a map without exactly one member, expected ";
      description.append(kEnumExpectation<E>);
      return fail(std::move(description));
    }
    // The name is judged before the payload, so an object that has both an unknown name and a
    // payload other than null is reported for its name.
    const auto& [name, payload] = *object->begin();
    auto variant = from_spelling<E>(name);
    if (!variant) return unknown_variant<E>();
    if (!payload.is_null()) {
      std::string expected = "null for a variant of ";
      expected.append(kEnumExpectation<E>);
      return wrong_kind(payload.kind(), expected);
    }
    return *variant;
  }
  return wrong_kind(value.kind(), kEnumExpectation<E>);
}

// Wraps a record reader so that null gives an empty optional. Any other value goes to that reader,
// so a wrong kind is described in its words, such as "expected struct RunWindow", with no mention
// of null.
template <auto ReadRecord>
auto read_optional_record(json::Value&& value)
    -> ReadResult<std::optional<typename std::invoke_result_t<decltype(ReadRecord), json::Value&&>::value_type>> {
  using Record = typename std::invoke_result_t<decltype(ReadRecord), json::Value&&>::value_type;
  if (value.is_null()) return std::optional<Record>();
  auto record = ReadRecord(std::move(value));
  if (!record) return std::unexpected(std::move(record).error());
  return std::optional<Record>(std::move(*record));
}

// Elements in array order; the first failing element ends the reading with its failure unchanged.
template <auto ReadElement>
auto read_list(json::Value&& value)
    -> ReadResult<std::vector<typename std::invoke_result_t<decltype(ReadElement), json::Value&&>::value_type>> {
  using Element = typename std::invoke_result_t<decltype(ReadElement), json::Value&&>::value_type;
  json::Array* array = value.if_array();
  // Null is not taken for an empty list; only a real array passes, and an empty one gives an empty
  // vector.
  if (array == nullptr) return wrong_kind(value.kind(), "a sequence");
  std::vector<Element> list;
  list.reserve(array->size());
  for (json::Value& element : *array) {
    auto read = ReadElement(std::move(element));
    if (!read) return std::unexpected(std::move(read).error());
    // The list is local until it is complete, so a failing element never leaves a half-filled list
    // in the record.
    list.push_back(std::move(*read));
  }
  return list;
}

using TextMap = std::map<std::string, std::string, std::less<>>;

ReadResult<TextMap> read_text_map(json::Value&& value) {
  json::Object* object = value.if_object();
  if (object == nullptr) return wrong_kind(value.kind(), "a map");
  TextMap map;
  // Both maps are in byte order of the keys; extracting the nodes lets the keys be moved.
  while (!object->empty()) {
    // Each pass removes the first node, which is what ends the loop. The keys come out in
    // ascending order, so the hint at the end of the new map is right every time.
    auto node = object->extract(object->begin());
    std::string* text = node.mapped().if_string();
    // Values must be strings; null is refused as well. The key is left out of the failure, since
    // it comes from the input.
    if (text == nullptr) return wrong_kind(node.mapped().kind(), "a string");
    map.emplace_hint(map.end(), std::move(node.key()), std::move(*text));
  }
  return map;
}

// --- the generic record reader ---------------------------------------------------------------

template <class MemberPointer>
struct MemberOf;
// Recovers the record type from a member pointer: &Ref::row gives Ref. That lets read_into work
// out its second parameter from the field alone.
template <class Record, class Field>
struct MemberOf<Field Record::*> {
  using record = Record;
};

// One row of a member table. Because the converter sits behind a plain function pointer, rows for
// fields of quite different types still have one type and fit into one array.
template <class Record>
struct MemberSpec {
  // Compared whole and case-sensitively with the names in the tree, and quoted in failures, so it
  // must match what the writers put out.
  std::string_view name;
  // Governs absence only. Whether null is accepted depends on the converter, so an optional member
  // needs one that handles null if null is to be allowed.
  bool required;
  // Takes the value as an rvalue and may empty it, so it can be called only once for each value.
  ReadStatus (*read)(json::Value&& value, Record& record);
};

// Named flags keep the tables readable. An optional member that is absent leaves its field as
// Record{} made it.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// Converts one member's value and stores it in the record's field.
template <auto Field, auto Convert>
ReadStatus read_into(json::Value&& value, typename MemberOf<decltype(Field)>::record& record) {
  // The field is assigned only after the conversion has succeeded.
  auto converted = Convert(std::move(value));
  if (!converted) return std::unexpected(std::move(converted).error());
  record.*Field = std::move(*converted);
  return {};
}

// For a RunWindow with a member foo this gives "unknown field `foo`, expected one of `from`,
// `to`". The known names are listed in table order.
template <class Record, std::size_t N>
std::unexpected<ReaderFailure> unknown_member(std::string_view name, const std::array<MemberSpec<Record>, N>& members) {
  std::string description = "unknown field `";
  description.append(name);
  description.append("`, expected one of ");
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) description.append(", ");
    description.push_back('`');
    description.append(members[i].name);
    description.push_back('`');
  }
  return fail(std::move(description));
}

// Builds texts such as "missing field `row` in struct Ref" from the table name and the record
// name, never from the input.
std::unexpected<ReaderFailure> member_failure(std::string_view what, std::string_view member, std::string_view record) {
  std::string description(what);
  description.append(" `");
  description.append(member);
  description.append("` in ");
  description.append(record);
  return fail(std::move(description));
}

// Works in two passes: first over the members present, then over the table for required ones that
// were not seen. A bad or unknown member is therefore reported ahead of a missing one: a Ref given
// only as {"fileId":5} fails on the kind of fileId, not on the absent sourceId.
template <class Record, std::size_t N>
ReadResult<Record> read_record(json::Value&& value, std::string_view expectation,
                               const std::array<MemberSpec<Record>, N>& members) {
  // Taken over: whatever the record does not keep is released when this returns.
  json::Value owned(std::move(value));
  json::Object* object = owned.if_object();
  if (object == nullptr) return wrong_kind(owned.kind(), expectation);

  // Value-initialised, so numbers start at zero and optionals start empty; fields whose optional
  // member never turns up keep these values.
  Record record{};
  std::array<bool, N> seen{};
  for (auto& [name, member_value] : *object) {
    // A linear search, as the tables are short (the longest has 11 rows). The projection compares
    // the name of each row.
    const auto member = std::ranges::find(members, std::string_view(name), &MemberSpec<Record>::name);
    if (member == members.end()) return unknown_member(name, members);
    // The position in the table is also the position in seen, which ties the two passes together.
    const auto index = static_cast<std::size_t>(member - members.begin());
    // The tree holds each name once, so this only guards against a caller-built object type.
    if (seen[index]) return member_failure("duplicate field", member->name, expectation);
    seen[index] = true;
    LEDGROVE_TRY(member->read(std::move(member_value), record));
  }
  // Goes in table order, not name order: an empty object read as a Ref reports sourceId, the first
  // required row, although fileId comes first by name.
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i].required && !seen[i]) return member_failure("missing field", members[i].name, expectation);
  }
  return record;
}

// --- member tables, in declaration order -----------------------------------------------------

const std::array<MemberSpec<Ref>, 4> kRefMembers{{
    {"sourceId", kRequired, read_into<&Ref::source_id, read_text>},
    {"fileId", kRequired, read_into<&Ref::file_id, read_text>},
    {"sheet", kOptional, read_into<&Ref::sheet, read_optional_text>},
    {"row", kRequired, read_into<&Ref::row, read_row>},
}};

// The origin goes through read_ref, so a fault inside it is described as one of struct Ref and
// does not name the component around it.
const std::array<MemberSpec<EntryComponent>, 3> kEntryComponentMembers{{
    {"kind", kRequired, read_into<&EntryComponent::kind, read_enum<EntryComponentKind>>},
    {"cents", kRequired, read_into<&EntryComponent::cents, read_text>},
    {"origin", kRequired, read_into<&EntryComponent::origin, read_ref>},
}};

// Both optional texts accept null or absence and end up empty. The writers then differ: an empty
// reference goes out as null, while an empty description is left out, so "description":null does
// not survive being read and written again.
const std::array<MemberSpec<Entry>, 11> kEntryMembers{{
    {"id", kRequired, read_into<&Entry::id, read_text>},
    {"role", kRequired, read_into<&Entry::role, read_enum<SourceRole>>},
    {"root", kRequired, read_into<&Entry::root, read_text>},
    {"establishment", kRequired, read_into<&Entry::establishment, read_text>},
    {"accountId", kRequired, read_into<&Entry::account_id, read_text>},
    {"date", kRequired, read_into<&Entry::date, read_text>},
    {"cents", kRequired, read_into<&Entry::cents, read_text>},
    {"reference", kOptional, read_into<&Entry::reference, read_optional_text>},
    {"description", kOptional, read_into<&Entry::description, read_optional_text>},
    {"origin", kRequired, read_into<&Entry::origin, read_ref>},
    {"components", kRequired, read_into<&Entry::components, read_list<read_entry_component>>},
}};

// Both ends are required once a window is given. They are kept as text, and their order is not
// compared here.
const std::array<MemberSpec<RunWindow>, 2> kRunWindowMembers{{
    {"from", kRequired, read_into<&RunWindow::from, read_text>},
    {"to", kRequired, read_into<&RunWindow::to, read_text>},
}};

// The digest is read as plain text; its length and characters are not examined at this stage.
const std::array<MemberSpec<InputDigest>, 3> kInputDigestMembers{{
    {"sourceId", kRequired, read_into<&InputDigest::source_id, read_text>},
    {"fileId", kRequired, read_into<&InputDigest::file_id, read_text>},
    {"sha256", kRequired, read_into<&InputDigest::sha256, read_text>},
}};

// A window that is null or missing gives a manifest without one, and a window that is present must
// be complete. Only version has the 8-bit limit.
const std::array<MemberSpec<RunManifest>, 8> kRunManifestMembers{{
    {"version", kRequired, read_into<&RunManifest::version, read_version>},
    {"runId", kRequired, read_into<&RunManifest::run_id, read_text>},
    {"root", kRequired, read_into<&RunManifest::root, read_text>},
    {"window", kOptional, read_into<&RunManifest::window, read_optional_record<read_run_window>>},
    {"inputDigests", kRequired, read_into<&RunManifest::input_digests, read_list<read_input_digest>>},
    {"mappingVersion", kRequired, read_into<&RunManifest::mapping_version, read_text>},
    {"ruleVersion", kRequired, read_into<&RunManifest::rule_version, read_text>},
    {"engineVersion", kRequired, read_into<&RunManifest::engine_version, read_text>},
}};

// Converters nest: read_list takes read_enum<ReasonCode> as its element reader, so each code may
// come in either form that read_enum accepts.
const std::array<MemberSpec<Evidence>, 3> kEvidenceMembers{{
    {"ruleId", kRequired, read_into<&Evidence::rule_id, read_text>},
    {"origins", kRequired, read_into<&Evidence::origins, read_list<read_ref>>},
    {"reasonCodes", kRequired, read_into<&Evidence::reason_codes, read_list<read_enum<ReasonCode>>>},
}};

const std::array<MemberSpec<Allocation>, 5> kAllocationMembers{{
    {"stage", kRequired, read_into<&Allocation::stage, read_enum<AllocationStage>>},
    {"leftId", kRequired, read_into<&Allocation::left_id, read_text>},
    {"rightId", kRequired, read_into<&Allocation::right_id, read_text>},
    {"cents", kRequired, read_into<&Allocation::cents, read_text>},
    {"evidence", kRequired, read_into<&Allocation::evidence, read_evidence>},
}};

// The residuals are read as a map with free names, so the check for unknown members does not apply
// inside them. The revision keeps its full 64-bit type.
const std::array<MemberSpec<ReconciliationResult>, 5> kReconciliationResultMembers{{
    {"runId", kRequired, read_into<&ReconciliationResult::run_id, read_text>},
    {"allocations", kRequired, read_into<&ReconciliationResult::allocations, read_list<read_allocation>>},
    {"pendingIds", kRequired, read_into<&ReconciliationResult::pending_ids, read_list<read_text>>},
    {"residuals", kRequired, read_into<&ReconciliationResult::residuals, read_text_map>},
    {"revision", kRequired, read_into<&ReconciliationResult::revision, read_integer>},
}};

// Nested failures pass up unchanged, so a bad reference deep inside an allocation names only the
// innermost record, not the row it was found in.
const std::array<MemberSpec<LocalReadRow>, 5> kLocalReadRowMembers{{
    {"entry", kRequired, read_into<&LocalReadRow::entry, read_entry>},
    {"allocations", kRequired, read_into<&LocalReadRow::allocations, read_list<read_allocation>>},
    {"residualCents", kRequired, read_into<&LocalReadRow::residual_cents, read_text>},
    {"state", kRequired, read_into<&LocalReadRow::state, read_enum<LocalReadState>>},
    {"revision", kRequired, read_into<&LocalReadRow::revision, read_integer>},
}};

// A null or missing nextCursor both give an empty optional; an empty string would count as a
// cursor.
const std::array<MemberSpec<LocalReadProjection>, 3> kLocalReadProjectionMembers{{
    {"runId", kRequired, read_into<&LocalReadProjection::run_id, read_text>},
    {"rows", kRequired, read_into<&LocalReadProjection::rows, read_list<read_local_read_row>>},
    {"nextCursor", kOptional, read_into<&LocalReadProjection::next_cursor, read_optional_text>},
}};

// Whether resultCommitment fits the kind of the event is not decided here: it is optional for
// every kind.
const std::array<MemberSpec<RunEvent>, 5> kRunEventMembers{{
    {"version", kRequired, read_into<&RunEvent::version, read_event_version>},
    {"generation", kRequired, read_into<&RunEvent::generation, read_event_member_integer>},
    {"sequence", kRequired, read_into<&RunEvent::sequence, read_event_member_integer>},
    {"kind", kRequired, read_into<&RunEvent::kind, read_enum<RunEventKind>>},
    {"resultCommitment", kOptional, read_into<&RunEvent::result_commitment, read_optional_text>},
}};

// Both numbers use the event integer readers, in line with the table for RunEvent.
const std::array<MemberSpec<RunEventAcknowledgement>, 2> kRunEventAcknowledgementMembers{{
    {"version", kRequired, read_into<&RunEventAcknowledgement::version, read_event_version>},
    {"acknowledgedSequence", kRequired,
     read_into<&RunEventAcknowledgement::acknowledged_sequence, read_event_member_integer>},
}};

}  // namespace

// The record type is deduced from the table, and the text given here is used both for a wrong kind
// and for missing members, so it should name the same record as the table.
ReadResult<Ref> read_ref(json::Value&& value) {
  return read_record(std::move(value), "struct Ref", kRefMembers);
}

ReadResult<EntryComponent> read_entry_component(json::Value&& value) {
  return read_record(std::move(value), "struct EntryComponent", kEntryComponentMembers);
}

ReadResult<Entry> read_entry(json::Value&& value) {
  return read_record(std::move(value), "struct Entry", kEntryMembers);
}

// Refuses null; the manifest table wraps it in read_optional_record to allow a missing window.
ReadResult<RunWindow> read_run_window(json::Value&& value) {
  return read_record(std::move(value), "struct RunWindow", kRunWindowMembers);
}

ReadResult<InputDigest> read_input_digest(json::Value&& value) {
  return read_record(std::move(value), "struct InputDigest", kInputDigestMembers);
}

ReadResult<RunManifest> read_run_manifest(json::Value&& value) {
  return read_record(std::move(value), "struct RunManifest", kRunManifestMembers);
}

ReadResult<Evidence> read_evidence(json::Value&& value) {
  return read_record(std::move(value), "struct Evidence", kEvidenceMembers);
}

// Used for single allocations and, through read_list, for those of results and rows, so one table
// sets the rules for all of them.
ReadResult<Allocation> read_allocation(json::Value&& value) {
  return read_record(std::move(value), "struct Allocation", kAllocationMembers);
}

ReadResult<ReconciliationResult> read_reconciliation_result(json::Value&& value) {
  return read_record(std::move(value), "struct ReconciliationResult", kReconciliationResultMembers);
}

ReadResult<LocalReadRow> read_local_read_row(json::Value&& value) {
  return read_record(std::move(value), "struct LocalReadRow", kLocalReadRowMembers);
}

// The outermost reader of a page: a single bad row fails the whole page, and no partial list of
// rows is returned.
ReadResult<LocalReadProjection> read_local_read_projection(json::Value&& value) {
  return read_record(std::move(value), "struct LocalReadProjection", kLocalReadProjectionMembers);
}

ReadResult<RunEvent> read_run_event(json::Value&& value) {
  return read_record(std::move(value), "struct RunEvent", kRunEventMembers);
}

// Both members are required, so an empty object fails with "missing field `version` in struct
// RunEventAcknowledgement".
ReadResult<RunEventAcknowledgement> read_run_event_acknowledgement(json::Value&& value) {
  return read_record(std::move(value), "struct RunEventAcknowledgement", kRunEventAcknowledgementMembers);
}

}  // namespace ledgrove::contracts
