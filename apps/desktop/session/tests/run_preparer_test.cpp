#include "ledgrove/desktop/session/run_preparer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/vault/store.hpp"
#include "support/session_fixtures.hpp"

namespace ledgrove::desktop::session {
namespace {

// Draws that encode to "_" somewhere (0xFF bytes give "__..."), then ordinary ones.
RandomSource scripted(int bad_draws) {
  auto count = std::make_shared<int>(0);
  return [count, bad_draws](std::span<std::uint8_t> bytes) {
    const bool bad = (*count)++ < bad_draws;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = bad ? 0xFF : static_cast<std::uint8_t>(i * 7 + *count);
    return true;
  };
}

TEST(RunId, ShapeAndRedraws) {
  for (int i = 0; i < 200; ++i) {
    auto id = random_run_id(system_random());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), kRunIdLength);
    EXPECT_TRUE(id->starts_with("run-"));
    EXPECT_EQ(id->find('_'), std::string::npos);
  }
  EXPECT_TRUE(random_run_id(scripted(31)));
  EXPECT_EQ(random_run_id(scripted(32)), std::unexpected(RunFault::RandomUnavailable));
  EXPECT_EQ(random_run_id([](std::span<std::uint8_t>) { return false; }), std::unexpected(RunFault::RandomUnavailable));
}

TEST(MappingContentKey, WindowAndDigestsInTheKey) {
  const std::vector<contracts::InputDigest> digests = {{"a", "file-1", std::string(64, '1')}};
  const std::string none = mapping_content_key("R", std::nullopt, digests, "m", "r", "0.1.0");
  EXPECT_EQ(none.size(), 64u);
  EXPECT_NE(none, mapping_content_key("R", contracts::RunWindow{"2024-03-01", "2024-03-02"}, digests, "m", "r", "0.1.0"));
  EXPECT_NE(none, mapping_content_key("R", std::nullopt, {}, "m", "r", "0.1.0"));
  EXPECT_NE(none, mapping_content_key("R", std::nullopt, digests, "m", "r", "0.1.1"));
  EXPECT_EQ(none, mapping_content_key("R", std::nullopt, digests, "m", "r", "0.1.0"));
}

// Two keys worked out by hand (US is the byte 0x1F), so that a change of the hashed bytes, which
// would make every stored run unreachable by its prepare key, cannot pass unseen:
//   "R" US "none" US "a:file-1:" 64*"1" ";" US "m" US "r" US "0.1.0"
//   "12ABC345" US "2024-03-01:2024-03-31" US "bank:ofx-1:" 64*"a" ";" "erp:csv-1:" 64*"b" ";"
//       US "sha256:" 64*"c" US "sha256:" 64*"d" US "0.1.0"
// each hashed with SHA-256 and written as lowercase hexadecimal. The digests stay in the order
// given (bank before erp here): sorting them is the caller's part.
TEST(MappingContentKey, PinnedValues) {
  EXPECT_EQ(mapping_content_key("R", std::nullopt, {{{"a", "file-1", std::string(64, '1')}}}, "m", "r", "0.1.0"),
            "539959c7426b51d4a508cc1744b5af5a86d7eb876922db2de344d7cf7ce2cf01");
  const std::vector<contracts::InputDigest> two = {{"bank", "ofx-1", std::string(64, 'a')},
                                                   {"erp", "csv-1", std::string(64, 'b')}};
  EXPECT_EQ(mapping_content_key("12ABC345", contracts::RunWindow{"2024-03-01", "2024-03-31"}, two,
                                "sha256:" + std::string(64, 'c'), "sha256:" + std::string(64, 'd'), "0.1.0"),
            "d9383661312e30a11fb309b81aa46b33a6b5c1429ad23e93321fd9d937f3401d");
}

struct Store {
  testing::TestVault store;
  vault::RunSnapshot template_snapshot = make_template();

