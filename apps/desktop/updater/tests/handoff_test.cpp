/*
 * Tests how a verified installer is handed to a separate process and how a later start judges the
 * marker left behind. Preparing a copy writes a marker without version or time, launching fills
 * both in, and abandoning removes copy and marker. The pending checks then weigh the marker's
 * target against the installed version and its age against the clock, which the fixture fixes. The
 * last test covers the record of failed installs, kept in a data folder of its own.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ledgrove/desktop/updater/handoff.hpp"
#include "ledgrove/desktop/updater/staging.hpp"
#include "support/stub_installer.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Kind = HandoffEvaluation::Kind;

// The fixed present for the tests; marker ages are subtracted from it, so no result depends on the
// real clock.
constexpr std::uint64_t kT = 1'800'000'000;

class HandoffTest : public ::testing::Test {
 protected:
  HandoffTest() : now_(kT) {}
  void SetUp() override {
    // The clock reads now_ through this at each call, so the hand-off must not outlive the
    // fixture. Members are destroyed in reverse order, and handoff_, declared last, goes first.
    auto handoff = make_install_handoff(folder_ / "release-stage", [this] { return now_; });
    ASSERT_TRUE(handoff.has_value());
    handoff_ = std::move(*handoff);
  }
  fs::path stage() const { return folder_ / "release-stage"; }
  void marker(std::string_view text) { write_file(stage() / "pending-install.json", text); }
  // Builds a verified artifact directly, without a download, with size and digest taken from the
  // content so that they agree. Its file lives in "private", apart from the hand-off folder, and
  // is deleted with the returned object.
  std::unique_ptr<VerifiedArtifact> artifact(const std::string& content, std::string file_name = "ledgrove-setup.exe") {
    fs::create_directories(folder_ / "private");
    auto stage_file = create_private_stage_file(folder_ / "private", system_random());
    // EXPECT_ and not ASSERT_, because the ASSERT_ macros return without a value and cannot be
    // used in a function that has a result.
    EXPECT_TRUE(stage_file.has_value());
    EXPECT_TRUE(stage_file->file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    return std::make_unique<VerifiedArtifact>(std::move(*stage_file),
                                              VerifiedArtifactInfo{file_name, sha256_hex_of(content), content.size(), 7},
                                              "0.3.0");
  }

  ScratchFolder folder_;
  std::uint64_t now_;
  std::unique_ptr<InstallHandoff> handoff_;
};

// A hand-off counts as running while its age is below 600 seconds: a marker from kT - 599 blocks a
// new install, one from kT - 600 is a failure.
TEST_F(HandoffTest, MarkerAgeDecidesInProgressOrFailed) {
  struct Row {
    const char* name;
    std::uint64_t age;
    bool in_progress;
  };
  for (const Row& row : {Row{"599 s", 599, true}, Row{"600 s", 600, false}, Row{"two minutes", 120, true},
                         Row{"ten minutes", 600, false}}) {
    SCOPED_TRACE(row.name);
    write_file(stage() / "ledgrove-setup.exe", "copy");
    const std::string text = R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" +
                             std::to_string(kT - row.age) + "}";
    marker(text);
    // An error from the check means that an install is in progress; success means that the way is
    // free, and then the marker has been removed.
    EXPECT_EQ(handoff_->check_pending_install("0.2.7").has_value(), !row.in_progress);
    EXPECT_EQ(fs::exists(stage() / "pending-install.json"), row.in_progress);
    // The check may have consumed the marker, so marker and copy are laid out afresh before the
    // evaluation is tested.
    marker(text);
    write_file(stage() / "ledgrove-setup.exe", "copy");
    EXPECT_EQ(handoff_->evaluate_pending_install("0.2.7").kind, row.in_progress ? Kind::InProgress : Kind::Failed);
    // A failed hand-off takes its installer copy with it, while a running one still needs it.
    EXPECT_EQ(fs::exists(stage() / "ledgrove-setup.exe"), row.in_progress);
    // Clears the marker that an in-progress row leaves; where it is already gone, this does
    // nothing.
    fs::remove(stage() / "pending-install.json");
  }
}

// Runs one marker per row against installed version 0.2.7. The marker is used up by each outcome
// except InProgress, and the copy is deleted only if the marker names it acceptably.
TEST_F(HandoffTest, EvaluationTable) {
  struct Row {
    const char* name;
    std::string marker;
    HandoffEvaluation expected;
    // Stays true where no usable name can be read from the marker, since there is then nothing to
    // delete, and where the installer may still be running.
    bool copy_remains;
  };
  const std::string at = std::to_string(kT - 10);
  // "00.2.7" equals 0.2.7 as a version, so it is confirmed, in the marker's own spelling and
  // despite its ancient time. A time 5 seconds ahead of the clock counts as failed, not as recent,
  // and an unknown key such as "pid" does no harm.
  const std::vector<Row> rows = {
      {"unreadable", "{", {Kind::Failed, {}}, true},
      {"no file_name", R"({"target_version":"0.3.0"})", {Kind::Failed, {}}, true},
      {"preliminary", R"({"file_name":"ledgrove-setup.exe"})", {Kind::Failed, {}}, false},
      {"target unparsable", R"({"file_name":"ledgrove-setup.exe","target_version":"x"})", {Kind::Failed, {}}, false},
      {"confirmed", R"({"file_name":"ledgrove-setup.exe","target_version":"00.2.7","handoff_at":1})", {Kind::Confirmed, "00.2.7"}, false},
      {"older target", R"({"file_name":"ledgrove-setup.exe","target_version":"0.2.6"})", {Kind::Nothing, {}}, false},
      {"clock set back", R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" + std::to_string(kT + 5) + "}",
       {Kind::Failed, {}}, false},
      {"extra key", R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" + at + R"(,"pid":1})",
       {Kind::InProgress, {}}, true},
      {"not an installer name", R"({"file_name":"setup.txt","target_version":"0.3.0"})", {Kind::Failed, {}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(stage() / "ledgrove-setup.exe", "copy");
    // A bystander that the last row names in its marker; it must survive because it does not have
    // an installer's name.
    write_file(stage() / "setup.txt", "other");
    marker(row.marker);
    EXPECT_EQ(handoff_->evaluate_pending_install("0.2.7"), row.expected);
    EXPECT_EQ(fs::exists(stage() / "ledgrove-setup.exe"), row.copy_remains);
    EXPECT_TRUE(fs::exists(stage() / "setup.txt"));
    EXPECT_EQ(fs::exists(stage() / "pending-install.json"), row.expected.kind == Kind::InProgress);
    fs::remove(stage() / "pending-install.json");
  }
  // The loop has removed the last marker, so this is the plain case with nothing pending.
  EXPECT_EQ(handoff_->evaluate_pending_install("0.2.7").kind, Kind::Nothing);
}

// If the marker is too large, a folder or a link, both calls act as though none were there, and
// neither the entry nor the installer copy is touched.
TEST_F(HandoffTest, MarkerThatCannotBeReadIsLeftAloneAndTellsNothing) {
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  const fs::path path = stage() / "pending-install.json";
  // Ten seconds old, so it would mean InProgress if it were read; the default answer below
  // therefore proves that it was not.
  const std::string recent = R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" +
                             std::to_string(kT - 10) + "}";
  const std::vector<Row> rows = {
      {"4097 bytes", [&] { write_file(path, recent + std::string(4097 - recent.size(), ' ')); }},
      {"a folder", [&] { fs::create_directory(path); }},
      {"a link to a marker", [&] {
         write_file(folder_ / "elsewhere.json", recent);
         fs::create_symlink(folder_ / "elsewhere.json", path);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(stage() / "ledgrove-setup.exe", "copy");
    row.make();
    EXPECT_TRUE(handoff_->check_pending_install("0.2.7").has_value());
    EXPECT_EQ(handoff_->evaluate_pending_install("0.2.7"), HandoffEvaluation{});
    // symlink_status looks at the link itself, so this holds for the link row without depending on
    // its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(stage() / "ledgrove-setup.exe"));
    // remove_all copes with the folder row as well, and for a link it removes the link and not the
    // file behind it.
    fs::remove_all(path);
  }
  // At 4096 bytes it is a marker like any other.
  write_file(path, recent + std::string(4096 - recent.size(), ' '));
  // The same text padded to exactly 4096 bytes is read, which fixes the limit as inclusive.
  EXPECT_EQ(handoff_->check_pending_install("0.2.7").error(), ReleaseError::AlreadyInProgress);
  EXPECT_EQ(handoff_->evaluate_pending_install("0.2.7").kind, Kind::InProgress);
}

// A clock without a value must neither stop a launch nor make a marker look recent. The launch
// goes through and records its time as null.
TEST_F(HandoffTest, ClockBefore1970GivesNoMomentAndNoRecentHandoff) {
  const fs::path record = folder_ / "installer-record.txt";
  // Has to be set before the launch, because a process gets its environment when it is started.
  ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", record.c_str(), 1), 0);
  // The empty optional stands for a clock that has no moment to give. This second hand-off works
  // in the fixture's own folder.
  auto before_1970 = make_install_handoff(stage(), [] { return std::optional<std::uint64_t>(); });
  ASSERT_TRUE(before_1970.has_value());
  auto copy = (*before_1970)->prepare_installer_copy(*artifact(kStubInstaller));
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE((*before_1970)->launch_installer(*copy).has_value());
  // The record holds the arguments the stub received, one per line.
  EXPECT_EQ(wait_for_record(record), "/S\n/R\n");
  EXPECT_EQ(read_file(stage() / "pending-install.json"),
            R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":null})");

  // Even a marker of moment 0 is no recent hand-off while the clock reads before 1970.
  for (const std::string at : {"0", "null"}) {
    SCOPED_TRACE(at);
    marker(R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" + at + "}");
    EXPECT_EQ((*before_1970)->evaluate_pending_install("0.2.7").kind, Kind::Failed);
    // Written again because the evaluation has already consumed the first marker.
    marker(R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" + at + "}");
    EXPECT_TRUE((*before_1970)->check_pending_install("0.2.7").has_value());
    EXPECT_FALSE(fs::exists(stage() / "pending-install.json"));
  }
}

// Seen from the hand-off folder, "../victim.exe" is exactly the file written below, so joining the
// name unchecked would reach it. The other names try the bare parent and an absolute path.
TEST_F(HandoffTest, MarkerNamingAFileOutsideTheFolderDeletesNothing) {
  // A crafted marker must never make the start-up delete a file elsewhere.
  write_file(folder_ / "victim.exe", "keep");
  for (std::string_view name : {"../victim.exe", "..", "/tmp/../victim.exe"}) {
    SCOPED_TRACE(name);
    marker(R"({"file_name":")" + std::string(name) + R"(","target_version":"0.3.0"})");
    EXPECT_EQ(handoff_->evaluate_pending_install("0.2.7").kind, Kind::Failed);
    EXPECT_TRUE(handoff_->check_pending_install("0.2.7").has_value());
    EXPECT_EQ(read_file(folder_ / "victim.exe"), "keep");
    EXPECT_FALSE(fs::exists(stage() / "pending-install.json"));
  }
}

// Follows one hand-off from copy to start and reads the marker after each step.
TEST_F(HandoffTest, LaunchStartsTheVerifiedCopyWithItsTwoArguments) {
  const fs::path record = folder_ / "installer-record.txt";
  ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", record.c_str(), 1), 0);
  auto verified = artifact(kStubInstaller);
  auto copy = handoff_->prepare_installer_copy(*verified);
  ASSERT_TRUE(copy.has_value());
  // Version and time are still null here, so if the program ended before the launch, a later start
  // would find no valid target and call the hand-off failed.
  EXPECT_EQ(read_file(stage() / "pending-install.json"), R"({"file_name":"ledgrove-setup.exe","target_version":null,"handoff_at":null})");
  struct stat info {};
  ASSERT_EQ(::stat(copy->c_str(), &info), 0);
  // The copy needs the execute bit to be started, and no one but the owner gets access.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // A second copy of the same name is refused while the first exists.
  EXPECT_EQ(handoff_->prepare_installer_copy(*artifact(kStubInstaller)).error(), ReleaseError::InstallerUnavailable);

  ASSERT_TRUE(handoff_->launch_installer(*copy).has_value());
  EXPECT_EQ(wait_for_record(record), "/S\n/R\n");
  // The launch has replaced the preliminary marker with one that holds the artifact's version and
  // the clock's time.
  EXPECT_EQ(read_file(stage() / "pending-install.json"),
            R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" + std::to_string(kT) + "}");
  // The path is the same as before, so the refusal comes from the hand-off's own state: one
  // prepared copy allows one launch.
  EXPECT_EQ(handoff_->launch_installer(*copy).error(), ReleaseError::InstallerUnavailable) << "nothing prepared any more";
}

// Whether the installer starts or not, once the launch has answered no process of the start holds
// a lock of ours: the install lock the program lets go is free at once for the next start.
TEST_F(HandoffTest, ALaunchLeavesNoLockOfOursHeldOnceItAnswers) {
  const fs::path record = folder_ / "installer-record.txt";
  ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", record.c_str(), 1), 0);
  const fs::path data = folder_ / "data";
  struct Case {
    const char* what;
    std::string installer;
    bool starts;
  };
  const Case cases[] = {{"an installer that starts", kStubInstaller, true},
                        {"a file that is no program", "this text is no program\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rounds, because a start that could not run has long reported when it goes (about 1 ms).
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto copy = handoff_->prepare_installer_copy(*artifact(c.installer));
      ASSERT_TRUE(copy.has_value());
      {
        // Held across the launch on purpose: a process started meanwhile could inherit the
        // descriptor and keep the lock after this scope lets it go.
        auto held = open_release_install_lock(data);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(handoff_->launch_installer(*copy).has_value(), c.starts);
      }
      // Tried at once, without waiting, because the lock must be free as soon as the launch has
      // answered. The lock taken here is released at the end of the statement.
      EXPECT_TRUE(open_release_install_lock(data).has_value()) << "the install lock is still held";
      if (c.starts) {
        EXPECT_EQ(wait_for_record(record), "/S\n/R\n");
        // Removed so that the next round waits for its own installer and does not read this
        // round's record.
        fs::remove(record);
      }
      // Clears copy and marker; otherwise the next round's copy of the same name would be refused.
      ASSERT_TRUE(handoff_->abandon_handoff(*copy).has_value());
    }
  }
}

TEST_F(HandoffTest, CopyChangedBeforeTheStartIsNotStarted) {
  const fs::path record = folder_ / "installer-record.txt";
  ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", record.c_str(), 1), 0);
  auto verified = artifact(kStubInstaller);
  auto copy = handoff_->prepare_installer_copy(*verified);
  ASSERT_TRUE(copy.has_value());
  // Someone rewrites the copy in place after it was verified.
  write_file(*copy, kStubInstaller + "echo changed\n");
  EXPECT_EQ(handoff_->launch_installer(*copy).error(), ReleaseError::InstallerUnavailable);
  // A start would happen in another process, so the missing record means something only after that
  // process has had time to write it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
  // Abandoning still works after a refused launch and removes the changed copy along with its
  // marker.
  EXPECT_TRUE(handoff_->abandon_handoff(*copy).has_value());
  EXPECT_FALSE(fs::exists(*copy));
  EXPECT_FALSE(fs::exists(stage() / "pending-install.json"));
}

// The state remembers failures for one version at a time: a failure of another version replaces
// the count.
TEST_F(HandoffTest, InstallFailureState) {
  const fs::path data = folder_ / "data";
  fs::create_directories(data);
  record_install_failure(data, "0.3.0");
  record_install_failure(data, "0.3.0");
  // Despite its name, install_state_allows returns here how many failures are recorded for the
  // version, and 0 for a version that is not the recorded one.
  EXPECT_EQ(install_state_allows(data, "0.3.0"), 2u);
  EXPECT_EQ(install_state_allows(data, "0.3.1"), 0u);
  record_install_failure(data, "0.3.1");
  EXPECT_EQ(install_state_allows(data, "0.3.1"), 1u);
  // Recording 0.3.1 has displaced the two failures of 0.3.0.
  EXPECT_EQ(install_state_allows(data, "0.3.0"), 0u);

  // A failed start-up evaluation counts against the version being attempted.
  record_install_attempt(data, "0.3.1");
  EXPECT_EQ(read_install_failure_state(data).attempting, "0.3.1");
  // The failed evaluation carries no version, so it is charged to the attempt mark, taking 0.3.1
  // from 1 to 2 and clearing the mark.
  apply_startup_install_outcome(data, {Kind::Failed, {}});
  EXPECT_EQ(install_state_allows(data, "0.3.1"), 2u);
  EXPECT_EQ(read_install_failure_state(data), (wire::InstallFailureState{"0.3.1", 2, std::nullopt}));
  // Nothing pending clears an attempt mark; confirmed drops everything.
  record_install_attempt(data, "0.3.1");
  apply_startup_install_outcome(data, {Kind::Nothing, {}});
  EXPECT_FALSE(read_install_failure_state(data).attempting.has_value());
  apply_startup_install_outcome(data, {Kind::Confirmed, "0.3.1"});
  // A confirmed install deletes the state file altogether, so counting starts again from 0.
  EXPECT_FALSE(fs::exists(data / "update-install-state.json"));
  EXPECT_EQ(install_state_allows(data, "0.3.1"), 0u);

  // An oversized or non-regular state file reads as the default.
  write_file(data / "update-install-state.json", std::string(4097, ' '));
  EXPECT_EQ(read_install_failure_state(data), wire::InstallFailureState{});
  // A failed download or unavailable trust data does not count against a version, whereas a
  // publisher mismatch does.
  EXPECT_FALSE(counts_as_install_failure("UPDATE_DOWNLOAD_FAILED"));
  EXPECT_FALSE(counts_as_install_failure("RELEASE_TRUST_UNAVAILABLE"));
  EXPECT_TRUE(counts_as_install_failure("PUBLISHER_MISMATCH"));
}

}  // namespace
}  // namespace ledgrove::desktop
