#pragma once
// What the export and selection tests share: a desktop state over scripted secret files that
// can be signed in, a real workspace with a run coordinator over it holding completed runs, and
// a dispatcher that runs every task inline over the export and selection commands.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/desktop/commands/selection.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands::testing {

inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";

// A signed-out state whose secret files are scripted (nothing reaches the disk).
[[nodiscard]] std::shared_ptr<DesktopState> new_state();
// Signs in a session of kRoot valid for an hour; its local-read identity comes with it.
void sign_in(DesktopState& state);

// A workspace in a fresh temporary folder, opened with a test key, and a coordinator over it.
class ExportWorkspace {
 public:
  ExportWorkspace();
  ExportWorkspace(const ExportWorkspace&) = delete;
  ExportWorkspace& operator=(const ExportWorkspace&) = delete;
  ~ExportWorkspace();

  [[nodiscard]] vault::Vault& store() { return *store_; }
  [[nodiscard]] const std::shared_ptr<runs::RunCoordinator>& coordinator() const { return coordinator_; }

  // Commits the run as prepared and then completed with the engine's fresh result: `pairs` erp
  // and bank entries sharing a reference, half of them one cent apart.
  void seed_completed_run(std::string_view run_id, std::size_t pairs);
  // Commits the run as prepared only: it has no result.
  void seed_prepared_run(std::string_view run_id, std::size_t pairs);

 private:
  TempDir folder_;
  std::shared_ptr<vault::Vault> store_;
  std::shared_ptr<runs::RunCoordinator> coordinator_;
};

// The export and selection commands behind a dispatcher whose tasks run inline.
class CommandBench {
 public:
  // `files` none: the system's calls; `writers` none: folder_writers().
  CommandBench(std::shared_ptr<DesktopState> state, std::shared_ptr<runs::RunCoordinator> coordinator,
               std::shared_ptr<ExportFileOps> files = nullptr, std::shared_ptr<FolderWriters> writers = nullptr);

  // The backup commands as well, on the same pool, writers and dialogs (no key tracked).
  void add_backup_commands();

  [[nodiscard]] shell::CommandAnswer call(std::string_view name, std::string_view args_json,
                                          shell::CallingWindow window = main_window());

  [[nodiscard]] ScriptedDialogs& dialogs() { return *dialogs_; }
  [[nodiscard]] BlockingPool& pool() { return *pool_; }

 private:
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<shell::ManagedStates> states_ = std::make_shared<shell::ManagedStates>();
  std::shared_ptr<shell::CommandRegistry> registry_ = std::make_shared<shell::CommandRegistry>();
  std::shared_ptr<FolderWriters> writers_;
  std::optional<shell::Dispatcher> dispatcher_;
};

// The names in a folder, sorted.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& folder);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ledgrove::desktop::commands::testing
