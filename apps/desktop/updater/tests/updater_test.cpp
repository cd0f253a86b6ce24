#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/updater/updater.hpp"
#include "support/stub_installer.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Outcome = StagedInstallOutcome::Kind;

// The fake client looks addresses up by their exact text, so this must equal what the updater
// builds from the service origin set in SetUp.
constexpr std::string_view kFeedUrl = "https://service.ledgrove.example/api/releases/desktop";
// The host is a subdomain of the storage host that SetUp configures.
constexpr std::string_view kInstallerUrl = "https://cdn.releases.ledgrove.example/0.3.0/ledgrove-setup.exe";
// This is 2027-01-15 08:00:00 UTC, inside the validity period of the test manifests. Its ten
// digits matter to the test that edits the stored time in place.
constexpr std::uint64_t kT = 1'800'000'000;

// Plays the part of the application that runs work and can be asked to close. A null guard means
// that runs can't be quieted, because one is active or the application is closing. `request_close`
// leaves `closing` set, so a test that goes on after a hand-off has to clear it, as a new process
// would start without it.
class FakeCoordinator final : public RunCoordinatorPort {
 public:
  struct Guard final : QuiesceGuard {};
  bool run_active = false;
  bool closing = false;
  int close_requests = 0;
  int quiesce_calls = 0;
  std::unique_ptr<QuiesceGuard> quiesce_runs() override {
    // Refused calls count too, which lets a test prove that the guard was never asked for.
    ++quiesce_calls;
    return run_active || closing ? nullptr : std::make_unique<Guard>();
  }
  bool is_closing() override { return closing; }
  void request_close() override {
    ++close_requests;
    closing = true;
  }
  bool coordinator_is_idle() override { return !run_active && !closing; }
};

// `env_` holds pointers to the other members and lambdas that capture `this`. It is declared after
// the fakes it points to, so it is destroyed before them, and the scratch folder, declared first,
// goes last.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any launch, because the stub installer inherits the environment and takes the
    // name of its record from it.
    ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", record().c_str(), 1), 0);
    env_.data_folder = folder_ / "data";
    env_.fetcher = &fetcher_;
    env_.url_parser = &parser_;
    env_.coordinator = &coordinator_;
    env_.feed = built_in_feed_settings(std::string("https://service.ledgrove.example/"));
    env_.feed.storage_host = std::string(kStorageHost);
    env_.feed.now = [this] { return utc_civil_from_seconds(now_); };
    // The feed and the updater share one wall clock, `now_`. The monotonic clock is a separate
    // field, so idle time can pass without making a release older.
    env_.clock = [this] { return now_; };
    env_.monotonic = [this] { return monotonic_; };
    env_.staging.private_stage_folder = folder_ / "tmp" / kPrivateStageFolderName;
    // Creates the parent of the private stage folder only; neither that folder nor the data folder
    // is made here.
    fs::create_directories(folder_ / "tmp");
    // Counting the call in place of exiting lets the test go on and look at what the hand-off left
    // behind.
    env_.exit_after_handoff = [this] { ++exits_; };
    env_.main_window_hidden = [this] { return window_hidden_; };
    publish("0.3.0", kStubInstaller);
  }

  // Replaces both the feed answer and the installer download, so that signed size, signed hash and
  // delivered bytes agree. Tests that need a fault alter one of the two responses afterwards.
  void publish(std::string_view version, const std::string& installer) {
    CannedResponse feed;
    feed.chunks = {"{\"manifest\":" + json::to_json(sign(manifest_value(version, installer), test_key(kTestPrimarySeedHex))) +
                   ",\"downloadUrl\":\"" + std::string(kInstallerUrl) + "\"}"};
    fetcher_.responses[std::string(kFeedUrl)] = feed;
    CannedResponse download;
    download.headers = {{"Content-Type", "application/octet-stream"}};
    download.chunks = {installer};
    download.content_length = installer.size();
    fetcher_.responses[std::string(kInstallerUrl)] = download;
  }
  fs::path record() const { return folder_ / "installer-record.txt"; }
  fs::path data() const { return *env_.data_folder; }

  ScratchFolder folder_;
  FakeFetcher fetcher_;
  SimpleUrlParser parser_;
  FakeCoordinator coordinator_;
  UpdaterEnvironment env_;
  UpdaterShared shared_;
  std::uint64_t now_ = kT;
  std::chrono::steady_clock::time_point monotonic_{};
  bool window_hidden_ = true;
  int exits_ = 0;
};

