// The update commands through the dispatcher: the caller check, the feed check and its record,
// manifest judgement, installs (checked or staged) with their guards, the start-up outcome, the
// preferences, the status and the download page.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/commands/update.hpp"
#include "ledgrove/desktop/updater/service_fetcher.hpp"
#include "ledgrove/vault/vault.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"
#include "support/fake_release_service.hpp"
#include "support/harness.hpp"
#include "support/run_fixtures.hpp"
#include "support/stub_installer.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace dt = ledgrove::desktop::testing;
using testing::main_window;

// The fake fetcher finds its canned answers by the full address, so the feed address below has to
// be exactly what the commands build from this origin.
constexpr std::string_view kOrigin = "https://service.ledgrove.example/";
constexpr std::string_view kFeedUrl = "https://service.ledgrove.example/api/releases/desktop";
constexpr std::string_view kInstallerUrl = "https://cdn.releases.ledgrove.example/0.3.0/ledgrove-setup.exe";
// The clock's first reading in seconds. Expected times in the tests are offsets from it, for
// example 1800086400 for one day later.
constexpr std::uint64_t kT = 1'800'000'000;

// Run services without a session. The coordinator needs some to be created, while these tests use
// it just to tell whether a run is starting and whether it is closing.
class NoServices final : public runs::RunServices {
 public:
  std::expected<runs::SessionView, std::string> current_session() override { return std::unexpected("SESSION_REQUIRED"); }
  std::expected<std::string, std::string> local_read_root() override { return std::unexpected("LOCAL_READ_IDENTITY_REQUIRED"); }
  std::expected<std::shared_ptr<const runs::ServiceClient>, std::string> control_client() override {
    return std::unexpected("SESSION_REQUIRED");
  }
  bool post_run_event(const runs::ServiceClient&, const runs::RunContext&) override { return true; }
  void release_run_inputs(std::string_view) override {}
};

// Notes the address before it answers, so an opening that fails is recorded as well. Setting
// `works` to false takes effect on the next call without registering the commands again.
class RecordingOpener final : public shell::ShellOpener {
 public:
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return works;
  }
  bool reveal(const fs::path&) override { return false; }
  std::vector<std::string> opened;
  bool works = true;
};

