/*
 * Turns contract records into JSON in two separate ways: as a json::Value tree, or as compact text
 * appended to the caller's string. The tree side fills a json::Object through the put_* helpers,
 * and nested records and list elements come back through the public *_to_value routines. The text
 * side writes the braces by hand and leaves commas and names to a json::ObjectWriter over the same
 * buffer. Member names and the choice between null and absent are spelled out on each side, so a
 * change to a record that has both forms must be made in both. Neither side reports failures, and
 * the records are only read, never moved from.
 */
#include "ledgrove/contracts/record_json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::contracts {
namespace {

// --- value trees -----------------------------------------------------------------------------
//
// Each record routine puts its members in declaration order through one member writer per
// member kind. The object is a map ordered by name, so the tree (and any text written from it)
// lists the members in byte order of their names whatever order they were put in. No member
// can fail to convert, so the routines return the finished value directly.

void put_member(json::Object& object, std::string_view name, json::Value value) {
  // A name put twice keeps the later value without any sign of it, so a mistyped duplicate name in
  // a record routine would silently lose a member.
  object.insert_or_assign(std::string(name), std::move(value));
}

// The inner std::string(text) makes a copy that the tree owns, so the tree stays valid after the
// record is gone.
void put_value_text_field(json::Object& object, std::string_view name, const std::string& text) {
  put_member(object, name, json::Value(std::string(text)));
}

// The member is put in either case: an absent text becomes an explicit null, while a present but
// empty text stays an empty string. A reader can therefore tell the two apart.
void put_value_optional_text_field(json::Object& object, std::string_view name,
                                   const std::optional<std::string>& text) {
  put_member(object, name, text ? json::Value(std::string(*text)) : json::Value(nullptr));
}

// 8-, 32- and 64-bit members alike: widened unchanged, no safe-integer bound at this stage.
void put_value_unsigned_field(json::Object& object, std::string_view name, std::uint64_t value) {
  // The number may still be refused later: write_canonical_json sends every number in the tree
  // through read_safe_integer and returns its failure. A caller that needs canonical text must be
  // ready for that.
  put_member(object, name, json::Value::unsigned_integer(value));
}

// Works for any enum that has a spelling() overload. The tree holds the text of the enumerator and
// not its number, so renumbering an enum leaves the JSON unchanged.
template <class E>
void put_value_enum_field(json::Object& object, std::string_view name, E value) {
  put_member(object, name, json::Value(spelling(value)));
}

// Takes a nested tree that the caller has already built and moves it in, so no subtree is copied
// on the way up.
void put_value_record_field(json::Object& object, std::string_view name, json::Value record) {
  put_member(object, name, std::move(record));
}

// Tied to RunWindow because it calls run_window_to_value directly. A missing window is put as null
// and not left out.
void put_value_optional_record_field(json::Object& object, std::string_view name,
                                     const std::optional<RunWindow>& window) {
  put_member(object, name, window ? run_window_to_value(*window) : json::Value(nullptr));
}

// These overloads let list_to_value_array choose the conversion by element type. A new element
// type needs its overload up here, above that template: names in an unnamed namespace are not
// found through argument-dependent lookup, so one declared further down would not be seen.
json::Value element_to_value(const std::string& text) { return json::Value(std::string(text)); }
json::Value element_to_value(ReasonCode code) { return json::Value(spelling(code)); }
json::Value element_to_value(const Ref& ref) { return ref_to_value(ref); }
json::Value element_to_value(const EntryComponent& component) { return entry_component_to_value(component); }
json::Value element_to_value(const InputDigest& digest) { return input_digest_to_value(digest); }
json::Value element_to_value(const Allocation& allocation) { return allocation_to_value(allocation); }
json::Value element_to_value(const LocalReadRow& row) { return local_read_row_to_value(row); }

// Keeps the order of the list, since array order carries through to the text. An empty list gives
// an empty array, not null.
template <class T>
json::Value list_to_value_array(const std::vector<T>& list) {
  json::Array array;
  array.reserve(list.size());
  for (const T& element : list) array.push_back(element_to_value(element));
  return json::Value(std::move(array));
}

template <class T>
void put_value_list_field(json::Object& object, std::string_view name, const std::vector<T>& list) {
  put_member(object, name, list_to_value_array(list));
}

json::Value text_map_to_value_object(const std::map<std::string, std::string, std::less<>>& map) {
  // The keys become member names, so a map holding e1 -> "100" gives {"e1":"100"} and an empty map
  // gives {}.
  json::Object object;
  // The map is already in key order, so every insertion goes at the end.
  for (const auto& [key, text] : map) object.emplace_hint(object.end(), key, json::Value(std::string(text)));
  return json::Value(std::move(object));
}

void put_value_text_map_field(json::Object& object, std::string_view name,
                              const std::map<std::string, std::string, std::less<>>& map) {
  put_member(object, name, text_map_to_value_object(map));
}

// --- compact text ----------------------------------------------------------------------------
//
// Members in declaration order, straight into the caller's buffer; nothing is built ahead.

void write_text_member(json::ObjectWriter& object, std::string_view name, std::string_view text) {
  // Each key() call writes the comma if one is due, then the name and the colon, so exactly one
  // value has to follow it before the next key() or the closing brace.
  object.key(name);
  json::append_string(object.out, text);
}

void write_optional_text_member(json::ObjectWriter& object, std::string_view name,
                                const std::optional<std::string>& text) {
  object.key(name);
  // Tests presence, not content: an empty text is written as "" and only an absent one as null.
  // The name is already out by now, so both branches must write something.
  if (text) {
    json::append_string(object.out, *text);
  } else {
    object.out.append("null");
  }
}

// The spelling goes through append_string like any other text, so it is quoted and escaped there.
template <class E>
void write_enum_member(json::ObjectWriter& object, std::string_view name, E value) {
  write_text_member(object, name, spelling(value));
}

// Gives, for a reference without a sheet, {"sourceId":"a","fileId":"b","sheet":null,"row":3}. The
// call order below is the member order in the text.
void write_ref(const Ref& ref, std::string& out) {
  out.push_back('{');
  // Every object needs a fresh writer, because its has_member flag decides whether a comma comes
  // first. Reusing the writer of an enclosing object would put a comma right after the opening
  // brace.
  json::ObjectWriter object{out};
  write_text_member(object, "sourceId", ref.source_id);
  write_text_member(object, "fileId", ref.file_id);
  write_optional_text_member(object, "sheet", ref.sheet);
  json::write_json_field_u32(object, "row", ref.row);
  out.push_back('}');
}

void write_component(const EntryComponent& component, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_enum_member(object, "kind", component.kind);
  write_text_member(object, "cents", component.cents);
  // The outer writer places the name, then write_ref appends a whole object to the same buffer
  // with a writer of its own. The outer comma state is untouched, so further members could follow.
  object.key("origin");
  write_ref(component.origin, out);
  out.push_back('}');
}

// Has the (element, out) parameter order that write_list calls its element writers with, as do the
// other functions passed to it.
void write_reason_code(ReasonCode code, std::string& out) { json::append_string(out, spelling(code)); }
void write_text_element(const std::string& text, std::string& out) { json::append_string(out, text); }

// Expects a window that exists; the null for a missing one is written by write_manifest_json.
void write_window(const RunWindow& window, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_text_member(object, "from", window.from);
  write_text_member(object, "to", window.to);
  out.push_back('}');
}

void write_input_digest(const InputDigest& digest, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_text_member(object, "sourceId", digest.source_id);
  write_text_member(object, "fileId", digest.file_id);
  write_text_member(object, "sha256", digest.sha256);
  out.push_back('}');
}

// Commas go before every element but the first, so an empty list comes out as [] and a single
// element has no comma. The element writer must append exactly one JSON value per call.
template <class T, class WriteElement>
void write_list(std::span<const T> list, std::string& out, WriteElement write_element) {
  out.push_back('[');
  bool first = true;
  for (const T& element : list) {
    if (!first) out.push_back(',');
    first = false;
    write_element(element, out);
  }
  out.push_back(']');
}

template <class T, class WriteElement>
void write_list_member(json::ObjectWriter& object, std::string_view name, const std::vector<T>& list,
                       WriteElement write_element) {
  object.key(name);
  // The span is spelled out because T cannot be deduced through the conversion from vector to
  // span.
  write_list(std::span<const T>(list), object.out, write_element);
}

void write_evidence(const Evidence& evidence, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_text_member(object, "ruleId", evidence.rule_id);
  write_list_member(object, "origins", evidence.origins, write_ref);
  write_list_member(object, "reasonCodes", evidence.reason_codes, write_reason_code);
  out.push_back('}');
}

// Entry ids serve as member names here, so they are data and get escaped by key(). The map
// supplies them in byte order, which makes this the one object in the text form whose order comes
// from the data, for example {"e1":"100","e2":"-5"}.
void write_residuals(const std::map<std::string, std::string, std::less<>>& residuals, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  for (const auto& [entry_id, cents] : residuals) write_text_member(object, entry_id, cents);
  out.push_back('}');
}

}  // namespace

