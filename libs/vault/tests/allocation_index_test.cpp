// The batched allocation reads of result pages against the per-entry statement they replace: the
// same answer for every page and entry group of generated runs, over several revisions, with
// and without the kept index, and the same failure for damaged allocation rows.

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/vault/store.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

// Entry ids that sort apart from their creation order, some sharing prefixes.
std::string id_of(std::size_t i) { return (i % 3 == 0 ? "a" : i % 3 == 1 ? "ab" : "b") + std::to_string(i * 7919 % 1000); }

// Builds a completed run whose content depends only on the generator's state and the two counts,
// so a fixed seed repeats it. At least two distinct ids are needed: with none the upper bound of
// pick would wrap, and with one an allocation could not have two different sides.
RunSnapshot generated_run(std::mt19937& random, std::size_t entries, std::size_t allocations) {
  RunSnapshot snapshot = fixtures::prepared_snapshot("run-1");
  snapshot.entries.clear();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < entries; ++i) {
    ids.push_back(id_of(i));
    snapshot.entries.push_back(fixtures::entry(ids.back(), "10"));
  }
  // The entries are rebuilt in id order, one for each distinct id. 7919 and 1000 share no factor,
  // so the numbers in the ids first repeat after 1000 entries and the runs made here lose none.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  snapshot.entries.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) snapshot.entries[i] = fixtures::entry(ids[i], "10");
  contracts::ReconciliationResult result;
  result.run_id = "run-1";
  std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
  // A few entries draw most allocations, so that some rows carry many.
  std::uniform_int_distribution<std::size_t> hot(0, std::min<std::size_t>(4, ids.size() - 1));
  for (std::size_t k = 0; k < allocations; ++k) {
    // Every fourth left side comes from the first five ids: of 500 allocations that is 125, about
    // 25 for each, on top of what pick gives them.
    const std::size_t left = k % 4 == 0 ? hot(random) : pick(random);
    std::size_t right = pick(random);
    // An entry is not allocated to itself; the step to the next id wraps, so with 200 ids a left
    // and right of 199 turn into 199 and 0.
    if (right == left) right = (right + 1) % ids.size();
    // The amounts count up from 1, so no two allocations are alike and a swapped or missing row
    // shows in the comparison.
    result.allocations.push_back(fixtures::allocation(ids[left], ids[right], std::to_string(k + 1)));
  }
  // The two patterns overlap on purpose of coverage: index 5 is pending with residual "0", 10 has
  // "0" alone, 1 is pending with "10", and 2 is neither.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    result.residuals[ids[i]] = i % 5 == 0 ? "0" : "10";
    if (i % 2 == 1) result.pending_ids.push_back(ids[i]);
  }
  snapshot.state = StoredRunState::Completed;
  snapshot.result = std::move(result);
  return snapshot;
}

