/*
 * Checks how a keyed backup file is turned into a new workspace folder, and what is left on disk
 * when that fails. The fixture opens a vault with three runs, takes one backup and keeps the key
 * that create_backup returned; a test then alters the backup, the key or the destination, calls
 * restore_backup, and compares the error code, the names in the folder and often the file bytes.
 * Tables of cases give each restore a numbered subfolder, so one row's files cannot decide the
 * next row's result. The later tests end child processes by signals and hold lock files, because
 * the lock is what separates a dead restore's leftovers from a live restore's copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "support/store_fixtures.hpp"
#include "support/user_fixtures.hpp"
#include "support/file_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "backup/backup_internal.hpp"
#include "backup/temporary_claim.hpp"
#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/platform/testing/stuck_open.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;

// Compared as a whole set with the names in a restored folder, so a leftover copy, journal or lock
// file fails a test just as a missing workspace file does.
const std::set<std::string> kWorkspaceFiles = {"workspace.db", "workspace.key"};
// In sorted order, while SetUp inserts run-b, run-c and then run-a: a restore that reported runs
// in insertion order would not match.
const std::vector<std::string> kRunIds = {"run-a", "run-b", "run-c"};

using fixtures::file_bytes;
using fixtures::write_text;
using fixtures::names_in;

// Works from another folder for the life of the value.
class CurrentFolder {
 public:
  // The old folder is read in the initializer, before the body changes it; the other way round the
  // destructor would return to the new folder.
  explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  // A second copy would change the working folder back a second time, at a moment its owner does
  // not expect.
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  // The working folder belongs to the whole process, so tests that run later would otherwise
  // resolve relative paths against a folder of this test.
  ~CurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A workspace with three runs (run-b prepared, run-c running, run-a completed), each naming one
// managed input and one mapping, and one backup of it.
class RestoreTest : public ::testing::Test {
 protected:
  // Builds the state in the order it depends on: the folder, the vault in it, the runs, and last
  // the backup, which therefore holds all three runs.
  void SetUp() override {
    fs::create_directory(workspace_folder());
    auto opened = open_vault(workspace_folder(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    add_run(fixtures::prepared_snapshot("run-b"));
    RunSnapshot running = fixtures::prepared_snapshot("run-c");
    running.state = StoredRunState::Running;
    add_run(running);
    add_run(fixtures::completed_snapshot("run-a"));
    fs::create_directory(backups());
    auto key = create_backup(*vault_, backup());
    ASSERT_TRUE(key.has_value()) << key.error().debug_text();
    // Restores need this key, not the one the vault was opened with; tests pass
    // fixtures::test_key(7) where they want a wrong key.
    backup_key_ = *key;
  }

  // Replaces the snapshot's inputs and mappings with one of each, the input's path being derived
  // from the run id: run-a gets "inputs/run-a.csv". An empty code means the insert succeeded. The
  // assertion returns from this helper alone, so SetUp carries on after a failure here.
  void add_run(RunSnapshot snapshot) {
    snapshot.managed_inputs = {{"src-1", "file-1", "inputs/" + snapshot.manifest.run_id + ".csv",
                                std::string(fixtures::kSha256)}};
    snapshot.mappings = {{"map-1", std::string(fixtures::kVersionText)}};
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, snapshot)));
  }

  // The workspace, the backups and the destination are siblings beside the scratch folder, so a
  // listing of one never includes files of another.
  fs::path workspace_folder() const { return user_.scratch().parent_path() / "workspace"; }
  fs::path backups() const { return user_.scratch().parent_path() / "backups"; }
  fs::path backup() const { return backups() / "backup.db"; }
  // SetUp does not create this folder. A test that needs something in it beforehand makes it
  // first; the others leave that to the restore.
  fs::path destination() const { return user_.scratch().parent_path() / "restored"; }

  // A copy of the backup under a new name (a backup is a plain file and may be moved around).
  fs::path copy_of_backup(const fs::path& to) const {
    fs::create_directories(to.parent_path());
    // Without an overwrite option copy_file throws if the target exists, so each copy needs a name
    // of its own.
    fs::copy_file(backup(), to);
    return to;
  }

  // A database that is not quiescent or not of a version a restore takes, under the backup key.
  fs::path raw_backup(std::string_view name, std::int64_t version, std::string_view sql = {}) const {
    // Made with the backup key, so that a restore gets past the key check and is refused for the
    // content or the version instead.
    const fs::path file = backups() / name;
    fixtures::create_database(file, backup_key_, version);
    if (!sql.empty()) {
      // The connection lives in this inner block, so it is gone before the path is handed to a
      // restore.
      Connection connection = fixtures::open_keyed(file, backup_key_);
      fixtures::exec(connection, sql);
    }
    return file;
  }

  fixtures::IsolatedUser user_;
  fixtures::CopyCalls copies_;
  // Declared after user_ and copies_ and so destroyed before them: the vault goes while the record
  // its copier was built from, and the user's folders, still exist.
  std::optional<Vault> vault_;
  WorkspaceKey backup_key_{};
};

// Follows one successful restore from the reported outcome through the folder's mode and names to
// the new key, and then opens the result as a workspace to compare its runs with the source
// vault's.
TEST_F(RestoreTest, BuildsAWorkspaceThatOpensWithTheRunsOfTheBackup) {
  const std::string backup_before = file_bytes(backup());
  const fs::path target = destination() / "nested" / "folder";  // created with its parents
  auto outcome = restore_backup(backup(), backup_key_, target);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();

  const std::string sha(fixtures::kSha256);
  // The second list names the runs that were not completed: run-b was prepared and run-c running,
  // while the completed run-a is missing from it. The inputs follow in run order, one for each
  // run, and the final 7 is the schema version.
  EXPECT_EQ(*outcome, (RestoreOutcome{kRunIds,
                                      {"run-b", "run-c"},
                                      0,
                                      {{"run-a", "src-1", "file-1", "inputs/run-a.csv", sha},
                                       {"run-b", "src-1", "file-1", "inputs/run-b.csv", sha},
                                       {"run-c", "src-1", "file-1", "inputs/run-c.csv", sha}},
                                      7}));
  EXPECT_EQ(names_in(target), kWorkspaceFiles);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits beside the nine permission bits, so the mode must be
  // exactly owner-only; 0755 or 01700 would both fail.
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  EXPECT_EQ(file_bytes(backup()), backup_before);  // read only
  // Shows that opening the backup left no "-wal", "-shm" or "-journal" file beside it, which the
  // comparison of its own bytes could not reveal.
  EXPECT_EQ(names_in(backups()), std::set<std::string>{"backup.db"});

  // A key of its own: neither the backup key nor the running workspace's.
  auto restored_key = read_key_file(target / "workspace.key");
  ASSERT_TRUE(restored_key.has_value()) << restored_key.error().debug_text();
  EXPECT_NE(*restored_key, backup_key_);
  EXPECT_NE(*restored_key, fixtures::test_key());

  auto restored = open_or_create_workspace(target);
  ASSERT_TRUE(restored.has_value()) << restored.error().debug_text();
  EXPECT_EQ(fixtures::integer_locked(*restored, "PRAGMA user_version"), 7);
  EXPECT_EQ(fixtures::integer_locked(*restored, "SELECT COUNT(*) FROM runs"), 3);
  for (const std::string& run_id : kRunIds) {
    SCOPED_TRACE(run_id);
    // Both sides are loaded through the same function, one from the source vault and one from the
    // restored one, so the comparison covers what a reader of the workspace gets and not the raw
    // rows.
    auto original = load_run_snapshot(*vault_, run_id);
    auto copy = load_run_snapshot(*restored, run_id);
    ASSERT_TRUE(original.has_value());
    ASSERT_TRUE(copy.has_value()) << copy.error().debug_text();
    EXPECT_TRUE(snapshot_equals(*original, *copy));
  }
  EXPECT_FALSE(fs::exists(target / kRecoveryFolderName));
  // The running workspace keeps working beside it.
  EXPECT_TRUE(vault_->verify_integrity().has_value());
}

TEST_F(RestoreTest, BringsABackupOfVersionSixToSevenWithoutAPreMigrationCopy) {
  {
    // Changes the version number alone and leaves the tables as they were. The block ends the
    // connection before the backup is inspected and restored.
    Connection connection = fixtures::open_keyed(backup(), backup_key_);
    fixtures::exec(connection, "PRAGMA user_version = 6");
  }
  // Confirms that the backup now reads as version 6; without this a change that had no effect
  // would let the test pass on a version 7 file.
  ASSERT_EQ(inspect_backup(backup(), backup_key_)->schema_version, 6);

  auto outcome = restore_backup(backup(), backup_key_, destination());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  EXPECT_EQ(outcome->schema_version, 7);
  EXPECT_EQ(outcome->imported_run_ids, kRunIds);
  auto restored = open_or_create_workspace(destination());
  ASSERT_TRUE(restored.has_value()) << restored.error().debug_text();
  EXPECT_EQ(fixtures::integer_locked(*restored, "PRAGMA user_version"), 7);
  // An upgrade of the restored copy may leave no recovery folder in the new workspace, although
  // the version did move from 6 to 7.
  EXPECT_FALSE(fs::exists(destination() / kRecoveryFolderName));
}

TEST_F(RestoreTest, EscapesEveryUnusualByteOfTheBackupPath) {
  // These bytes have a meaning in a file URI: "#" starts a fragment, "?" starts the query and "%"
  // starts an escape. If "per%25cent.db" went in as it is, SQLite would decode "%25" and look for
  // "per%cent.db", so the percent sign itself has to become "%25".
  const std::vector<std::string> names = {
      "with spaces.db", "number#sign.db", "per%25cent.db", "question?mark.db", "ünïcødé Ölçü.db",
      "apostrophe's & ampersand=.db", "back\\slash.db"};
  int index = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The folder's name holds a space, "#" and "%" as well, so the escaping has to cover the whole
    // path and not just the file name.
    const fs::path file = copy_of_backup(backups() / "odd folder #%" / name);
    // A folder that already holds a workspace is refused, so each name needs a destination of its
    // own.
    const fs::path target = destination() / std::to_string(index++);
    auto outcome = restore_backup(file, backup_key_, target);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(outcome->imported_run_ids, kRunIds);
    EXPECT_EQ(names_in(target), kWorkspaceFiles);
  }
}

// Checks the address as text, without a database: an absolute path becomes a file URI with its
// query, and a path that cannot be given as one is refused.
TEST(BackupSourceAddress, EscapesEachByteOutsideTheUnreservedSet) {
  struct Row {
    fs::path path;
    std::optional<std::string> address;
  };
  // Escapes go byte by byte: a space, 0x20, becomes "%20", and the two UTF-8 bytes C3 A9 become
  // "%C3%A9". Slash and colon stay as they are. The refused rows are a relative path, an empty
  // one, one with the byte FF, which never occurs in UTF-8, and one with a zero byte; its explicit
  // length of 10 keeps the text after the zero, where a plain literal would end at "/nul".
  const std::vector<Row> rows = {
      {"/tmp/a b.db", "file:///tmp/a%20b.db?mode=ro"},
      {"/x/#?%&=+'.db", "file:///x/%23%3F%25%26%3D%2B%27.db?mode=ro"},
      {"/keep/-._~:/AZaz09", "file:///keep/-._~:/AZaz09?mode=ro"},
      {"/\xC3\xA9\\", "file:///%C3%A9%5C?mode=ro"},
      {"/", "file:///?mode=ro"},
      {"relative/b.db", std::nullopt},
      {"", std::nullopt},
      {"/invalid/\xFF.db", std::nullopt},
      {fs::path(std::string("/nul\0/b.db", 10)), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    auto address = backup_source_address(row.path);
    // A row without an address expects a refusal, and each refusal carries the same code as a bad
    // destination.
    if (row.address) {
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(*address, *row.address);
    } else {
      EXPECT_EQ(code_of(address), VaultErrorCode::InvalidRecoveryDestination);
    }
  }
  // A file read in place, alone, is opened immutable: SQLite then takes no lock and makes nothing
  // beside it.
  EXPECT_EQ(backup_source_address("/tmp/a b.db", SourceOpen::Immutable).value(),
            "file:///tmp/a%20b.db?mode=ro&immutable=1");
}

TEST_F(RestoreTest, RefusesADestinationThatHoldsPartOfAWorkspace) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
  };
  // One of these names is enough for a refusal. The last row places a partial copy with no lock
  // file next to it, so nothing marks it as a leftover that may be removed.
  const std::vector<Row> rows = {
      {"only workspace.key", {"workspace.key"}},
      {"only workspace.db", {"workspace.db"}},
      {"both", {"workspace.db", "workspace.key"}},
      {"the copy of an interrupted restore", {".workspace.db.restore.partial"}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = destination() / std::to_string(index++);
    fs::create_directories(target);
    // The expected names are collected as the files are written rather than listed afterwards, so
    // the set does not depend on what the folder turns out to hold.
    std::set<std::string> before = {"unrelated.txt"};
    write_text(target / "unrelated.txt", "kept");
    for (const std::string& file : row.files) {
      write_text(target / file, "placed by someone else: " + file);
      before.insert(file);
    }
    EXPECT_EQ(code_of(restore_backup(backup(), backup_key_, target)), VaultErrorCode::InvalidRecoveryDestination);
    EXPECT_EQ(names_in(target), before);
    // The names alone would not show a file that was replaced under the same name, so the text is
    // compared too.
    for (const std::string& file : row.files) EXPECT_EQ(file_bytes(target / file), "placed by someone else: " + file);
  }
}

TEST_F(RestoreTest, RefusesPathsThatAreNotPlainLocalAndAbsolute) {
  // Holds a second, valid backup. The linked path leads to it, and "real/../backup.db" leads to
  // the fixture's own backup, so those rows must be refused for the form of the path and not
  // because a file is missing.
  const fs::path real = backups() / "real";
  copy_of_backup(real / "backup.db");
  fs::create_directory_symlink(real, backups() / "linked");
  fs::create_directories(destination() / "real-target");
  fs::create_directory_symlink(destination() / "real-target", destination() / "linked-target");
  // A relative name without "..": only the rule that a restore source must be absolute refuses it.
  const CurrentFolder inside_backups(backups());
  const fs::path relative = backup().filename();
  // The name resolves from the current folder, so a missing file cannot be the reason for the
  // refusal below.
  ASSERT_TRUE(fs::exists(relative));

  struct Row {
    const char* name;
    fs::path backup;
    fs::path target;
  };
  const std::vector<Row> rows = {
      {"backup through a linked folder", backups() / "linked" / "backup.db", destination() / "a"},
      {"backup path with dot-dot", real / ".." / "backup.db", destination() / "b"},
      {"backup on a network share", "//server/share/backup.db", destination() / "c"},
      {"relative backup path", relative, destination() / "d"},
      {"destination through a linked folder", backup(), destination() / "linked-target" / "e"},
      {"destination is a link", backup(), destination() / "linked-target"},
      {"destination with dot-dot", backup(), destination() / "real-target" / ".." / "f"},
      {"destination on a network share", backup(), "//server/share/restored"},
      {"destination is a file", backup(), backup()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(restore_backup(row.backup, backup_key_, row.target)),
              VaultErrorCode::InvalidRecoveryDestination);
    // Nothing of the restore is left: at most the folder it created, empty.
    if (fs::is_directory(row.target)) {
      // Reached just for targets that exist as folders afterwards; the row whose target is the
      // backup file has no listing to check.
      EXPECT_TRUE(fs::is_empty(row.target));
    }
  }
  // The links and the dot-dot path lead to this folder or through it, so a restore that had
  // followed one of them could have left something here.
  EXPECT_TRUE(fs::is_empty(destination() / "real-target"));
}

// Covers failures at successive stages: a file that does not open under the key, leftover work in
// the backup, and a schema that does not fit. Each must give its own code and an empty folder.
TEST_F(RestoreTest, AFailedRestoreLeavesTheDestinationAsItWas) {
  struct Row {
    const char* name;
    // A function rather than a path, so that the file is made when its row runs and not while the
    // table is being built.
    std::function<fs::path()> backup;
    WorkspaceKey key;
    VaultErrorCode code;
  };
  // A wrong key, a missing file and a plain text file share one code. The version 8 file is
  // created as version 7 and then renumbered, and the unknown schema has a valid version 7 with
  // one table too many, so a version check alone would accept it.
  const std::vector<Row> rows = {
      {"wrong key", [&] { return backup(); }, fixtures::test_key(7), VaultErrorCode::InvalidRecoveryKey},
      {"missing file", [&] { return backups() / "missing.db"; }, backup_key_, VaultErrorCode::InvalidRecoveryKey},
      {"not a database",
       [&] {
         write_text(backups() / "notes.txt", "plain text, no database at all, and long enough to fill a header");
         return backups() / "notes.txt";
       },
       backup_key_, VaultErrorCode::InvalidRecoveryKey},
      {"control event left",
       [&] {
         // The event refers to run-1, so the run is inserted before it. The one event row is what
         // makes the backup count as not quiesced.
         return raw_backup("events.db", 7,
                           "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
                           "VALUES ('run-1', '12ABC345', '{}', 'running', 0, 1); "
                           "INSERT INTO control_events(run_id, generation, sequence, kind, wire) "
                           "VALUES ('run-1', 1, 0, 'started', x'01')");
       },
       backup_key_, VaultErrorCode::BackupNotQuiesced},
      {"outbox row left",
       [&] {
         return raw_backup("outbox.db", 7,
                           "INSERT INTO runs(run_id, root, manifest_json, state, store_version, creation_ordinal) "
                           "VALUES ('run-1', '12ABC345', '{}', 'running', 0, 1); "
                           "INSERT INTO outbox(event_id, run_id, kind, sequence) VALUES ('e', 'run-1', 'started', 0)");
       },
       backup_key_, VaultErrorCode::BackupNotQuiesced},
      {"version 5", [&] { return raw_backup("v5.db", 5); }, backup_key_, VaultErrorCode::IncompatibleBackupSchema},
      {"version 8", [&] { return raw_backup("v8.db", 7, "PRAGMA user_version = 8"); }, backup_key_,
       VaultErrorCode::FutureSchema},
      {"unknown schema", [&] { return raw_backup("extra.db", 7, "CREATE TABLE extra(x)"); }, backup_key_,
       VaultErrorCode::UnknownSchema},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = row.backup();
    const fs::path target = destination() / std::to_string(index++);
    EXPECT_EQ(code_of(restore_backup(file, row.key, target)), row.code);
    // The restore creates the target even when it then fails, and what it must leave is an empty
    // folder. This also keeps the listing below from running on a folder that is not there.
    ASSERT_TRUE(fs::is_directory(target));
    // Reports each leftover by name, where a plain check for emptiness would just say that
    // something was there.
    for (const std::string& name : names_in(target)) ADD_FAILURE() << "left behind: " << name;
  }
}

// The backup is attached by name, and SQLite's open of a FIFO waits for a writer: whatever is no
// regular file is refused at once, like a file that cannot be read, and leaves nothing behind.
TEST_F(RestoreTest, AnswersAtOnceForABackupThatIsNoRegularFile) {
  const fs::path pipe = backups() / "pipe.db";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(backups() / "folder.db");
  // The main file here is a good backup; the fault lies in the "-wal" name beside it, which SQLite
  // would open as that database's log.
  const fs::path logged = copy_of_backup(backups() / "logged.db");
  const fs::path log = backups() / "logged.db-wal";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  struct Row {
    const char* name;
    fs::path file;
  };
  std::vector<Row> rows = {
      {"a FIFO", pipe},
      {"a folder", backups() / "folder.db"},
      {"a backup whose log is a FIFO", logged},
  };
  // Added if the platform has this device; the other rows run in either case.
  if (fs::is_character_file("/dev/zero")) rows.push_back({"a device", "/dev/zero"});
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = destination() / std::to_string(index++);
    // Stays empty if the restore never returns, so the comparison with the expected code fails in
    // that case too.
    std::optional<VaultErrorCode> code;
    // Waiting on a FIFO has no end of its own, so the restore runs under a limit of 60 seconds and
    // a hang becomes a failed expectation.
    EXPECT_TRUE(platform::testing::ends_within(std::chrono::seconds(60), {pipe, log},
                                               [&] { code = code_of(restore_backup(row.file, backup_key_, target)); }));
    EXPECT_EQ(code, VaultErrorCode::InvalidRecoveryKey);
    for (const std::string& name : names_in(target)) ADD_FAILURE() << "left behind: " << name;
  }
  // Also shows that the pipes, the folder and the good copy were left in place, and that nothing
  // was added beside them.
  EXPECT_EQ(names_in(backups()), (std::set<std::string>{"backup.db", "folder.db", "logged.db", "logged.db-wal", "pipe.db"}));
}

TEST_F(RestoreTest, RemovesTheCompanionsOfItsCopyWhenItFails) {
  // Whatever SQLite left beside the copy goes with it, also what it would not clear itself.
  fs::create_directories(destination());
  // The copy itself and its lock file are absent, and stale companions alone do not block a
  // restore: it goes on and fails on the wrong key, not on the destination.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    write_text(destination() / (std::string(kRestoreTemporaryName) + suffix), "stale");
  EXPECT_EQ(code_of(restore_backup(backup(), fixtures::test_key(7), destination())),
            VaultErrorCode::InvalidRecoveryKey);
  for (const std::string& name : names_in(destination())) ADD_FAILURE() << "left behind: " << name;
}

TEST_F(RestoreTest, AFullDiskDuringTheCopyLeavesNothingBehind) {
  fs::create_directories(destination());
  {
    // Limits the size of a file to 16 KiB, which the copy exceeds, so a write fails partway. The
    // block lifts the limit again before the second restore.
    const fixtures::FileSizeLimit full_disk(16384);
    const auto failed = restore_backup(backup(), backup_key_, destination());
    ASSERT_FALSE(failed.has_value());
    // Either code is accepted, since the failed write may be reported as a general database error
    // or as a full disk.
    EXPECT_TRUE(failed.error() == VaultErrorCode::Database || failed.error() == VaultErrorCode::DiskFull)
        << failed.error().debug_text();
  }
  for (const std::string& name : names_in(destination())) ADD_FAILURE() << "left behind: " << name;
  // The same folder must take a complete restore straight away, which a remaining partial copy or
  // key file would prevent.
  auto outcome = restore_backup(backup(), backup_key_, destination());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  EXPECT_EQ(names_in(destination()), kWorkspaceFiles);
}

TEST_F(RestoreTest, AFailedFinalMoveRemovesTheKeyFileItWrote) {
  // A dangling link passes the look-up that follows links, but still holds the name, so the
  // move that never replaces fails at the very end.
  fs::create_directories(destination());
  fs::create_symlink(destination() / "nowhere.db", destination() / "workspace.db");
  // This code differs from the one for a refused destination, which shows that the restore got
  // past its first look at the folder and failed at the move.
  EXPECT_EQ(code_of(restore_backup(backup(), backup_key_, destination())), VaultErrorCode::RecoveryCopy);
  // The key file is written before the database is moved into place, so a failed move has to take
  // it away again; a key without its database would make the next restore refuse the folder.
  EXPECT_EQ(names_in(destination()), std::set<std::string>{"workspace.db"});
  EXPECT_TRUE(fs::is_symlink(destination() / "workspace.db"));
}

TEST_F(RestoreTest, AKeyFileThatAppearsMeanwhileIsLeftAlone) {
  fs::create_directories(destination());
  write_text(destination() / "workspace.key", "someone else's key file");
  // Calls the key writer directly, because restore_backup refuses a folder that already holds a
  // key file and would never reach this step.
  EXPECT_EQ(code_of(write_restored_key_file(destination(), fixtures::test_key(3))),
            VaultErrorCode::InvalidRecoveryDestination);
  EXPECT_EQ(file_bytes(destination() / "workspace.key"), "someone else's key file");
  EXPECT_EQ(names_in(destination()), std::set<std::string>{"workspace.key"});
}

TEST_F(RestoreTest, AKeyFileGuardRemovesItsFileOnlyWhileArmed) {
  fs::create_directories(destination());
  // The armed pass comes first and removes its file, so the second pass finds the name free; in
  // the other order the kept file would make the write fail.
  for (const bool disarm : {false, true}) {
    SCOPED_TRACE(disarm ? "disarmed" : "armed");
    {
      auto guard = write_restored_key_file(destination(), fixtures::test_key(3));
      ASSERT_TRUE(guard.has_value()) << guard.error().debug_text();
      EXPECT_TRUE(guard->armed());
      EXPECT_EQ(guard->path(), destination() / "workspace.key");
      // It is destroyed before the guard it was moved from. In the disarmed pass a source that had
      // stayed armed would still delete the file, and the check after the block would fail.
      std::optional<KeyFileGuard> moved(std::move(*guard));  // moving hands the duty over
      if (disarm) moved->disarm();
    }
    EXPECT_EQ(fs::exists(destination() / "workspace.key"), disarm);
  }
}

// --- a restore killed midway -----------------------------------------------------------------------

// The name of the restore's copy in `folder`, with `suffix` appended.
fs::path copy_in(const fs::path& folder, std::string_view suffix = {}) {
  fs::path path = folder / kRestoreTemporaryName;
  // Adds the text to the file name itself, as in ".lock" or "-wal"; the "/" operator would make it
  // a child of the copy's path.
  path += std::string(suffix);
  return path;
}

// What a restore killed after it made these files leaves: them, and the lock file of its copy,
// which nobody holds any more. `suffixes` name the copy ("") and its companions ("-journal", ...).
void leave_killed_restore(const fs::path& folder, const std::vector<std::string>& suffixes) {
  fs::create_directories(folder);
  const fs::path copy = copy_in(folder);
  // The body runs in a child process, since SIGKILL cannot be caught and would end the test
  // program itself.
  ASSERT_EQ(fixtures::signal_ending([&] {
              // The claim makes the lock file and comes before the files it stands for. It is
              // still held when the signal arrives, so no destructor runs and the lock file stays
              // on disk while the lock itself ends with the process.
              auto claim = claim_temporary(copy);
              // An ordinary exit is not the awaited signal, so a failed claim shows up as a
              // mismatch with SIGKILL.
              if (!claim) ::_exit(1);
              for (const std::string& suffix : suffixes) write_text(copy_in(folder, suffix), "half written");
              ::raise(SIGKILL);
            }),
            SIGKILL);
  ASSERT_TRUE(fs::exists(temporary_lock_path(copy)));
}

TEST_F(RestoreTest, TheNextRestoreRemovesTheCopyOfOneKilledWhileWritingIt) {
  fs::create_directories(destination());
  write_text(destination() / "unrelated.txt", "kept");
  // The copy passes 16 KiB long before it is complete: the restore dies in the middle of it.
  EXPECT_EQ(fixtures::signal_ending([&] {
              // The restore writes past the limit and is ended by SIGXFSZ, so no cleanup code of
              // its own gets to run.
              fixtures::die_at_file_size(16384);
              (void)restore_backup(backup(), backup_key_, destination());
            }),
            SIGXFSZ);
  // Makes sure there is a leftover to remove; otherwise the second restore would prove nothing.
  ASSERT_TRUE(fs::exists(copy_in(destination())));

  auto outcome = restore_backup(backup(), backup_key_, destination());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
  EXPECT_EQ(outcome->imported_run_ids, kRunIds);
  EXPECT_EQ(names_in(destination()), (std::set<std::string>{"unrelated.txt", "workspace.db", "workspace.key"}));
  EXPECT_EQ(file_bytes(destination() / "unrelated.txt"), "kept");
}

TEST_F(RestoreTest, RemovesWhateverAKilledRestoreLeftOfItsCopy) {
  struct Row {
    const char* name;
    std::vector<std::string> left;
  };
  // An empty suffix stands for the copy itself, and an empty list leaves nothing but the lock
  // file. The last row shows that companions are removed even when the copy they belong to is not
  // there.
  const std::vector<Row> rows = {
      {"killed before the copy was made", {}},
      {"the copy and its journal", {"", "-journal"}},
      {"the copy and every companion", {"", "-journal", "-wal", "-shm"}},
      {"a journal without its copy", {"-journal"}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = destination() / std::to_string(index++);
    leave_killed_restore(target, row.left);
    auto outcome = restore_backup(backup(), backup_key_, target);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(names_in(target), kWorkspaceFiles);
  }
}

TEST_F(RestoreTest, NeverTakesTheCopyOfALiveRestoreForALeftover) {
  // The lock is all that tells a live restore from a killed one: a holder of it, in another
  // process or in this one, keeps the copy where it is, and the restore is refused.
  struct Row {
    const char* name;
    bool other_process;
  };
  const std::vector<Row> rows = {{"held by another process", true}, {"held in this process", false}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = destination() / std::to_string(index++);
    // Makes the same files as a dead restore would; it is the lock taken below that turns them
    // into those of a live one.
    leave_killed_restore(target, {"", "-journal"});
    const fs::path lock = temporary_lock_path(copy_in(target));
    const std::set<std::string> before = names_in(target);
    {
      // Both holders live in this block, and its end releases whichever was used before the
      // restore that has to succeed.
      std::optional<fixtures::OtherProcess> other;
      std::optional<platform::LockFile> held;
      if (row.other_process) {
        // If the lock cannot be taken the child returns 1 without calling hold, so a failure in
        // the child is not mistaken for a held lock.
        other.emplace([&](const std::function<void()>& hold) {
          auto taken = platform::acquire_existing_lock_file(lock);
          if (!taken) return 1;
          hold();
          return 0;
        });
        ASSERT_TRUE(other->holding());
      } else {
        auto taken = platform::acquire_existing_lock_file(lock);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        held.emplace(std::move(*taken));
      }
      EXPECT_EQ(code_of(restore_backup(backup(), backup_key_, target)), VaultErrorCode::InvalidRecoveryDestination);
      EXPECT_EQ(names_in(target), before);
      // Checks the content as well, since the names would look the same if the restore had started
      // its own copy over this one.
      EXPECT_EQ(file_bytes(copy_in(target)), "half written");
      EXPECT_EQ(file_bytes(copy_in(target, "-journal")), "half written");
      if (other) {
        EXPECT_EQ(other->finish(), 0);
      }
    }
    // Once the holder is gone the same files are a leftover like any other.
    auto outcome = restore_backup(backup(), backup_key_, target);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(names_in(target), kWorkspaceFiles);
  }
}

// While the copy is written its names are with the termination handler, so that SIGTERM takes
// them away with the process: the lock file and the copy each once this restore made it new (a
// file someone else had under its name is never given), the copy's companions after it, and all
// of them taken back once the copy is in place or gone, whatever the restore's end.
TEST_F(RestoreTest, ItsCopyIsWithTheTerminationHandlerWhileItIsWritten) {
  // What the hooks saw for one path: whether something was there when it was handed over, how
  // often it was given back, and whether the name was free by then.
  struct Armed {
    fs::path path;
    bool existed;
    // A counter instead of a flag, so that a path given back twice fails the test as well as one
    // that is never given back.
    int let_go = 0;
    bool gone_when_let_go = false;
    bool made_is_at_name = false;  // the file told as made is the one at the name
  };
  std::vector<Armed> armed;
  // The hooks stay installed beyond a single restore and refer to the local list above. The number
  // returned by arm is the index into that list, by which the other two hooks find the path again.
  set_source_copy_arming({
      .arm = [&](const fs::path& path, SourceCopyEntry entry) -> std::optional<std::size_t> {
        EXPECT_EQ(entry, SourceCopyEntry::File) << path;
        armed.push_back({path, fs::exists(path)});
        return armed.size() - 1;
      },
      .let_go = [&](std::size_t entry) {
        Armed& a = armed.at(entry);
        ++a.let_go;
        // True after a success as well, because the copy has by then been moved to its final name.
        a.gone_when_let_go = !fs::exists(a.path);
      },
      .made = [&](std::size_t entry, platform::FileIdentity made) {
        Armed& a = armed.at(entry);
        struct stat at_name {};
        // Uses lstat so that a link at the name is judged as itself; following it could match a
        // file that lives elsewhere.
        a.made_is_at_name = ::lstat(a.path.c_str(), &at_name) == 0 && platform::identity_of(at_name) == made;
      },
  });
  // Declared after the list and therefore destroyed first, so the hooks are gone before the list
  // they write to, also when an assertion ends the test early.
  struct Disarm {
    ~Disarm() { set_source_copy_arming({}); }
  } disarm;

  enum class Before { Nothing, SomeonesCopy, SomeonesLockFile };
  struct Row {
    const char* name;
    Before before;
    WorkspaceKey key;
    std::optional<VaultErrorCode> code;
    std::vector<std::string> armed;  // the copy's name ("") with these suffixes, in order
  };
  // The lists show how far each restore got. The lock file is made first, so someone's file under
  // the copy's name stops the restore after ".lock", and someone's lock file stops it before
  // anything is handed over.
  const std::vector<Row> rows = {
      {"a restore that succeeds", Before::Nothing, backup_key_, std::nullopt,
       {".lock", "", "-journal", "-wal", "-shm"}},
      {"a restore that fails", Before::Nothing, fixtures::test_key(7), VaultErrorCode::InvalidRecoveryKey,
       {".lock", "", "-journal", "-wal", "-shm"}},
      {"someone's file under the copy's name", Before::SomeonesCopy, backup_key_,
       VaultErrorCode::InvalidRecoveryDestination, {".lock"}},
      {"someone's file under the lock file's name", Before::SomeonesLockFile, backup_key_,
       VaultErrorCode::InvalidRecoveryDestination, {}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Indexes start again at 0 for each row, in step with the expected list.
    armed.clear();
    const fs::path target = destination() / std::to_string(index++);
    fs::create_directories(target);
    if (row.before == Before::SomeonesCopy) write_text(copy_in(target), "someone's file");
    if (row.before == Before::SomeonesLockFile) write_text(temporary_lock_path(copy_in(target)), "someone's lock");
    // A success gives an empty code, which equals the nullopt of the first row.
    EXPECT_EQ(code_of(restore_backup(backup(), row.key, target)), row.code);

    std::vector<fs::path> paths;
    for (const Armed& a : armed) paths.push_back(a.path);
    std::vector<fs::path> wanted;
    for (const std::string& suffix : row.armed) wanted.push_back(copy_in(target, suffix));
    EXPECT_EQ(paths, wanted);
    for (const Armed& a : armed) {
      SCOPED_TRACE(a.path.filename().string());
      // The lock file and the copy are there when given, with the file this restore made there;
      // what SQLite makes beside the copy goes by its name.
      const bool made_here = a.path == temporary_lock_path(copy_in(target)) || a.path == copy_in(target);
      // For the companions nothing is asked about existence, as SQLite may or may not have made
      // them when their names are handed over.
      if (made_here) {
        EXPECT_TRUE(a.existed);
      }
      // Has to be false for the companions: they are armed by name, and no identity of a made file
      // may be reported for them.
      EXPECT_EQ(a.made_is_at_name, made_here);
      EXPECT_EQ(a.let_go, 1);
      EXPECT_TRUE(a.gone_when_let_go);
    }
    if (row.before == Before::SomeonesCopy) {
      EXPECT_EQ(file_bytes(copy_in(target)), "someone's file");
    }
  }
}

TEST_F(RestoreTest, ARestoreAfterOneEndedWhileWritingItsLockFileWorks) {
  // A restore ended by a signal or a stall between its lock file's creation and the end of its
  // text leaves that text cut short, down to nothing, and nobody holds it.
  const std::string text = temporary_lock_text(copy_in(destination()));
  struct Row {
    const char* name;
    std::string left;
  };
  // Both texts are beginnings of the real one, the second lacking its last three bytes. That is
  // what sets them apart from foreign text in a lock file, which makes a restore refuse the
  // folder.
  const std::vector<Row> rows = {
      {"an empty lock file", ""},
      {"a lock file cut short", text.substr(0, text.size() - 3)},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = destination() / std::to_string(index++);
    fs::create_directories(target);
    write_text(temporary_lock_path(copy_in(target)), row.left);
    auto outcome = restore_backup(backup(), backup_key_, target);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(outcome->imported_run_ids, kRunIds);
    EXPECT_EQ(names_in(target), (std::set<std::string>{"workspace.db", "workspace.key"}));
  }
}

TEST_F(RestoreTest, ACopyIsRemovedOnlyWhenALockFileOfOursSaysItIsOurs) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& lock)> place;  // the entry at the lock file's name, if any
  };
  // Near misses of a valid lock file: the right text with one byte too many, the right form for
  // another temporary, and the right text reached through a link. None of them may count as proof
  // that the copy can be deleted.
  const std::vector<Row> rows = {
      {"no lock file", [](const fs::path&) {}},
      {"a lock file with someone else's text", [](const fs::path& lock) { write_text(lock, "not ours\n"); }},
      {"our text with more after it",
       [](const fs::path& lock) {
         write_text(lock, temporary_lock_text(lock.parent_path() / kRestoreTemporaryName) + "x");
       }},
      {"the text of another temporary",
       [](const fs::path& lock) { write_text(lock, temporary_lock_text(lock.parent_path() / ".other.partial")); }},
      {"a link to a file with our text",
       [](const fs::path& lock) {
         // Placed beside the target folder and not in it, as "4.txt" for target "4", so the
         // listing of the target holds the link alone.
         const fs::path real = lock.parent_path().parent_path() / (lock.parent_path().filename().string() + ".txt");
         write_text(real, temporary_lock_text(lock.parent_path() / kRestoreTemporaryName));
         fs::create_symlink(real, lock);
       }},
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"a pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = destination() / std::to_string(index++);
    fs::create_directories(target);
    write_text(copy_in(target), "someone's file");
    write_text(copy_in(target, "-journal"), "someone's journal");
    row.place(temporary_lock_path(copy_in(target)));
    // Taken after the entry is placed, so the set includes it and the restore must leave that in
    // place too.
    const std::set<std::string> before = names_in(target);
    EXPECT_EQ(code_of(restore_backup(backup(), backup_key_, target)), VaultErrorCode::InvalidRecoveryDestination);
    EXPECT_EQ(names_in(target), before);
    EXPECT_EQ(file_bytes(copy_in(target)), "someone's file");
    // The journal is checked apart from the copy, because companions are removed by name and could
    // be lost even while the copy survives.
    EXPECT_EQ(file_bytes(copy_in(target, "-journal")), "someone's journal");
  }
}

}  // namespace
}  // namespace ledgrove::vault