  static vault::RunSnapshot make_template() {
    vault::RunSnapshot s;
    s.sources = {vault::SnapshotSource{"src-1", contracts::SourceRole::Erp, std::string(testing::kRoot),
                                       std::string(testing::kEstablishment), "acct-1", "BRL", "v1"}};
    return s;
  }
  PrepareRequest request(std::string mapping_version = "sha256:" + std::string(64, 'c')) const {
    return PrepareRequest{std::string(testing::kRoot), std::nullopt, std::move(mapping_version),
                          {contracts::InputDigest{"src-1", "file-0123456789abcdef", std::string(64, 'd')}}};
  }
  PrepareRecords records() const { return PrepareRecords{template_snapshot.sources, {}, {}, {}}; }
  std::string key_of(const PrepareRequest& r) const {
    return mapping_content_key(r.root, r.window, r.input_digests, r.mapping_version, default_rule_version(),
                               kEngineVersion);
  }
};

TEST(RunPreparer, AStartedRunIsNotReusedByTheWebPath) {
  Store s;
  RunPreparer preparer(s.store.vault());
  const auto request = s.request();
  const std::string key = s.key_of(request);
  auto first = preparer.prepare_run_record(testing::kRoot, key, request, s.records());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->existing);

  auto snapshot = vault::load_run_snapshot(s.store.vault(), first->run_id);
  ASSERT_TRUE(snapshot);
  snapshot->state = vault::StoredRunState::Running;
  const std::uint64_t stored_version = snapshot->store_version++;
  ASSERT_TRUE(vault::commit_result_revision(s.store.vault(), stored_version, *snapshot));

  auto second = preparer.prepare_run_record(testing::kRoot, key, request, s.records());
  ASSERT_TRUE(second);
  EXPECT_NE(second->run_id, first->run_id);
  EXPECT_FALSE(second->existing);

  // After a restart (no cache) the stored prepared run is found again.
  RunPreparer restarted(s.store.vault());
  auto found = restarted.prepare_run_record(testing::kRoot, key, request, s.records());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->run_id, second->run_id);
  EXPECT_TRUE(found->existing);
  preparer.clear_pending_prepare();
  EXPECT_EQ(preparer.cached_prepares(), 0u);
}

TEST(RunPreparer, IdempotencyKeys) {
  Store s;
  RunPreparer preparer(s.store.vault());
  const auto request = s.request();
  const std::string key = s.key_of(request);
  const std::string idem_a(64, 'a');
  auto created = preparer.prepare_run_idempotent(testing::kRoot, idem_a, key, request, s.records());
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->existing);
  auto replay = preparer.prepare_run_idempotent(testing::kRoot, idem_a, key, request, s.records());
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->run_id, created->run_id);
  EXPECT_TRUE(replay->existing);

  // A new key for the same inputs binds to that run, whatever its state.
  RunPreparer restarted(s.store.vault());
  auto other_key = restarted.prepare_run_idempotent(testing::kRoot, std::string(64, 'b'), key, request, s.records());
  ASSERT_TRUE(other_key);
  EXPECT_EQ(other_key->run_id, created->run_id);

  // The same key with other inputs.
  const auto changed = s.request("sha256:" + std::string(64, 'e'));
  auto conflict = preparer.prepare_run_idempotent(testing::kRoot, idem_a, s.key_of(changed), changed, s.records());
  EXPECT_EQ(conflict, std::unexpected(RunFault::IdempotencyKeyConflict));
}

TEST(RunPreparer, NoAcceptableRunIdStoresNothing) {
  Store s;
  RunPreparer preparer(s.store.vault(), scripted(32));
  const auto request = s.request();
  EXPECT_EQ(preparer.prepare_run_record(testing::kRoot, s.key_of(request), request, s.records()),
            std::unexpected(RunFault::RandomUnavailable));
  EXPECT_TRUE(vault::list_runs_for_root(s.store.vault(), testing::kRoot)->empty());
}

}  // namespace
}  // namespace ledgrove::desktop::session
