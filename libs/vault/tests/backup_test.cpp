/*
 * Drives backup creation, inspection, restore and local path checking against real files in
 * temporary folders, and checks both the returned codes and what is left on disk. BackupTest opens
 * a keyed workspace, fills it through the store, makes a backup with its own key and reads that
 * file back. InspectionTest skips the workspace and builds databases directly at a chosen schema
 * version, so it can present content that a backup made here would not have. Tests about
 * interrupted backups end a child process by a signal, then run the next backup in the same
 * folder. Many tests compare folder names or contents before and after a call, so the snapshot has
 * to be taken before the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/vault/backup.hpp"
#include "sql/schema.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/file_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "backup/backup_internal.hpp"
#include "backup/backup_source.hpp"
#include "backup/temporary_claim.hpp"
#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/platform/private_folder.hpp"
#include "ledgrove/platform/testing/stuck_open.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;

// Every table of the workspace that a backup carries whole.
const std::vector<std::string> kCarriedTables = {
    "runs",      "sources",     "input_files",    "entries",           "allocations",         "revisions",
    "mappings",  "checkpoints", "managed_inputs", "financial_history", "idempotency_bindings"};

using fixtures::file_bytes;
using fixtures::write_text;
using fixtures::names_in;

// Far beyond what any answer here takes; reached only by an open that waits on a FIFO.
constexpr std::chrono::seconds kHangBound{60};

// Every entry of a folder with the SHA-256 of its bytes ("not a file" for anything else).
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // symlink_status looks at the entry itself, so a link, even one to a regular file, is recorded
    // as "not a file". FIFOs are never opened here either, which lets the tests snapshot a folder
    // holding one without blocking.
    contents[entry.path().filename().string()] =
        fs::is_regular_file(fs::symlink_status(entry.path())) ? contracts::sha256_hex(file_bytes(entry.path()))
                                                                : "not a file";
  }
  return contents;
}

// The table name is pasted into the SQL because a name cannot be bound as a parameter, so pass
// only fixed names such as those in kCarriedTables.
std::int64_t count_in(Connection& connection, const std::string& table) {
  return fixtures::query_integer(connection, "SELECT COUNT(*) FROM " + table);
}

RunSnapshot with_inputs(RunSnapshot snapshot) {
  // The path is built from the run id, so "run-b" names "inputs/run-b.csv". This makes the rows of
  // different runs distinguishable when inspection lists them, although source id, file id and
  // hash are the same for each run.
  snapshot.managed_inputs = {{"src-1", "file-1", "inputs/" + snapshot.manifest.run_id + ".csv",
                              std::string(fixtures::kSha256)}};
  snapshot.mappings = {{"map-1", std::string(fixtures::kVersionText)}};
  return snapshot;
}

// A run row and what hangs off it, written straight into a database of version 7 (or 6), as a
// workspace would hold it; inspection reads these tables and nothing else.
void insert_raw_run(Connection& connection, std::string_view run_id, std::string_view state, int ordinal) {
  // The ids are concatenated into the statements unescaped, so they must contain no quote. The
  // copy is needed because the pieces are joined as std::string.
  const std::string id(run_id);
  // The run goes in first because the rows after it carry its id; within the files, the input file
  // goes in before the managed input with the same key.
  fixtures::exec(connection,
                 "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) VALUES ('" +
                     id + "', '12ABC345', '{}', '" + std::string(state) + "', 0, " + std::to_string(ordinal) + ")");
  fixtures::exec(connection, "INSERT INTO sources(run_id, source_id, role, root, establishment, account_id) VALUES ('" +
                                 id + "', 'src-1', 'erp', '12ABC345', '12ABC34501DE35', 'acct-1')");
  // The files are inserted in reverse order on purpose: a list that comes back with "file-1" first
  // was sorted by the query and did not just follow insertion order.
  for (const char* file : {"file-2", "file-1"}) {
    fixtures::exec(connection, "INSERT INTO input_files VALUES ('" + id + "', 'src-1', '" + file + "', 'abc')");
    fixtures::exec(connection, "INSERT INTO managed_inputs VALUES ('" + id + "', 'src-1', '" + file + "', 'in/" +
                                   id + "-" + file + ".csv', 'abc')");
  }
}

// Gives each test a fresh workspace with an open vault and a separate, empty output folder, both
// under one temporary folder. The output folder starts empty so that tests can compare its full
// list of names. The workspace starts without runs; a test that needs them calls add_runs, and
// add_run_events after it.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(workspace_folder());
    fs::create_directory(out());
    auto opened = open_vault(workspace_folder(), fixtures::test_key(), fixtures::recording_copier(copies_));
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
    // vault_ without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }

  fs::path workspace_folder() const { return dir_ / "workspace"; }
  fs::path out() const { return dir_ / "out"; }

  // Runs in creation order "run-b" (prepared), "run-c" (running), "run-a" (completed, with a
  // result), each naming one managed input and one mapping.
  void add_runs() {
    // code_of yields an empty optional on success, hence ASSERT_FALSE. A failure here returns from
    // this helper only, and the calling test goes on with fewer runs.
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, with_inputs(fixtures::prepared_snapshot("run-b")))));
    RunSnapshot running = with_inputs(fixtures::prepared_snapshot("run-c"));
    // The fixture snapshot is a prepared one; changing the state before it is inserted gives the
    // workspace a second run that has not ended, beside the completed one.
    running.state = StoredRunState::Running;
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, running)));
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, with_inputs(fixtures::completed_snapshot("run-a")))));
  }

  // One unsent outbox event and one unacknowledged control event.
  void add_run_events() {
    // Both events name "run-a", so add_runs has to come first. They stand for the rows that a
    // backup must drop: the tests expect them in the workspace and not in the copy.
    fixtures::exec_locked(*vault_, "INSERT INTO outbox(event_id, run_id, kind, sequence) "
                                   "VALUES ('evt-1', 'run-a', 'started', 0)");
    fixtures::exec_locked(*vault_,
                          "INSERT INTO control_events(run_id, generation, sequence, kind, wire) "
                          "VALUES ('run-a', 1, 0, 'started', x'01')");
  }

  // Members are destroyed in reverse order: the vault closes first, then the record its copier was
  // made with goes, and the folder holding its files goes last. Reordering them would let the
  // vault outlive what it uses.
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

// --- create_backup --------------------------------------------------------------------------------

TEST_F(BackupTest, CopiesEveryRowButTheRunEventsAndLeavesTheWorkspaceAsItWas) {
  add_runs();
  add_run_events();
  const fs::path destination = out() / "backup.db";
  auto key = create_backup(*vault_, destination);
  ASSERT_TRUE(key.has_value()) << key.error().debug_text();
  EXPECT_EQ(names_in(out()), std::set<std::string>{"backup.db"});  // no temporary file, no companion
  // The backup is encrypted under a key of its own, so handing out its recovery key does not hand
  // out the workspace key.
  EXPECT_NE(*key, fixtures::test_key());

  Connection backup = fixtures::open_keyed(destination, *key);
  EXPECT_EQ(fixtures::query_integer(backup, "PRAGMA user_version"), 7);
  EXPECT_EQ(count_in(backup, "outbox"), 0);
  EXPECT_EQ(count_in(backup, "control_events"), 0);
  EXPECT_TRUE(check_schema(backup, "main", 7).has_value());
  EXPECT_TRUE(check_database_integrity(backup).has_value());
  // Counts are compared with the live workspace instead of fixed numbers, so the loop holds
  // whatever the fixtures insert. A table empty on both sides also passes, which is why entries is
  // checked to be non-empty just below.
  for (const std::string& table : kCarriedTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count_in(backup, table), fixtures::integer_locked(*vault_, "SELECT COUNT(*) FROM " + table));
  }
  EXPECT_GT(count_in(backup, "entries"), 0);
  // The runs were added as b, c, a. Reading them by creation_ordinal shows that the copy keeps the
  // order of creation, which the alphabetical lists from inspection would not reveal.
  EXPECT_EQ(fixtures::query_text(backup, "SELECT group_concat(run_id, ',') FROM (SELECT run_id FROM runs ORDER BY "
                                         "creation_ordinal)"),
            "run-b,run-c,run-a");

  // The two events are still in the source, so they were left out of the copy and not deleted from
  // the workspace on the way.
  EXPECT_EQ(fixtures::integer_locked(*vault_, "SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(fixtures::integer_locked(*vault_, "SELECT COUNT(*) FROM control_events"), 1);
  EXPECT_EQ(fixtures::integer_locked(*vault_, "PRAGMA user_version"), 7);
  EXPECT_TRUE(vault_->verify_integrity().has_value());

  // The text handed to the user opens the backup again.
  auto parsed = parse_recovery_key(format_recovery_key(*key).text());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(code_of(inspect_backup(destination, *parsed)));
}

// Two backups of the same unchanged workspace must still differ in key. Trying the second key on
// the first file shows that the difference matters: the file does not open, and the code is that
// of a wrong recovery key.
TEST_F(BackupTest, DrawsANewKeyForEveryBackup) {
  auto first = create_backup(*vault_, out() / "first.db");
  auto second = create_backup(*vault_, out() / "second.db");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(code_of(inspect_backup(out() / "first.db", *second)), VaultErrorCode::InvalidRecoveryKey);
}

TEST_F(BackupTest, RefusesADestinationThatExistsOrHasNoFolder) {
  write_text(out() / "taken.db", "someone's file");
  fs::create_directory(out() / "taken-folder");
  // The link points at a file that exists, so writing through it would overwrite "taken.db". The
  // byte comparison in the loop would show that.
  fs::create_symlink(out() / "taken.db", out() / "link.db");
  struct Row {
    const char* name;
    fs::path destination;
  };
  const std::vector<Row> rows = {
      {"existing file", out() / "taken.db"},
      {"existing folder", out() / "taken-folder"},
      {"link to an existing file", out() / "link.db"},
      {"missing folder", out() / "missing" / "backup.db"},
      {"parent is a file", out() / "taken.db" / "backup.db"},
      {"no folder at all", fs::path("backup.db")},
      {"empty", fs::path()},
  };
  // The folder is checked after each refusal and not once at the end, so a stray temporary or lock
  // file is reported under the row that made it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(create_backup(*vault_, row.destination)), VaultErrorCode::InvalidRecoveryDestination);
    EXPECT_EQ(names_in(out()), (std::set<std::string>{"taken.db", "taken-folder", "link.db"}));
    EXPECT_EQ(file_bytes(out() / "taken.db"), "someone's file");
    EXPECT_TRUE(fs::is_empty(out() / "taken-folder"));
  }
  // The bare file name in the rows would resolve against the current directory, outside the output
  // folder that the loop watches, so that place is checked separately.
  EXPECT_FALSE(fs::exists("backup.db"));
}

TEST_F(BackupTest, AFailedExportLeavesNothingBehindAndTheNextBackupWorks) {
  add_runs();
  const fs::path destination = out() / "backup.db";
  {
    // A schema of version 7 alone needs far more than two pages.
    const fixtures::FileSizeLimit full_disk(8192);
    // The size limit lives only as long as this block, so it holds for the failing backup and is
    // gone before the checks and the second attempt.
    const auto failed = create_backup(*vault_, destination);
    ASSERT_FALSE(failed.has_value());
    // Either code is accepted, since the same failed write may be reported as a general database
    // error or as a full disk.
    EXPECT_TRUE(failed.error() == VaultErrorCode::Database || failed.error() == VaultErrorCode::DiskFull)
        << failed.error().debug_text();
  }
  EXPECT_TRUE(names_in(out()).empty());  // neither the temporary file nor a journal beside it
  // The export must also clean up inside the connection: no database may stay attached under the
  // name "backup" after a failure. The vault is used again below on that same store.
  EXPECT_EQ(fixtures::integer_locked(*vault_, "SELECT COUNT(*) FROM pragma_database_list WHERE name = 'backup'"), 0);

  auto key = create_backup(*vault_, destination);
  ASSERT_TRUE(key.has_value()) << key.error().debug_text();
  auto inspection = inspect_backup(destination, *key);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
  EXPECT_EQ(inspection->run_ids, (std::vector<std::string>{"run-a", "run-b", "run-c"}));
}

// --- backups killed midway ------------------------------------------------------------------------

// What a backup killed after it made these files leaves in `folder`: them, and the lock file of
// `temporary`, which nobody holds any more. `suffixes` name the temporary ("") and its companions.
void leave_killed_backup(const fs::path& temporary, const std::vector<std::string>& suffixes) {
  // The work is done in a child process that ends by SIGKILL, so no destructor runs and the files
  // stay, while the system drops the lock with the process. If the claim fails, the child exits
  // normally with 1, which is not SIGKILL, and the assertion reports it.
  ASSERT_EQ(fixtures::signal_ending([&] {
              auto claim = claim_temporary(temporary);
              if (!claim) ::_exit(1);
              // The claim is still held while the files are written, as it would be in a real
              // backup. With an empty list nothing is written and only the lock file stays.
              for (const std::string& suffix : suffixes) write_text(temporary.string() + suffix, "half written");
              ::raise(SIGKILL);
            }),
            SIGKILL);
  ASSERT_TRUE(fs::exists(temporary_lock_path(temporary)));
}

TEST_F(BackupTest, TheNextBackupIntoTheFolderRemovesTheTemporaryOfOneKilledWhileWritingIt) {
  add_runs();
  write_text(out() / "notes.txt", "kept");
  const fs::path destination = out() / "backup.db";
  // The killed backup works from a store of its own, as another run of the program would.
  vault_.reset();
  // The child opens the workspace before the limit is set, so the limit applies to the backup and
  // not to the opening. Growing a file past the limit raises SIGXFSZ, which ends the process
  // without any cleanup. A child that failed to open exits with 1 and so does not match.
  EXPECT_EQ(fixtures::signal_ending([&] {
              auto opened = open_vault(workspace_folder(), fixtures::test_key(), fixtures::recording_copier(copies_));
              if (!opened) ::_exit(1);
              // The copy passes 8 KiB long before it is complete: the backup dies in the middle of it.
              fixtures::die_at_file_size(8192);
              (void)create_backup(*opened, destination);
            }),
            SIGXFSZ);
  // Opened again only after the child has ended, so the parent and the child never have the
  // workspace open at the same time.
  auto reopened = open_vault(workspace_folder(), fixtures::test_key(), fixtures::recording_copier(copies_));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_text();
  vault_.emplace(std::move(*reopened));
  std::set<std::string> left = names_in(out());
  left.erase("notes.txt");
  ASSERT_FALSE(left.empty());
  // The prefix is the destination's name with a dot in front and one after it. A finished
  // "backup.db" would fail this check too, so it also shows that the child died before the file
  // got its final name.
  for (const std::string& name : left) EXPECT_TRUE(name.starts_with(".backup.db.")) << name;

  auto key = create_backup(*vault_, destination);
  ASSERT_TRUE(key.has_value()) << key.error().debug_text();
  EXPECT_EQ(names_in(out()), (std::set<std::string>{"backup.db", "notes.txt"}));
  EXPECT_EQ(file_bytes(out() / "notes.txt"), "kept");
  auto inspection = inspect_backup(destination, *key);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
  EXPECT_EQ(inspection->run_ids, (std::vector<std::string>{"run-a", "run-b", "run-c"}));
}

TEST_F(BackupTest, RemovesTheLeftoversOfEveryKilledBackupInTheFolder) {
  // Whatever name each was made for, and however far it got.
  leave_killed_backup(out() / ".backup.db.1765843200000000001.partial", {"", "-journal"});
  // Made for another destination than the one backed up below, and with all three companions:
  // cleaning goes by the shape of the name and the lock file, not by the name of the new backup.
  leave_killed_backup(out() / ".ledgrove-backup.db.17.partial", {"", "-journal", "-wal", "-shm"});
  // An empty list leaves the lock file without its temporary, as when a backup dies between
  // claiming the name and its first write. The lock file must go as well.
  leave_killed_backup(out() / ".other name.db.5.partial", {});
  ASSERT_TRUE(create_backup(*vault_, out() / "backup.db").has_value());
  EXPECT_EQ(names_in(out()), std::set<std::string>{"backup.db"});
}

// A caller that cannot take the backup away midway stops it before anything is done in its folder:
// no temporary, no lock file, and not even the leftovers of a killed backup are removed.
TEST_F(BackupTest, ABackupItsCallerCannotTakeAwayChangesNothing) {
  add_runs();
  leave_killed_backup(out() / ".backup.db.17.partial", {"", "-journal"});
  write_text(out() / "notes.txt", "kept");
  // Taken after the leftovers and the note are in place, so the comparison covers the dead lock
  // file too. Contents are compared and not just names, so a rewritten file would show.
  const auto before = contents_of(out());
  fs::path told;
  // The callback is told the name of the temporary before it exists, and its false stops the
  // backup with RecoveryCopy.
  auto refused = create_backup(*vault_, out() / "backup.db", [&](const fs::path& temporary) {
    told = temporary;
    return false;
  });
  EXPECT_EQ(code_of(refused), VaultErrorCode::RecoveryCopy);
  EXPECT_EQ(told.parent_path(), out());
  EXPECT_TRUE(told.filename().string().starts_with(".backup.db.")) << told;
  EXPECT_EQ(contents_of(out()), before);
  // The same call with a callback that agrees goes through, and now the killed backup's files are
  // removed. This shows that they had been kept because of the refusal and not because they were
  // not recognised.
  ASSERT_TRUE(create_backup(*vault_, out() / "backup.db", [](const fs::path&) { return true; }).has_value());
  EXPECT_EQ(names_in(out()), (std::set<std::string>{"backup.db", "notes.txt"}));
}

TEST_F(BackupTest, LeavesTheTemporariesOfLiveBackupsAndEverythingNotOurs) {
  // Another process's backup still running, one of this process, and files that only look like
  // the leftovers of ours: each is kept byte for byte while the new backup is made beside them.
  leave_killed_backup(out() / ".live.db.1.partial", {"", "-journal"});
  // The lock object lives in the child until its function returns, so the lock is held for as long
  // as hold() blocks. Returning 1 on failure reaches finish(), whose result is checked at the end.
  fixtures::OtherProcess other([&](const std::function<void()>& hold) {
    auto taken = platform::acquire_existing_lock_file(temporary_lock_path(out() / ".live.db.1.partial"));
    if (!taken) return 1;
    hold();
    return 0;
  });
  ASSERT_TRUE(other.holding());
  // The second live temporary is locked by this very process. The lock object stays in scope to
  // the end of the test; a lock dropped earlier would turn these files into leftovers that the new
  // backup may remove.
  leave_killed_backup(out() / ".mine.db.2.partial", {""});
  auto held = platform::acquire_existing_lock_file(temporary_lock_path(out() / ".mine.db.2.partial"));
  ASSERT_TRUE(held.has_value()) << held.error().message();

  // This name has the right shape, with a file name and then digits, but no lock file lies beside
  // it. The name alone must not be enough to delete a file.
  write_text(out() / ".photo.jpg.1700000000.partial", "another program's download");
  write_text(out() / ".notes.txt.5.partial", "someone's draft");
  // A lock file lies beside this one, but its text is not what temporary_lock_text gives.
  write_text(out() / ".notes.txt.5.partial.lock", "someone's lock");
  write_text(out() / ".sheet.xlsx.6.partial", "someone's sheet");
  // The lock text is genuine but written for the name ending in 7, while the file beside it ends
  // in 6. The text has to belong to the very temporary it lies beside.
  write_text(out() / ".sheet.xlsx.6.partial.lock", temporary_lock_text(out() / ".sheet.xlsx.7.partial"));
  // Our text, but beside a name no backup makes.
  write_text(out() / ".workspace.db.partial", "a copy");
  write_text(out() / ".workspace.db.partial.lock", temporary_lock_text(out() / ".workspace.db.partial"));
  const std::set<std::string> before = names_in(out());
  std::vector<std::string> contents;
  // The set iterates in sorted order, so the contents can be matched by index in the later loop
  // over the same set.
  for (const std::string& name : before) contents.push_back(file_bytes(out() / name));

  ASSERT_TRUE(create_backup(*vault_, out() / "backup.db").has_value());
  std::set<std::string> after = names_in(out());
  // erase returns the number of names removed, so this checks that the new backup is there and
  // takes it out of the comparison in one step.
  EXPECT_TRUE(after.erase("backup.db"));
  EXPECT_EQ(after, before);
  std::size_t index = 0;
  for (const std::string& name : before) EXPECT_EQ(file_bytes(out() / name), contents[index++]) << name;
  EXPECT_EQ(other.finish(), 0);
}

TEST(BackupTemporaryName, IsTheHiddenNameOfAFileAndATime) {
  struct Row {
    const char* name;
    bool is_backup;
  };
  // The accepted shape is a dot, a non-empty file name, a dot, digits only, and ".partial" at the
  // very end. In ".a.0.partial" the name is "a" and the time "0". Dots inside the name are fine,
  // so the digits have to be looked for from the end: ".backup.db.17.partial" splits into
  // "backup.db" and "17".
  const std::vector<Row> rows = {
      {".backup.db.1765843200000000001.partial", true},
      {".a.0.partial", true},
      {".ledgrove backup (2).db.17.partial", true},
      {"backup.db.17.partial", false},   // not hidden
      {"..17.partial", false},           // no file name
      {".backup.db..partial", false},    // no time
      {".backup.db.17a.partial", false}, // not only digits
      {".backup.db.17.partial.tmp", false},
      {".backup.db.17", false},
      {".workspace.db.restore.partial", false},
      {".partial", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_backup_temporary_name(row.name), row.is_backup) << row.name;
}

// --- inspection -----------------------------------------------------------------------------------

TEST_F(BackupTest, InspectsABackupOfTheWorkspace) {
  add_runs();
  add_run_events();  // emptied in the copy
  const fs::path destination = out() / "backup.db";
  auto key = create_backup(*vault_, destination);
  ASSERT_TRUE(key.has_value());
  const std::string before = file_bytes(destination);

  auto inspection = inspect_backup(destination, *key);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
  EXPECT_EQ(inspection->schema_version, 7);
  EXPECT_EQ(inspection->run_ids, (std::vector<std::string>{"run-a", "run-b", "run-c"}));
  // "run-a" is completed, so it is missing here although it is in the full list. The prepared and
  // the running run both count as not ended.
  EXPECT_EQ(inspection->non_terminal_run_ids, (std::vector<std::string>{"run-b", "run-c"}));
  const std::string sha(fixtures::kSha256);
  EXPECT_EQ(inspection->managed_inputs, (std::vector<ManagedInputRow>{
                                            {"run-a", "src-1", "file-1", "inputs/run-a.csv", sha},
                                            {"run-b", "src-1", "file-1", "inputs/run-b.csv", sha},
                                            {"run-c", "src-1", "file-1", "inputs/run-c.csv", sha},
                                        }));
  // The expected number is read from the workspace, and the check after it rules out that both
  // sides are merely zero.
  EXPECT_EQ(inspection->revision_count,
            static_cast<std::uint64_t>(fixtures::integer_locked(*vault_, "SELECT COUNT(*) FROM revisions")));
  EXPECT_GT(inspection->revision_count, 0U);
  // with_inputs gives each of the three runs one mapping, so 3. The financial history is empty
  // because no review decision was ever committed.
  EXPECT_EQ(inspection->mapping_count, 3U);
  EXPECT_EQ(inspection->financial_history_count, 0U);

  // Read-only: the file keeps its bytes and gets no companion.
  EXPECT_EQ(file_bytes(destination), before);
  EXPECT_EQ(names_in(out()), std::set<std::string>{"backup.db"});
}

// A backup read back, by inspection or by a restore that takes it or refuses it, leaves its folder
// as it was: no companion appears beside it and every file keeps its bytes. A copy of a workspace
// is a database in write-ahead-log mode, on which even a read-only connection of SQLite's makes
// "-wal" and "-shm"; its log, when it lies beside it, is still part of what is read.
TEST_F(BackupTest, ReadingABackupLeavesItsFolderAsItWas) {
  add_runs();
  auto made_key = create_backup(*vault_, out() / "made.db");
  ASSERT_TRUE(made_key.has_value());
  // Everything so far goes into the workspace file itself; the run events then stay in its log.
  ASSERT_EQ(fixtures::integer_locked(*vault_, "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
  // The order matters: committed after the checkpoint, the events are in the log but not in the
  // main file. A copy of the main file alone therefore passes as having none, while the same copy
  // with its "-wal" is refused as BackupNotQuiesced.
  add_run_events();
  const fs::path live = workspace_folder() / "workspace.db";
  ASSERT_GT(fs::file_size(live.string() + "-wal"), 0U);

  enum class From : std::uint8_t { Backup, Workspace };
  struct Row {
    const char* name;
    From from;                    // a backup made by the program, or the workspace file itself
    // Companions come in two ways: these are real ones taken from the open workspace, while the
    // next field writes made-up content such as an empty log.
    std::vector<std::string> copied;  // companions of the workspace file copied beside it
    std::vector<std::pair<std::string, std::string>> written;  // companions written with this content
    std::optional<VaultErrorCode> code;  // of the inspection and of the restore
  };
  const std::vector<Row> rows = {
      {"a backup made by the program", From::Backup, {}, {}, std::nullopt},
      {"a copy of the workspace file alone, read as it is", From::Workspace, {}, {}, std::nullopt},
      {"with its log, whose run events count", From::Workspace, {"-wal"}, {}, VaultErrorCode::BackupNotQuiesced},
      {"with its log and its shared memory", From::Workspace, {"-wal", "-shm"}, {}, VaultErrorCode::BackupNotQuiesced},
      {"with its shared memory only", From::Workspace, {"-shm"}, {}, std::nullopt},
      {"with an empty log", From::Workspace, {}, {{"-wal", ""}}, std::nullopt},
      // Read as in place: a read-only open does not undo a transaction, and so refuses the file.
      {"a backup with a journal left to undo", From::Backup, {}, {{"-journal", std::string(4096, 'j')}},
       VaultErrorCode::InvalidRecoveryKey},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a folder of its own, so companions from one row cannot be picked up by the
    // next and the comparison covers that row's files only.
    const fs::path folder = out() / ("row-" + std::to_string(index));
    fs::create_directory(folder);
    const fs::path file = folder / "backup.db";
    fs::copy_file(row.from == From::Backup ? out() / "made.db" : live, file);
    // A backup opens with the key drawn for it, while a copy of the workspace file is still under
    // the workspace's own key.
    const WorkspaceKey key = row.from == From::Backup ? *made_key : fixtures::test_key();
    for (const std::string& suffix : row.copied) fs::copy_file(live.string() + suffix, file.string() + suffix);
    for (const auto& [suffix, content] : row.written) write_text(file.string() + suffix, content);
    // Taken once the companions are in place. The same snapshot serves for the inspection and for
    // the restore, so a change made by either is caught.
    const auto before = contents_of(folder);

    auto inspection = inspect_backup(file, key);
    EXPECT_EQ(code_of(inspection), row.code);
    if (inspection) {
      EXPECT_EQ(inspection->run_ids, (std::vector<std::string>{"run-a", "run-b", "run-c"}));
    }
    EXPECT_EQ(contents_of(folder), before) << "after the inspection";

    // The index advances here, at its last use in the loop, so the source folder and the restore
    // target of a row carry the same number.
    const fs::path target = dir_ / ("restored-" + std::to_string(index++));
    auto restored = restore_backup(file, key, target);
    EXPECT_EQ(code_of(restored), row.code);
    EXPECT_EQ(contents_of(folder), before) << "after the restore";
    if (restored) {
      EXPECT_EQ(restored->imported_run_ids, (std::vector<std::string>{"run-a", "run-b", "run-c"}));
    } else {
      // Reports each leftover by name instead of only stating that the target is not empty.
      for (const std::string& name : names_in(target)) ADD_FAILURE() << "left behind: " << name;
    }
  }
  // The private copies went with the reads that made them.
  const std::string ours = std::string(kSourceCopyFolderPrefix) + std::to_string(platform::current_process_id()) + "-";
  // The prefix includes this process's id, so private copies belonging to tests running at the
  // same time in other processes are not mistaken for ones left here.
  for (const std::string& name : names_in(platform::runtime_temp_folder())) {
    EXPECT_FALSE(name.starts_with(ours)) << name;
  }
}

// Works on databases made directly under test_key(), without a vault. This allows schema versions
// and contents that create_backup would not produce.
class InspectionTest : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return dir_ / name; }

  // A database of `version` under test_key(), changed by `sql` when given.
  fs::path database(std::string_view name, std::int64_t version, std::string_view sql = {}) const {
    const fs::path file = path(name);
    fixtures::create_database(file, fixtures::test_key(), version);
    if (!sql.empty()) {
      // The connection closes at the end of this block, before the path is handed out, so the
      // caller inspects a file that no one else has open.
      Connection connection = fixtures::open_keyed(file, fixtures::test_key());
      fixtures::exec(connection, sql);
    }
    return file;
  }

  fixtures::TempDir dir_;
};

TEST_F(InspectionTest, AcceptsOnlyTheCurrentVersionAndTheOneBefore) {
  struct Row {
    const char* name;
    std::int64_t version;
    std::string_view sql;
    std::optional<VaultErrorCode> code;
    // Compared only when the inspection succeeds, so the rows that expect a refusal leave it at
    // zero.
    std::int64_t reported = 0;
  };
  // The version number and the schema are separate checks. A schema of 7 stamped 8 is refused for
  // its number, as FutureSchema; a schema of 5 stamped 7 has an accepted number and is refused as
  // Integrity, because its tables do not match. Version 6 passes only with its own schema, and is
  // reported as 6, not raised to 7.
  const std::vector<Row> rows = {
      {"version 7", 7, {}, std::nullopt, 7},
      {"version 6 with its own schema", 6, {}, std::nullopt, 6},
      {"version 5", 5, {}, VaultErrorCode::IncompatibleBackupSchema},
      {"version 0", 0, {}, VaultErrorCode::IncompatibleBackupSchema},
      {"version 8", 7, "PRAGMA user_version = 8", VaultErrorCode::FutureSchema},
      {"version 7 stamped on the schema of 5", 5, "PRAGMA user_version = 7", VaultErrorCode::Integrity},
      {"an extra table", 7, "CREATE TABLE extra(x)", VaultErrorCode::Integrity},
      {"a broken reference", 7,
       "PRAGMA foreign_keys = OFF; INSERT INTO mappings VALUES ('no-such-run', 'map-1', 'v1')",
       VaultErrorCode::Integrity},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = database("db-" + std::to_string(index++), row.version, row.sql);
    auto inspection = inspect_backup(file, fixtures::test_key());
    EXPECT_EQ(code_of(inspection), row.code);
    if (inspection) {
      EXPECT_EQ(inspection->schema_version, row.reported);
    }
  }
}

TEST_F(InspectionTest, RefusesABackupThatStillCarriesRunEvents) {
  // The event rows name this run, so it is inserted in the same script ahead of them. Without it
  // the rows could be refused for a broken reference instead of for the events.
  const std::string run =
      "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
      "VALUES ('run-1', '12ABC345', '{}', 'running', 0, 1);";
  struct Row {
    const char* name;
    std::string sql;
  };
  // One row for each of the two event tables, so a check that looked at only one of them would
  // fail here.
  const std::vector<Row> rows = {
      {"outbox row", run + "INSERT INTO outbox(event_id, run_id, kind, sequence) VALUES ('e', 'run-1', 'started', 0)"},
      {"control event", run + "INSERT INTO control_events(run_id, generation, sequence, kind, wire) "
                              "VALUES ('run-1', 1, 0, 'started', x'01')"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = database("db-" + std::to_string(index++), 7, row.sql);
    EXPECT_EQ(code_of(inspect_backup(file, fixtures::test_key())), VaultErrorCode::BackupNotQuiesced);
  }
}

TEST_F(InspectionTest, ReportsAKeyThatDoesNotOpenTheFileAsAnInvalidRecoveryKey) {
  const fs::path good = database("good.db", 7);
  write_text(path("notes.txt"), "this is a text file and no database at all, whatever key is tried on it\n");
  write_text(path("empty-named.db"), "");
  struct Row {
    const char* name;
    fs::path file;
    WorkspaceKey key;
  };
  // A wrong key cannot be told from a file that is no database, since either way the content does
  // not decrypt to one. The missing file and the folder get the same code, so a caller has one
  // answer to handle for a file that does not open.
  const std::vector<Row> rows = {
      {"another key", good, fixtures::test_key(9)},
      {"a text file", path("notes.txt"), fixtures::test_key()},
      {"a missing file", path("missing.db"), fixtures::test_key()},
      {"a folder", dir_.path(), fixtures::test_key()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(inspect_backup(row.file, row.key)), VaultErrorCode::InvalidRecoveryKey);
  }
  EXPECT_FALSE(fs::exists(path("missing.db")));  // never created
}

// SQLite opens what it is given with a blocking open: a FIFO would hold the inspection until a
// writer came. Whatever is no regular file, the backup or a log or journal beside it, is a file
// that cannot be read, and says so at once.
TEST_F(InspectionTest, AnswersAtOnceForWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo(path("pipe.db").c_str(), 0600), 0);
  fs::create_directory(path("folder.db"));
  const fs::path logged = database("logged.db", 7);
  // Here the backup itself is a good database and only its log is a FIFO, so checking the main
  // file alone would not be enough; the same goes for the journal below.
  ASSERT_EQ(::mkfifo(path("logged.db-wal").c_str(), 0600), 0);
  const fs::path journaled = database("journaled.db", 7);
  fs::create_directory(path("journaled.db-journal"));
  struct Row {
    const char* name;
    fs::path file;
  };
  std::vector<Row> rows = {
      {"a FIFO", path("pipe.db")},
      {"a folder", path("folder.db")},
      {"a backup whose log is a FIFO", logged},
      {"a backup whose journal is a folder", journaled},
  };
  // Added only where the device exists, so the test still runs in an environment without it.
  if (fs::is_character_file("/dev/zero")) rows.push_back({"a device", "/dev/zero"});
  // contents_of does not open the FIFOs, so taking this snapshot cannot hang.
  const auto before = contents_of(dir_.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<VaultErrorCode> code;
    // The time bound turns a blocked open into a failed expectation instead of a test run that
    // never ends. The code is kept outside the call, so it can be compared afterwards and stays
    // empty if no answer was stored.
    EXPECT_TRUE(platform::testing::ends_within(kHangBound, {path("pipe.db"), path("logged.db-wal")},
                                               [&] { code = code_of(inspect_backup(row.file, fixtures::test_key())); }));
    EXPECT_EQ(code, VaultErrorCode::InvalidRecoveryKey);
  }
  EXPECT_EQ(contents_of(dir_.path()), before);
}

TEST_F(InspectionTest, RefusesPathsThatAreNotPlainAndLocal) {
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  fixtures::create_database(real / "backup.db", fixtures::test_key(), 7);
  fs::create_directory_symlink(real, dir_ / "linked");
  fs::create_symlink(real / "backup.db", dir_ / "file-link.db");
  // The plain path has to work first. Otherwise the refusals below might come from an unreadable
  // database and prove nothing about the paths.
  ASSERT_FALSE(code_of(inspect_backup(real / "backup.db", fixtures::test_key())));

  struct Row {
    const char* name;
    fs::path file;
  };
  // The first three rows all lead to the good file just inspected, so they are refused for how the
  // path is written or linked, not for what it reaches. The dot-dot row is refused even though it
  // resolves back to the same folder.
  const std::vector<Row> rows = {
      {"through a linked folder", dir_ / "linked" / "backup.db"},
      {"a link to the file", dir_ / "file-link.db"},
      {"a dot-dot component", real / ".." / "real" / "backup.db"},
      {"a network share", fs::path("//server/share/backup.db")},
      {"a network share in backslashes", fs::path("\\\\server\\share\\backup.db")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(inspect_backup(row.file, fixtures::test_key())), VaultErrorCode::InvalidRecoveryDestination);
  }
}

TEST_F(InspectionTest, SortsRunsIntoTheirListsByState) {
  const fs::path file = database("states.db", 7);
  {
    Connection connection = fixtures::open_keyed(file, fixtures::test_key());
    // Inserted from e down to a with ordinals 1 to 5, so sorting by id and sorting by creation
    // give opposite orders. The expected lists begin with "run-a" and thus follow the id.
    const std::vector<std::pair<const char*, const char*>> runs = {
        {"run-e", "failed"},    {"run-d", "running"},  {"run-c", "cancelled"},
        {"run-b", "completed"}, {"run-a", "prepared"}};
    int ordinal = 1;
    for (const auto& [id, state] : runs) insert_raw_run(connection, id, state, ordinal++);
    fixtures::exec(connection, "INSERT INTO revisions VALUES ('run-b', 0, '{}'), ('run-b', 1, '{}')");
    fixtures::exec(connection, "INSERT INTO mappings VALUES ('run-a', 'map-1', 'v1')");
    // Three kinds of action, among them an undo of the first row. The expected count is 3: rows
    // are counted as they stand, and an undo does not cancel the accept before it.
    fixtures::exec(connection,
                   "INSERT INTO financial_history VALUES ('run-b', 1, 0, 's-1', 'actor', 'accept', 1), "
                   "('run-b', 2, 0, 's-1', 'actor', 'undo', 1), ('run-b', 3, 0, 's-2', 'actor', 'reject', 1)");
  }
  auto inspection = inspect_backup(file, fixtures::test_key());
  ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
  EXPECT_EQ(inspection->run_ids, (std::vector<std::string>{"run-a", "run-b", "run-c", "run-d", "run-e"}));
  EXPECT_EQ(inspection->non_terminal_run_ids, (std::vector<std::string>{"run-a", "run-d"}));
  // insert_raw_run writes two files for each of the five runs, so 10 rows. They are ordered by run
  // and then by file, which puts both files of "run-a" at 0 and 1 and the last file of "run-e" at
  // 9.
  ASSERT_EQ(inspection->managed_inputs.size(), 10U);
  EXPECT_EQ(inspection->managed_inputs[0], (ManagedInputRow{"run-a", "src-1", "file-1", "in/run-a-file-1.csv", "abc"}));
  EXPECT_EQ(inspection->managed_inputs[1], (ManagedInputRow{"run-a", "src-1", "file-2", "in/run-a-file-2.csv", "abc"}));
  EXPECT_EQ(inspection->managed_inputs[9].run_id, "run-e");
  EXPECT_EQ(inspection->revision_count, 2U);
  EXPECT_EQ(inspection->financial_history_count, 3U);
  EXPECT_EQ(inspection->mapping_count, 1U);
}

TEST_F(InspectionTest, AnEmptyBackupHasEmptyListsAndZeroCounts) {
  auto inspection = inspect_backup(database("empty.db", 7), fixtures::test_key());
  ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
  // Compares the whole result at once: three empty lists, schema version 7 and three zero counts.
  // The values are given by position, so reordering the members of BackupInspection means changing
  // this line too.
  EXPECT_EQ(*inspection, (BackupInspection{{}, {}, {}, 7, 0, 0, 0}));
}

TEST_F(InspectionTest, CountsAndListsRefuseWhatTheirCallersMustNotPass) {
  Connection connection = fixtures::open_keyed(database("db", 7), fixtures::test_key());
  // The counts end up in unsigned fields, where -1 would turn into a huge number, so a negative
  // result is refused as Integrity.
  EXPECT_EQ(code_of(count_rows(connection, "SELECT -1")), VaultErrorCode::Integrity);
  // SQLite treats an unbound parameter as NULL, so this query would run and quietly count 0.
  // Refusing it exposes a caller that forgot to bind a value.
  EXPECT_EQ(code_of(count_rows(connection, "SELECT COUNT(*) FROM runs WHERE run_id = ?1")), VaultErrorCode::Database);
  // SQLite would convert the text to the integer 0 when asked for a number, so the type of the
  // result has to be checked and not just its value.
  EXPECT_EQ(code_of(count_rows(connection, "SELECT 'seven'")), VaultErrorCode::Database);
  EXPECT_EQ(code_of(query_run_ids(connection, "SELECT run_id FROM runs WHERE run_id = ?1")), VaultErrorCode::Database);
  auto listed = query_run_ids(connection, "SELECT 'b' UNION ALL SELECT 'a'");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"b", "a"}));  // the query's order, not sorted again
}

// --- check_local_path -----------------------------------------------------------------------------

TEST(CheckLocalPath, RefusesDotDotNetworkPathsAndLinksAnywhereOnTheWay) {
  const fixtures::TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  write_text(dir / "real" / "file.db", "x");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "real" / "file.db", dir / "file-link.db");
  // The target does not exist, so a check that follows links would see nothing there. The link
  // itself has to be examined for this path to be refused.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Row {
    const char* name;
    fs::path path;
    bool accepted;
  };
  // Existence is not required: missing components below a real folder are accepted, as is a
  // relative path. A link anywhere on the way is refused, also when the part behind it is missing
  // or when a trailing slash would make the system follow it.
  const std::vector<Row> rows = {
      {"existing file", dir / "real" / "file.db", true},
      {"existing folder with trailing slash", dir.path().string() + "/real/", true},
      {"missing components under a real folder", dir / "real" / "missing" / "deeper" / "b.db", true},
      {"root", fs::path("/"), true},
      {"relative", fs::path("some/relative/b.db"), true},
      {"single dot components", dir / "real" / "." / "file.db", true},
      {"dot-dot at the end", dir / "real" / "inner" / "..", false},
      {"dot-dot in the middle", dir / "real" / ".." / "real" / "file.db", false},
      {"relative dot-dot", fs::path("../b.db"), false},
      {"two leading slashes", fs::path("//server/share/b.db"), false},
      {"two leading backslashes", fs::path("\\\\server\\share\\b.db"), false},
      {"a linked folder on the way", dir / "linked" / "file.db", false},
      {"a missing file under a linked folder", dir / "linked" / "missing" / "b.db", false},
      {"a linked folder with trailing slash", dir.path().string() + "/linked/", false},
      {"the file itself a link", dir / "file-link.db", false},
      {"a dangling link", dir / "dangling", false},
  };
  for (const Row& row : rows) {
    // The path goes into the trace along with the row's name, because the temporary folder's
    // location is part of what is checked and differs from run to run.
    SCOPED_TRACE(std::string(row.name) + ": " + row.path.string());
    const auto checked = check_local_path(row.path);
    if (row.accepted) {
      EXPECT_TRUE(checked.has_value());
    } else {
      EXPECT_EQ(code_of(checked), VaultErrorCode::InvalidRecoveryDestination);
    }
  }
}

}  // namespace
}  // namespace ledgrove::vault
