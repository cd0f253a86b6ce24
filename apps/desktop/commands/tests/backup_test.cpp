#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/desktop/commands/end_waits.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/platform/testing/fuse_folder.hpp"
#include "ledgrove/platform/testing/stuck_open.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/backup_watch.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "support/harness.hpp"
#include "support/run_fixtures.hpp"
#include "support/state_fixtures.hpp"

namespace ledgrove::desktop::commands {
namespace {

using testing::ScriptedDialogs;
using testing::TempDir;
namespace json = contracts::json;

// The termination handler as the record sees it: the names it would remove at a signal.
struct ArmedNames {
  std::mutex mutex;
  std::map<std::size_t, std::filesystem::path> armed;
  std::map<std::size_t, platform::FileIdentity> made;  // the file told as made at an armed name
  std::size_t next = 0;
  // From this arm call on (the first is 1) the handler takes no more names, as when its table is
  // full; 0: it takes every name.
  std::size_t full_from = 0;
  std::size_t asked = 0;
  std::set<std::string> names() {
    std::lock_guard hold(mutex);
    std::set<std::string> out;
    for (const auto& [slot, path] : armed) out.insert(path.filename().string());
    return out;
  }
  UnkeptBackups::Arming arming() {
    return {.arm = [this](const std::filesystem::path& path) -> std::optional<std::size_t> {
              std::lock_guard hold(mutex);
              if (++asked >= full_from && full_from != 0) return std::nullopt;
              armed.emplace(next, path);
              return next++;
            },
            .let_go =
                [this](std::size_t slot) {
                  std::lock_guard hold(mutex);
                  armed.erase(slot);
                  made.erase(slot);
                },
            .made =
                [this](std::size_t slot, platform::FileIdentity file) {
                  std::lock_guard hold(mutex);
                  made[slot] = file;
                }};
  }
};

const std::regex kRecoveryKeyShape("^[0-9A-F]{4}(-[0-9A-F]{4}){15}$");
const std::regex kHandleShape("^input-[A-Za-z0-9_-]{24}$");

// A signed-in desktop state, a real workspace with its coordinator, scripted dialogs and a
// dispatcher that runs each task inline.
struct World {
  World() {
    fixtures::TestState t;
    state = std::shared_ptr<DesktopState>(std::move(t.state));
    coordinator = runs::RunCoordinator::create(workspace.vault(), services);
    wire();
  }

  // The commands, on the world's pool, writers, dialogs and keeping as they are now.
  void wire() {
    auto managed = std::make_shared<shell::ManagedStates>();
    managed->manage(shell::state_names::kDesktopState, state);
    managed->manage(shell::state_names::kRunCoordinator, coordinator);
    auto registry = std::make_shared<shell::CommandRegistry>();
    register_backup_commands(
        *registry, BackupCommandDeps{.pool = pool, .writers = writers, .dialogs = dialogs, .keeping = keeping});
    dispatcher = std::make_unique<shell::Dispatcher>(registry, managed, [](std::function<void()> task) {
      task();
      return true;
    });
  }

