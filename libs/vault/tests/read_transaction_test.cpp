// Read transactions on the store's held connection, as the result reads use them.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "store/locked.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

// Each test gets a new vault in its own folder, holding one committed run, "run-1".
class ReadTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    // A fatal failure in SetUp keeps the test body from running, so vault() is dereferenced only
    // once vault_ is filled.
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    ASSERT_EQ(code_of(fixtures::insert_committed(vault(), fixtures::completed_snapshot("run-1"))), std::nullopt);
  }
  Vault& vault() { return *vault_; }

  // Asks the held connection itself, after with_read_transaction has returned. An error from
  // locked makes value() throw instead of passing for "no transaction".
  bool left_in_transaction() {
    return locked(vault(), [](Connection& c) -> VaultResult<bool> { return c.in_transaction(); }).value();
  }

  // Members are destroyed in reverse order, so the vault goes before the call record given to its
  // copier and before the folder it was opened in.
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

TEST_F(ReadTransactionTest, ReadsHeaderPageAndEntriesInOneTransactionAndCommits) {
  bool inside = false;
  auto read = vault().with_read_transaction(
      [&](ReadTransaction& tx) -> VaultResult<std::pair<contracts::LocalReadProjection, std::size_t>> {
        // Noted inside the body, because the transaction is over by the time the call returns.
        inside = connection_of(tx).in_transaction();
        LEDGROVE_TRY_ASSIGN(const RunHeader header, read_run_header(tx, "run-1"));
        LEDGROVE_TRY_ASSIGN(auto page, get_entry_page(tx, header, std::nullopt, 500));
        const std::vector<std::string> ids = {"e-2", "e-1"};
        LEDGROVE_TRY_ASSIGN(const auto rows, get_entry(tx, header, ids));
        // Only the number of rows leaves the body along with the page: two ids asked for, so 2 is
        // expected.
        return std::pair(std::move(page), rows.size());
      });
  ASSERT_TRUE(read.has_value()) << read.error().debug_text();
  EXPECT_TRUE(inside);
  ASSERT_EQ(read->first.rows.size(), 2u);
  EXPECT_EQ(read->first.rows[0].entry.id, "e-1");
  // The page limit of 500 is far above the run's two entries, so there is nothing to continue
  // from.
  EXPECT_FALSE(read->first.next_cursor.has_value());
  EXPECT_EQ(read->second, 2u);
  EXPECT_FALSE(left_in_transaction());
}

TEST_F(ReadTransactionTest, ABodyErrorRollsBackAndIsTheAnswer) {
  auto read = vault().with_read_transaction(
      [](ReadTransaction& tx) -> VaultResult<RunHeader> { return read_run_header(tx, "run-9"); });
  // SetUp inserts only "run-1", so the lookup of "run-9" fails inside the open transaction.
  EXPECT_EQ(code_of(read), VaultErrorCode::RunNotFound);
  EXPECT_FALSE(left_in_transaction());
  // The body's own error, not a store one, passes through the same way.
  auto own = vault().with_read_transaction([](ReadTransaction&) -> VaultResult<int> {
    return std::unexpected(VaultErrorCode::InvalidPage);
  });
  EXPECT_EQ(code_of(own), VaultErrorCode::InvalidPage);
  EXPECT_FALSE(left_in_transaction());
}

TEST_F(ReadTransactionTest, AFailedBeginIsTheAnswerAndTheBodyNeverRuns) {
  // A transaction already open on the connection makes "BEGIN DEFERRED" fail.
  fixtures::exec_locked(vault(), "BEGIN");
  // Tells a body that was skipped from one that ran and had its result replaced by the error.
  bool ran = false;
  auto read = vault().with_read_transaction([&](ReadTransaction&) -> VaultResult<int> {
    ran = true;
    return 1;
  });
  EXPECT_EQ(code_of(read), VaultErrorCode::Database);
  EXPECT_FALSE(ran);
  // Ends the transaction opened by hand above, which the refused call did not own.
  fixtures::exec_locked(vault(), "ROLLBACK");
}

TEST_F(ReadTransactionTest, APoisonedStoreIsBusyAndAThrowingBodyPoisonsIt) {
  auto thrown = vault().with_read_transaction([](ReadTransaction&) -> VaultResult<int> {
    // The exception does not reach the caller: it comes back as Busy, and the store stays poisoned
    // afterwards.
    throw std::runtime_error("fault inside a read");
  });
  EXPECT_EQ(code_of(thrown), VaultErrorCode::Busy);
  EXPECT_TRUE(vault().is_poisoned());

  bool ran = false;
  // This body would succeed, so Busy here can come only from the poisoning by the call before.
  auto after = vault().with_read_transaction([&](ReadTransaction&) -> VaultResult<int> {
    ran = true;
    return 1;
  });
  EXPECT_EQ(code_of(after), VaultErrorCode::Busy);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ledgrove::vault
