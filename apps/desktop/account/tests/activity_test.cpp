#include <gtest/gtest.h>

#include <fstream>

#include "ledgrove/account/activity.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop::account {
namespace {

using std::chrono::milliseconds;
using wire::ConsentState;

class ActivityTest : public ::testing::Test {
 protected:
  void advance(std::uint64_t ms) { clock.sleep_for(milliseconds(ms)); }
  std::unique_ptr<ActivityTracker> tracker() { return std::make_unique<ActivityTracker>(folder.path(), clock); }
  std::unique_ptr<ActivityTracker> granted(std::string_view subject) {
    EXPECT_TRUE(write_consent_record(folder.path(), ConsentState::Granted, subject));
    auto t = tracker();
    t->bind_identity(subject);
    return t;
  }
  testing::TempFolder folder;
  testing::ManualClock clock;
  const std::string a = hash_consent_subject("user-a", "ROOT0001");
  const std::string b = hash_consent_subject("user-b", "ROOT0001");
};

TEST_F(ActivityTest, SubjectIsTheHashOfUserZeroByteAndRoot) {
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, hash_consent_subject("user-a", "ROOT0002"));
  EXPECT_NE(hash_consent_subject("ab", "c"), hash_consent_subject("a", "bc"));
}

TEST_F(ActivityTest, ConsentFileReading) {
  EXPECT_EQ(tracker()->consent_status(a), (wire::ConsentStatus{ConsentState::Unset, true}));
  std::ofstream(folder.path() / "desktop-activity-consent.json")
      << R"({"consent":"granted","subject":")" << a.substr(1) << R"("})";
  EXPECT_EQ(read_consent_file(folder.path()).consent, ConsentState::Unset);
  ASSERT_TRUE(write_consent_record(folder.path(), ConsentState::Granted, a));
  EXPECT_EQ(read_consent_file(folder.path()).subject, a);
  EXPECT_EQ(write_consent_record(folder.path(), ConsentState::Granted, "xyz").error(), AccountCode::ActivityConsentInvalid);
}

// A's choice must survive signing in as B and then as A again.
TEST_F(ActivityTest, ConsentIsFoundAgainWhenTheSubjectComesBack) {
  auto t = granted(a);
  EXPECT_EQ(t->consent_status(a).consent, ConsentState::Granted);
  t->rebind_identity(b);
  EXPECT_EQ(t->consent_status(b).consent, ConsentState::Unset);
  t->rebind_identity(a);
  EXPECT_EQ(t->consent_status(a).consent, ConsentState::Granted);
  // And it produces events again.
  advance(kOpeningGuardMs);
  t->open_session();
  EXPECT_TRUE(t->start_session());
}

TEST_F(ActivityTest, DenialWhoseWriteFailsStillStopsEverything) {
  auto t = granted(a);
  ASSERT_TRUE(t->start_session());
  std::filesystem::create_directory(folder.path() / "desktop-activity-consent.json.tmp");  // the write cannot happen
  EXPECT_EQ(t->set_consent(ConsentState::Denied, a).error(), AccountCode::ActivityConsentUnavailable);
  EXPECT_EQ(t->consent_status(a), (wire::ConsentStatus{ConsentState::Denied, false}));
  advance(kOpeningGuardMs);
  t->open_session();
  EXPECT_FALSE(t->start_session());
  EXPECT_FALSE(t->end_session());
  // The 300-second refresh writes it once it can.
  std::filesystem::remove(folder.path() / "desktop-activity-consent.json.tmp");
  t->refresh_consent_record();
  EXPECT_EQ(t->consent_status(a), (wire::ConsentStatus{ConsentState::Denied, true}));
}

