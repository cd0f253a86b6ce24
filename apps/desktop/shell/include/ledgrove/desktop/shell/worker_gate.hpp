#pragma once
// A gate in front of the run's worker, for the end-to-end tests that drive the real program: a
// flow holds a run live, "running" in the store and in the live-run table, for as long as its
// checks take, and lets the worker start when they are done. Only builds with WebDriver
// automation compiled in have it, and only when LEDGROVE_TEST_WORKER_GATE names the gate.
//
// The gate is a FIFO at that path. Each launch opens it for reading: with nothing there the
// launch goes on at once; with the FIFO there it waits until a writer has opened it (which tells
// the flow that the run has come to its worker's start) and then closed it again. The wait comes
// before the worker session's clock starts, so a run held at the gate is never timed out by it.

#include <filesystem>
#include <memory>
#include <string_view>

#include "ledgrove/runs/worker_session.hpp"

namespace ledgrove::desktop::shell {

inline constexpr std::string_view kWorkerGateVariable = "LEDGROVE_TEST_WORKER_GATE";

class GatedWorkerLauncher final : public runs::WorkerLauncher {
 public:
  GatedWorkerLauncher(std::filesystem::path gate, std::shared_ptr<runs::WorkerLauncher> launcher);

  [[nodiscard]] std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(
      const platform::ChildCommand& command) override;

 private:
  std::filesystem::path gate_;
  std::shared_ptr<runs::WorkerLauncher> launcher_;
};

// Waits at the gate as a launch does: returns at once unless a FIFO is at `gate`, else once a
// writer has opened it and closed it again.
void pass_worker_gate(const std::filesystem::path& gate);

// The gated launcher of real processes when the environment names a gate, else none.
[[nodiscard]] std::shared_ptr<runs::WorkerLauncher> gated_worker_launcher_from_environment();

}  // namespace ledgrove::desktop::shell
