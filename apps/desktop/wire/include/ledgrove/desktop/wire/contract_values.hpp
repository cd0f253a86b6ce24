#pragma once
// The contract records as the desktop program sends them: as value trees (the worker's start and
// entries frames, the local API's result page) and as compact text written straight from the
// record (the `get_result_page` answer, the run-input size check, the demonstration rows).
//
// Both forms carry the same members with the same values and differ only in member order: the
// compact text lists them in declaration order, a value tree in byte order of their names. Only
// `Entry`'s absent `description` is left out; every other absent value is null. Nothing here
// checks a value, and nothing fails for a record of the contracts' shape.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/codes.hpp"

namespace ledgrove::desktop::wire {

namespace json = contracts::json;

// --- value forms -------------------------------------------------------------------------------
// The value form of each nested record is the contracts' own (ref_to_value, entry_to_value, ...).
using contracts::allocation_to_value;
using contracts::entry_component_to_value;
using contracts::entry_to_value;
using contracts::evidence_to_value;
using contracts::input_digest_to_value;
using contracts::local_read_row_to_value;
using contracts::ref_to_value;
using contracts::run_window_to_value;

// The "manifest" member of the worker's start frame.
[[nodiscard]] json::Value run_manifest_to_value(const contracts::RunManifest& manifest);
// The "entries" member of an entries frame: one object per entry, in order.
[[nodiscard]] json::Value entries_to_array(std::span<const contracts::Entry> entries);
// The local API's result page body.
[[nodiscard]] json::Value projection_to_api_value(const contracts::LocalReadProjection& page);
// An array holding a copy of each value, in order.
[[nodiscard]] json::Value values_to_array(std::span<const json::Value> values);

// --- compact forms, appended to `out` ------------------------------------------------------------
void write_ref(const contracts::Ref& ref, std::string& out);
void write_entry_component(const contracts::EntryComponent& component, std::string& out);
void write_entry(const contracts::Entry& entry, std::string& out);
void write_evidence(const contracts::Evidence& evidence, std::string& out);
void write_allocation(const contracts::Allocation& allocation, std::string& out);
void write_local_read_row(const contracts::LocalReadRow& row, std::string& out);

// The `get_result_page` answer.
[[nodiscard]] std::string write_local_read_projection(const contracts::LocalReadProjection& page);
// A JSON array of each entry's compact form; the two bytes "[]" for no entries.
[[nodiscard]] std::string write_entry_list(std::span<const contracts::Entry> entries);

// --- run-input size check --------------------------------------------------------------------------
inline constexpr std::size_t kMaxRunEntries = 10000;
// 4 MiB less 4095 bytes: a compact entry list this long or longer is refused.
inline constexpr std::size_t kRunInputRefusedBytes = 4'190'209;

// RUN_INPUT_LIMIT for more than kMaxRunEntries entries (refused without writing them) or for an
// entry list whose compact text is kRunInputRefusedBytes or longer.
[[nodiscard]] std::expected<void, WireCode> check_run_input_limit(std::span<const contracts::Entry> entries);

}  // namespace ledgrove::desktop::wire