// --- value trees -------------------------------------------------------------------------------

json::Value ref_to_value(const Ref& ref) {
  json::Object object;
  put_value_text_field(object, "sourceId", ref.source_id);
  put_value_text_field(object, "fileId", ref.file_id);
  // The sheet is always a member of the tree, as null when absent, which matches what write_ref
  // does in the text form.
  put_value_optional_text_field(object, "sheet", ref.sheet);
  put_value_unsigned_field(object, "row", ref.row);
  return json::Value(std::move(object));
}

json::Value entry_component_to_value(const EntryComponent& component) {
  json::Object object;
  put_value_enum_field(object, "kind", component.kind);
  put_value_text_field(object, "cents", component.cents);
  // The origin is converted first and then moved in as a finished subtree.
  put_value_record_field(object, "origin", ref_to_value(component.origin));
  return json::Value(std::move(object));
}

json::Value entry_to_value(const Entry& entry) {
  json::Object object;
  put_value_text_field(object, "id", entry.id);
  put_value_enum_field(object, "role", entry.role);
  put_value_text_field(object, "root", entry.root);
  put_value_text_field(object, "establishment", entry.establishment);
  put_value_text_field(object, "accountId", entry.account_id);
  put_value_text_field(object, "date", entry.date);
  put_value_text_field(object, "cents", entry.cents);
  put_value_optional_text_field(object, "reference", entry.reference);
  // The one optional member that is left out rather than written as null.
  if (entry.description) put_value_text_field(object, "description", *entry.description);
  put_value_record_field(object, "origin", ref_to_value(entry.origin));
  // Each component reaches entry_component_to_value through the overload of element_to_value for
  // its type, and that in turn converts the component's own origin.
  put_value_list_field(object, "components", entry.components);
  return json::Value(std::move(object));
}

