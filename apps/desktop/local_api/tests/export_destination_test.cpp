// Granted export folders: the name rule, registration by directory-relative opens, and export
// files that take their name only when complete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/local_api/export_destination.hpp"
#include "ledgrove/platform/temporary_claim.hpp"
#include "ledgrove/platform/testing/other_process.hpp"
#include "support/local_api_fixtures.hpp"

namespace ledgrove::desktop::local_api {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/ledgrove-export-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ExportRenderer writes(std::string bytes, bool fail_midway = false) {
  return [bytes = std::move(bytes), fail_midway](int fd, std::uint64_t cap) {
    if (bytes.size() > cap) return false;
    const std::size_t count = fail_midway ? bytes.size() / 2 : bytes.size();
    return ::write(fd, bytes.data(), count) == static_cast<ssize_t>(count) && !fail_midway;
  };
}

TEST(PathComponent, ReservedAndMalformedNames) {
  for (const std::string_view refused : {"con", "Aux.backup", "LPT3", "COM\xC2\xB2", "data.", "name ", "", "a:b",
                                          "nul.txt", "prn", "com9", "lpt\xC2\xB9"}) {
    EXPECT_FALSE(check_path_component(refused)) << refused;
  }
  EXPECT_FALSE(check_path_component(std::string_view("a\0b", 3)));
  for (const std::string_view accepted : {"console", "COM0", ".con", "com10", "conciliacao.csv", "LPT", "a b"}) {
    EXPECT_TRUE(check_path_component(accepted)) << accepted;
  }
}

TEST(ExportDestination, RegistersByRelativeOpensAndRefusesOtherForms) {
  TempFolder temp;
  fs::create_directories(temp.path / "Exports" / "2025");
  fs::create_directory_symlink(temp.path / "Exports", temp.path / "link");
  ExportDestinations store(LockRank::Alone);
  const auto first = register_export_destination(store, temp.path / "Exports" / "2025");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 43U);
  const auto again = register_export_destination(store, temp.path.string() + "//Exports/./2025/");
  ASSERT_TRUE(again);
  EXPECT_NE(*first, *again);  // two grants, two handles, two open folders
  EXPECT_TRUE(register_export_destination(store, "/"));

  for (const std::string& refused :
       {std::string("relative/path"), temp.path.string() + "/Exports/../Exports", temp.path.string() + "/missing",
        temp.path.string() + "/link/2025", temp.path.string() + "/Exports/con", std::string("")}) {
    EXPECT_EQ(register_export_destination(store, refused).error(), "EXPORT_DESTINATION_UNAVAILABLE") << refused;
  }
  EXPECT_EQ((*store.lock())->size(), 3U);
}

TEST(ExportDestination, StoreHoldsAtMost256) {
  TempFolder temp;
  ExportDestinations store(LockRank::Alone);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(register_export_destination(store, temp.path));
  EXPECT_EQ(register_export_destination(store, temp.path).error(), "INPUT_STORE_FULL");
  (*store.lock())->clear();
  EXPECT_TRUE(register_export_destination(store, temp.path));
}

TEST(ExportFile, WritesAndRefusesASecondOfTheSameName) {
  TempFolder temp;
  ExportDestinations store(LockRank::Alone);
  const std::string handle = *register_export_destination(store, temp.path);
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("a;b\n")).value(), 4U);
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("c;d\n")).error(), "EXPORT_DESTINATION_EXISTS");
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.json", writes("{}")).value(), 2U);
  EXPECT_EQ(names_in(temp.path), (std::vector<std::string>{"conciliacao.csv", "conciliacao.json"}));
  std::ifstream in(temp.path / "conciliacao.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a;b\n");

  EXPECT_EQ(write_export_file(store, "unknown", "conciliacao.csv", writes("x")).error(), "INPUT_HANDLE_UNKNOWN");
  EXPECT_EQ(write_export_file(store, handle, "../x.csv", writes("x")).error(), "EXPORT_DESTINATION_UNAVAILABLE");
  // A link with the file's name is not followed or replaced.
  fs::create_symlink("/etc/hostname", temp.path / "conciliacao.xlsx");
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.xlsx", writes("x")).error(), "EXPORT_DESTINATION_EXISTS");
}

// A failed or over-cap export leaves nothing of its name behind, so the retry succeeds.
TEST(ExportFile, FailuresLeaveNoFileAndTheRetrySucceeds) {
  TempFolder temp;
  ExportDestinations store(LockRank::Alone);
  const std::string handle = *register_export_destination(store, temp.path);
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("0123456789"), 9).error(),
            "EXPORT_INCOMPLETE_OR_INVALID");
  EXPECT_TRUE(names_in(temp.path).empty());
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("0123456789", true)).error(),
            "EXPORT_INCOMPLETE_OR_INVALID");
  EXPECT_TRUE(names_in(temp.path).empty());
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("0123456789"), 10).value(), 10U);
  EXPECT_EQ(names_in(temp.path), std::vector<std::string>{"conciliacao.csv"});
}

