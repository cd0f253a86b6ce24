#pragma once
// The result commitment both ends of a session compute, read straight from the record: the same
// answer as the commitment taken through the result's JSON form (its parse operation, then its
// canonical bytes), without building any value tree.

#include <string>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::worker {

// The result held to its JSON form's rules member by member, with the same codes in the same order.
[[nodiscard]] contracts::Status check_result_fields(const contracts::ReconciliationResult& result);

// SHA-256 over the commitment domain, one 0x00 byte and the canonical JSON of a checked result,
// streamed into the hash; the check's code for a result that fails it.
[[nodiscard]] contracts::Result<std::string> result_commitment(const contracts::ReconciliationResult& result);

// The canonical JSON of a result (members in byte order of their names, no whitespace), appended
// to `out`. Only for a result that passed check_result_fields.
void append_canonical_result(std::string& out, const contracts::ReconciliationResult& result);

// An allocation's JSON as its value tree writes compactly (members in byte order of their
// names), appended to `out`.
void append_allocation_json(std::string& out, const contracts::Allocation& allocation);

}  // namespace ledgrove::worker