// Gives each test its own folder and open store, and one index cache that lives across all the
// reads of that test, so a stale index would be met by later reads. The vault is declared after
// the folder and is therefore destroyed first.
class AllocationIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }
  Vault& vault() { return *vault_; }

  // Runs the body under the store's lock and in one read transaction, with the header of run-1
  // read in that same transaction, so the header and the rows belong to one state. The spelled-out
  // return type lets the early errors convert to the body's own result type.
  template <class Body>
  auto in_read(Body&& body) {
    return locked(vault(), [&](Connection& c) -> std::invoke_result_t<Body&, Connection&, const RunHeader&> {
      auto tx = begin_read_transaction(c);
      if (!tx) return std::unexpected(map_database_error(std::move(tx).error()));
      auto header = read_run_header(tx->connection(), "run-1");
      if (!header) return std::unexpected(std::move(header).error());
      return body(tx->connection(), *header);
    });
  }

  // Every page at `size` read the three ways; they must agree row for row and cursor for cursor.
  void expect_pages_agree(std::uint64_t size) {
    std::optional<std::string> cursor;
    std::size_t pages = 0;
    do {
      std::vector<VaultResult<contracts::LocalReadProjection>> answers;
      // Way 0 is the per-entry statement and serves as the reference; way 1 reads in batches
      // without the index, and way 2 with the kept one.
      for (const AllocationReads reads : {AllocationReads{true, nullptr}, AllocationReads{false, nullptr},
                                          AllocationReads{false, &cache_}}) {
        answers.push_back(in_read([&](Connection& c, const RunHeader& header) {
          return get_entry_page(c, header, cursor, size, reads);
        }));
      }
      // A failed assertion leaves this helper only; the calling test goes on.
      ASSERT_TRUE(answers[0].has_value()) << answers[0].error().debug_text();
      for (std::size_t k = 1; k < answers.size(); ++k) {
        ASSERT_TRUE(answers[k].has_value()) << answers[k].error().debug_text();
        EXPECT_EQ(*answers[k], *answers[0]) << "page " << pages << " of size " << size << ", way " << k;
      }
      // The reference's cursor drives all three ways, so each page is asked for from the same
      // place.
      cursor = answers[0]->next_cursor;
      ++pages;
    } while (cursor);
  }

  // Reads every entry once in groups of shuffled ids, so that a group does not follow the stored
  // order. Both answers must match as a whole.
  void expect_groups_agree(std::mt19937& random, const RunSnapshot& snapshot) {
    std::vector<std::string> ids;
    for (const auto& e : snapshot.entries) ids.push_back(e.id);
    std::shuffle(ids.begin(), ids.end(), random);
    for (std::size_t start = 0; start < ids.size(); start += 37) {
      // The last group is cut short: with 200 ids it starts at 185 and holds 15.
      const std::vector<std::string> group(ids.begin() + start, ids.begin() + std::min(ids.size(), start + 37));
      auto plain = in_read([&](Connection& c, const RunHeader& h) { return get_entry(c, h, group, {true, nullptr}); });
      auto batched = in_read([&](Connection& c, const RunHeader& h) { return get_entry(c, h, group, {false, &cache_}); });
      ASSERT_TRUE(plain.has_value()) << plain.error().debug_text();
      ASSERT_TRUE(batched.has_value()) << batched.error().debug_text();
      EXPECT_EQ(*batched, *plain);
    }
  }

  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
  AllocationIndexCache cache_;
};

TEST_F(AllocationIndexTest, BatchedReadsGiveThePerEntryAnswersOverRevisions) {
  std::mt19937 random(20261215);
  RunSnapshot snapshot = generated_run(random, 200, 500);
  // The run is first stored as prepared and without a result; the completed snapshot then replaces
  // it.
  ASSERT_EQ(code_of(commit_result_revision(vault(), std::nullopt, [&] {
              RunSnapshot prepared = snapshot;
              prepared.state = StoredRunState::Prepared;
              prepared.result.reset();
              return prepared;
            }())),
            std::nullopt);
  // The snapshot carries the version it replaces plus one: 1 over 0 here, then 2 over 1 and 3 over
  // 2 in the loop.
  snapshot.store_version = 1;
  ASSERT_EQ(code_of(commit_result_revision(vault(), 0, snapshot)), std::nullopt);
  for (std::uint64_t revision = 0; revision < 2; ++revision) {
    SCOPED_TRACE(revision);
    // Size 13 spreads the 200 entries over many pages, while 500 asks for more than there are.
    for (const std::uint64_t size : {13u, 500u}) expect_pages_agree(size);
    expect_groups_agree(random, snapshot);
    // The next revision: other allocations over the same entries. The kept index must not serve it.
    RunSnapshot next = generated_run(random, 200, 450 + 50 * revision);
    next.store_version = snapshot.store_version + 1;
    next.result->revision = revision + 1;
    // The history is carried over and grows by one event per revision, numbered as the result is:
    // 1 on the first pass, 2 on the second.
    next.financial_history = snapshot.financial_history;
    next.financial_history.push_back(
        FinancialHistoryEvent{revision + 1, static_cast<std::uint32_t>(revision), "s-1", "actor-1", ReviewAction::Accept});
    ASSERT_EQ(code_of(commit_result_revision(vault(), snapshot.store_version, next)), std::nullopt);
    // The second pass reads the revision committed here with the cache still as the first pass
    // left it.
    snapshot = std::move(next);
  }
}