TEST_F(UpdaterTest, FullUpdateFromCheckToInstallerAndTheNextStarts) {
  // A first start: nothing pending.
  EXPECT_EQ(create_update_staging_dirs(env_), HandoffEvaluation{});

  // The background cycle checks the feed, verifies, downloads and stages the release.
  UpdateCheckStore store(data());
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  EXPECT_EQ(store.read().last_success_at, kT);
  EXPECT_EQ(current_ready_version(env_), "0.3.0");
  EXPECT_FALSE(shared_.update_in_progress.load());
  EXPECT_FALSE(shared_.background_download.load());
  EXPECT_EQ(write_update_status(get_update_check_status(env_, shared_, store)),
            R"({"lastSuccessAt":1800000000,"availableVersion":"0.3.0","readyVersion":"0.3.0","installingNow":false,)"
            R"("autoInstallBlockedVersion":null,"autoUpdatesEnabled":true,"snoozeUntil":null})");
  // The next cycle sees it already staged and downloads nothing.
  const std::size_t requests = fetcher_.requested.size();
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  // The one additional request is the feed itself; a second installer download would make it two.
  EXPECT_EQ(fetcher_.requested.size(), requests + 1);

  // Install on request: staged, checked again, handed off with "/S" "/R".
  StagedInstallState state;
  EXPECT_EQ(install_ready_update(env_, shared_, state, StagedInstallTrigger::Manual), (StagedInstallOutcome{Outcome::Applied, {}}));
  // The installer is a separate process, so its record has to be waited for. The script writes to
  // a ".part" file and renames it, so a record that exists is complete.
  EXPECT_EQ(wait_for_record(record()), "/S\n/R\n");
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(coordinator_.close_requests, 1);
  // The attempted version is on disk before the outcome is known, and the marker below carries the
  // time of the hand-off. From these a later start can tell what happened.
  EXPECT_EQ(read_install_failure_state(data()).attempting, "0.3.0");
  EXPECT_TRUE(fs::is_empty(data() / "release-ready"));
  EXPECT_TRUE(fs::is_empty(env_.staging.private_stage_folder));
  const fs::path marker = data() / "release-stage" / "pending-install.json";
  EXPECT_EQ(read_file(marker), R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":1800000000})");

  // The next start two minutes later: the installer may still be at work.
  coordinator_.closing = false;
  now_ = kT + 120;
  EXPECT_EQ(create_update_staging_dirs(env_)->kind, HandoffEvaluation::Kind::InProgress);
  EXPECT_TRUE(fs::exists(marker));
  // Ten minutes later and still the old version: the installation failed, and counts once.
  now_ = kT + 600;
  const auto failed = create_update_staging_dirs(env_);
  ASSERT_EQ(failed->kind, HandoffEvaluation::Kind::Failed);
  // The evaluation reports the failure and this call records it. As the evaluation has also
  // cleared the marker, the last check finds nothing pending and the same failure can't be counted
  // again.
  apply_startup_install_outcome(data(), *failed);
  EXPECT_EQ(install_state_allows(data(), "0.3.0"), 1u);
  EXPECT_FALSE(fs::exists(data() / "release-stage" / "ledgrove-setup.exe"));
  EXPECT_EQ(create_update_staging_dirs(env_)->kind, HandoffEvaluation::Kind::Nothing);
}

TEST_F(UpdaterTest, InstallerConfirmedWhenTheNewVersionStarts) {
  UpdateCheckStore store(data());
  ASSERT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  StagedInstallState state;
  ASSERT_EQ(install_ready_update(env_, shared_, state, StagedInstallTrigger::Quit).kind, Outcome::Applied);
  // Only the running version changes and the clock stays still: reaching the target version
  // confirms the installation without any waiting time.
  env_.feed.running_version = "0.3.0";
  const auto confirmed = create_update_staging_dirs(env_);
  EXPECT_EQ(confirmed, (HandoffEvaluation{HandoffEvaluation::Kind::Confirmed, "0.3.0"}));
  apply_startup_install_outcome(data(), *confirmed);
  // Success removes the failure record as a whole.
  EXPECT_FALSE(fs::exists(data() / "update-install-state.json"));
  EXPECT_EQ(to_install_outcome(*confirmed).value(), (wire::InstallOutcome{wire::InstallConfirmed{"0.3.0"}}));
}

