// Result rows and pages read from a real encrypted workspace.

#include <cstdio>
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
using contracts::LocalReadState;

// A prepared run with `count` entries e-000, e-001, ...
RunSnapshot run_with_entries(int count) {
  // The fixture's own entries are thrown away and replaced. The manifest and all other parts stay
  // those of the prepared run, so it has no result.
  RunSnapshot s = fixtures::prepared_snapshot("run-1");
  s.entries.clear();
  for (int i = 0; i < count; ++i) {
    char id[16];
    // Three digits keep text order equal to number order up to e-999, and the paging tests rely on
    // that when they name the last id of a page.
    std::snprintf(id, sizeof id, "e-%03d", i);
    auto e = fixtures::entry(id, "100");
    // The first entry gets row 2 and the next row 3, so no two entries share an origin row.
    e.origin.row = static_cast<std::uint32_t>(i + 2);
    s.entries.push_back(e);
  }
  return s;
}

// Opens a fresh vault in its own temporary directory for each test and reads run-1 through two
// helpers, page and rows. Both take the vault's lock, start a read transaction, read the run
// header and hand it to the reader under test. Tests first store a run with insert_committed,
// since both helpers fail at the header when run-1 is absent.
class StoreEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    // A fatal failure here makes GoogleTest skip the test body, so vault() is not dereferenced
    // while vault_ is empty.
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }
  Vault& vault() { return *vault_; }

  VaultResult<contracts::LocalReadProjection> page(const std::optional<std::string>& cursor, std::uint64_t size) {
    return locked(vault(), [&](Connection& c) -> VaultResult<contracts::LocalReadProjection> {
      // The header and the rows are read in one transaction, so a cursor is judged against the
      // same state of the run that the rows come from.
      auto tx = begin_read_transaction(c);
      // Starting a transaction yields a database error that must be mapped to a vault error.
      // read_run_header already returns a vault error, which is passed on as it is.
      if (!tx) return std::unexpected(map_database_error(std::move(tx).error()));
      auto header = read_run_header(tx->connection(), "run-1");
      if (!header) return std::unexpected(std::move(header).error());
      return get_entry_page(tx->connection(), *header, cursor, size);
    });
  }
  VaultResult<std::vector<contracts::LocalReadRow>> rows(const std::vector<std::string>& ids) {
    return locked(vault(), [&](Connection& c) -> VaultResult<std::vector<contracts::LocalReadRow>> {
      auto tx = begin_read_transaction(c);
      if (!tx) return std::unexpected(map_database_error(std::move(tx).error()));
      auto header = read_run_header(tx->connection(), "run-1");
      if (!header) return std::unexpected(std::move(header).error());
      return get_entry(tx->connection(), *header, ids);
    });
  }

  // Members are destroyed in reverse order, so the vault goes before the copy record and the
  // directory it was opened with.
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

TEST_F(StoreEntriesTest, PagesAndCursors) {
  // One entry more than the largest page, so the second page holds exactly one row.
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), run_with_entries(501))), std::nullopt);
  auto first = page(std::nullopt, 500);
  ASSERT_TRUE(first.has_value()) << first.error().debug_text();
  EXPECT_EQ(first->rows.size(), 500u);
  ASSERT_TRUE(first->next_cursor.has_value());
  // A cursor binds the run id, the store version, the financial revision and the last id of the
  // page. This run is at version 0 and has no financial revision, hence the nullopt.
  EXPECT_EQ(*first->next_cursor, encode_page_cursor("run-1", 0, std::nullopt, "e-499"));
  auto second = page(first->next_cursor, 500);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->rows.size(), 1u);
  // Reading resumes after the cursor's id, so e-499 is not repeated.
  EXPECT_EQ(second->rows[0].entry.id, "e-500");
  EXPECT_EQ(second->rows[0].state, LocalReadState::Pending);
  EXPECT_FALSE(second->next_cursor.has_value());

  auto whole = page(std::nullopt, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->rows.back().entry.id, "e-009");

  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::uint64_t size;
  };
  // The cursor cases with fields each spoil one part of a cursor that would otherwise fit this
  // run. Sizes 0 and 501 lie just outside the accepted range of 1 to 500, and 129 bytes is one
  // over the id limit. The fifth-field case passes the length 7 explicitly, because a plain
  // literal would end at the zero byte and leave the ordinary id e-001.
  const std::vector<Case> cases = {
      {"size 0", std::nullopt, 0},
      {"size 501", std::nullopt, 501},
      {"another store version", encode_page_cursor("run-1", 1, std::nullopt, "e-001"), 10},
      {"a financial revision the run lacks", encode_page_cursor("run-1", 0, 0, "e-001"), 10},
      {"another run", encode_page_cursor("run-2", 0, std::nullopt, "e-001"), 10},
      {"empty last entry id", encode_page_cursor("run-1", 0, std::nullopt, ""), 10},
      {"last entry id of 129 bytes", encode_page_cursor("run-1", 0, std::nullopt, std::string(129, 'e')), 10},
      {"a fifth field", encode_page_cursor("run-1", 0, std::nullopt, std::string("e-001\0x", 7)), 10},
      {"padding", std::string("cnVuLTE="), 10},
      {"not base64", std::string("a b"), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(page(c.cursor, c.size)), VaultErrorCode::InvalidPage);
  }
}