// A grants, then denies while the file cannot be written; A signs out, B signs in (and maybe
// grants) and out, A signs in again. The file's older grant must not bring A's consent back, and
// the denial goes into the file at the first chance that does not overwrite B's own choice.
TEST_F(ActivityTest, AnUnwrittenDenialOutlastsAnotherUsersSignIn) {
  enum class Writable { Never, AtTheOtherSignIn, AtTheRefresh, AtTheOthersGrant, AtTheReturn };
  struct Row {
    const char* name;
    Writable writable;
    bool b_grants;
    ConsentState file_after_refresh;  // A's record in the file while B is signed in
    bool persisted;                   // A's denial is in the file once A is back
  };
  const Row rows[] = {
      {"never writable", Writable::Never, false, ConsentState::Granted, false},
      {"writable at B's sign-in", Writable::AtTheOtherSignIn, false, ConsentState::Denied, true},
      {"writable at the periodic refresh", Writable::AtTheRefresh, false, ConsentState::Denied, true},
      {"B's grant takes the file first", Writable::AtTheOthersGrant, true, ConsentState::Granted, true},
      {"writable when A is back", Writable::AtTheReturn, false, ConsentState::Granted, true},
  };
  const auto blocker = folder.path() / "desktop-activity-consent.json.tmp";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(blocker);
    auto t = granted(a);
    ASSERT_TRUE(t->start_session());
    std::filesystem::create_directory(blocker);  // the temporary file cannot be made
    auto writable_at = [&](Writable step) {
      if (row.writable == step) std::filesystem::remove(blocker);
    };
    EXPECT_EQ(t->set_consent(ConsentState::Denied, a).error(), AccountCode::ActivityConsentUnavailable);

    t->forget_identity();
    writable_at(Writable::AtTheOtherSignIn);
    advance(kOpeningGuardMs);
    t->bind_identity(b);
    EXPECT_EQ(t->consent_status(b).consent, ConsentState::Unset);
    EXPECT_FALSE(t->start_session());
    writable_at(Writable::AtTheRefresh);
    t->refresh_consent_record();
    EXPECT_EQ(read_consent_file(folder.path()).consent, row.file_after_refresh);
    EXPECT_EQ(read_consent_file(folder.path()).subject, a);
    if (row.b_grants) {
      writable_at(Writable::AtTheOthersGrant);
      ASSERT_TRUE(t->set_consent(ConsentState::Granted, b));
      t->refresh_consent_record();
      EXPECT_EQ(read_consent_file(folder.path()).subject, b);  // B's choice is not overwritten while B is in
    }

    t->forget_identity();
    writable_at(Writable::AtTheReturn);
    advance(kOpeningGuardMs);
    t->bind_identity(a);
    EXPECT_EQ(t->consent_status(a), (wire::ConsentStatus{ConsentState::Denied, row.persisted}));
    EXPECT_FALSE(t->start_session());
    advance(kOpeningGuardMs);
    t->open_session();
    EXPECT_FALSE(t->start_session());
    EXPECT_FALSE(t->end_session());
    const StoredConsent stored = read_consent_file(folder.path());
    EXPECT_EQ(stored.consent, row.persisted ? ConsentState::Denied : ConsentState::Granted);
    EXPECT_EQ(stored.subject, a);
  }
}

TEST_F(ActivityTest, GrantWhoseWriteFailsLeavesConsentAsItWas) {
  auto t = tracker();
  std::filesystem::create_directory(folder.path() / "desktop-activity-consent.json.tmp");
  EXPECT_EQ(t->set_consent(ConsentState::Granted, a).error(), AccountCode::ActivityConsentUnavailable);
  EXPECT_EQ(t->consent_status(a).consent, ConsentState::Unset);
}