// Holds the update commands' dependencies with a fake fetcher, a settable clock and an exit that
// is merely counted. The commands are registered at the first call(), so a test changes `deps_` or
// `states_` before that, or resets `dispatcher_` afterwards to have them registered anew. The
// clock and the data folder are read through callbacks, so `now_` and `data_resolves_` can change
// at any moment.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installer runs as a process of its own and inherits the environment. The variable has to
    // be set before a launch so that the stub's record lands in this test's folder.
    ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", record().c_str(), 1), 0);
    vault::WorkspaceKey key{};
    // Gives a fixed key whose bytes differ from one another: 3, 4, 5 and so on.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 + i);
    fs::create_directories(dir_.path() / "workspace");
    auto opened = vault::open_vault(dir_.path() / "workspace", key, {});
    ASSERT_TRUE(opened) << opened.error().text();
    coordinator_ = runs::RunCoordinator::create(std::make_shared<vault::Vault>(std::move(*opened)),
                                                std::make_shared<NoServices>());
    states_->manage(shell::state_names::kRunCoordinator, coordinator_);
    states_->manage(shell::state_names::kUpdateCheckController, store_);
    states_->manage(shell::state_names::kInstallGate, gate_);

    deps_.pool = pool_;
    deps_.shared = shared_;
    deps_.startup_outcome = slot_;
    // Asked again at each use, so a test can make the folder unresolvable in the middle and see
    // what the commands answer without it.
    deps_.data_folder = [this]() -> std::optional<fs::path> {
      if (!data_resolves_) return std::nullopt;
      return data();
    };
    deps_.feed = built_in_feed_settings(std::string(kOrigin));
    deps_.feed.storage_host = std::string(dt::kStorageHost);
    // The feed's time and the clock below both come from `now_`, so moving it ages the manifest
    // and the staged release together.
    deps_.feed.now = [this] { return utc_civil_from_seconds(now_); };
    deps_.fetcher = fetcher_;
    deps_.url_parser = std::make_shared<WhatwgUrlParser>();
    deps_.opener = opener_;
    deps_.staging.private_stage_folder = dir_.path() / "tmp" / kPrivateStageFolderName;
    // Makes the parent alone; the private stage folder inside it is left for the staging code to
    // make.
    fs::create_directories(dir_.path() / "tmp");
    // Counts the exit instead of ending the process, which would take the test program with it.
    deps_.exit_after_handoff = [this] { ++exits_; };
    deps_.main_window_hidden = [] { return true; };
    deps_.clock = [this] { return now_; };
    publish(*fetcher_, "0.3.0");
  }
  void TearDown() override {
    // The coordinator is closed by a hand-off; nothing else outlives the test.
    coordinator_.reset();
  }

  // Publishes a release in the fetcher. The manifest is signed over the stub installer's bytes and
  // the download serves those same bytes with their true length, so the two agree. Calling it
  // again with another version replaces both answers.
  static void publish(dt::FakeFetcher& fetcher, std::string_view version) {
    dt::CannedResponse feed;
    feed.chunks = {"{\"manifest\":" + dt::signed_manifest_text(version, dt::kStubInstaller) + ",\"downloadUrl\":\"" +
                   std::string(kInstallerUrl) + "\"}"};
    fetcher.responses[std::string(kFeedUrl)] = feed;
    dt::CannedResponse download;
    download.headers = {{"Content-Type", "application/octet-stream"}};
    download.chunks = {dt::kStubInstaller};
    download.content_length = dt::kStubInstaller.size();
    fetcher.responses[std::string(kInstallerUrl)] = download;
  }

  // Uses `deps_` and `states_` as they are at this moment. The runner executes tasks inline, so
  // call() has its answer when dispatch returns.
  void register_all() {
    auto registry = std::make_shared<shell::CommandRegistry>();
    register_update_commands(*registry, deps_);
    dispatcher_.emplace(registry, states_, [](std::function<void()> task) {
      task();
      return true;
    });
  }
  shell::CommandAnswer call(std::string_view name, std::string_view args = "{}",
                            std::optional<shell::CallingWindow> window = main_window()) {
    if (!dispatcher_) register_all();
    std::optional<shell::CommandAnswer> answer;
    // `args` must be valid JSON, since the parsed result is dereferenced without a check. The
    // answer is caught by reference, which the inline runner makes possible.
    shell::InvokeCall invoke{std::string(name), *contracts::json::read_json(args), std::move(window),
                             [&](shell::CommandAnswer a) { answer = std::move(a); }};
    EXPECT_TRUE(dispatcher_->dispatch(std::move(invoke)));
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer.value_or(std::unexpected(std::string("UNANSWERED")));
  }
  // Puts both outcomes into one string for comparison: a success as its JSON text, so the string
  // deferred keeps its quotes, and a failure as the word error, a space and the code.
  std::string call_text(std::string_view name, std::string_view args = "{}") {
    auto answer = call(name, args);
    return answer ? contracts::json::to_json(*answer) : "error " + answer.error();
  }
  // Downloads the published release into "release-ready", as the scheduler does.
  void stage_ready_release() {
    // Runs one scheduler cycle directly, with a check store of its own over the same data folder.
    // The release's age counts from `now_` at this point, which is why tests stage first and move
    // the clock afterwards.
    UpdaterEnvironment env = update_environment(deps_, nullptr);
    UpdateCheckStore store(data());
    ASSERT_EQ(run_scheduler_cycle(env, *shared_, store), CycleResult::Succeeded);
    ASSERT_EQ(current_ready_version(env), "0.3.0");
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path record() const { return dir_.path() / "installer-record.txt"; }

  // Declared first because the initializer of `store_` uses it, and members are built in the order
  // of their declaration. It is also destroyed last, after the members that may have files in it.
  testing::TempDir dir_;
  std::uint64_t now_ = kT;
  bool data_resolves_ = true;
  int exits_ = 0;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  std::shared_ptr<UpdaterShared> shared_ = std::make_shared<UpdaterShared>();
  std::shared_ptr<StartupOutcomeSlot> slot_ = std::make_shared<StartupOutcomeSlot>();
  std::shared_ptr<UpdateCheckStore> store_ = std::make_shared<UpdateCheckStore>(dir_.path() / "data");
  std::shared_ptr<StagedInstallState> gate_ = std::make_shared<StagedInstallState>();
  std::shared_ptr<dt::FakeFetcher> fetcher_ = std::make_shared<dt::FakeFetcher>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<shell::ManagedStates> states_ = std::make_shared<shell::ManagedStates>();
  std::shared_ptr<runs::RunCoordinator> coordinator_;
  UpdateCommandDeps deps_;
  std::optional<shell::Dispatcher> dispatcher_;
};

