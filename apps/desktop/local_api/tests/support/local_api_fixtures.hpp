#pragma once
// What the local API's tests share: a raw TCP client on 127.0.0.1, a backend that answers from
// scripted values and records its calls, and a running server with one issued token.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/local_api/server.hpp"

namespace ledgrove::desktop::local_api::testing {

// One raw exchange: connects, sends `bytes`, optionally shuts down its sending side, and reads
// until the server closes (or `timeout`). `connected` false when the connection was refused.
struct Exchange {
  bool connected = false;
  std::string received;
  std::chrono::milliseconds elapsed{0};
};
[[nodiscard]] Exchange exchange(std::uint16_t port, std::string_view bytes, bool close_sending = false,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A parsed answer.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  [[nodiscard]] std::string code() const;  // the "code" member of an error body
};
[[nodiscard]] std::optional<Answer> parse_answer(std::string_view received);

// "GET <target> HTTP/1.1" with the right Host, the bearer token and `extra` header lines.
[[nodiscard]] std::string get_request(std::uint16_t port, std::string_view target, std::string_view token,
                                      std::string_view extra = "");
[[nodiscard]] std::string post_request(std::uint16_t port, std::string_view target, std::string_view token,
                                       std::string_view body, std::string_view extra = "");

class FakeBackend : public LocalApiBackend {
 public:
  BackendResult<wire::PreflightReport> preflight(const ApiCaller& caller,
                                                 std::vector<wire::SourceMappingRequest> mappings) override;
  BackendResult<PreparedRun> prepare_run(std::string root, std::vector<wire::SourceMappingRequest> mappings,
                                         std::string idempotency_key, std::string window_from,
                                         std::string window_to) override;
  BackendResult<RunState> run_state(const ApiCaller& caller, std::string_view run_id) override;
  BackendResult<RunState> start_run(const ApiCaller& caller, std::string_view run_id) override;
  BackendResult<RunState> cancel_run(const ApiCaller& caller, std::string_view run_id) override;
  BackendResult<json::Value> result_page(const ApiCaller& caller, std::string_view run_id,
                                         const std::optional<std::string>& cursor, std::size_t page_size) override;
  BackendResult<ExportRenderer> read_export(const ApiCaller& caller, std::string_view run_id,
                                            wire::ExportFormatRequest format) override;

  // Scripted answers (set before the server serves).
  BackendResult<wire::PreflightReport> preflight_answer = wire::PreflightReport{};
  BackendResult<PreparedRun> prepare_answer = PreparedRun{.run_id = "run-1", .entry_count = 3, .window_from = "2025-01-01", .window_to = "2025-01-31", .replay = false};
  BackendResult<RunState> state_answer = RunState::Prepared;
  BackendResult<RunState> start_answer = RunState::Running;
  BackendResult<RunState> cancel_answer = RunState::Cancelled;
  std::size_t result_rows = 250;  // the run's result has this many rows
  std::optional<std::string> result_error;
  std::optional<std::string> export_error;
  std::string export_bytes = "a;b\n1;2\n";
  bool export_over_cap = false;    // the renderer refuses after creating nothing
  bool export_fails_midway = false;  // the renderer writes half, then fails
  bool throw_in_jobs = false;

  // What was called, in order ("preflight", "prepare:<key>", "state:<id>", "start:<id>", ...).
  [[nodiscard]] std::vector<std::string> calls() const;
  // The last page request: {cursor or "<none>", page size}.
  std::pair<std::string, std::size_t> last_page{};

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A server over a fresh registry with one token of `scopes` for the root "ABCD1234".
struct RunningServer {
  explicit RunningServer(std::vector<LocalApiScope> scopes = {LocalApiScope::RunsWrite, LocalApiScope::ResultsRead,
                                                              LocalApiScope::ExportsWrite},
                         ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::shared_ptr<ApiTokenRegistry> registry = std::make_shared<ApiTokenRegistry>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<ExportDestinations> destinations = std::make_shared<ExportDestinations>(LockRank::Alone);
  std::string token;
  std::string token_id;
  std::optional<LocalApiRuntime> runtime;
  [[nodiscard]] std::uint16_t port() const { return runtime->port(); }
};

// An export renderer held in the middle of its write, as one into a folder whose writes stall:
// it writes the first half of `bytes`, says so, and writes the rest only once the test lets it go.
class HeldWrite {
 public:
  explicit HeldWrite(std::string bytes) : bytes_(std::move(bytes)) {}
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  [[nodiscard]] ExportRenderer renderer();
  void wait_reached();
  void release();

 private:
  std::string bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// Runs `step` beside the held write; answers whether it came back while the write was still held.
// A step that waits for the write would never come back: after a long guard the write is let go,
// so that the test fails instead of hanging.
[[nodiscard]] bool returns_while_held(HeldWrite& held, const std::function<void()>& step);

// Open file descriptors of this process (/proc/self/fd).
[[nodiscard]] std::size_t open_descriptor_count();

}  // namespace ledgrove::desktop::local_api::testing
