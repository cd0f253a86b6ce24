// The incremental commit against the reference commit it replaces: two workspaces fed the same
// generated commit sequences, one through each method, must answer every commit alike and hold
// the same rows afterwards, table by table, so that every read (pages, snapshots, backups, which
// copy the database) is the same. The sequences mix valid decisions with commits each method
// must refuse, and stored rows damaged in both workspaces alike.

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

constexpr const char* kTables[] = {"runs",     "sources",     "input_files", "entries",        "allocations",
                                   "revisions", "mappings",   "checkpoints", "outbox",         "managed_inputs",
                                   "financial_history", "control_events"};

// Every row of a table in rowid order, each value with its storage class.
std::vector<std::string> dump_table(Connection& connection, std::string_view table) {
  std::vector<std::string> rows;
  const std::string sql = "SELECT * FROM " + std::string(table) + " ORDER BY rowid";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(connection.handle());
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      row += std::to_string(sqlite3_column_type(statement, column)) + ":";
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      row.append(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
      row += '\x1f';
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

std::vector<std::vector<std::string>> dump(Vault& vault) {
  std::vector<std::vector<std::string>> tables;
  (void)locked(vault, [&](Connection& connection) -> VaultStatus {
    for (const char* table : kTables) tables.push_back(dump_table(connection, table));
    return {};
  });
  return tables;
}

// A read's answer as its value or its code, so that two answers compare.
template <class T>
std::pair<std::optional<T>, std::optional<VaultErrorCode>> answer(const VaultResult<T>& read) {
  if (read) return {*read, std::nullopt};
  return {std::nullopt, read.error().code()};
}

std::string entry_id(std::size_t i) { return "e-" + std::to_string(1000 + i * 37 % 1000); }

RunSnapshot generated_run(std::mt19937& random, std::size_t entries) {
  RunSnapshot snapshot = fixtures::prepared_snapshot("run-1");
  snapshot.entries.clear();
  for (std::size_t i = 0; i < entries; ++i) {
    snapshot.entries.push_back(fixtures::entry(entry_id(i), std::to_string(10 * (i + 1))));
    snapshot.entries.back().origin.row = static_cast<std::uint32_t>(i + 2);
    if (i % 3 == 0) snapshot.entries.back().reference = "NF-" + std::to_string(i);
  }
  std::shuffle(snapshot.entries.begin(), snapshot.entries.end(), random);
  return snapshot;
}

// A result naming the run's entries: a random part of them allocated in pairs, residuals and
// pending ids drawn at random.
contracts::ReconciliationResult random_result(std::mt19937& random, const RunSnapshot& run, std::uint64_t revision) {
  contracts::ReconciliationResult result;
  result.run_id = run.manifest.run_id;
  result.revision = revision;
  std::uniform_int_distribution<int> coin(0, 3);
  std::uniform_int_distribution<std::size_t> pick(0, run.entries.size() - 1);
  const std::size_t allocations = pick(random);
  for (std::size_t k = 0; k < allocations; ++k) {
    std::size_t left = pick(random);
    std::size_t right = (left + 1 + pick(random) % (run.entries.size() - 1)) % run.entries.size();
    result.allocations.push_back(
        fixtures::allocation(run.entries[left].id, run.entries[right].id, std::to_string(k + 1)));
  }
  for (const auto& entry : run.entries) {
    result.residuals[entry.id] = coin(random) == 0 ? "0" : entry.cents;
    if (coin(random) != 0) result.pending_ids.push_back(entry.id);
  }
  return result;
}

// Keeps most of the previous result, as a decision does: a few residuals and pending states move,
// an entry's residual and pending state together or either alone.
contracts::ReconciliationResult nudged_result(std::mt19937& random, const contracts::ReconciliationResult& previous,
                                              const RunSnapshot& run) {
  contracts::ReconciliationResult result = previous;
  result.revision = previous.revision + 1;
  std::uniform_int_distribution<std::size_t> pick(0, run.entries.size() - 1);
  std::uniform_int_distribution<int> part(0, 2);
  for (int k = 0; k < 3; ++k) {
    const auto& entry = run.entries[pick(random)];
    const int moved = part(random);
    auto& residual = result.residuals[entry.id];
    if (moved != 2) residual = residual == "0" ? entry.cents : "0";
    if (moved == 1) continue;
    auto found = std::find(result.pending_ids.begin(), result.pending_ids.end(), entry.id);
    if (found == result.pending_ids.end()) {
      result.pending_ids.push_back(entry.id);
    } else {
      result.pending_ids.erase(found);
    }
  }
  if (!result.allocations.empty() && pick(random) % 2 == 0) result.allocations.pop_back();
  return result;
}

class CommitMethodTest : public ::testing::Test {
 protected:
  // Two new empty workspaces.
  void fresh() {
    incremental_.reset();
    reference_.reset();
    for (int i = 0; i < 2; ++i) {
      dirs_[i] = std::make_unique<fixtures::TempDir>();
      auto opened = open_vault(dirs_[i]->path(), fixtures::test_key(), {});
      ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
      (i == 0 ? incremental_ : reference_).emplace(std::move(*opened));
    }
  }

  // Commits through both methods; both must answer alike and hold the same rows after.
  std::optional<VaultErrorCode> commit_both(std::optional<std::uint64_t> expected, const RunSnapshot& snapshot,
                                            const std::optional<ControlEventWrite>& event = std::nullopt) {
    const auto through = [&](Vault& vault, CommitMethod method) {
      return locked(vault, [&](Connection& connection) {
        return commit_result_revision_tx(connection, expected, snapshot, event, method);
      });
    };
    const auto incremental = code_of(through(*incremental_, CommitMethod::Incremental));
    const auto reference = code_of(through(*reference_, CommitMethod::Reference));
    EXPECT_EQ(incremental, reference) << "store version " << snapshot.store_version;
    EXPECT_EQ(dump(*incremental_), dump(*reference_)) << "store version " << snapshot.store_version;
    return reference;
  }

  void tamper_both(std::string_view sql) {
    fixtures::exec_locked(*incremental_, sql);
    fixtures::exec_locked(*reference_, sql);
  }

  void expect_same_reads() {
    EXPECT_EQ(answer(load_run_snapshot(*incremental_, "run-1")), answer(load_run_snapshot(*reference_, "run-1")));
    const auto pages = [](Vault& vault) {
      std::vector<std::pair<std::optional<contracts::LocalReadProjection>, std::optional<VaultErrorCode>>> read;
      (void)vault.with_read_transaction([&](ReadTransaction& transaction) -> VaultStatus {
        auto header = read_run_header(transaction, "run-1");
        if (!header) return std::unexpected(header.error());
        std::optional<std::string> cursor;
        do {
          read.push_back(answer(get_entry_page(transaction, *header, cursor, 7)));
          cursor = read.back().first ? read.back().first->next_cursor : std::nullopt;
        } while (cursor);
        return {};
      });
      return read;
    };
    EXPECT_EQ(pages(*incremental_), pages(*reference_));
  }

  std::unique_ptr<fixtures::TempDir> dirs_[2];
  std::optional<Vault> incremental_;
  std::optional<Vault> reference_;
};

TEST_F(CommitMethodTest, GeneratedDecisionSequencesLeaveTheSameRows) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    fresh();
    std::mt19937 random(seed);
    RunSnapshot run = generated_run(random, 12 + seed * 5);
    ASSERT_EQ(commit_both(std::nullopt, run), std::nullopt);
    run.state = StoredRunState::Completed;
    run.result = random_result(random, run, 0);
    run.store_version = 1;
    ASSERT_EQ(commit_both(0, run), std::nullopt);

    std::uniform_int_distribution<int> fault(0, 11);
    for (std::uint32_t step = 0; step < 20; ++step) {
      RunSnapshot next = run;
      next.store_version = run.store_version + 1;
      next.financial_history.push_back(FinancialHistoryEvent{run.result->revision + 1, step,
                                                             "s-" + std::to_string(step % 7), "user-1",
                                                             static_cast<ReviewAction>(step % 3)});
      next.result = step % 5 == 4 ? random_result(random, run, run.result->revision + 1)
                                  : nudged_result(random, *run.result, run);
      if (step % 6 == 5) next.checkpoint = RunCheckpoint{"cp-" + std::to_string(step), step};
      if (step % 4 == 3) {
        next.outbox.push_back(OutboxEvent{"ev-" + std::to_string(step), "review", next.outbox.size()});
      }

      // A refused variant first: both must refuse it alike and leave nothing behind.
      RunSnapshot bad = next;
      std::optional<std::uint64_t> expected = run.store_version;
      switch (fault(random)) {
        case 0: expected = run.store_version - 1; break;                          // stale
        case 1: bad.entries.front().description = "changed"; break;               // other content
        case 2: bad.entries.pop_back(); break;                                    // fewer entries
        case 3: bad.result->revision += 1; break;                                 // skipped revision
        case 4: bad.result->residuals.erase(bad.entries.back().id); break;        // incomplete result
        case 5:                                                                   // rewritten history
          if (bad.financial_history.size() > 1) {
            bad.financial_history.front().actor_id = "user-2";
          } else {
            bad.financial_history.front().financial_revision = 2;
          }
          break;
        case 6: bad.financial_history.pop_back(); break;                          // no decision record
        case 7: bad.manifest.engine_version = "9.9.9"; break;                     // other manifest
        case 8: bad.checkpoint.reset(); if (!run.checkpoint) bad.result->run_id = "run-2"; break;
        default: bad.store_version = 0; break;                                    // not the next version
      }
      EXPECT_NE(commit_both(expected, bad), std::nullopt);

      // Entries in another order are the same content.
      if (step % 3 == 1) std::shuffle(next.entries.begin(), next.entries.end(), random);
      // Projections damaged behind the store's back are rewritten by both.
      if (step % 7 == 2) {
        tamper_both("UPDATE entries SET residual_cents = '5', pending = 1 - pending WHERE rowid % 3 = 0");
      }
      if (step % 11 == 6) tamper_both("UPDATE entries SET residual_cents = CAST(x'ff' AS TEXT) WHERE rowid = 2");
      ASSERT_EQ(commit_both(run.store_version, next), std::nullopt) << "step " << step;
      run = std::move(next);
      // A state-only commit keeps the result.
      if (step % 8 == 7) {
        RunSnapshot same = run;
        same.store_version += 1;
        ASSERT_EQ(commit_both(run.store_version, same), std::nullopt);
        run = std::move(same);
      }
    }
    expect_same_reads();
  }
}