  // A backup is answered once it is at its final name, and its writer goes on with what is left in
  // the folder (the temporary's name, the folder's flush, the lock file): a backup made here is
  // followed until its writer has returned (it counts among the strays until then), as the folder
  // is read next.
  shell::CommandAnswer call(std::string_view name, const std::string& args = "{}",
                            shell::CallingWindow window = testing::main_window()) {
    const std::size_t strays_before = keeping ? keeping->strays() : 0;
    auto answer = answer_of(name, args, std::move(window));
    if (name == "create_vault_backup" && answer && keeping) {
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (keeping->strays() > strays_before && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_LE(keeping->strays(), strays_before) << "the backup's writer never returned";
    }
    return answer;
  }

  // The command's answer, as soon as it is given.
  shell::CommandAnswer answer_of(std::string_view name, const std::string& args = "{}",
                                 shell::CallingWindow window = testing::main_window()) {
    auto parsed = json::read_json(args);
    EXPECT_TRUE(parsed) << args;
    std::optional<shell::CommandAnswer> answer;
    EXPECT_TRUE(dispatcher->dispatch(shell::InvokeCall{std::string(name), std::move(*parsed), std::move(window),
                                                       [&](shell::CommandAnswer a) { answer = std::move(a); }}));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(std::unexpected(std::string("unanswered")));
  }

  // A dialog command answered with `path`: the handle it gave.
  std::string pick(std::string_view command, const std::filesystem::path& path) {
    if (command == "select_backup_destination") dialogs->push_save(std::optional(path));
    if (command == "select_backup_source") dialogs->push_open(std::vector{path});
    if (command == "select_restore_destination") dialogs->push_folder(std::optional(path));
    auto answer = call(command);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    const json::Value* handle = answer ? answer->find("handle") : nullptr;
    return handle != nullptr && handle->if_string() != nullptr ? *handle->if_string() : std::string();
  }

  // As the page's "Backup portátil" asks it: the key goes to its screen.
  std::string backup_to(const std::filesystem::path& file) {
    const std::string handle = pick("select_backup_destination", file);
    auto created = call("create_vault_backup", R"({"destinationHandle":")" + handle + R"(","showsKey":true})");
    EXPECT_TRUE(created) << created.error();
    const json::Value* key = created ? created->find("recoveryKey") : nullptr;
    return key != nullptr && key->if_string() != nullptr ? *key->if_string() : std::string();
  }

  static std::string handle_args(std::string_view key, const std::string& handle) {
    return "{\"" + std::string(key) + "\":\"" + handle + "\"}";
  }
  static std::string inspect_args(const std::string& source, const std::string& key) {
    return "{\"sourceHandle\":\"" + source + "\",\"recoveryKey\":\"" + key + "\"}";
  }
  static std::string restore_args(const std::string& source, const std::string& key, const std::string& destination) {
    return "{\"sourceHandle\":\"" + source + "\",\"recoveryKey\":\"" + key + "\",\"destinationHandle\":\"" +
           destination + "\"}";
  }

  runs::testing::Workspace workspace;
  std::shared_ptr<runs::testing::FakeServices> services =
      std::make_shared<runs::testing::FakeServices>(workspace.vault());
  std::shared_ptr<runs::RunCoordinator> coordinator;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<FolderWriters> writers = testing::folder_writers();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  ArmedNames handler;
  std::shared_ptr<UnkeptBackups> keeping = std::make_shared<UnkeptBackups>(handler.arming());
  std::unique_ptr<shell::Dispatcher> dispatcher;
  TempDir files;
};

// The member names of an answer in the order they were written.
std::vector<std::string> names_of(const json::Value& answer) {
  std::vector<std::string> names;
  if (const auto* members = answer.if_ordered_object()) {
    for (const auto& [name, member] : *members) names.push_back(name);
  }
  return names;
}

std::vector<std::string> texts(const json::Value& answer, std::string_view member) {
  std::vector<std::string> out;
  const json::Value* list = answer.find(member);
  if (list == nullptr || list->if_array() == nullptr) return out;
  for (const auto& item : *list->if_array()) out.push_back(item.if_string() != nullptr ? *item.if_string() : "?");
  return out;
}

std::string error_of(const shell::CommandAnswer& answer) { return answer ? "(answered)" : answer.error(); }

// --- the dialogs ---------------------------------------------------------------------------------

struct DialogCase {
  const char* command;
  const char* kind;
  const char* proposed_name;
  bool filtered;
};

TEST(BackupDialogs, EachShowsItsDialogAndAnswersAHandleForThePath) {
  const DialogCase cases[] = {
      {"select_backup_destination", "save", "ledgrove-backup.db", true},
      {"select_backup_source", "open", "", true},
      {"select_restore_destination", "folder", "", false},
  };
  for (const auto& c : cases) {
    World w;
    const auto path = w.files.path() / "chosen.db";
    const std::string handle = w.pick(c.command, path);
    EXPECT_TRUE(std::regex_match(handle, kHandleShape)) << c.command << ": " << handle;
    EXPECT_EQ(w.state->resolve_input_handle(handle).value_or(""), path) << c.command;

    const auto requests = w.dialogs->requests();
    ASSERT_EQ(requests.size(), 1U) << c.command;
    EXPECT_EQ(requests[0].kind, c.kind);
    EXPECT_EQ(requests[0].title, "");
    EXPECT_EQ(requests[0].default_name, c.proposed_name);
    EXPECT_FALSE(requests[0].multiple);
    if (c.filtered) {
      ASSERT_EQ(requests[0].filters.size(), 1U) << c.command;
      EXPECT_EQ(requests[0].filters[0].name, "Backup portátil");
      EXPECT_EQ(requests[0].filters[0].patterns, std::vector<std::string>{"*.db"});
    } else {
      EXPECT_TRUE(requests[0].filters.empty()) << c.command;
    }
  }
}

TEST(BackupDialogs, DismissedFailedAndUnusableEntries) {
  struct Case {
    const char* name;
    std::function<void(ScriptedDialogs&)> script;
    std::optional<std::string> code;  // none: answers null
  };
  const Case cases[] = {
      {"dismissed", [](ScriptedDialogs& d) { d.push_save(std::optional<std::filesystem::path>()); }, std::nullopt},
      {"cannot be shown", [](ScriptedDialogs& d) { d.push_save(std::unexpected(std::string("no display"))); },
       "BACKUP_DIALOG_FAILED"},
      {"another URL", [](ScriptedDialogs& d) { d.push_save(std::optional<std::filesystem::path>("https://x/b.db")); },
       "BACKUP_PATH_UNAVAILABLE"},
      {"a file URL on another host",
       [](ScriptedDialogs& d) { d.push_save(std::optional<std::filesystem::path>("file://server/b.db")); },
       "BACKUP_PATH_UNAVAILABLE"},
      {"a path without a name", [](ScriptedDialogs& d) { d.push_save(std::optional<std::filesystem::path>("/")); },
       "INPUT_NAME_INVALID"},
  };
  for (const auto& c : cases) {
    World w;
    c.script(*w.dialogs);
    auto answer = w.call("select_backup_destination");
    if (c.code) {
      EXPECT_EQ(error_of(answer), *c.code) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_TRUE(answer->is_null()) << c.name;
    }
    EXPECT_EQ(w.state->input_count().value_or(99), 0U) << c.name;
  }
}

TEST(BackupDialogs, DialogEntriesBecomeLocalPaths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/u/backup.db", "/home/u/backup.db"},
      {"relative/backup.db", "relative/backup.db"},
      {"file:///home/u/c%C3%B3pia%20nova.db", "/home/u/c\xc3\xb3pia nova.db"},
      {"file://localhost/home/u/b.db", "/home/u/b.db"},
      {"FILE://LocalHost/home/u/b.db", "/home/u/b.db"},
      {"file:/home/u/b.db", "/home/u/b.db"},
      {"file://server/home/u/b.db", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:///home/u/b%00.db", std::nullopt},
      {"file:///home/u/b%2", std::nullopt},
      {"file:///home/u/b%zz.db", std::nullopt},
      {"file:///home/u/b.db?x=1", std::nullopt},
      {"file:relative.db", std::nullopt},
      {"http://localhost/home/u/b.db", std::nullopt},
      {"smb://server/share/b.db", std::nullopt},
  };
  for (const auto& [entry, expected] : cases) {
    auto path = local_path_of_entry(entry);
    if (expected) {
      EXPECT_EQ(path.value_or("(none)").string(), *expected) << entry;
    } else {
      EXPECT_FALSE(path) << entry << " -> " << path->string();
    }
  }
}

TEST(BackupDialogs, ASecondPickReplacesTheFirstHandle) {
  World w;
  const std::string first = w.pick("select_backup_destination", w.files.path() / "one.db");
  const std::string second = w.pick("select_backup_destination", w.files.path() / "two.db");
  EXPECT_EQ(w.state->resolve_input_handle(first).error(), StateCode::InputHandleUnknown);
  EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", first))),
            "INPUT_HANDLE_UNKNOWN");
  EXPECT_TRUE(w.call("create_vault_backup", World::handle_args("destinationHandle", second)));
  EXPECT_TRUE(std::filesystem::exists(w.files.path() / "two.db"));
}

TEST(BackupDialogs, APoisonedSlotLeavesNoHandleBehind) {
  const std::pair<const char*, Part> cases[] = {
      {"select_backup_destination", Part::BackupDestination},
      {"select_backup_source", Part::BackupSource},
      {"select_restore_destination", Part::RestoreDestination},
  };
  for (const auto& [command, slot] : cases) {
    World w;
    DesktopStateTestAccess::poison(*w.state, slot);
    w.dialogs->push_save(std::optional(w.files.path() / "b.db"));
    w.dialogs->push_open(std::vector{w.files.path() / "b.db"});
    w.dialogs->push_folder(std::optional(w.files.path() / "restored"));
    EXPECT_EQ(error_of(w.call(command)), "INPUT_STORE_UNAVAILABLE") << command;
    EXPECT_EQ(w.state->input_count().value_or(99), 0U) << command;
  }
}

// --- backup, inspection and restore ----------------------------------------------------------------

TEST(VaultBackup, BackupInspectAndRestoreKeepEveryRun) {
  World w;
  const std::vector<std::string> ids = {runs::testing::run_id(1), runs::testing::run_id(2)};
  for (const auto& id : ids) w.workspace.prepare(id);

  const auto file = w.files.path() / "ledgrove-backup.db";
  const std::string key = w.backup_to(file);
  EXPECT_TRUE(std::regex_match(key, kRecoveryKeyShape)) << key;
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(w.coordinator->is_idle());  // the guard went with the backup

  const std::string source = w.pick("select_backup_source", file);
  auto summary = w.call("inspect_vault_backup", World::inspect_args(source, key));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(texts(*summary, "runIds"), ids);
  EXPECT_EQ(texts(*summary, "nonTerminalRunIds"), ids);
  EXPECT_EQ(*summary->find("schemaVersion"), json::Value::integer(7));
  EXPECT_EQ(summary->find("resultRevisions")->kind(), json::Kind::Unsigned);
  EXPECT_EQ(names_of(*summary),
            (std::vector<std::string>{"schemaVersion", "runIds", "nonTerminalRunIds", "resultRevisions",
                                      "financialHistoryEvents", "mappings", "managedInputsMissing"}));
  // Every input a run recorded is listed, with its name and digest only.
  const json::Value* missing = summary->find("managedInputsMissing");
  ASSERT_NE(missing, nullptr);
  ASSERT_TRUE(missing->is_array());
  for (const auto& input : *missing->if_array()) {
    EXPECT_EQ(names_of(input), (std::vector<std::string>{"relativeName", "sha256"})) << json::to_json(input);
  }
  // Inspection leaves the handle where it was: the restore still finds it in its slot.
  const auto target = w.files.path() / "restored";
  const std::string destination = w.pick("select_restore_destination", target);
  auto restored = w.call("restore_vault_backup", World::restore_args(source, key, destination));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(texts(*restored, "importedRunIds"), ids);
  EXPECT_EQ(texts(*restored, "pendingRecovery"), ids);
  EXPECT_EQ(*restored->find("restoredInstallationCredentials"), json::Value::integer(0));
  EXPECT_EQ(*restored->find("schemaVersion"), json::Value::integer(7));
  EXPECT_EQ(*restored->find("managedInputsMissing"), *missing);
  EXPECT_EQ(names_of(*restored), (std::vector<std::string>{"importedRunIds", "pendingRecovery",
                                                            "restoredInstallationCredentials", "managedInputsMissing",
                                                            "schemaVersion"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(target / "workspace.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(target / "workspace.key"));
  EXPECT_TRUE(w.coordinator->is_idle());

  // The restored workspace is a backup source of its own with the same runs.
  w.coordinator.reset();
  const auto again = w.files.path() / "again.db";
  auto reopened = vault::open_or_create_workspace(target);
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto second_key = vault::create_backup(*reopened, again);
  ASSERT_TRUE(second_key) << second_key.error().text();
  auto inspection = vault::inspect_backup(again, *second_key);
  ASSERT_TRUE(inspection) << inspection.error().text();
  EXPECT_EQ(inspection->run_ids, ids);
}

// A FIFO picked as the backup is answered at once, by the check and by the restore, as a file that
// cannot be read; the workspace is free again afterwards and the next pick is checked as usual.
TEST(VaultBackup, AFifoPickedAsTheBackupIsAnsweredAtOnce) {
  World w;
  w.workspace.prepare(runs::testing::run_id(1));
  const auto real = w.files.path() / "ledgrove-backup.db";
  const std::string key = w.backup_to(real);
  const auto fifo = w.files.path() / "pipe.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string source = w.pick("select_backup_source", fifo);
  const std::string destination = w.pick("select_restore_destination", w.files.path() / "restored");

  const std::chrono::seconds bound(60);  // guards against the hang only
  std::string inspected;
  EXPECT_TRUE(platform::testing::ends_within(bound, {fifo}, [&] {
    inspected = error_of(w.call("inspect_vault_backup", World::inspect_args(source, key)));
  }));
  EXPECT_EQ(inspected, "INVALID_RECOVERY_KEY");
  std::string restored;
  EXPECT_TRUE(platform::testing::ends_within(bound, {fifo}, [&] {
    restored = error_of(w.call("restore_vault_backup", World::restore_args(source, key, destination)));
  }));
  EXPECT_EQ(restored, "INVALID_RECOVERY_KEY");
  EXPECT_TRUE(w.coordinator->is_idle());
  EXPECT_FALSE(std::filesystem::exists(w.files.path() / "restored" / "workspace.db"));

  auto summary = w.call("inspect_vault_backup", World::inspect_args(w.pick("select_backup_source", real), key));
  EXPECT_TRUE(summary) << summary.error();
}

TEST(VaultBackup, TheRecoveryKeyIsReadInEitherCaseAndWithSpaces) {
  World w;
  w.workspace.prepare(runs::testing::run_id(1));
  const auto file = w.files.path() / "b.db";
  const std::string key = w.backup_to(file);
  std::string lower = key;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string spaced = key;
  for (char& ch : spaced) if (ch == '-') ch = ' ';
  std::string wrong = key;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  const std::string source = w.pick("select_backup_source", file);
  const std::pair<std::string, std::string> cases[] = {
      {key, ""}, {lower, ""}, {spaced, ""},
      {"", "INVALID_RECOVERY_KEY"}, {"not a key", "INVALID_RECOVERY_KEY"},
      {key.substr(0, 78), "INVALID_RECOVERY_KEY"}, {wrong, "INVALID_RECOVERY_KEY"},
  };
  for (const auto& [typed, code] : cases) {
    auto answer = w.call("inspect_vault_backup", World::inspect_args(source, typed));
    if (code.empty()) {
      EXPECT_TRUE(answer) << typed << ": " << answer.error();
    } else {
      EXPECT_EQ(error_of(answer), code) << typed;
    }
  }
  // A restore with the wrong key writes nothing into its folder.
  const auto target = w.files.path() / "restored";
  auto refused = w.call("restore_vault_backup",
                        World::restore_args(source, wrong, w.pick("select_restore_destination", target)));
  EXPECT_EQ(error_of(refused), "INVALID_RECOVERY_KEY");
  EXPECT_TRUE(!std::filesystem::exists(target) || std::filesystem::is_empty(target));
  EXPECT_TRUE(w.coordinator->is_idle());
}

TEST(VaultBackup, ABackupNeverReplacesAFile) {
  World w;
  const auto file = w.files.path() / "existing.db";
  std::ofstream(file) << "kept";
  const std::string handle = w.pick("select_backup_destination", file);
  EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", handle))),
            "INVALID_RECOVERY_DESTINATION");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.files.path()), {}), 1);
  EXPECT_TRUE(w.coordinator->is_idle());
}

TEST(VaultBackup, HandlesOnlyResolveFromTheirOwnDialog) {
  World w;
  const auto file = w.files.path() / "b.db";
  const std::string key = w.backup_to(file);
  ASSERT_TRUE(w.call("keep_vault_backup"));
  const std::string source = w.pick("select_backup_source", file);
  const std::string folder = w.pick("select_restore_destination", w.files.path() / "restored");
  // The source and the folder swapped, and a source file handle used as the backup destination.
  EXPECT_EQ(error_of(w.call("restore_vault_backup", World::restore_args(folder, key, source))),
            "INPUT_HANDLE_UNKNOWN");
  EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", source))),
            "INPUT_HANDLE_UNKNOWN");
  EXPECT_TRUE(w.coordinator->is_idle());
}

// --- the run guard ----------------------------------------------------------------------------------

struct Blocker {
  const char* name;
  // Holds the coordinator busy until the returned value goes.
  std::function<std::shared_ptr<void>(World&)> hold;
};

TEST(VaultBackup, RunActiveWhileTheCoordinatorIsBusyAndTheHandlesSurvive) {
  const Blocker blockers[] = {
      {"a live run",
       [](World& w) -> std::shared_ptr<void> {
         const std::string id = runs::testing::run_id(9);
         auto lease = w.workspace.vault()->acquire_run_lease(id);
         EXPECT_TRUE(lease);
         auto live = w.coordinator->register_live_run(runs::RunContext{id, std::string(runs::testing::kRoot), 1}, std::move(*lease));
         EXPECT_TRUE(live);
         return std::make_shared<runs::LiveRunRegistration>(std::move(*live));
       }},
      {"a start under way",
       [](World& w) -> std::shared_ptr<void> {
         auto entry = w.coordinator->try_enter_for_start();
         EXPECT_TRUE(entry);
         return std::make_shared<runs::CoordinatorEntry>(std::move(*entry));
       }},
      {"another guard",
       [](World& w) -> std::shared_ptr<void> {
         auto guard = w.coordinator->quiesce_runs();
         EXPECT_TRUE(guard);
         return std::make_shared<runs::QuiesceGuard>(std::move(*guard));
       }},
  };
  for (const auto& b : blockers) {
    World w;
    const auto file = w.files.path() / "b.db";
    const std::string key = w.backup_to(file);
    ASSERT_TRUE(w.call("keep_vault_backup"));
    const std::string destination = w.pick("select_backup_destination", w.files.path() / "second.db");
    const std::string source = w.pick("select_backup_source", file);
    const std::string folder = w.pick("select_restore_destination", w.files.path() / "restored");

    auto held = b.hold(w);
    EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", destination))),
              "RUN_ACTIVE") << b.name;
    EXPECT_EQ(error_of(w.call("restore_vault_backup", World::restore_args(source, key, folder))), "RUN_ACTIVE")
        << b.name;
    EXPECT_TRUE(w.call("inspect_vault_backup", World::inspect_args(source, key))) << b.name;
    held.reset();

    // Refused before anything was resolved: the same handles work once the coordinator is free.
    EXPECT_TRUE(w.call("create_vault_backup", World::handle_args("destinationHandle", destination))) << b.name;
    EXPECT_TRUE(w.call("restore_vault_backup", World::restore_args(source, key, folder))) << b.name;
  }
}

