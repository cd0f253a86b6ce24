// Import speed against the floor every import pays: SHA-256 over the same bytes.
// Target: a whole CSV import (hashing, decoding, parsing, entry building with their SHA-256
// identifiers) within 5x the time of SHA-256 alone.

#include <benchmark/benchmark.h>

#include <string>

#include "ledgrove/contracts/sha256.hpp"
#include "import_inputs.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {
namespace {

// Times the import of a CSV and of an OFX statement next to a plain SHA-256 of the same bytes.
// Each input is built once, on first use, and held in a function-local static, so both benchmarks
// of a format share one string and generating it stays outside the timed loops. The ratio comes
// from comparing the two reported times, as no code here computes it or checks the target.
const std::string& csv_input() {
  static const std::string input = bench::make_csv_input();
  return input;
}

void BM_Sha256OfCsv(benchmark::State& state) {
  const std::string& input = csv_input();
  for (auto _ : state) benchmark::DoNotOptimize(contracts::sha256_hex(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Sha256OfCsv)->Unit(benchmark::kMillisecond);

void BM_ImportCsv(benchmark::State& state) {
  const std::string& input = csv_input();
  const bench::BenchImport job = bench::bench_import("csv");
  std::size_t entries = 0;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    // With the latest possible instant as its deadline, a slow machine lengthens the measurement
    // instead of running out of time.
    context.deadline = MonotonicInstant::max();
    auto result = import_file(input, job.format, job.mapping, job.source, context);
    // An import can fail in two ways, with no result at all or with a result that carries a code;
    // both must end the benchmark, or a quick refusal would count as a fast import.
    if (!result || result->code) {
      state.SkipWithError("import failed");
      return;
    }
    entries = result->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond);

const std::string& ofx_input() {
  static const std::string input = bench::make_ofx_input();
  return input;
}

void BM_Sha256OfOfx(benchmark::State& state) {
  const std::string& input = ofx_input();
  for (auto _ : state) benchmark::DoNotOptimize(contracts::sha256_hex(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Sha256OfOfx)->Unit(benchmark::kMillisecond);

void BM_ImportOfxSgml(benchmark::State& state) {
  const std::string& input = ofx_input();
  const bench::BenchImport job = bench::bench_import("ofx-sgml");
  std::size_t entries = 0;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    auto result = import_file(input, job.format, job.mapping, job.source, context);
    if (!result || result->code) {
      // The code can be read only when a result exists, so the missing result gets a fixed text.
      state.SkipWithError(result ? to_text(*result->code).data() : "contract error");
      return;
    }
    entries = result->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ImportOfxSgml)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::engine
