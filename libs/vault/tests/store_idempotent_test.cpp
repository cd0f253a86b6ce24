// Idempotent run creation and key binding.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;
using Kind = IdempotentRunOutcome::Kind;

// Keys and content keys here are 64 characters long. Digits and the letters a to d give an
// accepted key, while 'A' gives the right length in a refused form.
std::string key(char digit) { return std::string(64, digit); }

// Creates runs and binds keys in a vault that is new for each test, then compares the outcome with
// the row counts in the tables. A binding ties an idempotency key under a root to a content key
// and a run. Calls within a test build on the rows left by earlier ones, so their order matters.
class StoreIdempotentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }
  Vault& vault() { return *vault_; }
  std::int64_t count(std::string_view sql) { return fixtures::integer_locked(vault(), sql); }
  IdempotentRunOutcome create(std::string_view run_id, const std::string& k, const std::string& content) {
    auto outcome = create_run_idempotent(vault(), fixtures::prepared_snapshot(run_id), k, content);
    // A GoogleTest ASSERT cannot be used in a function that returns a value. After a failed
    // EXPECT, value_or supplies a default outcome so that the caller can still finish its
    // comparison.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    return outcome.value_or(IdempotentRunOutcome{});
  }

  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

TEST_F(StoreIdempotentTest, Outcomes) {
  // A newly created run is reported without a run id. The id is filled in only when the answer
  // points to a run that was there before.
  EXPECT_EQ(create("run-1", key('1'), key('a')), (IdempotentRunOutcome{Kind::Created, {}}));
  // Retry: the first run, nothing written.
  EXPECT_EQ(create("run-2", key('1'), key('a')), (IdempotentRunOutcome{Kind::Existing, "run-1"}));
  // The key reused for other content.
  EXPECT_EQ(create("run-2", key('1'), key('b')), (IdempotentRunOutcome{Kind::KeyConflict, {}}));
  // A new key for content already bound: bound to the same run, no second run.
  EXPECT_EQ(create("run-2", key('2'), key('a')), (IdempotentRunOutcome{Kind::Existing, "run-1"}));
  // Four calls leave one run and two bindings, keys 1 and 2, both for content a. The retry and the
  // conflict added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_bindings"), 2);

  // Binding needs no snapshot and creates no run. Content c differs from the content run-1 was
  // created with, and the key is still accepted. The same key with content d then conflicts, just
  // as it does in creation.
  auto bound = bind_idempotency_key(vault(), fixtures::kRoot, key('3'), key('c'), "run-1");
  EXPECT_EQ(bound.value(), (IdempotentRunOutcome{Kind::Existing, "run-1"}));
  auto conflict = bind_idempotency_key(vault(), fixtures::kRoot, key('3'), key('d'), "run-1");
  EXPECT_EQ(conflict.value(), (IdempotentRunOutcome{Kind::KeyConflict, {}}));
}