TEST(VaultBackup, OfTwoBackupsAtOnceOneProceeds) {
  World w;
  // The first backup's writer waits for the test before it begins, so that backup waits holding
  // its guard.
  std::promise<void> release;
  w.writers = testing::folder_writers(
      FolderWriters::kDefaultCap,
      [gate = release.get_future().share()](std::string_view name, std::function<void()> task) {
        return shell::spawn_task(name, [gate, task = std::move(task)] {
          gate.wait();
          task();
        });
      });
  auto registry = std::make_shared<shell::CommandRegistry>();
  register_backup_commands(
      *registry, BackupCommandDeps{.pool = w.pool, .writers = w.writers, .dialogs = w.dialogs, .keeping = nullptr});
  auto managed = std::make_shared<shell::ManagedStates>();
  managed->manage(shell::state_names::kDesktopState, w.state);
  managed->manage(shell::state_names::kRunCoordinator, w.coordinator);
  w.dispatcher = std::make_unique<shell::Dispatcher>(registry, managed, [](std::function<void()> task) {
    task();
    return true;
  });
  const std::string handle = w.pick("select_backup_destination", w.files.path() / "b.db");

  auto first = std::async(std::launch::async, [&] {
    return w.call("create_vault_backup", World::handle_args("destinationHandle", handle));
  });
  ASSERT_TRUE(runs::testing::eventually([&] { return !w.coordinator->is_idle(); }));
  EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", handle))), "RUN_ACTIVE");
  release.set_value();
  auto answer = first.get();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(w.coordinator->is_idle());
}

TEST(VaultBackup, AnInspectionInFlightLetsARunStart) {
  World w;
  const auto file = w.files.path() / "b.db";
  const std::string key = w.backup_to(file);
  const std::string source = w.pick("select_backup_source", file);
  w.pool = std::make_shared<BlockingPool>(1);
  auto registry = std::make_shared<shell::CommandRegistry>();
  register_backup_commands(
      *registry, BackupCommandDeps{.pool = w.pool, .writers = w.writers, .dialogs = w.dialogs, .keeping = nullptr});
  auto managed = std::make_shared<shell::ManagedStates>();
  managed->manage(shell::state_names::kDesktopState, w.state);
  managed->manage(shell::state_names::kRunCoordinator, w.coordinator);
  w.dispatcher = std::make_unique<shell::Dispatcher>(registry, managed, [](std::function<void()> task) {
    task();
    return true;
  });

  std::promise<void> release;
  auto busy = w.pool->run([gate = release.get_future().share()] { gate.wait(); });
  auto inspection = std::async(std::launch::async, [&] {
    return w.call("inspect_vault_backup", World::inspect_args(source, key));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    auto start = w.coordinator->try_enter_for_start();
    EXPECT_TRUE(start);  // asking about the backup file never holds runs still
  }
  EXPECT_TRUE(w.coordinator->is_idle());
  release.set_value();
  EXPECT_TRUE(inspection.get());
}

TEST(VaultBackup, ATaskThatEndsWithoutAResultReleasesTheGuard) {
  World w;
  const std::string destination = w.pick("select_backup_destination", w.files.path() / "b.db");
  const std::string source = w.pick("select_backup_source", w.files.path() / "old.db");
  w.pool->join();  // the pool takes no more work
  // and no thread is left for a write
  w.writers = std::make_shared<FolderWriters>(1, [](std::string_view, std::function<void()>) { return false; });
  w.wire();
  EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", destination))),
            "BACKUP_TASK_FAILED");
  EXPECT_EQ(error_of(w.call("inspect_vault_backup", World::inspect_args(source, "x"))), "BACKUP_TASK_FAILED");
  EXPECT_EQ(error_of(w.call("select_backup_source")), "BACKUP_DIALOG_FAILED");
  EXPECT_TRUE(w.coordinator->is_idle());
  EXPECT_TRUE(w.coordinator->try_enter_for_start());
  EXPECT_FALSE(std::filesystem::exists(w.files.path() / "b.db"));
}

// --- the caller ----------------------------------------------------------------------------------

TEST(VaultBackup, OnlyTheMainWindowOnTheProgramsPagesMayCall) {
  const char* const commands[] = {"select_backup_destination", "select_backup_source", "select_restore_destination",
                                  "create_vault_backup",       "inspect_vault_backup", "restore_vault_backup",
                                  "keep_vault_backup",         "get_vault_backup_status"};
  const shell::CallingWindow callers[] = {
      testing::foreign_window("second", "ledgrove://localhost/"),
      testing::foreign_window("main", "https://example.com/"),
  };
  for (const auto& caller : callers) {
    for (const char* command : commands) {
      World w;
      const std::string handle = w.pick("select_backup_destination", w.files.path() / "b.db");
      w.dialogs->push_save(std::optional(w.files.path() / "c.db"));
      const std::string args = "{\"destinationHandle\":\"" + handle + "\",\"sourceHandle\":\"" + handle +
                               "\",\"recoveryKey\":\"k\"}";
      EXPECT_EQ(error_of(w.call(command, args, caller)), "FORBIDDEN") << command << " from " << caller.url;
      EXPECT_EQ(w.dialogs->requests().size(), 1U) << command;  // no dialog was shown
      EXPECT_TRUE(w.state->resolve_input_handle(handle)) << command;
      EXPECT_FALSE(std::filesystem::exists(w.files.path() / "b.db")) << command;
    }
  }
}


// --- the keeping of a backup's key -----------------------------------------------------------------

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// The names in `folder` once a backup taken away has gone: its names are removed by a process of
// their own, which the call that takes it away does not wait for (a folder that stalls would hold
// it). Followed until they are `expected`, or a bound no removal on a loaded machine reaches.
std::set<std::string> names_once_settled(const std::filesystem::path& folder, const std::set<std::string>& expected) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::set<std::string> names = names_in(folder);
    if (names == expected || std::chrono::steady_clock::now() > bound) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

json::Value status_of(World& w) {
  auto status = w.call("get_vault_backup_status");
  EXPECT_TRUE(status) << status.error();
  return status ? *status : json::Value();
}

