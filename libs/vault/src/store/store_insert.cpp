// Writing a new run: every row of its snapshot, parents before children so that the foreign
// keys, which the connection enforces at once, always find their row.

#include <cstdint>
#include <limits>
#include <string>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "store/bodies.hpp"

namespace ledgrove::vault {
namespace {

// Integers are bound as signed 64-bit values, so 9223372036854775807 is the largest unsigned value
// that can be stored unchanged.
constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

[[nodiscard]] bool fits_signed(std::uint64_t value) noexcept { return value <= kSignedMax; }
// Converts without checking. Callers must have passed the value through fits_signed, or know it is
// small, because anything above kSignedMax would be stored as a negative number.
[[nodiscard]] SqlParameter as_integer(std::uint64_t value) noexcept {
  return SqlParameter::integer(static_cast<std::int64_t>(value));
}

// N is deduced from the braced list at the call, so the parameter count always matches the list.
// The first element fills ?1, the second ?2, and so on, which makes the order of each list below
// as binding as the column order.
template <std::size_t N>
[[nodiscard]] VaultStatus run(Connection& connection, std::string_view sql, const SqlParameter (&parameters)[N]) {
  auto done = mapped(execute_statement(connection, sql, SqlParameters(parameters, N)));
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

// The projection columns of one entry: derived from the result, never from the entry itself.
struct EntryProjection {
  std::string residual_cents;
  bool pending = true;
  std::uint64_t result_revision = 0;
};

// Without a result the entry is wholly open: cents "500" gives residual "500", pending, revision
// 0. With a result at revision 3 that lists a residual of "120" and doesn't name the entry as
// pending, it gives "120", not pending, revision 3. An entry missing from the residuals keeps its
// full cents, whether or not it is pending.
[[nodiscard]] EntryProjection project(const contracts::Entry& entry,
                                      const std::optional<contracts::ReconciliationResult>& result) {
  if (!result) return {entry.cents, true, 0};
  EntryProjection projection;
  auto residual = result->residuals.find(entry.id);
  projection.residual_cents = residual == result->residuals.end() ? entry.cents : residual->second;
  projection.pending = false;
  // A linear scan made once per entry, so the cost of storing a snapshot grows with entries times
  // pending ids.
  for (const auto& id : result->pending_ids) {
    if (id == entry.id) {
      projection.pending = true;
      break;
    }
  }
  projection.result_revision = result->revision;
  return projection;
}

}  // namespace

// Empty text is taken as a failed rendering and becomes an error, so a blank JSON column is never
// written from it.
VaultResult<std::string> render_allocation_text(const contracts::Allocation& allocation) {
  std::string text;
  contracts::write_allocation_json(allocation, text);
  if (text.empty()) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  return text;
}

VaultResult<std::string> render_result_text(const contracts::ReconciliationResult& result) {
  std::string text;
  contracts::write_result_json(result, text);
  if (text.empty()) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  return text;
}

// Takes allocation texts that are already rendered instead of producing them again. Only their
// number is checked here; keeping them in the order of result.allocations is up to the caller.
VaultResult<std::string> render_result_text(const contracts::ReconciliationResult& result,
                                            std::span<const std::string> allocation_texts) {
  if (allocation_texts.size() != result.allocations.size()) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  std::string text;
  contracts::write_result_json(result, allocation_texts, text);
  if (text.empty()) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  return text;
}

// Neither begins nor commits a transaction. A failure halfway leaves the earlier rows in place, so
// the caller must hold a write transaction that it abandons on error, as create_run_idempotent_tx
// does.
VaultStatus insert_run_snapshot(Connection& connection, const RunSnapshot& snapshot) {
  const auto& manifest = snapshot.manifest;
  const std::string_view run_id = manifest.run_id;
  // These two values are used by several inserts below, so they are checked once, before anything
  // is written. Values belonging to single events are checked in their own loops.
  if (!fits_signed(snapshot.store_version)) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  if (snapshot.result && !fits_signed(snapshot.result->revision)) {
    return std::unexpected(VaultErrorCode::InvalidSnapshot);
  }

  // MAX over an empty table is NULL, which COALESCE turns into 0, so the first run gets ordinal 1.
  // With ordinals 1, 2 and 5 stored, the next is 6. Reading and then inserting is only sound while
  // the caller's write transaction keeps other writers out.
  auto largest = mapped(query_one_row(connection, "SELECT COALESCE(MAX(creation_ordinal), 0) FROM runs", {},
                               [](const Row& row) { return row.read_integer(0); }));
  if (!largest) return std::unexpected(std::move(largest).error());
  // At the maximum, adding one would overflow a signed integer, which is undefined behaviour, so
  // the run is refused instead.
  if (*largest < 0 || *largest == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(VaultErrorCode::InvalidSnapshot);
  }
  const std::int64_t ordinal = *largest + 1;

  std::string manifest_text;
  contracts::write_manifest_json(manifest, manifest_text);
  if (manifest_text.empty()) return std::unexpected(VaultErrorCode::InvalidSnapshot);

  // NULL records that the run has no result, which stays distinct from a result whose revision is
  // 0.
  const SqlParameter financial_revision =
      snapshot.result ? as_integer(snapshot.result->revision) : SqlParameter::null();
  // The run row comes first because each later insert carries its run_id.
  LEDGROVE_TRY(run(connection,
                   "INSERT INTO runs(run_id, root, manifest_json, state, store_version, financial_revision, "
                   "creation_ordinal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {SqlParameter::text(run_id), SqlParameter::text(manifest.root), SqlParameter::text(manifest_text),
                    SqlParameter::text(spelling(snapshot.state)), as_integer(snapshot.store_version),
                    financial_revision, SqlParameter::integer(ordinal)}));