// A run's first result: its rows already hold revision 0 from the insert, so only rows whose
// projection changes are written; a row whose revision moved behind the store's back is set
// again by both, as every row is by the reference.
TEST_F(CommitMethodTest, FirstResultSetsEveryRowsRevisionAsTheReference) {
  struct Case {
    const char* name;
    const char* damage;  // nothing: untouched
  };
  const Case cases[] = {
      {"untouched", nullptr},
      {"one row's revision moved", "UPDATE entries SET result_revision = 4 WHERE rowid = 2"},
      {"every row's revision moved", "UPDATE entries SET result_revision = 1"},
      {"a revision that is text", "UPDATE entries SET result_revision = 'x' WHERE rowid = 3"},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::mt19937 random(++seed);
    RunSnapshot run = generated_run(random, 11);
    ASSERT_EQ(commit_both(std::nullopt, run), std::nullopt);
    if (c.damage != nullptr) tamper_both(c.damage);
    run.state = StoredRunState::Completed;
    run.result = random_result(random, run, 0);
    run.store_version = 1;
    ASSERT_EQ(commit_both(0, run), std::nullopt);
    expect_same_reads();
  }
}

// A stored run that no longer passes the checks is refused by both with the same code, whether
// or not the new snapshot carries its content.
TEST_F(CommitMethodTest, DamagedStoredRunsAreRefusedAlike) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"history row removed", "DELETE FROM financial_history WHERE financial_revision = 2"},
      {"history actor not a store id", "UPDATE financial_history SET actor_id = 'a b' WHERE financial_revision = 1"},
      {"outbox sequence repeated", "UPDATE outbox SET sequence = 0"},
      {"checkpoint label not a store id", "UPDATE checkpoints SET label = 'x y'"},
      {"result of another run", "UPDATE revisions SET result_json = replace(result_json, '\"run-1\"', '\"run-9\"')"},
      {"entry outside its source", "UPDATE entries SET entry_json = replace(entry_json, 'acct-1', 'acct-9') "
                                   "WHERE rowid = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::mt19937 random(7);
    RunSnapshot run = generated_run(random, 9);
    ASSERT_EQ(commit_both(std::nullopt, run), std::nullopt);
    run.state = StoredRunState::Completed;
    run.result = random_result(random, run, 0);
    run.store_version = 1;
    run.checkpoint = RunCheckpoint{"cp-1", 1};
    run.outbox = {OutboxEvent{"ev-1", "review", 0}, OutboxEvent{"ev-2", "review", 1}};
    ASSERT_EQ(commit_both(0, run), std::nullopt);
    for (std::uint32_t k = 0; k < 2; ++k) {
      RunSnapshot next = run;
      next.store_version += 1;
      next.financial_history.push_back(FinancialHistoryEvent{k + 1, k, "s-1", "user-1", ReviewAction::Accept});
      next.result = nudged_result(random, *run.result, run);
      ASSERT_EQ(commit_both(run.store_version, next), std::nullopt);
      run = std::move(next);
    }
    tamper_both(c.damage);
    RunSnapshot next = run;
    next.store_version += 1;
    next.financial_history.push_back(FinancialHistoryEvent{3, 2, "s-1", "user-1", ReviewAction::Undo});
    next.result = nudged_result(random, *run.result, run);
    EXPECT_NE(commit_both(run.store_version, next), std::nullopt);
  }
}