// What each end does to a backup at each point of its life. The names are the ones a backup's
// writing may leave (made here by hand: the record is told them as the real backup tells it); the
// termination handler holds exactly them while the key is not kept.
TEST(UnkeptBackups, EachEndAtEachPointOfABackup) {
  enum class At { Writing, Placed, Kept, Failed };
  enum class End { PageEnds, ProgramEnds, SessionEnds, None };
  struct Case {
    const char* rule;
    At at;
    End end;
    bool left;                // the backup's files are still there once its writing is over
    std::string_view told;    // why a page reads that it was taken away, or nothing
    bool key_answered;        // placed() lets the key go to the page
  };
  const Case cases[] = {
      {"a page that ends while the backup is written takes it away once written", At::Writing, End::PageEnds, false,
       kBackupLostPageEnded, false},
      {"a page that ends with the key shown and not kept takes the backup away", At::Placed, End::PageEnds, false,
       kBackupLostPageEnded, true},
      {"a page that ends after the key was kept leaves the backup", At::Kept, End::PageEnds, true, {}, true},
      {"a failed backup has nothing left to take away", At::Failed, End::PageEnds, false, {}, false},
      {"an exit that did not wait takes an unkept backup away, telling nobody", At::Placed, End::ProgramEnds, false,
       {}, true},
      {"an exit after the key was kept leaves the backup", At::Kept, End::ProgramEnds, true, {}, true},
      {"an exit while the backup is written takes it away once written", At::Writing, End::ProgramEnds, false, {},
       false},
      {"a sign-out that did not wait takes an unkept backup away, and the page showing its key is told",
       At::Placed, End::SessionEnds, false, kBackupLostSessionEnded, true},
      {"a sign-out while the backup is written takes it away once written, and the page is told", At::Writing,
       End::SessionEnds, false, kBackupLostSessionEnded, false},
      {"a sign-out after the key was kept leaves the backup", At::Kept, End::SessionEnds, true, {}, true},
      {"with no end the kept backup stays", At::Kept, End::None, true, {}, true},
  };
  const std::set<std::string> written = {"b.db",           ".b.db.1.partial",         ".b.db.1.partial.lock",
                                         ".b.db.1.partial-journal", ".b.db.1.partial-wal", ".b.db.1.partial-shm"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir folder;
    ArmedNames handler;
    UnkeptBackups keeping(handler.arming());
    const auto ticket = keeping.begin(KeyShown::OnScreen).value();
    EXPECT_TRUE(keeping.unkept());
    ASSERT_TRUE(keeping.writing(ticket, folder.path() / "b.db", folder.path() / ".b.db.1.partial"));
    for (const auto& name : written) std::ofstream(folder.path() / name) << "x";
    EXPECT_EQ(handler.names(), written);
    bool answered = false;
    if (c.at == At::Failed) {
      for (const auto& name : written) std::filesystem::remove(folder.path() / name);
      keeping.failed(ticket);
    } else if (c.at != At::Writing) {
      answered = keeping.placed(ticket);
      if (c.at == At::Kept) {
        keeping.kept();
        // Kept before its writer has removed the temporary's name and the lock file: those stay
        // with the handler until it returns, the backup does not, and no end waits for the writer.
        std::set<std::string> finishing = written;
        finishing.erase("b.db");
        EXPECT_EQ(handler.names(), finishing);
        EXPECT_EQ(keeping.strays(), 1U);
      }
      keeping.writer_returned(ticket);
      EXPECT_EQ(keeping.strays(), 0U);
    }
    if (c.end == End::PageEnds) {
      EXPECT_EQ(keeping.page_ended(), c.at == At::Writing || c.at == At::Placed);
    } else if (c.end == End::ProgramEnds) {
      keeping.program_ending();
    } else if (c.end == End::SessionEnds) {
      keeping.session_ended();
    }
    if (c.at == At::Writing) {
      EXPECT_TRUE(keeping.unkept()) << "a backup still written is unkept until its writing is over";
      answered = keeping.placed(ticket);
      keeping.writer_returned(ticket);
    }
    EXPECT_EQ(answered, c.key_answered);
    EXPECT_FALSE(keeping.unkept());
    const std::set<std::string> left = c.left ? std::set<std::string>(written) : std::set<std::string>();
    EXPECT_EQ(names_once_settled(folder.path(), left), left);
    EXPECT_EQ(handler.names(), std::set<std::string>()) << "the handler still holds names that are to stay or gone";
    if (c.end == End::PageEnds) {
      // The page that is going may still ask before the next one has replaced it: not its to read.
      EXPECT_FALSE(keeping.take_lost()) << "the page that ended took what the next page is to read";
      keeping.page_loaded();
    }
    EXPECT_EQ(keeping.take_lost().value_or(""), c.told);
    EXPECT_FALSE(keeping.take_lost()) << "the reason is read once";
  }
}

// A backup taken away at an end takes only the files it made: the real backup tells the record
// the file at each of its names as it makes them (the destination holds its temporary's), and a
// name that holds someone else's file by the end stays.
TEST(UnkeptBackups, APageEndTakesOnlyTheFilesTheBackupMade) {
  struct Row {
    const char* rule;
    bool backup_replaced;  // someone's file renamed over the placed backup
  };
  const Row rows[] = {
      {"the placed backup goes, someone's file at its temporary's name stays", false},
      {"someone's file renamed over the backup stays", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    World w;
    const std::filesystem::path file = w.files.path() / "copia.db";
    ASSERT_FALSE(w.backup_to(file).empty());
    std::filesystem::path temporary;
    std::map<std::string, platform::FileIdentity> made;
    {
      std::lock_guard hold(w.handler.mutex);
      for (const auto& [slot, path] : w.handler.armed) {
        if (path.extension() == ".partial") temporary = path;
        if (const auto found = w.handler.made.find(slot); found != w.handler.made.end()) {
          made.emplace(path.filename().string(), found->second);
        }
      }
    }
    ASSERT_FALSE(temporary.empty());
    struct stat placed {};
    ASSERT_EQ(::lstat(file.c_str(), &placed), 0);
    // Told for the lock file, the temporary and the destination; SQLite's own go by name.
    EXPECT_EQ(made.size(), 3U);
    EXPECT_EQ(made.at("copia.db"), platform::identity_of(placed));
    EXPECT_EQ(made.at(temporary.filename().string()), platform::identity_of(placed));
    EXPECT_TRUE(made.contains(temporary.filename().string() + ".lock"));

    const auto put_theirs = [](const std::filesystem::path& name) {
      const std::filesystem::path beside = name.parent_path() / "theirs.tmp";
      std::ofstream(beside) << "theirs";
      std::filesystem::rename(beside, name);
    };
    put_theirs(temporary);
    if (row.backup_replaced) put_theirs(file);
    // The removers are this process's to wait for while it adopts what is left without a parent.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    EXPECT_TRUE(w.keeping->page_ended());
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    const auto text_of = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text_of(temporary), "theirs");
    EXPECT_EQ(std::filesystem::exists(file), row.backup_replaced);
    if (row.backup_replaced) {
      EXPECT_EQ(text_of(file), "theirs");
    }
  }
}

// A tick keeps only a backup whose key is out: one begun after an earlier one was taken away while
// still written is unkept, and a quit waits for it.
TEST(UnkeptBackups, AKeyKeptLeavesALaterBackupUnkept) {
  TempDir folder;
  UnkeptBackups keeping;
  const auto first = keeping.begin(KeyShown::OnScreen).value();
  ASSERT_TRUE(keeping.writing(first, folder.path() / "a.db", folder.path() / ".a.db.1.partial"));
  EXPECT_TRUE(keeping.page_ended());
  const auto second = keeping.begin(KeyShown::OnScreen).value();
  keeping.kept();
  EXPECT_FALSE(keeping.placed(first));
  EXPECT_TRUE(keeping.unkept());
  EXPECT_TRUE(keeping.quit_waits(true));
  EXPECT_TRUE(keeping.quit_waiting());
  keeping.failed(second);
  EXPECT_FALSE(keeping.unkept());
}

// A quit waits while something is unkept and no longer once nothing is, however that came
// (kept, failed, taken away): a backup made after a quit that went on, or gave up, finds no quit
// waiting for it. Each "Sair" is counted once however often its quit asks; and why an earlier
// backup went is not read as news of a later one.
TEST(UnkeptBackups, AQuitWaitsOnlyWhileSomethingIsUnkept) {
  enum class Ends { Kept, Failed, PageEnds, SessionEnds };
  for (const Ends how : {Ends::Kept, Ends::Failed, Ends::PageEnds, Ends::SessionEnds}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir folder;
    UnkeptBackups keeping;
    EXPECT_FALSE(keeping.quit_waits(true)) << "nothing unkept holds no quit";
    EXPECT_EQ(keeping.quit_requests(), 0U);
    const auto ticket = keeping.begin(KeyShown::OnScreen).value();
    ASSERT_TRUE(keeping.writing(ticket, folder.path() / "a.db", folder.path() / ".a.db.1.partial"));
    EXPECT_FALSE(keeping.quit_waiting());
    EXPECT_TRUE(keeping.quit_waits(true));
    EXPECT_TRUE(keeping.quit_waits(false));
    EXPECT_TRUE(keeping.quit_waits(true));  // "Sair" again
    EXPECT_TRUE(keeping.quit_waiting());
    EXPECT_EQ(keeping.quit_requests(), 2U);
    if (how == Ends::Failed) {
      keeping.failed(ticket);
    } else {
      ASSERT_TRUE(keeping.placed(ticket));
      if (how == Ends::Kept) keeping.kept();
      if (how == Ends::PageEnds) {
        EXPECT_TRUE(keeping.page_ended());
      }
      if (how == Ends::SessionEnds) keeping.session_ended();
    }
    EXPECT_FALSE(keeping.quit_waiting());
    EXPECT_FALSE(keeping.quit_waits(false));
    const auto later = keeping.begin(KeyShown::OnScreen).value();
    EXPECT_FALSE(keeping.quit_waiting()) << "a later backup found a quit waiting for it";
    EXPECT_FALSE(keeping.take_lost()) << "a later backup read why an earlier one went";
    EXPECT_EQ(keeping.quit_requests(), 2U);
    keeping.failed(later);
  }
}

