// Idempotent run creation: a retried request finds the run its first attempt created, a key
// reused for other content is refused, and new content creates exactly one run.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault {
namespace {

using Outcome = IdempotentRunOutcome;

// Accepts exactly 64 characters of 0-9 or a-f, so an empty string fails on length and an uppercase
// "A" fails on range. Holding keys to one letter case matters because existing_or_conflict
// compares content keys byte for byte.
[[nodiscard]] bool is_key(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What one stored key stands for: the content it was first used with and the run that answers for
// it. Both are owned strings, so a Binding outlives the row it was read from.
struct Binding {
  std::string content_key;
  std::string run_id;
};

// The result has two layers that callers must test in order: the outer one fails on a database
// error, the inner optional is empty when the key has no row. The root is part of the search, so
// the same key under two roots names two separate bindings.
[[nodiscard]] VaultResult<std::optional<Binding>> key_lookup(Connection& connection, std::string_view root,
                                                             std::string_view key) {
  auto row = mapped(optional_row(query_one_row(
      connection, "SELECT content_key, run_id FROM idempotency_bindings WHERE root = ?1 AND idempotency_key = ?2",
      {SqlParameter::text(root), SqlParameter::text(key)}, [](const Row& r) -> DatabaseResult<Binding> {
        auto content = r.read_text(0);
        if (!content) return std::unexpected(std::move(content).error());
        auto run = r.read_text(1);
        if (!run) return std::unexpected(std::move(run).error());
        return Binding{std::move(*content), std::move(*run)};
      })));
  if (!row) return std::unexpected(std::move(row).error());
  return std::move(*row);
}

// Counts keys, not runs: three keys bound to one run count as three towards the limit of the root.
[[nodiscard]] VaultResult<std::int64_t> binding_count(Connection& connection, std::string_view root) {
  return mapped(query_one_row(connection, "SELECT COUNT(*) FROM idempotency_bindings WHERE root = ?1",
                              {SqlParameter::text(root)}, [](const Row& r) { return r.read_integer(0); }));
}

// Does no lookup of its own. Both callers first establish, inside the same write transaction, that
// the key is unbound and the root has room.
[[nodiscard]] VaultStatus insert_idempotency_binding(Connection& connection, std::string_view root,
                                                     std::string_view key, std::string_view content_key,
                                                     std::string_view run_id) {
  auto done = mapped(execute_statement(connection,
                                "INSERT INTO idempotency_bindings(root, idempotency_key, content_key, run_id) "
                                "VALUES (?1, ?2, ?3, ?4)",
                                {SqlParameter::text(root), SqlParameter::text(key), SqlParameter::text(content_key),
                                 SqlParameter::text(run_id)}));
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

// Decides a replay without touching the database. A key stored with content A and sent again with
// A yields Existing and the stored run id; sent with B it yields KeyConflict and an empty id, so
// the caller isn't handed a run made from other content.
[[nodiscard]] Outcome existing_or_conflict(const Binding& binding, std::string_view content_key) {
  if (binding.content_key == content_key) return {Outcome::Kind::Existing, binding.run_id};
  return {Outcome::Kind::KeyConflict, {}};
}

}  // namespace

// Needs an open connection and runs its own write transaction on it. The checks go from the key,
// to the room left, to the content, and only when all three find nothing is the snapshot written.
// Each return before commit_transaction leaves the stored data as it was.
VaultResult<IdempotentRunOutcome> create_run_idempotent_tx(Connection& connection, const RunSnapshot& snapshot,
                                                           std::string_view idempotency_key,
                                                           std::string_view content_key) {
  LEDGROVE_TRY(validate_run_snapshot(snapshot));
  const std::string_view root = snapshot.manifest.root;
  // Only a snapshot at store version 0 can be created here; a later version would describe a run
  // that has already changed since its creation.
  if (snapshot.store_version != 0 || root.empty() || !is_key(idempotency_key) || !is_key(content_key)) {
    return std::unexpected(VaultErrorCode::InvalidSnapshot);
  }
  // The write transaction opens before the first read, so the lookups and the inserts that rely on
  // them belong to one unit of work.
  auto transaction = mapped(begin_write_transaction(connection));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  Connection& tx = transaction->connection();

  auto bound = key_lookup(tx, root, idempotency_key);
  if (!bound) return std::unexpected(std::move(bound).error());
  // A known key is answered before the capacity check, so retries still find their run when the
  // root is full.
  if (*bound) return existing_or_conflict(**bound, content_key);

  auto count = binding_count(tx, root);
  if (!count) return std::unexpected(std::move(count).error());
  // Tested before inserting, so a count one below the limit admits a last binding. It also covers
  // a new key for old content, since that adds a row too.
  if (*count >= kMaxBindingsPerRoot) return Outcome{Outcome::Kind::CapacityExceeded, {}};

  // Several keys may carry the same content key, hence LIMIT 1: one row is enough to learn the run
  // id.
  auto same_content = mapped(optional_row(query_one_row(
      tx, "SELECT run_id FROM idempotency_bindings WHERE root = ?1 AND content_key = ?2 LIMIT 1",
      {SqlParameter::text(root), SqlParameter::text(content_key)}, [](const Row& r) { return r.read_text(0); })));
  if (!same_content) return std::unexpected(std::move(same_content).error());
  if (*same_content) {
    // The new key is recorded against the run already stored and the snapshot passed in is
    // dropped. The next retry with this key then ends at key_lookup.
    LEDGROVE_TRY(insert_idempotency_binding(tx, root, idempotency_key, content_key, **same_content));
    LEDGROVE_TRY(mapped(commit_transaction(std::move(*transaction))));
    return Outcome{Outcome::Kind::Existing, std::move(**same_content)};
  }

  // The run goes in before the binding that names it, and one commit covers both. A failure in
  // between therefore can't leave a committed run that its key doesn't find.
  LEDGROVE_TRY(insert_run_snapshot(tx, snapshot));
  LEDGROVE_TRY(insert_idempotency_binding(tx, root, idempotency_key, content_key, snapshot.manifest.run_id));
  LEDGROVE_TRY(mapped(commit_transaction(std::move(*transaction))));
  // The id stays empty because the caller already holds it in snapshot.manifest.run_id.
  return Outcome{Outcome::Kind::Created, {}};
}

// Ties a key to a run that is already stored. Unlike creation it doesn't search by content,
// because the caller names the run.
VaultResult<IdempotentRunOutcome> bind_idempotency_key_tx(Connection& connection, std::string_view root,
                                                          std::string_view idempotency_key,
                                                          std::string_view content_key, std::string_view run_id) {
  if (!is_key(idempotency_key) || !is_key(content_key) || root.empty()) {
    return std::unexpected(VaultErrorCode::InvalidSnapshot);
  }
  auto transaction = mapped(begin_write_transaction(connection));
  if (!transaction) return std::unexpected(std::move(transaction).error());
  Connection& tx = transaction->connection();

  auto bound = key_lookup(tx, root, idempotency_key);
  if (!bound) return std::unexpected(std::move(bound).error());
  // The stored binding wins: with equal content the id returned is the stored one, and run_id
  // isn't consulted.
  if (*bound) return existing_or_conflict(**bound, content_key);

  auto run_root = mapped(optional_row(read_run_root(tx, run_id)));
  if (!run_root) return std::unexpected(std::move(run_root).error());
  // A run that doesn't exist and a run under another root get the same error, so a binding made
  // here stays within its root.
  if (!*run_root || **run_root != root) return std::unexpected(VaultErrorCode::InvalidSnapshot);

  auto count = binding_count(tx, root);
  if (!count) return std::unexpected(std::move(count).error());
  if (*count >= kMaxBindingsPerRoot) return Outcome{Outcome::Kind::CapacityExceeded, {}};

  LEDGROVE_TRY(insert_idempotency_binding(tx, root, idempotency_key, content_key, run_id));
  LEDGROVE_TRY(mapped(commit_transaction(std::move(*transaction))));
  return Outcome{Outcome::Kind::Existing, std::string(run_id)};
}

VaultResult<IdempotentRunOutcome> create_run_idempotent(Vault& vault, const RunSnapshot& snapshot,
                                                        std::string_view idempotency_key,
                                                        std::string_view content_key) {
  return locked(vault, [&](Connection& connection) {
    return create_run_idempotent_tx(connection, snapshot, idempotency_key, content_key);
  });
}

VaultResult<IdempotentRunOutcome> bind_idempotency_key(Vault& vault, std::string_view root,
                                                       std::string_view idempotency_key, std::string_view content_key,
                                                       std::string_view run_id) {
  return locked(vault, [&](Connection& connection) {
    return bind_idempotency_key_tx(connection, root, idempotency_key, content_key, run_id);
  });
}

// A malformed key or empty root gives an empty result, not an error, since creation and binding
// refuse such keys and none can be stored through them.
VaultResult<std::optional<BoundRun>> find_bound_run(Vault& vault, std::string_view root,
                                                    std::string_view idempotency_key) {
  if (!is_key(idempotency_key) || root.empty()) return std::optional<BoundRun>();
  return locked(vault, [&](Connection& connection) -> VaultResult<std::optional<BoundRun>> {
    // One read transaction spans the three queries, so binding, header and entry count describe
    // the same state of the store.
    auto transaction = mapped(begin_read_transaction(connection));
    if (!transaction) return std::unexpected(std::move(transaction).error());
    Connection& tx = transaction->connection();
    auto bound = key_lookup(tx, root, idempotency_key);
    if (!bound) return std::unexpected(std::move(bound).error());
    if (!*bound) return std::optional<BoundRun>();
    auto header = read_run_header(tx, (*bound)->run_id);
    if (!header) return std::unexpected(std::move(header).error());
    // The binding was found under this root, so a header with another root means that the stored
    // rows disagree, which is reported as corruption and not as bad input.
    if (header->manifest.root != root) return std::unexpected(VaultErrorCode::CorruptSnapshot);
    auto count = mapped(query_one_row(tx, "SELECT COUNT(*) FROM entries WHERE run_id = ?1",
                                      {SqlParameter::text((*bound)->run_id)},
                                      [](const Row& r) { return r.read_integer(0); }));
    if (!count) return std::unexpected(std::move(count).error());
    // The clamp keeps a negative count from wrapping: -1 cast straight to unsigned would read as
    // 18446744073709551615.
    return std::optional<BoundRun>(BoundRun{std::move((*bound)->content_key), std::move(*header),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0))});
  });
}

}  // namespace ledgrove::vault
