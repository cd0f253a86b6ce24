// The control journal: events read back are proved against their stored bytes (which must be
// the canonical encoding of the event the row's columns describe); acknowledgements are
// recorded strictly in sequence order.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "sql/rows.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault {
namespace {

// Serves a run's control events: a page of one generation, the next event still open, the latest
// generation, and the acknowledgement of a single event. Rows read back go through
// decode_event_columns and then check_stored_event, so columns and wire bytes that disagree
// surface as CorruptSnapshot instead of reaching the caller. A NULL acknowledged_sequence is what
// marks an event as open; the next-event query and the ordering check both rest on it. Functions
// taking a Connection expect the caller to hold the vault already, while those taking a Vault go
// through locked first.
[[nodiscard]] std::optional<contracts::RunEventKind> event_kind_from_text(std::string_view text) noexcept {
  return contracts::from_spelling<contracts::RunEventKind>(text);
}

// Columns: generation, sequence, kind, wire, result_commitment.
[[nodiscard]] DatabaseResult<ControlEvent> decode_event_columns(const Row& row) {
  // The acknowledged_sequence member is not set here. The page reader fills it from its own sixth
  // column, and the next-event reader selects rows where it is NULL, so its unset value is already
  // right.
  ControlEvent event;
  auto generation = read_unsigned(row, 0);
  if (!generation) return std::unexpected(std::move(generation).error());
  auto sequence = read_unsigned(row, 1);
  if (!sequence) return std::unexpected(std::move(sequence).error());
  auto kind = read_word<contracts::RunEventKind>(row, 2, event_kind_from_text);
  if (!kind) return std::unexpected(std::move(kind).error());
  auto wire = row.read_blob(3);
  if (!wire) return std::unexpected(std::move(wire).error());
  auto commitment = row.read_optional_text(4);
  if (!commitment) return std::unexpected(std::move(commitment).error());
  event.generation = *generation;
  event.sequence = *sequence;
  event.kind = *kind;
  event.wire = std::move(*wire);
  event.result_commitment = std::move(*commitment);
  return event;
}

// Parses the wire bytes, encodes the result again and compares both the fields and the bytes. The
// field comparison catches columns that describe another event; the byte comparison catches wire
// that parses to the right event but is not written the way the encoder writes it. Every failure
// is reported as CorruptSnapshot, because the input comes from the store and not from the caller.
[[nodiscard]] VaultStatus check_stored_event(const ControlEvent& row) {
  // This view borrows the bytes of row.wire, so it must not outlive row.
  const std::string_view wire(reinterpret_cast<const char*>(row.wire.data()), row.wire.size());
  auto parsed = contracts::parse_run_event(wire);
  if (!parsed) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  auto encoded = contracts::encode_run_event(*parsed);
  if (!encoded) return std::unexpected(VaultErrorCode::CorruptSnapshot);
  if (parsed->version != 1 || parsed->generation != row.generation || parsed->sequence != row.sequence ||
      parsed->kind != row.kind || parsed->result_commitment != row.result_commitment || *encoded != wire) {
    return std::unexpected(VaultErrorCode::CorruptSnapshot);
  }
  return {};
}

}  // namespace

VaultResult<std::vector<ControlEvent>> read_control_event_page(Connection& connection, std::string_view run_id,
                                                               std::int64_t generation, std::uint64_t limit) {
  // The upper bound also keeps limit + 1 below from wrapping to 0, and it has to be tested before
  // that sum is formed.
  if (limit == 0 || limit > kMaxControlJournalPage || generation < 0) {
    return std::unexpected(VaultErrorCode::InvalidSnapshot);
  }
  // One row more than the limit is requested so that an overfull generation can be told from an
  // exactly full one. With limit 2 the query binds 3: two rows back are the whole generation,
  // three mean there is more.
  auto events = query_all_rows(
      connection,
      "SELECT generation, sequence, kind, wire, result_commitment, acknowledged_sequence FROM control_events "
      "WHERE run_id = ?1 AND generation = ?2 ORDER BY sequence LIMIT ?3",
      {SqlParameter::text(run_id), SqlParameter::integer(generation),
       SqlParameter::integer(static_cast<std::int64_t>(limit + 1))},
      [](const Row& row) -> VaultResult<ControlEvent> {
        auto event = mapped(decode_event_columns(row));
        if (!event) return std::unexpected(std::move(event).error());
        auto acknowledged = mapped(row.read_optional_integer(5));
        if (!acknowledged) return std::unexpected(std::move(acknowledged).error());
        LEDGROVE_TRY(check_stored_event(*event));
        if (*acknowledged) {
          // Tested before the cast, since -1 would otherwise turn into the largest unsigned 64-bit
          // value.
          if (**acknowledged < 0) return std::unexpected(VaultErrorCode::CorruptSnapshot);
          event->acknowledged_sequence = static_cast<std::uint64_t>(**acknowledged);
        }
        return std::move(*event);
      });
  if (!events) return std::unexpected(std::move(events).error());
  // An overfull generation is an error, never a shortened list. The function takes no starting
  // sequence, so a caller cannot fetch the remainder with a second call and must ask with a larger
  // limit.
  if (events->size() > limit) return std::unexpected(VaultErrorCode::ControlJournalTruncated);
  return std::move(*events);
}

