#pragma once
// sum_in_worker: the native self-check the page can run. It proves that the store's cipher works
// on this computer (the cipher self-test in a throwaway folder) and that the worker program
// starts and answers: one worker in its one-shot probe mode (started with no arguments) adds the
// two integers after holding its answer for 500 ms.
//
// The exchange: the request, compact and in key order, e.g.
//   {"command":"sum","hold_ms":500,"left":9000,"right":1000,"version":1}
// written whole to the worker's input, which is then closed; the worker must exit within 2 s of
// that, with status 0, and only then is its output read, at most 1025 bytes (the 1025th means the
// reply is too large). Every failure after the start kills and reaps the worker before the answer,
// so no worker outlives the command.
//
// Only the program's own main window may run it: the check guards against any page starting
// processes and disk-writing self-tests at will.
//
// What the shell must create and manage for this command: nothing among the managed states; the
// deps carry the shared BlockingPool and the worker's path, the program's own folder followed by
// "ledgrove-worker" (runs::worker_program_beside_self(); none when the program's own path cannot
// be read).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "ledgrove/vault/probe.hpp"

namespace ledgrove::desktop::commands {

inline constexpr std::string_view kWorkerPathUnavailable = "WORKER_PATH_UNAVAILABLE";
inline constexpr std::string_view kFoundationTaskFailed = "FOUNDATION_TASK_FAILED";
inline constexpr std::string_view kVaultProbeFailed = "VAULT_PROBE_FAILED";
inline constexpr std::string_view kWorkerRequestFailed = "WORKER_REQUEST_FAILED";
inline constexpr std::string_view kWorkerStartFailed = "WORKER_START_FAILED";
inline constexpr std::string_view kWorkerPipeFailed = "WORKER_PIPE_FAILED";
inline constexpr std::string_view kWorkerWaitFailed = "WORKER_WAIT_FAILED";
inline constexpr std::string_view kWorkerTimeout = "WORKER_TIMEOUT";
inline constexpr std::string_view kWorkerRejectedRequest = "WORKER_REJECTED_REQUEST";

inline constexpr std::uint64_t kProbeHoldMs = 500;
inline constexpr std::chrono::milliseconds kProbeDeadline{2000};
inline constexpr std::chrono::milliseconds kProbePollInterval{10};

using CipherSelfTest = std::function<std::expected<vault::VaultProbeReport, vault::ProbeFailure>()>;

struct ProbeCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  std::optional<std::filesystem::path> worker;     // none: WORKER_PATH_UNAVAILABLE
  std::shared_ptr<runs::WorkerLauncher> launcher;  // none: real processes
  CipherSelfTest self_test;                        // none: the store's self-test under the user's protection
};

// The request's exact bytes for the two integers.
[[nodiscard]] std::string probe_request(std::int64_t left, std::int64_t right);

// True when the report proves a working cipher: a cipher version, "synthetic-only" read back, the
// wrong key and no key both refused, and the plaintext nowhere in the raw files.
[[nodiscard]] bool proves_cipher(const vault::VaultProbeReport& report);

// Starts the worker, exchanges the request and reply, and answers the sum or a worker code.
[[nodiscard]] std::expected<std::int64_t, std::string> run_worker_probe(runs::WorkerLauncher& launcher,
                                                                       const std::filesystem::path& worker,
                                                                       std::int64_t left, std::int64_t right);

// Adds sum_in_worker.
void register_probe_commands(shell::CommandRegistry& registry, ProbeCommandDeps deps);

}  // namespace ledgrove::desktop::commands
