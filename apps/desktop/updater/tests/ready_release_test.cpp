/*
 * Exercises a downloaded release on disk, from being stored to being loaded, refused or discarded,
 * with real files in a scratch folder. The fixture verifies one signed manifest, and `make_ready`
 * stores an installer beside it; a test then damages that folder or presents another running
 * version. Status queries and loads work on the same folder, and a load that finds a wrong
 * installer adds to a failure count kept for the version. That count lives outside the ready
 * folder, so it outlasts a discard.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ledgrove/desktop/updater/ready_release.hpp"
#include "ledgrove/desktop/updater/updater_files.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::string kInstaller = "installer content";

class ReadyReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = load_release_keys().value();
    manifest_ = signed_manifest_text("0.3.0", kInstaller);
    release_ = verify_release(manifest_, keys_, kNow).value();
  }
  // `content` may differ from what the manifest describes: the write doesn't refuse it, which is
  // how the tests get a ready folder with a wrong installer. An ASSERT failing here leaves only
  // this helper, not the calling test.
  void make_ready(std::string_view content = kInstaller) {
    const fs::path downloaded = data() / "download.stage";
    write_file(downloaded, content);
    ASSERT_TRUE(write_ready_release(data(), downloaded, manifest_, release_, 1000).has_value());
  }
  fs::path data() const { return folder_.path(); }
  fs::path ready() const { return folder_ / "release-ready"; }

  ScratchFolder folder_;
  ReleaseKeySet keys_;
  std::string manifest_;
  VerifiedRelease release_;
};

TEST_F(ReadyReleaseTest, WrittenReleaseLoadsAndShowsItsVersion) {
  make_ready();
  EXPECT_EQ(read_file(ready() / "ready.json"), R"({"version":"0.3.0","sha256":")" + sha256_hex_of(kInstaller) +
                                                   R"(","downloadedAt":1000})");
  EXPECT_EQ(ready_release_for_status(data(), keys_, "0.2.7", kNow), "0.3.0");
  auto loaded = load_ready_release(data(), keys_, "0.2.7", kNow);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->release, release_);
  EXPECT_EQ(ready_downloaded_at(data()), 1000u);
  // A temporary beside a valid release goes at start-up; the three files stay.
  write_file(ready() / "ready.json.tmp", "x");
  discard_invalid_ready_release(data(), keys_, "0.2.7", kNow);
  EXPECT_FALSE(fs::exists(ready() / "ready.json.tmp"));
  EXPECT_TRUE(fs::exists(ready() / "installer.bin"));
}

TEST_F(ReadyReleaseTest, ChangedInstallerCountsAnIntegrityFailure) {
  std::string changed = kInstaller;
  // Flips the lowest bit of the first byte, `i` to `h`, so the length of 17 bytes stays and only
  // the digest changes.
  changed[0] ^= 1;
  make_ready(changed);
  // The size matches, so the status still shows it; loading hashes it and refuses it.
  EXPECT_EQ(ready_release_for_status(data(), keys_, "0.2.7", kNow), "0.3.0");
  EXPECT_FALSE(load_ready_release(data(), keys_, "0.2.7", kNow).has_value());
  EXPECT_EQ(integrity_failure_count(data(), "0.3.0"), 1u);
  EXPECT_FALSE(fs::exists(ready() / "installer.bin"));

  // With 16 bytes instead of 17, the size alone already hides the release from the status.
  make_ready(kInstaller.substr(1));
  EXPECT_FALSE(ready_release_for_status(data(), keys_, "0.2.7", kNow).has_value());
  EXPECT_FALSE(load_ready_release(data(), keys_, "0.2.7", kNow).has_value());
  EXPECT_EQ(integrity_failure_count(data(), "0.3.0"), 2u);
}

TEST_F(ReadyReleaseTest, NotNewerOrDamagedFilesAreDiscardedWithoutCounting) {
  make_ready();
  // A release equal to the running version is refused like an older one; the installer itself is
  // intact, so no failure is counted.
  EXPECT_EQ(check_ready_release(data(), keys_, "0.3.0", kNow).error(), ReleaseError::DowngradeRefused);
  EXPECT_FALSE(load_ready_release(data(), keys_, "0.3.0", kNow).has_value());
  EXPECT_EQ(integrity_failure_count(data(), "0.3.0"), 0u);
  EXPECT_FALSE(fs::exists(ready() / "installer.bin"));

  struct Row {
    const char* name;
    std::function<void()> damage;
  };
  // The padding uses blanks, which JSON allows after the value, so in those rows only the length
  // is at fault. The linked installer has the right bytes and size, leaving the link itself as the
  // reason.
  const std::vector<Row> rows = {
      {"ready.json of 4097 bytes", [&] { write_file(ready() / "ready.json", read_file(ready() / "ready.json") + std::string(4097 - 115, ' ')); }},
      {"fourth key", [&] { write_file(ready() / "ready.json", R"({"version":"0.3.0","sha256":"x","downloadedAt":1,"x":1})"); }},
      {"downloadedAt as text", [&] { write_file(ready() / "ready.json", R"({"version":"0.3.0","sha256":"x","downloadedAt":"1"})"); }},
      {"manifest of 8193 bytes", [&] { write_file(ready() / "manifest.json", manifest_ + std::string(8193 - manifest_.size(), ' ')); }},
      {"installer is a link", [&] {
         fs::rename(ready() / "installer.bin", data() / "real.bin");
         fs::create_symlink(data() / "real.bin", ready() / "installer.bin");
       }},
      {"no ready.json", [&] { fs::remove(ready() / "ready.json"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's discard cleared the stored release, so each row stores it anew.
    make_ready();
    ASSERT_EQ(read_file(ready() / "ready.json").size(), 115u);
    row.damage();
    EXPECT_EQ(check_ready_release(data(), keys_, "0.2.7", kNow).error(), ReleaseError::Invalid);
    discard_invalid_ready_release(data(), keys_, "0.2.7", kNow);
    EXPECT_FALSE(fs::exists(ready() / "manifest.json"));
  }
  // 8192 bytes of manifest are still read.
  make_ready();
  write_file(ready() / "manifest.json", manifest_ + std::string(8192 - manifest_.size(), ' '));
  EXPECT_TRUE(check_ready_release(data(), keys_, "0.2.7", kNow).has_value());
}

TEST_F(ReadyReleaseTest, IntegrityCountsPerVersion) {
  for (int i = 0; i < 3; ++i) record_integrity_failure(data(), "0.3.0");
  EXPECT_FALSE(integrity_allows(data(), "0.3.0"));
  EXPECT_TRUE(integrity_allows(data(), "0.3.1"));
  // The state holds one version at a time: a failure of 0.3.1 replaces the three of 0.3.0, which
  // is allowed again. Clearing a version other than the held one leaves the file in place.
  record_integrity_failure(data(), "0.3.1");
  EXPECT_TRUE(integrity_allows(data(), "0.3.0"));
  clear_integrity_failures(data(), "0.3.9");
  EXPECT_TRUE(fs::exists(data() / "update-integrity-state.json"));
  clear_integrity_failures(data(), "0.3.1");
  EXPECT_FALSE(fs::exists(data() / "update-integrity-state.json"));

  // File and memory: the larger count wins.
  ScratchFolder other;
  for (int i = 0; i < 3; ++i) record_integrity_failure(other.path(), "0.3.0");
  // Lowering the file from 3 to 2 has no effect while the process remembers three failures.
  write_file(other / "update-integrity-state.json", R"({"version":"0.3.0","failures":2})");
  EXPECT_EQ(integrity_failure_count(other.path(), "0.3.0"), 3u);
}

}  // namespace
}  // namespace ledgrove::desktop
