/*
 * Exercises the exports end to end: publishing bytes under a chosen name through a temporary file,
 * the command that exports a stored run, and the one that exports the demonstration. The first
 * group calls the publication functions directly with FaultyOps, which forwards to the real file
 * calls unless a fault is set. The later groups mostly go through CommandBench, where an answer is
 * queued for the save dialog before the command is called. Nearly every case then checks both the
 * answer's code and the exact names left in a temporary folder, so a stray temporary or lock file
 * fails the test too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/engine/export/export.hpp"
#include "ledgrove/engine/export/sink.hpp"
#include "ledgrove/platform/temporary_claim.hpp"
#include "ledgrove/platform/testing/fuse_folder.hpp"
#include "ledgrove/platform/testing/other_process.hpp"
#include "ledgrove/results/demo.hpp"
#include "ledgrove/results/result_reads.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"
#include "support/export_workspace.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandBench;
using testing::ExportWorkspace;
using testing::names_in;
using testing::ScriptedDialogs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Tells the temporary from the destination by suffix alone. A lock file ends in ".partial.lock"
// and so does not count, which lets keep_partial hold back the temporary while its lock file can
// still be removed.
bool is_partial(const fs::path& path) { return path.native().ends_with(".partial"); }

// The system's calls with faults switched on one by one; every creation is recorded.
class FaultyOps final : public ExportFileOps {
 public:
  int link_error = 0;              // link answers this instead of linking
  int create_destination_error = 0;  // the copy path's creation of the destination
  int create_temporary_error = 0;    // the creation of the temporary file
  bool fail_write = false;
  bool fail_sync = false;
  bool fail_read = false;
  bool fail_folder_sync = false;
  bool keep_partial = false;       // unlink of a temporary name fails and leaves it
  std::size_t write_chunk = 0;     // >0: writes take at most this many bytes
  bool throw_on_write = false;
  std::function<void()> midway;    // called once, half through the first write: a kill, or a hold

  // Records the attempt before any fault is considered, so created() also counts creations that
  // were refused. The inner block releases the mutex before the file system is touched.
  std::expected<int, int> create_exclusive(const fs::path& path) override {
    {
      std::lock_guard lock(mutex_);
      created_.push_back(path);
    }
    // The two creation faults are split by name: the temporary is made on every path, while the
    // destination goes through this call on the copy path, since a link makes its name without it.
    if (!is_partial(path) && create_destination_error != 0) return std::unexpected(create_destination_error);
    if (is_partial(path) && create_temporary_error != 0) return std::unexpected(create_temporary_error);
    return ExportFileOps::create_exclusive(path);
  }
  // The faults apply in this order: throw, fail, shorten, then midway. A shortened write is still
  // a success that reports fewer bytes, so the caller has to go on from the new offset: with
  // write_chunk 4093, a 10000-byte buffer takes 4093, 4093 and 1814.
  std::expected<std::size_t, int> write_at(int fd, std::span<const char> bytes, std::uint64_t offset) override {
    if (throw_on_write) throw std::runtime_error("fault");
    if (fail_write) return std::unexpected(EIO);
    if (write_chunk > 0 && bytes.size() > write_chunk) bytes = bytes.first(write_chunk);
    if (midway) {
      // The first half reaches the file before the hook runs, so a kill or a hold finds a
      // temporary that is really half written: a 65536-byte buffer leaves 32768 bytes.
      const auto written = ExportFileOps::write_at(fd, bytes.first(bytes.size() / 2), offset);
      // The exchange empties midway before calling it, so later writes take the plain path below
      // and the hook cannot run twice.
      std::exchange(midway, nullptr)();
      return written;  // a short write: the rest follows
    }
    return ExportFileOps::write_at(fd, bytes, offset);
  }
  // The calls that return a plain int answer 0 for success and an errno value otherwise, hence EIO
  // here and no std::expected.
  int sync(int fd) override { return fail_sync ? EIO : ExportFileOps::sync(fd); }
  int link(const fs::path& from, const fs::path& to) override {
    return link_error != 0 ? link_error : ExportFileOps::link(from, to);
  }
  std::expected<std::size_t, int> read(int fd, std::span<char> buffer) override {
    if (fail_read) return std::unexpected(EIO);
    return ExportFileOps::read(fd, buffer);
  }
  // Answers EBUSY without reaching the real unlink, so the temporary truly stays on disk; names
  // that are not temporaries are still removed.
  int unlink(const fs::path& path) override {
    if (keep_partial && is_partial(path)) return EBUSY;
    return ExportFileOps::unlink(path);
  }
  int sync_folder(const fs::path& folder) override {
    return fail_folder_sync ? EIO : ExportFileOps::sync_folder(folder);
  }

  // Returns a copy taken under the lock, so a caller can walk it without holding the mutex.
  [[nodiscard]] std::vector<fs::path> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }

 private:
  // Mutable so that created(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<fs::path> created_;
};

// The temporary's name carries the exporting process's id, so the tests need it to foretell that
// name.
std::string pid_text() { return std::to_string(::getpid()); }

// --- the publication procedure ----------------------------------------------------------------

TEST(ExportPublication, EveryOutcomeHasItsCodeAndLeavesWhatItSays) {
  // What must be found under the destination name afterwards: no file, the new content, or the
  // file that was there before.
  enum class Left { Nothing, Published, Original };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // sets its faults on a fresh FaultyOps.
    void (*arrange)(FaultyOps&);
    bool destination_taken;  // a file is there before the export
    const char* code;        // nullptr: published
    Left destination;
    bool partial_remains;
  };
  // Each failure that can leave a temporary behind is paired with a "kept" row, because a failed
  // cleanup has a code of its own. EXDEV and EPERM from link both turn to the copy path, so the
  // rows about copying set one of them first. A failed folder flush must also take back the
  // destination, hence Left::Nothing there.
  const Case cases[] = {
      {"linked", [](FaultyOps&) {}, false, nullptr, Left::Published, false},
      {"copied where links fail", [](FaultyOps& o) { o.link_error = EXDEV; }, false, nullptr, Left::Published, false},
      {"copied where links are refused", [](FaultyOps& o) { o.link_error = EPERM; }, false, nullptr, Left::Published,
       false},
      {"write", [](FaultyOps& o) { o.fail_write = true; }, false, "EXPORT_INCOMPLETE_OR_INVALID", Left::Nothing, false},
      {"write, kept", [](FaultyOps& o) { o.fail_write = true; o.keep_partial = true; }, false,
       "EXPORT_INCOMPLETE_OR_INVALID_CLEANUP_FAILED", Left::Nothing, true},
      {"flush", [](FaultyOps& o) { o.fail_sync = true; }, false, "EXPORT_SYNC_FAILED", Left::Nothing, false},
      {"flush, kept", [](FaultyOps& o) { o.fail_sync = true; o.keep_partial = true; }, false,
       "EXPORT_SYNC_CLEANUP_FAILED", Left::Nothing, true},
      {"folder flush", [](FaultyOps& o) { o.fail_folder_sync = true; }, false, "EXPORT_SYNC_FAILED", Left::Nothing,
       false},
      {"exists", [](FaultyOps&) {}, true, "EXPORT_DESTINATION_EXISTS", Left::Original, false},
      {"exists, kept", [](FaultyOps& o) { o.keep_partial = true; }, true, "EXPORT_DESTINATION_EXISTS_CLEANUP_FAILED",
       Left::Original, true},
      {"exists, on the copy path", [](FaultyOps& o) { o.link_error = EXDEV; }, true, "EXPORT_DESTINATION_EXISTS",
       Left::Original, false},
      {"publish: destination not creatable", [](FaultyOps& o) { o.link_error = EXDEV; o.create_destination_error = EACCES; },
       false, "EXPORT_PUBLISH_FAILED", Left::Nothing, false},
      {"publish: copy unreadable", [](FaultyOps& o) { o.link_error = EXDEV; o.fail_read = true; }, false,
       "EXPORT_PUBLISH_FAILED", Left::Nothing, false},
      {"publish: copy unreadable, kept",
       [](FaultyOps& o) {
         // Three faults together: the link is refused, the copy that replaces it cannot read the
         // temporary, and the temporary cannot be removed. The answer must name both the failed
         // publication and the failed cleanup.
         o.link_error = EXDEV;
         o.keep_partial = true;
         o.fail_read = true;
       },
       false, "EXPORT_PUBLISH_CLEANUP_FAILED", Left::Nothing, true},
      {"published, kept", [](FaultyOps& o) { o.keep_partial = true; }, false, "EXPORT_PUBLISHED_CLEANUP_FAILED",
       Left::Published, true},
  };
  const std::string content = "tipo;centavos\nautomatico;1000\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path destination = dir.path() / "conciliacao.csv";
    // The older text differs from the content exported, so an overwrite would show in the
    // comparison below.
    if (c.destination_taken) write_file(destination, "older");
    FaultyOps ops;
    c.arrange(ops);

    auto answer = export_demo_file(ops, destination, content);
    if (c.code == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an answer that holds a value.
      EXPECT_TRUE(answer.has_value()) << answer.error();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.code);
    }
    switch (c.destination) {
      case Left::Nothing: EXPECT_FALSE(fs::exists(destination)); break;
      case Left::Published: EXPECT_EQ(read_file(destination), content); break;
      case Left::Original: EXPECT_EQ(read_file(destination), "older"); break;
    }
    // The first temporary tried has counter 0; for process 4242 it would be
    // ".conciliacao.csv.4242.0.partial".
    const fs::path partial = dir.path() / (".conciliacao.csv." + pid_text() + ".0.partial");
    EXPECT_EQ(fs::exists(partial), c.partial_remains);
    // Adds the two flags as 0 or 1 to get the full number of names allowed. "published, kept"
    // gives 1 + 1 = 2 and "write" gives 0 + 0 = 0, so a lock file left behind breaks the count in
    // any row.
    EXPECT_EQ(names_in(dir.path()).size(),
              std::size_t{c.destination != Left::Nothing} + std::size_t{c.partial_remains});
  }
}

// On the link path the published file is the temporary under a second name, not a copy. When the
// temporary's name cannot be removed, both names must lead to one inode with a link count of 2.
TEST(ExportPublication, APublishedFileKeptUnderItsTemporaryNameIsOneFileWithTwoNames) {
  TempDir dir;
  const fs::path destination = dir.path() / "conciliacao.csv";
  FaultyOps ops;
  ops.keep_partial = true;
  ASSERT_EQ(export_demo_file(ops, destination, "x").error(), "EXPORT_PUBLISHED_CLEANUP_FAILED");
  // The word struct is needed because the function stat shares the type's name and would hide it.
  struct stat published {}, temporary {};
  ASSERT_EQ(::stat(destination.c_str(), &published), 0);
  ASSERT_EQ(::stat((dir.path() / (".conciliacao.csv." + pid_text() + ".0.partial")).c_str(), &temporary), 0);
  EXPECT_EQ(published.st_ino, temporary.st_ino);
  EXPECT_EQ(published.st_nlink, 2U);
}

// The counter in the temporary's name runs from 0 to 15 for one process, and a taken name moves
// the writer on to the next. With all sixteen taken the export fails and leaves the folder as it
// was.
TEST(ExportPublication, SixteenLeftoversExhaustTheTemporaryNamesAndAGapIsUsed) {
  TempDir dir;
  const fs::path destination = dir.path() / "conciliacao.csv";
  auto leftover = [&](unsigned n) { return dir.path() / (".conciliacao.csv." + pid_text() + "." + std::to_string(n) + ".partial"); };
  // These leftovers have no lock file beside them, so nothing proves them to be an export's and
  // the writer must step over them, not clear them.
  for (unsigned n = 0; n < 16; ++n) write_file(leftover(n), "left by an earlier export");
  FaultyOps ops;
  EXPECT_EQ(export_demo_file(ops, destination, "new").error(), "EXPORT_TEMPORARY_FAILED");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(names_in(dir.path()).size(), 16U);

  // With only number 7 free, the second export is refused names 0 to 6 and creates 7.
  fs::remove(leftover(7));
  ASSERT_TRUE(export_demo_file(ops, destination, "new").has_value());
  EXPECT_EQ(read_file(destination), "new");
  // The last creation recorded is the temporary, because publishing by link does not go through
  // create_exclusive.
  EXPECT_EQ(ops.created().back(), leftover(7));
  EXPECT_EQ(names_in(dir.path()).size(), 16U);  // 15 leftovers, untouched, and the export
  EXPECT_EQ(read_file(leftover(8)), "left by an earlier export");
}

// One FaultyOps serves both exports, so the creation counts add up: one attempt in the folder that
// does not exist, then one refused by the fault, makes 2.
TEST(ExportPublication, AFolderThatCannotTakeTheTemporaryFailsAtOnce) {
  TempDir dir;
  FaultyOps ops;
  EXPECT_EQ(export_demo_file(ops, dir.path() / "missing" / "conciliacao.csv", "x").error(), "EXPORT_TEMPORARY_FAILED");
  EXPECT_EQ(ops.created().size(), 1U);  // no retry on anything but a taken name
  // Where the lock file could be made, it goes again with the temporary that could not.
  ops.create_temporary_error = EACCES;
  EXPECT_EQ(export_demo_file(ops, dir.path() / "conciliacao.csv", "x").error(), "EXPORT_TEMPORARY_FAILED");
  // The total is 2 and not 3: the lock file is made without passing through create_exclusive, and
  // the refused temporary is not tried under another number.
  EXPECT_EQ(ops.created().size(), 2U);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A destination needs an absolute path and a last component that is valid UTF-8 and a real file
// name. The check comes before the temporary, so no creation is recorded for any of them.
TEST(ExportPublication, DestinationsWithoutAUsableNameAreRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  FaultyOps ops;
  // The literal is split after \xC3 because a hex escape would otherwise take in the following e
  // as another digit. The byte C3 opens a two-byte UTF-8 sequence that e cannot continue, and FF
  // occurs nowhere in UTF-8. Appending "" leaves a path that ends in a separator and so has no
  // file name.
  for (const fs::path& destination : {dir.path() / "caf\xC3" "e.csv", dir.path() / "\xFF.csv", fs::path("relative.csv"),
                                      dir.path() / "", fs::path(dir.path().string() + "/..")}) {
    EXPECT_EQ(export_demo_file(ops, destination, "x").error(), "EXPORT_DESTINATION_UNAVAILABLE") << destination;
  }
  EXPECT_TRUE(ops.created().empty());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Six threads share one destination and one set of real file calls. Whichever makes the name first
// wins, and the others must be told the destination exists, not fail in some other way.
TEST(ExportPublication, ConcurrentExportsToOneNamePublishExactlyOnce) {
  TempDir dir;
  const fs::path destination = dir.path() / "conciliacao.csv";
  ExportFileOps ops;
  std::atomic<int> published{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto answer = export_demo_file(ops, destination, "export " + std::to_string(i));
      if (answer) {
        ++published;
      } else if (answer.error() == "EXPORT_DESTINATION_EXISTS") {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Both counts are needed: an export ending with any other code is added to neither, and 1 + 5
  // would no longer reach 6.
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conciliacao.csv"});
}

// What an export killed midway leaves goes with the next export into the folder (see
// ExportLocalResult below); what is still being written, or is not provably an export's leftover,
// stays byte for byte.
TEST(ExportPublication, KeepsTheTemporaryOfALiveExportAndEverythingNotOurs) {
  TempDir dir;
  const std::string content(64 * 1024, 'x');
  // Another process's export, held in the middle of writing its temporary.
  platform::testing::OtherProcess other([&](const std::function<void()>& hold) {
    FaultyOps ops;
    ops.midway = hold;
    return export_demo_file(ops, dir.path() / "conciliacao.csv", content).has_value() ? 0 : 1;
  });
  ASSERT_TRUE(other.holding());

  // The exact text a lock file must hold to vouch for the temporary of that name; it depends on
  // the path, so one file's text does not vouch for another.
  const auto ours_for = [&](const std::string& name) { return platform::temporary_lock_text(dir.path() / name); };
  struct Row {
    const char* name;
    std::string lock_text;  // empty: no lock file beside it
  };
  // The first four rows bear names the writer could make but lack proof: no lock file, foreign
  // text, the text for number 80 beside number 79, and the right text with one byte too many. The
  // other three have the right text beside a name of the wrong shape. Either defect must be enough
  // to keep the file.
  const Row rows[] = {
      {".conciliacao.csv.77.0.partial", ""},
      {".conciliacao.csv.78.0.partial", "someone's lock"},
      {".conciliacao.csv.79.0.partial", ours_for(".conciliacao.csv.80.0.partial")},
      {".conciliacao.csv.81.0.partial", ours_for(".conciliacao.csv.81.0.partial") + "x"},
      // Our text, beside names this writer never makes: a backup's, the local API's, a pid not a number.
      {".backup.db.17.partial", ours_for(".backup.db.17.partial")},
      {".conciliacao.csv.0123456789abcdef0123456789abcdef.tmp",
       ours_for(".conciliacao.csv.0123456789abcdef0123456789abcdef.tmp")},
      {".conciliacao.csv.x7.0.partial", ours_for(".conciliacao.csv.x7.0.partial")},
  };
  // What the folder holds once both exports are done: these, and the rows with their lock files.
  std::vector<std::string> placed = {"conciliacao.csv", "outro.csv"};
  // Each row puts down its file and, where it has a lock text, the lock file too: seven files and
  // six locks, 13 names.
  for (const Row& row : rows) {
    write_file(dir.path() / row.name, "someone's file");
    placed.emplace_back(row.name);
    if (row.lock_text.empty()) continue;
    write_file(platform::temporary_lock_path(dir.path() / row.name), row.lock_text);
    placed.push_back(std::string(row.name) + ".lock");
  }
  std::sort(placed.begin(), placed.end());
  // Taken while the other export is held, so it includes that export's half-written temporary and
  // its lock file: 13 + 2 = 15 names. The list placed has the same length because it counts the
  // two files still to be published instead.
  const std::vector<std::string> before = names_in(dir.path());
  // The live export's temporary and lock file, in place of the two files still to come.
  ASSERT_EQ(before.size(), placed.size());
  std::vector<std::string> contents;
  for (const std::string& name : before) contents.push_back(read_file(dir.path() / name));

  // An export to another name in the same folder is what sets off the cleanup of leftovers; it
  // must publish its own file and remove nothing.
  FaultyOps ops;
  ASSERT_TRUE(export_demo_file(ops, dir.path() / "outro.csv", "new").has_value());
  std::vector<std::string> after = names_in(dir.path());
  EXPECT_EQ(std::erase(after, "outro.csv"), 1U);
  EXPECT_EQ(after, before);
  // Names alone would miss a file that was truncated or rewritten, so each one's bytes are
  // compared as well, the held temporary's among them.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(read_file(dir.path() / before[i]), contents[i]) << before[i];

  // The held export goes on to publish its file and take its own two names away.
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(read_file(dir.path() / "conciliacao.csv"), content);
  EXPECT_EQ(names_in(dir.path()), placed);
}

// --- a run's export -----------------------------------------------------------------------------

class ExportLocalResult : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::sign_in(*state_);
    workspace_.seed_completed_run("run-a", 3);
  }
  // The engine's bytes for the stored run, as the reference the published file must equal.
  std::string expected_bytes(engine::ExportFormat format) {
    auto snapshot = results::export_run_result(*state_, workspace_.store(), "run-a");
    EXPECT_TRUE(snapshot.has_value());
    engine::MemorySink sink;
    EXPECT_TRUE(engine::export_result({snapshot->manifest, snapshot->entries, snapshot->result}, format, sink));
    return sink.bytes();
  }

  std::shared_ptr<DesktopState> state_ = testing::new_state();
  ExportWorkspace workspace_;
  TempDir dir_;
};

// Runs three formats on two paths, six exports into one folder. The "copy-" prefix keeps the
// second path from meeting the first one's file, which would be refused as existing.
TEST_F(ExportLocalResult, EachFormatPublishesTheEnginesExportOnTheLinkAndTheCopyPath) {
  struct Case {
    const char* format;
    engine::ExportFormat engine_format;
    const char* file;
    const char* pattern;
  };
  // The patterns spell each letter in both cases, so the dialog also offers a file named in
  // capitals such as "A.CSV".
  const Case cases[] = {
      {"csv", engine::ExportFormat::Csv, "conciliacao.csv", "*.[cC][sS][vV]"},
      {"xlsx", engine::ExportFormat::Xlsx, "conciliacao.xlsx", "*.[xX][lL][sS][xX]"},
      {"json", engine::ExportFormat::Json, "conciliacao.json", "*.[jJ][sS][oO][nN]"},
  };
  for (const auto& c : cases) {
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(std::string(c.format) + (copy ? " copied" : " linked"));
      auto ops = std::make_shared<FaultyOps>();
      if (copy) ops->link_error = EXDEV;
      ops->write_chunk = 4093;  // short writes, so every buffered chunk takes several calls
      CommandBench bench(state_, workspace_.coordinator(), ops);
      const fs::path destination = dir_.path() / (std::string(copy ? "copy-" : "") + c.file);
      bench.dialogs().push_save(destination);

      auto answer = bench.call("export_local_result", std::string(R"({"runId":"run-a","format":")") + c.format + "\"}");
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, json::Value(true));
      const std::string published = read_file(destination);
      const std::string expected = expected_bytes(c.engine_format);
      // Compared as a plain bool so that a mismatch prints two sizes and not the whole content of
      // both files, which for xlsx is binary.
      EXPECT_TRUE(published == expected) << published.size() << " bytes published, " << expected.size() << " expected";

      // The dialog must have been asked once, with the format's own file name and a single filter.
      const auto requests = bench.dialogs().requests();
      ASSERT_EQ(requests.size(), 1U);
      EXPECT_EQ(requests[0].kind, "save");
      EXPECT_EQ(requests[0].title, "");
      EXPECT_EQ(requests[0].default_name, c.file);
      ASSERT_EQ(requests[0].filters.size(), 1U);
      EXPECT_EQ(requests[0].filters[0].name, "Exportação");
      EXPECT_EQ(requests[0].filters[0].patterns, std::vector<std::string>{c.pattern});
    }
  }
  for (const auto& name : names_in(dir_.path())) EXPECT_FALSE(name.ends_with(".partial")) << name;
}

// Cleanup across processes: the killed export leaves a temporary and its matching lock file, and
// since its process is gone the next export into that folder may remove both. The user's own file
// beside them must survive.
TEST_F(ExportLocalResult, AnExportAfterOneKilledMidwayRemovesWhatThatLeftAndPublishes) {
  auto snapshot = results::export_run_result(*state_, workspace_.store(), "run-a");
  ASSERT_TRUE(snapshot.has_value());
  const engine::ExportDocument document{snapshot->manifest, snapshot->entries, snapshot->result};
  const fs::path destination = dir_.path() / "conciliacao.csv";
  write_file(dir_.path() / "notes.txt", "the user's own file");
  // Another run of the program, killed while it writes the export's temporary.
  EXPECT_EQ(platform::testing::signal_ending([&] {
              FaultyOps ops;
              // SIGKILL cannot be caught, so none of the export's own cleanup runs and the
              // half-written temporary stays.
              ops.midway = [] { ::raise(SIGKILL); };
              (void)export_result_file(ops, destination, engine::ExportFormat::Csv, document);
            }),
            SIGKILL);
  std::vector<std::string> left = names_in(dir_.path());
  // The temporary, its lock file and notes.txt, in sorted order: the dot comes before n, and a
  // name comes before the same name with ".lock" added. Only the ends of the temporary's name are
  // checked, since the middle is the killed process's id.
  ASSERT_EQ(left.size(), 3U);
  EXPECT_TRUE(left[0].starts_with(".conciliacao.csv.") && left[0].ends_with(".0.partial")) << left[0];
  EXPECT_EQ(left[1], left[0] + ".lock");
  EXPECT_FALSE(read_file(dir_.path() / left[0]).empty());

  // Built without fault ops, so the command does its real file work.
  CommandBench bench(state_, workspace_.coordinator());
  bench.dialogs().push_save(destination);
  ASSERT_TRUE(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").has_value());
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"conciliacao.csv", "notes.txt"}));
  EXPECT_EQ(read_file(destination), expected_bytes(engine::ExportFormat::Csv));
  EXPECT_EQ(read_file(dir_.path() / "notes.txt"), "the user's own file");
}

// The rows follow the order in which the command decides: the calling window, then the dialog,
// then the chosen destination, then the run. Each stops at its own step with its own code, and the
// folder stays empty throughout.
TEST_F(ExportLocalResult, FailuresBeforePublishingCreateNothing) {
  // A run that exists but has no result, which must be told apart from a run that is not there at
  // all.
  workspace_.seed_prepared_run("run-prepared", 1);
  struct Case {
    const char* name;
    const char* args;
    std::optional<ScriptedDialogs::One> dialog;  // none: the dialog must not open
    shell::CallingWindow window;
    const char* code;
  };
  const fs::path destination = dir_.path() / "conciliacao.csv";
  // The dialog field has two layers of absence. A bare std::nullopt means that no dialog may open,
  // One(std::nullopt) is a dialog the user dismissed, and One(std::unexpected(...)) is a dialog
  // that failed.
  const Case cases[] = {
      {"foreign page", R"({"runId":"run-a","format":"csv"})", std::nullopt,
       testing::foreign_window("main", "https://example.com/"), "FORBIDDEN"},
      {"second window", R"({"runId":"run-a","format":"csv"})", std::nullopt,
       testing::foreign_window("other", "ledgrove://localhost/"), "FORBIDDEN"},
      {"dismissed", R"({"runId":"run-a","format":"csv"})", ScriptedDialogs::One(std::nullopt), testing::main_window(),
       "EXPORT_CANCELLED"},
      {"dialog failed", R"({"runId":"run-a","format":"csv"})", ScriptedDialogs::One(std::unexpected("no display")),
       testing::main_window(), "EXPORT_DIALOG_FAILED"},
      {"relative choice", R"({"runId":"run-a","format":"csv"})", ScriptedDialogs::One(fs::path("conciliacao.csv")),
       testing::main_window(), "EXPORT_DESTINATION_UNAVAILABLE"},
      {"remote choice", R"({"runId":"run-a","format":"csv"})",
       ScriptedDialogs::One(fs::path("sftp://host/conciliacao.csv")), testing::main_window(),
       "EXPORT_DESTINATION_UNAVAILABLE"},
      {"name not text", R"({"runId":"run-a","format":"csv"})", ScriptedDialogs::One(dir_.path() / "a\xFF.csv"),
       testing::main_window(), "EXPORT_DESTINATION_UNAVAILABLE"},
      {"unknown run", R"({"runId":"run-none","format":"csv"})", ScriptedDialogs::One(destination),
       testing::main_window(), "RUN_NOT_FOUND"},
      {"no result yet", R"({"runId":"run-prepared","format":"csv"})", ScriptedDialogs::One(destination),
       testing::main_window(), "LOCAL_RESULT_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBench bench(state_, workspace_.coordinator());
    if (c.dialog) bench.dialogs().push_save(*c.dialog);
    auto answer = bench.call("export_local_result", c.args, c.window);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.code);
    // A fresh bench for each row starts the request count at zero, so this shows whether the
    // dialog opened, and that a forbidden window is refused before it does.
    EXPECT_EQ(bench.dialogs().requests().size(), c.dialog ? 1U : 0U);
    EXPECT_TRUE(names_in(dir_.path()).empty());
  }
}

TEST_F(ExportLocalResult, ADismissedDialogDoesNotReadTheRun) {
  // Signed out, a read of the run would answer the identity's code.
  auto signed_out = testing::new_state();
  CommandBench bench(signed_out, workspace_.coordinator());
  bench.dialogs().push_save(std::nullopt);
  EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(), "EXPORT_CANCELLED");
  // The same signed-out state with a usable destination now gets as far as the read and is refused
  // there, which proves that the dismissed call above stopped earlier.
  bench.dialogs().push_save(dir_.path() / "conciliacao.csv");
  EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(),
            "LOCAL_READ_IDENTITY_REQUIRED");
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(ExportLocalResult, AnExistingDestinationIsLeftUnchanged) {
  const fs::path destination = dir_.path() / "conciliacao.csv";
  write_file(destination, "the user's own file");
  CommandBench bench(state_, workspace_.coordinator());
  bench.dialogs().push_save(destination);
  EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(),
            "EXPORT_DESTINATION_EXISTS");
  EXPECT_EQ(read_file(destination), "the user's own file");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"conciliacao.csv"});
}

// The URL's host is localhost and its path is percent-encoded: %C3%A7 decodes to ç and %C3%A3 to
// ã. The json format is asked for under a .csv name, so the content must follow the request and
// not the extension.
TEST_F(ExportLocalResult, AFileURLFromTheDialogIsALocalPath) {
  CommandBench bench(state_, workspace_.coordinator());
  bench.dialogs().push_save(fs::path("file://localhost" + dir_.path().string() + "/concilia%C3%A7%C3%A3o.csv"));
  ASSERT_TRUE(bench.call("export_local_result", R"({"runId":"run-a","format":"json"})").has_value());
  EXPECT_EQ(read_file(dir_.path() / "conciliação.csv"), expected_bytes(engine::ExportFormat::Json));
}

// Publications held by their folder hold none of the pool's threads: with more held than the pool
// has, a file dialog still answers; one past the writers' cap is refused at once with nothing
// made, and each held one publishes once its folder answers.
TEST_F(ExportLocalResult, HeldPublicationsHoldNoDialogAndOnePastTheCapIsRefusedAtOnce) {
  // Must exceed the pool's thread count: if publications did take pool threads, three held ones
  // would use up both and the later dialog could not answer.
  constexpr int kHeld = 3;  // the bench's pool has two threads
  std::atomic<int> reached{0};
  std::promise<void> folder_answers;
  const std::shared_future<void> gate = folder_answers.get_future().share();
  // The spawner wraps each publication so that it counts itself and then waits at the gate before
  // doing any work. The held exports have therefore touched nothing yet, and the folder is still
  // empty while they wait.
  auto writers = testing::folder_writers(kHeld, [&reached, gate](std::string_view name, std::function<void()> task) {
    return shell::spawn_task(name, [&reached, gate, task = std::move(task)] {
      reached.fetch_add(1);
      gate.wait();
      task();
    });
  });
  CommandBench bench(state_, workspace_.coordinator(), nullptr, writers);
  std::vector<std::future<shell::CommandAnswer>> held;
  for (int i = 0; i < kHeld; ++i) {
    bench.dialogs().push_save(dir_.path() / ("held-" + std::to_string(i) + ".csv"));
    // The call blocks until its publication ends, so each one needs a thread of its own.
    held.push_back(std::async(std::launch::async,
                              [&bench] { return bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})"); }));
    // Each takes its own answer: the next is given once this one is held.
    while (reached.load() != i + 1 && held.back().wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    ASSERT_EQ(reached.load(), i + 1) << "export " << i << " answered before its publication";
  }

  // A command with a file dialog must complete while all three publications are held.
  bench.dialogs().push_open(std::vector<fs::path>{dir_.path() / "extrato.ofx"});
  auto picked = bench.call("select_inputs", "{}");
  ASSERT_TRUE(picked.has_value()) << picked.error();
  // The fourth export finds the cap of 3 in use. It has to answer at once, because the gate that
  // would free a place opens only further down.
  bench.dialogs().push_save(dir_.path() / "past-the-cap.csv");
  EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(),
            "EXPORT_PUBLICATION_FAILED");
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Opens the gate for all three at once; every copy of the shared future sees the value.
  folder_answers.set_value();
  for (auto& answer : held) EXPECT_TRUE(answer.get().has_value());
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"held-0.csv", "held-1.csv", "held-2.csv"}));
  EXPECT_EQ(read_file(dir_.path() / "held-2.csv"), expected_bytes(engine::ExportFormat::Csv));
}

// Exports held by a share that stopped answering take the exports' places alone: with as many
// held as the cap allows, and one more pressed and refused, a backup into a local folder still
// gets its key and a restore into a local folder is made.
TEST_F(ExportLocalResult, HeldExportsAtTheCapRefuseNoBackupOrRestore) {
  const fs::path backing = dir_.path() / "backing";
  const fs::path share = dir_.path() / "share";
  fs::create_directories(backing);
  fs::create_directories(share);
  std::string why;
  auto folder = platform::testing::FuseFolder::mount(backing, share, &why);
  if (!folder) GTEST_SKIP() << "no FUSE folder here: " << why;
  CommandBench bench(state_, workspace_.coordinator());
  bench.add_backup_commands();
  // Answers an empty string for a failed call, an absent member or one that is not text, so the
  // checks that follow fail instead of a null pointer being followed.
  const auto string_of = [](const shell::CommandAnswer& answer, std::string_view member) {
    const json::Value* value = answer ? answer->find(member) : nullptr;
    return value != nullptr && value->if_string() != nullptr ? *value->if_string() : std::string();
  };
  constexpr std::size_t kCap = FolderWriters::kDefaultCap;
  // Two rounds: exactly at the cap, then with one export more, which is refused. The round's
  // number goes into the folder names so that the second round meets no files from the first.
  for (const std::size_t pressed : {kCap, kCap + 1}) {
    SCOPED_TRACE(std::to_string(pressed) + " exports pressed");
    const std::string row = std::to_string(pressed);
    std::vector<std::future<shell::CommandAnswer>> held;
    // Whatever fails below, the held writes are let go before their answers are waited for.
    struct LetGo {
      platform::testing::FuseFolder& folder;
      ~LetGo() { folder.release("write"); }
    };
    folder->hold("write");
    // Declared after held so that it is destroyed before it: the futures of std::async wait in
    // their destructors, and would wait for writes nobody had released if an assertion left the
    // loop early.
    const LetGo let_go{*folder};
    // Each into a folder of its own: an export first looks at what an earlier one left in its
    // folder, and would be held behind the first one's lock file before it writes.
    const auto folder_of = [&row](std::size_t i) { return "held-" + row + "-" + std::to_string(i); };
    // One folder more than the cap, for the export that is refused in the second round.
    for (std::size_t i = 0; i <= kCap; ++i) fs::create_directories(backing / folder_of(i));
    for (std::size_t i = 0; i < kCap; ++i) {
      bench.dialogs().push_save(share / folder_of(i) / "conciliacao.csv");
      held.push_back(std::async(std::launch::async, [&bench] {
        return bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})");
      }));
      // Each takes its own answer: the next is given once this one is held in the kernel.
      ASSERT_FALSE(folder->wait_for("held", "write", folder_of(i) + "/").empty()) << "export " << i;
    }
    if (pressed > kCap) {
      bench.dialogs().push_save(share / folder_of(kCap) / "conciliacao.csv");
      EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(),
                "EXPORT_PUBLICATION_FAILED");
    }

    // Lies outside the mount, so neither the backup nor the restore waits on the held folder
    // itself; they could be stopped only by sharing the exports' places.
    const fs::path local = dir_.path() / ("local-" + row);
    fs::create_directories(local);
    bench.dialogs().push_save(local / "ledgrove-backup.db");
    const std::string destination = string_of(bench.call("select_backup_destination", "{}"), "handle");
    const auto created =
        bench.call("create_vault_backup", R"({"destinationHandle":")" + destination + R"(","showsKey":true})");
    ASSERT_TRUE(created) << created.error();
    // The restore below needs this key, so the backup must really have handed it out and not
    // merely have succeeded.
    const std::string key = string_of(created, "recoveryKey");
    EXPECT_FALSE(key.empty());

    bench.dialogs().push_open(std::vector<fs::path>{local / "ledgrove-backup.db"});
    const std::string source = string_of(bench.call("select_backup_source", "{}"), "handle");
    bench.dialogs().push_folder(local / "restored");
    const std::string target = string_of(bench.call("select_restore_destination", "{}"), "handle");
    const auto restored =
        bench.call("restore_vault_backup", R"({"sourceHandle":")" + source + R"(","recoveryKey":")" + key +
                                               R"(","destinationHandle":")" + target + R"("})");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(names_in(local / "restored"), (std::vector<std::string>{"workspace.db", "workspace.key"}));

    // Released here because the answers below cannot arrive while the writes are held; the guard's
    // own release is for the early exits.
    folder->release("write");
    for (auto& answer : held) EXPECT_TRUE(answer.get().has_value());
    for (std::size_t i = 0; i < kCap; ++i) {
      EXPECT_EQ(names_in(backing / folder_of(i)), std::vector<std::string>{"conciliacao.csv"}) << folder_of(i);
    }
    EXPECT_TRUE(names_in(backing / folder_of(kCap)).empty()) << "the export refused wrote nothing";
  }
}

// Two ways for a blocking step to yield no result: the work throws, or the pool no longer runs it.
// Each must come back as the failing step's code and leave no file.
TEST_F(ExportLocalResult, BlockingStepsThatEndWithoutAResultAnswerTheirOwnCodes) {
  {
    auto ops = std::make_shared<FaultyOps>();
    ops->throw_on_write = true;
    CommandBench bench(state_, workspace_.coordinator(), ops);
    bench.dialogs().push_save(dir_.path() / "conciliacao.csv");
    EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(),
              "EXPORT_PUBLICATION_FAILED");
  }
  {
    CommandBench bench(state_, workspace_.coordinator());
    // With the pool joined, the first step handed to it fails. For the run's export that is the
    // dialog; for the demonstration it is the engine, which runs before any dialog.
    bench.pool().join();
    bench.dialogs().push_save(dir_.path() / "conciliacao.csv");
    EXPECT_EQ(bench.call("export_local_result", R"({"runId":"run-a","format":"csv"})").error(),
              "EXPORT_DIALOG_FAILED");
    EXPECT_EQ(bench.call("export_demo_tour", "{}").error(), "DEMO_ENGINE_FAILED");
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// The document is checked and measured before the temporary is created, so a refusal records no
// creation at all.
TEST_F(ExportLocalResult, DocumentsThatFailTheirCheckOrTheSizeLimitCreateNothing) {
  auto snapshot = results::export_run_result(*state_, workspace_.store(), "run-a");
  ASSERT_TRUE(snapshot.has_value());
  const engine::ExportDocument document{snapshot->manifest, snapshot->entries, snapshot->result};
  engine::MemorySink sink;
  ASSERT_TRUE(engine::export_result(document, engine::ExportFormat::Csv, sink));
  // The exact length of the valid export, which puts the limits on either side of the boundary:
  // size passes and size - 1 does not.
  const std::uint64_t size = sink.bytes().size();

  contracts::RunManifest other = snapshot->manifest;
  other.run_id = "run-b";
  contracts::LocalReadProjection cut = snapshot->result;
  // A cursor to a next page marks the projection as one part of a longer result, which must not be
  // published as if it were whole.
  cut.next_cursor = "more";
  struct Case {
    const char* name;
    engine::ExportDocument document;
    std::uint64_t limit;
    bool published;
  };
  // The two invalid documents get twice the size as their limit, so the limit cannot be what
  // refuses them.
  const Case cases[] = {
      {"exactly at the limit", document, size, true},
      {"one byte over", document, size - 1, false},
      {"another run's manifest", {other, snapshot->entries, snapshot->result}, size * 2, false},
      {"an incomplete projection", {snapshot->manifest, snapshot->entries, cut}, size * 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultyOps ops;
    auto answer = export_result_file(ops, dir.path() / "conciliacao.csv", engine::ExportFormat::Csv, c.document,
                                     c.limit);
    if (c.published) {
      EXPECT_TRUE(answer.has_value());
      EXPECT_EQ(read_file(dir.path() / "conciliacao.csv"), sink.bytes());
    } else {
      EXPECT_EQ(answer.error(), "EXPORT_INCOMPLETE_OR_INVALID");
      EXPECT_TRUE(ops.created().empty());
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
  }
}

// --- the demonstration's export --------------------------------------------------------------

TEST(ExportDemoTour, PublishesTheDemonstrationsCsvAndNamesOnlyTheFile) {
  auto demo = results::run_demo_corpus();
  ASSERT_TRUE(demo.has_value());
  auto csv = results::write_demo_result_csv(*demo);
  ASSERT_TRUE(csv.has_value());

  TempDir dir;
  CommandBench bench(testing::new_state(), nullptr);
  bench.dialogs().push_save(dir.path() / "tour.csv");
  auto answer = bench.call("export_demo_tour", "{}");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The whole answer is compared as text, so a further member, such as the folder's path, would
  // fail here.
  EXPECT_EQ(json::to_json(*answer), R"({"fileName":"tour.csv","bytes":)" + std::to_string(csv->size()) + "}");
  EXPECT_EQ(read_file(dir.path() / "tour.csv"), *csv);
  EXPECT_EQ(fs::file_size(dir.path() / "tour.csv"), csv->size());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tour.csv"});

  const auto requests = bench.dialogs().requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].default_name, "conciliacao-demonstracao.csv");
  ASSERT_EQ(requests[0].filters.size(), 1U);
  EXPECT_EQ(requests[0].filters[0].name, "Exportação de demonstração");
  EXPECT_EQ(requests[0].filters[0].patterns, std::vector<std::string>{"*.[cC][sS][vV]"});
}

// The same early exits as for a run's export, on the demonstration's command, with the dialog
// expected to open just where a row scripts an answer.
TEST(ExportDemoTour, EndsWithoutAFileWhenNoUsableDestinationIsChosen) {
  struct Case {
    const char* name;
    std::optional<ScriptedDialogs::One> dialog;
    shell::CallingWindow window;
    const char* code;
  };
  TempDir dir;
  // In the last row C3 opens a two-byte UTF-8 sequence that the bracket cannot continue, so the
  // name is not text. No split literal is needed here, since a bracket is not a hex digit.
  const Case cases[] = {
      {"foreign page", std::nullopt, testing::foreign_window("main", "http://localhost:1421/"), "FORBIDDEN"},
      {"dismissed", ScriptedDialogs::One(std::nullopt), testing::main_window(), "EXPORT_CANCELLED"},
      {"dialog failed", ScriptedDialogs::One(std::unexpected("gone")), testing::main_window(), "EXPORT_DIALOG_FAILED"},
      {"name not text", ScriptedDialogs::One(dir.path() / "demo\xC3(.csv"), testing::main_window(),
       "EXPORT_DESTINATION_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBench bench(testing::new_state(), nullptr);
    if (c.dialog) bench.dialogs().push_save(*c.dialog);
    EXPECT_EQ(bench.call("export_demo_tour", "{}", c.window).error(), c.code);
    EXPECT_EQ(bench.dialogs().requests().size(), c.dialog ? 1U : 0U);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace ledgrove::desktop::commands
