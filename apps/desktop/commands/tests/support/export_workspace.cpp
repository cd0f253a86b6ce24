/*
 * Builds what the export and selection tests run on: a desktop state, a real vault with seeded
 * runs, and a bench that dispatches commands inline. Snapshots are made in memory, committed to
 * the vault, and reached by commands through the coordinator, which holds the same vault as the
 * workspace. The session, the runs and their entries all use kRoot, so a signed-in test and its
 * seeded data agree on the root. Helpers that use ASSERT return early on failure but do not stop
 * the test that called them.
 */
#include "support/export_workspace.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::desktop::commands::testing {
namespace {

// The coordinator is only a holder of the store here: nobody signs in through it.
class NoServices final : public runs::RunServices {
 public:
  // The session that tests sign in lives in DesktopState; through the coordinator each lookup
  // answers an error code, so no service client is ever handed out.
  std::expected<runs::SessionView, std::string> current_session() override {
    return std::unexpected(std::string("SESSION_REQUIRED"));
  }
  std::expected<std::string, std::string> local_read_root() override {
    return std::unexpected(std::string("LOCAL_READ_IDENTITY_REQUIRED"));
  }
  std::expected<std::shared_ptr<const runs::ServiceClient>, std::string> control_client() override {
    return std::unexpected(std::string("SESSION_REQUIRED"));
  }
  bool post_run_event(const runs::ServiceClient&, const runs::RunContext&) override { return false; }
  void release_run_inputs(std::string_view) override {}
};

// The origin repeats the source id and "-file" name that prepared_run puts in the manifest, so the
// two must change together. Account, date and description are fixed, which leaves id, role,
// amount, reference and row to tell entries apart.
contracts::Entry entry_of(std::string id, contracts::SourceRole role, std::string cents, std::string reference,
                          std::uint32_t row) {
  const std::string source(contracts::spelling(role));
  contracts::Entry e;
  e.id = std::move(id);
  e.role = role;
  e.root = std::string(kRoot);
  e.establishment = std::string(kEstablishment);
  e.account_id = "acc-1";
  e.date = "2026-08-03";
  e.cents = std::move(cents);
  e.reference = std::move(reference);
  e.description = "Venda cartão";
  e.origin = contracts::Ref{source, source + "-file", std::nullopt, row};
  return e;
}

// With two pairs the entries are e0000 (1000, row 2), b0000 (1000, row 3), e0001 (1000, row 4) and
// b0001 (999, row 5); each pair shares a reference, NF-0000 and then NF-0001.
vault::RunSnapshot prepared_run(std::string_view run_id, std::size_t pairs) {
  vault::RunSnapshot snapshot;
  auto& manifest = snapshot.manifest;
  manifest.version = 1;
  manifest.run_id = std::string(run_id);
  manifest.root = std::string(kRoot);
  for (auto role : {contracts::SourceRole::Bank, contracts::SourceRole::Erp}) {
    const std::string source(contracts::spelling(role));
    manifest.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
    vault::SnapshotSource s;
    s.source_id = source;
    s.role = role;
    s.root = std::string(kRoot);
    s.establishment = std::string(kEstablishment);
    s.account_id = "acc-1";
    s.currency = "BRL";
    s.layout_mapping_version = "sha256:" + std::string(64, 'c');
    snapshot.sources.push_back(s);
  }
  manifest.mapping_version = "sha256:" + std::string(64, 'b');
  // Taken from the same default limits that seed_completed_run gives the engine, so the manifest
  // names the rules its result was made with. Change both or neither.
  manifest.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  manifest.engine_version = "0.1.0";
  // One counter serves both sources, so erp entries fall on even rows and bank entries on odd
  // ones.
  std::uint32_t row = 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string reference = fmt::format("NF-{:04}", i);
    snapshot.entries.push_back(
        entry_of(fmt::format("e{:04}", i), contracts::SourceRole::Erp, "1000", reference, row++));
    snapshot.entries.push_back(entry_of(fmt::format("b{:04}", i), contracts::SourceRole::Bank,
                                        i % 2 == 0 ? "1000" : "999", reference, row++));
  }
  return snapshot;
}

}  // namespace

std::shared_ptr<DesktopState> new_state() {
  DesktopStateOptions options;
  options.secrets = std::make_unique<ScriptedSecretStore>();
  return std::make_shared<DesktopState>(std::move(options));
}

