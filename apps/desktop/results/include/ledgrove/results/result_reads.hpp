#pragma once
// Reads of a finished run's stored result, on behalf of the local-read identity: one page of result
// rows for display, or the whole run at once for an export. Each read holds the store's connection
// lock and one read transaction from its first statement to its answer, so that what it answers
// belongs to one revision of the run: a review decision arriving meanwhile waits and lands after.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::results {

// A copy of the run's manifest, its entries and every result row, both in ascending entry-id
// order; `result.next_cursor` is always absent.
struct ExportSnapshot {
  contracts::RunManifest manifest;
  std::vector<contracts::Entry> entries;
  contracts::LocalReadProjection result;
  friend bool operator==(const ExportSnapshot&, const ExportSnapshot&) = default;
};

// Why a read answered no data.
struct ReadRefusal {
  enum class Kind : std::uint8_t {
    RootMismatch = 0,       // the run belongs to another company root
    ResultUnavailable = 1,  // the run has no result revision yet
    Store = 2,              // `store` holds the store's code
  };
  Kind kind = Kind::Store;
  vault::VaultError store = vault::VaultErrorCode::Database;

  [[nodiscard]] static ReadRefusal root_mismatch() { return {Kind::RootMismatch, vault::VaultErrorCode::Database}; }
  [[nodiscard]] static ReadRefusal result_unavailable() {
    return {Kind::ResultUnavailable, vault::VaultErrorCode::Database};
  }
  [[nodiscard]] static ReadRefusal store_error(vault::VaultError error) { return {Kind::Store, std::move(error)}; }
};

template <class T>
using ReadResult = std::expected<T, ReadRefusal>;

// One page of result rows after `cursor` (none: the first page). The page size goes to the store
// unchanged (it accepts 1 to 500). A run id outside the store's identifier rule is INVALID_PAGE
// without taking the lock.
[[nodiscard]] ReadResult<contracts::LocalReadProjection> read_result_page(vault::Vault& store, std::string_view run_id,
                                                                          const vault::LocalReadIdentity& identity,
                                                                          const std::optional<std::string>& cursor,
                                                                          std::uint64_t page_size);

// The whole run: rows paged 500 at a time, then the entries read again by id 500 at a time, all
// under one hold of the lock and one transaction.
[[nodiscard]] ReadResult<ExportSnapshot> read_export_snapshot(vault::Vault& store, std::string_view run_id,
                                                              const vault::LocalReadIdentity& identity);

// The code text the command layer and the local API answer for a refusal:
// "LOCAL_READ_ROOT_MISMATCH", "LOCAL_RESULT_UNAVAILABLE", "RUN_NOT_FOUND", "LOCAL_RESULT_BUSY"
// (DATABASE_BUSY) or "LOCAL_RESULT_INVALID" (every other store code).
[[nodiscard]] std::string_view result_read_code(const ReadRefusal& refusal) noexcept;

// The export read as the desktop runs it: the session gate held across the identity read and the
// whole snapshot read (lock order: session gate, then store lock). Answers the snapshot or a code
// text: the identity's code, or result_read_code of the refusal.
[[nodiscard]] std::expected<ExportSnapshot, std::string> export_run_result(desktop::DesktopState& state,
                                                                           vault::Vault& store,
                                                                           std::string_view run_id);

}  // namespace ledgrove::results
