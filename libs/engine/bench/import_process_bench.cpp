// Whole-process import speed and memory: engine_import_process importing a file, against the
// floor a user's machine pays for the same file in a process of its own: `sha256sum` for the CSV
// and OFX files, `unzip -p` (every member inflated to /dev/null) for the workbook. Each iteration
// runs the floor and then the import, one after the other, so that both see the same load.
// Targets: CSV and OFX within 5x sha256sum, the workbook within 3x unzip -p, in CPU time (user
// and system) of the whole process, start and exit included.
//
// Counters: `floor_ms` and `import_ms` (mean CPU time per process), `ratio` (their quotient) and
// `best_ratio` (the quotient of the fastest runs, the steadier figure on a loaded machine),
// `peak_MiB` (the import's peak resident memory) and `file_MiB`. The `/read` cases read the file
// into a buffer of their own instead of mapping it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>


extern char** environ;

namespace ledgrove::engine {
namespace {

namespace fs = std::filesystem;

struct ProcessRun {
  bool ok = false;
  double cpu_seconds = 0;
  std::string output;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs the program, its output collected (or sent to /dev/null); its CPU time from wait4. The
// peak memory wait4 reports is no use here: a spawned child starts in the spawning process's
// memory, whose peak the count then carries over the exec.
ProcessRun run_process(const std::vector<std::string>& args, bool collect) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  if (collect && ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (collect) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProcessRun run;
  if (collect) {
    ::close(out[1]);
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return run;
}

// The input files, written once per benchmark process (by the import program, so that
// this process stays small) and removed at its end.
class BenchFiles {
 public:
  BenchFiles()
      : folder_(fs::temp_directory_path() / ("ledgrove-import-process-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    (void)run_process({LEDGROVE_IMPORT_PROCESS, "write", folder_.string()}, false);
  }
  ~BenchFiles() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  BenchFiles(const BenchFiles&) = delete;
  BenchFiles& operator=(const BenchFiles&) = delete;

  [[nodiscard]] fs::path path(std::string_view format) const { return folder_ / ("input." + std::string(format)); }

 private:
  fs::path folder_;
};

const BenchFiles& bench_files() {
  static const BenchFiles files;
  return files;
}

void BM_ImportProcess(benchmark::State& state, std::string format, std::vector<std::string> floor, std::string how) {
  const std::string path = bench_files().path(format).string();
  floor.push_back(path);
  const std::vector<std::string> import = {LEDGROVE_IMPORT_PROCESS, format, path, how};
  double floor_total = 0;
  double import_total = 0;
  double floor_best = std::numeric_limits<double>::max();
  double import_best = std::numeric_limits<double>::max();
  double peak = 0;
  for (auto _ : state) {
    const ProcessRun base = run_process(floor, false);
    const ProcessRun run = run_process(import, true);
    std::size_t entries = 0;
    unsigned long long peak_kib = 0;
    if (!base.ok || !run.ok || std::sscanf(run.output.c_str(), "%zu %llu", &entries, &peak_kib) != 2) {
      state.SkipWithError(base.ok ? "import process failed" : "floor process failed");
      return;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetIterationTime(run.cpu_seconds);
    floor_total += base.cpu_seconds;
    import_total += run.cpu_seconds;
    floor_best = std::min(floor_best, base.cpu_seconds);
    import_best = std::min(import_best, run.cpu_seconds);
    peak = std::max(peak, static_cast<double>(peak_kib) / 1024.0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_total / n * 1e3;
  state.counters["import_ms"] = import_total / n * 1e3;
  state.counters["ratio"] = floor_total > 0 ? import_total / floor_total : 0;
  state.counters["best_ratio"] = floor_best > 0 ? import_best / floor_best : 0;
  state.counters["peak_MiB"] = peak;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}

const std::vector<std::string> kSha256sum = {"sha256sum"};
const std::vector<std::string> kUnzip = {"unzip", "-p"};

BENCHMARK_CAPTURE(BM_ImportProcess, Csv, "csv", kSha256sum, "map")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ImportProcess, Csv/read, "csv", kSha256sum, "read")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ImportProcess, OfxSgml, "ofx-sgml", kSha256sum, "map")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ImportProcess, OfxSgml/read, "ofx-sgml", kSha256sum, "read")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ImportProcess, OfxSgml1252, "ofx-sgml-1252", kSha256sum, "map")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ImportProcess, Xlsx, "xlsx", kUnzip, "map")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_ImportProcess, Xlsx/read, "xlsx", kUnzip, "read")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace ledgrove::engine