// The end of a running run committed from the snapshot its start committed, against the plain
// way that reads the run back first and commits what it read. The direct commit either succeeds
// or writes nothing, and then the plain way runs: so on every stored run (untouched, damaged,
// changed behind the store's back, or a kept snapshot that is not what is stored) both must end
// with the same answer and the same rows.
class TerminalCommitTest : public CommitMethodTest {
 protected:
  // What ending the run answers: the commit's code, or "not running" for a run read back in
  // another state, which the caller does not commit.
  enum class End : std::uint8_t { Committed, NotRunning, Refused };
  struct Answer {
    End end = End::Committed;
    std::optional<VaultErrorCode> code;
    friend bool operator==(const Answer&, const Answer&) = default;
  };

  enum class Outcome : std::uint8_t { Cancelled, Failed, Completed };

  static std::pair<RunSnapshot, contracts::RunEvent> ended(RunSnapshot run, Outcome outcome,
                                                           const contracts::ReconciliationResult& result) {
    contracts::RunEvent event{1, 1, 1, contracts::RunEventKind::Stopped, std::nullopt};
    if (outcome == Outcome::Completed) {
      run.state = StoredRunState::Completed;
      run.result = result;
      event.kind = contracts::RunEventKind::Completed;
      event.result_commitment = *contracts::compute_result_commitment(result);
    } else {
      run.state = outcome == Outcome::Cancelled ? StoredRunState::Cancelled : StoredRunState::Failed;
      run.result.reset();
      run.checkpoint = RunCheckpoint{outcome == Outcome::Cancelled ? "worker-cancelled" : "worker-failed", 1};
    }
    run.store_version += 1;
    run.outbox.push_back(OutboxEvent{"control-run-1-1-1", "run-stopped", run.outbox.size()});
    return {std::move(run), event};
  }

  static Answer read_back_and_end(Vault& vault, Outcome outcome, const contracts::ReconciliationResult& result) {
    auto loaded = load_run_snapshot(vault, "run-1");
    if (!loaded) return {End::Refused, loaded.error().code()};
    if (loaded->state != StoredRunState::Running) return {End::NotRunning, std::nullopt};
    const std::uint64_t version = loaded->store_version;
    auto [next, event] = ended(std::move(*loaded), outcome, result);
    auto committed = commit_result_revision_with_event(vault, version, next, event);
    return {committed ? End::Committed : End::Refused, code_of(committed)};
  }

  Answer end_from_kept(Vault& vault, const RunSnapshot& kept, Outcome outcome,
                       const contracts::ReconciliationResult& result) {
    auto [next, event] = ended(kept, outcome, result);
    auto mark = commit_next_of_with_event_marked(vault, kept, next, event);
    direct_ = mark.has_value();
    if (direct_) {
      // The mark answered is the store's own after the commit, which holds `next` as it is.
      auto now = vault.with_read_transaction([](ReadTransaction& transaction) { return read_store_mark(transaction); });
      EXPECT_TRUE(now && *now == *mark);
      auto stored = load_run_snapshot(vault, "run-1");
      EXPECT_TRUE(stored && *stored == next);
      return {End::Committed, std::nullopt};
    }
    return read_back_and_end(vault, outcome, result);
  }

