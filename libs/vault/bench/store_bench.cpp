// The store's result pages on a large run: committing a completed run of 100,000 allocations and
// reading it back 500 rows a page, encrypted (the workspace as the program opens it) against plain
// SQLite of the same amalgamation (a connection that is never keyed, so no codec is attached:
// pages are neither encrypted nor authenticated), with the same settings, schema and store code.
//
// Reported per case: the commit of the run; the first page after the store is opened (it builds
// the run's allocation index); a page read once the index is kept; and a full pass over every
// page at two run sizes, whose ratio shows the pass growing with the run's size. Then the commits
// that continue a stored run of 10,000 entries: a review decision three ways, the rows the schema
// requires a decision to write (the floor of any way of committing one), and the end of a
// stopped run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "sql/connection.hpp"
#include "sql/schema.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

constexpr std::string_view kRoot = "12ABC345";
constexpr std::string_view kEstablishment = "12ABC34501DE35";

struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

Vault open_store(const std::filesystem::path& folder, bool encrypted) {
  if (encrypted) {
    WorkspaceKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    auto opened = open_vault(folder, key, {});
    if (!opened) throw std::runtime_error(opened.error().debug_text());
    return std::move(*opened);
  }
  auto connection = open_connection(folder / kDatabaseFileName, workspace_open_flags());
  if (!connection) throw std::runtime_error(connection.error().describe());
  if (auto set = apply_connection_settings(*connection); !set) throw std::runtime_error(set.error().debug_text());
  const auto version = read_user_version(*connection, "main");
  if (!version) throw std::runtime_error(version.error().debug_text());
  if (*version == 0) {
    if (auto migrated = migrate_schema(*connection, 0); !migrated) throw std::runtime_error(migrated.error().debug_text());
  }
  return Vault(folder, std::move(*connection));
}

contracts::Entry make_entry(std::size_t i, contracts::SourceRole role) {
  contracts::Entry e;
  const std::string source(contracts::spelling(role));
  e.id = (role == contracts::SourceRole::Erp ? "e" : "b") + std::to_string(1000000 + i);
  e.role = role;
  e.root = std::string(kRoot);
  e.establishment = std::string(kEstablishment);
  e.account_id = "acc-1";
  e.date = "2026-08-03";
  e.cents = "1000";
  e.reference = "NF-" + std::to_string(i);
  e.origin = {source, source + "-file", std::nullopt, static_cast<std::uint32_t>(2 + i)};
  return e;
}

// `allocations` allocations over allocations/2 erp and allocations/2 bank entries: erp i with bank
// i and bank i+1, so every entry carries two.
RunSnapshot large_run(std::size_t allocations) {
  const std::size_t half = allocations / 2;
  RunSnapshot s;
  s.manifest.version = 1;
  s.manifest.run_id = "run-bench";
  s.manifest.root = std::string(kRoot);
  for (auto role : {contracts::SourceRole::Bank, contracts::SourceRole::Erp}) {
    const std::string source(contracts::spelling(role));
    s.manifest.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
    s.sources.push_back({source, role, std::string(kRoot), std::string(kEstablishment), "acc-1", "BRL",
                         "sha256:" + std::string(64, 'c')});
  }
  s.manifest.mapping_version = "sha256:" + std::string(64, 'b');
  s.manifest.rule_version = "sha256:" + std::string(64, 'd');
  s.manifest.engine_version = "0.1.0";
  for (std::size_t i = 0; i < half; ++i) s.entries.push_back(make_entry(i, contracts::SourceRole::Erp));
  for (std::size_t i = 0; i < half; ++i) s.entries.push_back(make_entry(i, contracts::SourceRole::Bank));
  contracts::ReconciliationResult result;
  result.run_id = s.manifest.run_id;
  for (std::size_t i = 0; i < half; ++i) {
    for (std::size_t k : {i, (i + 1) % half}) {
      contracts::Allocation a;
      a.stage = contracts::AllocationStage::ErpBank;
      a.left_id = s.entries[i].id;
      a.right_id = s.entries[half + k].id;
      a.cents = "500";
      a.evidence.rule_id = "rule-1";
      a.evidence.origins = {s.entries[half + k].origin, s.entries[i].origin};
      a.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
      result.allocations.push_back(std::move(a));
    }
  }
  for (const auto& e : s.entries) result.residuals[e.id] = "0";
  s.result = std::move(result);
  s.state = StoredRunState::Completed;
  return s;
}

