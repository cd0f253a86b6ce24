#pragma once
// Records to JSON: value trees (members in name order, for checking and hashing) and compact
// text written straight into a buffer (members in declaration order, for storage and export).
// Neither validates: a record that breaks a value rule is written unchanged, and its parse or
// check operation refuses it afterwards. Neither can fail.

#include <span>
#include <string>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {

// --- value trees ---------------------------------------------------------------------------
[[nodiscard]] json::Value ref_to_value(const Ref& ref);
[[nodiscard]] json::Value entry_component_to_value(const EntryComponent& component);
[[nodiscard]] json::Value entry_to_value(const Entry& entry);
[[nodiscard]] json::Value run_window_to_value(const RunWindow& window);
[[nodiscard]] json::Value input_digest_to_value(const InputDigest& digest);
[[nodiscard]] json::Value manifest_to_value(const RunManifest& manifest);
[[nodiscard]] json::Value evidence_to_value(const Evidence& evidence);
[[nodiscard]] json::Value allocation_to_value(const Allocation& allocation);
[[nodiscard]] json::Value result_to_value(const ReconciliationResult& result);
[[nodiscard]] json::Value local_read_row_to_value(const LocalReadRow& row);
[[nodiscard]] json::Value local_read_projection_to_value(const LocalReadProjection& page);

// The names under which the matching engine and the import reach the same builders.
inline json::Value entry_to_json_value(const Entry& e) { return entry_to_value(e); }
inline json::Value manifest_to_json_value(const RunManifest& m) { return manifest_to_value(m); }
inline json::Value result_to_json_value(const ReconciliationResult& r) { return result_to_value(r); }
inline json::Value local_read_row_to_json_value(const LocalReadRow& r) { return local_read_row_to_value(r); }

// --- compact text, appended to `out` -------------------------------------------------------
void write_entry_json(const Entry& entry, std::string& out);
void write_manifest_json(const RunManifest& manifest, std::string& out);
void write_allocation_json(const Allocation& allocation, std::string& out);
void write_result_json(const ReconciliationResult& result, std::string& out);
// write_result_json with the allocations' texts given: `allocation_texts[i]` must be what
// write_allocation_json writes for `result.allocations[i]` (the caller has them already).
void write_result_json(const ReconciliationResult& result, std::span<const std::string> allocation_texts,
                       std::string& out);
void write_allocations_json(std::span<const Allocation> allocations, std::string& out);
void write_components_json(std::span<const EntryComponent> components, std::string& out);

}  // namespace ledgrove::contracts