// The temporary name is never a fixed text: without random bytes nothing is created at all.
TEST(ExportFile, TemporaryNameNeedsItsRandomBytes) {
  TempFolder temp;
  ExportDestinations store(LockRank::Alone);
  const std::string handle = *register_export_destination(store, temp.path);
  bool rendered = false;
  const ExportRenderer render = [&](int fd, std::uint64_t) {
    rendered = true;
    return ::write(fd, "x", 1) == 1;
  };
  const RandomFill failing = [](std::span<std::uint8_t>) { return false; };
  const auto refused = write_export_file(store, handle, "conciliacao.csv", render, 10, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "EXPORT_DESTINATION_UNAVAILABLE");
  EXPECT_FALSE(rendered);
  EXPECT_TRUE(names_in(temp.path).empty());

  // The drawn bytes name the temporary, and a file already under that name is not taken over.
  const RandomFill fixed = [](std::span<std::uint8_t> bytes) {
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xab});
    return true;
  };
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  const fs::path planted = temp.path / (".conciliacao.csv." + hex + ".tmp");
  std::ofstream(planted) << "someone else's";
  const auto taken = write_export_file(store, handle, "conciliacao.csv", render, 10, fixed);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "EXPORT_DESTINATION_EXISTS");
  fs::remove(planted);
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", render, 10, fixed).value(), 1U);
  EXPECT_EQ(names_in(temp.path), std::vector<std::string>{"conciliacao.csv"});
}

// A renderer that writes the first half of `bytes`, then calls `midway` (a kill, or a hold), then
// the rest.
ExportRenderer stops_midway(std::string bytes, std::function<void()> midway) {
  return [bytes = std::move(bytes), midway = std::move(midway)](int fd, std::uint64_t) {
    const std::size_t half = bytes.size() / 2;
    if (::write(fd, bytes.data(), half) != static_cast<ssize_t>(half)) return false;
    midway();
    return ::write(fd, bytes.data() + half, bytes.size() - half) == static_cast<ssize_t>(bytes.size() - half);
  };
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An export killed while it writes its temporary leaves it with its lock file; the next export
// into the folder removes both, working in the granted folder wherever it has gone since.
TEST(ExportFile, TheNextExportRemovesWhatAKilledExportLeft) {
  TempFolder temp;
  fs::create_directory(temp.path / "granted");
  std::ofstream(temp.path / "granted" / "notes.txt") << "the user's own file";
  ExportDestinations store(LockRank::Alone);
  const std::string handle = *register_export_destination(store, temp.path / "granted");
  EXPECT_EQ(platform::testing::signal_ending([&] {
              (void)write_export_file(store, handle, "conciliacao.csv", stops_midway("0123456789", [] {
                                        ::raise(SIGKILL);
                                      }));
            }),
            SIGKILL);
  const std::vector<std::string> left = names_in(temp.path / "granted");
  ASSERT_EQ(left.size(), 3U);
  EXPECT_TRUE(left[0].starts_with(".conciliacao.csv.") && left[0].ends_with(".tmp")) << left[0];
  EXPECT_EQ(left[1], left[0] + ".lock");
  EXPECT_EQ(file_text(temp.path / "granted" / left[0]), "01234");

  fs::rename(temp.path / "granted", temp.path / "moved");
  fs::create_directory(temp.path / "granted");
  EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("a;b\n")).value(), 4U);
  EXPECT_EQ(names_in(temp.path / "moved"), (std::vector<std::string>{"conciliacao.csv", "notes.txt"}));
  EXPECT_EQ(file_text(temp.path / "moved" / "notes.txt"), "the user's own file");
  EXPECT_TRUE(names_in(temp.path / "granted").empty());
}

