/*
 * Turns rows of the store's queries into its record types. Each decoder reads columns by position
 * into locals, passes the first error on and hands over a record only once every column has been
 * read, so the order of the query's columns and of the reads here must change together. Columns
 * holding JSON go through decode_stored_json, which joins the strict JSON parser to a contract
 * reader. Decoders that do so answer a vault result, because they can fail in the content as well
 * as in the column.
 */
#include "sql/rows.hpp"

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"

namespace ledgrove::vault {

std::expected<contracts::json::Value, contracts::json::ReadError> parse_json_column(std::string_view text) {
  return contracts::json::read_strict_json(text);
}

VaultResult<contracts::LocalReadProjection> revalidate_projection(const contracts::LocalReadProjection& page) {
  // The page was put together from separate columns, so the reader's rules have not yet been
  // applied to it as a whole; the trip through JSON applies them.
  auto parsed = contracts::parse_local_read_projection(contracts::local_read_projection_to_value(page));
  if (!parsed) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return std::move(*parsed);
}

DatabaseResult<std::uint64_t> read_unsigned(const Row& row, int column, std::uint64_t max) {
  auto value = row.read_integer(column);
  if (!value) return std::unexpected(std::move(value).error());
  // The sign is tested before the cast: -1 would become 18446744073709551615 and pass the default
  // maximum.
  if (*value < 0) return std::unexpected(row.malformed(column, "negative value"));
  if (static_cast<std::uint64_t>(*value) > max) return std::unexpected(row.malformed(column, "value out of range"));
  return static_cast<std::uint64_t>(*value);
}

DatabaseResult<OutboxEvent> decode_outbox_row(const Row& row) {
  OutboxEvent event;
  auto event_id = row.read_text(0);
  if (!event_id) return std::unexpected(std::move(event_id).error());
  auto kind = row.read_text(1);
  if (!kind) return std::unexpected(std::move(kind).error());
  auto sequence = read_unsigned(row, 2);
  if (!sequence) return std::unexpected(std::move(sequence).error());
  event.event_id = std::move(*event_id);
  event.kind = std::move(*kind);
  event.sequence = *sequence;
  return event;
}

DatabaseResult<MappingVersion> decode_mapping_row(const Row& row) {
  auto mapping_id = row.read_text(0);
  if (!mapping_id) return std::unexpected(std::move(mapping_id).error());
  auto version = row.read_text(1);
  if (!version) return std::unexpected(std::move(version).error());
  return MappingVersion{std::move(*mapping_id), std::move(*version)};
}

DatabaseResult<ManagedInput> decode_managed_input_row(const Row& row) {
  ManagedInput input;
  // Listed in column order. All four are strings, so a swapped pair would compile and silently
  // store a text under the wrong field.
  std::string* fields[] = {&input.source_id, &input.file_id, &input.relative_name, &input.sha256};
  for (int column = 0; column < 4; ++column) {
    auto text = row.read_text(column);
    if (!text) return std::unexpected(std::move(text).error());
    *fields[column] = std::move(*text);
  }
  return input;
}

DatabaseResult<SnapshotSource> decode_source_row(const Row& row) {
  SnapshotSource source;
  auto source_id = row.read_text(0);
  if (!source_id) return std::unexpected(std::move(source_id).error());
  auto role = read_word<contracts::SourceRole>(row, 1, source_role_from_text);
  if (!role) return std::unexpected(std::move(role).error());
  source.source_id = std::move(*source_id);
  source.role = *role;
  // Entry i belongs to column 2 + i, as columns 0 and 1 were read above: root is column 2,
  // layout_mapping_version column 6.
  std::string* rest[] = {&source.root, &source.establishment, &source.account_id, &source.currency,
                         &source.layout_mapping_version};
  for (int i = 0; i < 5; ++i) {
    auto text = row.read_text(2 + i);
    if (!text) return std::unexpected(std::move(text).error());
    *rest[i] = std::move(*text);
  }
  return source;
}

DatabaseResult<FinancialHistoryEvent> decode_history_row(const Row& row) {
  FinancialHistoryEvent event;
  auto revision = read_unsigned(row, 0);
  if (!revision) return std::unexpected(std::move(revision).error());
  // This bound is what lets the cast to 32 bits below keep the value: 4294967295 passes,
  // 4294967296 is refused.
  auto ordinal = read_unsigned(row, 1, UINT32_MAX);
  if (!ordinal) return std::unexpected(std::move(ordinal).error());
  auto suggestion_id = row.read_text(2);
  if (!suggestion_id) return std::unexpected(std::move(suggestion_id).error());
  auto actor_id = row.read_text(3);
  if (!actor_id) return std::unexpected(std::move(actor_id).error());
  auto action = read_word<ReviewAction>(row, 4, review_action_from_text);
  if (!action) return std::unexpected(std::move(action).error());
  event.financial_revision = *revision;
  event.ordinal = static_cast<std::uint32_t>(*ordinal);
  event.suggestion_id = std::move(*suggestion_id);
  event.actor_id = std::move(*actor_id);
  event.action = *action;
  return event;
}

DatabaseResult<RunCheckpoint> decode_checkpoint_row(const Row& row) {
  auto sequence = read_unsigned(row, 0);
  if (!sequence) return std::unexpected(std::move(sequence).error());
  auto label = row.read_text(1);
  if (!label) return std::unexpected(std::move(label).error());
  // The query gives the sequence first, while the record takes the label first.
  return RunCheckpoint{std::move(*label), *sequence};
}

VaultResult<contracts::Entry> decode_entry_row(const Row& row) {
  auto text = row.read_text(0);
  // The column reader's database error converts to the vault's error type on return; only a
  // failure in the JSON itself becomes CorruptSnapshot.
  if (!text) return std::unexpected(std::move(text).error());
  return decode_stored_json(*text, contracts::parse_entry);
}

VaultResult<RunListItem> decode_run_list_row(const Row& row) {
  auto run_id = row.read_text(0);
  if (!run_id) return std::unexpected(std::move(run_id).error());
  auto text = row.read_text(1);
  if (!text) return std::unexpected(std::move(text).error());
  auto manifest = decode_stored_json(*text, contracts::parse_run_manifest);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  return RunListItem{std::move(*run_id), std::move(*manifest)};
}

VaultResult<contracts::Allocation> decode_allocation_row(const Row& row, std::string_view entry_id) {
  auto left = row.read_text(0);
  if (!left) return std::unexpected(std::move(left).error());
  auto right = row.read_text(1);
  if (!right) return std::unexpected(std::move(right).error());
  auto text = row.read_text(2);
  if (!text) return std::unexpected(std::move(text).error());
  auto allocation = decode_stored_json(*text, contracts::parse_allocation);
  if (!allocation) return std::unexpected(std::move(allocation).error());
  // The ids are stored twice, in columns and in the JSON, and must agree side by side. Asked about
  // "e1", a row with columns "e1" and "e2" passes if the JSON says the same; with the two swapped
  // in the JSON, or with columns "e2" and "e3", it is refused.
  if (allocation->left_id != *left || allocation->right_id != *right || (*left != entry_id && *right != entry_id))
    return std::unexpected(VaultErrorCode::CorruptSnapshot);
  return std::move(*allocation);
}

}  // namespace ledgrove::vault