void commit_run(Vault& store, const RunSnapshot& completed) {
  RunSnapshot prepared = completed;
  prepared.state = StoredRunState::Prepared;
  prepared.result.reset();
  if (auto stored = commit_result_revision(store, std::nullopt, prepared); !stored) {
    throw std::runtime_error(stored.error().debug_text());
  }
  RunSnapshot next = completed;
  next.store_version = 1;
  if (auto stored = commit_result_revision(store, 0, next); !stored) throw std::runtime_error(stored.error().debug_text());
}

VaultResult<contracts::LocalReadProjection> read_page(Vault& store, const std::optional<std::string>& cursor) {
  return store.with_read_transaction([&](ReadTransaction& tx) -> VaultResult<contracts::LocalReadProjection> {
    LEDGROVE_TRY_ASSIGN(const RunHeader header, read_run_header(tx, "run-bench"));
    return get_entry_page(tx, header, cursor, kMaxPageSize);
  });
}

// One committed run per (size, mode), kept for the whole benchmark program.
struct Seeded {
  std::unique_ptr<Folder> folder = std::make_unique<Folder>();
  std::optional<Vault> store;
  std::vector<std::optional<std::string>> cursors;  // the cursor of every page, the first none
};

Seeded& seeded(std::size_t allocations, bool encrypted) {
  static std::map<std::pair<std::size_t, bool>, Seeded> runs;
  auto [it, fresh] = runs.try_emplace({allocations, encrypted});
  if (fresh) {
    Seeded& s = it->second;
    s.store.emplace(open_store(s.folder->path, encrypted));
    commit_run(*s.store, large_run(allocations));
    std::optional<std::string> cursor;
    do {
      s.cursors.push_back(cursor);
      auto page = read_page(*s.store, cursor);
      if (!page) throw std::runtime_error(page.error().debug_text());
      cursor = page->next_cursor;
    } while (cursor);
  }
  return it->second;
}

