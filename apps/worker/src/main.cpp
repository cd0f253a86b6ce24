// ledgrove-worker: started by the desktop program once per run and once per probe.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "ledgrove/worker/worker_main.hpp"

namespace {
constexpr int kTopPadBytes = 64 << 20;
constexpr int kTrimThresholdBytes = 512 << 20;
constexpr int kMmapThresholdBytes = 32 << 20;
constexpr std::size_t kFirstGrowthBytes = 1 << 20;
constexpr std::uintptr_t kHugePageBytes = 2 << 20;

// Grows the heap by its top pad now and asks for that span to be backed by huge pages. A fresh
// process otherwise takes a page fault for every 4 KiB it touches: those faults, and the misses
// on so many small pages, were about half of a 10,000-entry session. It is only advice, given
// only when the block came from the heap that just grew (not from an allocator of another kind);
// where it is not given or not taken, the heap works as before.
void prepare_heap() {
  const auto brk_before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  void* first = ::malloc(kFirstGrowthBytes);
  if (first == nullptr) return;
  const auto block = reinterpret_cast<std::uintptr_t>(first);
  const auto brk_after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // A block that ends past the old break and inside the new one was carved from the heap's growth.
  if (block + kFirstGrowthBytes > brk_before && block + kFirstGrowthBytes <= brk_after) {
    const std::uintptr_t begin = (block + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t end = brk_after & ~(kHugePageBytes - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  ::free(first);
}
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
  prepare_heap();

  const int code = ledgrove::worker::worker_main(argc, argv);
  // The output was written and flushed by the mode. Session threads may still be running (the
  // reader blocked on input, an abandoned engine run): leave without waiting for them or
  // running destructors under their feet.
  ::_exit(code);
}