  // Both workspaces hold the same running run; `kept` is the snapshot its start committed.
  RunSnapshot start(std::mt19937& random, std::size_t entries) {
    fresh();
    RunSnapshot run = generated_run(random, entries);
    for (Vault* vault : {&*incremental_, &*reference_}) {
      EXPECT_TRUE(commit_result_revision(*vault, std::nullopt, run).has_value());
    }
    std::sort(run.entries.begin(), run.entries.end(),
              [](const contracts::Entry& a, const contracts::Entry& b) { return a.id < b.id; });
    run.state = StoredRunState::Running;
    run.store_version = 1;
    run.outbox.push_back(OutboxEvent{"control-run-1-1-0", "run-started", 0});
    const contracts::RunEvent started{1, 1, 0, contracts::RunEventKind::Started, std::nullopt};
    for (Vault* vault : {&*incremental_, &*reference_}) {
      EXPECT_TRUE(commit_result_revision_with_event(*vault, 0, run, started).has_value());
    }
    return run;
  }

  // Ends the run both ways; both must answer alike and hold the same rows after.
  Answer end_both(const RunSnapshot& kept, Outcome outcome, const contracts::ReconciliationResult& result) {
    const Answer direct = end_from_kept(*incremental_, kept, outcome, result);
    const Answer plain = read_back_and_end(*reference_, outcome, result);
    EXPECT_EQ(direct, plain);
    EXPECT_EQ(dump(*incremental_), dump(*reference_));
    return plain;
  }

  bool direct_ = false;  // whether the last end_from_kept committed from the kept snapshot
};

// What the end tests change behind the store between a run's start and its end, in both workspaces.
struct EndDamage {
  const char* name;
  const char* damage;  // nothing: untouched
};
const EndDamage kEndDamages[] = {
    {"untouched", nullptr},
    {"entry row not a contract entry", "UPDATE entries SET entry_json = '{}' WHERE rowid = 2"},
    {"entry outside its source", "UPDATE entries SET entry_json = replace(entry_json, 'acct-1', 'acct-9') "
                                 "WHERE rowid = 1"},
    {"entry changed but still valid", "UPDATE entries SET entry_json = replace(entry_json, '\"cents\":\"10\"', "
                                      "'\"cents\":\"11\"')"},
    {"entry removed", "DELETE FROM entries WHERE rowid = 3"},
    {"manifest not json", "UPDATE runs SET manifest_json = 'x'"},
    {"state text unknown", "UPDATE runs SET state = 'Running'"},
    {"ended behind the store's back", "UPDATE runs SET state = 'cancelled'"},
    {"version moved on", "UPDATE runs SET store_version = 2"},
    {"outbox record already there", "INSERT INTO outbox(event_id, run_id, kind, sequence, created_store_version) "
                                    "VALUES ('control-run-1-1-1', 'run-1', 'run-stopped', 1, 1)"},
    {"outbox sequence repeated", "INSERT INTO outbox(event_id, run_id, kind, sequence, created_store_version) "
                                 "VALUES ('ev-x', 'run-1', 'review', 0, 1)"},
    {"checkpoint added", "INSERT INTO checkpoints(run_id, sequence, label, created_store_version) "
                         "VALUES ('run-1', 0, 'cp-0', 1)"},
    {"checkpoint label not a store id", "INSERT INTO checkpoints(run_id, sequence, label, created_store_version) "
                                        "VALUES ('run-1', 0, 'x y', 1)"},
    {"control event already there", "INSERT INTO control_events(run_id, generation, sequence, kind, wire, "
                                     "result_commitment) VALUES ('run-1', 1, 1, 'stopped', x'00', NULL)"},
    {"source in another currency", "UPDATE sources SET currency = 'USD'"},
};

TEST_F(TerminalCommitTest, EndingFromTheStartedRunMatchesReadingItBack) {
  const Outcome outcomes[] = {Outcome::Cancelled, Outcome::Failed, Outcome::Completed};
  unsigned seed = 0;
  for (const EndDamage& c : kEndDamages) {
    for (const Outcome outcome : outcomes) {
      SCOPED_TRACE(std::string(c.name) + " / outcome " + std::to_string(static_cast<int>(outcome)));
      std::mt19937 random(++seed);
      const RunSnapshot kept = start(random, 6 + seed % 9);
      const auto result = random_result(random, kept, 0);
      if (c.damage != nullptr) tamper_both(c.damage);
      const Answer plain = end_both(kept, outcome, result);
      // Only the untouched run is ended from the kept snapshot itself.
      EXPECT_EQ(direct_, c.damage == nullptr);
      if (c.damage == nullptr) {
        EXPECT_EQ(plain.end, End::Committed);
      }
      expect_same_reads();
    }
  }
}

