#pragma once
// The result commitment both ends of a session compute, read straight from the record: the same
// answer as the commitment taken through the result's JSON form (its parse operation, then its
// canonical bytes), without building any value tree.

#include <string>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::worker {

// The result held to its JSON form's rules member by member, with the same codes in the same order.
[[nodiscard]] contracts::Status check_result_fields(const contracts::ReconciliationResult& result);

// SHA-256 over the commitment domain, one 0x00 byte and the canonical JSON of a checked result,
// streamed into the hash; the check's code for a result that fails it.
[[nodiscard]] contracts::Result<std::string> result_commitment(const contracts::ReconciliationResult& result);

// A result with the commitment computed from it. It is made only by computing the commitment and
// its result cannot be changed, so a holder can use the commitment for that result without
// hashing it again. A moved-from one keeps no commitment (empty) and counts as unknown.
class CommittedResult {
 public:
  // The result's commitment as result_commitment computes it, and its code for a result that fails.
  [[nodiscard]] static contracts::Result<CommittedResult> of(contracts::ReconciliationResult result);

  CommittedResult(const CommittedResult&) = default;
  CommittedResult& operator=(const CommittedResult&) = default;
  CommittedResult(CommittedResult&& other) noexcept;
  CommittedResult& operator=(CommittedResult&& other) noexcept;
  ~CommittedResult() = default;

  [[nodiscard]] const contracts::ReconciliationResult& result() const noexcept { return result_; }
  // Empty only for a moved-from one.
  [[nodiscard]] const std::string& commitment() const noexcept { return commitment_; }
  // The commitment of `result` when it is this one's result; otherwise (or when unknown) nothing.
  [[nodiscard]] const std::string* commitment_of(const contracts::ReconciliationResult& result) const;

 private:
  CommittedResult(contracts::ReconciliationResult result, std::string commitment)
      : result_(std::move(result)), commitment_(std::move(commitment)) {}

  contracts::ReconciliationResult result_;
  std::string commitment_;
};

// The canonical JSON of a result (members in byte order of their names, no whitespace), appended
// to `out`. Only for a result that passed check_result_fields.
void append_canonical_result(std::string& out, const contracts::ReconciliationResult& result);

// An allocation's JSON as its value tree writes compactly (members in byte order of their
// names), appended to `out`.
void append_allocation_json(std::string& out, const contracts::Allocation& allocation);

}  // namespace ledgrove::worker
