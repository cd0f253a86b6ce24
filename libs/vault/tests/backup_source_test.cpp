// The private copy that inspection and restore read a picked backup from when a log or journal
// of some content lies beside it: when it is made, where, how far it reads, what it gives the
// termination handler, and what the next start removes of one a killed process left.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/file_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "backup/backup_internal.hpp"
#include "backup/backup_source.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;
using fixtures::names_in;
using fixtures::write_text;

// Far beyond what any answer here takes; reached only by a read that never ends.
constexpr std::chrono::seconds kHangBound{60};
const std::vector<std::string> kRunIds = {"run-a", "run-b", "run-c"};

// The names created in a folder while the value lives, read from the kernel's notes at the end,
// so that a copy folder made and removed again within one call is seen too.
class Creations {
 public:
  explicit Creations(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
  }
  Creations(const Creations&) = delete;
  Creations& operator=(const Creations&) = delete;
  ~Creations() { ::close(fd_); }

  // The copy folders of this process among them.
  std::vector<std::string> copies() {
    alignas(inotify_event) char buffer[8192];
    while (true) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    const std::string ours = std::string(kSourceCopyFolderPrefix) + std::to_string(::getpid()) + "-";
    std::vector<std::string> found;
    for (const std::string& name : names_)
      if (name.starts_with(ours)) found.push_back(name);
    return found;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

// An environment variable set for the life of the value.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;
  ~Setting() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// A workspace with three runs whose rows are still in its log, a backup made of it, and a
// runtime folder and a temporary folder of the test's own.
class SourceCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& folder : {workspace(), runtime(), temporary(), picked()}) fs::create_directory(folder);
    fs::permissions(runtime(), fs::perms::owner_all);
    auto opened = open_vault(workspace(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    add_run(fixtures::prepared_snapshot("run-b"));
    RunSnapshot running = fixtures::prepared_snapshot("run-c");
    running.state = StoredRunState::Running;
    add_run(running);
    add_run(fixtures::completed_snapshot("run-a"));
    auto key = create_backup(*vault_, dir_ / "made.db");
    ASSERT_TRUE(key.has_value()) << key.error().debug_text();
    made_key_ = *key;
    ASSERT_GT(fs::file_size(log_of(live())), 0U);
  }

  void add_run(RunSnapshot snapshot) {
    snapshot.managed_inputs = {{"src-1", "file-1", "inputs/" + snapshot.manifest.run_id + ".csv",
                                std::string(fixtures::kSha256)}};
    snapshot.mappings = {{"map-1", std::string(fixtures::kVersionText)}};
    ASSERT_FALSE(code_of(fixtures::insert_committed(*vault_, snapshot)));
  }

  // Unsent run events, which from here on lie in the log alone.
  void add_run_events_to_the_log() {
    ASSERT_EQ(fixtures::integer_locked(*vault_, "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
    fixtures::exec_locked(*vault_, "INSERT INTO outbox(event_id, run_id, kind, sequence) "
                                   "VALUES ('evt-1', 'run-a', 'started', 0)");
    ASSERT_GT(fs::file_size(log_of(live())), 0U);
  }

  static fs::path log_of(const fs::path& file) { return file.string() + "-wal"; }
  fs::path workspace() const { return dir_ / "workspace"; }
  fs::path live() const { return workspace() / "workspace.db"; }
  fs::path runtime() const { return dir_ / "run"; }
  fs::path temporary() const { return dir_ / "tmp"; }
  fs::path picked() const { return dir_ / "picked"; }

  // The workspace file with its log beside it, copied as a person would copy them.
  fs::path workspace_with_log(const std::string& name) const {
    const fs::path file = picked() / name;
    fs::copy_file(live(), file);
    fs::copy_file(log_of(live()), log_of(file));
    return file;
  }

  fixtures::TempDir dir_;
  const Setting runtime_setting_{"XDG_RUNTIME_DIR", (dir_ / "run").string()};
  const Setting temporary_setting_{"TMPDIR", (dir_ / "tmp").string()};
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
  WorkspaceKey made_key_{};
};

// A database in write-ahead-log mode from its first page on, whose file holds only part of that
// page while its log holds every page: the file alone cannot tell a key that opens it.
fs::path first_page_in_the_log_only(const fs::path& file, const fs::path& scratch, const WorkspaceKey& key) {
  {
    Connection connection = fixtures::open_keyed(scratch, key);
    fixtures::exec(connection, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    fixtures::build_schema(connection, 7);
    // Taken while the connection is open: its close would write the log back.
    fs::copy_file(scratch, file);
    fs::copy_file(scratch.string() + "-wal", file.string() + "-wal");
  }
  fs::resize_file(file, 1000);
  return file;
}

TEST_F(SourceCopyTest, AKeyIsTriedOnTheFileAloneBeforeAnythingIsCopied) {
  add_run_events_to_the_log();
  enum class Key : std::uint8_t { Its, Another };
  struct Row {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    Key key;
    std::optional<VaultErrorCode> code;
    bool copied;
    bool made_backup = false;  // its key is the backup's, not the workspace's
  };
  const WorkspaceKey its_key = fixtures::test_key();
  const std::vector<Row> rows = {
      {"a backup alone, another key", [&](const fs::path& f) { fs::copy_file(dir_ / "made.db", f); return f; },
       Key::Another, VaultErrorCode::InvalidRecoveryKey, false, true},
      {"a workspace file with its log, another key", [&](const fs::path& f) { return workspace_with_log(f.filename().string()); },
       Key::Another, VaultErrorCode::InvalidRecoveryKey, false},
      {"a workspace file with its log and its shared memory, another key",
       [&](const fs::path& f) {
         workspace_with_log(f.filename().string());
         fs::copy_file(live().string() + "-shm", f.string() + "-shm");
         return f;
       },
       Key::Another, VaultErrorCode::InvalidRecoveryKey, false},
      {"a backup with a journal, another key",
       [&](const fs::path& f) {
         fs::copy_file(dir_ / "made.db", f);
         write_text(f.string() + "-journal", std::string(4096, 'j'));
         return f;
       },
       Key::Another, VaultErrorCode::InvalidRecoveryKey, false, true},
      {"a text file with a log",
       [&](const fs::path& f) {
         write_text(f, std::string(8192, 't'));
         write_text(log_of(f), std::string(4096, 'w'));
         return f;
       },
       Key::Its, VaultErrorCode::InvalidRecoveryKey, false},
      // Read from the copy: the run events lie in the log alone.
      {"a workspace file with its log, its key", [&](const fs::path& f) { return workspace_with_log(f.filename().string()); },
       Key::Its, VaultErrorCode::BackupNotQuiesced, true},
      {"a file whose first page lies in its log only, another key",
       [&](const fs::path& f) { return first_page_in_the_log_only(f, f.string() + ".scratch", its_key); },
       Key::Another, VaultErrorCode::InvalidRecoveryKey, true},
      // Opened, and read from the copy: only the cipher's own page check, which reads the file
      // itself and not its log, then finds the first page missing.
      {"a file whose first page lies in its log only, its key",
       [&](const fs::path& f) { return first_page_in_the_log_only(f, f.string() + ".scratch", its_key); },
       Key::Its, VaultErrorCode::Integrity, true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::to_string(index++);
    const fs::path file = row.make(picked() / ("backup-" + id + ".db"));
    const WorkspaceKey key = row.key == Key::Its ? (row.made_backup ? made_key_ : its_key) : fixtures::test_key(9);
    {
      Creations created(runtime());
      EXPECT_EQ(code_of(inspect_backup(file, key)), row.code) << "inspection";
      EXPECT_EQ(!created.copies().empty(), row.copied) << "inspection";
    }
    {
      Creations created(runtime());
      EXPECT_EQ(code_of(restore_backup(file, key, dir_ / ("restored-" + id))), row.code) << "restore";
      EXPECT_EQ(!created.copies().empty(), row.copied) << "restore";
    }
    for (const std::string& name : names_in(runtime())) ADD_FAILURE() << "left behind: " << name;
  }
}

// The program's end as the copies see it, for the life of the value.
class StopCheck {
 public:
  explicit StopCheck(std::function<bool()> check) { set_source_copy_stop(std::move(check)); }
  StopCheck(const StopCheck&) = delete;
  StopCheck& operator=(const StopCheck&) = delete;
  ~StopCheck() { set_source_copy_stop({}); }
};

// What changes while the copy is made: a log that another program still writes, read until it
// stopped, would hold the read for as long as that program writes.
TEST_F(SourceCopyTest, AFileThatChangesWhileItIsCopiedEndsTheReadAtOnce) {
  enum class Change : std::uint8_t { Appended, WrittenOver };
  struct Row {
    const char* name;
    bool the_log;  // else the file itself
    Change change;
  };
  const std::vector<Row> rows = {
      {"its log grows", true, Change::Appended},
      {"its log is written over where it is", true, Change::WrittenOver},
      {"the file itself grows", false, Change::Appended},
  };
  // Beyond the log's last frame, where SQLite reads nothing: some tens of chunks to copy, and what
  // is written there changes no answer but this one.
  constexpr std::size_t kTail = std::size_t{64} << 20;
  constexpr std::size_t kPiece = std::size_t{4} << 10;
  int index = 0;
  for (const Row& row : rows) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (restore ? ", restore" : ", inspection"));
      const std::string id = std::to_string(index++);
      const fs::path file = workspace_with_log("changing-" + id + ".db");
      {
        std::ofstream tail(log_of(file), std::ios::binary | std::ios::app);
        tail << std::string(kTail, '\0');
      }
      const fs::path written = row.the_log ? log_of(file) : file;
      const int target = ::open(written.c_str(), O_WRONLY | O_CLOEXEC | (row.change == Change::Appended ? O_APPEND : 0));
      ASSERT_GE(target, 0);
      const off_t over = static_cast<off_t>(fs::file_size(written) - kPiece);
      // The other program writes once the copy has begun: the copy asks after each chunk whether
      // the program ends, and the first ask, answered no, is where the file is written. A writer
      // thread of its own could go unscheduled for the whole copy on a busy machine. The write
      // moves the file's time on by a second, as the clock's coarse tick might leave it where it
      // was when the copy opened the file.
      int writes = 0;
      const StopCheck change_once([&] {
        if (writes++ > 0) return false;
        const std::string piece(kPiece, 'x');
        const ssize_t done = row.change == Change::Appended ? ::write(target, piece.data(), piece.size())
                                                            : ::pwrite(target, piece.data(), piece.size(), over);
        struct stat st {};
        if (done == static_cast<ssize_t>(kPiece) && ::fstat(target, &st) == 0) {
          st.st_mtim.tv_sec += 1;
          const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
          (void)::futimens(target, times);
        }
        return false;
      });
      auto answer = std::async(std::launch::async, [&] {
        return restore ? code_of(restore_backup(file, fixtures::test_key(), dir_ / ("restored-" + id)))
                       : code_of(inspect_backup(file, fixtures::test_key()));
      });
      const bool ended = answer.wait_for(kHangBound) == std::future_status::ready;
      ::close(target);
      ASSERT_TRUE(ended) << "the read follows the writer";
      EXPECT_EQ(answer.get(), VaultErrorCode::Busy);
      EXPECT_EQ(writes, 1) << "the file was written once the copy had begun";
      for (const std::string& name : names_in(runtime())) ADD_FAILURE() << "left behind: " << name;
      if (restore) {
        for (const std::string& name : names_in(dir_ / ("restored-" + id))) ADD_FAILURE() << "left behind: " << name;
      }
    }
  }
}


// "Sair" while a copy is made: the exit waits for the task only a few seconds, and a copy of a
// large log would outlast that. The program's end is asked after each chunk, and the copy ends at
// the chunk where it first answers yes, removed, without being tried again in the temporary folder.
TEST_F(SourceCopyTest, TheProgramsEndStopsTheCopyAtItsNextChunk) {
  // Beyond the log's last frame: some tens of chunks that change no answer.
  constexpr std::size_t kTail = std::size_t{64} << 20;
  struct Row {
    const char* name;
    int stop_at;  // the ask that first answers yes
  };
  const std::vector<Row> rows = {{"at the first chunk", 1}, {"midway through the log", 20}};
  int index = 0;
  for (const Row& row : rows) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (restore ? ", restore" : ", inspection"));
      const std::string id = std::to_string(index++);
      const fs::path file = workspace_with_log("stopped-" + id + ".db");
      {
        std::ofstream tail(log_of(file), std::ios::binary | std::ios::app);
        tail << std::string(kTail, '\0');
      }
      std::atomic<int> asked = 0;
      std::optional<VaultErrorCode> code;
      {
        const StopCheck ending([&] { return ++asked >= row.stop_at; });
        Creations in_runtime(runtime());
        Creations in_temporary(temporary());
        code = restore ? code_of(restore_backup(file, fixtures::test_key(), dir_ / ("restored-" + id)))
                       : code_of(inspect_backup(file, fixtures::test_key()));
        EXPECT_EQ(in_runtime.copies().size(), 1U);
        EXPECT_EQ(in_temporary.copies().size(), 0U);
      }
      EXPECT_EQ(code, VaultErrorCode::Busy);
      EXPECT_EQ(asked.load(), row.stop_at) << "the copy went on after the program's end";
      for (const fs::path& folder : {runtime(), temporary()}) {
        for (const std::string& name : names_in(folder)) ADD_FAILURE() << "left behind: " << name;
      }
      if (restore) {
        for (const std::string& name : names_in(dir_ / ("restored-" + id))) ADD_FAILURE() << "left behind: " << name;
      }
    }
  }
  // While the program is not ending the copy is whole: asked once for each chunk, and read.
  const fs::path file = workspace_with_log("whole.db");
  std::atomic<int> asked = 0;
  const StopCheck ending([&] {
    ++asked;
    return false;
  });
  auto inspection = inspect_backup(file, fixtures::test_key());
  ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
  EXPECT_EQ(inspection->run_ids, kRunIds);
  EXPECT_GE(asked.load(), 2);
}

