#pragma once
// Scripted workers, scripted services and real encrypted workspaces for the coordinator tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/runs/services.hpp"
#include "ledgrove/runs/worker_session.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::runs::testing {

inline constexpr std::string_view kRoot = "12ABC345";

// --- records --------------------------------------------------------------------------------

[[nodiscard]] contracts::RunManifest manifest(std::string_view run_id);
[[nodiscard]] contracts::Entry entry(std::string id, contracts::SourceRole role, std::string cents,
                                     std::optional<std::string> reference, std::uint32_t row);
// An ERP and a bank line matching by reference, and an ERP line left pending.
[[nodiscard]] std::vector<contracts::Entry> small_entries();
// `count` ERP entries with references of `reference_bytes` bytes (none for 0).
[[nodiscard]] std::vector<contracts::Entry> many_entries(std::size_t count, std::size_t reference_bytes = 0);
[[nodiscard]] vault::RunSnapshot prepared_snapshot(std::string_view run_id, std::vector<contracts::Entry> entries);
// The result the engine gives for small_entries().
[[nodiscard]] contracts::ReconciliationResult small_result(std::string_view run_id);

// A fresh workspace in a temporary folder, removed at the end.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  [[nodiscard]] const std::shared_ptr<vault::Vault>& vault() const { return vault_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // Stores a prepared run (fails the test otherwise).
  void prepare(std::string_view run_id, std::vector<contracts::Entry> entries = small_entries());

 private:
  std::filesystem::path folder_;
  std::shared_ptr<vault::Vault> vault_;
};

// "run-" and 24 characters of [A-Za-z0-9-] made from `n`.
[[nodiscard]] std::string run_id(int n);

// --- a scripted worker ------------------------------------------------------------------------

// What a scripted worker does. Reply texts are built for the session's nonce.
struct WorkerScript {
  using Lines = std::function<std::vector<std::string>(std::string_view nonce)>;
  Lines on_execute;          // played when "execute" arrives
  Lines on_cancel;           // played when "cancel" arrives
  bool end_after_execute = true;
  std::optional<int> exit_after_execute = 0;  // none: keeps running
  bool end_after_cancel = true;
  std::optional<int> exit_after_cancel = 0;
  bool ignore_terminate = false;
  bool fail_writes = false;
};

class ScriptedChild final : public platform::Child {
 public:
  explicit ScriptedChild(WorkerScript script) : script_(std::move(script)) {}
  std::expected<void, std::error_code> write_input(std::string_view bytes) override;
  void close_input() noexcept override;
  std::expected<std::size_t, std::error_code> read_output(std::span<char> buffer) override;
  std::expected<bool, std::error_code> wait_output(platform::ChildClock::time_point deadline) override;
  void close_output() noexcept override;
  std::expected<std::optional<platform::ChildExit>, std::error_code> try_wait() override;
  std::expected<std::optional<platform::ChildExit>, std::error_code> wait_until(
      platform::ChildClock::time_point deadline) override;
  std::expected<void, std::error_code> terminate() override;

  void emit(std::string_view text);
  void end_output();
  void exit_with(int code);  // ends the output too
  [[nodiscard]] std::vector<std::string> lines();
  [[nodiscard]] std::string nonce();
  [[nodiscard]] int terminations();
  [[nodiscard]] bool gone();

 private:
  void play(const WorkerScript::Lines& lines, bool end, std::optional<int> exit);
  WorkerScript script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string input_;
  std::vector<std::string> lines_;
  std::string output_;
  bool output_ended_ = false;
  std::optional<platform::ChildExit> exit_;
  std::string nonce_;
  int terminations_ = 0;
};

// Hands out scripted children and keeps them for the test to look at.
class ScriptedLauncher final : public WorkerLauncher {
 public:
  explicit ScriptedLauncher(WorkerScript script) : script_(std::move(script)) {}
  std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(const platform::ChildCommand& command) override;
  [[nodiscard]] std::shared_ptr<ScriptedChild> last();
  [[nodiscard]] int launches();
  // The next launches play these scripts, in order, before the launcher's own.
  void push_script(WorkerScript script);
  std::optional<platform::ChildCommand> last_command;
  bool refuse = false;

 private:
  WorkerScript script_;
  std::deque<WorkerScript> queued_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedChild>> children_;
};

// The replies of a worker that completes with `result`: started, executing, one page per item,
// completed.
[[nodiscard]] std::vector<std::string> completed_replies(std::string_view nonce,
                                                         const contracts::ReconciliationResult& result);
[[nodiscard]] std::string started_line(std::string_view nonce);
[[nodiscard]] std::string executing_line(std::string_view nonce);
[[nodiscard]] std::string failed_line(std::string_view nonce, std::string_view code);

// --- scripted services ------------------------------------------------------------------------

// A signed-in session (or none), a local-read root, and a control service that acknowledges
// each posted event in the store unless it is down.
class FakeServices final : public RunServices {
 public:
  explicit FakeServices(std::shared_ptr<vault::Vault> vault) : vault_(std::move(vault)) {}
  std::expected<SessionView, std::string> current_session() override;
  std::expected<std::string, std::string> local_read_root() override;
  std::expected<std::shared_ptr<const ServiceClient>, std::string> control_client() override;
  bool post_run_event(const ServiceClient& client, const RunContext& context) override;
  void release_run_inputs(std::string_view run_id) override;

  void sign_in(std::string identity, std::string root = std::string(kRoot));
  void sign_out();
  // The local-read identity's root; none answers "LOCAL_READ_IDENTITY_REQUIRED" (after a sign-out).
  void set_local_read_root(std::optional<std::string> root);
  void set_service_down(bool down);
  // Runs `step` on the reading thread at each read of the session, before the read.
  void on_session_read(std::function<void()> step);
  // Runs `step` on the posting thread at each post, before anything is sent or recorded (the
  // wait for the service, say).
  void on_post(std::function<void()> step);
  // Runs `step` with the run id at each release of a run's inputs, after it is recorded (the
  // desktop state's own release, say).
  void on_release(std::function<void(std::string_view run_id)> step);
  struct Post {
    std::string run_id;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    friend bool operator==(const Post&, const Post&) = default;
  };
  [[nodiscard]] std::vector<Post> posts();
  [[nodiscard]] std::vector<std::string> released();

 private:
  std::shared_ptr<vault::Vault> vault_;
  std::mutex mutex_;
  std::optional<SessionView> session_ = SessionView{std::string(kRoot), "user-1"};
  bool service_down_ = false;
  std::optional<std::string> local_read_root_ = std::string(kRoot);
  std::vector<Post> posts_;
  std::vector<std::string> released_;
  std::shared_ptr<const std::function<void()>> session_step_;
  std::shared_ptr<const std::function<void()>> post_step_;
  std::shared_ptr<const std::function<void(std::string_view)>> release_step_;
};

// Polls every 10 ms until `done` or 20 s pass.
[[nodiscard]] bool eventually(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace ledgrove::runs::testing