// Taking a backup away removes its names with the record's lock let go, as a folder that stalls (a
// network share) would hold the removal: meanwhile the tray's line, the page's backup status, a
// quit's question and the next "Criar backup" each answer at once, and the record no longer counts
// the backup. The names are handed to their remover before the handler lets them go, and go
// whether or not it has. The handler's letting go is held here, as the removal's last step, until
// the record has answered.
TEST(UnkeptBackups, ABackupIsTakenAwayWithTheLockLetGo) {
  enum class End { PageEnds, ProgramEnds, SessionEnds, PlacedAfterItsPageEnded };
  for (const End end : {End::PageEnds, End::ProgramEnds, End::SessionEnds, End::PlacedAfterItsPageEnded}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir folder;
    ArmedNames handler;
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    UnkeptBackups::Arming arming = handler.arming();
    arming.let_go = [&, let_go = arming.let_go](std::size_t slot) {
      {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      let_go(slot);
    };
    const auto release = [&] {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    };
    UnkeptBackups keeping(std::move(arming));
    const auto ticket = keeping.begin(KeyShown::OnScreen).value();
    ASSERT_TRUE(keeping.writing(ticket, folder.path() / "b.db", folder.path() / ".b.db.1.partial"));
    std::ofstream(folder.path() / "b.db") << "x";
    if (end == End::PlacedAfterItsPageEnded) {
      EXPECT_TRUE(keeping.page_ended()) << "one still written is taken away once it is placed";
    } else {
      ASSERT_TRUE(keeping.placed(ticket));
    }
    std::thread ending([&] {
      switch (end) {
        case End::PageEnds: EXPECT_TRUE(keeping.page_ended()); break;
        case End::ProgramEnds: keeping.program_ending(); break;
        case End::SessionEnds: keeping.session_ended(); break;
        case End::PlacedAfterItsPageEnded: EXPECT_FALSE(keeping.placed(ticket)); break;
      }
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return reached; });
    }
    auto answers = std::async(std::launch::async, [&] {
      EXPECT_FALSE(keeping.quit_waiting());
      EXPECT_FALSE(keeping.quit_waits(true));
      EXPECT_FALSE(keeping.unkept());
      EXPECT_FALSE(keeping.awaits_key());
      const auto next = keeping.begin(KeyShown::OnScreen);
      EXPECT_TRUE(next);
      if (next) keeping.failed(*next);
    });
    // Far beyond what the answers take on a loaded machine: only answers that wait for the removal
    // reach it, and the removal is then let go so that the test fails instead of hanging.
    const bool answered = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the record waited for the removal of the backup's names";
    EXPECT_EQ(names_once_settled(folder.path(), {}), std::set<std::string>())
        << "the names go whether or not the handler has let them go";
    EXPECT_FALSE(handler.names().empty());
    release();
    answers.get();
    ending.join();
    EXPECT_EQ(handler.names(), std::set<std::string>());
  }
}

// "Sair" waits only for a key a screen shows, or is to show once the backup is written: the key of
// a backup a script asked for is its own, and a quit goes on past it, the program's end taking the
// backup away as a signal would. A screen's backup whose page ended shows nothing any more.
// Either kind still awaits its key: no other backup begins beside it.
TEST(UnkeptBackups, AQuitWaitsOnlyForAKeyAScreenShows) {
  enum class At { Begun, Writing, Placed, PageEndedWriting };
  struct Case {
    const char* rule;
    KeyShown shown;
    At at;
    bool quit_waits;
  };
  const Case cases[] = {
      {"the screen's, its destination not yet resolved", KeyShown::OnScreen, At::Begun, true},
      {"the screen's, being written", KeyShown::OnScreen, At::Writing, true},
      {"the screen's, its key shown", KeyShown::OnScreen, At::Placed, true},
      {"the screen's, its page ended while it was written", KeyShown::OnScreen, At::PageEndedWriting, false},
      {"a script's, its destination not yet resolved", KeyShown::Nowhere, At::Begun, false},
      {"a script's, being written", KeyShown::Nowhere, At::Writing, false},
      {"a script's, its key answered", KeyShown::Nowhere, At::Placed, false},
  };
  const std::set<std::string> written = {"b.db",           ".b.db.1.partial",         ".b.db.1.partial.lock",
                                         ".b.db.1.partial-journal", ".b.db.1.partial-wal", ".b.db.1.partial-shm"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir folder;
    ArmedNames handler;
    UnkeptBackups keeping(handler.arming());
    const auto ticket = keeping.begin(c.shown).value();
    if (c.at != At::Begun) {
      ASSERT_TRUE(keeping.writing(ticket, folder.path() / "b.db", folder.path() / ".b.db.1.partial"));
      for (const auto& name : written) std::ofstream(folder.path() / name) << "x";
    }
    if (c.at == At::Placed) {
      ASSERT_TRUE(keeping.placed(ticket));
    }
    if (c.at == At::PageEndedWriting) {
      EXPECT_TRUE(keeping.quit_waits(true));
      EXPECT_TRUE(keeping.page_ended());
      EXPECT_FALSE(keeping.quit_waiting()) << "a quit still waits for a page that is gone";
    }
    EXPECT_EQ(keeping.quit_waits(true), c.quit_waits);
    EXPECT_EQ(keeping.quit_waiting(), c.quit_waits);
    EXPECT_EQ(keeping.awaits_key(), c.at != At::PageEndedWriting) << "another backup could begin beside it";
    EXPECT_EQ(keeping.begin(KeyShown::OnScreen).has_value(), c.at == At::PageEndedWriting);
    if (c.at == At::PageEndedWriting) continue;
    // The quit went on: the program's end takes the backup away, and the handler lets its names go.
    EXPECT_TRUE(keeping.program_ending());
    if (c.at == At::Writing) {
      EXPECT_FALSE(keeping.placed(ticket));
    }
    if (c.at == At::Begun) keeping.failed(ticket);  // its handle did not resolve, say: nothing written
    EXPECT_FALSE(keeping.unkept());
    EXPECT_FALSE(keeping.quit_waiting());
    EXPECT_EQ(names_once_settled(folder.path(), {}), std::set<std::string>());
    EXPECT_EQ(handler.names(), std::set<std::string>());
    EXPECT_FALSE(keeping.take_lost()) << "an end that told nobody left a reason";
  }
}

