// Writing a new run's rows into a real encrypted workspace.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

// Writes snapshots through insert_run_snapshot and checks the stored columns with plain SQL,
// without going through the store's own readers. The helper insert wraps the call in its own write
// transaction, and count and text read one value back under the vault's lock. Each test starts
// with an empty vault, which is why the counts can be compared with exact numbers.
class StoreInsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }

  // One transaction: the insertion, committed only when it succeeded.
  VaultStatus insert(const RunSnapshot& snapshot) {
    return locked(*vault_, [&](Connection& connection) -> VaultStatus {
      auto transaction = begin_write_transaction(connection);
      if (!transaction) return std::unexpected(map_database_error(std::move(transaction).error()));
      // A failed insertion returns here before the commit. The counts in the Refusals test rely on
      // the unfinished transaction leaving no rows.
      LEDGROVE_TRY(insert_run_snapshot(transaction->connection(), snapshot));
      return mapped(commit_transaction(std::move(*transaction)));
    });
  }

  std::int64_t count(const std::string& sql) {
    // No row count can be -1, so a query that did not run cannot pass for an expected 0. The value
    // leaves the lambda through this variable, because the lambda itself returns only a status.
    std::int64_t value = -1;
    (void)locked(*vault_, [&](Connection& c) -> VaultStatus {
      value = fixtures::query_integer(c, sql);
      return {};
    });
    return value;
  }
  std::string text(const std::string& sql) {
    std::string value;
    (void)locked(*vault_, [&](Connection& c) -> VaultStatus {
      value = fixtures::query_text(c, sql);
      return {};
    });
    return value;
  }

  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

TEST_F(StoreInsertTest, WithoutResultProjectsOwnCents) {
  ASSERT_EQ(code_of(insert(fixtures::prepared_snapshot("run-1"))), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE financial_revision IS NULL AND state = 'prepared'"), 1);
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revisions") + count("SELECT COUNT(*) FROM allocations"), 0);
  // With no result to take residuals from, an entry's residual is its own amount and it is pending
  // at result revision 0. Both entries of the fixture must match all three conditions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE residual_cents = cents AND pending = 1 AND result_revision = 0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM input_files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);
  // These tables hold optional parts that the prepared snapshot leaves empty, so none of them may
  // receive a placeholder row.
  for (const char* table : {"outbox", "mappings", "managed_inputs", "checkpoints", "financial_history"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  EXPECT_EQ(text("SELECT manifest_json FROM runs"), fixtures::manifest_json("run-1"));
}

TEST_F(StoreInsertTest, WithResultProjectsResiduals) {
  auto snapshot = fixtures::completed_snapshot("run-1");
  // Only e-2 is changed to an open residual, while e-1 stays settled. The checks below can then
  // tell the two entries apart.
  snapshot.result->residuals["e-2"] = "-400";
  snapshot.result->pending_ids = {"e-2"};
  // From here on one item goes into each optional part, which is what the loop at the end expects
  // to find in the four tables.
  snapshot.checkpoint = RunCheckpoint{"cp-1", 3};
  snapshot.outbox = {{"ev-1", "run-started", 1}};
  snapshot.mappings = {{"map-1", "v1"}};
  snapshot.managed_inputs = {{"src-1", "file-1", "inputs/a.csv", std::string(fixtures::kSha256)}};
  // Validating first shows that the edited snapshot is consistent, so a failure of the insertion
  // cannot be blamed on the edits above.
  ASSERT_EQ(code_of(validate_run_snapshot(snapshot)), std::nullopt);
  ASSERT_EQ(code_of(insert(snapshot)), std::nullopt);
  // Revision 0 is a real value here, distinct from the NULL stored for a run without a result.
  EXPECT_EQ(count("SELECT financial_revision FROM runs"), 0);
  // The residual and pending columns come from the result and no longer from the entry's own
  // amount.
  EXPECT_EQ(text("SELECT residual_cents FROM entries WHERE entry_id = 'e-1'"), "0");
  EXPECT_EQ(count("SELECT pending FROM entries WHERE entry_id = 'e-1'"), 0);
  EXPECT_EQ(text("SELECT residual_cents FROM entries WHERE entry_id = 'e-2'"), "-400");
  EXPECT_EQ(count("SELECT pending FROM entries WHERE entry_id = 'e-2'"), 1);
  // Comparing the whole text fixes the stored encoding, not just the decoded meaning.
  EXPECT_EQ(text("SELECT allocation_json FROM allocations WHERE ordinal = 0"),
            fixtures::allocation_json(snapshot.result->allocations[0]));
  EXPECT_EQ(text("SELECT result_json FROM revisions WHERE revision = 0"), fixtures::result_json(*snapshot.result));
  for (const char* table : {"outbox", "mappings", "managed_inputs", "checkpoints"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1);
  }
}

TEST_F(StoreInsertTest, CreationOrdinalsAreConsecutive) {
  // The ids are chosen so that alphabetical order is the opposite of insertion order. Ordinals
  // follow insertion and start at 1.
  ASSERT_EQ(code_of(insert(fixtures::prepared_snapshot("run-z"))), std::nullopt);
  ASSERT_EQ(code_of(insert(fixtures::prepared_snapshot("run-a"))), std::nullopt);
  EXPECT_EQ(count("SELECT creation_ordinal FROM runs WHERE run_id = 'run-z'"), 1);
  EXPECT_EQ(count("SELECT creation_ordinal FROM runs WHERE run_id = 'run-a'"), 2);
}

TEST_F(StoreInsertTest, Refusals) {
  auto first = fixtures::prepared_snapshot("run-1");
  first.outbox = {{"ev-1", "run-started", 1}};
  ASSERT_EQ(code_of(insert(first)), std::nullopt);

  struct Case {
    const char* name;
    RunSnapshot snapshot;
    VaultErrorCode expected;
  };
  // The run id is new, so only the event id can clash. Event ids are therefore unique across runs
  // and not just within one.
  auto reused_event = fixtures::prepared_snapshot("run-2");
  reused_event.outbox = {{"ev-1", "run-started", 1}};
  auto huge_version = fixtures::prepared_snapshot("run-3");
  // SQLite integers are signed 64-bit, with 9223372036854775807 as the largest. UINT64_MAX is
  // about twice that and must be refused before it could be stored as a negative number.
  huge_version.store_version = UINT64_MAX;
  auto huge_sequence = fixtures::prepared_snapshot("run-4");
  huge_sequence.checkpoint = RunCheckpoint{"cp-1", UINT64_MAX};
  const std::vector<Case> cases = {
      {"outbox event id of another run", reused_event, VaultErrorCode::Database},
      {"same run id again", fixtures::prepared_snapshot("run-1"), VaultErrorCode::Database},
      {"store version beyond a signed integer", huge_version, VaultErrorCode::InvalidSnapshot},
      {"checkpoint sequence beyond a signed integer", huge_sequence, VaultErrorCode::InvalidSnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(insert(c.snapshot)), c.expected);
    // One run and two entries are those of the first snapshot. The same counts after each case
    // show that a refused insertion is undone as a whole, even when it fails on a later table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 2);
  }
}

}  // namespace
}  // namespace ledgrove::vault
