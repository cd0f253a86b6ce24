#include <gtest/gtest.h>

#include <fstream>

#include "ledgrove/account/activity.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop {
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
    return Snapshot{SessionWithToken{std::string(43, 't'), "ROOT0001", "id", "2099-01-01T00:00:00.000Z", 1}, "user-a", epoch};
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

}  // namespace
}  // namespace ledgrove::desktop
