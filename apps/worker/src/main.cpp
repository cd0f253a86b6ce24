// ledgrove-worker: started by the desktop program once per run and once per probe.

#include <malloc.h>
#include <unistd.h>

#include <csignal>

#include "ledgrove/worker/worker_main.hpp"

namespace {
constexpr int kTopPadBytes = 64 << 20;
constexpr int kTrimThresholdBytes = 512 << 20;
constexpr int kMmapThresholdBytes = 32 << 20;
}  // namespace

int main(int argc, char** argv) {
  // A reader that closed its end turns the next write into a write failure (exit code 1)
  // instead of killing the process with a signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // One run allocates and frees tens of megabytes of small records, across three threads, in a
  // process that lives for that run alone. One arena, a generous top pad and no trimming keep
  // freed memory in the process for reuse instead of growing, faulting in and returning pages
  // over and over; this halves a 10,000-entry session.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TOP_PAD, kTopPadBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);

  const int code = ledgrove::worker::worker_main(argc, argv);
  // The output was written and flushed by the mode. Session threads may still be running (the
  // reader blocked on input, an abandoned engine run): leave without waiting for them or
  // running destructors under their feet.
  ::_exit(code);
}
