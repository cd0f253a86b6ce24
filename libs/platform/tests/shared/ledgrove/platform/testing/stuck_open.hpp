#pragma once
// A bound on work that might hang in open(2) on a FIFO, so that such a test fails instead of
// blocking the whole run.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace ledgrove::platform::testing {

// Runs `work` on a thread of its own and tells whether it ended within `bound`. When it has not,
// each FIFO of `fifos` is opened for writing and closed again, over and over, until the work ends:
// an open for reading that one of them holds then returns (and reads its end), so the work ends
// and the thread is joined. The bound only guards against the hang; the work is expected to end
// long before it.
inline bool ends_within(std::chrono::seconds bound, const std::vector<std::filesystem::path>& fifos,
                        const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = ended.wait_for(bound) == std::future_status::ready;
  while (ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

}  // namespace ledgrove::platform::testing
