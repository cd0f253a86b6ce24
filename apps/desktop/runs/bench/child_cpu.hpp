#pragma once
// CPU time of a benchmark that runs the worker program, the worker's own time included.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

namespace ledgrove::desktop::bench {

// CPU seconds of this process and of its reaped children (the worker programs): a share of a
// loaded machine's time that other programs do not inflate as much as the wall clock.
inline double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    if (::getrusage(who, &usage) != 0) std::abort();
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

inline void report_cpu(benchmark::State& state, double seconds) {
  state.counters["cpu_with_worker_ms"] = benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
}

}  // namespace ledgrove::desktop::bench
