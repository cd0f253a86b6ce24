// ledgrove-worker: started by the desktop program once per run and once per probe.

#include <unistd.h>

#include <csignal>

#include "ledgrove/worker/worker_main.hpp"

int main(int argc, char** argv) {
  // A reader that closed its end turns the next write into a write failure (exit code 1)
  // instead of killing the process with a signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  const int code = ledgrove::worker::worker_main(argc, argv);
  // The output was written and flushed by the mode. Session threads may still be running (the
  // reader blocked on input, an abandoned engine run): leave without waiting for them or
  // running destructors under their feet.
  ::_exit(code);
}