TEST_F(UpdaterTest, TamperedDownloadCountsAndIsNotStaged) {
  publish("0.3.0", kStubInstaller);
  // "#!" becomes "#?", which keeps the length. The size check passes and the hash alone can reveal
  // the change.
  fetcher_.responses[std::string(kInstallerUrl)].chunks = {std::string(kStubInstaller).replace(0, 2, "#?")};
  UpdateCheckStore store(data());
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Failed);
  EXPECT_EQ(store.read().consecutive_failures, 1u);
  // The failure is entered twice: in the check record, which sets the next delay, and under the
  // version, which limits further downloads of it.
  EXPECT_EQ(integrity_failure_count(data(), "0.3.0"), 1u);
  EXPECT_FALSE(current_ready_version(env_).has_value());
  EXPECT_TRUE(fs::is_empty(data() / "release-download"));
}

TEST_F(UpdaterTest, InstallLockWaitsTwoSecondsAtMost) {
  struct Row {
    std::chrono::milliseconds held;
    bool acquired;
  };
  // The lock waits in real time, so this test does not use the fixture's clocks. A lock freed
  // after 1 s is obtained; one held for 5 s is given up after about 2 s.
  for (const Row& row : {Row{std::chrono::milliseconds(1000), true}, Row{std::chrono::milliseconds(5000), false}}) {
    SCOPED_TRACE(row.held.count());
    auto holder = open_release_install_lock(data());
    ASSERT_TRUE(holder.has_value());
    // Ends the 5 s hold as soon as the waiting side has its answer, so the test need not sit out
    // the rest.
    std::atomic<bool> give_up{false};
    std::thread release([&] {
      const auto until = std::chrono::steady_clock::now() + row.held;
      while (std::chrono::steady_clock::now() < until && !give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holder->release();
    });
    const auto start = std::chrono::steady_clock::now();
    auto lock = acquire_release_install_lock(data());
    const auto waited = std::chrono::steady_clock::now() - start;
    give_up = true;
    // The thread refers to `holder` and `row`, so it must finish before this iteration ends.
    release.join();
    EXPECT_EQ(lock.has_value(), row.acquired);
    if (row.acquired) {
      // The two threads take their start times separately, so 100 ms of slack is left below the
      // full second.
      EXPECT_GE(waited, std::chrono::milliseconds(900));
    } else {
      EXPECT_EQ(lock.error(), ReleaseError::AlreadyInProgress);
      EXPECT_GE(waited, std::chrono::milliseconds(2000));
      EXPECT_LT(waited, std::chrono::milliseconds(3000));
    }
  }
}

TEST_F(UpdaterTest, TriggerPolicy) {
  UpdateCheckStore store(data());
  ASSERT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  // Make the ready release exactly 72 hours old.
  const fs::path meta = data() / "release-ready" / "ready.json";
  std::string text = read_file(meta);
  // Overwrites the ten digits 1800000000 with 1799740800, which also has ten. 259200 s are 72
  // hours, so the release is now exactly at the limit.
  text.replace(text.find(std::to_string(kT)), 10, std::to_string(kT - 259200));
  write_file(meta, text);

  StagedInstallState state;
  const auto attempt = [&](StagedInstallTrigger trigger) { return install_ready_update(env_, shared_, state, trigger).kind; };
  // The limit itself is not enough: the age has to exceed 259200 s.
  EXPECT_EQ(attempt(StagedInstallTrigger::Startup), Outcome::NotEligible) << "exactly 259200 s old";
  // This first background attempt is what starts the idle time in `state`, so the seconds added
  // below count from here.
  EXPECT_EQ(attempt(StagedInstallTrigger::Background), Outcome::NotEligible) << "idle clock just started";
  monotonic_ += std::chrono::seconds(899);
  EXPECT_EQ(attempt(StagedInstallTrigger::Background), Outcome::NotEligible) << "899 s idle";
  monotonic_ += std::chrono::seconds(1);
  window_hidden_ = false;
  EXPECT_EQ(attempt(StagedInstallTrigger::Background), Outcome::NotEligible) << "window shown";
  window_hidden_ = true;
  coordinator_.run_active = true;
  // An active run makes a manual request wait, whereas the automatic trigger on quitting is simply
  // not eligible.
  EXPECT_EQ(attempt(StagedInstallTrigger::Manual), Outcome::Deferred) << "a run is active";
  EXPECT_EQ(attempt(StagedInstallTrigger::Quit), Outcome::NotEligible);
  coordinator_.run_active = false;
  // Snoozed, switched off, or failed twice: no automatic install; manual ignores all three.
  ASSERT_TRUE(snooze_auto_update(data(), kT).has_value());
  EXPECT_EQ(attempt(StagedInstallTrigger::Quit), Outcome::NotEligible);
  ASSERT_TRUE(set_auto_updates_enabled(data(), false).has_value());
  EXPECT_EQ(attempt(StagedInstallTrigger::Quit), Outcome::NotEligible);
  // Clears the snooze and the off switch together, so the two failures recorded next are what
  // stands in the way.
  ASSERT_TRUE(write_update_prefs({true, std::nullopt}, data()).has_value());
  record_install_failure(data(), "0.3.0");
  record_install_failure(data(), "0.3.0");
  EXPECT_EQ(attempt(StagedInstallTrigger::Quit), Outcome::NotEligible);
  // One second older than 72 hours installs at start-up.
  now_ = kT + 1;
  // Reporting a confirmed installation wipes the two failures; otherwise the version would still
  // be blocked for the automatic start-up trigger.
  apply_startup_install_outcome(data(), {HandoffEvaluation::Kind::Confirmed, "0.3.0"});
  EXPECT_EQ(attempt(StagedInstallTrigger::Startup), Outcome::Applied);
  EXPECT_EQ(wait_for_record(record()), "/S\n/R\n");

  // Busy: a second attempt while one runs, another update in progress, shutting down.
  state.attempt_running = true;
  EXPECT_EQ(attempt(StagedInstallTrigger::Manual), Outcome::Busy);
  state.attempt_running = false;
  // The applied install above left the coordinator closing. It is cleared so that the answer below
  // comes from the shared flags.
  coordinator_.closing = false;
  shared_.update_in_progress = true;
  shared_.background_download = true;
  EXPECT_EQ(attempt(StagedInstallTrigger::Manual), Outcome::Busy);
  // Both flags are set here, and the background download decides the code. With that flag cleared,
  // the same call reports the general one.
  EXPECT_EQ(begin_update_install(shared_), "UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS");
  shared_.background_download = false;
  EXPECT_EQ(begin_update_install(shared_), "UPDATE_ALREADY_IN_PROGRESS");
  shared_.update_in_progress = false;
  env_.shutting_down = [] { return true; };
  EXPECT_EQ(attempt(StagedInstallTrigger::Manual), Outcome::Busy);
}

TEST_F(UpdaterTest, InstallUpdateForACheckedVersion) {
  UpdateCheckStatus& status = shared_.check_status;
  // The check stores its result in `status`, and the install task takes it out even when it then
  // refuses. That is why each attempt below begins with a new check.
  ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, status)->available);
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.1", false).error(), "UPDATE_VERSION_MISMATCH");
  EXPECT_FALSE(status.copy().has_value()) << "the record was taken";

  ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, status)->available);
  coordinator_.run_active = true;
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false).value(), "deferred");
  // Asking whether a run is active never takes the guard that would refuse a run's start.
  EXPECT_EQ(coordinator_.quiesce_calls, 0);
  coordinator_.run_active = false;

  ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, status)->available);
  // One byte more than the manifest allows. The announced length is removed as well, so the excess
  // has to be noticed while the bytes arrive.
  fetcher_.responses[std::string(kInstallerUrl)].chunks = {kStubInstaller + " "};
  fetcher_.responses[std::string(kInstallerUrl)].content_length.reset();
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false).error(), "UPDATE_DOWNLOAD_FAILED");
  EXPECT_EQ(install_state_allows(data(), "0.3.0"), 0u) << "a download failure is not the version's fault";

  ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, status)->available);
  // The length is right again and one byte differs, so the answer changes from a download failure
  // to an integrity failure.
  fetcher_.responses[std::string(kInstallerUrl)].chunks = {std::string(kStubInstaller).replace(0, 1, "?")};
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false).error(), "UPDATE_INTEGRITY_FAILED");

  // A manifest whose schema is older than the workspace's counts as a failed installation.
  json::Value old_schema = manifest_value("0.3.0", kStubInstaller);
  // Changed from 7 to 6 before signing, so the signature is valid and the schema rule is what
  // refuses the release.
  old_schema.if_object()->at("artifact").put("vaultSchemaVersion", json::Value::unsigned_integer(6));
  fetcher_.responses[std::string(kFeedUrl)].chunks = {"{\"manifest\":" + json::to_json(sign(old_schema, test_key(kTestPrimarySeedHex))) +
                                                      ",\"downloadUrl\":\"" + std::string(kInstallerUrl) + "\"}"};
  fetcher_.responses[std::string(kInstallerUrl)].chunks = {kStubInstaller};
  ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, status)->available);
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false).error(), "RELEASE_SCHEMA_INCOMPATIBLE");
  // A total of 1 also shows that the integrity failure above did not count as a failed
  // installation.
  EXPECT_EQ(install_state_allows(data(), "0.3.0"), 1u);
  EXPECT_TRUE(fs::is_empty(data() / "release-download"));
  EXPECT_FALSE(shared_.update_in_progress.load());
}

