// Granted export folders: the name rule, registration by directory-relative opens, and export
// files that take their name only when complete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ledgrove/local_api/export_destination.hpp"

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

}  // namespace
}  // namespace ledgrove::desktop::local_api