// A kept snapshot that is not the stored run (another entry order, another version, other
// content) is never committed from: the run is read back and ends the plain way.
TEST_F(TerminalCommitTest, AKeptSnapshotOtherThanTheStoredRunEndsThePlainWay) {
  for (const unsigned seed : {11u, 12u, 13u, 14u, 15u, 16u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    RunSnapshot kept = start(random, 10 + seed % 5);
    const auto result = random_result(random, kept, 0);
    switch (seed % 6) {
      case 0: std::shuffle(kept.entries.begin(), kept.entries.end(), random); break;
      case 1: kept.store_version = 0; break;
      case 2: kept.entries.back().description = "changed"; break;
      case 3: kept.outbox.clear(); break;
      case 4: kept.checkpoint = RunCheckpoint{"cp-0", 0}; break;
      default: kept.state = StoredRunState::Prepared; break;
    }
    const Answer plain = end_both(kept, static_cast<Outcome>(seed % 3), result);
    EXPECT_FALSE(direct_);
    EXPECT_EQ(plain.end, End::Committed);
  }
}

// The end committed from the started run with the store's mark of the start's commit, against
// the plain way: the run is not read back while the mark is unchanged; every damage moves the
// mark, and then the commit answers as the one it stands for, which reads the run back.
TEST_F(TerminalCommitTest, EndingFromTheStartsMarkMatchesReadingItBack) {
  struct Case {
    EndDamage change;
    bool other_run = false;  // a commit of another run moves the mark as well
  };
  std::vector<Case> cases;
  for (const EndDamage& damage : kEndDamages) cases.push_back({damage});
  cases.push_back({{"another run stored", nullptr}, true});
  const Outcome outcomes[] = {Outcome::Cancelled, Outcome::Failed, Outcome::Completed};
  unsigned seed = 100;
  for (const Case& c : cases) {
    for (const Outcome outcome : outcomes) {
      SCOPED_TRACE(std::string(c.change.name) + " / outcome " + std::to_string(static_cast<int>(outcome)));
      std::mt19937 random(++seed);
      const RunSnapshot kept = start(random, 6 + seed % 9);
      auto mark = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
      ASSERT_TRUE(mark.has_value());
      const auto result = random_result(random, kept, 0);
      if (c.change.damage != nullptr) tamper_both(c.change.damage);
      if (c.other_run) {
        for (Vault* vault : {&*incremental_, &*reference_}) {
          ASSERT_TRUE(commit_result_revision(*vault, std::nullopt, fixtures::prepared_snapshot("run-2")).has_value());
        }
      }
      auto [next, event] = ended(kept, outcome, result);
      auto direct = commit_next_of_with_event_from_mark(*incremental_, kept, *mark, next, event);
      const Answer marked = direct ? Answer{End::Committed, std::nullopt} : read_back_and_end(*incremental_, outcome, result);
      const Answer plain = read_back_and_end(*reference_, outcome, result);
      EXPECT_EQ(marked, plain);
      EXPECT_EQ(dump(*incremental_), dump(*reference_));
      if (direct) {
        auto now = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
        EXPECT_TRUE(now && *now == *direct);
        auto stored = load_run_snapshot(*incremental_, "run-1");
        EXPECT_TRUE(stored && *stored == next);
      }
      expect_same_reads();
    }
  }
}

// While the store's mark is unchanged the run is not read back: a kept run whose entries differ
// from the stored ones only in a text no commit rewrites is committed from, where the plain way
// (which reads the run back) refuses it. Once anything is written the mark moves and the commit
// refuses it as the plain way does.
TEST_F(TerminalCommitTest, TheMarkAloneSparesTheReadBack) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written);
    std::mt19937 random(51);
    RunSnapshot kept = start(random, 8);
    auto mark = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
    ASSERT_TRUE(mark.has_value());
    kept.entries.front().description = "not what is stored";
    if (written) tamper_both("UPDATE runs SET store_version = store_version");
    auto [next, event] = ended(kept, Outcome::Cancelled, {});
    const auto direct = code_of(commit_next_of_with_event_from_mark(*incremental_, kept, *mark, next, event));
    const auto plain = code_of(commit_next_of_with_event(*reference_, kept, next, event));
    EXPECT_EQ(plain, VaultErrorCode::RevisionConflict);
    EXPECT_EQ(direct, written ? plain : std::nullopt);
  }
}

// A commitment known with the worker's result is taken only for a result equal to it: the end
// committed with it answers, and leaves the rows, as the reference commit without it, whether the
// known result is the stored one, differs from it by one member, or was moved from, and whichever
// of the two results the "completed" event's commitment belongs to.
TEST_F(TerminalCommitTest, AKnownCommitmentCountsOnlyForItsOwnResult) {
  using Change = void (*)(contracts::ReconciliationResult&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"a residual", [](contracts::ReconciliationResult& r) { r.residuals.begin()->second = "-7"; }},
      {"a pending id", [](contracts::ReconciliationResult& r) { r.pending_ids.push_back(r.residuals.begin()->first); }},
      {"an allocation's amount",
       [](contracts::ReconciliationResult& r) {
         r.allocations.push_back(fixtures::allocation(r.residuals.begin()->first, std::prev(r.residuals.end())->first, "9"));
       }},
  };
  enum class Held : std::uint8_t { Same, Other, MovedFrom };
  struct Case {
    const char* name;
    Held held;
    bool event_of_other;
    bool commits;
  };
  const std::vector<Case> cases = {
      {"known is the result", Held::Same, false, true},
      {"known is the result, event of another", Held::Same, true, false},
      {"known is another, event of it", Held::Other, true, false},
      {"known is another, event of the result", Held::Other, false, true},
      {"known moved from", Held::MovedFrom, false, true},
      {"known moved from, event of another", Held::MovedFrom, true, false},
  };
  unsigned seed = 700;
  for (const auto& [change_name, change] : changes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(change_name) + " / " + c.name);
      std::mt19937 random(++seed);
      const RunSnapshot kept = start(random, 6 + seed % 5);
      auto mark = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
      ASSERT_TRUE(mark.has_value());
      const auto result = random_result(random, kept, 0);
      auto other = result;
      change(other);
      ASSERT_NE(*contracts::compute_result_commitment(other), *contracts::compute_result_commitment(result));

      auto known = worker::CommittedResult::of(c.held == Held::Other ? other : result);
      ASSERT_TRUE(known.has_value());
      if (c.held == Held::MovedFrom) {
        const worker::CommittedResult taken(std::move(*known));
        EXPECT_EQ(taken.commitment(), *contracts::compute_result_commitment(result));
      }
      auto [next, event] = ended(kept, Outcome::Completed, result);
      if (c.event_of_other) event.result_commitment = *contracts::compute_result_commitment(other);

      const auto direct = code_of(commit_next_of_with_event_from_mark(*incremental_, kept, *mark, next, event, &*known));
      const auto reference = code_of(commit_next_of_with_event(*reference_, kept, next, event));
      EXPECT_EQ(direct, reference);
      EXPECT_EQ(!reference.has_value(), c.commits);
      EXPECT_EQ(dump(*incremental_), dump(*reference_));
      expect_same_reads();
    }
  }
}