// Why a backup went belongs to the session, or the page, in which it went: a sign-in after it
// starts without it, so the new session's page never reads it as news of its own backup or its
// own session's end, whoever's backup it was and whether or not the page before read it.
TEST(UnkeptBackups, ASessionStartsWithoutWhyABackupWentBefore) {
  enum class Gone { SessionEnded, PageEnded, PageEndedAndNextLoaded };
  struct Case {
    const char* rule;
    KeyShown shown;
    Gone gone;
    std::string_view told;  // what the page would read without the new session
  };
  const Case cases[] = {
      {"a script's backup taken away by a sign-out", KeyShown::Nowhere, Gone::SessionEnded, kBackupLostSessionEnded},
      {"the screen's backup taken away by a script's sign-out", KeyShown::OnScreen, Gone::SessionEnded,
       kBackupLostSessionEnded},
      {"a backup taken away by the page's end, the next page not yet loaded", KeyShown::OnScreen, Gone::PageEnded,
       kBackupLostPageEnded},
      {"a backup taken away by the page's end, the next page loaded", KeyShown::Nowhere, Gone::PageEndedAndNextLoaded,
       kBackupLostPageEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    for (const bool new_session : {false, true}) {
      SCOPED_TRACE(new_session ? "a sign-in after it" : "no sign-in after it");
      TempDir folder;
      UnkeptBackups keeping;
      const auto ticket = keeping.begin(c.shown).value();
      ASSERT_TRUE(keeping.writing(ticket, folder.path() / "a.db", folder.path() / ".a.db.1.partial"));
      ASSERT_TRUE(keeping.placed(ticket));
      if (c.gone == Gone::SessionEnded) {
        keeping.session_ended();
      } else {
        EXPECT_TRUE(keeping.page_ended());
        if (c.gone == Gone::PageEndedAndNextLoaded) keeping.page_loaded();
      }
      if (new_session) keeping.session_began();
      keeping.page_loaded();
      EXPECT_EQ(keeping.take_lost().value_or(""), new_session ? std::string_view() : c.told);
      // The new session's first backup: nothing is read about another.
      const auto later = keeping.begin(KeyShown::OnScreen);
      ASSERT_TRUE(later.has_value());
      EXPECT_FALSE(keeping.take_lost());
      keeping.failed(*later);
    }
  }
}

// One backup awaits its key at a time: another is refused from "Criar backup" until the first is
// kept, has failed or was taken away, and a refused one changes nothing. One taken away while
// still written holds nobody's key: the next may begin beside it, and each keeps its own names in
// the handler until it is done.
TEST(UnkeptBackups, OneBackupAwaitsItsKeyAtATime) {
  enum class First { Begun, Writing, Placed, Kept, Failed, PageEndedPlaced, PageEndedWriting, SessionEnded, Ending };
  struct Case {
    const char* rule;
    First first;
    bool second_begins;
  };
  const Case cases[] = {
      {"begun, its destination not yet resolved", First::Begun, false},
      {"being written", First::Writing, false},
      {"in place with its key shown", First::Placed, false},
      {"its key kept", First::Kept, true},
      {"failed", First::Failed, true},
      {"taken away by the page's end with its key shown", First::PageEndedPlaced, true},
      {"taken away by the page's end while still written", First::PageEndedWriting, true},
      {"taken away by a sign-out that did not wait", First::SessionEnded, true},
      {"taken away by an exit that did not wait", First::Ending, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir folder;
    ArmedNames handler;
    UnkeptBackups keeping(handler.arming());
    const auto first = keeping.begin(KeyShown::OnScreen).value();
    if (c.first != First::Begun) {
      ASSERT_TRUE(keeping.writing(first, folder.path() / "a.db", folder.path() / ".a.db.1.partial"));
    }
    const bool in_place = c.first != First::Begun && c.first != First::Writing && c.first != First::Failed &&
                          c.first != First::PageEndedWriting;
    if (in_place) {
      ASSERT_TRUE(keeping.placed(first));
      keeping.writer_returned(first);
    }
    if (c.first == First::Kept) keeping.kept();
    if (c.first == First::Failed) keeping.failed(first);
    if (c.first == First::PageEndedPlaced || c.first == First::PageEndedWriting) {
      EXPECT_TRUE(keeping.page_ended());
    }
    if (c.first == First::SessionEnded) keeping.session_ended();
    if (c.first == First::Ending) keeping.program_ending();
    const auto held = handler.names();

    EXPECT_EQ(keeping.awaits_key(), !c.second_begins);
    const auto second = keeping.begin(KeyShown::OnScreen);
    EXPECT_EQ(second.has_value(), c.second_begins);
    if (!second) {
      EXPECT_EQ(handler.names(), held) << "a refused backup changed what the handler holds";
      EXPECT_TRUE(keeping.unkept());
      continue;
    }
    EXPECT_TRUE(keeping.awaits_key());
    ASSERT_TRUE(keeping.writing(*second, folder.path() / "b.db", folder.path() / ".b.db.2.partial"));
    EXPECT_EQ(handler.names().size(), held.size() + 6);
    if (c.first == First::PageEndedWriting) {
      EXPECT_FALSE(keeping.placed(first));
      keeping.writer_returned(first);
      EXPECT_EQ(handler.names().size(), 6U) << "the first's names stay armed until it is done";
    }
    ASSERT_TRUE(keeping.placed(*second));
    keeping.writer_returned(*second);
    keeping.kept();
    EXPECT_FALSE(keeping.unkept());
    EXPECT_EQ(handler.names(), std::set<std::string>());
  }
}

// A backup whose names the handler cannot all take (its table full from the Nth name on) is not
// made: what was given is let go, and the next backup may begin.
TEST(UnkeptBackups, ABackupWhoseNamesCannotAllBeArmedIsNotMade) {
  for (std::size_t full_from = 1; full_from <= 6; ++full_from) {
    SCOPED_TRACE(full_from);
    TempDir folder;
    ArmedNames handler;
    handler.full_from = full_from;
    UnkeptBackups keeping(handler.arming());
    const auto ticket = keeping.begin(KeyShown::OnScreen).value();
    EXPECT_FALSE(keeping.writing(ticket, folder.path() / "a.db", folder.path() / ".a.db.1.partial"));
    EXPECT_EQ(handler.next, full_from - 1) << "the names before the refused one were given";
    EXPECT_EQ(handler.names(), std::set<std::string>()) << "what was given is let go";
    keeping.failed(ticket);
    EXPECT_FALSE(keeping.unkept());
    handler.full_from = 0;
    const auto next = keeping.begin(KeyShown::OnScreen);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(keeping.writing(*next, folder.path() / "b.db", folder.path() / ".b.db.2.partial"));
    EXPECT_EQ(handler.names().size(), 6U);
    keeping.failed(*next);
  }
}

// Through the commands, as a script asks the window's command: while a backup's key is not kept,
// neither a destination dialog nor a backup is begun (the dialog's scripted answer stays unused),
// and nothing but the first backup is in the folder or held by the handler; once the key is kept
// the next backup is made.
TEST(VaultBackup, AnotherBackupWaitsUntilTheKeyIsKept) {
  World w;
  const auto first = w.files.path() / "b0.db";
  const std::string first_handle = w.pick("select_backup_destination", first);
  ASSERT_TRUE(w.call("create_vault_backup", World::handle_args("destinationHandle", first_handle)));
  const auto held = w.handler.names();
  ASSERT_EQ(held.size(), 6U);
  for (int i = 1; i < 12; ++i) {
    SCOPED_TRACE(i);
    w.dialogs->push_save(std::optional(w.files.path() / ("b" + std::to_string(i) + ".db")));
    const auto picked = w.call("select_backup_destination");
    EXPECT_EQ(error_of(picked), "RECOVERY_KEY_NOT_KEPT");
    const std::string handle = picked && picked->find("handle") != nullptr ? *picked->find("handle")->if_string()
                                                                            : first_handle;
    EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", handle))),
              "RECOVERY_KEY_NOT_KEPT");
  }
  EXPECT_EQ(w.dialogs->requests().size(), 1U) << "a dialog was shown for a backup that is refused";
  EXPECT_EQ(names_in(w.files.path()), std::set<std::string>{"b0.db"});
  EXPECT_EQ(w.handler.names(), held);
  EXPECT_TRUE(w.coordinator->is_idle());

  ASSERT_TRUE(w.call("keep_vault_backup"));
  const auto next = w.call("select_backup_destination");  // takes the first answer left unused
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(w.call("create_vault_backup", World::handle_args("destinationHandle", *next->find("handle")->if_string())));
  EXPECT_EQ(names_in(w.files.path()), (std::set<std::string>{"b0.db", "b1.db"}));
}

// Through the command: the page's screen says it shows the key (`showsKey`), and only then does a
// quit wait for it; a script that asks without it (or says false or null) is answered the key as
// the screen is, and its backup holds no quit. Either is one backup awaiting its key.
TEST(VaultBackup, OnlyABackupWhoseKeyTheScreenShowsHoldsAQuit) {
  struct Case {
    const char* caller;
    const char* shows_key;  // the member as sent, or none
    bool quit_waits;
  };
  const Case cases[] = {
      {"the page's screen", R"(,"showsKey":true)", true},
      {"a script, as the command's list has it", "", false},
      {"a script saying false", R"(,"showsKey":false)", false},
      {"a script saying null", R"(,"showsKey":null)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    World w;
    const std::string handle = w.pick("select_backup_destination", w.files.path() / "b.db");
    auto made = w.call("create_vault_backup", R"({"destinationHandle":")" + handle + "\"" + c.shows_key + "}");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->find("recoveryKey") != nullptr);
    EXPECT_TRUE(w.keeping->awaits_key());
    EXPECT_EQ(w.keeping->quit_waits(true), c.quit_waits);
    const json::Value status = status_of(w);
    const json::Value* waits = status.find("quitWaits");
    EXPECT_TRUE(waits != nullptr && waits->if_bool() != nullptr && *waits->if_bool() == c.quit_waits);
    EXPECT_TRUE(w.keeping->program_ending());
    EXPECT_EQ(names_once_settled(w.files.path(), {}), std::set<std::string>());
  }
  World w;
  const std::string handle = w.pick("select_backup_destination", w.files.path() / "b.db");
  EXPECT_EQ(error_of(w.call("create_vault_backup", R"({"destinationHandle":")" + handle + R"(","showsKey":"yes"})")),
            "invalid args `showsKey` for command `create_vault_backup`: expected true, false or null, found a string");
  EXPECT_FALSE(w.keeping->unkept());
}

// A backup whose names the termination handler cannot all take is answered with its own code, and
// nothing is written, nothing stays given to the handler, nothing is unkept; the handles and the
// workspace serve the next backup as usual.
TEST(VaultBackup, ABackupThatASignalCouldNotTakeAwayIsNotWritten) {
  for (std::size_t full_from = 1; full_from <= 6; ++full_from) {
    SCOPED_TRACE(full_from);
    World w;
    w.handler.full_from = full_from;
    const std::string handle = w.pick("select_backup_destination", w.files.path() / "b.db");
    EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", handle))),
              "BACKUP_REMOVAL_UNAVAILABLE");
    EXPECT_EQ(names_in(w.files.path()), std::set<std::string>());
    EXPECT_EQ(w.handler.names(), std::set<std::string>());
    EXPECT_FALSE(w.keeping->unkept());
    EXPECT_TRUE(w.coordinator->is_idle());
    w.handler.full_from = 0;
    EXPECT_FALSE(w.backup_to(w.files.path() / "b.db").empty());
    EXPECT_EQ(names_in(w.files.path()), std::set<std::string>{"b.db"});
  }
}

// Through the commands: a backup is unkept from its start until keep_vault_backup, its six names
// held by the termination handler meanwhile; a page that ends before the tick takes the file away
// and the next page's status says why, once; a kept backup survives the page and opens with its key.
TEST(VaultBackup, ABackupStaysOnlyOnceItsKeyIsKept) {
  World w;
  const auto unkept_file = w.files.path() / "unkept.db";
  const std::string key = w.backup_to(unkept_file);
  ASSERT_TRUE(std::regex_match(key, kRecoveryKeyShape));
  EXPECT_TRUE(w.keeping->unkept());
  const auto held = w.handler.names();
  EXPECT_EQ(held.size(), 6U);
  EXPECT_TRUE(held.contains("unkept.db"));
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const std::string& n) { return n.ends_with(".partial.lock"); }), 1);
  EXPECT_EQ(json::to_json(status_of(w)), R"({"lost":null,"quitRequests":0,"quitWaits":false})");
  EXPECT_TRUE(w.keeping->quit_waits(true));
  EXPECT_EQ(json::to_json(status_of(w)), R"({"lost":null,"quitRequests":1,"quitWaits":true})");
  EXPECT_TRUE(w.keeping->page_ended());
  EXPECT_EQ(names_once_settled(w.files.path(), {}), std::set<std::string>());
  EXPECT_EQ(json::to_json(status_of(w)), R"({"lost":null,"quitRequests":1,"quitWaits":false})");
  w.keeping->page_loaded();
  EXPECT_EQ(json::to_json(status_of(w)), R"({"lost":"PAGE_PROCESS_ENDED","quitRequests":1,"quitWaits":false})");
  EXPECT_EQ(json::to_json(status_of(w)), R"({"lost":null,"quitRequests":1,"quitWaits":false})");

  const auto kept_file = w.files.path() / "kept.db";
  const std::string kept_key = w.backup_to(kept_file);
  EXPECT_TRUE(w.call("keep_vault_backup"));
  EXPECT_FALSE(w.keeping->unkept());
  EXPECT_EQ(w.handler.names(), std::set<std::string>());
  EXPECT_FALSE(w.keeping->page_ended());
  EXPECT_EQ(names_in(w.files.path()), std::set<std::string>{"kept.db"});
  const std::string source = w.pick("select_backup_source", kept_file);
  EXPECT_TRUE(w.call("inspect_vault_backup", World::inspect_args(source, kept_key)));

  // A refused backup leaves nothing unkept: the quit does not wait for it.
  EXPECT_EQ(error_of(w.call("create_vault_backup", World::handle_args("destinationHandle", "input-" + std::string(24, 'Z')))),
            "INPUT_HANDLE_UNKNOWN");
  EXPECT_FALSE(w.keeping->unkept());
}