void sign_in(DesktopState& state) {
  const DesktopSession record{
      .user_id = "user-1",
      .root = std::string(kRoot),
      .installation_id = "123e4567-e89b-12d3-a456-426614174000",
      .expires_at = std::chrono::system_clock::now() + std::chrono::hours(1),
      .generation = 1,
      .role = wire::AccountRole::Owner,
  };
  // The login attempt must be held first, because store_session takes it along with the record.
  auto attempt = state.login_in_progress_flag();
  ASSERT_TRUE(attempt.has_value());
  auto stored = state.store_session(*attempt, record, BearerToken(std::string(43, 'A')));
  ASSERT_TRUE(stored.has_value()) << to_text(stored.error());
}

// Failures are thrown because ASSERT cannot be used in a constructor.
ExportWorkspace::ExportWorkspace() {
  vault::WorkspaceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 + i);
  auto opened = vault::open_vault(folder_.path(), key, {});
  if (!opened) throw std::runtime_error("open_vault failed: " + opened.error().debug_text());
  store_ = std::make_shared<vault::Vault>(std::move(*opened));
  coordinator_ = runs::RunCoordinator::create(store_, std::make_shared<NoServices>());
}

ExportWorkspace::~ExportWorkspace() {
  // The coordinator shares ownership of the vault, so it is released first and the vault after it.
  // Both go before the member folder_ is destroyed, so the vault is not still held here when its
  // folder goes.
  coordinator_.reset();
  store_.reset();
}

void ExportWorkspace::seed_prepared_run(std::string_view run_id, std::size_t pairs) {
  // nullopt says that no earlier revision of this run is expected.
  auto stored = vault::commit_result_revision(*store_, std::nullopt, prepared_run(run_id, pairs));
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_text();
}

// Two commits in a fixed order: the prepared run goes in as new, then the completed one names
// revision 0 as its predecessor and carries store_version 1. The engine matches the very entries
// that were stored, so the result refers to ids the vault already holds.
void ExportWorkspace::seed_completed_run(std::string_view run_id, std::size_t pairs) {
  const vault::RunSnapshot prepared = prepared_run(run_id, pairs);
  auto stored = vault::commit_result_revision(*store_, std::nullopt, prepared);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_text();
  auto outcome = engine::run_matching_fresh(prepared.manifest, prepared.entries, engine::MatchingLimits{});
  ASSERT_TRUE(outcome.has_value());
  vault::RunSnapshot completed = prepared;
  completed.state = vault::StoredRunState::Completed;
  completed.store_version = 1;
  completed.result = outcome->result;
  auto committed = vault::commit_result_revision(*store_, 0, completed);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_text();
}

// A null state or coordinator is simply not registered, which lets a test bench selection commands
// without a workspace.
CommandBench::CommandBench(std::shared_ptr<DesktopState> state, std::shared_ptr<runs::RunCoordinator> coordinator,
                           std::shared_ptr<ExportFileOps> files, std::shared_ptr<FolderWriters> writers)
    : writers_(writers ? std::move(writers) : folder_writers()) {
  if (state) states_->manage(shell::state_names::kDesktopState, std::move(state));
  if (coordinator) states_->manage(shell::state_names::kRunCoordinator, std::move(coordinator));
  register_export_commands(*registry_, ExportCommandDeps{pool_, writers_, dialogs_, std::move(files)});
  register_selection_commands(*registry_, SelectionCommandDeps{pool_, dialogs_});
  // Tasks run on the calling thread, and true reports them as accepted; call() depends on this to
  // have its answer on return.
  dispatcher_.emplace(registry_, states_, [](std::function<void()> task) {
    task();
    return true;
  });
}

// Works after construction because the dispatcher shares this registry. Call it before the first
// backup command.
void CommandBench::add_backup_commands() {
  register_backup_commands(
      *registry_, BackupCommandDeps{.pool = pool_, .writers = writers_, .dialogs = dialogs_, .keeping = nullptr});
}

// A command's refusal comes back as the answer's error, while a mistake in the test, such as bad
// JSON or an unknown name, throws. The callback writes to a local by reference, so the answer has
// to arrive before dispatch returns.
shell::CommandAnswer CommandBench::call(std::string_view name, std::string_view args_json,
                                        shell::CallingWindow window) {
  auto args = contracts::json::read_json(args_json);
  if (!args) throw std::runtime_error("test arguments are not JSON");
  std::optional<shell::CommandAnswer> answer;
  const bool known = dispatcher_->dispatch(shell::InvokeCall{
      std::string(name), std::move(*args), std::move(window), [&answer](shell::CommandAnswer a) { answer = std::move(a); }});
  if (!known || !answer) throw std::runtime_error("the call was not answered");
  return std::move(*answer);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename().string());
  // directory_iterator gives no fixed order, so sorting lets tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, so check existence separately where the
// difference matters.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content; the parent folder must already exist. The stream is flushed and closed
// on return, so the bytes can be read back at once.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ledgrove::desktop::commands::testing
