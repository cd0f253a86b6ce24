#pragma once
// The worker program's entry: command line, execution fence and exit code.
//
//   (no argument)                          the "sum" probe
//   --c5 --execution-fence <path>          one framed session while holding the fence at <path>
//   anything else                          refused
//
// Exit code 0 when the mode wrote its final output, 1 otherwise. The entry itself never writes
// to standard output or standard error.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/worker/codes.hpp"
#include "ledgrove/worker/session.hpp"
#include "ledgrove/worker/streams.hpp"

namespace ledgrove::worker {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// Opens (creating when missing, never truncating) and exclusively locks the fence file, so no
// second worker can hold the same file while this one runs. FenceBusy for every failure: held
// elsewhere, missing folder, access refused. The file's content is never touched.
[[nodiscard]] std::expected<platform::LockFile, SessionCode> open_execution_fence(const std::filesystem::path& path);

// The entry over given arguments (the program name left out) and streams; a session reads
// `input` on a reader thread of its own, which may outlive the call.
[[nodiscard]] int run_worker(std::span<const std::string_view> args, std::shared_ptr<InputStream> input,
                             OutputStream& output, const SessionOptions& options = {}) noexcept;

// The program's entry over its command line and its standard input and output.
[[nodiscard]] int worker_main(int argc, const char* const* argv) noexcept;

}  // namespace ledgrove::worker