// --- a backup given up at a folder that stopped answering ----------------------------------------

// The names a removal by a process of its own has taken, once it has: the folder read until it
// holds none of `names`, or the guard has passed.
std::set<std::string> left_of(const std::filesystem::path& folder, const std::set<std::string>& names) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::set<std::string> left;
    for (const std::string& name : names_in(folder))
      if (names.contains(name)) left.insert(name);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Only a backup whose one call into its destination has been out for the bound while an end waits
// is given up; one whose calls return, one nobody ends, one without a watch, one at its final name
// and one in place (its key is out) never are. Given up,
// it holds no quit and no next backup, its names go, none stays with the termination handler, and
// its writer is a stray until it returns.
TEST(UnkeptBackups, OnlyABackupHeldAtOneCallForTheBoundIsGivenUp) {
  using Clock = vault::BackupWatch::Clock;
  constexpr auto kBound = std::chrono::seconds(5);
  enum class Point { NothingOut, OutUnderTheBound, OutForTheBound, NoWatch, AtItsName, InPlace };
  struct Case {
    const char* what;
    Point point;
    bool an_end_waits;
    bool gives_up;
  };
  const Case cases[] = {
      {"no call out, however long it took", Point::NothingOut, true, false},
      {"a call out just under the bound", Point::OutUnderTheBound, true, false},
      {"a call out for the bound", Point::OutForTheBound, true, true},
      {"a call out for the bound, nobody ends", Point::OutForTheBound, false, false},
      {"no watch", Point::NoWatch, true, false},
      {"at its final name, its writer still out there", Point::AtItsName, true, false},
      {"in place, its key out", Point::InPlace, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    ArmedNames handler;
    UnkeptBackups keeping(handler.arming());
    auto watch = c.point == Point::NoWatch ? nullptr : std::make_shared<vault::BackupWatch>();
    const auto ticket = keeping.begin(KeyShown::OnScreen, watch).value();
    const std::set<std::string> written = {"a.db", ".a.db.1.partial", ".a.db.1.partial.lock", ".a.db.1.partial-journal"};
    for (const std::string& name : written) std::ofstream(folder.path() / name) << "x";
    ASSERT_TRUE(keeping.writing(ticket, folder.path() / "a.db", folder.path() / ".a.db.1.partial"));
    const Clock::time_point start = Clock::now();
    if (watch && c.point != Point::NothingOut) {
      ASSERT_TRUE(watch->begin(start));
    }
    if (c.point == Point::AtItsName) {
      // Its move has put it at its name; the removal of the old name is held.
      watch->placed();
      ASSERT_TRUE(watch->begin(start));
    }
    if (c.point == Point::InPlace) {
      ASSERT_TRUE(keeping.placed(ticket));
    }
    ASSERT_TRUE(keeping.quit_waits(true));
    const auto asked_at = start + (c.point == Point::OutUnderTheBound ? kBound - std::chrono::milliseconds(1) : kBound);
    EXPECT_EQ(keeping.give_up_stalled(ticket, asked_at, kBound, c.an_end_waits), c.gives_up);
    EXPECT_EQ(keeping.quit_waiting(), !c.gives_up);
    EXPECT_EQ(keeping.quit_waits(false), !c.gives_up);
    EXPECT_EQ(keeping.awaits_key(), !c.gives_up);
    // A writer given up is a stray until it returns, and so is one whose backup is in place: what it
    // has left to do in the folder holds no end.
    EXPECT_EQ(keeping.strays(), c.gives_up || c.point == Point::InPlace ? 1U : 0U);
    if (!c.gives_up) {
      EXPECT_EQ(handler.names().size(), 6U);
      EXPECT_EQ(names_in(folder.path()), written);
      continue;
    }
    EXPECT_EQ(handler.names(), std::set<std::string>());
    EXPECT_EQ(left_of(folder.path(), written), std::set<std::string>());
    EXPECT_FALSE(keeping.placed(ticket)) << "the writer, back late, shows no key";
    keeping.failed(ticket);
    keeping.writer_returned(ticket);
    EXPECT_EQ(keeping.strays(), 0U);
    EXPECT_FALSE(keeping.give_up_stalled(ticket, asked_at, kBound, true));
    const auto next = keeping.begin(KeyShown::OnScreen);
    ASSERT_TRUE(next) << "a backup given up holds the next one";
    keeping.failed(*next);
  }
}

// A writer given up and still held by its folder keeps the next backup out of that folder only,
// and only until it returns.
TEST(UnkeptBackups, AWriterStillHeldKeepsBackupsOutOfItsFolderOnly) {
  using Clock = vault::BackupWatch::Clock;
  TempDir held;
  TempDir working;
  UnkeptBackups keeping;
  auto watch = std::make_shared<vault::BackupWatch>();
  const auto stray = keeping.begin(KeyShown::OnScreen, watch).value();
  ASSERT_TRUE(keeping.writes_into(stray, held.path()));
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(watch->begin(start));
  ASSERT_TRUE(keeping.give_up_stalled(stray, start + std::chrono::seconds(5), std::chrono::seconds(5), true));

  const struct {
    const char* what;
    std::filesystem::path folder;
    bool enters;
  } cases[] = {
      {"the folder that holds it", held.path(), false},
      {"the same folder, named with a trailing dot", held.path() / ".", false},
      {"another folder", working.path(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto next = keeping.begin(KeyShown::OnScreen).value();
    EXPECT_EQ(keeping.writes_into(next, c.folder), c.enters);
    keeping.failed(next);
  }
  keeping.writer_returned(stray);
  const auto next = keeping.begin(KeyShown::OnScreen).value();
  EXPECT_TRUE(keeping.writes_into(next, held.path())) << "once its writer is back, the folder takes backups again";
  keeping.failed(next);
}

// Through the commands, onto a real FUSE folder whose writes the test holds in the kernel, with an
// end waiting: the backup held at its first write is answered RECOVERY_COPY_FAILED once the bound has passed, with
// the workspace free for runs and the next backup, nothing unkept, and, once the folder answers,
// nothing of it left; the next backup there is made as usual.
TEST(VaultBackup, ABackupHeldAtItsFirstWriteIsGivenUpAndLeavesNothing) {
  World w;
  const auto backing = w.files.path() / "backing";
  const auto mount = w.files.path() / "mount";
  std::filesystem::create_directories(backing);
  std::filesystem::create_directories(mount);
  std::string why;
  auto folder = platform::testing::FuseFolder::mount(backing, mount, &why);
  if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why;
  const std::string handle = w.pick("select_backup_destination", mount / "held.db");
  const EndWaits::Hold waiting = end_waits().hold();
  folder->hold("write");
  auto made = std::async(std::launch::async, [&] {
    return w.call("create_vault_backup", R"({"destinationHandle":")" + handle + R"(","showsKey":true})");
  });
  EXPECT_FALSE(folder->wait_for("held", "write", "held.db").empty());
  EXPECT_TRUE(w.keeping->quit_waits(true)) << "while its write is out for less than the bound, the quit waits";
  EXPECT_EQ(error_of(made.get()), "RECOVERY_COPY_FAILED");
  EXPECT_FALSE(w.keeping->unkept());
  EXPECT_FALSE(w.keeping->quit_waits(false));
  EXPECT_TRUE(w.coordinator->is_idle());
  EXPECT_EQ(w.handler.names(), std::set<std::string>());
  EXPECT_EQ(w.keeping->strays(), 1U);
  // While that writer is still held there, no other backup begins in that folder (it would only
  // be held behind it); one into another folder is made.
  const std::string again = w.pick("select_backup_destination", mount / "again.db");
  EXPECT_EQ(error_of(w.call("create_vault_backup", R"({"destinationHandle":")" + again + R"(","showsKey":true})")),
            "RECOVERY_COPY_FAILED");
  EXPECT_FALSE(names_in(backing).contains("again.db"));
  EXPECT_FALSE(w.backup_to(w.files.path() / "elsewhere.db").empty());
  EXPECT_TRUE(std::filesystem::exists(w.files.path() / "elsewhere.db"));
  EXPECT_TRUE(w.call("keep_vault_backup"));

  folder->release("write");
  // Its writer returns once the folder answers, and makes no further call there.
  const auto deadline = std::chrono::steady_clock::now() + platform::testing::FuseFolder::kGuard;
  while (w.keeping->strays() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(w.keeping->strays(), 0U);
  std::set<std::string> held_names;
  for (const std::string& name : names_in(backing))
    if (name.starts_with("held.db") || name.starts_with(".held.db.")) held_names.insert(name);
  EXPECT_EQ(left_of(backing, held_names), std::set<std::string>());
  EXPECT_EQ(left_of(backing, {"held.db"}), std::set<std::string>());

  EXPECT_FALSE(w.backup_to(mount / "next.db").empty());
  EXPECT_TRUE(names_in(backing).contains("next.db"));
}

// Through the commands, onto a real FUSE folder of the kind most shares are (each name numbered by
// the folder, a move that must not replace made by a hard link): a backup in place whose key is not
// kept goes at a page's end, a sign-out and the program's end, compared by the file its final name
// held once placed, whose number is not the temporary's there; a file someone else put at the name
// meanwhile stays.
// The backup's names in `folder` ("copia.db" and the names made beside it, ".copia.db." and on),
// once they are `expected`. A file removed while something still has it open is this kind of
// share's own ".fuse_hidden" name until its last close reaches the share, which the kernel sends
// after the close itself returns: the share's name, not one the backup made.
std::set<std::string> backup_names_once_settled(const std::filesystem::path& folder,
                                                const std::set<std::string>& expected) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::set<std::string> names;
    for (const std::string& name : names_in(folder))
      if (name == "copia.db" || name.starts_with(".copia.db.")) names.insert(name);
    if (names == expected || std::chrono::steady_clock::now() > bound) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(VaultBackup, OnAShareThatNumbersEachNameEachEndTakesThePlacedBackupAndNoOtherFile) {
  enum class End { PageEnds, SessionEnds, ProgramEnds };
  const struct {
    const char* what;
    End end;
    bool stranger;  // the backup replaced at its name by another file before the end
  } rows[] = {
      {"a page's end", End::PageEnds, false},
      {"a sign-out", End::SessionEnds, false},
      {"the program's end", End::ProgramEnds, false},
      {"a page's end, another file at the name", End::PageEnds, true},
      {"the program's end, another file at the name", End::ProgramEnds, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    const auto backing = w.files.path() / "backing";
    const auto mount = w.files.path() / "mount";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mount);
    std::string why;
    auto folder = platform::testing::FuseFolder::mount(backing, mount, &why, platform::testing::FuseKind::HighLevel,
                                                       platform::testing::RenameFlags::Refused);
    if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why;
    EXPECT_FALSE(w.backup_to(mount / "copia.db").empty());
    EXPECT_EQ(backup_names_once_settled(backing, {"copia.db"}), std::set<std::string>{"copia.db"});
    if (row.stranger) {
      std::filesystem::remove(mount / "copia.db");
      std::ofstream(mount / "copia.db") << "someone else's";
    }
    switch (row.end) {
      case End::PageEnds: EXPECT_TRUE(w.keeping->page_ended()); break;
      case End::SessionEnds: w.keeping->session_ended(); break;
      case End::ProgramEnds: EXPECT_TRUE(w.keeping->program_ending()); break;
    }
    EXPECT_FALSE(w.keeping->unkept());
    const std::set<std::string> left = row.stranger ? std::set<std::string>{"copia.db"} : std::set<std::string>{};
    EXPECT_EQ(backup_names_once_settled(backing, left), left);
    if (row.stranger) {
      std::ifstream kept(backing / "copia.db");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
    }
  }
}

// A backup made in a local folder and kept, to be restored into "restored" on a FUSE folder,
// both picked through their dialogs. `folder` is none, with `why`, where FUSE cannot be used.
struct RestoreOnShare {
  explicit RestoreOnShare(World& w)
      : backing(w.files.path() / "backing"), mount(w.files.path() / "mount"), file(w.files.path() / "backup.db") {
    std::filesystem::create_directories(backing / "restored");
    std::filesystem::create_directories(mount);
    key = w.backup_to(file);
    EXPECT_FALSE(key.empty());
    w.keeping->kept();
    folder = platform::testing::FuseFolder::mount(backing, mount, &why);
    if (!folder) return;
    source = w.pick("select_backup_source", file);
    destination = w.pick("select_restore_destination", mount / "restored");
  }
  auto parts() const { return std::tie(backing, mount, file, key, source, destination, folder); }

  std::filesystem::path backing;
  std::filesystem::path mount;
  std::filesystem::path file;
  std::string key;
  std::string source;
  std::string destination;
  std::unique_ptr<platform::testing::FuseFolder> folder;
  std::string why;
};

// Once a held restore's folder answers, its writer returns: true once none is held, false at the
// guard.
bool no_restore_writer_held() {
  const auto deadline = std::chrono::steady_clock::now() + platform::testing::FuseFolder::kGuard;
  while (held_restore_writers() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return held_restore_writers() == 0;
}

// A restore into a real FUSE folder held at its first write while an end waits (a "Sair"): it is
// answered RECOVERY_COPY_FAILED once the bound has passed, with the coordinator free and its
// writer counted as held; once the folder answers, the writer returns and nothing of the restore
// is left, and the next restore into that folder is made.
TEST(VaultBackup, ARestoreHeldWhileAnEndWaitsIsGivenUpAndLeavesNothing) {
  World w;
  RestoreOnShare share(w);
  if (!share.folder) GTEST_SKIP() << "no FUSE folder here: " << share.why;
  const auto& [backing, mount, file, key, source, destination, folder] = share.parts();
  folder->hold("write", vault::kRestoreTemporaryName);
  auto restored = std::async(std::launch::async, [&] {
    return w.call("restore_vault_backup", World::restore_args(source, key, destination));
  });
  EXPECT_FALSE(folder->wait_for("held", "write", vault::kRestoreTemporaryName).empty());
  {
    const auto waiting = end_waits().hold();
    EXPECT_EQ(error_of(restored.get()), "RECOVERY_COPY_FAILED");
  }
  EXPECT_TRUE(w.coordinator->is_idle());
  EXPECT_EQ(held_restore_writers(), 1U);

  folder->release("write");
  EXPECT_TRUE(no_restore_writer_held());
  EXPECT_EQ(left_of(backing / "restored", names_in(backing / "restored")), std::set<std::string>());

  const std::string again = w.pick("select_restore_destination", mount / "restored");
  const std::string picked = w.pick("select_backup_source", file);
  EXPECT_TRUE(w.call("restore_vault_backup", World::restore_args(picked, key, again)));
  EXPECT_EQ(names_in(backing / "restored"), (std::set<std::string>{"workspace.db", "workspace.key"}));
}

// "Encerrar sessão" during a restore into a real FUSE folder: the sign-out's wait holds an end and
// returns only once the restore has answered. One held at its first write is given up once the
// bound has passed, and the coordinator's hold goes with its answer (a quiesce can be taken
// again); one whose writes are slow but go on is waited for and made whole.
TEST(VaultBackup, ASignOutWaitsForTheRestoreInFlightToAnswer) {
  const struct {
    const char* what;
    bool held;  // otherwise slowed
    const char* answer;
  } cases[] = {
      {"held at its first write", true, "RECOVERY_COPY_FAILED"},
      {"whose writes are slow but go on", false, "(answered)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    RestoreOnShare share(w);
    if (!share.folder) GTEST_SKIP() << "no FUSE folder here: " << share.why;
    const auto& [backing, mount, file, key, source, destination, folder] = share.parts();
    if (c.held) {
      folder->hold("write", vault::kRestoreTemporaryName);
    } else {
      folder->slow_writes(20);
    }
    auto restored = std::async(std::launch::async, [&] {
      return w.call("restore_vault_backup", World::restore_args(source, key, destination));
    });
    if (c.held) {
      EXPECT_FALSE(folder->wait_for("held", "write", vault::kRestoreTemporaryName).empty());
    } else {
      const auto guard = std::chrono::steady_clock::now() + platform::testing::FuseFolder::kGuard;
      while (!names_in(backing / "restored").contains(std::string(vault::kRestoreTemporaryName)) &&
             std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(end_waits().any());
    wait_for_restores_to_answer();
    EXPECT_FALSE(end_waits().any()) << "the sign-out no longer waits";
    {
      auto quiesced = w.coordinator->quiesce_runs(runs::QuiesceScope::Workspace);
      EXPECT_TRUE(quiesced) << "the restore still holds the coordinator";
    }
    if (!c.held) {
      EXPECT_EQ(names_in(backing / "restored"), (std::set<std::string>{"workspace.db", "workspace.key"}))
          << "the sign-out went on before the restore was made";
    }
    EXPECT_EQ(error_of(restored.get()), c.answer);
    folder->release("write");
    folder->slow_writes(0);
    EXPECT_TRUE(no_restore_writer_held());
    if (c.held) {
      EXPECT_EQ(left_of(backing / "restored", names_in(backing / "restored")), std::set<std::string>());
    }
  }
}

// The page's "Encerrar sessão" says on the status read whether it waits for the backup: an end
// waits from the first read that says so until one says it no longer does, or the page or the
// session ends, however many reads said it waits; a read that says nothing changes nothing.
TEST(VaultBackup, ThePagesSignOutHoldsAnEndWhileItSaysItWaits) {
  enum class Then { SaysNoMore, PageEnds, PageLoaded, SessionEnds, SaysNothing };
  struct Case {
    const char* what;
    Then then;
    bool still_waits;
  };
  const Case cases[] = {
      {"it says it no longer waits", Then::SaysNoMore, false},
      {"the page ends", Then::PageEnds, false},
      {"another page is loaded", Then::PageLoaded, false},
      {"the session ends", Then::SessionEnds, false},
      {"a read that says nothing", Then::SaysNothing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    ASSERT_FALSE(end_waits().any());
    ASSERT_TRUE(w.call("get_vault_backup_status", R"({"signOutWaits":true})"));
    ASSERT_TRUE(w.call("get_vault_backup_status", R"({"signOutWaits":true})"));
    EXPECT_TRUE(end_waits().any());
    switch (c.then) {
      case Then::SaysNoMore: ASSERT_TRUE(w.call("get_vault_backup_status", R"({"signOutWaits":false})")); break;
      case Then::PageEnds: (void)w.keeping->page_ended(); break;
      case Then::PageLoaded: w.keeping->page_loaded(); break;
      case Then::SessionEnds: w.keeping->session_ended(); break;
      case Then::SaysNothing: ASSERT_TRUE(w.call("get_vault_backup_status")); break;
    }
    EXPECT_EQ(end_waits().any(), c.still_waits);
    w.keeping->sign_out_waits(false);
    EXPECT_FALSE(end_waits().any());
  }
}

}  // namespace
}  // namespace ledgrove::desktop::commands