TEST_F(SourceCopyTest, ACopyIsMadeInTheFirstFolderWithRoomForIt) {
  const fs::path file = workspace_with_log("roomy.db");
  const std::uint64_t needed = fs::file_size(file) + fs::file_size(log_of(file));
  constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;
  enum class Where : std::uint8_t { Runtime, Temporary, Nowhere };
  struct Row {
    const char* name;
    std::optional<std::uint64_t> runtime_room;
    std::optional<std::uint64_t> temporary_room;
    Where where;
    bool runtime_missing = false;
  };
  const std::vector<Row> rows = {
      {"room in both", kPlenty, kPlenty, Where::Runtime},
      {"the runtime folder's room unknown", std::nullopt, kPlenty, Where::Runtime},
      {"the runtime folder without room", needed, kPlenty, Where::Temporary},
      {"no room in either", needed, needed, Where::Nowhere},
      {"no runtime folder", kPlenty, kPlenty, Where::Temporary, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Setting> missing;
    if (row.runtime_missing) missing.emplace("XDG_RUNTIME_DIR", (dir_ / "no-such-folder").string());
    SourceCopyPlaces places = default_source_copy_places();
    ASSERT_EQ(places.folders.size(), 2U);
    EXPECT_EQ(places.folders.back(), temporary());
    places.free_bytes = [&](const fs::path& folder) {
      return folder == temporary() ? row.temporary_room : row.runtime_room;
    };
    Creations in_runtime(runtime());
    Creations in_temporary(temporary());
    auto inspection = inspect_backup(file, fixtures::test_key(), places);
    if (row.where == Where::Nowhere) {
      EXPECT_EQ(code_of(inspection), VaultErrorCode::DiskFull);
    } else {
      ASSERT_TRUE(inspection.has_value()) << inspection.error().debug_text();
      EXPECT_EQ(inspection->run_ids, kRunIds);
    }
    EXPECT_EQ(in_runtime.copies().size(), row.where == Where::Runtime ? 1U : 0U);
    EXPECT_EQ(in_temporary.copies().size(), row.where == Where::Temporary ? 1U : 0U);
    for (const fs::path& folder : {runtime(), temporary()}) {
      for (const std::string& name : names_in(folder)) ADD_FAILURE() << "left behind: " << name;
    }
  }
  // A folder that fills up while the copy is written gives way to the next, and with none left
  // the answer is that there is no room.
  {
    const fixtures::FileSizeLimit full(needed / 2);
    Creations in_runtime(runtime());
    Creations in_temporary(temporary());
    EXPECT_EQ(code_of(inspect_backup(file, fixtures::test_key())), VaultErrorCode::DiskFull);
    EXPECT_EQ(in_runtime.copies().size(), 1U);
    EXPECT_EQ(in_temporary.copies().size(), 1U);
  }
  for (const fs::path& folder : {runtime(), temporary()}) {
    for (const std::string& name : names_in(folder)) ADD_FAILURE() << "left behind: " << name;
  }
}

TEST_F(SourceCopyTest, ALiveCopyIsGivenToTheTerminationHandlerAndTakenBackWithIt) {
  struct Armed {
    fs::path path;
    SourceCopyEntry entry;
    int let_go = 0;
  };
  std::vector<Armed> armed;
  set_source_copy_arming({
      .arm = [&](const fs::path& path, SourceCopyEntry entry) -> std::optional<std::size_t> {
        armed.push_back({path, entry});
        return armed.size() - 1;
      },
      .let_go = [&](std::size_t entry) { ++armed.at(entry).let_go; },
      .made = {},
  });
  const fs::path file = workspace_with_log("armed.db");
  fs::path folder;
  {
    auto source = open_backup_source(file, fixtures::test_key(), default_source_copy_places());
    ASSERT_TRUE(source.has_value()) << source.error().debug_text();
    folder = source->copy_folder();
    ASSERT_EQ(folder.parent_path(), runtime());
    // SQLite makes what it needs beside the copy as it reads it.
    auto connection = open_connection_name(source->address(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(unlock_backup_connection(*connection, fixtures::test_key()).has_value());
    std::set<fs::path> files;
    for (const Armed& a : armed) {
      if (a.entry == SourceCopyEntry::File) files.insert(a.path);
    }
    const std::set<std::string> inside = names_in(folder);
    EXPECT_TRUE(inside.contains("backup.db-shm")) << "SQLite made nothing beside the copy";
    for (const std::string& name : inside) EXPECT_TRUE(files.contains(folder / name)) << name << " is not armed";
    ASSERT_FALSE(armed.empty());
    EXPECT_EQ(armed.back().path, folder);
    EXPECT_EQ(armed.back().entry, SourceCopyEntry::Folder);
    for (const Armed& a : armed) EXPECT_EQ(a.let_go, 0) << a.path;
    // A start meanwhile leaves a live copy alone.
    remove_abandoned_source_copies();
    EXPECT_TRUE(fs::exists(folder / "backup.db"));
    connection->close();
  }
  EXPECT_FALSE(fs::exists(folder));
  for (const Armed& a : armed) EXPECT_EQ(a.let_go, 1) << a.path;
  set_source_copy_arming({});
}

// --- what the next start removes ------------------------------------------------------------------

// A process that has ended: its id names no living process (until the system gives it again).
std::uint64_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint64_t>(child);
}

std::string copy_name(std::uint64_t process, std::string_view salt = "0123456789abcdef") {
  return std::string(kSourceCopyFolderPrefix) + std::to_string(process) + "-" + std::string(salt);
}

TEST(SourceCopyFolderName, IsThePrefixAProcessIdAndSixteenLowerCaseHexDigits) {
  struct Row {
    std::string name;
    std::optional<std::uint64_t> process;
  };
  const std::vector<Row> rows = {
      {copy_name(4242), 4242},
      {copy_name(7, "ffffffffffffffff"), 7},
      {copy_name(4242, "0123456789ABCDEF"), std::nullopt},
      {copy_name(4242, "0123456789abcde"), std::nullopt},
      {copy_name(4242, "0123456789abcdef0"), std::nullopt},
      {copy_name(4242, "0123456789abcdeg"), std::nullopt},
      {std::string(kSourceCopyFolderPrefix) + "-0123456789abcdef", std::nullopt},
      {std::string(kSourceCopyFolderPrefix) + "04242-0123456789abcdef", std::nullopt},
      {std::string(kSourceCopyFolderPrefix) + "42x42-0123456789abcdef", std::nullopt},
      {std::string(kSourceCopyFolderPrefix) + "99999999999999999999999-0123456789abcdef", std::nullopt},
      {copy_name(4242).substr(1), std::nullopt},
      {".ledgrove-backup-sources-4242-0123456789abcdef", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(source_copy_folder_process(row.name), row.process) << row.name;
}

TEST_F(SourceCopyTest, TheStartRemovesTheCopiesNobodyHoldsAndNothingElse) {
  const std::uint64_t gone = ended_process();
  const std::uint64_t living = static_cast<std::uint64_t>(::getppid());
  std::vector<platform::LockFile> held;
  // A copy folder as a copy leaves it: private, with its lock file and what was copied.
  const auto copy_folder = [&](const fs::path& place, const std::string& name, bool locked, bool hold,
                               std::string_view content) {
    const fs::path folder = place / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    if (locked) {
      auto lock = platform::create_lock_file(folder / std::string(kSourceCopyLockName), content);
      EXPECT_TRUE(lock.has_value());
      if (hold && lock) held.push_back(std::move(*lock));
    }
    write_text(folder / "backup.db", "copied");
    write_text(folder / "backup.db-wal", "copied");
    return folder;
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path target = copy_folder(elsewhere, copy_name(gone, "aaaaaaaaaaaaaaaa"), true, false,
                                      copy_name(gone, "aaaaaaaaaaaaaaaa"));

  struct Row {
    const char* name;
    fs::path place;
    std::string entry;
    std::function<void(const fs::path& place, const std::string& entry)> make;
    bool removed;
  };
  const auto plain = [&](bool locked, bool hold) {
    return [&, locked, hold](const fs::path& place, const std::string& entry) {
      copy_folder(place, entry, locked, hold, entry);
    };
  };
  const std::vector<Row> rows = {
      {"a killed copy's, in the runtime folder", runtime(), copy_name(gone, "0000000000000001"), plain(true, false), true},
      {"a killed copy's, in the temporary folder", temporary(), copy_name(gone, "0000000000000002"), plain(true, false),
       true},
      {"one whose lock was free although its process lives", runtime(), copy_name(living, "0000000000000003"),
       plain(true, false), true},
      {"one held by a living copy", runtime(), copy_name(gone, "0000000000000004"), plain(true, true), false},
      {"one without a lock file, its process gone", runtime(), copy_name(gone, "0000000000000005"),
       plain(false, false), true},
      {"one without a lock file, its process living", runtime(), copy_name(living, "0000000000000006"),
       plain(false, false), false},
      {"one whose lock file names another folder", runtime(), copy_name(gone, "0000000000000007"),
       [&](const fs::path& place, const std::string& entry) {
         copy_folder(place, entry, true, false, copy_name(gone, "0000000000000008"));
       },
       false},
      {"one others may enter", runtime(), copy_name(gone, "0000000000000009"),
       [&](const fs::path& place, const std::string& entry) {
         copy_folder(place, entry, true, false, entry);
         fs::permissions(place / entry, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::replace);
       },
       false},
      {"a link to a killed copy's folder", runtime(), copy_name(gone, "000000000000000a"),
       [&](const fs::path& place, const std::string& entry) { fs::create_directory_symlink(target, place / entry); },
       false},
      {"a file under such a name", runtime(), copy_name(gone, "000000000000000b"),
       [&](const fs::path& place, const std::string& entry) { write_text(place / entry, "not a folder"); }, false},
      {"a folder of another name", runtime(), copy_name(gone, "000000000000000C"), plain(true, false), false},
      {"a folder of another prefix", runtime(), "ledgrove-backup-source-" + std::to_string(gone) + "-000000000000000d",
       plain(true, false), false},
  };
  for (const Row& row : rows) row.make(row.place, row.entry);

  remove_abandoned_source_copies();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path entry = row.place / row.entry;
    EXPECT_EQ(!fs::exists(fs::symlink_status(entry)), row.removed);
    if (!row.removed && fs::is_directory(fs::symlink_status(entry))) {
      EXPECT_TRUE(fs::exists(entry / "backup.db")) << "emptied";
    }
  }
  EXPECT_EQ(names_in(target), (std::set<std::string>{"backup.db", "backup.db-wal", std::string(kSourceCopyLockName)}))
      << "the link's target";
}

}  // namespace
}  // namespace ledgrove::vault
