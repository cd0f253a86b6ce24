#pragma once
// Small valid run snapshots for the store operation tests.

#include <string_view>

#include <cstdint>
#include <string>

#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault::fixtures {

// A prepared run of src-1/file-1 with one source record, entries e-1 (1000) and e-2 (-1000),
// no result and nothing else.
[[nodiscard]] RunSnapshot prepared_snapshot(std::string_view run_id);
// prepared_snapshot in state "completed" with a result at revision 0: one allocation
// e-1/e-2, both residuals "0", no pending id.
[[nodiscard]] RunSnapshot completed_snapshot(std::string_view run_id);

// Inserts a snapshot in one write transaction, committed only when the insertion succeeded.
[[nodiscard]] VaultStatus insert_committed(Vault& vault, const RunSnapshot& snapshot);
// Raw statements under the mutex (for tests that tamper with stored rows).
void exec_locked(Vault& vault, std::string_view sql);
[[nodiscard]] std::int64_t integer_locked(Vault& vault, std::string_view sql);

}  // namespace ledgrove::vault::fixtures