// The publisher check of the staging step under a policy that names a publisher: the manifest's
// publisher first, byte for byte and without the verifier, then the verifier on the staged copy.
TEST_F(UpdaterTest, PublisherCheckUnderAnAuthenticodePolicy) {
  class ScriptedVerifier final : public PublisherVerifier {
   public:
    ReleaseStatus answer;
    int calls = 0;
    std::string expected;
    std::string content;
    ReleaseStatus verify_installer_publisher(const VerifiedArtifact& artifact, std::string_view publisher) override {
      ++calls;
      expected = publisher;
      content.assign(artifact.info().bytes, '\0');
      // pread leaves the descriptor's own position alone, so later readers are not disturbed. A
      // short read clears the content, which makes the comparison in the test fail.
      if (::pread(artifact.descriptor(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        content.clear();
      }
      return answer;
    }
  };
  struct Row {
    std::string name;
    std::string policy;
    ReleaseStatus verifier_answer;
    std::string answer;  // the install's error code, or "applied"
    int verifier_calls;
  };
  // The row that installs comes last, because it raises `exits_` and leaves the coordinator
  // closing, and the refused rows expect neither. In the first row the verifier would agree, and
  // in the last it would refuse, so an answer taken from the wrong check shows up.
  const std::vector<Row> rows = {
      {"manifest names another publisher", R"({"mode":"authenticode","publisher":"Varneth Ltda."})", ReleaseStatus{},
       "PUBLISHER_MISMATCH", 0},
      {"verification unavailable", R"({"mode":"authenticode","publisher":"Varneth Ltda"})",
       std::unexpected(ReleaseError::PublisherVerificationUnavailable), "PUBLISHER_VERIFICATION_UNAVAILABLE", 1},
      {"signature not trusted", R"({"mode":"authenticode","publisher":"Varneth Ltda"})",
       std::unexpected(ReleaseError::PublisherVerificationFailed), "PUBLISHER_VERIFICATION_FAILED", 1},
      {"signed by someone else", R"({"mode":"authenticode","publisher":"Varneth Ltda"})",
       std::unexpected(ReleaseError::PublisherMismatch), "PUBLISHER_MISMATCH", 1},
      {"manifest-only policy checks nothing", R"({"mode":"manifest-only"})",
       std::unexpected(ReleaseError::PublisherMismatch), "applied", 0},
  };
  ScriptedVerifier verifier;
  env_.verifier = &verifier;
  // The rows share one data folder, so the count grows from 1 to 4. The last row still installs,
  // which shows that this requested install is not held back by earlier failures.
  std::uint32_t failures = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.publisher_policy = row.policy;
    verifier.answer = row.verifier_answer;
    // The verifier is shared by the rows, so its records are reset before each of them.
    verifier.calls = 0;
    verifier.content.clear();
    ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, shared_.check_status)->available);
    auto answer = install_ready_update_task(env_, shared_, "0.3.0", false);
    EXPECT_EQ(answer ? *answer : answer.error(), row.answer);
    EXPECT_EQ(verifier.calls, row.verifier_calls);
    if (row.verifier_calls != 0) {
      EXPECT_EQ(verifier.expected, "Varneth Ltda");
      EXPECT_EQ(verifier.content, kStubInstaller) << "the verifier sees the staged copy";
    }
    if (row.answer == "applied") {
      EXPECT_EQ(wait_for_record(record()), "/S\n/R\n");
      EXPECT_EQ(exits_, 1);
      continue;
    }
    // Refused before the hand-off: nothing started, nothing left to start, one failure counted.
    EXPECT_EQ(exits_, 0);
    EXPECT_EQ(coordinator_.close_requests, 0);
    EXPECT_FALSE(fs::exists(data() / "release-stage" / "pending-install.json"));
    EXPECT_FALSE(fs::exists(data() / "release-stage" / "ledgrove-setup.exe"));
    EXPECT_TRUE(fs::is_empty(env_.staging.private_stage_folder));
    EXPECT_EQ(install_state_allows(data(), "0.3.0"), ++failures);
  }
}