// A kept run that does not lie in the order the store reads it back in, or not at the stored
// version, is never committed from even with the store's mark: the commit answers as its reference.
TEST_F(TerminalCommitTest, AMarkedRunOtherThanTheStoredOrderEndsThePlainWay) {
  for (const unsigned seed : {31u, 32u, 33u, 34u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    RunSnapshot kept = start(random, 10 + seed % 5);
    auto mark = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
    ASSERT_TRUE(mark.has_value());
    const auto result = random_result(random, kept, 0);
    if (seed % 2 == 0) {
      std::reverse(kept.entries.begin(), kept.entries.end());
    } else {
      kept.store_version = 0;
    }
    const Outcome outcome = static_cast<Outcome>(seed % 3);
    auto [next, event] = ended(kept, outcome, result);
    const auto direct = code_of(commit_next_of_with_event_from_mark(*incremental_, kept, *mark, next, event));
    const auto reference = code_of(commit_next_of_with_event(*reference_, kept, next, event));
    EXPECT_EQ(direct, reference);
    EXPECT_EQ(direct, VaultErrorCode::RevisionConflict);
    EXPECT_EQ(dump(*incremental_), dump(*reference_));
  }
}

// A run's start committed from the prepared run read back with the store's mark, against the
// reference commit at the read version: on the untouched run, beside rows damaged behind the
// store (the mark moves, and the commit reads back and checks as the reference does), and with
// start snapshots each must refuse alike. The two must answer alike and hold the same rows after.
class StartCommitTest : public CommitMethodTest {
 protected:
  RunSnapshot prepare(std::mt19937& random, std::size_t entries) {
    fresh();
    RunSnapshot run = generated_run(random, entries);
    for (Vault* vault : {&*incremental_, &*reference_}) {
      EXPECT_TRUE(commit_result_revision(*vault, std::nullopt, run).has_value());
    }
    order_as_stored(run);
    return run;
  }

  static std::pair<RunSnapshot, contracts::RunEvent> started(RunSnapshot run) {
    run.state = StoredRunState::Running;
    run.store_version += 1;
    run.outbox.push_back(OutboxEvent{"control-run-1-1-0", "run-started", 0});
    return {std::move(run), contracts::RunEvent{1, 1, 0, contracts::RunEventKind::Started, std::nullopt}};
  }

  // Starts both ways; both must answer alike and hold the same rows after.
  std::optional<VaultErrorCode> start_both(const MarkedRun& marked, const RunSnapshot& next,
                                           const contracts::RunEvent& event) {
    auto direct = commit_with_event_from_mark(*incremental_, marked.snapshot, marked.mark, next, event);
    const auto reference =
        code_of(commit_result_revision_with_event(*reference_, marked.snapshot.store_version, next, event));
    EXPECT_EQ(code_of(direct), reference);
    EXPECT_EQ(dump(*incremental_), dump(*reference_));
    if (direct) {
      auto now = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
      EXPECT_TRUE(now && *now == *direct);
      auto stored = load_run_snapshot(*incremental_, "run-1");
      EXPECT_TRUE(stored && *stored == next);
    }
    return reference;
  }
};

TEST_F(StartCommitTest, StartingFromTheReadMarkAnswersAndWritesAsTheReference) {
  struct Case {
    const char* name;
    const char* damage;  // applied to both workspaces after the read
    std::optional<VaultErrorCode> expected;
  };
  const Case cases[] = {
      {"untouched", nullptr, std::nullopt},
      {"entry row not a contract entry", "UPDATE entries SET entry_json = '{}' WHERE rowid = 2",
       VaultErrorCode::CorruptSnapshot},
      {"entry changed but still valid",
       "UPDATE entries SET entry_json = replace(entry_json, '\"cents\":\"10\"', '\"cents\":\"11\"')",
       VaultErrorCode::RevisionConflict},
      {"entry removed", "DELETE FROM entries WHERE rowid = 3", VaultErrorCode::RevisionConflict},
      {"started behind the store's back", "UPDATE runs SET state = 'running', store_version = 1",
       VaultErrorCode::RevisionConflict},
      {"outbox record already there", "INSERT INTO outbox(event_id, run_id, kind, sequence, created_store_version) "
                                      "VALUES ('ev-x', 'run-1', 'review', 0, 0)",
       VaultErrorCode::RevisionConflict},
      {"source in another currency", "UPDATE sources SET currency = 'USD'", VaultErrorCode::InvalidSnapshot},
      {"projection written", "UPDATE entries SET residual_cents = '5', pending = 1", std::nullopt},
  };
  unsigned seed = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(++seed);
    const RunSnapshot prepared = prepare(random, 5 + seed % 11);
    auto marked = load_marked_run(*incremental_, "run-1");
    ASSERT_TRUE(marked.has_value());
    // What the prepare kept is what reading the run back answers.
    EXPECT_EQ(marked->snapshot, prepared);
    if (c.damage != nullptr) tamper_both(c.damage);
    auto [next, event] = started(marked->snapshot);
    const auto answer = start_both(*marked, next, event);
    if (c.expected) {
      EXPECT_NE(answer, std::nullopt);
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
    expect_same_reads();
  }
}

TEST_F(StartCommitTest, StartSnapshotsTheStoreRefusesAreRefusedAlike) {
  struct Case {
    const char* name;
    void (*change)(RunSnapshot& next, contracts::RunEvent& event);
  };
  const Case cases[] = {
      {"other content", [](RunSnapshot& n, contracts::RunEvent&) { n.entries.front().description = "changed"; }},
      {"entry dropped", [](RunSnapshot& n, contracts::RunEvent&) { n.entries.pop_back(); }},
      {"entry outside the window", [](RunSnapshot& n, contracts::RunEvent&) { n.entries.front().date = "2030-01-01"; }},
      {"not the next version", [](RunSnapshot& n, contracts::RunEvent&) { n.store_version += 1; }},
      {"outbox label not a store id", [](RunSnapshot& n, contracts::RunEvent&) { n.outbox.back().kind = "a b"; }},
      {"outbox sequence falls", [](RunSnapshot& n, contracts::RunEvent&) {
         n.outbox.push_back(OutboxEvent{"ev-x", "review", 0});
       }},
      {"checkpoint label not a store id", [](RunSnapshot& n, contracts::RunEvent&) {
         n.checkpoint = RunCheckpoint{"x y", 0};
       }},
      {"history without a result", [](RunSnapshot& n, contracts::RunEvent&) {
         n.financial_history.push_back(FinancialHistoryEvent{1, 0, "s-1", "user-1", ReviewAction::Accept});
       }},
      {"event of another kind", [](RunSnapshot&, contracts::RunEvent& e) { e.kind = contracts::RunEventKind::Completed; }},
      {"event not the first", [](RunSnapshot&, contracts::RunEvent& e) { e.sequence = 1; }},
      {"another run's id", [](RunSnapshot& n, contracts::RunEvent&) { n.manifest.run_id = "run-2"; }},
      {"run in another state", [](RunSnapshot& n, contracts::RunEvent&) { n.state = StoredRunState::Prepared; }},
  };
  unsigned seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(++seed);
    (void)prepare(random, 4 + seed % 9);
    auto marked = load_marked_run(*incremental_, "run-1");
    ASSERT_TRUE(marked.has_value());
    auto [next, event] = started(marked->snapshot);
    c.change(next, event);
    EXPECT_NE(start_both(*marked, next, event), std::nullopt);
    // The untouched start still goes through afterwards, both ways.
    auto [good, good_event] = started(marked->snapshot);
    EXPECT_EQ(start_both(*marked, good, good_event), std::nullopt);
  }
}