TEST_F(StoreIdempotentTest, ABoundRunIsFoundWithItsContentKeyUnderItsRootOnly) {
  ASSERT_EQ(create("run-1", key('1'), key('a')).kind, Kind::Created);
  ASSERT_EQ(create("run-2", key('2'), key('a')).kind, Kind::Existing);
  const auto stored = fixtures::prepared_snapshot("run-1");

  // Key 2 was bound without a run of its own, so both keys must lead to run-1 and to content key
  // a.
  for (const std::string& k : {key('1'), key('2')}) {
    auto found = find_bound_run(vault(), fixtures::kRoot, k);
    ASSERT_TRUE(found.has_value()) << found.error().debug_text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->content_key, key('a'));
    EXPECT_EQ((*found)->header.manifest, stored.manifest);
    EXPECT_EQ((*found)->header.state, StoredRunState::Prepared);
    EXPECT_EQ((*found)->entry_count, stored.entries.size());
  }
  struct Case {
    const char* name;
    std::string_view root;
    std::string key;
  };
  // An unbound key is a successful lookup with an empty result, not an error. That holds even for
  // the upper-case key, which creation refuses as InvalidSnapshot.
  const Case unbound[] = {
      {"a key never bound", fixtures::kRoot, key('3')},
      {"the key under another root", "99ZZZ999", key('1')},
      {"a key of another form", fixtures::kRoot, key('A')},
  };
  for (const auto& c : unbound) {
    SCOPED_TRACE(c.name);
    auto found = find_bound_run(vault(), c.root, c.key);
    ASSERT_TRUE(found.has_value()) << found.error().debug_text();
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(StoreIdempotentTest, Refusals) {
  ASSERT_EQ(create("run-1", key('1'), key('a')).kind, Kind::Created);
  // A new run has to start at store version 0, so this snapshot is refused for its version alone.
  auto versioned = fixtures::prepared_snapshot("run-2");
  versioned.store_version = 1;
  struct Case {
    const char* name;
    VaultResult<IdempotentRunOutcome> outcome;
    VaultErrorCode expected;
  };
  // The calls run while the list is being built, one after another on the same vault. The loop
  // further down only compares outcomes that are already there.
  std::vector<Case> cases;
  cases.push_back({"upper-case key", create_run_idempotent(vault(), fixtures::prepared_snapshot("run-2"), key('A'), key('b')),
                   VaultErrorCode::InvalidSnapshot});
  // Dropping the first character leaves 63, one short of the required length.
  cases.push_back({"63-character key",
                   create_run_idempotent(vault(), fixtures::prepared_snapshot("run-2"), key('1').substr(1), key('b')),
                   VaultErrorCode::InvalidSnapshot});
  cases.push_back({"store version 1", create_run_idempotent(vault(), versioned, key('2'), key('b')),
                   VaultErrorCode::InvalidSnapshot});
  // Key 2 and content b are both unbound, so no existing binding answers the call. The insertion
  // is attempted and fails on the stored run id, which gives a database error and not KeyConflict.
  cases.push_back({"run id stored under other content",
                   create_run_idempotent(vault(), fixtures::prepared_snapshot("run-1"), key('2'), key('b')),
                   VaultErrorCode::Database});
  // run-1 belongs to kRoot, and a key may only be bound to a run of its own root.
  cases.push_back({"bind to a run of another root", bind_idempotency_key(vault(), "99ZZZ999", key('4'), key('c'), "run-1"),
                   VaultErrorCode::InvalidSnapshot});
  cases.push_back({"bind to a missing run", bind_idempotency_key(vault(), fixtures::kRoot, key('4'), key('c'), "run-9"),
                   VaultErrorCode::InvalidSnapshot});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(c.outcome), c.expected);
  }
  // The counts still match the single creation at the top, so none of the six refusals left a row
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_bindings"), 1);
}

TEST_F(StoreIdempotentTest, Capacity) {
  // This creation supplies the first binding, and the statement below adds 9999 more to reach
  // 10000.
  ASSERT_EQ(create("run-1", key('1'), key('a')).kind, Kind::Created);
  // Fill the root up to 10000 bindings (hex keys of the row number, all for run-1).
  fixtures::exec_locked(vault(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                        "INSERT INTO idempotency_bindings(root, idempotency_key, content_key, run_id) "
                        "SELECT '12ABC345', printf('%064x', i + 100000), printf('%064x', i + 100000), 'run-1' FROM n");
  // The filler keys are the row number plus 100000 in hex, padded to 64 characters. Row 1 gives
  // zeros followed by 186a1, so no filler equals key('1') and the insert adds its full number of
  // rows.
  ASSERT_EQ(count("SELECT COUNT(*) FROM idempotency_bindings"), 10000);
  // Content a is already bound to run-1, so with room left this would answer Existing. It still
  // needs a new binding row, and that is what the limit refuses.
  EXPECT_EQ(create("run-2", key('2'), key('a')), (IdempotentRunOutcome{Kind::CapacityExceeded, {}}));
  // A key that is already bound needs no new row, so retries keep working in a full root.
  EXPECT_EQ(create("run-2", key('1'), key('a')), (IdempotentRunOutcome{Kind::Existing, "run-1"}));
  EXPECT_EQ(bind_idempotency_key(vault(), fixtures::kRoot, key('3'), key('c'), "run-1").value(),
            (IdempotentRunOutcome{Kind::CapacityExceeded, {}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_bindings"), 10000);
}

}  // namespace
}  // namespace ledgrove::vault