  // Sources precede the input files and entries, whose rows name a source_id.
  for (const auto& source : snapshot.sources) {
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO sources(run_id, source_id, role, root, establishment, account_id, currency, "
                     "layout_mapping_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     {SqlParameter::text(run_id), SqlParameter::text(source.source_id),
                      SqlParameter::text(contracts::spelling(source.role)), SqlParameter::text(source.root),
                      SqlParameter::text(source.establishment), SqlParameter::text(source.account_id),
                      SqlParameter::text(source.currency), SqlParameter::text(source.layout_mapping_version)}));
  }

  for (const auto& digest : manifest.input_digests) {
    LEDGROVE_TRY(run(connection, "INSERT INTO input_files(run_id, source_id, file_id, sha256) VALUES (?1, ?2, ?3, ?4)",
                     {SqlParameter::text(run_id), SqlParameter::text(digest.source_id),
                      SqlParameter::text(digest.file_id), SqlParameter::text(digest.sha256)}));
  }

  // One buffer serves all entries to save allocations. Clearing it before each rendering matters:
  // leftover text would hide a failed rendering from the empty check and could end up in the wrong
  // row.
  std::string entry_text;
  for (const auto& entry : snapshot.entries) {
    const EntryProjection projection = project(entry, snapshot.result);
    entry_text.clear();
    contracts::write_entry_json(entry, entry_text);
    if (entry_text.empty()) return std::unexpected(VaultErrorCode::InvalidSnapshot);
    // The full entry is kept as JSON, while the cents and the projection get columns of their own.
    // The revision needs no further check: it is either 0 or the result revision tested at the
    // top.
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO entries(run_id, entry_id, source_id, file_id, cents, entry_json, residual_cents, "
                     "pending, result_revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     {SqlParameter::text(run_id), SqlParameter::text(entry.id),
                      SqlParameter::text(entry.origin.source_id), SqlParameter::text(entry.origin.file_id),
                      SqlParameter::text(entry.cents), SqlParameter::text(entry_text),
                      SqlParameter::text(projection.residual_cents), SqlParameter::boolean(projection.pending),
                      as_integer(projection.result_revision)}));
  }

  // A run without a result gets no revision or allocation rows. Otherwise the revision row is
  // written before the allocations that repeat its run_id and revision.
  if (snapshot.result) {
    const auto& result = *snapshot.result;
    auto result_text = render_result_text(result);
    if (!result_text) return std::unexpected(std::move(result_text).error());
    LEDGROVE_TRY(run(connection, "INSERT INTO revisions(run_id, revision, result_json) VALUES (?1, ?2, ?3)",
                     {SqlParameter::text(run_id), as_integer(result.revision), SqlParameter::text(*result_text)}));
    // Numbers allocations from 0 in list order, so three of them get 0, 1 and 2 and can be read
    // back in the same sequence.
    std::int64_t position = 0;
    for (const auto& allocation : result.allocations) {
      auto allocation_text = render_allocation_text(allocation);
      if (!allocation_text) return std::unexpected(std::move(allocation_text).error());
      LEDGROVE_TRY(run(connection,
                       "INSERT INTO allocations(run_id, revision, ordinal, left_entry_id, right_entry_id, cents, "
                       "allocation_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       {SqlParameter::text(run_id), as_integer(result.revision), SqlParameter::integer(position),
                        SqlParameter::text(allocation.left_id), SqlParameter::text(allocation.right_id),
                        SqlParameter::text(allocation.cents), SqlParameter::text(*allocation_text)}));
      ++position;
    }
  }

  // Each event keeps its own financial revision, while created_store_version comes from the
  // snapshot and is therefore the same for every row written here.
  for (const auto& event : snapshot.financial_history) {
    if (!fits_signed(event.financial_revision)) return std::unexpected(VaultErrorCode::InvalidSnapshot);
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO financial_history(run_id, financial_revision, ordinal, suggestion_id, actor_id, "
                     "action, created_store_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     {SqlParameter::text(run_id), as_integer(event.financial_revision),
                      SqlParameter::integer(event.ordinal), SqlParameter::text(event.suggestion_id),
                      SqlParameter::text(event.actor_id), SqlParameter::text(spelling(event.action)),
                      as_integer(snapshot.store_version)}));
  }

  // A snapshot carries at most one checkpoint; without one, no row is written.
  if (snapshot.checkpoint) {
    if (!fits_signed(snapshot.checkpoint->sequence)) return std::unexpected(VaultErrorCode::InvalidSnapshot);
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO checkpoints(run_id, sequence, label, created_store_version) VALUES (?1, ?2, ?3, ?4)",
                     {SqlParameter::text(run_id), as_integer(snapshot.checkpoint->sequence),
                      SqlParameter::text(snapshot.checkpoint->label), as_integer(snapshot.store_version)}));
  }

  // Outbox rows share the caller's transaction with the run they report, so an event becomes
  // visible only if its run is committed too.
  for (const auto& event : snapshot.outbox) {
    if (!fits_signed(event.sequence)) return std::unexpected(VaultErrorCode::InvalidSnapshot);
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO outbox(event_id, run_id, kind, sequence, created_store_version) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {SqlParameter::text(event.event_id), SqlParameter::text(run_id), SqlParameter::text(event.kind),
                      as_integer(event.sequence), as_integer(snapshot.store_version)}));
  }

  for (const auto& mapping : snapshot.mappings) {
    LEDGROVE_TRY(run(connection, "INSERT INTO mappings(run_id, mapping_id, version) VALUES (?1, ?2, ?3)",
                     {SqlParameter::text(run_id), SqlParameter::text(mapping.mapping_id),
                      SqlParameter::text(mapping.version)}));
  }

  for (const auto& input : snapshot.managed_inputs) {
    LEDGROVE_TRY(run(connection,
                     "INSERT INTO managed_inputs(run_id, source_id, file_id, relative_name, sha256) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {SqlParameter::text(run_id), SqlParameter::text(input.source_id),
                      SqlParameter::text(input.file_id), SqlParameter::text(input.relative_name),
                      SqlParameter::text(input.sha256)}));
  }
  // Success means that every insert was accepted, not that the run is durable; that takes the
  // caller's commit.
  return {};
}

}  // namespace ledgrove::vault