TEST(ExportFile, KeepsTheTemporaryOfALiveExportAndEverythingNotOurs) {
  TempFolder temp;
  ExportDestinations store(LockRank::Alone);
  const std::string handle = *register_export_destination(store, temp.path);
  // Another process's export, held in the middle of writing its temporary.
  platform::testing::OtherProcess other([&](const std::function<void()>& hold) {
    const auto written = write_export_file(store, handle, "conciliacao.csv", stops_midway("0123456789", hold));
    return written == 10U ? 0 : 1;
  });
  ASSERT_TRUE(other.holding());

  const std::string digits = "0123456789abcdef0123456789abcdef";
  const auto ours_for = [&](const std::string& name) { return platform::temporary_lock_text(temp.path / name); };
  struct Row {
    std::string name;
    std::string lock_text;  // empty: no lock file beside it
  };
  const std::vector<Row> rows = {
      {".conciliacao.json." + digits + ".tmp", ""},
      {".conciliacao.json.ffffffffffffffffffffffffffffffff.tmp", "someone's lock"},
      {".conciliacao.json.00000000000000000000000000000000.tmp",
       ours_for(".conciliacao.json.11111111111111111111111111111111.tmp")},
      {".conciliacao.json.22222222222222222222222222222222.tmp",
       ours_for(".conciliacao.json.22222222222222222222222222222222.tmp") + "x"},
      // Our text, beside names this writer never makes: the window's export, upper-case or too
      // few digits.
      {".conciliacao.json.77.0.partial", ours_for(".conciliacao.json.77.0.partial")},
      {".conciliacao.json.0123456789ABCDEF0123456789ABCDEF.tmp",
       ours_for(".conciliacao.json.0123456789ABCDEF0123456789ABCDEF.tmp")},
      {".conciliacao.json." + digits.substr(1) + ".tmp", ours_for(".conciliacao.json." + digits.substr(1) + ".tmp")},
  };
  // What the folder holds once both exports are done: these, and the rows with their lock files.
  std::vector<std::string> placed = {"conciliacao.csv", "conciliacao.json"};
  for (const Row& row : rows) {
    std::ofstream(temp.path / row.name) << "someone's file";
    placed.push_back(row.name);
    if (row.lock_text.empty()) continue;
    std::ofstream(platform::temporary_lock_path(temp.path / row.name)) << row.lock_text;
    placed.push_back(row.name + ".lock");
  }
  std::sort(placed.begin(), placed.end());
  const std::vector<std::string> before = names_in(temp.path);
  // The live export's temporary and lock file, in place of the two files still to come.
  ASSERT_EQ(before.size(), placed.size());
  std::vector<std::string> contents;
  for (const std::string& name : before) contents.push_back(file_text(temp.path / name));

  EXPECT_EQ(write_export_file(store, handle, "conciliacao.json", writes("{}")).value(), 2U);
  std::vector<std::string> after = names_in(temp.path);
  EXPECT_EQ(std::erase(after, "conciliacao.json"), 1U);
  EXPECT_EQ(after, before);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(file_text(temp.path / before[i]), contents[i]) << before[i];

  // The held export goes on to publish its file and take its own two names away.
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(file_text(temp.path / "conciliacao.csv"), "0123456789");
  EXPECT_EQ(names_in(temp.path), placed);
}

// An export held in its write (a folder whose writes stall) holds no lock of the store: meanwhile
// the store is emptied, changed, and written through by another export. An export whose grant is
// withdrawn meanwhile ends as a failed one, its temporary gone; one whose grant stays publishes.
TEST(ExportFile, AnExportHeldInItsWriteHoldsNoLockOfTheStore) {
  using Meanwhile = std::function<void(ExportDestinations&, const std::string& handle, const fs::path& folder)>;
  struct Row {
    std::string_view what;
    Meanwhile meanwhile;
    std::string refused;  // empty: the held export publishes
    std::vector<std::string> left;
  };
  const std::vector<Row> rows = {
      {"the store emptied", [](ExportDestinations& store, const std::string&, const fs::path&) {
         (*store.lock())->clear();
       }, "INPUT_HANDLE_UNKNOWN", {}},
      {"its grant withdrawn alone", [](ExportDestinations& store, const std::string& handle, const fs::path& folder) {
         EXPECT_TRUE(register_export_destination(store, folder));
         EXPECT_EQ((*store.lock())->erase(handle), 1U);
       }, "INPUT_HANDLE_UNKNOWN", {}},
      {"the folder granted again", [](ExportDestinations& store, const std::string&, const fs::path& folder) {
         EXPECT_TRUE(register_export_destination(store, folder));
       }, "", {"conciliacao.json"}},
      {"another export into the folder", [](ExportDestinations& store, const std::string& handle, const fs::path&) {
         EXPECT_EQ(write_export_file(store, handle, "conciliacao.csv", writes("a;b\n")).value(), 4U);
       }, "", {"conciliacao.csv", "conciliacao.json"}},
  };
  const std::string bytes = R"({"rows":[1,2,3]})";
  for (const Row& row : rows) {
    TempFolder temp;
    ExportDestinations store(LockRank::Alone);
    const std::string handle = *register_export_destination(store, temp.path);
    testing::HeldWrite held(bytes);
    std::expected<std::uint64_t, std::string_view> written;
    std::thread exporter([&] { written = write_export_file(store, handle, "conciliacao.json", held.renderer()); });
    held.wait_reached();
    const auto meanwhile = [&] { row.meanwhile(store, handle, temp.path); };
    EXPECT_TRUE(testing::returns_while_held(held, meanwhile)) << row.what;
    held.release();
    exporter.join();
    if (row.refused.empty()) {
      EXPECT_EQ(written, bytes.size()) << row.what;
      EXPECT_EQ(file_text(temp.path / "conciliacao.json"), bytes) << row.what;
    } else {
      EXPECT_EQ(written, std::unexpected(std::string_view(row.refused))) << row.what;
    }
    EXPECT_EQ(names_in(temp.path), row.left) << row.what;
  }
}