// Damages stored rows by hand and walks the pages both ways in step: they must agree on each sound
// page, and fail at the same page with the same code.
TEST_F(AllocationIndexTest, DamagedAllocationRowsFailTheSameWay) {
  std::mt19937 random(7);
  RunSnapshot snapshot = generated_run(random, 40, 120);
  RunSnapshot prepared = snapshot;
  prepared.state = StoredRunState::Prepared;
  prepared.result.reset();
  ASSERT_EQ(code_of(commit_result_revision(vault(), std::nullopt, prepared)), std::nullopt);
  snapshot.store_version = 1;
  ASSERT_EQ(code_of(commit_result_revision(vault(), 0, snapshot)), std::nullopt);
  const std::vector<const char*> damage = {
      "UPDATE allocations SET allocation_json = '{' WHERE ordinal = 5",
      "UPDATE allocations SET left_entry_id = CAST(left_entry_id AS BLOB) WHERE ordinal = 9",
      "UPDATE allocations SET right_entry_id = 'zz-nobody' WHERE ordinal = 11",
      "UPDATE allocations SET allocation_json = 7 WHERE ordinal = 12",
  };
  // Nothing restores a row between passes, so the damage adds up and the last pass reads with all
  // four changes in place.
  for (const char* sql : damage) {
    SCOPED_TRACE(sql);
    // Enforcement is off so that an id naming no entry can be written. SQLite does not check
    // existing rows when it is turned on again, so the damage stays.
    fixtures::exec_locked(vault(), "PRAGMA foreign_keys = OFF");
    fixtures::exec_locked(vault(), sql);
    fixtures::exec_locked(vault(), "PRAGMA foreign_keys = ON");
    cache_.index.reset();  // damage by hand does not move the data version of this connection
    // Small pages let the sound ones ahead of a damaged row be compared too; 500 asks for all 40
    // entries at once.
    for (const std::uint64_t size : {3u, 500u}) {
      std::optional<std::string> cursor;
      for (;;) {
        auto plain = in_read([&](Connection& c, const RunHeader& h) {
          return get_entry_page(c, h, cursor, size, {true, nullptr});
        });
        auto batched = in_read([&](Connection& c, const RunHeader& h) {
          return get_entry_page(c, h, cursor, size, {false, &cache_});
        });
        ASSERT_EQ(plain.has_value(), batched.has_value());
        if (!plain) {
          EXPECT_EQ(plain.error().code(), batched.error().code());
          // A failed page has no cursor to go on from.
          break;
        }
        EXPECT_EQ(*batched, *plain);
        if (!plain->next_cursor) break;
        cursor = plain->next_cursor;
      }
    }
  }
}

// All 1025 allocations join the same two entries, so each of them carries the full number. The
// store takes the run, and it is the reading that answers CorruptSnapshot, per entry and in
// batches alike.
TEST_F(AllocationIndexTest, AnEntryOverItsAllocationBoundIsCorruptBothWays) {
  RunSnapshot snapshot = fixtures::completed_snapshot("run-1");
  snapshot.result->allocations.clear();
  for (int k = 0; k < 1025; ++k) {
    snapshot.result->allocations.push_back(fixtures::allocation("e-1", "e-2", std::to_string(k + 1)));
  }
  ASSERT_EQ(code_of(fixtures::insert_committed(vault(), snapshot)), std::nullopt);
  auto plain = in_read([&](Connection& c, const RunHeader& h) {
    return get_entry_page(c, h, std::nullopt, 10, {true, nullptr});
  });
  auto batched = in_read([&](Connection& c, const RunHeader& h) {
    return get_entry_page(c, h, std::nullopt, 10, {false, &cache_});
  });
  EXPECT_EQ(code_of(plain), VaultErrorCode::CorruptSnapshot);
  EXPECT_EQ(code_of(batched), VaultErrorCode::CorruptSnapshot);
}

}  // namespace
}  // namespace ledgrove::vault
