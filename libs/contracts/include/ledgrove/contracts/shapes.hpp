#pragma once
// Shape checks (the value rules applied member by member, with their codes and precedence)
// and the parse operations: shape check first, then the typed reader, one code on failure.

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {

// Not an object: INVALID_CONTRACT; a name outside `names`: UNKNOWN_FIELD; then a missing name
// (in list order): INVALID_CONTRACT.
[[nodiscard]] Result<const json::Object*> check_object_keys(const json::Value& value,
                                                            std::initializer_list<std::string_view> names);

[[nodiscard]] Status check_ref_shape(const json::Value& value);
[[nodiscard]] Status check_entry_shape(const json::Value& value);
[[nodiscard]] Status check_manifest_shape(const json::Value& value);
[[nodiscard]] Status check_evidence_shape(const json::Value& value);
[[nodiscard]] Status check_allocation_shape(const json::Value& value);
[[nodiscard]] Status check_result_shape(const json::Value& value);
[[nodiscard]] Status check_projection_shape(const json::Value& value);

[[nodiscard]] Result<Entry> parse_entry(json::Value&& value);
[[nodiscard]] Result<RunManifest> parse_run_manifest(json::Value&& value);
[[nodiscard]] Result<Allocation> parse_allocation(json::Value&& value);
[[nodiscard]] Result<ReconciliationResult> parse_reconciliation_result(json::Value&& value);
[[nodiscard]] Result<LocalReadProjection> parse_local_read_projection(json::Value&& value);
// Holds one row to every page rule that concerns a row; the caller's value is not changed.
[[nodiscard]] Result<LocalReadRow> check_local_read_row(const json::Value& row);

// Both records go through their JSON form; then a bank entry must lie inside the window.
// The checks an entry passes when it arrives as JSON, member by member in the same order and
// with the same codes, read straight from the record instead of from its JSON tree.
[[nodiscard]] Status check_entry_fields(const Entry& entry);
// check_entry_fields in parts, for the many entries of one file: the fields they all share
// (role, root, establishment, account; and the origin's source, file and sheet) are checked once,
// each entry's own fields for every entry. For an entry whose identifier is sound,
// check_entry_fields gives the first failure of: check_entry_shared_fields, then
// check_entry_own_fields with `origin_status` = check_entry_origin(entry.origin).
[[nodiscard]] Status check_entry_shared_fields(SourceRole role, std::string_view root, std::string_view establishment,
                                               std::string_view account_id);
[[nodiscard]] Status check_entry_origin(const Ref& origin);
// A component whose origin has the entry's source, file and sheet takes `origin_status`.
[[nodiscard]] Status check_entry_own_fields(std::string_view date, std::string_view cents,
                                            std::optional<std::string_view> reference,
                                            std::optional<std::string_view> description,
                                            std::span<const EntryComponent> components, const Ref& origin,
                                            const Status& origin_status);
[[nodiscard]] Status check_entry_in_window(const Entry& entry, const RunManifest& manifest);

}  // namespace ledgrove::contracts
