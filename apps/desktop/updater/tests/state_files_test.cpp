/*
 * Exercises the small JSON state files in the updater's data folder: the tour invitation, the
 * check record, the update preferences and the install-failure record. The tests write or plant a
 * file in a scratch folder, read it through the production functions, and compare the result with
 * defaults, expected values or exact bytes. For the first three files, content that is malformed
 * or can't be read gives the defaults and not an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ledgrove/desktop/updater/handoff.hpp"
#include "ledgrove/desktop/updater/update_state.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Names that would hang or exhaust a reader that opened and read them whole.
enum class Hostile { Fifo, LinkToZero, Huge, Directory };

// Puts one hostile object at `path`, which must not exist yet. A failing ASSERT in here returns
// from this helper and not from the calling test, which would carry on with that name unplanted.
void plant(const fs::path& path, Hostile kind) {
  switch (kind) {
    case Hostile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::LinkToZero: fs::create_symlink("/dev/zero", path); break;
    // The comma expression writes the text and then yields the path to resize. The 64 MiB file
    // therefore begins with a complete object followed by zero bytes, so a reader that stopped at
    // the closing brace would report the invitation as seen.
    case Hostile::Huge: fs::resize_file((write_file(path, "{\"inviteSeen\":true}"), path), 64ULL << 20); break;
    case Hostile::Directory: fs::create_directory(path); break;
  }
}

TEST(StateFilesTest, TourAndCheckStateNeverHangOnHostileFiles) {
  for (Hostile kind : {Hostile::Fifo, Hostile::LinkToZero, Hostile::Huge, Hostile::Directory}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ScratchFolder folder;
    plant(folder / "desktop-tour-state.json", kind);
    plant(folder / "update-check-state.json", kind);
    plant(folder / "update-preferences.json", kind);
    const TourState tour(folder.path());
    EXPECT_FALSE(tour.get().invite_seen);
    EXPECT_EQ(load_update_check_state(folder.path()), wire::UpdateCheckState{});
    EXPECT_EQ(read_update_prefs(folder.path()), wire::UpdatePrefs{});
  }
}

TEST(StateFilesTest, TourState) {
  ScratchFolder folder;
  TourState tour(folder.path());
  EXPECT_FALSE(tour.get().invite_seen);
  EXPECT_TRUE(tour.dismiss_invite().has_value());
  EXPECT_TRUE(tour.get().invite_seen);
  EXPECT_TRUE(TourState(folder.path()).get().invite_seen) << "after a restart";
  EXPECT_EQ(read_file(folder / "desktop-tour-state.json"), R"({"inviteSeen":true})");
  // Dismissing a second time succeeds too, so a caller need not look at the flag first.
  EXPECT_TRUE(tour.dismiss_invite().has_value());

  // An unknown member, or a string in place of the boolean, voids the whole file, although the
  // first text also holds a valid true.
  for (std::string_view text : {R"({"inviteSeen":true,"x":1})", R"({"inviteSeen":"true"})"}) {
    write_file(folder / "desktop-tour-state.json", text);
    EXPECT_FALSE(TourState(folder.path()).get().invite_seen) << text;
  }
  // The move fails when a folder has the name: the invitation stays.
  ScratchFolder blocked;
  fs::create_directory(blocked / "desktop-tour-state.json");
  // The inner folder keeps the blocking folder non-empty, so a plain remove can't clear it out of
  // the way either.
  fs::create_directory(blocked / "desktop-tour-state.json" / "inner");
  TourState refused(blocked.path());
  EXPECT_FALSE(refused.dismiss_invite().has_value());
  // The value in memory must not run ahead of the disk, or the invitation would vanish now and
  // return at the next start.
  EXPECT_FALSE(refused.get().invite_seen);
}

TEST(StateFilesTest, CheckStore) {
  ScratchFolder folder;
  UpdateCheckStore store(folder.path());
  EXPECT_EQ(store.read(), wire::UpdateCheckState{});
  for (int i = 0; i < 5; ++i) store.record_check_failure();
  EXPECT_EQ(store.read().consecutive_failures, 5u);
  store.record_check_success(1'800'000'000);
  EXPECT_EQ(read_file(folder / "update-check-state.json"), R"({"lastSuccessAt":1800000000,"consecutiveFailures":0})");
  // 4294967295 is the largest 32-bit unsigned value. One more failure has to stay there, because
  // wrapping to 0 would look like a record without failures.
  write_file(folder / "update-check-state.json", R"({"lastSuccessAt":null,"consecutiveFailures":4294967295})");
  UpdateCheckStore saturated(folder.path());
  saturated.record_check_failure();
  EXPECT_EQ(saturated.read().consecutive_failures, 4294967295u);
  for (std::string_view text : {R"({"consecutiveFailures":1,"x":2})", R"({"consecutiveFailures":-1})"}) {
    write_file(folder / "update-check-state.json", text);
    EXPECT_EQ(load_update_check_state(folder.path()), wire::UpdateCheckState{}) << text;
  }
}

TEST(StateFilesTest, Preferences) {
  ScratchFolder folder;
  EXPECT_EQ(read_update_prefs(folder.path()), wire::UpdatePrefs{});
  EXPECT_EQ(snooze_auto_update(folder.path(), 1000)->snooze_until, 1000 + 86400u);
  EXPECT_EQ(snooze_auto_update(folder.path(), 2000)->snooze_until, 2000 + 86400u);
  // A snooze ends 86400 s after the time passed in and replaces the earlier one: this call moves
  // the end back from 88400 to 86400.
  EXPECT_EQ(snooze_auto_update(folder.path(), 0)->snooze_until, 86400u);
  const auto enabled = set_auto_updates_enabled(folder.path(), true);
  EXPECT_EQ(enabled, (wire::UpdatePrefs{true, 86400}));
  EXPECT_FALSE(set_auto_updates_enabled(folder.path(), false)->auto_updates_enabled);
  EXPECT_EQ(read_update_prefs(folder.path()), (wire::UpdatePrefs{false, 86400}));

  // The object takes 34 bytes and the padding 4062, together 4096. False differs from the default,
  // so seeing it proves that the file was parsed, and the unknown member does no harm in this
  // file.
  write_file(folder / "update-preferences.json", R"({"autoUpdatesEnabled":false,"x":1})" + std::string(4096 - 34, ' '));
  EXPECT_FALSE(read_update_prefs(folder.path()).auto_updates_enabled) << "4096 bytes are read";
  write_file(folder / "update-preferences.json", R"({"autoUpdatesEnabled":false})" + std::string(4097 - 28, ' '));
  EXPECT_TRUE(read_update_prefs(folder.path()).auto_updates_enabled) << "4097 bytes read as the defaults";
  // A repeated member voids the file even when both values agree.
  write_file(folder / "update-preferences.json", R"({"autoUpdatesEnabled":false,"autoUpdatesEnabled":false})");
  EXPECT_TRUE(read_update_prefs(folder.path()).auto_updates_enabled);
}

// A version is blocked from its second failure on, but only if it is newer than the version passed
// in, here 0.2.7. The equal and the older one stay unblocked after five failures, and a text that
// is no version is blocked as it stands.
TEST(StateFilesTest, BlockedVersion) {
  struct Row {
    const char* version;
    std::uint32_t failures;
    std::optional<std::string> blocked;
  };
  for (const Row& row : {Row{"0.3.0", 1, std::nullopt}, Row{"0.3.0", 2, "0.3.0"}, Row{"0.2.7", 5, std::nullopt},
                         Row{"0.2.6", 5, std::nullopt}, Row{"not-a-version", 2, "not-a-version"}}) {
    SCOPED_TRACE(row.version);
    ScratchFolder folder;
    write_file(folder / "update-install-state.json", R"({"version":")" + std::string(row.version) +
                                                        R"(","failures":)" + std::to_string(row.failures) + "}");
    EXPECT_EQ(auto_install_blocked_version(folder.path(), "0.2.7"), row.blocked);
  }
}

}  // namespace
}  // namespace ledgrove::desktop
