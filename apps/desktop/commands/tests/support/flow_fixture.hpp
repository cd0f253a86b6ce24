#pragma once
// The headless command harness: a signed-in DesktopState, a real workspace in a temporary
// folder, the run coordinator driving the real worker, and the registered command functions
// behind a real Dispatcher, called as the page calls them (name, JSON arguments, window).
//
// Other areas add their commands to `registry` (and their states to `states`) before calling;
// every command the harness registers itself is registered by the constructor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ledgrove/desktop/commands/review.hpp"
#include "ledgrove/desktop/commands/runs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands::testing {

inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";
// The window every fixture file's lines fall in.
inline constexpr std::string_view kWindowFrom = "2024-03-01";
inline constexpr std::string_view kWindowTo = "2024-03-31";

// What the run coordinator needs of the session and the control service, over a DesktopState:
// the state's session and local-read identity; a control service that acknowledges every event
// (counted) unless told it is down.
class StateRunServices final : public runs::RunServices {
 public:
  StateRunServices(std::shared_ptr<DesktopState> state, std::shared_ptr<vault::Vault> store)
      : state_(std::move(state)), store_(std::move(store)) {}
  std::expected<runs::SessionView, std::string> current_session() override;
  std::expected<std::string, std::string> local_read_root() override;
  std::expected<std::shared_ptr<const runs::ServiceClient>, std::string> control_client() override;
  bool post_run_event(const runs::ServiceClient& client, const runs::RunContext& context) override;
  void release_run_inputs(std::string_view run_id) override;

  std::atomic<bool> service_down{false};
  std::atomic<int> posted{0};

 private:
  std::shared_ptr<DesktopState> state_;
  std::shared_ptr<vault::Vault> store_;
};

struct FlowOptions {
  bool signed_in = true;
  std::string root = std::string(kRoot);
};

class FlowWorld {
 public:
  explicit FlowWorld(FlowOptions options = {});
  ~FlowWorld();
  FlowWorld(const FlowWorld&) = delete;
  FlowWorld& operator=(const FlowWorld&) = delete;

  // One call through the dispatcher; a task command runs on the calling thread, so its answer is
  // there when this returns. Fails the test when the name is unknown or no single answer came.
  [[nodiscard]] shell::CommandAnswer invoke(std::string_view name, const json::Value& args,
                                            const shell::CallingWindow& window = main_window());
  // The same with the arguments as JSON text.
  [[nodiscard]] shell::CommandAnswer call(std::string_view name, std::string_view args,
                                          const shell::CallingWindow& window = main_window());

  // Writes the file into the pick folder and registers it as a picked input: its handle.
  [[nodiscard]] std::string add_file(std::string_view name, std::string_view bytes);
  [[nodiscard]] std::filesystem::path file_path(std::string_view name) const { return picks / std::string(name); }
  // Runs raw statements on a connection of its own to the workspace, as another program would.
  void tamper(std::string_view sql);

  // Polls get_run_status every 10 ms while the run is "running" or "finalizationPending", for at
  // most `limit`; the last answer.
  [[nodiscard]] shell::CommandAnswer wait_for_run_end(std::string_view run_id,
                                                      std::chrono::seconds limit = std::chrono::seconds(240));

  TempDir dir;
  std::filesystem::path picks;
  std::shared_ptr<vault::Vault> store;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<StateRunServices> services;
  std::shared_ptr<runs::RunCoordinator> coordinator;
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<PreparerSlot> preparers;
  std::shared_ptr<results::ReviewCache> reviews;
  std::shared_ptr<shell::CommandRegistry> registry;
  std::shared_ptr<shell::ManagedStates> states;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

// Signs the state in for `root` until an hour from now; its local-read identity comes with it.
void sign_in(DesktopState& state, std::string_view root = kRoot, std::string_view user = "user-1");

// ERP and bank CSV files ("data;valor;documento;historico", ";") of `pairs` lines each: pair i
// shares the reference "NF-<i>", and each bank line is 1,00 short of its ERP line, so that every
// pair is one erp-bank suggestion. Every ERP line's description is `description`.
[[nodiscard]] std::string erp_csv(std::size_t pairs, std::string_view description = "Venda Cartão");
[[nodiscard]] std::string bank_csv(std::size_t pairs, std::size_t reference_padding = 0);
// The mapping request of such a file, as the page sends it.
[[nodiscard]] json::Value csv_mapping(std::string_view handle, std::string_view role, std::string_view source_id);

[[nodiscard]] json::Value parse(std::string_view text);

// Picks an ERP and a bank file of `pairs` pairs, then preflights, prepares, starts and waits for
// the run through the commands: the completed run's id. Fails the test (and answers "") at the
// first step that does not answer as it should.
[[nodiscard]] std::string complete_run(FlowWorld& world, std::size_t pairs,
                                       std::string_view description = "Venda Cartão");

// {"mappings":[erp, bank],"windowFrom":...,"windowTo":...} for two picked files.
[[nodiscard]] json::Value prepare_args(std::string_view erp_handle, std::string_view bank_handle);

}  // namespace ledgrove::desktop::commands::testing
