// Preflight cost against the engine imports it runs, and a repeated prepare against a fresh one.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/session/detect.hpp"
#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/session/prepare.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::desktop::session {
namespace {

// The establishment in the requests begins with these eight characters; change both together.
constexpr std::string_view kRoot = "12ABC345";
// erp_csv stops after the row that crosses its target, so a file may exceed it by part of a row.
// The 4,096 bytes of slack keep it below 16 MiB.
constexpr std::size_t kSourceBytes = 16 * 1024 * 1024 - 4096;


// Pads to two digits: 7 gives "07", 12 stays "12". Larger numbers keep all their digits.
std::string two(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// An ERP ledger of about `bytes` bytes: description-free lines of a few columns, each
// reference padded by `padding` bytes.
std::string erp_csv(std::size_t bytes, std::size_t max_rows, std::size_t padding) {
  std::string text = "data;valor;documento\n";
  // Whichever limit is met first ends the file, the bytes or the rows.
  for (std::size_t i = 0; text.size() < bytes && i < max_rows; ++i) {
    // Row 29 reads "02/03/2024;30,29;NF-29" before the padding. Days stay within 1 to 28, so each
    // date exists, and the row number in the reference keeps it unique however often dates and
    // amounts recur.
    text += two(1 + i % 28) + "/03/2024;" + std::to_string(1 + i % 900) + "," + two(i % 100) + ";NF-" +
            std::to_string(i) + std::string(padding, 'x') + "\n";
  }
  return text;
}

// Signs in a session, writes the ledgers and registers them, so that requests is ready for a
// preflight. The directory is named after the process, so two of these must not be alive at once
// in one process: the first to go would remove the files of the other.
struct Bench {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ledgrove-session-bench-" + std::to_string(::getpid()));
  std::unique_ptr<DesktopState> state;
  std::vector<wire::SourceMappingRequest> requests;

  Bench(std::size_t sources, std::size_t bytes, std::size_t rows, std::size_t padding = 200) {
    std::filesystem::create_directories(dir);
    DesktopStateOptions options;
    options.secrets = std::make_unique<ScriptedSecretStore>();
    state = std::make_unique<DesktopState>(std::move(options));
    DesktopSession record{.user_id = "user-1", .root = std::string(kRoot),
                          .installation_id = "123e4567-e89b-12d3-a456-426614174000",
                          .expires_at = std::chrono::system_clock::now() + std::chrono::hours(2),
                          .generation = 1, .role = wire::AccountRole::Owner};
    // store_session takes the login attempt as an argument, so the attempt has to be opened first.
    // A fixture that cannot be set up aborts, since a timing taken without it would mean nothing.
    auto attempt = state->login_in_progress_flag();
    if (!attempt || !state->store_session(*attempt, record, BearerToken(std::string(43, 'A')))) std::abort();
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < sources; ++i) {
      paths.push_back(dir / ("razao-" + std::to_string(i) + ".csv"));
      // The stream is a temporary: it is flushed and closed at the end of this statement, before
      // the paths are registered.
      std::ofstream(paths.back(), std::ios::binary) << erp_csv(bytes, rows, padding);
    }
    auto handles = state->register_inputs(paths);
    if (!handles) std::abort();
    for (std::size_t i = 0; i < sources; ++i) {
      wire::SourceMappingRequest r;
      // Handles are matched to sources by position, in the order the paths were registered.
      r.handle_id = (*handles)[i].handle;
      // The last source is the bank's: four sources give three ledgers and one statement.
      r.role = i + 1 == sources ? "bank" : "erp";
      r.source_id = "src-" + std::to_string(i);
      r.establishment = "12ABC34501DE35";
      r.account_id = "acct-1";
      r.date_column = "data";
      r.money_column = "valor";
      r.reference_column = "documento";
      r.separator = ";";
      requests.push_back(std::move(r));
    }
  }
  ~Bench() { std::filesystem::remove_all(dir); }
};

void BM_PreflightFourSources(benchmark::State& st) {
  // Built outside the loop, so writing the files is not timed. At roughly 230 bytes a row a file
  // holds some 74,000 rows, so its size ends it and the row limit is never reached.
  Bench bench(4, kSourceBytes, 1'000'000);
  for (auto _ : st) {
    auto report = preflight_sources_blocking(*bench.state, bench.requests);
    if (!report) std::abort();
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_PreflightFourSources)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's share: the same four imports, files already in memory. Each source's outcome is
// kept until that source is imported again, as the preflight keeps it for the prepare, so that
// both allocate into the same kind of heap.
void BM_EngineImportsOfFourSources(benchmark::State& st) {
  Bench bench(4, kSourceBytes, 1'000'000);
  std::vector<std::string> files;
  for (const auto& r : bench.requests) files.push_back(bench.state->open_input(r.handle_id)->bytes);
  std::vector<std::optional<engine::ImportResult>> kept(files.size());
  for (auto _ : st) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto plan = plan_source(bench.requests[i], "csv", contracts::SourceRole::Erp);
      engine::ImportSourceContext source{bench.requests[i].source_id, "file-0000000000000000", std::string(kRoot),
                                         "12ABC34501DE35", "acct-1", std::nullopt, contracts::SourceRole::Erp};
      // Frees the previous result before the import allocates its successor; otherwise the old and
      // the new one would be in memory together and the heap would differ from the preflight's.
      kept[i].reset();
      kept[i] = engine::import_file(files[i], "csv", plan->mapping, source, engine::default_import_context());
      benchmark::DoNotOptimize(kept[i]);
    }
  }
}
BENCHMARK(BM_EngineImportsOfFourSources)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string describe(const PrepareError& error) {
  if (const auto* session = std::get_if<SessionError>(&error)) return std::string(session->text());
  return "run fault " + std::to_string(static_cast<int>(std::get<RunFault>(error)));
}

