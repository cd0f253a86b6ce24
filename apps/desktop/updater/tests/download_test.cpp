/*
 * Tests release downloads against a fake fetcher, and the stage-file and folder helpers against a
 * real scratch folder. The fixture registers a canned response under one URL and then downloads
 * it, with the digest and size of one fixed installer text as the expectation. A failing case
 * therefore differs only in what is served or in what stands in the folder's place. The later
 * tests call the helpers directly, without a download.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ledgrove/desktop/updater/download.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kUrl = "https://releases.ledgrove.example/setup.exe";
const std::string kInstaller = "#!/bin/sh\necho installer\n";

// Sorted because a directory iterator gives no fixed order. The folder has to exist, or the
// iterator throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Leaving out length stands for a response that declares none, so that the received bytes alone
  // decide.
  void serve(std::vector<std::string> chunks, int status = 200, std::optional<std::uint64_t> length = std::nullopt) {
    CannedResponse r;
    r.status = status;
    r.chunks = std::move(chunks);
    r.content_length = length;
    // Replaces an earlier response for the URL, which lets one test serve several rows in turn.
    fetcher_.responses[std::string(kUrl)] = r;
  }
  ReleaseResult<fs::path> download() {
    // Digest and size come from kInstaller and not from the served chunks; that is what makes
    // altered content fail.
    return download_release(kUrl, fetcher_, sha256_hex_of(kInstaller), folder_ / "release-download", kInstaller.size());
  }
  ScratchFolder folder_;
  FakeFetcher fetcher_;
};

TEST_F(DownloadTest, StreamsIntoAPrivateStageFile) {
  // Split after five bytes to show that chunks are joined in order, with a declared length that
  // agrees.
  serve({kInstaller.substr(0, 5), kInstaller.substr(5)}, 200, kInstaller.size());
  auto path = download();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(read_file(*path), kInstaller);
  const std::string name = path->filename().string();
  // 16 random bytes make 32 hex digits, and ".stage" adds 6, which gives 38.
  EXPECT_EQ(name.size(), 38u);
  EXPECT_TRUE(name.ends_with(".stage"));
  struct stat info {};
  // The test never creates this folder, so its mode shows what the download itself set up.
  ASSERT_EQ(::stat((folder_ / "release-download").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(fetcher_.timeouts.at(0).whole, std::chrono::seconds(900));
  EXPECT_EQ(fetcher_.timeouts.at(0).read, std::chrono::seconds(30));
}

TEST_F(DownloadTest, SizeDigestAndStatusFailuresLeaveNoFile) {
  std::string changed = kInstaller;
  // Flips the lowest bit of the fourth byte, turning 'b' into 'c'. The length stays the same, so
  // only the digest can catch it.
  changed[3] ^= 1;
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    int status;
    std::optional<std::uint64_t> length;
    ReleaseError expected;
    // Shows how early a download stops. The surplus byte is noticed at the second chunk, when 25
    // expected bytes become 26, whereas a wrong declared length or status is refused before a
    // chunk is taken.
    std::size_t chunks_taken;
  };
  // Wrong size or status gives InstallerUnavailable; Invalid is kept for content of the right size
  // with the wrong digest. The 404 and 304 rows serve the correct installer, so the status alone
  // must refuse them.
  const std::vector<Row> rows = {
      {"one byte longer", {kInstaller, "x"}, 200, std::nullopt, ReleaseError::InstallerUnavailable, 2},
      {"one byte shorter", {kInstaller.substr(1)}, 200, std::nullopt, ReleaseError::InstallerUnavailable, 1},
      {"one byte changed", {changed}, 200, std::nullopt, ReleaseError::Invalid, 1},
      {"declared length differs", {kInstaller}, 200, kInstaller.size() + 1, ReleaseError::InstallerUnavailable, 0},
      {"not found", {kInstaller}, 404, std::nullopt, ReleaseError::InstallerUnavailable, 0},
      {"not modified", {kInstaller}, 304, std::nullopt, ReleaseError::InstallerUnavailable, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fetcher's counter runs on across downloads, so each row starts it from zero.
    fetcher_.chunks_delivered = 0;
    serve(row.chunks, row.status, row.length);
    EXPECT_EQ(download().error(), row.expected);
    EXPECT_EQ(fetcher_.chunks_delivered, row.chunks_taken);
    // The folder itself remains after a failure; only the stage file must be gone.
    EXPECT_TRUE(names_in(folder_ / "release-download").empty());
  }
  // With no response registered for the URL, the fetch itself fails.
  fetcher_.responses.clear();
  EXPECT_EQ(download().error(), ReleaseError::InstallerUnavailable);
}

// The link leads to a real, usable folder, so a download that followed it would succeed. The empty
// request list shows that the folder is checked before the network is used.
TEST_F(DownloadTest, LinkedDownloadFolderIsRefusedBeforeTheRequest) {
  fs::create_directory(folder_ / "elsewhere");
  fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "release-download");
  serve({kInstaller});
  EXPECT_EQ(download().error(), ReleaseError::InstallerUnavailable);
  EXPECT_TRUE(fetcher_.requested.empty());
}

TEST_F(DownloadTest, StageNamesRetryOnCollisionUpToSixteen) {
  const fs::path folder = folder_.path();
  int draws = 0;
  // Yields the same bytes on each draw, so each name after the first collides with the file
  // already there.
  const RandomSource same = [&](std::span<std::uint8_t> bytes) {
    ++draws;
    std::fill(bytes.begin(), bytes.end(), 0xAB);
    return true;
  };
  ASSERT_TRUE(create_private_stage_file(folder, same).has_value());
  // The successful call above used one draw; without the reset the count below would be 17.
  draws = 0;
  auto collided = create_private_stage_file(folder, same);
  ASSERT_FALSE(collided.has_value());
  // One draw per attempt, and no further draw once the attempts are used up.
  EXPECT_EQ(draws, 16);
  EXPECT_EQ(collided.error().message(), "could not create private release staging file");

  int calls = 0;
  const RandomSource once_taken = [&](std::span<std::uint8_t> bytes) {
    // The first draw repeats the name left on disk by the calls above, the second gives a free
    // one, so success proves that a collision leads to a new draw.
    std::fill(bytes.begin(), bytes.end(), calls++ == 0 ? 0xAB : 0xCD);
    return true;
  };
  EXPECT_TRUE(create_private_stage_file(folder, once_taken).has_value());
}

TEST_F(DownloadTest, SquattedPrivateStageFolderIsRefused) {
  const fs::path stage = folder_ / kPrivateStageFolderName;
  // The first call creates the folder; the second goes through the checks for an existing one.
  EXPECT_TRUE(ensure_private_stage_folder(stage).has_value());
  EXPECT_TRUE(ensure_private_stage_folder(stage).has_value()) << "our own folder is used again";

  fs::remove(stage);
  fs::create_directory(stage);
  // Set after creation because the umask would otherwise trim the mode; with 0777 in place the
  // folder is ours but open.
  fs::permissions(stage, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  EXPECT_FALSE(ensure_private_stage_folder(stage).has_value()) << "a folder left open to others";
  fs::remove(stage);
  fs::create_directory(folder_ / "target");
  // Links to a real directory, so a check that followed links would see a directory here.
  fs::create_directory_symlink(folder_ / "target", stage);
  EXPECT_FALSE(ensure_private_stage_folder(stage).has_value()) << "a link";
  fs::remove(stage);
  write_file(stage, "x");
  EXPECT_FALSE(ensure_private_stage_folder(stage).has_value()) << "a file";
  fs::remove(stage);
  if (::geteuid() == 0) {
    // Another owner: only root can make one here.
    fs::create_directory(stage, folder_.path());
    // Mode 0700 is exactly what the check wants, which leaves the foreign owner as the sole reason
    // to refuse.
    fs::permissions(stage, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(stage.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(ensure_private_stage_folder(stage).has_value()) << "another owner";
  }
}

TEST_F(DownloadTest, AtomicWriteKeepsTheOldFileOnFailure) {
  const fs::path target = folder_ / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "new").has_value());
  EXPECT_EQ(read_file(target), "new");
  // A directory in the target's place refuses the rename.
  const fs::path blocked = folder_ / "blocked.json";
  fs::create_directory(blocked);
  EXPECT_EQ(write_file_atomically(blocked, "x").error(), ReleaseError::InstallerUnavailable);
  // The temporary file was fully written before the move failed, so its absence shows the clean-up
  // on the failure path.
  EXPECT_FALSE(fs::exists(folder_ / "blocked.json.tmp"));
}

// The sweep removes regular files that look like the updater's own leftovers: stage files,
// installers and temporary markers. The marker itself, unknown names, folders and links stay.
TEST_F(DownloadTest, LeftoverSweep) {
  const fs::path folder = folder_ / "release-stage";
  fs::create_directory(folder);
  const std::string stage_name = std::string(32, 'a') + ".stage";
  std::string upper_stage = stage_name;
  // One upper-case digit is enough to keep the file, since generated stage names are lower-case
  // hex.
  upper_stage[0] = 'A';
  for (const std::string& name : {stage_name, upper_stage, std::string("setup.exe"), std::string("pending-install.json"),
                                  std::string("pending-install.json.tmp-0123456789abcdef"), std::string("notes.txt")}) {
    write_file(folder / name, "x");
  }
  // Has a perfect stage name but is a folder, so the name alone must not decide.
  fs::create_directory(folder / (std::string(32, 'b') + ".stage"));
  write_file(folder_ / "outside.exe", "keep");
  // Ends in .exe like an installer; both the link and the file it leads to have to survive.
  fs::create_symlink(folder_ / "outside.exe", folder / "link.exe");
  clean_stage_leftovers(folder);
  // setup.exe, the lower-case stage file and the temporary marker are gone. The order is by byte
  // value, so 'A' comes before 'b'.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{upper_stage, std::string(32, 'b') + ".stage", "link.exe",
                                                        "notes.txt", "pending-install.json"}));
  EXPECT_EQ(read_file(folder_ / "outside.exe"), "keep");
}

}  // namespace
}  // namespace ledgrove::desktop