// An installer that passes every check but cannot be run: the launch fails, the hand-off is
// rolled back (no copy, no marker that a next start would take for an installation under way)
// and the launch's code is the answer.
TEST_F(UpdaterTest, ALaunchThatCannotRunIsRolledBack) {
  // The text has no "#!" line and is no executable format, so the system refuses to run it. It is
  // published with a matching size, hash and signature, so the checks before the launch pass.
  const std::string not_a_program = "this text is no program\n";
  publish("0.3.0", not_a_program);
  ASSERT_TRUE(check_release_feed(env_.feed, fetcher_, parser_, shared_.check_status)->available);
  auto answer = install_ready_update_task(env_, shared_, "0.3.0", false);
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_EQ(answer.error(), "RELEASE_INSTALLER_UNAVAILABLE");
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(coordinator_.close_requests, 0);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(data() / "release-stage" / "pending-install.json"));
  EXPECT_FALSE(fs::exists(data() / "release-stage" / "ledgrove-setup.exe"));
  EXPECT_TRUE(fs::is_empty(env_.staging.private_stage_folder));
  // The attempt is withdrawn while its failure is counted, so the next start has no unfinished
  // installation to judge.
  EXPECT_EQ(read_install_failure_state(data()).attempting, std::nullopt);
  EXPECT_EQ(install_state_allows(data(), "0.3.0"), 1u);
  EXPECT_FALSE(shared_.update_in_progress.load());
  // The next start finds nothing pending (and nothing answers when the install lock is held).
  const auto next = create_update_staging_dirs(env_);
  ASSERT_TRUE(next.has_value()) << "the install lock is still held";
  EXPECT_EQ(next->kind, HandoffEvaluation::Kind::Nothing);
}