// An empty optional means that nothing is open, which covers both a generation whose events are
// all acknowledged and one that has no events at all.
VaultResult<std::optional<ControlEvent>> read_next_unacknowledged_event(Connection& connection,
                                                                        std::string_view run_id,
                                                                        std::int64_t generation) {
  if (generation < 0) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  auto row = mapped(optional_row(query_one_row(connection,
                                        "SELECT generation, sequence, kind, wire, result_commitment FROM control_events "
                                        "WHERE run_id = ?1 AND generation = ?2 AND acknowledged_sequence IS NULL "
                                        "ORDER BY sequence LIMIT 1",
                                        {SqlParameter::text(run_id), SqlParameter::integer(generation)},
                                        [](const Row& r) { return decode_event_columns(r); })));
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<ControlEvent>();
  LEDGROVE_TRY(check_stored_event(**row));
  return std::move(*row);
}

// Acknowledges one event, provided that every earlier event of its generation is acknowledged.
// With events 1, 2 and 3 and only 1 acknowledged, asking for 3 gives RevisionConflict because 2 is
// open, asking for 2 succeeds, and asking for 1 again succeeds without a write, so a caller may
// repeat a call whose answer it lost.
VaultStatus acknowledge_control_event_tx(Connection& connection, std::string_view run_id, std::int64_t generation,
                                         std::int64_t sequence) {
  // The write transaction opens before the reads so that both checks and the update see the same
  // state. Returning early drops it without a commit, which rolls it back.
  auto transaction = mapped(begin_write_transaction(connection));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  Connection& tx = transaction->connection();
  if (generation < 0 || sequence < 0) return std::unexpected(VaultErrorCode::InvalidSnapshot);
  // One key serves all three statements, so ?1, ?2 and ?3 must keep the same meaning in each of
  // them.
  const std::initializer_list<SqlParameter> key = {SqlParameter::text(run_id), SqlParameter::integer(generation),
                                                   SqlParameter::integer(sequence)};

  // The value has two optional layers: the outer one is empty when there is no such event, the
  // inner one when the event exists but its column is NULL.
  auto acknowledged = mapped(optional_row(query_one_row(
      tx, "SELECT acknowledged_sequence FROM control_events WHERE run_id = ?1 AND generation = ?2 AND sequence = ?3",
      key, [](const Row& r) { return r.read_optional_integer(0); })));
  if (!acknowledged) return std::unexpected(std::move(acknowledged).error());
  if (!*acknowledged) return std::unexpected(VaultErrorCode::RevisionConflict);

  auto earlier_open = mapped(query_one_row(tx,
                                    "SELECT EXISTS(SELECT 1 FROM control_events WHERE run_id = ?1 AND generation = ?2 "
                                    "AND sequence < ?3 AND acknowledged_sequence IS NULL)",
                                    key, [](const Row& r) { return r.read_boolean(0); }));
  if (!earlier_open) return std::unexpected(std::move(earlier_open).error());
  if (*earlier_open) return std::unexpected(VaultErrorCode::RevisionConflict);

  // An event acknowledged before skips the update and goes straight to the commit.
  if (!(**acknowledged).has_value()) {
    auto changed = mapped(execute_statement(tx,
                                     "UPDATE control_events SET acknowledged_sequence = sequence WHERE run_id = ?1 AND "
                                     "generation = ?2 AND sequence = ?3 AND acknowledged_sequence IS NULL",
                                     key));
    if (!changed) return std::unexpected(std::move(changed).error());
    // The row was seen open within this transaction, so any count but one means the update did not
    // do what the checks promised, and nothing is committed.
    if (*changed != 1) return std::unexpected(VaultErrorCode::RevisionConflict);
  }
  return mapped(commit_transaction(std::move(*transaction)));
}

VaultResult<std::vector<ControlEvent>> read_control_journal(Vault& vault, std::string_view run_id,
                                                            std::int64_t generation, std::uint64_t limit) {
  return locked(vault,
      [&](Connection& connection) { return read_control_event_page(connection, run_id, generation, limit); });
}

VaultResult<std::optional<ControlEvent>> next_unacknowledged_control_event(Vault& vault, std::string_view run_id,
                                                                           std::int64_t generation) {
  return locked(vault,
      [&](Connection& connection) { return read_next_unacknowledged_event(connection, run_id, generation); });
}

// Picks the highest generation number, not the most recently inserted row. Sorting with LIMIT 1
// yields no row for a run without events, which becomes the empty optional; MAX would yield a row
// holding NULL instead.
VaultResult<std::optional<std::uint64_t>> latest_control_generation(Vault& vault, std::string_view run_id) {
  return locked(vault, [&](Connection& connection) -> VaultResult<std::optional<std::uint64_t>> {
    auto row = mapped(optional_row(query_one_row(connection,
                                                 "SELECT generation FROM control_events WHERE run_id = ?1 "
                                                 "ORDER BY generation DESC LIMIT 1",
                                                 {SqlParameter::text(run_id)},
                                                 [](const Row& r) { return read_unsigned(r, 0); })));
    if (!row) return std::unexpected(std::move(row).error());
    return *row;
  });
}

VaultStatus acknowledge_control_event(Vault& vault, std::string_view run_id, std::int64_t generation,
                                      std::int64_t sequence) {
  return locked(vault,
      [&](Connection& connection) { return acknowledge_control_event_tx(connection, run_id, generation, sequence); });
}

}  // namespace ledgrove::vault
