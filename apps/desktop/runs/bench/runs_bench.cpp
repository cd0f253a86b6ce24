// A whole run of 10,000 entries through the real worker program (prepare, start, "completed",
// committed) against the worker session alone over the same inputs.

#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "child_cpu.hpp"

namespace ledgrove::runs {
namespace {

using contracts::SourceRole;

constexpr std::size_t kEntries = 10000;
// Lines of one account and day that the matcher weighs against each other, per side. The
// engine's bucket limits allow at most 32 by 32, and the search for compositions inside a
// bucket only stays within its step budget because any two amounts there exceed every third.
constexpr std::size_t kPairsPerDay = 10;
constexpr std::size_t kDays = kEntries / 2 / kPairsPerDay;

contracts::RunManifest bench_manifest(const std::string& run_id) {
  contracts::RunManifest m;
  m.run_id = run_id;
  m.root = "12ABC345";
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp}) {
    const std::string source(contracts::spelling(role));
    m.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'b');
  m.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  m.engine_version = "1.0.0";
  return m;
}

std::string date_text(std::size_t days_after_new_year_2024) {
  using namespace std::chrono;
  const year_month_day day{sys_days{year{2024} / January / 1} + days{static_cast<int>(days_after_new_year_2024)}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// Half ERP lines, half bank lines matching them by reference, ten pairs a day (a run without a
// window may span any dates).
std::vector<contracts::Entry> bench_entries(std::size_t count) {
  std::vector<contracts::Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const bool bank = i % 2 == 1;
    const std::size_t pair = i / 2;
    contracts::Entry e;
    e.id = (bank ? "B-" : "E-") + std::to_string(i);
    e.role = bank ? SourceRole::Bank : SourceRole::Erp;
    e.root = "12ABC345";
    e.establishment = "12ABC34501DE35";
    e.account_id = "acc-1";
    e.date = date_text(pair % kDays);
    e.cents = std::to_string(100000 + pair / kDays);
    e.reference = "NF-" + std::to_string(pair);
    const std::string source(contracts::spelling(e.role));
    e.origin = contracts::Ref{source, source + "-file", std::nullopt, static_cast<std::uint32_t>(i + 1)};
    entries.push_back(std::move(e));
  }
  return entries;
}

vault::RunSnapshot bench_snapshot(const std::string& run_id, const std::vector<contracts::Entry>& entries) {
  vault::RunSnapshot snapshot;
  snapshot.manifest = bench_manifest(run_id);
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp}) {
    snapshot.sources.push_back(vault::SnapshotSource{std::string(contracts::spelling(role)), role, "12ABC345",
                                                     "12ABC34501DE35", "acc-1", "BRL", "layout-1"});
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
  const auto entries = bench_entries(kEntries);
  const auto manifest = bench_manifest("run-AAAAAAAAAAAAAAAAAAAAAAAA");
  const auto folder = temp_folder();
  ProcessLauncher launcher;
  const double cpu_before = desktop::bench::cpu_seconds();
  for (auto _ : state) {
    WorkerSessionInput input{LEDGROVE_WORKER_PATH, &manifest, entries, std::make_shared<std::atomic<bool>>(false),
                             WorkerSessionLimits{}, folder / "worker.fence"};
    WorkerOutcome outcome = run_worker_session(launcher, input);
    if (!std::holds_alternative<worker::CommittedResult>(outcome)) {
      const auto* failure = std::get_if<WorkerFailure>(&outcome);
      state.SkipWithError(("session failed: " + std::string(failure ? to_text(*failure) : "worker held")).c_str());
      break;
    }
  }
  desktop::bench::report_cpu(state, desktop::bench::cpu_seconds() - cpu_before);
  std::filesystem::remove_all(folder);
}

void BM_WholeRun(benchmark::State& state) {
  const auto entries = bench_entries(kEntries);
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
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = std::to_string(n++);
    id = "run-" + std::string(24 - id.size(), 'B') + id;
    vault::RunSnapshot prepared = bench_snapshot(id, entries);
    state.ResumeTiming();
    const double cpu_before = desktop::bench::cpu_seconds();
    // Prepared: the run stored in its first state.
    if (auto stored = vault::commit_result_revision(*store, std::nullopt, prepared); !stored) {
      state.SkipWithError(("prepare: " + stored.error().debug_text()).c_str());
      break;
    }
    if (coordinator->start_run(id) != RunState::Running) {
      state.SkipWithError("start");
      break;
    }
    // Polled as the page does, by the run's header, until the run thread has let go of it.
    for (;;) {
      auto status = coordinator->get_run_status(id);
      if (!status) {
        state.SkipWithError("status");
        return;
      }
      if (*status != RunState::Running && *status != RunState::FinalizationPending &&
          coordinator->live_run_ids().empty()) {
        if (*status != RunState::Completed) {
          state.SkipWithError(("run ended " + std::string(to_text(*status))).c_str());
          return;
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cpu += desktop::bench::cpu_seconds() - cpu_before;
  }
  desktop::bench::report_cpu(state, cpu);
  coordinator.reset();
  store.reset();
  std::filesystem::remove_all(folder);
}

// A few runs each, alternated with --benchmark_repetitions so that a change in the machine's
// load falls on both.
BENCHMARK(BM_WorkerSessionAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace ledgrove::runs