TEST_F(UpdaterTest, SchedulerDelays) {
  struct Row {
    const char* name;
    bool first;
    wire::UpdateCheckState state;
    std::uint64_t low, high;
  };
  const std::uint64_t now = kT;
  // The bounds fit a base of 900 s doubled with each further failure, give or take 20 percent,
  // with a ceiling of 21600 s. Five failures give 14400 s, hence 11520 to 17280; six would give
  // 28800 s, so the ceiling applies first and the range is 17280 to 21600. After a success the
  // range is 21600 s give or take 1800 s. When that moment has passed, or the last success lies in
  // the future, 30 s remain.
  const std::vector<Row> rows = {
      {"first cycle", true, {kT - 25200, 0}, 180, 480},
      {"one failure", false, {std::nullopt, 1}, 720, 1080},
      {"two failures", false, {std::nullopt, 2}, 1440, 2160},
      {"five failures", false, {std::nullopt, 5}, 11520, 17280},
      {"six failures", false, {std::nullopt, 6}, 17280, 21600},
      {"seven failures", false, {std::nullopt, 7}, 17280, 21600},
      {"most failures", false, {std::nullopt, 4294967295u}, 17280, 21600},
      {"no success yet", false, {std::nullopt, 0}, 30, 30},
      {"clock set back", false, {kT + 10, 0}, 30, 30},
      {"success 7 h ago", false, {kT - 25200, 0}, 30, 30},
      {"success just now", false, {kT, 0}, 19800, 23400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t seen_low = UINT64_MAX, seen_high = 0;
    // The random number is passed in, so its extremes can be tried directly: 0, small offsets, and
    // the largest 64-bit value, where an unreduced sum would overflow.
    for (std::uint64_t r : std::vector<std::uint64_t>{0, 1, 360, 3600, 12345678901ULL, UINT64_MAX}) {
      const std::uint64_t d = choose_scheduler_delay(row.first, row.state, now, r);
      seen_low = std::min(seen_low, d);
      seen_high = std::max(seen_high, d);
    }
    EXPECT_GE(seen_low, row.low);
    EXPECT_LE(seen_high, row.high);
  }
  // The random part is added to the lower bound: 0 gives 720, and 360 gives 720 + 360 = 1080, the
  // top of the range.
  EXPECT_EQ(choose_scheduler_delay(false, {std::nullopt, 1}, now, 0), 720u);
  EXPECT_EQ(choose_scheduler_delay(false, {std::nullopt, 1}, now, 360), 1080u);
}

TEST_F(UpdaterTest, SkippedAndOffCycles) {
  UpdateCheckStore store(data());
  auto holder = open_release_install_lock(data());
  ASSERT_TRUE(holder.has_value());
  // A lock held elsewhere says nothing about the feed, so the cycle counts neither as a success
  // nor as a failure.
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Skipped);
  EXPECT_EQ(store.read(), wire::UpdateCheckState{}) << "a skipped cycle changes no counter";
  holder->release();

  ASSERT_TRUE(set_auto_updates_enabled(data(), false).has_value());
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  EXPECT_EQ(store.read().last_success_at, kT);
  EXPECT_FALSE(current_ready_version(env_).has_value()) << "switched off: checked but not downloaded";
  ASSERT_TRUE(set_auto_updates_enabled(data(), true).has_value());
  // Three integrity failures are enough to stop the download, yet the cycle still succeeds because
  // the feed check itself went well.
  for (int i = 0; i < 3; ++i) record_integrity_failure(data(), "0.3.0");
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  EXPECT_FALSE(current_ready_version(env_).has_value()) << "integrity limit reached";

  // Without canned responses the feed request fails like a dead network.
  fetcher_.responses.clear();
  EXPECT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Failed);
  EXPECT_EQ(store.read().consecutive_failures, 1u);
}

