// A whole run of 10,000 entries through the real worker program (prepare, start, "completed",
// committed) against the worker session alone over the same inputs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::runs {
namespace {

using contracts::SourceRole;

contracts::RunManifest bench_manifest(const std::string& run_id) {
  contracts::RunManifest m;
  m.run_id = run_id;
  m.root = "12ABC345";
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    const std::string source(contracts::spelling(role));
    m.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'b');
  m.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  m.engine_version = "1.0.0";
  return m;
}

// Half ERP lines, half bank lines matching them by reference.
std::vector<contracts::Entry> bench_entries(std::size_t count) {
  std::vector<contracts::Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const bool bank = i % 2 == 1;
    contracts::Entry e;
    e.id = (bank ? "B-" : "E-") + std::to_string(i);
    e.role = bank ? SourceRole::Bank : SourceRole::Erp;
    e.root = "12ABC345";
    e.establishment = "12ABC34501DE35";
    e.account_id = "acc-1";
    e.date = "2024-03-01";
    e.cents = std::to_string(100 + i / 2);
    e.reference = "NF-" + std::to_string(i / 2);
    const std::string source(contracts::spelling(e.role));
    e.origin = contracts::Ref{source, source + "-file", std::nullopt, static_cast<std::uint32_t>(i + 1)};
    entries.push_back(std::move(e));
  }
  return entries;
}

vault::RunSnapshot bench_snapshot(const std::string& run_id, const std::vector<contracts::Entry>& entries) {
  vault::RunSnapshot snapshot;
  snapshot.manifest = bench_manifest(run_id);
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    vault::SnapshotSource source{std::string(contracts::spelling(role)), role, "12ABC345", "12ABC34501DE35",
                                 "acc-1", "BRL", "layout-1"};
    snapshot.sources.push_back(source);
  }
  snapshot.entries = entries;
  return snapshot;
}

class Services final : public RunServices {
 public:
  std::expected<SessionView, std::string> current_session() override { return SessionView{"12ABC345", "bench"}; }
  std::expected<std::string, std::string> local_read_root() override { return std::string("12ABC345"); }
  std::expected<std::shared_ptr<const ServiceClient>, std::string> control_client() override {
    return std::unexpected("SESSION_REQUIRED");
  }
  bool post_run_event(const ServiceClient&, const RunContext&) override { return false; }
  void release_run_inputs(std::string_view) override {}
};

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-runs-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_WorkerSessionAlone(benchmark::State& state) {
  const auto entries = bench_entries(10000);
  const auto manifest = bench_manifest("run-AAAAAAAAAAAAAAAAAAAAAAAA");
  const auto folder = temp_folder();
  ProcessLauncher launcher;
  for (auto _ : state) {
    WorkerSessionInput input{LEDGROVE_WORKER_PATH, &manifest, entries, std::make_shared<std::atomic<bool>>(false),
                             WorkerSessionLimits{}, folder / "worker.fence"};
    WorkerOutcome outcome = run_worker_session(launcher, input);
    if (!std::holds_alternative<contracts::ReconciliationResult>(outcome)) state.SkipWithError("session failed");
  }
  std::filesystem::remove_all(folder);
}

void BM_WholeRun(benchmark::State& state) {
  const auto entries = bench_entries(10000);
  const auto folder = temp_folder();
  vault::WorkspaceKey key{};
  auto opened = vault::open_vault(folder, key, {});
  if (!opened) {
    state.SkipWithError("open_vault");
    return;
  }
  auto store = std::make_shared<vault::Vault>(std::move(*opened));
  CoordinatorOptions options;
  options.worker = LEDGROVE_WORKER_PATH;
  auto coordinator = RunCoordinator::create(store, std::make_shared<Services>(), options);
  int n = 0;
  for (auto _ : state) {
    std::string id = std::to_string(n++);
    id = "run-" + std::string(24 - id.size(), 'B') + id;
    if (!vault::commit_result_revision(*store, std::nullopt, bench_snapshot(id, entries))) {
      state.SkipWithError("prepare");
      break;
    }
    if (coordinator->start_run(id) != RunState::Running) {
      state.SkipWithError("start");
      break;
    }
    for (;;) {
      auto snapshot = vault::load_run_snapshot(*store, id);
      if (snapshot && snapshot->state != vault::StoredRunState::Running && coordinator->live_run_ids().empty()) {
        if (snapshot->state != vault::StoredRunState::Completed) state.SkipWithError("not completed");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  coordinator.reset();
  store.reset();
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_WorkerSessionAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace ledgrove::runs
