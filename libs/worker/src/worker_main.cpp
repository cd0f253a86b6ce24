#include "ledgrove/worker/worker_main.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "probe.hpp"
#include "worker_entry.hpp"

namespace ledgrove::worker {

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
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    FdOutputStream output(STDOUT_FILENO);
    return run_worker(args, std::make_shared<FdInputStream>(STDIN_FILENO), output);
  } catch (...) {
    return kExitFailure;
  }
}

}  // namespace ledgrove::worker