// What a prepare keeps of the run it stored, put in the store's order, is what reading the run
// back answers: entries, sources, mappings and managed inputs in any order, entries with and
// without their optional parts.
TEST_F(StartCommitTest, ARunPutInTheStoresOrderIsWhatReadingItBackAnswers) {
  for (const unsigned seed : {41u, 42u, 43u, 44u, 45u, 46u}) {
    SCOPED_TRACE(seed);
    fresh();
    std::mt19937 random(seed);
    RunSnapshot run = generated_run(random, 20 + seed);
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
      auto& entry = run.entries[i];
      if (i % 4 == 1) entry.description.reset();
      if (i % 4 == 2) entry.description = "Venda Cartão \"à vista\" \\ n\u00BA " + std::to_string(i);
      if (i % 5 == 3) entry.origin.sheet = "Planilha 1";
      if (i % 6 == 4) {
        entry.components.push_back(contracts::EntryComponent{contracts::EntryComponentKind::Fee, "-5", entry.origin});
      }
    }
    SnapshotSource second = run.sources.front();
    second.source_id = "src-0";
    run.sources.push_back(second);
    run.manifest.input_digests.insert(run.manifest.input_digests.begin(),
                                      contracts::InputDigest{"src-0", run.manifest.input_digests.front().file_id,
                                                             run.manifest.input_digests.front().sha256});
    run.mappings = {MappingVersion{"map-b", "v1"}, MappingVersion{"map-a", "v2"}};
    const std::string sha = run.manifest.input_digests.front().sha256;
    run.managed_inputs = {ManagedInput{"src-1", "file-1", "razao.csv", sha}, ManagedInput{"src-0", "file-1", "extrato.csv", sha}};
    const auto stored = commit_result_revision(*incremental_, std::nullopt, run);
    ASSERT_TRUE(stored.has_value()) << stored.error().debug_text();
    order_as_stored(run);
    auto loaded = load_run_snapshot(*incremental_, "run-1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug_text();
    EXPECT_EQ(*loaded, run);
  }
}

// A decision committed from the run the caller committed or read last, with the store's mark of
// that moment, against the reference commit that reads the run back and checks it whole. Two
// workspaces are fed the same generated decision sequences: valid steps, steps each way must
// refuse (the result checked only where it changed must fail exactly where the whole check
// fails), and rows damaged in both workspaces (which moves the mark, so the marked way must find
// out and commit as the reference does). Each commit must answer alike and leave the same rows,
// and the run the marked way hands back must be what the store reads back.
class MarkedCommitTest : public CommitMethodTest {
 protected:
  // Commits `next` both ways from the runs they hold; on success each holds `next` after.
  std::optional<VaultErrorCode> decide_both(MarkedRun& marked, RunSnapshot& held, const RunSnapshot& next) {
    auto committed = commit_next_revision(*incremental_, marked, next);
    const std::uint64_t expected = held.store_version;
    const auto reference = code_of(locked(*reference_, [&](Connection& connection) {
      return commit_result_revision_tx(connection, expected, next, std::nullopt, CommitMethod::Reference);
    }));
    EXPECT_EQ(committed ? std::nullopt : std::optional(committed.error().code()), reference)
        << "store version " << next.store_version;
    EXPECT_EQ(dump(*incremental_), dump(*reference_)) << "store version " << next.store_version;
    if (committed) {
      // What the marked way holds is the stored run, and the mark is the store's now.
      auto stored = load_run_snapshot(*incremental_, next.manifest.run_id);
      EXPECT_TRUE(stored && snapshot_equals(*stored, committed->snapshot));
      auto now = incremental_->with_read_transaction([](ReadTransaction& t) { return read_store_mark(t); });
      EXPECT_TRUE(now && *now == committed->mark);
      marked = std::move(*committed);
    }
    if (!reference) held = next;
    return reference;
  }
};

// Each way of reading the run back that a decision may be committed from: the plain read, and
// the read that also checks the entry rows' projection and renders the allocation texts.
struct Loader {
  const char* name;
  VaultResult<MarkedRun> (*load)(Vault&, std::string_view);
  bool checks_projection;
};
constexpr Loader kLoaders[] = {{"plain read", load_marked_run, false},
                               {"read to revise", load_marked_run_to_revise, true}};