TEST_F(StoreEntriesTest, ExactlyOneFullPage) {
  // A full page does not prove that more rows follow. A reader that set the cursor whenever the
  // row count equals the page size would fail here.
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), run_with_entries(500))), std::nullopt);
  auto only = page(std::nullopt, 500);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->rows.size(), 500u);
  EXPECT_FALSE(only->next_cursor.has_value());
}

TEST_F(StoreEntriesTest, CursorOutlivedByACommit) {
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), run_with_entries(3))), std::nullopt);
  auto first = page(std::nullopt, 1);
  ASSERT_TRUE(first.has_value() && first->next_cursor.has_value());
  // The entries are the same as before and only the state and version change, so the refusal below
  // comes from version 0 in the cursor no longer matching version 1 in the store.
  auto next = run_with_entries(3);
  next.state = StoredRunState::Running;
  next.store_version = 1;
  ASSERT_EQ(code_of(commit_result_revision(vault(), 0, next)), std::nullopt);
  EXPECT_EQ(code_of(page(first->next_cursor, 1)), VaultErrorCode::InvalidPage);
}

TEST_F(StoreEntriesTest, RowStates) {
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), fixtures::completed_snapshot("run-1"))), std::nullopt);
  struct Case {
    const char* name;
    const char* sql;
    LocalReadState expected;
  };
  // The updates have no WHERE clause and set both columns, so these cases do not depend on what
  // the one before left. The deletion must come last, because the allocations are gone for good
  // afterwards.
  const std::vector<Case> cases = {
      {"allocated, settled", "UPDATE entries SET pending = 0, residual_cents = '0'", LocalReadState::Matched},
      {"allocated, residual left", "UPDATE entries SET pending = 0, residual_cents = '10'", LocalReadState::Partial},
      {"allocated, pending", "UPDATE entries SET pending = 1, residual_cents = '0'", LocalReadState::Partial},
      {"no allocation", "DELETE FROM allocations", LocalReadState::Pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::exec_locked(vault(), c.sql);
    // The ids are asked for in reverse, which shows that rows come back in the order requested and
    // not in id order.
    auto read = rows({"e-2", "e-1"});
    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].entry.id, "e-2");
    EXPECT_EQ((*read)[0].state, c.expected);
  }
}

TEST_F(StoreEntriesTest, EntryRefusals) {
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), run_with_entries(501))), std::nullopt);
  std::vector<std::string> five_hundred;
  for (int i = 0; i < 500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e-%03d", i);
    five_hundred.emplace_back(id);
  }
  EXPECT_EQ(rows(five_hundred).value().size(), 500u);
  // All 501 ids are stored, so only their number can cause the refusal.
  auto too_many = five_hundred;
  too_many.emplace_back("e-500");
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<VaultErrorCode> expected;
  };
  // An empty request succeeds with no rows. The id e-999 is well formed but lies beyond the last
  // stored entry, e-500, so it is reported as not found and not as an invalid request.
  const std::vector<Case> cases = {
      {"501 ids", too_many, VaultErrorCode::InvalidPage},
      {"repeated id", {"e-001", "e-001"}, VaultErrorCode::InvalidPage},
      {"id outside the store-id set", {"e 001"}, VaultErrorCode::InvalidPage},
      {"not stored", {"e-999"}, VaultErrorCode::EntryNotFound},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(rows(c.ids)), c.expected);
  }
  // Entries of a run without a result carry result revision 0, so 1 contradicts the run header.
  // Both readers must notice it, and the page of five includes e-000. This stays at the end
  // because the damage remains in the vault.
  fixtures::exec_locked(vault(), "UPDATE entries SET result_revision = 1 WHERE entry_id = 'e-000'");
  EXPECT_EQ(code_of(rows({"e-000"})), VaultErrorCode::CorruptSnapshot);
  EXPECT_EQ(code_of(page(std::nullopt, 5)), VaultErrorCode::CorruptSnapshot);
}

}  // namespace
}  // namespace ledgrove::vault
