#pragma once
// Canonical bytes and SHA-256 commitments of manifests and results. Each record is checked by
// its own parse operation (through its JSON form) before it gets canonical bytes.

#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {

// Hashed, with one 0x00 byte, before the canonical result.
inline constexpr std::string_view kResultCommitmentDomain = "ledgrove.reconciliation-result.v1";

[[nodiscard]] Result<std::string> encode_canonical_manifest(const RunManifest& manifest);
[[nodiscard]] Result<std::string> compute_manifest_commitment(const RunManifest& manifest);
[[nodiscard]] Result<std::string> compute_result_commitment(const ReconciliationResult& result);

}  // namespace ledgrove::contracts
