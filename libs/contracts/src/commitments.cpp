#include "ledgrove/contracts/commitments.hpp"

#include <utility>

#include "ledgrove/contracts/error.hpp"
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
  LEDGROVE_TRY_ASSIGN(auto checked, parse_reconciliation_result(result_to_value(result)));
  return json::write_canonical_json(result_to_value(checked));
}

}  // namespace

Result<std::string> encode_canonical_manifest(const RunManifest& manifest) {
  LEDGROVE_TRY_ASSIGN(auto checked, parse_run_manifest(manifest_to_value(manifest)));
  return json::write_canonical_json(manifest_to_value(checked));
}

Result<std::string> compute_manifest_commitment(const RunManifest& manifest) {
  LEDGROVE_TRY_ASSIGN(auto canonical, encode_canonical_manifest(manifest));
  return sha256_hex(canonical);
}

Result<std::string> compute_result_commitment(const ReconciliationResult& result) {
  LEDGROVE_TRY_ASSIGN(auto canonical, canonical_result(result));
  // The domain text and its terminating zero byte keep a result's digest apart from the digest of
  // any other record with the same canonical bytes; fed in sequence, never joined.
  static constexpr unsigned char kDomainSeparator = 0x00;
  Sha256 hasher;
  hasher.update(kResultCommitmentDomain);
  hasher.update(&kDomainSeparator, 1);
  hasher.update(canonical);
  return to_hex(hasher.finish());
}

}  // namespace ledgrove::contracts
