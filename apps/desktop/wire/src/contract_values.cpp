/*
 * Turns contract records into JSON in two ways: as json::Value trees, and as compact text appended
 * straight to a string. The text writers nest: a page writes its rows, a row its entry and
 * allocations, and those their components, evidence and refs, all into one output string. The
 * order of the calls is therefore the order of the members in the text. The size of that text also
 * decides whether a set of entries is within the run input limit.
 */
#include "ledgrove/desktop/wire/contract_values.hpp"

#include <utility>

#include "compact.hpp"

namespace ledgrove::desktop::wire {

json::Value run_manifest_to_value(const contracts::RunManifest& manifest) { return contracts::manifest_to_value(manifest); }

json::Value entries_to_array(std::span<const contracts::Entry> entries) {
  json::Array array;
  array.reserve(entries.size());
  for (const contracts::Entry& entry : entries) array.push_back(contracts::entry_to_value(entry));
  return json::Value(std::move(array));
}

json::Value projection_to_api_value(const contracts::LocalReadProjection& page) {
  return contracts::local_read_projection_to_value(page);
}

// The elements are copied, since the span gives read access only; the caller's values stay as they
// were.
json::Value values_to_array(std::span<const json::Value> values) {
  return json::Value(json::Array(values.begin(), values.end()));
}

// Appends one object, such as {"sourceId":"s","fileId":"f","sheet":null,"row":3}. An absent sheet
// is still named, with null.
void write_ref(const contracts::Ref& ref, std::string& out) {
  compact::Object object(out);
  object.text("sourceId", ref.source_id);
  object.text("fileId", ref.file_id);
  object.optional_text("sheet", ref.sheet);
  object.unsigned_integer("row", ref.row);
  object.finish();
}

void write_entry_component(const contracts::EntryComponent& component, std::string& out) {
  compact::Object object(out);
  object.text("kind", contracts::spelling(component.kind));
  object.text("cents", component.cents);
  // key() appends the name before write_ref runs and returns the same string, so the nested object
  // lands right behind its name.
  write_ref(component.origin, object.key("origin"));
  object.finish();
}

void write_entry(const contracts::Entry& entry, std::string& out) {
  compact::Object object(out);
  object.text("id", entry.id);
  object.text("role", contracts::spelling(entry.role));
  object.text("root", entry.root);
  object.text("establishment", entry.establishment);
  object.text("accountId", entry.account_id);
  object.text("date", entry.date);
  object.text("cents", entry.cents);
  object.optional_text("reference", entry.reference);
  // The one member left out, name and comma alike, when it has no value.
  if (entry.description) object.text("description", *entry.description);
  write_ref(entry.origin, object.key("origin"));
  compact::append_list(object.key("components"), std::span<const contracts::EntryComponent>(entry.components),
                       write_entry_component);
  object.finish();
}

void write_evidence(const contracts::Evidence& evidence, std::string& out) {
  compact::Object object(out);
  object.text("ruleId", evidence.rule_id);
  compact::append_list(object.key("origins"), std::span<const contracts::Ref>(evidence.origins), write_ref);
  // Reason codes are enum values, so each is turned into its spelling before it is quoted.
  compact::append_list(object.key("reasonCodes"), std::span<const contracts::ReasonCode>(evidence.reason_codes),
                       [](contracts::ReasonCode code, std::string& o) { json::append_string(o, contracts::spelling(code)); });
  object.finish();
}

void write_allocation(const contracts::Allocation& allocation, std::string& out) {
  compact::Object object(out);
  object.text("stage", contracts::spelling(allocation.stage));
  object.text("leftId", allocation.left_id);
  object.text("rightId", allocation.right_id);
  object.text("cents", allocation.cents);
  write_evidence(allocation.evidence, object.key("evidence"));
  object.finish();
}

void write_local_read_row(const contracts::LocalReadRow& row, std::string& out) {
  compact::Object object(out);
  write_entry(row.entry, object.key("entry"));
  compact::append_list(object.key("allocations"), std::span<const contracts::Allocation>(row.allocations),
                       write_allocation);
  object.text("residualCents", row.residual_cents);
  object.text("state", contracts::spelling(row.state));
  object.unsigned_integer("revision", row.revision);
  object.finish();
}

std::string write_local_read_projection(const contracts::LocalReadProjection& page) {
  std::string out;
  compact::Object object(out);
  object.text("runId", page.run_id);
  compact::append_list(object.key("rows"), std::span<const contracts::LocalReadRow>(page.rows), write_local_read_row);
  object.optional_text("nextCursor", page.next_cursor);
  // Object does not close itself when it goes out of scope, so the brace has to be added before
  // out is returned.
  object.finish();
  return out;
}

// No entries give "[]", never an empty text.
std::string write_entry_list(std::span<const contracts::Entry> entries) {
  std::string out;
  compact::append_list(out, entries, write_entry);
  return out;
}

std::expected<void, WireCode> check_run_input_limit(std::span<const contracts::Entry> entries) {
  // The count is tested first, so that an over-long list is refused without being written out.
  // Exactly kMaxRunEntries entries still pass this test.
  if (entries.size() > kMaxRunEntries) return std::unexpected(WireCode::RunInputLimit);
  // Measures the compact JSON in bytes, brackets and commas included. A text of exactly
  // kRunInputRefusedBytes is already refused; one byte less passes.
  if (write_entry_list(entries).size() >= kRunInputRefusedBytes) return std::unexpected(WireCode::RunInputLimit);
  return {};
}

}  // namespace ledgrove::desktop::wire
