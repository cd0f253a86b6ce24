// A prepare asks whether one worker session can carry the run before anything is stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/session/prepare.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/session_fixtures.hpp"

namespace ledgrove::desktop::session {
namespace {

// What the fit check was given on its latest call, and how often it was called in all.
struct Seen {
  int calls = 0;
  contracts::RunManifest manifest;
  std::vector<contracts::Entry> entries;
};

TEST(WorkerSessionFit, ARunThatDoesNotFitIsRefusedBeforeAnythingIsStored) {
  testing::World world;
  testing::TestVault store;
  const auto erp = world.add_file("razao.csv", testing::erp_csv(4));
  const auto bank = world.add_file("extrato.ofx", testing::bank_ofx_sgml(3));
  const std::vector<wire::SourceMappingRequest> requests = {testing::csv_request(erp), testing::ofx_request(bank)};
  // Both sources must be ready first; otherwise the refusal below could come from a source instead
  // of the fit check.
  ASSERT_EQ(preflight_sources_blocking(world.state(), requests)->overall, "ready");

  Seen seen;
  bool fits = false;
  // The check captures its answer by reference, so the same preparer can first refuse and later
  // accept.
  RunPreparer preparer(store.vault(), system_random(),
                       [&](const contracts::RunManifest& manifest, std::span<const contracts::Entry> entries) {
                         ++seen.calls;
                         seen.manifest = manifest;
                         // The span only views entries owned by the caller, so they are copied to
                         // be compared after the call.
                         seen.entries.assign(entries.begin(), entries.end());
                         return fits;
                       });
  const std::optional<std::string> from = "2024-03-01";
  const std::optional<std::string> to = "2024-03-30";

  auto refused = prepare_run_blocking(world.state(), preparer, requests, from, to);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<SessionError>(refused.error()));
  EXPECT_EQ(std::get<SessionError>(refused.error()).text(), "RUN_INPUT_LIMIT");
  // The check ran once, and its no left neither a stored run nor a cached prepare that a later
  // attempt could pick up.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(vault::list_runs_for_root(store.vault(), testing::kRoot)->empty());
  EXPECT_EQ(preparer.cached_prepares(), 0u);

  // What the check saw is what a fitting prepare stores, but for the run id, which has the
  // length of every run id.
  fits = true;
  // Only the answer of the check has changed. The same requests and window now succeed, so the
  // refusal does not block a retry.
  auto prepared = prepare_run_blocking(world.state(), preparer, requests, from, to);
  ASSERT_TRUE(prepared);
  auto stored = vault::load_run_snapshot(store.vault(), prepared->run.run_id);
  ASSERT_TRUE(stored);
  // The ids' lengths are compared first; then the stored id is copied over, so that the equality
  // check covers every other manifest field.
  EXPECT_EQ(seen.manifest.run_id.size(), stored->manifest.run_id.size());
  seen.manifest.run_id = stored->manifest.run_id;
  EXPECT_EQ(seen.manifest, stored->manifest);
  // The store keeps entries in id order.
  auto by_id = [](const contracts::Entry& a, const contracts::Entry& b) { return a.id < b.id; };
  std::vector<contracts::Entry> stored_entries = stored->entries;
  // The check sees entries in the order the prepare built them, so both lists are sorted the same
  // way before comparing.
  std::sort(seen.entries.begin(), seen.entries.end(), by_id);
  std::sort(stored_entries.begin(), stored_entries.end(), by_id);
  EXPECT_EQ(seen.entries, stored_entries);
}

}  // namespace
}  // namespace ledgrove::desktop::session
