// Reads of a stored result from a real workspace: pages, the whole-run export snapshot and the
// outcomes the callers turn into codes.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/state/secret_store.hpp"
#include "ledgrove/results/result_reads.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::results {
namespace {

using namespace testing;
using contracts::SourceRole;

// Erp/bank lines with equal references and amounts: each pair is booked at once.
std::vector<contracts::Entry> booked_pairs(std::size_t count) {
  // Each pair goes in erp first, so insertion order differs from id order and the tests can tell
  // the two apart. The five-digit padding makes text order follow the index: i = 3 gives e00003,
  // b00003 and the shared reference R00003.
  std::vector<contracts::Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string ref = fmt::format("R{:05}", i);
    entries.push_back(entry(fmt::format("e{:05}", i), SourceRole::Erp, "700", ref, date_of(i)));
    entries.push_back(entry(fmt::format("b{:05}", i), SourceRole::Bank, "700", ref, date_of(i)));
  }
  return entries;
}

// Turns a refusal into its public code as a string, for comparing with a table and for failure
// messages.
std::string code_of(const ReadRefusal& refusal) { return std::string(result_read_code(refusal)); }

class ResultReadsTest : public ::testing::Test {
 protected:
  Workspace workspace_;
};

// Three pairs make six rows, so a page size of 4 gives pages of 4 and 2. The b ids come first
// although the erp entries were inserted first, because pages run in id order.
TEST_F(ResultReadsTest, PagesFollowTheCursorToTheLastRow) {
  seed_run(workspace_.store(), prepared_run("run-a", booked_pairs(3)));
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  std::vector<std::size_t> sizes;
  // A missing cursor means both "start at the beginning" and "no further page", so the body has to
  // run once before the cursor is tested.
  do {
    auto page = read_result_page(workspace_.store(), "run-a", identity(), cursor, 4);
    ASSERT_TRUE(page.has_value()) << code_of(page.error());
    EXPECT_EQ(page->run_id, "run-a");
    sizes.push_back(page->rows.size());
    for (const auto& row : page->rows) {
      ids.push_back(row.entry.id);
      EXPECT_EQ(row.state, contracts::LocalReadState::Matched);
      EXPECT_EQ(row.allocations.size(), 1u);
    }
    cursor = page->next_cursor;
  } while (cursor);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2}));
  EXPECT_EQ(ids, (std::vector<std::string>{"b00000", "b00001", "b00002", "e00000", "e00001", "e00002"}));
}

TEST_F(ResultReadsTest, RefusalsNameTheirOutcome) {
  seed_run(workspace_.store(), prepared_run("run-a", booked_pairs(1)));
  // Passing false stops after the prepared snapshot: the run exists but has no result, which must
  // read as unavailable and not as unknown.
  seed_run(workspace_.store(), prepared_run("run-prepared", booked_pairs(1)), false);
  struct Case {
    const char* name;
    std::string run_id;
    std::string_view root;
    std::optional<std::string> cursor;
    std::uint64_t page_size;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"run id of 129 characters", std::string(129, 'r'), kRoot, std::nullopt, 10, "LOCAL_RESULT_INVALID"},
      {"run id holding a slash", "run/a", kRoot, std::nullopt, 10, "LOCAL_RESULT_INVALID"},
      {"no such run", "run-none", kRoot, std::nullopt, 10, "RUN_NOT_FOUND"},
      {"run of another root", "run-a", kOtherRoot, std::nullopt, 10, "LOCAL_READ_ROOT_MISMATCH"},
      {"run without a result", "run-prepared", kRoot, std::nullopt, 10, "LOCAL_RESULT_UNAVAILABLE"},
      {"page size 0", "run-a", kRoot, std::nullopt, 0, "LOCAL_RESULT_INVALID"},
      {"page size 501", "run-a", kRoot, std::nullopt, 501, "LOCAL_RESULT_INVALID"},
      {"malformed cursor", "run-a", kRoot, std::string("not a cursor!"), 10, "LOCAL_RESULT_INVALID"},
  };
  for (const auto& c : cases) {
    auto page = read_result_page(workspace_.store(), c.run_id, identity(c.root), c.cursor, c.page_size);
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(code_of(page.error()), c.code) << c.name;
    // Bad run ids, page sizes and cursors share one public code, and the store error kept in the
    // refusal is InvalidPage for each of them.
    if (c.code == "LOCAL_RESULT_INVALID") {
      EXPECT_EQ(page.error().store, vault::VaultErrorCode::InvalidPage) << c.name;
    }
    // The export takes neither a cursor nor a page size, so the three cases about those are
    // skipped. The five about the run id, the root or the missing result must be refused there
    // with the same code.
    if (c.cursor || c.page_size == 0 || c.page_size > 500) continue;
    auto snapshot = read_export_snapshot(workspace_.store(), c.run_id, identity(c.root));
    ASSERT_FALSE(snapshot.has_value()) << c.name;
    EXPECT_EQ(code_of(snapshot.error()), c.code) << c.name;
  }
  // Nothing was left locked or open: the store still answers.
  EXPECT_TRUE(read_result_page(workspace_.store(), "run-a", identity(), std::nullopt, 10).has_value());
}

