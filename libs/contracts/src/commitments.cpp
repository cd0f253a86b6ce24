#include "ledgrove/contracts/commitments.hpp"

#include <utility>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/shapes.hpp"

namespace ledgrove::contracts {
namespace {

// A record gets canonical bytes only after it has passed its own parse operation, and the bytes
// come from the record read back, so a record built in memory and the same record received as
// JSON are hashed identically.
Result<std::string> canonical_result(const ReconciliationResult& result) {
  auto checked = parse_reconciliation_result(result_to_value(result));
  if (!checked) return std::unexpected(checked.error());
  return json::write_canonical_json(result_to_value(*checked));
}

}  // namespace

Result<std::string> encode_canonical_manifest(const RunManifest& manifest) {
  auto checked = parse_run_manifest(manifest_to_value(manifest));
  if (!checked) return std::unexpected(checked.error());
  return json::write_canonical_json(manifest_to_value(*checked));
}

Result<std::string> compute_manifest_commitment(const RunManifest& manifest) {
  auto canonical = encode_canonical_manifest(manifest);
  if (!canonical) return std::unexpected(canonical.error());
  return sha256_hex(*canonical);
}

Result<std::string> compute_result_commitment(const ReconciliationResult& result) {
  auto canonical = canonical_result(result);
  if (!canonical) return std::unexpected(canonical.error());
  // The domain text and its terminating zero byte keep a result's digest apart from the digest of
  // any other record with the same canonical bytes; fed in sequence, never joined.
  static constexpr unsigned char kDomainSeparator = 0x00;
  Sha256 hasher;
  hasher.update(kResultCommitmentDomain);
  hasher.update(&kDomainSeparator, 1);
  hasher.update(*canonical);
  return to_hex(hasher.finish());
}

}  // namespace ledgrove::contracts
