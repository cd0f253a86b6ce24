// Reading runs back out of a real encrypted workspace, including rows tampered with afterwards.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/vault/identifiers.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

// Stores snapshots, in some tests changes the rows with plain SQL, and checks what the loading
// functions return. The fixture's vault is new for each test and starts without runs. Expected
// codes differ by the stage that refuses: the database read, the decoding of stored text, the
// history bound or the validation of the assembled snapshot.
class StoreLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }
  Vault& vault() { return *vault_; }

  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

TEST_F(StoreLoadTest, RoundTrips) {
  // This case fills the optional parts that a prepared run leaves empty, so the two snapshots
  // cover both the present and the absent form of them.
  auto with_result = fixtures::completed_snapshot("run-1");
  with_result.checkpoint = RunCheckpoint{"cp-1", 4};
  with_result.outbox = {{"ev-1", "run-started", 1}, {"ev-2", "run-completed", 2}};
  with_result.mappings = {{"map-1", "v1"}};
  with_result.managed_inputs = {{"src-1", "file-1", "inputs/a.csv", std::string(fixtures::kSha256)}};
  const std::vector<RunSnapshot> cases = {fixtures::prepared_snapshot("run-0"), with_result};
  for (const auto& snapshot : cases) {
    SCOPED_TRACE(snapshot.manifest.run_id);
    ASSERT_EQ(code_of(fixtures::insert_committed(vault(), snapshot)), std::nullopt);
    auto loaded = load_run_snapshot(vault(), snapshot.manifest.run_id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug_text();
    // Comparing whole snapshots also covers the order of the two outbox events.
    EXPECT_EQ(*loaded, snapshot);
    // Loading must end its own read transaction, or the connection would still be inside one when
    // the next caller takes the lock.
    EXPECT_FALSE(locked(vault(), [](Connection& c) -> VaultResult<bool> { return c.in_transaction(); }).value());
  }
}

TEST_F(StoreLoadTest, NullFinancialRevisionReadsWithoutResult) {
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), fixtures::completed_snapshot("run-1"))), std::nullopt);
  // The stored revision row stays in place. The run's column alone decides whether a result is
  // read, and the state is set back with it so that the row describes a prepared run.
  fixtures::exec_locked(vault(), "UPDATE runs SET financial_revision = NULL, state = 'prepared'");
  auto loaded = load_run_snapshot(vault(), "run-1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().debug_text();
  EXPECT_FALSE(loaded->result.has_value());
}