json::Value run_window_to_value(const RunWindow& window) {
  json::Object object;
  put_value_text_field(object, "from", window.from);
  put_value_text_field(object, "to", window.to);
  return json::Value(std::move(object));
}

json::Value input_digest_to_value(const InputDigest& digest) {
  json::Object object;
  put_value_text_field(object, "sourceId", digest.source_id);
  put_value_text_field(object, "fileId", digest.file_id);
  put_value_text_field(object, "sha256", digest.sha256);
  return json::Value(std::move(object));
}

json::Value manifest_to_value(const RunManifest& manifest) {
  json::Object object;
  // The 8-bit version is widened to 64 bits on the way in, so it is held as a number like every
  // other integer in the tree.
  put_value_unsigned_field(object, "version", manifest.version);
  put_value_text_field(object, "runId", manifest.run_id);
  put_value_text_field(object, "root", manifest.root);
  put_value_optional_record_field(object, "window", manifest.window);
  put_value_list_field(object, "inputDigests", manifest.input_digests);
  put_value_text_field(object, "mappingVersion", manifest.mapping_version);
  put_value_text_field(object, "ruleVersion", manifest.rule_version);
  put_value_text_field(object, "engineVersion", manifest.engine_version);
  return json::Value(std::move(object));
}

json::Value evidence_to_value(const Evidence& evidence) {
  json::Object object;
  put_value_text_field(object, "ruleId", evidence.rule_id);
  put_value_list_field(object, "origins", evidence.origins);
  // Reason codes become an array of their spellings, in the order in which the record lists them.
  put_value_list_field(object, "reasonCodes", evidence.reason_codes);
  return json::Value(std::move(object));
}

