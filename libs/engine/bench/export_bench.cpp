// Export speed and memory on the largest table an XLSX export may hold: 1,048,576 worksheet rows
// (header, metadata, 2 inputs, 524,286 entries and their 524,286 result rows). The same run is
// exported to CSV, XLSX and JSON; the XLSX export is set against libxlsxwriter (constant-memory
// mode, inline strings, the same zlib level) writing the same table, built by the same row
// builders. Target: the XLSX export at least as fast as libxlsxwriter.
//
// Each case also reports the export's peak resident memory above what the process held before
// it (`peak_extra_MiB`) next to the run document's own size (`document_MiB`).
//
// Built only where libxlsxwriter is installed (see libs/engine/CMakeLists.txt).

#if defined(LEDGROVE_HAVE_XLSXWRITER)

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "ledgrove/engine/export/export.hpp"
#include "export/table_walk.hpp"

namespace ledgrove::engine {
namespace {

// Must stay even, because entries are made in pairs and each row looks up both halves of its pair.
// This count gives 262,143 pairs.
constexpr std::size_t kEntries = 524'286;  // 2 + 2 + 2 * kEntries = 1,048,576 rows
constexpr std::string_view kVersion = "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view key) {
  // Each line has the form "VmRSS:   1234 kB". The number conversion skips the leading blanks and
  // stops at the unit, giving 1234.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Asking for the colon right after the key keeps a key from matching a longer name that merely
    // begins with it.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  // Reached when the file cannot be opened or has no such line, so a reading of 0 means unknown.
  return 0;
}

// Lets the next VmHWM reading start again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Owns the data that the benchmarks share. The size field is filled in last, once the rest is
// built.
struct BenchRun {
  contracts::RunManifest manifest;
  std::vector<contracts::Entry> entries;
  contracts::LocalReadProjection projection;
  double document_mib = 0;
  [[nodiscard]] ExportDocument view() const { return ExportDocument{manifest, entries, projection}; }
};

std::string numbered(std::string_view prefix, std::size_t n) {
  std::string digits = std::to_string(n);
  // Pads to seven digits, so 42 with "erp-" gives "erp-0000042". The min stops the unsigned
  // subtraction from wrapping for longer numbers, which are then written unpadded.
  return std::string(prefix) + std::string(7 - std::min<std::size_t>(7, digits.size()), '0') + digits;
}

// Erp lines and bank lines in pairs, each pair matched by reference; every tenth bank line
// carries a fee.
const BenchRun& bench_run() {
  // Built on the first call and then shared, so the cases measure the same data and later ones do
  // not pay for building it. It is kept until the process ends.
  static const BenchRun* run = [] {
    // Read before the first allocation, so the difference taken at the end covers the whole
    // document.
    const std::uint64_t before = status_kib("VmRSS");
    auto* r = new BenchRun;
    r->manifest.run_id = "run-bench";
    r->manifest.root = "12ABC345";
    r->manifest.window = contracts::RunWindow{"2024-03-01", "2024-03-31"};
    r->manifest.input_digests = {
        {"src-bank", "file-bank", "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"},
        {"src-erp", "file-erp", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}};
    r->manifest.mapping_version = std::string(kVersion);
    r->manifest.rule_version = std::string(kVersion);
    r->manifest.engine_version = "1.0.0";
    // Reserving the exact count avoids regrowth, whose spare capacity and discarded buffers would
    // inflate the memory reading.
    r->entries.reserve(kEntries);
    r->projection.run_id = r->manifest.run_id;
    r->projection.rows.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      const bool erp = i % 2 == 0;
      // Entries 0 and 1 are the two sides of pair 0, entries 2 and 3 of pair 1, and so on. Ids,
      // dates, amounts and references all derive from this number, so the sides agree.
      const std::size_t pair = i / 2;
      contracts::Entry e;
      e.id = numbered(erp ? "erp-" : "bank-", pair);
      e.role = erp ? contracts::SourceRole::Erp : contracts::SourceRole::Bank;
      e.root = "12ABC345";
      e.establishment = "12ABC34501DE35";
      e.account_id = "acct-0001";
      // Days run from 1 to 28 and stay inside the March window. Pair 8 gives "09" with the added
      // zero, pair 9 gives "10" without it.
      e.date = "2024-03-" + std::string(pair % 28 < 9 ? "0" : "") + std::to_string(pair % 28 + 1);
      // Both sides have the same amount with opposite signs: pair 5 gives "1005" for the erp entry
      // and "-1005" for the bank entry.
      e.cents = std::string(erp ? "" : "-") + std::to_string(1000 + pair % 900000);
      e.reference = "NF-" + std::to_string(100000 + pair);
      e.description = "PAGAMENTO FORNECEDOR " + std::to_string(pair);
      e.origin = erp ? contracts::Ref{"src-erp", "file-erp", std::string("Plan1"), static_cast<std::uint32_t>(pair + 2)}
                     : contracts::Ref{"src-bank", "file-bank", std::nullopt, static_cast<std::uint32_t>(pair + 2)};
      if (!erp && pair % 10 == 0) {
        e.components = {{contracts::EntryComponentKind::Fee, "-150", e.origin}};
      }
      r->entries.push_back(std::move(e));
    }
    // A second pass, because an allocation names both entries of a pair and the bank one does not
    // exist yet when the erp one is made.
    for (std::size_t i = 0; i < kEntries; ++i) {
      // Rounds down to the even index, the erp side: 4 and 5 both give 4. The two rows of a pair
      // thus carry the same allocation.
      const std::size_t erp_index = i - i % 2;
      contracts::Allocation a;
      a.stage = contracts::AllocationStage::ErpBank;
      a.left_id = r->entries[erp_index].id;
      a.right_id = r->entries[erp_index + 1].id;
      // Taken from the erp entry, whose amount has no minus sign.
      a.cents = r->entries[erp_index].cents;
      a.evidence.rule_id = "reference-exact";
      // The bank origin goes first, which puts the origins in order of source id, "src-bank"
      // before "src-erp".
      a.evidence.origins = {r->entries[erp_index + 1].origin, r->entries[erp_index].origin};
      a.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
      contracts::LocalReadRow row;
      // Copies the entry, so it is held twice, and the document size counts both copies.
      row.entry = r->entries[i];
      row.allocations = {std::move(a)};
      row.residual_cents = "0";
      row.state = contracts::LocalReadState::Matched;
      row.revision = 1;
      r->projection.rows.push_back(std::move(row));
    }
    // Growth in resident memory, turned from KiB into MiB. It therefore includes allocator
    // overhead and not just the bytes of the data.
    r->document_mib = static_cast<double>(status_kib("VmRSS") - before) / 1024.0;
    return r;
  }();
  return *run;
}

