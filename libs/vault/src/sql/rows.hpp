#pragma once
// Decoding stored rows: the JSON column rule and one decoder per row kind the store reads.
//
// A decoder reads its columns in query order with the strict column readers of statement.hpp,
// stops at the first failing column, then applies the checks the schema does not guarantee.
// Failures of column rules and of fixed-word or unsigned-range checks are database-library
// errors (DATABASE_ERROR once mapped); a stored JSON text that does not parse or is not a valid
// contract value is CORRUPT_SNAPSHOT.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/records.hpp"
#include "sql/statement.hpp"

namespace ledgrove::vault {

// Exactly one JSON value, with only space, tab, line feed and carriage return around it,
// nesting at most 127 deep. A member name repeated in one object is refused too: the store never
// writes one, so a stored text holding one is not ours. The caller picks the code of a failure.
[[nodiscard]] std::expected<contracts::json::Value, contracts::json::ReadError> parse_json_column(
    std::string_view text);

// parse_json_column, then the contract reader; either failure is CORRUPT_SNAPSHOT.
template <class Reader>
[[nodiscard]] auto decode_stored_json(std::string_view text, Reader&& reader)
    -> VaultResult<typename std::invoke_result_t<Reader&, contracts::json::Value&&>::value_type> {
  auto value = parse_json_column(text);
  if (!value) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  auto parsed = reader(std::move(*value));
  if (!parsed) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return std::move(*parsed);
}

// A page built from stored rows, written to its JSON value and read back through the contracts;
// any failure is CORRUPT_SNAPSHOT. Answers the page as read back.
[[nodiscard]] VaultResult<contracts::LocalReadProjection> revalidate_projection(
    const contracts::LocalReadProjection& page);

// --- row decoders (columns in the order given) ------------------------------------------------

// event_id, kind, sequence (not negative).
[[nodiscard]] DatabaseResult<OutboxEvent> decode_outbox_row(const Row& row);
// mapping_id, version.
[[nodiscard]] DatabaseResult<MappingVersion> decode_mapping_row(const Row& row);
// source_id, file_id, relative_name, sha256.
[[nodiscard]] DatabaseResult<ManagedInput> decode_managed_input_row(const Row& row);
// source_id, role (exactly one of the four role texts), root, establishment, account_id,
// currency, layout_mapping_version.
[[nodiscard]] DatabaseResult<SnapshotSource> decode_source_row(const Row& row);
// financial_revision (not negative), ordinal (0 to 4294967295), suggestion_id, actor_id,
// action (exactly "accept", "reject" or "undo").
[[nodiscard]] DatabaseResult<FinancialHistoryEvent> decode_history_row(const Row& row);
// sequence (not negative), label.
[[nodiscard]] DatabaseResult<RunCheckpoint> decode_checkpoint_row(const Row& row);

// entry_json, parsed into an Entry.
[[nodiscard]] VaultResult<contracts::Entry> decode_entry_row(const Row& row);
// run_id, manifest_json parsed into a RunManifest (the manifest's runId is not compared).
[[nodiscard]] VaultResult<RunListItem> decode_run_list_row(const Row& row);
// left_entry_id, right_entry_id, allocation_json parsed into an Allocation whose leftId and
// rightId equal the two columns, one of which must be `entry_id` (the entry the query asked about).
[[nodiscard]] VaultResult<contracts::Allocation> decode_allocation_row(const Row& row, std::string_view entry_id);

// A text column holding one of a fixed set of words.
template <class E>
[[nodiscard]] DatabaseResult<E> read_word(const Row& row, int column,
                                          std::optional<E> (*recognise)(std::string_view) noexcept) {
  auto text = row.read_text(column);
  if (!text) return std::unexpected(std::move(text).error());
  if (auto word = recognise(*text)) return *word;
  return std::unexpected(row.malformed(column, "word outside its set"));
}

// An integer column that the data model keeps unsigned: refused below 0 (and above `max`).
[[nodiscard]] DatabaseResult<std::uint64_t> read_unsigned(const Row& row, int column,
                                                          std::uint64_t max = UINT64_MAX);

}  // namespace ledgrove::vault
