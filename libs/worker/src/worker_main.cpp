#include "ledgrove/worker/worker_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "probe.hpp"
#include "worker_entry.hpp"

namespace ledgrove::worker {
namespace {

// A process started with a standard stream closed would hand that descriptor number to the next
// file it opens: the execution fence would become its input or its output, and the session would
// read its frames from the fence file or write them into it. Each closed one of the three is
// given /dev/null opened for reading only, before anything else is opened: a closed input then
// reads end-of-input at once, and a write to a closed output or error fails (EBADF), which the
// session takes as it takes a reader that has gone. False when a closed one cannot be given its stand-in.
bool hold_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd;
    do {
      null_fd = ::open("/dev/null", O_RDONLY);
    } while (null_fd < 0 && errno == EINTR);
    if (null_fd < 0) return false;
    // The lowest free number, so this one: the ones below it are open.
    if (null_fd != fd) {
      (void)::close(null_fd);
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<platform::LockFile, SessionCode> open_execution_fence(const std::filesystem::path& path) {
  auto fence = platform::acquire_lock_file(path);
  if (!fence) return std::unexpected(SessionCode::FenceBusy);
  return std::move(*fence);
}

int run_worker(std::span<const std::string_view> args, std::shared_ptr<InputStream> input, OutputStream& output,
               const SessionOptions& options) noexcept {
  try {
    if (args.empty()) return run_sum_probe(*input, output) ? kExitSuccess : kExitFailure;
    if (args.size() != 3 || args[0] != "--c5" || args[1] != "--execution-fence") return kExitFailure;

    // Held from before the first byte of input is read until the session has returned.
    auto fence = open_execution_fence(std::filesystem::path(std::string(args[2])));
    if (!fence) return kExitFailure;
    const SessionStatus session = run_frame_session(std::move(input), output, options);
    fence->release();
    return session ? kExitSuccess : kExitFailure;
  } catch (...) {
    // A thread that could not be started, or memory exhausted outside the engine: an internal
    // error, which ends the program without a final frame.
    return kExitFailure;
  }
}

int worker_main(int argc, const char* const* argv) noexcept {
  try {
    if (!hold_standard_streams()) return kExitFailure;
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    FdOutputStream output(STDOUT_FILENO);
    return run_worker(args, std::make_shared<FdInputStream>(STDIN_FILENO), output);
  } catch (...) {
    return kExitFailure;
  }
}

}  // namespace ledgrove::worker