TEST_F(StoreLoadTest, TamperedRows) {
  struct Case {
    const char* name;
    const char* sql;
    VaultErrorCode expected;
  };
  // In the first case the JSON names run-2 while the run_id column still says run-1. The version
  // case writes a blob literal where an integer belongs, so the column read fails with Database
  // before any decoding. A result naming another run still has a readable form and is refused as
  // InvalidSnapshot, not CorruptSnapshot.
  const std::vector<Case> cases = {
      {"manifest of another run", "UPDATE runs SET manifest_json = replace(manifest_json, 'run-1', 'run-2')",
       VaultErrorCode::CorruptSnapshot},
      {"root column differs", "UPDATE runs SET root = '99ZZZ999'", VaultErrorCode::CorruptSnapshot},
      {"state in other letter case", "UPDATE runs SET state = 'Completed'", VaultErrorCode::CorruptSnapshot},
      {"manifest not JSON", "UPDATE runs SET manifest_json = '{'", VaultErrorCode::CorruptSnapshot},
      {"entry not a valid entry", "UPDATE entries SET entry_json = '{}' WHERE entry_id = 'e-1'",
       VaultErrorCode::CorruptSnapshot},
      {"store version stored as text", "UPDATE runs SET store_version = x'30'", VaultErrorCode::Database},
      {"source role outside its set", "UPDATE sources SET role = 'ERP'", VaultErrorCode::Database},
      {"stored result of another run", "UPDATE revisions SET result_json = replace(result_json, 'run-1', 'run-2')",
       VaultErrorCode::InvalidSnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory and vault for each case keep the damage done by one statement from
    // deciding the outcome of the next.
    fixtures::TempDir dir;
    fixtures::CopyCalls copies;
    auto opened = open_vault(dir.path(), fixtures::test_key(), fixtures::recording_copier(copies));
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(code_of(fixtures::insert_committed(*opened, fixtures::completed_snapshot("run-1"))), std::nullopt);
    fixtures::exec_locked(*opened, c.sql);
    EXPECT_EQ(code_of(load_run_snapshot(*opened, "run-1")), c.expected);
  }
}

TEST_F(StoreLoadTest, MissingRun) {
  EXPECT_EQ(code_of(load_run_snapshot(vault(), "run-9")), VaultErrorCode::RunNotFound);
  auto header = locked(vault(), [](Connection& c) { return read_run_header(c, "run-9"); });
  EXPECT_EQ(code_of(header), VaultErrorCode::RunNotFound);
  // read_run_root reports a missing run as a database error with no row, not as RunNotFound. The
  // lambda turns that into a bool, which is false both for a found root and for any other error.
  auto root = locked(vault(), [](Connection& c) -> VaultResult<bool> {
    auto read = read_run_root(c, "run-9");
    return !read && read.error().is_no_row();
  });
  EXPECT_TRUE(root.value());
}

TEST_F(StoreLoadTest, HistoryBound) {
  // The bound is read before the rows: rows the decoder would refuse are never reached.
  auto snapshot = fixtures::completed_snapshot("run-1");
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), snapshot)), std::nullopt);
  // The recursion gives revisions 1 to 20000 with ordinals 0 to 19999, which is exactly the
  // largest history the loader accepts.
  fixtures::exec_locked(vault(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                        "INSERT INTO financial_history(run_id, financial_revision, ordinal, suggestion_id, actor_id, "
                        "action, created_store_version) SELECT 'run-1', i, i - 1, 's', 'a', 'accept', 0 FROM n");
  // Without a financial revision the run has no result, and that gives the snapshot with 20000
  // history rows a known reason to fail.
  fixtures::exec_locked(vault(), "UPDATE runs SET financial_revision = NULL, state = 'prepared'");
  // 20000 rows pass the bound; the snapshot then fails validation (history without a result).
  EXPECT_EQ(code_of(load_run_snapshot(vault(), "run-1")), VaultErrorCode::InvalidSnapshot);
  // Row 20001 is the only change, yet the error switches from InvalidSnapshot to
  // FinancialHistoryLimit. This shows that the bound is checked before the snapshot is validated.
  fixtures::exec_locked(vault(),
                        "INSERT INTO financial_history(run_id, financial_revision, ordinal, suggestion_id, actor_id, "
                        "action, created_store_version) VALUES ('run-1', 20001, 20000, 's', 'a', 'accept', 0)");
  EXPECT_EQ(code_of(load_run_snapshot(vault(), "run-1")), VaultErrorCode::FinancialHistoryLimit);
}

TEST_F(StoreLoadTest, ListsInCreationOrder) {
  // run-b is stored before run-a, so a listing sorted by id would fail the checks below.
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), fixtures::prepared_snapshot("run-b"))), std::nullopt);
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), fixtures::prepared_snapshot("run-a"))), std::nullopt);
  auto listed = list_runs_for_root(vault(), fixtures::kRoot);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].run_id, "run-b");
  EXPECT_EQ((*listed)[1].run_id, "run-a");
  EXPECT_EQ((*listed)[1].manifest, fixtures::manifest("run-a"));
  // A root without runs gives an empty list and not an error.
  EXPECT_EQ(list_runs_for_root(vault(), "00OTHER0").value().size(), 0u);
  // An empty array is valid JSON but no manifest. One unreadable run fails the whole listing,
  // although run-b is still intact, so a caller is not handed a shortened list.
  fixtures::exec_locked(vault(), "UPDATE runs SET manifest_json = '[]' WHERE run_id = 'run-a'");
  EXPECT_EQ(code_of(list_runs_for_root(vault(), fixtures::kRoot)), VaultErrorCode::CorruptSnapshot);
}

TEST(StoreIds, StoreIdentifierRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Lengths 1 and 128 are accepted, while 0 and 129 are refused. A leading dot or underscore is
  // allowed, but a space, a slash and the two bytes of a non-ASCII letter in UTF-8 are not.
  const std::vector<Case> cases = {
      {".", true}, {"_run", true}, {"a:b-c.d_e", true}, {std::string(128, 'x'), true},
      {"", false}, {std::string(129, 'x'), false}, {"a b", false}, {"a/b", false}, {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_store_id(c.text), c.valid);
  }
}

}  // namespace
}  // namespace ledgrove::vault
