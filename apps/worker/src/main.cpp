// ledgrove-worker: started by the desktop program once per run and once per probe.

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <csignal>

#include "ledgrove/worker/worker_main.hpp"

int main(int argc, char** argv) {
  // A reader that closed its end turns the next write into a write failure (exit code 1)
  // instead of killing the process with a signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  if (const char* v = std::getenv("LG_TUNE")) {
    if (std::strchr(v, 'p')) { mallopt(M_TOP_PAD, 64 << 20); mallopt(M_TRIM_THRESHOLD, 512 << 20); }
    if (std::strchr(v, 'm')) mallopt(M_MMAP_THRESHOLD, 32 << 20);
    if (std::strchr(v, 'a')) mallopt(M_ARENA_MAX, 1);
  }
  const int code = ledgrove::worker::worker_main(argc, argv);
  // The output was written and flushed by the mode. Session threads may still be running (the
  // reader blocked on input, an abandoned engine run): leave without waiting for them or
  // running destructors under their feet.
  ::_exit(code);
}