TEST_F(UpdaterTest, SchedulerLoopWaitsThenChecksAndEndsAtShutdown) {
  UpdateCheckStore store(data());
  std::vector<std::int64_t> waits;
  int cycles_before_stop = 2;
  // The loop is stopped from inside its own sleep: each wait lowers the counter, and shutdown is
  // reported at 0. With a count of 2 there is one cycle between two waits. The counter is captured
  // by reference, so setting it again lets the loop run a second time.
  env_.shutting_down = [&] { return cycles_before_stop <= 0; };
  const Sleeper sleep = [&](std::chrono::seconds s) {
    waits.push_back(s.count());
    --cycles_before_stop;
  };
  run_update_scheduler(env_, shared_, store, sleep);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 180);
  EXPECT_LE(waits[0], 480);
  EXPECT_EQ(current_ready_version(env_), "0.3.0") << "the first cycle staged the release";

  // A busy first cycle: 300 s, then the 30 s of a state without success.
  ScratchFolder other;
  env_.data_folder = other.path();
  UpdateCheckStore fresh(other.path());
  // Held until the test ends, so both cycles of this run are skipped. The waits of 300 s and then
  // 30 s show that the longer one follows the first cycle only.
  auto holder = open_release_install_lock(other.path());
  waits.clear();
  cycles_before_stop = 3;
  run_update_scheduler(env_, shared_, fresh, sleep);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[1], 300);
  EXPECT_EQ(waits[2], 30);
}

TEST_F(UpdaterTest, StartupOutcomeIsTakenOnce) {
  StartupOutcomeSlot slot;
  auto holder = open_release_install_lock(data());
  // An evaluation that could not take place must not use up the slot: the same slot delivers the
  // outcome once the lock is free.
  EXPECT_FALSE(slot.take(env_).has_value()) << "lock held elsewhere: not evaluated yet";
  holder->release();
  const fs::path stage = data() / "release-stage";
  fs::create_directories(stage);
  // The target equals the running version, so the installation is confirmed although the hand-off
  // time of 1 lies far in the past; the version is decisive before the age.
  write_file(stage / "pending-install.json", R"({"file_name":"ledgrove-setup.exe","target_version":"0.2.7","handoff_at":1})");
  EXPECT_EQ(slot.take(env_), (wire::InstallOutcome{wire::InstallConfirmed{"0.2.7"}}));
  EXPECT_FALSE(slot.take(env_).has_value());
  StartupOutcomeSlot stored;
  // An outcome stored beforehand is handed out by `take`, and a failure without a version is
  // written with its kind alone.
  stored.store({HandoffEvaluation::Kind::Failed, {}});
  EXPECT_EQ(write_install_outcome(*stored.take(env_)), R"({"kind":"failed"})");
}

}  // namespace
}  // namespace ledgrove::desktop
