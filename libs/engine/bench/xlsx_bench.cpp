// Workbook import speed against the floor every workbook import pays: zlib inflating the same
// members. Target: a whole import of a 100,000-row sheet with shared strings (container checks,
// inflation, XML reading, shared strings, rows, entries with their SHA-256 identifiers) within 3x
// the time zlib alone takes to inflate the package's members.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "import/xlsx_shared_strings.hpp"
#include "import/zip_reader.hpp"
#include "import_inputs.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::size_t kChunk = 8192;

using Member = bench::ZipMember;

const std::vector<Member>& workbook_members() {
  static const std::vector<Member> members = bench::make_workbook_members();
  return members;
}

const std::string& workbook_input() {
  static const std::string input = bench::write_zip(workbook_members());
  return input;
}

std::size_t expanded_bytes() {
  std::size_t total = 0;
  for (const Member& m : workbook_members()) total += m.content.size();
  return total;
}

// zlib alone: every member inflated in chunks of the size the reader uses, output discarded.
void BM_InflateWorkbookMembers(benchmark::State& state) {
  const std::vector<Member>& members = workbook_members();
  std::vector<unsigned char> buffer(kChunk);
  for (auto _ : state) {
    std::size_t produced = 0;
    for (const Member& m : members) {
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.deflated.data()));
      z.avail_in = static_cast<uInt>(m.deflated.size());
      int status = Z_OK;
      while (status == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        produced += buffer.size() - z.avail_out;
      }
      inflateEnd(&z);
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded_bytes()));
}
BENCHMARK(BM_InflateWorkbookMembers)->Unit(benchmark::kMillisecond);

// The stages on their own, to see where an import spends its time: the member scan (inflation,
// CRC and the retained parts), then the shared strings part.
void BM_XlsxPackageScan(benchmark::State& state) {
  const std::string& input = workbook_input();
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    ImportBudget progress(context);
    auto package = read_xlsx_package(input, progress);
    if (!package) {
      state.SkipWithError("scan failed");
      return;
    }
    benchmark::DoNotOptimize(package);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded_bytes()));
}
BENCHMARK(BM_XlsxPackageScan)->Unit(benchmark::kMillisecond);

void BM_XlsxSharedStrings(benchmark::State& state) {
  const std::string& part = workbook_members()[4].content;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    ImportBudget progress(context);
    auto table = read_shared_strings(part, progress);
    if (!table) {
      state.SkipWithError("shared strings failed");
      return;
    }
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_XlsxSharedStrings)->Unit(benchmark::kMillisecond);

void BM_ImportXlsx(benchmark::State& state) {
  const std::string& input = workbook_input();
  const bench::BenchImport job = bench::bench_import("xlsx");
  std::size_t entries = 0;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    auto result = import_file(input, job.format, job.mapping, job.source, context);
    if (!result || result->code) {
      state.SkipWithError(result ? to_text(*result->code).data() : "contract error");
      return;
    }
    entries = result->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["input_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["expanded_MiB"] = static_cast<double>(expanded_bytes()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded_bytes()));
}
BENCHMARK(BM_ImportXlsx)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::engine