std::filesystem::path bench_path(std::string_view extension) {
  // The process id keeps benchmark runs that go on at the same time from writing to one another's
  // file.
  return std::filesystem::temp_directory_path() /
         ("ledgrove-export-bench-" + std::to_string(::getpid()) + "." + std::string(extension));
}

void report(benchmark::State& state, const BenchRun& run, std::uint64_t rss_before, std::uint64_t bytes) {
  const std::uint64_t peak = status_kib("VmHWM");
  state.counters["document_MiB"] = run.document_mib;
  // Falls back to 0 when the peak is not above the starting level, since the unsigned difference
  // would wrap to a huge number. A start of 204800 KiB and a peak of 307200 KiB give 100 MiB.
  state.counters["peak_extra_MiB"] = static_cast<double>(peak > rss_before ? peak - rss_before : 0) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_Export(benchmark::State& state, ExportFormat format, std::string_view extension) {
  // Fetched before the peak is reset and before the timed loop, so building the run counts towards
  // neither memory nor time.
  const BenchRun& run = bench_run();
  const auto path = bench_path(extension);
  // The peak is reset before the starting level is read, so both figures describe the same moment
  // and later growth belongs to the export.
  reset_peak();
  const std::uint64_t rss_before = status_kib("VmRSS");
  for (auto _ : state) {
    auto sink = FileSink::create(path);
    if (!sink) {
      state.SkipWithError(sink.error().text.c_str());
      return;
    }
    // Closing is part of the timed work, and a failed close counts as a failed export.
    if (!export_result(run.view(), format, *sink) || !sink->close()) {
      state.SkipWithError("export failed");
      return;
    }
  }
  // The size is taken from the file left by the last iteration, so this has to come before the
  // removal.
  report(state, run, rss_before, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}

void BM_LibxlsxwriterSameTable(benchmark::State& state) {
  const BenchRun& run = bench_run();
  const auto path = bench_path("lxw.xlsx");
  const std::string path_text = path.string();
  reset_peak();
  const std::uint64_t rss_before = status_kib("VmRSS");
  for (auto _ : state) {
    lxw_workbook_options options{};
    // In this mode libxlsxwriter flushes each row once a later one begins, so rows must be written
    // in ascending order. The counter below only goes up.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(path_text.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Resultado");
    ExportRow row;
    lxw_row_t row_number = 0;
    std::string text;  // the library takes C strings
    bool ok = true;
    (void)export_detail::walk_export_table(run.view(), row, [&](const export_detail::Cells& cells) -> ExportStatus {
      for (std::size_t column = 0; column < cells.size(); ++column) {
        // Copies the cell to get a terminated string, reusing the one buffer so that most cells
        // need no new allocation.
        text.assign(cells[column]);
        // Remembers a failure without stopping the walk, so the result is judged once, after the
        // workbook is closed.
        ok &= worksheet_write_string(sheet, row_number, static_cast<lxw_col_t>(column), text.c_str(), nullptr) ==
              LXW_NO_ERROR;
      }
      ++row_number;
      return {};
    });
    // Closing writes the file and frees the workbook, so it belongs inside the timed loop. The
    // call is made even when a cell has already failed, because &= does not short-circuit.
    ok &= workbook_close(workbook) == LXW_NO_ERROR;
    if (!ok) {
      state.SkipWithError("libxlsxwriter failed");
      return;
    }
  }
  report(state, run, rss_before, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}

// Times the document check alone, with no file written, to show how it compares with the full
// exports.
void BM_CheckResultDocument(benchmark::State& state) {
  const BenchRun& run = bench_run();
  for (auto _ : state) {
    if (auto checked = check_result_document(run.view()); !checked) {
      const ExportError& e = checked.error();
      // Spells out the kind, contract code and check, so a fault in the generated data can be
      // found from the benchmark's output.
      const std::string why = "document refused: kind " + std::to_string(static_cast<int>(e.kind)) + " " +
                              std::string(contracts::to_text(e.contract)) + " " + std::string(to_text(e.check));
      state.SkipWithError(why.c_str());
      return;
    }
  }
}

// Wall-clock time is used because CPU time would leave out waiting on the file system.
BENCHMARK_CAPTURE(BM_Export, Csv, ExportFormat::Csv, "csv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, Xlsx, ExportFormat::Xlsx, "xlsx")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, Json, ExportFormat::Json, "json")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibxlsxwriterSameTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckResultDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ledgrove::engine

#endif  // LEDGROVE_HAVE_XLSXWRITER
