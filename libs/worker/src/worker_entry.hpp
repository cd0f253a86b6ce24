#pragma once
// The entry's parts below worker_main: the fence, and the entry over given arguments and streams.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/worker/protocol/codes.hpp"
#include "ledgrove/worker/protocol/streams.hpp"
#include "ledgrove/worker/worker_main.hpp"
#include "session.hpp"

namespace ledgrove::worker {

// Opens (creating when missing, never truncating) and exclusively locks the fence file, so no
// second worker can hold the same file while this one runs. FenceBusy for every failure: held
// elsewhere, missing folder, access refused. The file's content is never touched.
[[nodiscard]] std::expected<platform::LockFile, SessionCode> open_execution_fence(const std::filesystem::path& path);

// The entry over given arguments (the program name left out) and streams; a session reads
// `input` on a reader thread of its own, which may outlive the call.
[[nodiscard]] int run_worker(std::span<const std::string_view> args, std::shared_ptr<InputStream> input,
                             OutputStream& output, const SessionOptions& options = {}) noexcept;

}  // namespace ledgrove::worker