// The byte target of 1 GiB is out of reach, so the row limit alone sets the size. Member order
// matters: store_dir is derived from bench.dir, and the vault, declared last, is destroyed before
// bench removes the directory that holds its store.
struct PrepareBench {
  // 5,000 rows each: 10,000 entries, short enough for one run's input limit.
  Bench bench{2, std::size_t{1} << 30, 5000, 16};
  std::filesystem::path store_dir = bench.dir / "store";
  std::unique_ptr<vault::Vault> vault;
  PrepareBench() {
    std::filesystem::create_directories(store_dir);
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto opened = vault::open_vault(store_dir, vault::KeyView(key), {});
    if (!opened) std::abort();
    vault = std::make_unique<vault::Vault>(std::move(*opened));
    // Done here, outside any timing, so that the import outcomes are already kept when the first
    // prepare asks for them.
    if (!preflight_sources_blocking(*bench.state, bench.requests)) std::abort();
  }
};

void BM_PrepareFresh(benchmark::State& st) {
  PrepareBench p;
  RunPreparer preparer(*p.vault);
  for (auto _ : st) {
    // The earlier run was started: every call searches, misses and stores a new run.
    preparer.clear_pending_prepare();
    // The requests are the same each time; only clearing the pending prepare and starting the
    // earlier run make this call store a new one.
    auto answer = prepare_run_blocking(*p.bench.state, preparer, p.bench.requests, std::nullopt, std::nullopt);
    if (!answer) {
      // SkipWithError does not leave the loop by itself, so the break has to follow.
      st.SkipWithError(("prepare: " + describe(answer.error())).c_str());
      break;
    }
    // Loading and committing the snapshot only set up the next iteration, so they are kept out of
    // the measured time.
    st.PauseTiming();
    // Starting the run makes it unusable for the next prepare, which then stores another.
    auto snapshot = vault::load_run_snapshot(*p.vault, answer->run.run_id);
    snapshot->state = vault::StoredRunState::Running;
    // The postfix increment yields the version that is in the store now, while the snapshot moves
    // on to the next: with version 1 stored, the commit receives 1 and a snapshot marked 2.
    const std::uint64_t stored_version = snapshot->store_version++;
    if (!vault::commit_result_revision(*p.vault, stored_version, *snapshot)) std::abort();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareFresh)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PrepareCacheHit(benchmark::State& st) {
  PrepareBench p;
  RunPreparer preparer(*p.vault);
  // The first prepare stores the run and is not timed; the loop then measures only repeats of it.
  if (auto first = prepare_run_blocking(*p.bench.state, preparer, p.bench.requests, std::nullopt, std::nullopt);
      !first) {
    st.SkipWithError(("prepare: " + describe(first.error())).c_str());
    return;
  }
  for (auto _ : st) {
    auto answer = prepare_run_blocking(*p.bench.state, preparer, p.bench.requests, std::nullopt, std::nullopt);
    // A prepare that stored a new run would also succeed, so the existing flag is checked too.
    // Otherwise the cost of a miss could be reported as that of a hit.
    if (!answer || !answer->existing) {
      st.SkipWithError("the repeated prepare was not answered from the cache");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PrepareCacheHit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace ledgrove::desktop::session
