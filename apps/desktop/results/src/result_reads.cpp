// The two result reads: one frame (identifier check, lock, transaction, header, root and revision
// checks) around two bodies.

#include "ledgrove/results/result_reads.hpp"

#include <span>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/desktop/state/codes.hpp"
#include "ledgrove/vault/identifiers.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::results {
namespace {

using vault::ReadTransaction;
using vault::RunHeader;
using vault::VaultErrorCode;
using vault::VaultResult;

// What the transaction's body answers: data, or a refusal that still commits (root mismatch and
// no result read nothing, so there is nothing to roll back).
template <class T>
using Framed = std::expected<T, ReadRefusal::Kind>;

// Runs `data(transaction, header)` inside the read frame. The store's transaction commits for a
// refusal too; a store error rolls back.
template <class T, class Data>
ReadResult<T> framed_read(vault::Vault& store, std::string_view run_id, const vault::LocalReadIdentity& identity,
                          Data&& data) {
  if (!vault::is_valid_store_id(run_id)) return std::unexpected(ReadRefusal::store_error(VaultErrorCode::InvalidPage));
  // The answer has two layers. A store error is the outer one and rolls back; a refusal travels
  // inside a successful outer result, so the transaction commits.
  auto read = store.with_read_transaction([&](ReadTransaction& transaction) -> VaultResult<Framed<T>> {
    LEDGROVE_TRY_ASSIGN(const RunHeader header, vault::read_run_header(transaction, run_id));
    // The root is compared before the revision, so a caller from another root is not told whether
    // the run has a result.
    if (header.manifest.root != identity.root) return Framed<T>(std::unexpected(ReadRefusal::Kind::RootMismatch));
    if (!header.financial_revision) return Framed<T>(std::unexpected(ReadRefusal::Kind::ResultUnavailable));
    // The body runs only after both checks, so it can rely on a header of the caller's root that
    // has a result revision.
    LEDGROVE_TRY_ASSIGN(T answer, data(transaction, header));
    return Framed<T>(std::move(answer));
  });
  if (!read) return std::unexpected(ReadRefusal::store_error(std::move(read).error()));
  if (!*read) {
    // The lambda above creates just two kinds of refusal. A third would need its own branch here,
    // or it would be reported as ResultUnavailable.
    return std::unexpected(read->error() == ReadRefusal::Kind::RootMismatch ? ReadRefusal::root_mismatch()
                                                                             : ReadRefusal::result_unavailable());
  }
  return std::move(**read);
}

}  // namespace

ReadResult<contracts::LocalReadProjection> read_result_page(vault::Vault& store, std::string_view run_id,
                                                            const vault::LocalReadIdentity& identity,
                                                            const std::optional<std::string>& cursor,
                                                            std::uint64_t page_size) {
  return framed_read<contracts::LocalReadProjection>(
      store, run_id, identity, [&](ReadTransaction& transaction, const RunHeader& header) {
        // The header comes from the same transaction, so the page belongs to the run state the
        // frame has just checked. A page the store refuses comes back as a Store refusal.
        return vault::get_entry_page(transaction, header, cursor, page_size);
      });
}

ReadResult<ExportSnapshot> read_export_snapshot(vault::Vault& store, std::string_view run_id,
                                                const vault::LocalReadIdentity& identity) {
  return framed_read<ExportSnapshot>(
      store, run_id, identity, [&](ReadTransaction& transaction, const RunHeader& header) -> VaultResult<ExportSnapshot> {
        ExportSnapshot snapshot;
        snapshot.manifest = header.manifest;
        // Only the run id and the rows are filled in; the pages' cursors stay in the local
        // variable below and never reach the snapshot.
        snapshot.result.run_id = std::string(run_id);
        std::optional<std::string> cursor;
        // An absent cursor means "first page" before the loop and "no more pages" after a read, so
        // the test has to come last. With 1200 rows the pages hold 500, 500 and 200.
        do {
          LEDGROVE_TRY_ASSIGN(contracts::LocalReadProjection page,
                              vault::get_entry_page(transaction, header, cursor, vault::kMaxPageSize));
          for (auto& row : page.rows) snapshot.result.rows.push_back(std::move(row));
          cursor = std::move(page.next_cursor);
        } while (cursor);

        // The ids are copied because the rows they come from stay in the snapshot.
        std::vector<std::string> ids;
        ids.reserve(snapshot.result.rows.size());
        for (const auto& row : snapshot.result.rows) ids.push_back(row.entry.id);
        snapshot.entries.reserve(ids.size());
        const std::span<const std::string> all(ids);
        for (std::size_t start = 0; start < all.size(); start += vault::kMaxEntryIdsAsked) {
          // The last group is cut to what remains: 1200 ids are asked for as 500, 500 and 200. A
          // run without rows never enters the loop.
          const auto group = all.subspan(start, std::min(vault::kMaxEntryIdsAsked, all.size() - start));
          LEDGROVE_TRY_ASSIGN(auto rows, vault::get_entry(transaction, header, group));
          for (auto& row : rows) snapshot.entries.push_back(std::move(row.entry));
        }
        return snapshot;
      });
}

std::string_view result_read_code(const ReadRefusal& refusal) noexcept {
  switch (refusal.kind) {
    case ReadRefusal::Kind::RootMismatch: return "LOCAL_READ_ROOT_MISMATCH";
    case ReadRefusal::Kind::ResultUnavailable: return "LOCAL_RESULT_UNAVAILABLE";
    // Only this kind gives `store` a meaning; the other two carry a Database code from their
    // factories that is not looked at.
    case ReadRefusal::Kind::Store: break;
  }
  if (refusal.store == VaultErrorCode::RunNotFound) return "RUN_NOT_FOUND";
  if (refusal.store == VaultErrorCode::Busy) return "LOCAL_RESULT_BUSY";
  return "LOCAL_RESULT_INVALID";
}

std::expected<ExportSnapshot, std::string> export_run_result(desktop::DesktopState& state, vault::Vault& store,
                                                             std::string_view run_id) {
  // Optional because the callback that fills it does not run when the identity is refused.
  std::optional<ReadResult<ExportSnapshot>> read;
  auto held = state.with_local_read_identity(
      [&](const vault::LocalReadIdentity& identity) { read.emplace(read_export_snapshot(store, run_id, identity)); });
  // Has to be tested before `read` is dereferenced, since a refused identity leaves it empty.
  if (!held) return std::unexpected(std::string(desktop::to_text(held.error())));
  // The first dereference reaches the read's own result; the snapshot is one level further in and
  // is moved out below, not copied.
  if (!*read) return std::unexpected(std::string(result_read_code(read->error())));
  return std::move(**read);
}

}  // namespace ledgrove::results