json::Value allocation_to_value(const Allocation& allocation) {
  json::Object object;
  put_value_enum_field(object, "stage", allocation.stage);
  put_value_text_field(object, "leftId", allocation.left_id);
  put_value_text_field(object, "rightId", allocation.right_id);
  put_value_text_field(object, "cents", allocation.cents);
  put_value_record_field(object, "evidence", evidence_to_value(allocation.evidence));
  return json::Value(std::move(object));
}

json::Value result_to_value(const ReconciliationResult& result) {
  json::Object object;
  put_value_text_field(object, "runId", result.run_id);
  put_value_list_field(object, "allocations", result.allocations);
  put_value_list_field(object, "pendingIds", result.pending_ids);
  // Residuals become an object keyed by the map's keys, while the pending ids above stay an array
  // and keep their own order.
  put_value_text_map_field(object, "residuals", result.residuals);
  put_value_unsigned_field(object, "revision", result.revision);
  return json::Value(std::move(object));
}

json::Value local_read_row_to_value(const LocalReadRow& row) {
  json::Object object;
  // The entry is nested whole, under its own member, and not merged into the row, so its names
  // cannot collide with those of the row.
  put_value_record_field(object, "entry", entry_to_value(row.entry));
  put_value_list_field(object, "allocations", row.allocations);
  put_value_text_field(object, "residualCents", row.residual_cents);
  put_value_enum_field(object, "state", row.state);
  put_value_unsigned_field(object, "revision", row.revision);
  return json::Value(std::move(object));
}

json::Value local_read_projection_to_value(const LocalReadProjection& page) {
  json::Object object;
  put_value_text_field(object, "runId", page.run_id);
  put_value_list_field(object, "rows", page.rows);
  // A page without a next cursor still has the member, holding null.
  put_value_optional_text_field(object, "nextCursor", page.next_cursor);
  return json::Value(std::move(object));
}

// --- compact text ------------------------------------------------------------------------------

void write_entry_json(const Entry& entry, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_text_member(object, "id", entry.id);
  write_enum_member(object, "role", entry.role);
  write_text_member(object, "root", entry.root);
  write_text_member(object, "establishment", entry.establishment);
  write_text_member(object, "accountId", entry.account_id);
  write_text_member(object, "date", entry.date);
  write_text_member(object, "cents", entry.cents);
  write_optional_text_member(object, "reference", entry.reference);
  // An empty description is still written; only an absent one is left out.
  if (entry.description) write_text_member(object, "description", *entry.description);
  // The name must be written before the nested object, since write_ref appends only the value.
  object.key("origin");
  write_ref(entry.origin, out);
  write_list_member(object, "components", entry.components, write_component);
  out.push_back('}');
}