// The arguments are well formed for their commands, so the refusal can only come from the caller.
// One caller has the wrong label on the right page, the other the right label on a foreign page.
TEST_F(UpdateCommandsTest, EveryCommandRefusesAForeignCallerBeforeDoingAnything) {
  const std::pair<const char*, const char*> calls[] = {
      {"check_for_update", "{}"},
      {"check_release", R"({"manifest":"{}"})"},
      {"install_update", R"({"version":"0.3.0"})"},
      {"install_ready_update_now", "{}"},
      {"take_startup_install_outcome", "{}"},
      {"get_update_check_status", "{}"},
      {"snooze_auto_update", "{}"},
      {"set_auto_updates_enabled", R"({"enabled":false})"},
      {"open_update_download_page", "{}"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    for (const auto& window : {testing::foreign_window("other", "ledgrove://localhost/"),
                               testing::foreign_window("main", "https://elsewhere.example/")}) {
      EXPECT_EQ(call(name, args, window), std::unexpected(std::string("FORBIDDEN")));
    }
  }
  // A refusal has to come before the work: no request was sent, no page opened and not even the
  // data folder made.
  EXPECT_TRUE(fetcher_->requested.empty());
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(UpdateCommandsTest, CheckThenInstallAgainstTheFakeReleaseService) {
  dt::FakeReleaseService service;
  dt::write_file(dir_.path() / "installer", dt::kStubInstaller);
  // The same feed that publish() builds, but sent over a real connection. The download address
  // keeps its public host, and the service has a route for the path behind it.
  const std::string feed = "{\"manifest\":" + dt::signed_manifest_text("0.3.0", dt::kStubInstaller) +
                           ",\"downloadUrl\":\"" + std::string(kInstallerUrl) + "\"}";
  service.routes("{\"/api/releases/desktop\":{\"headers\":[[\"Content-Type\",\"application/json\"]],\"body\":" +
                 dt::json_text(feed) + "},\"/0.3.0/ledgrove-setup.exe\":{\"body_file\":" +
                 dt::json_text((dir_.path() / "installer").string()) + "}}");
  // Both replacements must come before the first call below, which registers the commands with
  // `deps_`.
  deps_.feed.service_origin = service.origin_text();
  deps_.fetcher = std::make_shared<ServiceFetcher>(service.fetcher_settings());

  EXPECT_EQ(call_text("check_for_update"), R"({"available":true,"version":"0.3.0"})");
  EXPECT_EQ(store_->read().last_success_at, kT);
  // The check leaves its result in the shared status as well, so a window that asks later learns
  // of the version without a new request.
  EXPECT_EQ(*call("get_update_check_status")->find("availableVersion")->if_string(), "0.3.0");

  EXPECT_EQ(call_text("install_update", R"({"version":"0.3.0"})"), "\"applied\"");
  // The installer is a separate process that may still be starting when the command answers, so
  // the record is waited for and not read at once.
  EXPECT_EQ(dt::wait_for_record(record()), "/S\n/R\n");
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(coordinator_->is_closing()) << "runs may not start while the installer replaces the program";
  // The version is written down as being attempted before the program ends; the next start has
  // nothing else in memory to tell it that an install was under way.
  EXPECT_EQ(read_install_failure_state(data()).attempting, "0.3.0");
}

TEST_F(UpdateCommandsTest, ASuccessfulCheckIsRecordedEvenWhenNothingIsNewerAndAFailureIsNot) {
  // This 404 carries the service's own code for having no release. It is an answer, so the check
  // counts as a success with nothing available.
  fetcher_->responses[std::string(kFeedUrl)] = dt::CannedResponse{404, {}, {R"({"code":"RELEASE_UNAVAILABLE"})"}, std::nullopt, false, false};
  EXPECT_EQ(call_text("check_for_update"), R"({"available":false,"version":null})");
  EXPECT_EQ(store_->read().last_success_at, kT);
  EXPECT_EQ(store_->read().consecutive_failures, 0u);

  now_ = kT + 50;
  // With no canned answer left the fetch itself fails. The last success must then stay at kT,
  // although the clock already reads kT + 50.
  fetcher_->responses.clear();
  EXPECT_EQ(call_text("check_for_update"), "error UPDATE_CHECK_UNAVAILABLE");
  EXPECT_EQ(store_->read().last_success_at, kT);
}

TEST_F(UpdateCommandsTest, CheckReleaseJudgesTheGivenTextOnly) {
  // Here the manifest travels as a JSON string and not as an object as in the feed, so its quotes
  // have to be escaped.
  const auto manifest_args = [](const std::string& text) {
    std::string out = "{\"manifest\":";
    contracts::json::append_string(out, text);
    return out + "}";
  };
  std::string tampered = dt::signed_manifest_text("0.3.0", dt::kStubInstaller);
  // Changes the first mention of the version to one of the same length after signing. The text
  // stays well formed, so what no longer matches is the signature.
  tampered.replace(tampered.find("0.3.0"), 5, "0.3.1");
  struct Row {
    const char* name;
    std::string manifest;
    std::string answer;
  };
  const Row rows[] = {
      // The version first, then whether it is newer.
      {"newer", dt::signed_manifest_text("0.3.0", dt::kStubInstaller), R"({"version":"0.3.0","available":true})"},
      {"the running version", dt::signed_manifest_text("0.2.7", dt::kStubInstaller), R"({"version":"0.2.7","available":false})"},
      {"changed after signing", tampered, "error RELEASE_INVALID"},
      {"not a manifest", "[]", "error RELEASE_INVALID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call_text("check_release", manifest_args(row.manifest)), row.answer);
  }
  // Judging a given text is not a check of the feed: no row, not even the newer version, may show
  // up in the shared status.
  EXPECT_FALSE(shared_->check_status.copy().has_value());

  now_ = 4102444800;  // 2100-01-01: after the manifest's validity
  EXPECT_EQ(call_text("check_release", manifest_args(rows[0].manifest)), "error RELEASE_FEED_STALE");
  deps_.feed.now = [] { return ReleaseResult<std::string>(std::unexpected(ReleaseError::Invalid)); };
  // Drops the dispatcher so that the next call registers the commands with the changed feed
  // settings. The clock moved above needs no such step, because it is read through a callback.
  dispatcher_.reset();
  EXPECT_EQ(call_text("check_release", manifest_args(rows[0].manifest)), "error RELEASE_INVALID");
  deps_.feed.now = [] { return utc_civil_from_seconds(kT); };
  // Covers a registry without keys and one whose key is unusable. Both count as missing trust,
  // which has a code of its own, apart from the one for an invalid manifest.
  for (const char* registry : {"{}", R"({"release-primary-2026-09":"short"})"}) {
    SCOPED_TRACE(registry);
    deps_.feed.key_registry = registry;
    dispatcher_.reset();
    EXPECT_EQ(call_text("check_release", manifest_args(rows[0].manifest)), "error RELEASE_TRUST_UNAVAILABLE");
  }
}

TEST_F(UpdateCommandsTest, InstallUpdateDefersWhileARunIsStartingAndInstallsAfterwards) {
  ASSERT_EQ(call_text("check_for_update"), R"({"available":true,"version":"0.3.0"})");
  {
    // The entry stands for a run that is starting, and lasts until the end of the block. While it
    // is held the install must give way.
    auto entry = coordinator_->enter_coordinator();
    ASSERT_TRUE(entry);
    EXPECT_EQ(call_text("install_update", R"({"version":"0.3.0"})"), "\"deferred\"");
  }
  // A deferred install must not have started the installer.
  EXPECT_FALSE(fs::exists(record()));
  // The deferred install consumed the checked release: a new check comes first.
  EXPECT_EQ(call_text("install_update", R"({"version":"0.3.0"})"), "error UPDATE_VERSION_MISMATCH");
  ASSERT_EQ(call_text("check_for_update"), R"({"available":true,"version":"0.3.0"})");
  EXPECT_EQ(call_text("install_update", R"({"version":"0.3.0"})"), "\"applied\"");
  EXPECT_EQ(dt::wait_for_record(record()), "/S\n/R\n");
}

TEST_F(UpdateCommandsTest, InstallReadyUpdateNowGuards) {
  // Nothing staged: a version mismatch, not a deferral, even while a run is starting.
  {
    // The entry is held on purpose: with nothing staged, the missing version has to be reported
    // ahead of the deferral.
    auto entry = coordinator_->enter_coordinator();
    EXPECT_EQ(call_text("install_ready_update_now"), "error UPDATE_VERSION_MISMATCH");
  }
  stage_ready_release();
  {
    auto entry = coordinator_->enter_coordinator();
    EXPECT_EQ(call_text("install_ready_update_now"), "\"deferred\"");
    EXPECT_EQ(current_ready_version(update_environment(deps_, nullptr)), "0.3.0") << "a deferral keeps the release";
  }
  struct Busy {
    const char* name;
    bool in_progress, background, attempt;
    const char* code;
  };
  // The second row sets both shared flags, as a background download does, and expects the more
  // precise code. Looking at the general flag first would give the answer of the first row.
  for (const Busy& row : {Busy{"another install", true, false, false, "UPDATE_ALREADY_IN_PROGRESS"},
                          Busy{"a background download", true, true, false, "UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS"},
                          Busy{"a second click", false, false, true, "UPDATE_ALREADY_IN_PROGRESS"}}) {
    SCOPED_TRACE(row.name);
    shared_->update_in_progress = row.in_progress;
    shared_->background_download = row.background;
    gate_->attempt_running = row.attempt;
    EXPECT_EQ(call_text("install_ready_update_now"), std::string("error ") + row.code);
  }
  // The rows leave their flags set, the last one included, so they are cleared before the next
  // guard is tested alone.
  shared_->update_in_progress = false;
  shared_->background_download = false;
  gate_->attempt_running = false;
  {
    // Holds the lock in the data folder while all flags in memory are clear, which is how an
    // install by another instance of the program would look from here.
    auto lock = open_release_install_lock(data());
    ASSERT_TRUE(lock);
    EXPECT_EQ(call_text("install_ready_update_now"), "error UPDATE_ALREADY_IN_PROGRESS");
  }
  EXPECT_FALSE(fs::exists(record()));

  // The refusals and the deferral must have left the staged release usable, so with the guards
  // gone the same release installs without a new download.
  EXPECT_EQ(call_text("install_ready_update_now"), "\"applied\"");
  EXPECT_EQ(dt::wait_for_record(record()), "/S\n/R\n");
  // The attempt gives the gate back even after a successful hand-off; otherwise later attempts
  // would be answered as busy.
  EXPECT_FALSE(gate_->attempt_running.load());
}

TEST_F(UpdateCommandsTest, InstallReadyUpdateNowNeedsTrustedKeysAndTheInstallGate) {
  stage_ready_release();
  // Has the coordinator but no install gate. It can still replace `states_` here because staging
  // does not go through call(), so no commands are registered yet.
  auto without_gate = std::make_shared<shell::ManagedStates>();
  without_gate->manage(shell::state_names::kRunCoordinator, coordinator_);
  states_ = without_gate;
  // Without the gate no attempt can be guarded against another: the answer is the busy code.
  EXPECT_EQ(call_text("install_ready_update_now"), "error UPDATE_ALREADY_IN_PROGRESS");
  shared_->background_download = true;
  EXPECT_EQ(call_text("install_ready_update_now"), "error UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS");
  shared_->background_download = false;
  deps_.feed.key_registry = "";
  dispatcher_.reset();
  // The gate is still missing, yet the answer concerns the keys: trust is judged before the gate
  // is asked for.
  EXPECT_EQ(call_text("install_ready_update_now"), "error RELEASE_TRUST_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdateCommandsTest, StartupOutcomeIsDeliveredOnce) {
  slot_->store(HandoffEvaluation{HandoffEvaluation::Kind::Confirmed, "0.3.0"});
  EXPECT_EQ(call_text("take_startup_install_outcome"), R"({"kind":"confirmed","version":"0.3.0"})");
  // Taking the outcome empties the slot, so a window that reloads does not announce the same
  // install twice.
  EXPECT_EQ(call_text("take_startup_install_outcome"), "null");
}

TEST_F(UpdateCommandsTest, StartupOutcomeIsEvaluatedLateWhenTheLockWasHeldAtStart) {
  // A hand-off two minutes ago for a newer version.
  fs::create_directories(data() / "release-stage");
  fs::permissions(data() / "release-stage", fs::perms::owner_all);
  dt::write_file(data() / "release-stage" / "pending-install.json",
             R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" + std::to_string(kT - 120) + "}");
  {
    // While the lock is held the hand-off cannot be judged. The null answer must not use up the
    // delivery, which the next call after the block shows.
    auto lock = open_release_install_lock(data());
    ASSERT_TRUE(lock);
    EXPECT_EQ(call_text("take_startup_install_outcome"), "null");
  }
  EXPECT_EQ(call_text("take_startup_install_outcome"), R"({"kind":"inProgress"})");
  EXPECT_EQ(call_text("take_startup_install_outcome"), "null");
  // Without a data folder there is no hand-off to look at, and the answer is null and not an
  // error.
  data_resolves_ = false;
  EXPECT_EQ(call_text("take_startup_install_outcome"), "null");
}

TEST_F(UpdateCommandsTest, PreferencesAndStatus) {
  // A fresh data folder: no check so far, nothing staged, and automatic updates on by default.
  EXPECT_EQ(call_text("get_update_check_status"),
            R"({"lastSuccessAt":null,"availableVersion":null,"readyVersion":null,"installingNow":false,)"
            R"("autoInstallBlockedVersion":null,"autoUpdatesEnabled":true,"snoozeUntil":null})");
  stage_ready_release();
  // The snooze lasts a day from the clock's reading: 1800000000 + 86400 = 1800086400.
  EXPECT_EQ(call_text("snooze_auto_update"), R"({"autoUpdatesEnabled":true,"snoozeUntil":1800086400})");
  // Changing one preference must keep the other, so the snooze set above is still in the answer.
  EXPECT_EQ(call_text("set_auto_updates_enabled", R"({"enabled":false})"),
            R"({"autoUpdatesEnabled":false,"snoozeUntil":1800086400})");
  auto status = call("get_update_check_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->find("readyVersion")->if_string(), "0.3.0");
  EXPECT_EQ(*status->find("autoUpdatesEnabled")->if_bool(), false);

  data_resolves_ = false;
  EXPECT_EQ(call_text("snooze_auto_update"), "error UPDATE_PREFERENCES_UNAVAILABLE");
  EXPECT_EQ(call_text("set_auto_updates_enabled", R"({"enabled":true})"), "error UPDATE_PREFERENCES_UNAVAILABLE");
  // The stored value is false by now, so true shows that the status falls back to the defaults
  // when it cannot read the preferences. Changes are refused in that state, but the status still
  // answers.
  EXPECT_EQ(*call("get_update_check_status")->find("autoUpdatesEnabled")->if_bool(), true) << "defaults";
}

TEST_F(UpdateCommandsTest, DownloadPageIsTheServiceRoot) {
  EXPECT_EQ(call_text("open_update_download_page"), "null");
  // The page is the origin itself, not the feed's path or an address taken from a release.
  EXPECT_EQ(opener_->opened, std::vector<std::string>{std::string(kOrigin)});
  opener_->works = false;
  EXPECT_EQ(call_text("open_update_download_page"), "error UPDATE_DOWNLOAD_PAGE_UNAVAILABLE");
}

TEST(StartupInstallDue, EveryConditionIsNeeded) {
  AutoInstallSnapshot due;
  // One second past the limit, since the age has to exceed it. This snapshot meets each condition,
  // and a row then spoils one of them or, for no failed install, stays within bounds.
  due.ready_age_seconds = kStartupInstallAgeSeconds + 1;
  due.has_ready_version = true;
  due.ready_version = "0.3.0";
  // One failed install still leaves room for another attempt, while two block it, as a row below
  // shows.
  due.ready_failures = 1;
  due.coordinator_idle = true;
  struct Row {
    const char* name;
    void (*change)(AutoInstallSnapshot&);
    bool due;
  };
  const Row rows[] = {
      {"all conditions hold", [](AutoInstallSnapshot&) {}, true},
      {"downloaded exactly three days ago", [](AutoInstallSnapshot& s) { s.ready_age_seconds = kStartupInstallAgeSeconds; }, false},
      {"no ready record", [](AutoInstallSnapshot& s) { s.ready_age_seconds.reset(); }, false},
      {"not verified", [](AutoInstallSnapshot& s) { s.has_ready_version = false; }, false},
      {"two failed installs", [](AutoInstallSnapshot& s) { s.ready_failures = 2; }, false},
      {"no failed install", [](AutoInstallSnapshot& s) { s.ready_failures = 0; }, true},
      {"automatic updates off", [](AutoInstallSnapshot& s) { s.auto_updates_enabled = false; }, false},
      {"snoozed", [](AutoInstallSnapshot& s) { s.snoozed = true; }, false},
      {"a run active or pending", [](AutoInstallSnapshot& s) { s.coordinator_idle = false; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Works on a copy, so one row's change does not carry over and hide which condition decided
    // the next.
    AutoInstallSnapshot snapshot = due;
    row.change(snapshot);
    EXPECT_EQ(startup_install_due(snapshot), row.due);
  }
}

// The setup step's updater part, with its tasks run by the test instead of threads.
class JoinUpdaterTest : public UpdateCommandsTest {
 protected:
  void SetUp() override {
    UpdateCommandsTest::SetUp();
    deps_.shutting_down = [this] { return shutting_down_; };
    // Starts from states that hold the coordinator alone, because join_updater puts the store and
    // the gate there itself and the tests check that it did.
    states_ = std::make_shared<shell::ManagedStates>();
    states_->manage(shell::state_names::kRunCoordinator, coordinator_);
  }
  // Joins the updater and keeps its tasks for run_task() instead of starting threads. Waits return
  // at once after being noted, and `on_wait_` can act at that moment, for example to begin the
  // exit. Tasks of an earlier join are dropped first, so the names seen belong to the latest one.
  JoinedUpdater join() {
    tasks_.clear();
    UpdaterTasks tasks{[this](std::string_view name, std::function<void()> task) {
                         tasks_.emplace_back(std::string(name), std::move(task));
                         return true;
                       },
                       [this](std::chrono::seconds time) {
                         waits_.push_back(time);
                         if (on_wait_) on_wait_();
                       }};
    return join_updater(*states_, deps_, tasks);
  }
  std::vector<std::string> task_names() const {
    std::vector<std::string> names;
    for (const auto& task : tasks_) names.push_back(task.first);
    return names;
  }
  // Runs the first task of that name on the test's own thread and returns when it ends. A looping
  // task therefore needs `on_wait_` to set the exit, or this call does not come back.
  void run_task(std::string_view name) {
    for (auto& task : tasks_) {
      if (task.first == name) return task.second();
    }
    ADD_FAILURE() << "no task " << name;
  }

  bool shutting_down_ = false;
  std::vector<std::pair<std::string, std::function<void()>>> tasks_;
  std::vector<std::chrono::seconds> waits_;
  std::function<void()> on_wait_;
};

TEST_F(JoinUpdaterTest, ManagesTheStoreAndTheGateAndStartsTheSchedulerAndTheRetry) {
  const JoinedUpdater joined = join();
  EXPECT_EQ(states_->get<UpdateCheckStore>(shell::state_names::kUpdateCheckController), joined.check_store);
  EXPECT_EQ(states_->get<StagedInstallState>(shell::state_names::kInstallGate), joined.gate);
  ASSERT_NE(joined.gate, nullptr);
  // Nothing is staged, so there is no start-up install between the two tasks.
  EXPECT_EQ(task_names(), (std::vector<std::string>{"update-scheduler", "staged-install-retry"}));
  EXPECT_FALSE(shared_->installing_now.load());
  EXPECT_TRUE(fetcher_->requested.empty()) << "nothing is checked before the scheduler's first wait";
}

TEST_F(JoinUpdaterTest, TheSchedulerChecksAfterItsFirstWaitAndEndsWithTheProgram) {
  const JoinedUpdater joined = join();
  // The first wait leaves the exit off, so one cycle runs; the second wait sets it, and the loop
  // ends before another check.
  on_wait_ = [this] { shutting_down_ = waits_.size() == 2; };
  run_task("update-scheduler");  // returns: the exit ended it
  ASSERT_EQ(waits_.size(), 2u);
  // The first wait lies between three and eight minutes, so the test holds it to a range and not
  // to one value.
  EXPECT_GE(waits_[0], std::chrono::seconds(180));
  EXPECT_LE(waits_[0], std::chrono::seconds(480));
  EXPECT_EQ(fetcher_->requested, (std::vector<std::string>{std::string(kFeedUrl), std::string(kInstallerUrl)}));
  EXPECT_EQ(current_ready_version(update_environment(deps_, nullptr)), "0.3.0") << "downloaded, not installed";
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(joined.check_store->read().last_success_at, kT);
}

TEST_F(JoinUpdaterTest, ThePeriodicAttemptWaitsItsPeriodAndDoesNothingOnceTheProgramExits) {
  stage_ready_release();
  // Makes the release old enough to be installed, so that the exit is the one thing left to hold
  // the attempt back.
  now_ += kStartupInstallAgeSeconds + 1;
  deps_.main_window_hidden = [] { return true; };
  (void)join();
  on_wait_ = [this] { shutting_down_ = true; };
  // The join queued a start-up install too, but that task is not run here. The missing record
  // below therefore speaks for the periodic attempt alone.
  run_task("staged-install-retry");
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{kStagedRetryDelay}));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(JoinUpdaterTest, TheStartupInstallIsLaunchedOnlyAfterThreeDays) {
  stage_ready_release();
  // Exactly the limit is not enough. One second more, added below, makes the install due.
  now_ += kStartupInstallAgeSeconds;
  (void)join();
  EXPECT_EQ(task_names(), (std::vector<std::string>{"update-scheduler", "staged-install-retry"}));
  EXPECT_FALSE(shared_->installing_now.load());

  now_ += 1;
  // A second start of the program: fresh states with the same coordinator, while the staged
  // release stays on disk.
  states_ = std::make_shared<shell::ManagedStates>();
  states_->manage(shell::state_names::kRunCoordinator, coordinator_);
  (void)join();
  EXPECT_EQ(task_names(), (std::vector<std::string>{"update-scheduler", "startup-install", "staged-install-retry"}));
  EXPECT_TRUE(shared_->installing_now.load()) << "reported as installing from the launch on";
  run_task("startup-install");
  EXPECT_EQ(dt::wait_for_record(record()), "/S\n/R\n");
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(shared_->installing_now.load()) << "after a hand-off the mark stays until the program ends";
}

TEST_F(JoinUpdaterTest, AStartupInstallThatIsNotAppliedClearsItsMark) {
  stage_ready_release();
  now_ += kStartupInstallAgeSeconds + 1;
  (void)join();
  ASSERT_TRUE(shared_->installing_now.load());
  {
    auto entry = coordinator_->enter_coordinator();  // a run begins before the attempt runs
    ASSERT_TRUE(entry);
    run_task("startup-install");
  }
  // Were the mark left behind, the status would go on reporting an install that is not running.
  EXPECT_FALSE(shared_->installing_now.load());
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(exits_, 0);
}

TEST_F(JoinUpdaterTest, AnEarlierHandoffIsJudgedAtJoinAndDeliveredOnce) {
  fs::create_directories(data() / "release-stage");
  fs::permissions(data() / "release-stage", fs::perms::owner_all);
  dt::write_file(data() / "release-stage" / "pending-install.json",
                 R"({"file_name":"ledgrove-setup.exe","target_version":"0.3.0","handoff_at":)" +
                     std::to_string(kT - 120) + "}");
  (void)join();
  now_ += 600;  // judged at join, two minutes after the hand-off: later it would count as failed
  // The answer comes from what join stored: the hand-off was 120 seconds old then and would be 720
  // seconds old if it were judged now.
  EXPECT_EQ(call_text("take_startup_install_outcome"), R"({"kind":"inProgress"})");
  EXPECT_EQ(call_text("take_startup_install_outcome"), "null");
}

TEST_F(JoinUpdaterTest, TheInstallEntryNeedsTheGateAndRefusesDuringTheExit) {
  stage_ready_release();
  now_ += kStartupInstallAgeSeconds + 1;
  data_resolves_ = false;
  // Without a data folder the join starts no task and manages no gate, but it still hands out an
  // install entry that can be called and answers busy.
  const JoinedUpdater without_folder = join();
  EXPECT_TRUE(tasks_.empty());
  EXPECT_FALSE(states_->has(shell::state_names::kInstallGate));
  EXPECT_EQ(without_folder.install_now(StagedInstallTrigger::Quit).kind, StagedInstallOutcome::Kind::Busy);

  data_resolves_ = true;
  const JoinedUpdater joined = join();
  shutting_down_ = true;
  // During the exit the entry refuses although the release is ready. The last call, with the exit
  // taken back, installs that same release.
  EXPECT_EQ(joined.install_now(StagedInstallTrigger::Quit).kind, StagedInstallOutcome::Kind::Busy);
  shutting_down_ = false;
  // This join also marked a start-up install as launched, since the release is past its age. That
  // mark alone does not stop an install on quitting.
  EXPECT_EQ(joined.install_now(StagedInstallTrigger::Quit).kind, StagedInstallOutcome::Kind::Applied);
  EXPECT_EQ(dt::wait_for_record(record()), "/S\n/R\n");
}

TEST_F(JoinUpdaterTest, AStoppedRunGivesUpItsInputsAndAnEndedRunIsSentEachThenOneInstallAttempt) {
  const JoinedUpdater joined = join();
  std::vector<std::string> released;
  std::vector<std::chrono::nanoseconds> delays;
  // Removes the scheduler and the retry that join queued, so the names checked below are those the
  // hooks started.
  tasks_.clear();
  // The hooks get two starters, one for work that begins at once and one for work after a delay.
  // Both just queue here, and the second notes the delay it was asked for.
  install_run_hooks(
      coordinator_, joined, [&](std::string_view run_id) { released.emplace_back(run_id); },
      [this](std::string_view name, std::function<void()> task) {
        tasks_.emplace_back(std::string(name), std::move(task));
        return true;
      },
      [&](std::string_view name, std::chrono::nanoseconds delay, std::function<void()> task) {
        delays.push_back(delay);
        tasks_.emplace_back(std::string(name), std::move(task));
        return true;
      });
  // A released run gives up its inputs and leads to an install attempt, but not to a
  // synchronization.
  coordinator_->notify_run_released("run-1");
  EXPECT_EQ(released, std::vector<std::string>{"run-1"});
  EXPECT_EQ(task_names(), std::vector<std::string>{"staged-update"});
  coordinator_->notify_run_ended("run-2");
  EXPECT_EQ(released, std::vector<std::string>{"run-1"}) << "an ended run's inputs are the coordinator's to give up";
  EXPECT_EQ(task_names(), (std::vector<std::string>{"staged-update", "run-sync", "staged-update"}));
  EXPECT_EQ(delays, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(30)}) << "the synchronization waits 30 s";

  // The attempt after a run uses the background trigger: not right after the run (the quiet
  // time has just begun), but it runs and leaves the gate free.
  stage_ready_release();
  // Runs the first of the two queued attempts. A ready release is staged by now, so the quiet time
  // is what keeps the installer from starting.
  run_task("staged-update");
  EXPECT_FALSE(joined.gate->attempt_running.load());
  EXPECT_FALSE(fs::exists(record()));
}

// Runs ending in a burst, as a script starting several a second makes them: each one's
// synchronization waits on the timer, so the waits hold no thread, and none is dropped.
TEST(RunHooks, RunsEndedInABurstHoldNoThreadWhileTheirSynchronizationWaitsAndEachIsSynchronized) {
  runs::testing::Workspace workspace;
  auto services = std::make_shared<runs::testing::FakeServices>(workspace.vault());
  auto launcher = std::make_shared<runs::testing::ScriptedLauncher>(runs::testing::WorkerScript{});
  launcher->refuse = true;  // each run ends at once, as failed
  runs::CoordinatorOptions options;
  options.launcher = launcher;
  // No program is needed at this path, because the scripted launcher refuses to start a worker.
  options.worker = "/nonexistent/ledgrove-worker";
  // Long enough that the 40 runs end before the first wait does, even on a loaded machine.
  options.after_terminal_delay = std::chrono::seconds(20);
  auto coordinator = runs::RunCoordinator::create(workspace.vault(), services, std::move(options));
  shell::TaskTimer timer;
  std::vector<std::string> started;
  // The coordinator has threads of its own for runs, and the hooks may be called on them, so the
  // list is guarded.
  std::mutex started_mutex;
  // An empty updater is enough: the starter below notes the name and drops the task, so no install
  // attempt is carried out.
  install_run_hooks(
      coordinator, JoinedUpdater{}, [](std::string_view) {},
      [&](std::string_view name, std::function<void()>) {
        const std::lock_guard lock(started_mutex);
        started.emplace_back(name);
        return true;
      },
      [&timer](std::string_view name, std::chrono::nanoseconds delay, std::function<void()> task) {
        // A real timer, unlike in the fixture tests, because how the waits are held is the very
        // thing measured here.
        return timer.schedule(name, delay, std::move(task));
      });

  constexpr int kRuns = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    ids.push_back(runs::testing::run_id(100 + i));
    workspace.prepare(ids.back());
  }
  // Taken after the timer and the coordinator were made, so what they already run is part of the
  // base count.
  const auto before = testing::thread_count();
  const auto ended_at = std::chrono::steady_clock::now();
  // One run is live at a time, so the burst is each run started as soon as the one before ended.
  for (const auto& id : ids) {
    ASSERT_EQ(coordinator->start_run(id), runs::RunState::Running);
    // Waits for the run's threads to end. This lets the next run start and keeps finished run
    // threads out of the count below.
    coordinator->join_run_threads();
  }
  // The checks below mean something only while the first 20-second wait is still open; 18 seconds
  // leaves a margin of two.
  ASSERT_LT(std::chrono::steady_clock::now() - ended_at, std::chrono::seconds(18)) << "the runs ended too slowly";
  // Two more threads are tolerated. A thread held per waiting synchronization would add 40.
  EXPECT_LE(testing::thread_count(), before + 2) << "threads wait for the synchronizations";
  EXPECT_TRUE(services->posts().empty()) << "synchronized before the wait";

  // Each run has two events to send, so 40 runs make 80. The limit of 30 seconds is longer than
  // the 20-second wait that comes first.
  EXPECT_TRUE(runs::testing::eventually([&] { return services->posts().size() == 2u * kRuns; }, std::chrono::seconds(30)))
      << services->posts().size() << " events of " << 2 * kRuns;
  for (const auto& id : ids) {
    // The vault is asked as well as the fake service: a run counts as synchronized when no event
    // of its own is left unacknowledged.
    auto open = vault::next_unacknowledged_control_event(*workspace.vault(), id, 1);
    ASSERT_TRUE(open);
    EXPECT_FALSE(*open) << id << " was not synchronized";
  }
  const std::lock_guard lock(started_mutex);
  // One install attempt per run, 40 in all. Another name here would mean that a synchronization
  // took a thread instead of the timer.
  EXPECT_EQ(started, std::vector<std::string>(kRuns, "staged-update"));
}

TEST_F(JoinUpdaterTest, EveryChangeOfTheRunsRestartsTheQuietTimeOfAnUnattendedInstall) {
  const JoinedUpdater joined = join();
  int tray_updates = 0;
  coordinator_->install_status_hook(status_hook_with_gate(joined.gate, [&] { ++tray_updates; }));
  EXPECT_EQ(tray_updates, 1) << "installing the hook shows the status at once";
  // A made-up point in time. The gate measures from the times it is given, so the test needs no
  // real waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The first idle reading starts the clock and so gives zero; the next one, 600 seconds later,
  // gives 600.
  ASSERT_EQ(joined.gate->measure_idle_for(true, t0), std::chrono::seconds(0));
  ASSERT_EQ(joined.gate->measure_idle_for(true, t0 + std::chrono::seconds(600)), std::chrono::seconds(600));
  coordinator_->notify_status_changed();
  EXPECT_EQ(tray_updates, 2);
  // Without the change this reading would be 900 seconds. Zero shows that the hook reset the gate
  // as well as updating the tray.
  EXPECT_EQ(joined.gate->measure_idle_for(true, t0 + std::chrono::seconds(900)), std::chrono::seconds(0))
      << "the idle clock starts again after the change";
}

}  // namespace
}  // namespace ledgrove::desktop::commands