void BM_CommitRun(benchmark::State& state) {
  const bool encrypted = state.range(1) != 0;
  const RunSnapshot run = large_run(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    Vault store = open_store(folder.path, encrypted);
    state.ResumeTiming();
    commit_run(store, run);
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}

void BM_FirstPageAfterOpen(benchmark::State& state) {
  const bool encrypted = state.range(1) != 0;
  Seeded& run = seeded(static_cast<std::size_t>(state.range(0)), encrypted);
  const auto& cursor = run.cursors[run.cursors.size() / 2];
  for (auto _ : state) {
    state.PauseTiming();
    run.store.reset();
    run.store.emplace(open_store(run.folder->path, encrypted));
    state.ResumeTiming();
    auto page = read_page(*run.store, cursor);
    if (!page) state.SkipWithError(page.error().debug_text().c_str());
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}

void BM_Page(benchmark::State& state) {
  const bool encrypted = state.range(1) != 0;
  Seeded& run = seeded(static_cast<std::size_t>(state.range(0)), encrypted);
  std::size_t next = 0;
  for (auto _ : state) {
    // Pages in turn, so that one page's rows are never the cache's only content.
    auto page = read_page(*run.store, run.cursors[next]);
    if (!page) state.SkipWithError(page.error().debug_text().c_str());
    benchmark::DoNotOptimize(page);
    next = (next + 37) % run.cursors.size();
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}

void BM_FullPass(benchmark::State& state) {
  const bool encrypted = state.range(1) != 0;
  Seeded& run = seeded(static_cast<std::size_t>(state.range(0)), encrypted);
  for (auto _ : state) {
    std::optional<std::string> cursor;
    std::size_t pages = 0;
    do {
      auto page = read_page(*run.store, cursor);
      if (!page) {
        state.SkipWithError(page.error().debug_text().c_str());
        break;
      }
      cursor = page->next_cursor;
      ++pages;
    } while (cursor);
    state.counters["pages"] = static_cast<double>(pages);
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}

// A completed run shaped like the review's benchmark run: 10,000 entries, 5,000 erp/bank pairs
// each booked as one allocation.
RunSnapshot decision_run() {
  RunSnapshot s = large_run(10000);
  const std::size_t half = s.entries.size() / 2;
  s.result->allocations.clear();
  for (std::size_t i = 0; i < half; ++i) {
    contracts::Allocation a;
    a.stage = contracts::AllocationStage::ErpBank;
    a.left_id = s.entries[i].id;
    a.right_id = s.entries[half + i].id;
    a.cents = "1000";
    a.evidence.rule_id = "rule-1";
    a.evidence.origins = {s.entries[half + i].origin, s.entries[i].origin};
    a.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
    s.result->allocations.push_back(std::move(a));
  }
  return s;
}

// The next revision a decision makes of `run`: one record more, and the residual and pending
// state of the decision's two entries moved.
RunSnapshot decision_of(const RunSnapshot& run) {
  RunSnapshot next = run;
  const auto k = static_cast<std::uint32_t>(next.financial_history.size());
  next.financial_history.push_back({k + 1ULL, k, "suggestion-" + std::to_string(k % 7), "user-1", ReviewAction::Accept});
  next.result->revision = k + 1ULL;
  const std::size_t half = next.entries.size() / 2;
  for (const std::string* id : {&next.entries[k % half].id, &next.entries[half + k % half].id}) {
    next.result->residuals[*id] = next.result->residuals[*id] == "0" ? "1000" : "0";
  }
  if (next.result->pending_ids.empty()) {
    next.result->pending_ids.push_back(next.entries[k % half].id);
  } else {
    next.result->pending_ids.clear();
  }
  next.store_version = run.store_version + 1;
  return next;
}

// One review decision's revision on a run of 10,000 entries and 5,000 allocations. Each method
// commits to a store of its own: "marked" continues the run it committed last without reading
// it back, the other two read it back and check it whole. The cases alternate so that the
// machine's load falls on all alike.
void BM_DecisionCommit(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  struct Decided {
    std::unique_ptr<Folder> folder = std::make_unique<Folder>();
    std::optional<Vault> store;
    MarkedRun run;
  };
  static std::map<int, Decided> stores;
  auto [it, fresh] = stores.try_emplace(method);
  Decided& decided = it->second;
  if (fresh) {
    decided.store.emplace(open_store(decided.folder->path, true));
    commit_run(*decided.store, decision_run());
    auto loaded = load_marked_run(*decided.store, "run-bench");
    if (!loaded) throw std::runtime_error(loaded.error().debug_text());
    decided.run = std::move(*loaded);
  }
  for (auto _ : state) {
    state.PauseTiming();
    RunSnapshot next = decision_of(decided.run.snapshot);
    const std::uint64_t expected = decided.run.snapshot.store_version;
    state.ResumeTiming();
    if (method == 2) {
      auto committed = commit_next_revision(*decided.store, decided.run, std::move(next));
      if (!committed) {
        state.SkipWithError(committed.error().debug_text().c_str());
        break;
      }
      decided.run = std::move(*committed);
      continue;
    }
    auto committed = locked(*decided.store, [&](Connection& connection) {
      return commit_result_revision_tx(connection, expected, next, std::nullopt,
                                       method == 0 ? CommitMethod::Incremental : CommitMethod::Reference);
    });
    if (!committed) {
      state.SkipWithError(committed.error().debug_text().c_str());
      break;
    }
    decided.run.snapshot = std::move(next);
  }
  state.SetLabel(method == 0 ? "incremental" : method == 1 ? "reference" : "marked");
}

// The floor of a decision's commit: exactly the rows the schema requires one new revision to
// write, on the same run. The runs row (state, version, revision); the revision row with its
// result text; every allocation row of the new revision (a page reads a revision's own rows);
// the decision record; every entry row's result revision (a row is read only at the run's
// revision) and the residual and pending state of the two entries the decision changed. The
// texts are rendered and the changed entries known beforehand; each statement is prepared once;
// one write transaction.
void BM_RequiredDecisionWrites(benchmark::State& state) {
  Folder folder;
  Vault store = open_store(folder.path, true);
  RunSnapshot run = decision_run();
  commit_run(store, run);
  run.store_version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    RunSnapshot next = decision_of(run);
    const auto& result = *next.result;
    const std::string result_text = *render_result_text(result);
    std::vector<std::string> allocation_texts;
    for (const auto& allocation : result.allocations) allocation_texts.push_back(*render_allocation_text(allocation));
    const std::size_t half = next.entries.size() / 2;
    const std::size_t k = next.financial_history.size() - 1;
    const std::vector<const contracts::Entry*> changed = {&next.entries[k % half], &next.entries[half + k % half]};
    state.ResumeTiming();
    auto written = locked(store, [&](Connection& connection) -> VaultStatus {
      const std::string_view id = next.manifest.run_id;
      const auto revision = SqlParameter::integer(static_cast<std::int64_t>(result.revision));
      const auto version = SqlParameter::integer(static_cast<std::int64_t>(next.store_version));
      auto transaction = mapped(begin_write_transaction(connection));
      if (!transaction) return std::unexpected(transaction.error());
      Connection& tx = transaction->connection();
      const auto run_statement = [&](std::string_view sql, std::initializer_list<SqlParameter> parameters) {
        return mapped(execute_statement(tx, sql, SqlParameters(parameters.begin(), parameters.size())));
      };
      LEDGROVE_TRY(run_statement("UPDATE runs SET state = ?1, store_version = ?2, financial_revision = ?3 WHERE run_id = ?4",
                                 {SqlParameter::text("completed"), version, revision, SqlParameter::text(id)}));
      LEDGROVE_TRY(run_statement("INSERT INTO revisions(run_id, revision, result_json) VALUES (?1, ?2, ?3)",
                                 {SqlParameter::text(id), revision, SqlParameter::text(result_text)}));
      RepeatedStatement insert(tx,
                               "INSERT INTO allocations(run_id, revision, ordinal, left_entry_id, right_entry_id, "
                               "cents, allocation_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      for (std::size_t i = 0; i < result.allocations.size(); ++i) {
        const auto& a = result.allocations[i];
        const SqlParameter parameters[] = {SqlParameter::text(id), revision, SqlParameter::integer(static_cast<std::int64_t>(i)),
                                           SqlParameter::text(a.left_id), SqlParameter::text(a.right_id),
                                           SqlParameter::text(a.cents), SqlParameter::text(allocation_texts[i])};
        if (auto done = mapped(insert.execute(parameters)); !done) return std::unexpected(done.error());
      }
      const auto& record = next.financial_history.back();
      LEDGROVE_TRY(run_statement("INSERT INTO financial_history(run_id, financial_revision, ordinal, suggestion_id, "
                                 "actor_id, action, created_store_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 {SqlParameter::text(id), revision, SqlParameter::integer(record.ordinal),
                                  SqlParameter::text(record.suggestion_id), SqlParameter::text(record.actor_id),
                                  SqlParameter::text("accept"), version}));
      LEDGROVE_TRY(run_statement("UPDATE entries SET result_revision = ?1 WHERE run_id = ?2", {revision, SqlParameter::text(id)}));
      for (const contracts::Entry* entry : changed) {
        const bool pending = std::find(result.pending_ids.begin(), result.pending_ids.end(), entry->id) !=
                             result.pending_ids.end();
        LEDGROVE_TRY(run_statement("UPDATE entries SET residual_cents = ?1, pending = ?2 WHERE run_id = ?3 AND entry_id = ?4",
                                   {SqlParameter::text(result.residuals.at(entry->id)), SqlParameter::boolean(pending),
                                    SqlParameter::text(id), SqlParameter::text(entry->id)}));
      }
      return mapped(commit_transaction(std::move(*transaction)));
    });
    if (!written) {
      state.SkipWithError(written.error().debug_text().c_str());
      break;
    }
    run = std::move(next);
  }
}

// The terminal commit of a running run of 10,000 entries, as a stop ends it: set to cancelled
// with its checkpoint, outbox record and "stopped" control event. Either the run is read back
// first and what was read is committed ("read back"), or the end is committed from the snapshot
// the start committed ("from start"). Each iteration stops a freshly started run of a store of
// its own; the cases alternate so that the machine's load falls on both alike.
void BM_StopCommit(benchmark::State& state) {
  const bool from_start = state.range(0) != 0;
  RunSnapshot run = large_run(10000);
  run.result.reset();
  run.state = StoredRunState::Prepared;
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    Vault store = open_store(folder.path, true);
    if (auto stored = commit_result_revision(store, std::nullopt, run); !stored) {
      state.SkipWithError(stored.error().debug_text().c_str());
      break;
    }
    auto prepared = load_run_snapshot(store, "run-bench");
    if (!prepared) {
      state.SkipWithError(prepared.error().debug_text().c_str());
      break;
    }
    RunSnapshot running = std::move(*prepared);
    running.state = StoredRunState::Running;
    running.store_version = 1;
    running.outbox.push_back({"control-run-bench-1-0", "run-started", 0});
    const contracts::RunEvent started{1, 1, 0, contracts::RunEventKind::Started, std::nullopt};
    if (auto stored = commit_result_revision_with_event(store, 0, running, started); !stored) {
      state.SkipWithError(stored.error().debug_text().c_str());
      break;
    }
    const contracts::RunEvent stopped{1, 1, 1, contracts::RunEventKind::Stopped, std::nullopt};
    const auto cancelled = [](RunSnapshot snapshot) {
      snapshot.state = StoredRunState::Cancelled;
      snapshot.checkpoint = RunCheckpoint{"worker-cancelled", 1};
      snapshot.store_version = 2;
      snapshot.outbox.push_back({"control-run-bench-1-1", "run-stopped", 1});
      return snapshot;
    };
    state.ResumeTiming();
    VaultStatus committed;
    if (from_start) {
      committed = commit_next_of_with_event(store, running, cancelled(running), stopped);
    } else {
      auto loaded = load_run_snapshot(store, "run-bench");
      if (!loaded) {
        state.SkipWithError(loaded.error().debug_text().c_str());
        break;
      }
      committed = commit_result_revision_with_event(store, 1, cancelled(std::move(*loaded)), stopped);
    }
    if (!committed) {
      state.SkipWithError(committed.error().debug_text().c_str());
      break;
    }
  }
  state.SetLabel(from_start ? "from start" : "read back");
}

BENCHMARK(BM_CommitRun)->Args({100000, 1})->Args({100000, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageAfterOpen)->Args({100000, 1})->Args({100000, 0})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page)->Args({100000, 1})->Args({100000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPass)
    ->Args({25000, 1})
    ->Args({100000, 1})
    ->Args({25000, 0})
    ->Args({100000, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopCommit)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecisionCommit)
    ->Arg(0)->Arg(1)->Arg(2)->Arg(0)->Arg(1)->Arg(2)->Arg(0)->Arg(1)->Arg(2)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequiredDecisionWrites)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::vault