TEST_F(MarkedCommitTest, GeneratedDecisionSequencesAnswerAndWriteAsTheReference) {
  for (const Loader& loader : kLoaders) {
    for (const unsigned seed : {21u, 22u, 23u, 24u, 25u}) {
      SCOPED_TRACE(loader.name);
      SCOPED_TRACE(seed);
      fresh();
      std::mt19937 random(seed);
      RunSnapshot run = generated_run(random, 12 + seed % 7);
      ASSERT_EQ(commit_both(std::nullopt, run), std::nullopt);
      run.state = StoredRunState::Completed;
      run.result = random_result(random, run, 0);
      run.store_version = 1;
      ASSERT_EQ(commit_both(0, run), std::nullopt);
      auto loaded = loader.load(*incremental_, "run-1");
      ASSERT_TRUE(loaded.has_value());
      MarkedRun marked = std::move(*loaded);
      RunSnapshot held = run;
      // Read back anew now and then, as a review opened again would.
      const auto reload = [&] {
        auto again = loader.load(*incremental_, "run-1");
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(snapshot_equals(again->snapshot, held));
        marked = std::move(*again);
      };

      std::uniform_int_distribution<int> fault(0, 15);
      for (std::uint32_t step = 0; step < 24; ++step) {
        // The last step was committed, which leaves every row holding the result.
        if (step % 4 == 3) {
          reload();
          EXPECT_EQ(marked.projection_known, loader.checks_projection);
          EXPECT_EQ(marked.allocation_texts != nullptr, loader.checks_projection);
        }
        RunSnapshot next = held;
        next.store_version = held.store_version + 1;
        next.financial_history.push_back(FinancialHistoryEvent{held.result->revision + 1, step,
                                                               "s-" + std::to_string(step % 5), "user-1",
                                                               static_cast<ReviewAction>(step % 3)});
        next.result = nudged_result(random, *held.result, held);
        if (step % 3 == 0) {
          const auto& entries = held.entries;
          next.result->allocations.push_back(fixtures::allocation(entries[step % entries.size()].id,
                                                                  entries[(step + 1) % entries.size()].id,
                                                                  std::to_string(100 + step)));
        }
        // An undone acceptance takes its allocation out of the middle of the list.
        if (step % 4 == 1 && next.result->allocations.size() > 2) {
          next.result->allocations.erase(next.result->allocations.begin() +
                                         static_cast<std::ptrdiff_t>(next.result->allocations.size() / 2));
        }
        if (step % 7 == 6) next.checkpoint = RunCheckpoint{"cp-" + std::to_string(step), step};

        // A refused variant first: each way must refuse it alike and write nothing.
        RunSnapshot bad = next;
        auto& result = *bad.result;
        switch (fault(random)) {
          case 0: result.residuals.begin()->second = "-0"; break;                    // residual not money
          case 1: result.residuals.begin()->second = "01"; break;
          case 2: result.pending_ids.push_back("nobody"); break;                     // pending not an entry
          case 3:                                                                    // pending repeated
            result.pending_ids.push_back(bad.entries.front().id);
            result.pending_ids.push_back(bad.entries.front().id);
            break;
          case 4:                                                                    // allocation twice
            if (!result.allocations.empty()) {
              result.allocations.push_back(result.allocations.front());
            } else {
              result.revision = 7;
            }
            break;
          case 5: result.allocations.push_back(fixtures::allocation(bad.entries[0].id, "e-9999", "5")); break;
          case 6: result.allocations.push_back(fixtures::allocation(bad.entries[0].id, bad.entries[1].id, "5,0")); break;
          case 7: result.revision += 1; break;                                       // skipped revision
          case 8: result.run_id = "run-2"; break;                                     // another run's result
          case 9: result.residuals.erase(bad.entries.back().id); break;              // incomplete result
          case 10: bad.financial_history.back().actor_id = "a b"; break;             // actor not a store id
          case 11: bad.financial_history.back().ordinal += 1; break;
          case 12: bad.entries.front().description = "changed"; break;               // other content
          case 13: bad.store_version += 1; break;                                    // not the next version
          case 14: {                                                                 // a far larger step
            bad.result = random_result(random, held, held.result->revision + 1);
            bad.result->allocations.push_back(fixtures::allocation(bad.entries[0].id, "e-9999", "5"));
            break;
          }
          default: bad.result->residuals.begin()->second = "x"; break;
        }
        EXPECT_NE(decide_both(marked, held, bad), std::nullopt) << "step " << step;

        // Rows damaged behind the store's back: the mark moves and the marked way reads back.
        if (step % 5 == 2) {
          tamper_both("UPDATE entries SET residual_cents = '5', pending = 1 - pending WHERE rowid % 3 = 0");
        }
        // Or read back after the damage: the rows no longer hold the result, and the read must not
        // say they do.
        if (step % 10 == 2) {
          reload();
          EXPECT_FALSE(marked.projection_known);
        }
        if (step % 9 == 4) tamper_both("UPDATE financial_history SET actor_id = 'user-2' WHERE ordinal = 0");
        if (step % 11 == 7) tamper_both("CREATE INDEX IF NOT EXISTS tampered ON entries(cents)");
        const auto answer = decide_both(marked, held, next);
        if (step % 9 == 4) {
          // The stored history no longer begins with the one held: refused, and left as it is.
          EXPECT_EQ(answer, VaultErrorCode::RevisionConflict);
          tamper_both("UPDATE financial_history SET actor_id = 'user-1' WHERE ordinal = 0");
          ASSERT_EQ(decide_both(marked, held, next), std::nullopt) << "step " << step;
        } else {
          ASSERT_EQ(answer, std::nullopt) << "step " << step;
        }
      }
      expect_same_reads();
    }
  }
}

}  // namespace
}  // namespace ledgrove::vault
