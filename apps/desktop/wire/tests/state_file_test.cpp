/*
 * Checks that read_state_file returns the content of a regular file within a size limit and
 * answers other paths with a specific error. The fixture gives each test its own temporary folder,
 * created before the test and removed after it. The cases use real links, a directory and a named
 * pipe, so they need a POSIX system.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ledgrove/desktop/wire/state_file.hpp"
#include "ledgrove/desktop/wire/updater_state.hpp"

namespace ledgrove::desktop::wire {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder.
    folder_ = fs::temp_directory_path() / ("wire-state-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(std::string_view name, std::string_view content) {
    const fs::path path = folder_ / name;
    // The stream is a temporary, so it is flushed and closed when this statement ends, before a
    // test reads the path. Opening also empties an existing file, which lets small-limit.json be
    // written twice.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path folder_;
};

TEST_F(StateFileTest, ReadsUpToTheLimitAndRefusesAnythingElse) {
  const fs::path at_limit = write("at-limit.json", std::string(kStateFileLimit, ' '));
  const fs::path over_limit = write("over-limit.json", std::string(kStateFileLimit + 1, ' '));
  const fs::path small = write(kPendingInstallMarkerFileName, R"({"file_name":"setup.exe"})");
  const fs::path link = folder_ / "link.json";
  fs::create_symlink(small, link);
  const fs::path dangling = folder_ / "dangling.json";
  fs::create_symlink(folder_ / "nowhere.json", dangling);
  const fs::path directory = folder_ / "folder.json";
  fs::create_directory(directory);
  const fs::path pipe = folder_ / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  struct Row {
    std::string_view name;
    fs::path path;
    std::expected<std::string, StateFileError> expected;
  };
  // A link is refused even when its target is good, and a dangling one is NotRegularFile, not
  // Missing, so the link itself is judged. A plain blocking open of the pipe would wait for a
  // writer and hang the test.
  const std::vector<Row> rows = {
      {"exactly the limit", at_limit, std::string(kStateFileLimit, ' ')},
      {"one byte over", over_limit, std::unexpected(StateFileError::TooLarge)},
      {"a small file", small, std::string(R"({"file_name":"setup.exe"})")},
      {"a link to a good file", link, std::unexpected(StateFileError::NotRegularFile)},
      {"a dangling link", dangling, std::unexpected(StateFileError::NotRegularFile)},
      {"a directory", directory, std::unexpected(StateFileError::NotRegularFile)},
      {"a pipe", pipe, std::unexpected(StateFileError::NotRegularFile)},
      {"nothing there", folder_ / "missing.json", std::unexpected(StateFileError::Missing)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_state_file(row.path), row.expected);
  }
}

TEST_F(StateFileTest, AnOverLongStateFileNeverReachesItsReader) {
  // A marker padded past the limit would parse, but is refused before it is read.
  std::string marker = R"({"file_name":"setup.exe"})";
  // The padding alone equals the limit, so the marker's own text takes the file over it.
  marker.append(kStateFileLimit, ' ');
  ASSERT_TRUE(parse_pending_install_marker(marker).has_value());
  EXPECT_EQ(read_state_file(write(kPendingInstallMarkerFileName, marker)).error(), StateFileError::TooLarge);
  // The second argument replaces the default limit: with 4, five bytes are refused and four are
  // returned.
  EXPECT_EQ(read_state_file(write("small-limit.json", "12345"), 4).error(), StateFileError::TooLarge);
  EXPECT_EQ(read_state_file(write("small-limit.json", "1234"), 4), std::string("1234"));
}

}  // namespace
}  // namespace ledgrove::desktop::wire