TEST_F(ResultReadsTest, ExportSnapshotOfARunOver500EntriesIsWholeAndInIdOrder) {
  // 1,001 entries: rows read through pages of 500, 500 and 1, entries in three groups.
  auto entries = booked_pairs(500);
  // The odd entry brings the total to 2 × 500 + 1 = 1001, so the last page holds a single row. Its
  // id sorts after the b and e ids, and with no reference and no counterpart of its amount it
  // stays pending with its whole 5 as residual.
  entries.push_back(entry("z-last", SourceRole::Erp, "5", std::nullopt));
  const auto prepared = prepared_run("run-big", entries);
  seed_run(workspace_.store(), prepared);
  auto snapshot = read_export_snapshot(workspace_.store(), "run-big", identity());
  ASSERT_TRUE(snapshot.has_value()) << code_of(snapshot.error());
  EXPECT_EQ(snapshot->manifest, prepared.manifest);
  EXPECT_EQ(snapshot->result.run_id, "run-big");
  EXPECT_FALSE(snapshot->result.next_cursor.has_value());
  ASSERT_EQ(snapshot->result.rows.size(), 1001u);
  ASSERT_EQ(snapshot->entries.size(), 1001u);
  // The prepared entries are still in insertion order, so a sorted copy is needed before comparing
  // with the snapshot.
  auto expected = prepared.entries;
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(snapshot->entries, expected);
  // Rows and entries are two lists in the snapshot; this checks that they describe the same entry
  // at each position.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(snapshot->result.rows[i].entry, expected[i]);
  EXPECT_EQ(snapshot->result.rows.back().state, contracts::LocalReadState::Pending);
  EXPECT_EQ(snapshot->result.rows.back().residual_cents, "5");
}

// A completed run with nothing in it is still a result. It must export as empty lists and not be
// refused like a run that has no result.
TEST_F(ResultReadsTest, ExportOfARunWithoutEntriesIsEmpty) {
  seed_run(workspace_.store(), prepared_run("run-empty", {}));
  auto snapshot = read_export_snapshot(workspace_.store(), "run-empty", identity());
  ASSERT_TRUE(snapshot.has_value()) << code_of(snapshot.error());
  EXPECT_TRUE(snapshot->entries.empty());
  EXPECT_TRUE(snapshot->result.rows.empty());
  EXPECT_FALSE(snapshot->result.next_cursor.has_value());
}

TEST_F(ResultReadsTest, ExportRunResultReadsTheIdentityUnderTheGate) {
  seed_run(workspace_.store(), prepared_run("run-a", booked_pairs(2)));
  auto secrets = std::make_unique<desktop::ScriptedSecretStore>();
  // Taken before the pointer is moved into the state. Moving a unique_ptr leaves the object where
  // it is, so the reference stays good for as long as the state owns the store, and the test can
  // change the secrets later.
  desktop::ScriptedSecretStore& files = *secrets;
  desktop::DesktopState state(desktop::DesktopStateOptions{std::move(secrets), {}});

  auto none = export_run_result(state, workspace_.store(), "run-a");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "LOCAL_READ_IDENTITY_REQUIRED");

  // The identity appears after the state was built and after one refused export, and the same
  // state then succeeds. An identity read once and kept, or a remembered refusal, would fail here.
  files.files().stable = identity();
  auto exported = export_run_result(state, workspace_.store(), "run-a");
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_EQ(exported->entries.size(), 4u);
  EXPECT_EQ(export_run_result(state, workspace_.store(), "run-none").error(), "RUN_NOT_FOUND");
}

}  // namespace
}  // namespace ledgrove::results