void write_manifest_json(const RunManifest& manifest, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  // The value is widened to 64 bits inside the helper, so version 1 is printed as the digit 1 and
  // not as a character with that code.
  json::write_json_field_integer(object, "version", manifest.version);
  write_text_member(object, "runId", manifest.run_id);
  write_text_member(object, "root", manifest.root);
  // Written ahead of the test so that both branches only have to supply the value, either an
  // object or null.
  object.key("window");
  if (manifest.window) {
    write_window(*manifest.window, out);
  } else {
    out.append("null");
  }
  write_list_member(object, "inputDigests", manifest.input_digests, write_input_digest);
  write_text_member(object, "mappingVersion", manifest.mapping_version);
  write_text_member(object, "ruleVersion", manifest.rule_version);
  write_text_member(object, "engineVersion", manifest.engine_version);
  out.push_back('}');
}

// Also serves as the element writer for write_result_json and write_allocations_json, so a change
// to its output shows up in all three.
void write_allocation_json(const Allocation& allocation, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_enum_member(object, "stage", allocation.stage);
  write_text_member(object, "leftId", allocation.left_id);
  write_text_member(object, "rightId", allocation.right_id);
  write_text_member(object, "cents", allocation.cents);
  object.key("evidence");
  write_evidence(allocation.evidence, out);
  out.push_back('}');
}

namespace {

// The members after "allocations", which both ways of writing a result share.
void write_result_tail(json::ObjectWriter& object, const ReconciliationResult& result, std::string& out) {
  write_list_member(object, "pendingIds", result.pending_ids, write_text_element);
  object.key("residuals");
  write_residuals(result.residuals, out);
  object.key("revision");
  // Uses append_unsigned directly because the two field helpers take 8-bit and 32-bit values, and
  // a larger revision would be cut short on the way in.
  json::append_unsigned(out, result.revision);
  // Closes the brace that the caller opened, so neither caller may close it again or add members
  // after this call.
  out.push_back('}');
}

}  // namespace

// Renders every allocation afresh from the record; the overload below takes texts that are already
// rendered.
void write_result_json(const ReconciliationResult& result, std::string& out) {
  out.push_back('{');
  json::ObjectWriter object{out};
  write_text_member(object, "runId", result.run_id);
  write_list_member(object, "allocations", result.allocations, write_allocation_json);
  write_result_tail(object, result, out);
}

// Here result.allocations is not looked at: the array is built only from allocation_texts. Each
// text must already be one complete JSON value. The output equals that of the other overload only
// if the texts are those of write_allocation_json for the same allocations in the same order.
void write_result_json(const ReconciliationResult& result, std::span<const std::string> allocation_texts,
                       std::string& out) {
  // An estimate for the buffer, not a limit: longer ids merely make the string grow again. With a
  // 10-character run id, 2 pending ids and 1 residual it starts at 64 + 10 + 24 * 3 = 146, and two
  // texts of 200 characters add 402, which gives 548.
  std::size_t size = 64 + result.run_id.size() + 24 * (result.pending_ids.size() + result.residuals.size());
  for (const std::string& text : allocation_texts) size += text.size() + 1;
  // reserve() takes a total capacity, so what the caller already has in the buffer must be counted
  // in.
  out.reserve(out.size() + size);
  out.push_back('{');
  json::ObjectWriter object{out};
  write_text_member(object, "runId", result.run_id);
  object.key("allocations");
  out.push_back('[');
  for (std::size_t i = 0; i < allocation_texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Appended raw. Going through append_string would quote the text and turn the object into a
    // JSON string.
    out.append(allocation_texts[i]);
  }
  out.push_back(']');
  write_result_tail(object, result, out);
}

// Writes the bare array with no object around it, in the same form as the "allocations" member of
// a result.
void write_allocations_json(std::span<const Allocation> allocations, std::string& out) {
  write_list(allocations, out, write_allocation_json);
}

// Gives callers the bare array in the same form as the "components" member of an entry.
void write_components_json(std::span<const EntryComponent> components, std::string& out) {
  write_list(components, out, write_component);
}

}  // namespace ledgrove::contracts
