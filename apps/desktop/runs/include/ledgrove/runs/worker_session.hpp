#pragma once
// The desktop side of one worker session: the worker program started as a child over two pipes,
// the run's manifest and entries sent as request frames, the replies read on a reader thread and
// checked as they arrive, a session deadline, the run's stop flag turned into one "cancel", and
// the child terminated and reaped at the end. A session ends with exactly one WorkerOutcome.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/platform/child_process.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"

namespace ledgrove::runs {

enum class WorkerFailure : std::uint8_t {
  StartFailed = 0,        // the worker cannot be located or started, or a session thread cannot
  DeliveryFailed = 1,     // a request line cannot be written or handed to the writer
  ProtocolViolation = 2,  // bad session input, a request over budget, a reply or result outside its rules
  OutputEnded = 3,        // the output ended before "completed" or a cancel acknowledgement
  WorkerExitFailed = 4,   // the exit cannot be observed, or it was not 0
  TimedOut = 5,           // the session deadline passed
  Cancelled = 6,          // stopped while executing, or the worker acknowledged a cancel
  ResultTooLarge = 7,     // the result pages went beyond their byte limit
};

[[nodiscard]] std::string_view to_text(WorkerFailure failure) noexcept;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct WorkerSessionLimits {
  std::chrono::nanoseconds session_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds exit_grace = std::chrono::seconds(10);
};

// A worker that was not confirmed gone within the exit grace, with the failure the run is to end
// with once it is.
struct HeldWorker {
  WorkerFailure failure = WorkerFailure::StartFailed;
  std::shared_ptr<platform::Child> child;
};

// completed (the checked result with the commitment it was checked by; the worker exited with 0),
// failed (the worker is gone), or failed with the worker held.
using WorkerOutcome = std::variant<worker::CommittedResult, WorkerFailure, HeldWorker>;

// Starts the worker program. The real one spawns a process; tests hand in scripted children.
class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(
      const platform::ChildCommand& command) = 0;
};

class ProcessLauncher final : public WorkerLauncher {
 public:
  [[nodiscard]] std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(
      const platform::ChildCommand& command) override;
};

// Starts one detached thread with the given stack size; false when the system refuses. Tests
// hand in one that refuses, to prove what every caller does then.
using ThreadStarter = std::function<bool(std::size_t stack_bytes, std::function<void()> body)>;
[[nodiscard]] bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body);

// A thread that its owner joins before the owner goes: one that holds the run coordinator and its
// store must never be the one to let them go, nor outlive the test or program that made them.
// Destroying a handle joins its thread; a thread joining its own handle detaches it instead.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  ~JoinableThread();
  void join() noexcept;
  // True once the body has returned (the join is then immediate).
  [[nodiscard]] bool finished() const noexcept;

 private:
  friend std::optional<JoinableThread> start_joinable_thread(std::size_t, std::function<void()>);
  pthread_t handle_{};
  bool joinable_ = false;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Starts a joinable thread with the given stack size; none when the system refuses. Tests hand
// in one that refuses, as for ThreadStarter.
using JoinableStarter =
    std::function<std::optional<JoinableThread>(std::size_t stack_bytes, std::function<void()> body)>;
[[nodiscard]] std::optional<JoinableThread> start_joinable_thread(std::size_t stack_bytes,
                                                                  std::function<void()> body);

inline constexpr std::size_t kRunThreadStackBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kSessionThreadStackBytes = 256 * 1024;
inline constexpr std::string_view kWorkerProgramName = "ledgrove-worker";

// "ledgrove-worker" in the folder of this program's executable (/proc/self/exe), or none.
[[nodiscard]] std::optional<std::filesystem::path> worker_program_beside_self();

// SIGPIPE ignored process-wide, so a write to a worker that has gone fails instead of ending the
// program. Idempotent.
void ignore_sigpipe() noexcept;

// 24 bytes of the system's random generator as 48 lowercase hexadecimal digits, or none.
[[nodiscard]] std::optional<std::string> draw_session_nonce();

// Every counted request line of a session, in order: "start", the "entries" frames (at most 200
// entries each, cut short where a line would pass 65,536 bytes), "execute". ProtocolViolation when
// a line does not fit or the lines pass 256 frames or 4,194,304 bytes.
[[nodiscard]] std::expected<std::vector<std::string>, WorkerFailure> build_request_queue(
    std::string_view nonce, const contracts::RunManifest& manifest, std::span<const contracts::Entry> entries);

// Whether a session of these inputs fits the worker's request limits (any nonce has 48 digits,
// so one stands for all). The import session refuses a run that does not, with RUN_INPUT_LIMIT.
[[nodiscard]] bool fits_worker_session(const contracts::RunManifest& manifest,
                                       std::span<const contracts::Entry> entries);

enum class WorkerExit : std::uint8_t { Exited, WaitFailed, TimedOut };

// Confirms the child gone at once when it has exited; otherwise terminates it and polls its exit
// every 10 ms for at most `grace`.
[[nodiscard]] WorkerExit wait_worker_exit(platform::Child& child, std::chrono::nanoseconds grace);

// What becomes of a worker whose handles are about to go while it may still run: it is killed
// and its exit awaited (bounded by `grace`), so it does not keep the execution fence.
void dispose_worker(platform::Child& child, std::chrono::nanoseconds grace = std::chrono::seconds(10)) noexcept;

struct WorkerSessionInput {
  std::filesystem::path program;
  const contracts::RunManifest* manifest = nullptr;
  std::span<const contracts::Entry> entries;
  StopFlag stop;
  WorkerSessionLimits limits;
  std::filesystem::path fence;
};

// One session; see the header comment. `threads` starts the reader and writer threads.
[[nodiscard]] WorkerOutcome run_worker_session(WorkerLauncher& launcher, const WorkerSessionInput& input,
                                               const ThreadStarter& threads = start_detached_thread);

}  // namespace ledgrove::runs
