// The store's result pages on a large run: committing a completed run of 100,000 allocations and
// reading it back 500 rows a page, encrypted (the workspace as the program opens it) against plain
// SQLite of the same amalgamation (a connection that is never keyed, so no codec is attached:
// pages are neither encrypted nor authenticated), with the same settings, schema and store code.
//
// Reported per case: the commit of the run; the first page after the store is opened (it builds
// the run's allocation index); a page read once the index is kept; and a full pass over every
// page at two run sizes, whose ratio shows the pass growing with the run's size. Then the commits
// that continue a stored run of 10,000 entries: a review decision and the end of a stopped run.

#include <benchmark/benchmark.h>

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

// One review decision's revision on a run of 10,000 entries and 10,000 allocations: the history
// grows by one record and one entry's residual and pending state change. Each method commits to
// a store of its own; the cases alternate so that the machine's load falls on both alike.
void BM_DecisionCommit(benchmark::State& state) {
  const auto method = state.range(0) == 0 ? CommitMethod::Incremental : CommitMethod::Reference;
  struct Decided {
    std::unique_ptr<Folder> folder = std::make_unique<Folder>();
    std::optional<Vault> store;
    RunSnapshot run;
  };
  static std::map<CommitMethod, Decided> stores;
  auto [it, fresh] = stores.try_emplace(method);
  Decided& decided = it->second;
  if (fresh) {
    decided.store.emplace(open_store(decided.folder->path, true));
    commit_run(*decided.store, large_run(10000));
    auto loaded = load_run_snapshot(*decided.store, "run-bench");
    if (!loaded) throw std::runtime_error(loaded.error().debug_text());
    decided.run = std::move(*loaded);
  }
  for (auto _ : state) {
    state.PauseTiming();
    RunSnapshot& run = decided.run;
    const std::uint64_t expected = run.store_version;
    const auto k = static_cast<std::uint32_t>(run.financial_history.size());
    run.financial_history.push_back({k + 1ULL, k, "suggestion-" + std::to_string(k % 7), "user-1", ReviewAction::Accept});
    run.result->revision = k + 1ULL;
    const std::string& id = run.entries[k % run.entries.size()].id;
    run.result->residuals[id] = run.result->residuals[id] == "0" ? "1000" : "0";
    if (run.result->pending_ids.empty()) {
      run.result->pending_ids.push_back(id);
    } else {
      run.result->pending_ids.clear();
    }
    run.store_version = expected + 1;
    state.ResumeTiming();
    auto committed = locked(*decided.store, [&](Connection& connection) {
      return commit_result_revision_tx(connection, expected, run, std::nullopt, method);
    });
    if (!committed) {
      state.SkipWithError(committed.error().debug_text().c_str());
      break;
    }
  }
  state.SetLabel(method == CommitMethod::Incremental ? "incremental" : "reference");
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
BENCHMARK(BM_DecisionCommit)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::vault