// What the termination handler is given while an export writes: the temporary and its lock file,
// by their paths where the folder is now, each with the file the export made there, each given
// back once and only once its file is gone or in place, whatever ends the export.
TEST(ExportFile, ItsTemporaryIsWithTheTerminationHandlerWhileItIsWritten) {
  struct Row {
    const char* what;
    bool move_folder;       // the granted folder moved after the grant
    bool fails;             // the render fails midway
    bool withdrawn;         // the grant withdrawn while the file is written
    bool name_taken;        // the file's name is there before the export
    const char* answer;     // "" for success
  };
  const Row rows[] = {
      {"a written export", false, false, false, false, ""},
      {"a written export into a folder moved after its grant", true, false, false, false, ""},
      {"a render that fails", false, true, false, false, "EXPORT_INCOMPLETE_OR_INVALID"},
      {"a grant withdrawn during the write", false, false, true, false, "INPUT_HANDLE_UNKNOWN"},
      {"a name already there", false, false, false, true, "EXPORT_DESTINATION_EXISTS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder temp;
    fs::create_directory(temp.path / "granted");
    ExportDestinations store(LockRank::Alone);
    const std::string handle = *register_export_destination(store, temp.path / "granted");
    const fs::path folder = temp.path / (row.move_folder ? "moved" : "granted");
    if (row.move_folder) fs::rename(temp.path / "granted", folder);
    if (row.name_taken) std::ofstream(folder / "conciliacao.csv") << "the user's own file";

    std::vector<fs::path> armed;
    std::vector<bool> existed_when_armed;
    std::vector<int> let_go(8, 0);
    std::vector<bool> gone_when_let_go(8, false);
    std::vector<std::optional<platform::FileIdentity>> made(8);
    set_export_temporary_arming(ExportTemporaryArming{
        .arm = [&](const fs::path& path) -> std::optional<std::size_t> {
          armed.push_back(path);
          existed_when_armed.push_back(fs::exists(fs::symlink_status(path)));
          return armed.size() - 1;
        },
        .let_go =
            [&](std::size_t entry) {
              ++let_go.at(entry);
              gone_when_let_go.at(entry) = !fs::exists(fs::symlink_status(armed.at(entry)));
            },
        .made = [&](std::size_t entry, platform::FileIdentity file) { made.at(entry) = file; },
    });
    std::vector<fs::path> armed_while_writing;
    std::vector<bool> made_is_at_name;
    const ExportRenderer render = [&](int fd, std::uint64_t) {
      armed_while_writing = armed;
      for (std::size_t i = 0; i < armed.size(); ++i) {
        struct stat at_name {};
        made_is_at_name.push_back(::lstat(armed[i].c_str(), &at_name) == 0 &&
                                  made.at(i) == platform::identity_of(at_name));
      }
      if (row.withdrawn) (*store.lock())->clear();
      const std::string bytes = "a;b\n";
      return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && !row.fails;
    };
    const auto written = write_export_file(store, handle, "conciliacao.csv", render);
    set_export_temporary_arming({});

    if (*row.answer == '\0') {
      EXPECT_EQ(written.value(), 4U);
    } else {
      EXPECT_EQ(written.error(), row.answer);
    }
    if (row.name_taken) {
      EXPECT_TRUE(armed.empty());
      EXPECT_EQ(file_text(folder / "conciliacao.csv"), "the user's own file");
      continue;
    }
    ASSERT_EQ(armed_while_writing.size(), 2U);
    const std::string lock = armed_while_writing[0].filename().string();
    const std::string temporary = armed_while_writing[1].filename().string();
    EXPECT_EQ(lock, temporary + ".lock");
    EXPECT_TRUE(is_export_temporary_name(temporary)) << temporary;
    EXPECT_EQ(made_is_at_name, (std::vector<bool>{true, true}));
    for (std::size_t i = 0; i < armed.size(); ++i) {
      SCOPED_TRACE(armed[i].string());
      EXPECT_EQ(armed[i].parent_path(), folder);
      EXPECT_TRUE(existed_when_armed[i]);
      EXPECT_EQ(let_go[i], 1);
      EXPECT_TRUE(gone_when_let_go[i]);
    }
    EXPECT_EQ(armed.size(), 2U);
    EXPECT_EQ(names_in(folder), *row.answer == '\0' ? std::vector<std::string>{"conciliacao.csv"}
                                                     : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ledgrove::desktop::local_api