TEST_F(ActivityTest, OpeningGuardAndEngagedTime) {
  auto t = granted(a);
  auto start = t->start_session();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->event.kind, wire::kActivitySessionStart);
  t->note_window_focus(true);
  t->note_user_activity();
  advance(294'999);
  EXPECT_FALSE(t->take_event());  // spacing 295,000 ms after session_start
  advance(1);
  auto first = t->take_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.engaged_ms, 295'000u);
  // Focused for long after the one mark: at most 300,000 ms from it in all.
  advance(600'000);
  EXPECT_FALSE(t->take_event());  // the mark is older than the activity window
  auto end = t->end_session();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->event.engaged_ms, 5'000u);
  EXPECT_EQ(end->session_id, start->session_id);
  // A session exists (ended): no other opens.
  t->open_session();
  EXPECT_FALSE(t->start_session());
}

TEST_F(ActivityTest, EngagedTimeIsCappedAndFocusStopsTheCount) {
  auto t = granted(a);
  ASSERT_TRUE(t->start_session());
  t->note_window_focus(true);
  for (int i = 0; i < 4; ++i) {
    t->note_user_activity();
    advance(290'000);
  }
  t->note_user_activity();
  advance(300'000);
  EXPECT_EQ(t->take_event()->event.engaged_ms, kEngagedCapMs);
  t->note_user_activity();
  advance(1000);
  t->note_window_focus(false);
  advance(100'000);
  t->note_window_focus(true);
  advance(2000);
  EXPECT_EQ(t->end_session()->event.engaged_ms, 3000u);
}

TEST_F(ActivityTest, BackoffAndRejection) {
  auto t = granted(a);
  auto start = t->start_session();
  t->note_window_focus(true);
  for (int i = 0; i < 3; ++i) t->record_post_status(start->session_id, 429);
  advance(2'394'999);
  t->note_user_activity();
  EXPECT_FALSE(t->take_event());
  advance(1);
  EXPECT_TRUE(t->take_event());
  t->record_post_status(start->session_id, 401);
  EXPECT_FALSE(t->end_session());
  advance(kOpeningGuardMs);
  t->open_session();
  EXPECT_FALSE(t->start_session());
  t->bind_identity(a);  // the next sign-in binding clears the stop
  EXPECT_TRUE(t->start_session());
}

// The session reads of the desktop state for the senders.
class FakeActivityState final : public ActivitySessionSource {
 public:
  std::expected<Snapshot, AccountCode> session_snapshot() override {
    if (!signed_in) return std::unexpected(AccountCode::SessionRequired);
    return Snapshot{SessionWithToken{std::string(43, 't'), "ROOT0001", "id", "2099-01-01T00:00:00.000Z", 1}, user_id, epoch};
  }
  std::expected<void, AccountCode> activity_session(std::string_view root, std::uint64_t e) override {
    if (!signed_in || e != epoch || root != "ROOT0001") return std::unexpected(AccountCode::SessionRequired);
    return {};
  }
  std::expected<void, AccountCode> clear_session_state() override {
    signed_in = false;
    ++epoch;
    return {};
  }
  bool signed_in = true;
  std::uint64_t epoch = 1;
  std::string user_id = "user-a";
};

TEST_F(ActivityTest, ReporterSendsQueuedEventsAndTheLogoutEvent) {
  testing::FakeService service;
  auto t = granted(a);
  FakeActivityState state;
  std::vector<std::function<void()>> tasks;
  ActivityReporter reporter(*t, state, service.config(), [&](std::function<void()> task) { tasks.push_back(std::move(task)); });

  reporter.queue(*t->start_session());
  // An event queued before a denial is dropped when its turn comes.
  t->note_window_focus(true);
  t->note_user_activity();
  advance(295'000);
  reporter.queue(*t->take_event());
  tasks[0]();
  ASSERT_TRUE(t->set_consent(ConsentState::Denied, a));
  tasks[1]();
  EXPECT_EQ(service.count_requests("/api/desktop/activity"), 1u);

  // A new grant, a new sign-in binding; logout sends session_end with the old token after the
  // session was cleared locally.
  ASSERT_TRUE(t->set_consent(ConsentState::Granted, a));
  t->bind_identity(a);
  ASSERT_TRUE(reporter.logout());
  EXPECT_FALSE(state.signed_in);
  ASSERT_EQ(tasks.size(), 3u);
  tasks[2]();
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("body")->if_string()->find("\"kind\":\"session_end\""), std::string::npos);
  const std::string& start_body = *requests[0].find("body")->if_string();
  EXPECT_TRUE(start_body.starts_with(R"({"kind":"session_start","sessionId":")")) << start_body;
  EXPECT_TRUE(start_body.ends_with(R"(","appVersion":"0.2.7","engagedMs":0})")) << start_body;
}

TEST_F(ActivityTest, AQueuedEventIsCheckedAgainAtItsTurnAndA401StopsReporting) {
  testing::FakeService service;
  auto t = granted(a);
  FakeActivityState state;
  std::vector<std::function<void()>> tasks;
  ActivityReporter reporter(*t, state, service.config(), [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  const auto sent = [&] { return service.count_requests("/api/desktop/activity"); };

  // Queued under one sign-in, its turn comes under the next: it is dropped unsent.
  reporter.queue(*t->start_session());
  state.epoch = 2;
  tasks.at(0)();
  EXPECT_EQ(sent(), 0u);
  // Another user signed in on the same company: not this session's subject either.
  t->note_window_focus(true);
  t->note_user_activity();
  advance(295'000);
  auto heartbeat = t->take_event();
  ASSERT_TRUE(heartbeat.has_value());
  reporter.queue(*heartbeat);
  state.user_id = "user-b";
  tasks.at(1)();
  EXPECT_EQ(sent(), 0u);
  state.user_id = "user-a";

  // Sent, and refused with 401 while the sign-in is still the same: reporting stops until the
  // next sign-in binding.
  service.script(R"({"/api/desktop/activity": [{"status": 401}]})");
  reporter.queue(*heartbeat);
  tasks.at(2)();
  EXPECT_EQ(sent(), 1u);
  EXPECT_FALSE(t->end_session());
  advance(kOpeningGuardMs);
  t->open_session();
  EXPECT_FALSE(t->start_session());
  t->bind_identity(a);
  EXPECT_TRUE(t->start_session());
}

TEST_F(ActivityTest, TheExitEventGoesOutOnlyWhenNothingElseIsSendingAndTheSignInIsTheSessions) {
  testing::FakeService service;
  auto t = granted(a);
  FakeActivityState state;
  ActivityReporter reporter(*t, state, service.config(), [](std::function<void()>) { FAIL() << "no task at exit"; });
  const auto sent = [&] { return service.count_requests("/api/desktop/activity"); };
  ASSERT_TRUE(t->start_session());
  auto last = t->end_session();
  ASSERT_TRUE(last.has_value());

  struct Row {
    const char* label;
    std::function<void()> before;
    std::function<void()> after;
  };
  const std::vector<Row> dropped = {
      {"a send holds the permit", [&] { t->send_permit().acquire(); }, [&] { t->send_permit().release(); }},
      {"signed out", [&] { state.signed_in = false; }, [&] { state.signed_in = true; }},
      {"another user signed in", [&] { state.user_id = "user-b"; }, [&] { state.user_id = "user-a"; }},
  };
  for (const Row& row : dropped) {
    SCOPED_TRACE(row.label);
    row.before();
    reporter.flush_on_exit(*last);
    row.after();
    EXPECT_EQ(sent(), 0u);
  }
  // An event of a session the tracker never had names no subject.
  TrackedEvent stranger = *last;
  stranger.session_id += 1;
  reporter.flush_on_exit(stranger);
  EXPECT_EQ(sent(), 0u);

  reporter.flush_on_exit(*last);
  ASSERT_EQ(sent(), 1u);
  EXPECT_NE(service.requests()[0].find("body")->if_string()->find("\"kind\":\"session_end\""), std::string::npos);
}

TEST_F(ActivityTest, LogoutWithoutConsentSignsOutAndSendsNothing) {
  testing::FakeService service;
  // No choice made: no usage session is open, so there is no last event to hand over.
  auto t = tracker();
  t->bind_identity(a);
  FakeActivityState state;
  std::vector<std::function<void()>> tasks;
  ActivityReporter reporter(*t, state, service.config(), [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  const std::uint64_t generation = t->identity_generation();
  ASSERT_TRUE(reporter.logout());
  EXPECT_FALSE(state.signed_in);
  EXPECT_TRUE(tasks.empty());
  EXPECT_NE(t->identity_generation(), generation);
  EXPECT_EQ(service.count_requests("/api/desktop/activity"), 0u);
}

}  // namespace
}  // namespace ledgrove::desktop::account
