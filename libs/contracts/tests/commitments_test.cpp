#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Sha256Test, MatchesTheStandardVectors) {
  struct Row { std::string_view message; std::string_view digest; };
  const std::vector<Row> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(sha256_hex(row.message), row.digest);
    // Fed in pieces, and again on the same hasher after a finish.
    Sha256 hasher;
    for (int round = 0; round < 2; ++round) {
      for (char c : row.message) hasher.update(&c, 1);
      hasher.update(std::string_view());
      EXPECT_EQ(to_hex(hasher.finish()), row.digest);
    }
  }
}

// Two digests from one source, no window: every member of the canonical form is visible.
RunManifest small_manifest() {
  RunManifest manifest;
  manifest.run_id = "run-1";
  manifest.root = "12ABC345";
  manifest.input_digests = {InputDigest{"s1", "f1", std::string(kHex)}, InputDigest{"s1", "f2", std::string(kHex)}};
  manifest.mapping_version = "sha256:" + std::string(kHex);
  manifest.rule_version = "sha256:" + std::string(kHex);
  manifest.engine_version = "1.2.3";
  return manifest;
}

TEST(CommitmentTest, ManifestCommitmentIsTheDigestOfItsCanonicalBytes) {
  const std::string expected =
      R"({"engineVersion":"1.2.3","inputDigests":[{"fileId":"f1","sha256":")" + std::string(kHex) +
      R"(","sourceId":"s1"},{"fileId":"f2","sha256":")" + std::string(kHex) +
      R"(","sourceId":"s1"}],"mappingVersion":"sha256:)" + std::string(kHex) +
      R"(","root":"12ABC345","ruleVersion":"sha256:)" + std::string(kHex) +
      R"(","runId":"run-1","version":1,"window":null})";
  auto canonical = encode_canonical_manifest(small_manifest());
  ASSERT_TRUE(canonical.has_value()) << to_text(canonical.error());
  EXPECT_EQ(*canonical, expected);
  auto commitment = compute_manifest_commitment(small_manifest());
  ASSERT_TRUE(commitment.has_value());
  EXPECT_EQ(*commitment, "e98b2fbc830b15d9b2e93bbb57ddbd92798e6d39a2a54cbed19a762e14151b41");
  EXPECT_EQ(*commitment, sha256_hex(expected));
}

TEST(CommitmentTest, ManifestFromTwoSpellingsOfOneTextHasOneCommitment) {
  const RunManifest fixture = fixtures::run_manifest();
  const std::string compact = json::to_json(manifest_to_value(fixture));
  // The same members, reversed and spread over lines.
  std::string spread = "\n{\n";
  const json::Value tree = manifest_to_value(fixture);
  const json::Object& members = *tree.if_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it != members.rbegin()) spread += " ,\n";
    spread += "  ";
    json::append_string(spread, it->first);
    spread += " :\t" + json::to_json(it->second);
  }
  spread += "\n}\r\n";
  ASSERT_NE(compact, spread);

  std::vector<std::string> commitments;
  for (const std::string& text : {compact, spread}) {
    SCOPED_TRACE(text);
    auto value = json::read_strict_json(text);
    ASSERT_TRUE(value.has_value());
    auto manifest = parse_run_manifest(std::move(*value));
    ASSERT_TRUE(manifest.has_value());
    auto commitment = compute_manifest_commitment(*manifest);
    ASSERT_TRUE(commitment.has_value());
    commitments.push_back(*commitment);
  }
  EXPECT_EQ(commitments[0], commitments[1]);
  EXPECT_EQ(commitments[0], *compute_manifest_commitment(fixture));
}

TEST(CommitmentTest, ResultCommitmentHashesTheDomainFirst) {
  ReconciliationResult result;
  result.run_id = "run-1";
  result.pending_ids = {"entry-9"};
  result.residuals = {{"entry-9", "-20"}};
  result.revision = 3;
  const std::string canonical =
      R"({"allocations":[],"pendingIds":["entry-9"],"residuals":{"entry-9":"-20"},"revision":3,"runId":"run-1"})";
  auto commitment = compute_result_commitment(result);
  ASSERT_TRUE(commitment.has_value()) << to_text(commitment.error());
  EXPECT_EQ(*commitment, "ecaabfba359760530c1dde4a9a677e0a7822da2a0a1bd2147dc9af5372f169b2");
  EXPECT_NE(*commitment, sha256_hex(canonical));
  std::string message(kResultCommitmentDomain);
  message.push_back('\0');
  message += canonical;
  EXPECT_EQ(*commitment, sha256_hex(message));
}

TEST(CommitmentTest, FixtureResultCommitsLikeItsJsonForm) {
  auto parsed = parse_reconciliation_result(fixtures::result_value());
  ASSERT_TRUE(parsed.has_value()) << to_text(parsed.error());
  auto canonical = json::write_canonical_json(fixtures::result_value());
  ASSERT_TRUE(canonical.has_value());
  std::string message(kResultCommitmentDomain);
  message.push_back('\0');
  message += *canonical;
  EXPECT_EQ(compute_result_commitment(*parsed), sha256_hex(message));
}

TEST(CommitmentTest, RecordsThatFailTheirChecksGetNoCommitment) {
  struct Row { std::string name; std::function<void(RunManifest&)> bend; ContractError code; };
  const std::vector<Row> manifests = {
      {"version 2", [](RunManifest& m) { m.version = 2; }, ContractError::InvalidContract},
      {"bad run id", [](RunManifest& m) { m.run_id = "__proto__"; }, ContractError::InvalidContract},
      {"window ends before it starts", [](RunManifest& m) { m.window = RunWindow{"2024-01-02", "2024-01-01"}; },
       ContractError::InvalidWindow},
      {"no digests", [](RunManifest& m) { m.input_digests.clear(); }, ContractError::InvalidContract},
  };
  for (const Row& row : manifests) {
    SCOPED_TRACE(row.name);
    RunManifest manifest = small_manifest();
    row.bend(manifest);
    const RunManifest before = manifest;
    auto canonical = encode_canonical_manifest(manifest);
    ASSERT_FALSE(canonical.has_value());
    EXPECT_EQ(canonical.error(), row.code);
    auto commitment = compute_manifest_commitment(manifest);
    ASSERT_FALSE(commitment.has_value());
    EXPECT_EQ(commitment.error(), row.code);
    EXPECT_EQ(manifest, before);
  }

  ReconciliationResult result;
  result.run_id = "bad id";
  auto commitment = compute_result_commitment(result);
  ASSERT_FALSE(commitment.has_value());
  EXPECT_EQ(commitment.error(), ContractError::InvalidContract);
}

}  // namespace
}  // namespace ledgrove::contracts
