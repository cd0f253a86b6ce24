// The consent, activity and testimonial commands through the dispatcher over a real state, the
// tracker with its consent file, and the fake control service.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/account_fixture.hpp"

namespace ledgrove::desktop::commands {
namespace {

using testing::AccountBed;
namespace json = contracts::json;

// Read keeping the members' order: a consent status is "consent", then "persisted".
json::Value parsed(std::string_view text) { return *json::read_json_ordered(text); }
// Compares equal to an answer that holds an error with exactly this text; an answer that holds a
// value does not match, so one EXPECT_EQ checks both the failure and its code.
std::unexpected<std::string> refused(std::string_view code) { return std::unexpected(std::string(code)); }

// The whole value is compared, so each of these checks "persisted" along with the choice. An unset
// consent reads as persisted although no file was written for it.
const json::Value kUnset = parsed(R"({"consent":"unset","persisted":true})");
const json::Value kGranted = parsed(R"({"consent":"granted","persisted":true})");
const json::Value kDenied = parsed(R"({"consent":"denied","persisted":true})");
const json::Value kDeniedInMemoryOnly = parsed(R"({"consent":"denied","persisted":false})");

// The bodies of the activity events sent so far, in order.
std::vector<std::string> activity_bodies(const AccountBed& bed) {
  std::vector<std::string> bodies;
  for (const auto& request : bed.service.requests()) {
    // Sign-in, logout and testimonial requests go to the same fake service; filtering by path
    // keeps them out, so the size of the result counts activity events alone.
    const auto* path = request.find("path");
    const auto* body = request.find("body");
    if (path != nullptr && body != nullptr && *path->if_string() == "/api/desktop/activity") bodies.push_back(*body->if_string());
  }
  return bodies;
}

TEST(ConsentCommands, ChoicesOutsideTheTwoAreRefusedAndChangeNothing) {
  AccountBed bed;
  bed.sign_in();
  // The choice is matched exactly, case and trailing space included. "unset" can be read back as a
  // status but cannot be chosen. The elements are std::string so that the literal below can be
  // joined to them with +.
  for (std::string choice : {"unset", "", "GRANTED", "Granted", "denied "}) {
    EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":")" + choice + R"("})"),
              refused("ACTIVITY_CONSENT_INVALID"))
        << choice;
  }
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kUnset);
  // The refusal comes before any write: a rejected choice leaves no consent file behind.
  EXPECT_FALSE(std::filesystem::exists(bed.folder.path() / "desktop-activity-consent.json"));
}

TEST(ConsentCommands, AChoiceNeedsASignedInSession) {
  AccountBed bed;
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), refused("ACTIVITY_SESSION_REQUIRED"));
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kUnset);
  // A missing key is the shell's reading failure, before any caller or body check.
  auto missing = bed.call("set_desktop_activity_consent", "{}", testing::foreign_window("other", "https://x.test/"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key choice"), std::string::npos) << missing.error();
}

TEST(ConsentCommands, GrantDenyGrantOpensOneUsageSessionWithinAMinute) {
  AccountBed bed;
  bed.sign_in();
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), kGranted);
  EXPECT_EQ(bed.activity_posts(), 1u);
  // The grant sends its event before it answers, so the latest request is the one that opened the
  // usage session.
  const auto start = bed.service.requests().back();
  EXPECT_NE(start.find("body")->if_string()->find("session_start"), std::string::npos);

  // The count checked after the second grant covers this denial too: 1 post after the first grant
  // and still 1 at the end, so denying sends no event. The bed's clock is not moved here, which
  // keeps both grants inside the 60 s.
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"denied"})"), kDenied);
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kDenied);
  // Granted again less than 60 s after the first opening: no new usage session, nothing sent.
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), kGranted);
  EXPECT_EQ(bed.activity_posts(), 1u);
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kGranted);
}

TEST(ConsentCommands, ADenialThatCannotBeWrittenStillStopsReporting) {
  testing::TempDir scratch;
  // A regular file stands where the consent folder should be, so no file can be created beneath
  // it, whatever rights the test runs with.
  const auto not_a_folder = scratch.path() / "file";
  std::ofstream(not_a_folder) << "x";
  AccountBed bed(not_a_folder);
  bed.sign_in();
  // The two choices fail differently on purpose of the rule checked here: with the same error
  // code, a refused grant leaves the consent unset, while a refused denial takes effect in memory.
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), refused("ACTIVITY_CONSENT_UNAVAILABLE"));
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kUnset);  // a grant counts only once written
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"denied"})"), refused("ACTIVITY_CONSENT_UNAVAILABLE"));
  // The page tells this denial in force from a failure by reading the consent back: the refused
  // grant above reads "unset", the refused denial "denied", not saved.
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kDeniedInMemoryOnly);
  // Zero posts shows that the unsaved grant did not open a usage session even for the moment
  // before the denial.
  EXPECT_EQ(bed.activity_posts(), 0u);
}

TEST(ConsentCommands, ASubjectsChoiceIsFoundAgainAfterAnotherUser) {
  AccountBed bed;
  bed.sign_in("user-a");
  ASSERT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"denied"})"), kDenied);
  ASSERT_TRUE(bed.call("logout"));
  bed.sign_in("user-b");
  // Confirms that the user really changed; otherwise the unset consent read next would not show
  // that user-a's denial is kept apart from user-b.
  auto summary = bed.call("get_session");
  ASSERT_TRUE(summary && summary->find("userId"));
  EXPECT_EQ(*summary->find("userId")->if_string(), "user-b");
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kUnset);
  ASSERT_TRUE(bed.call("logout"));
  bed.sign_in("user-a");
  ASSERT_TRUE(bed.call("get_session"));
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kDenied);
}

// Through the real sign-in (browser approval, the sign-in task's binding) and logout: a denial the
// file could not take stays a denial after another company's sign-in, although the file still
// holds the earlier grant.
TEST(ConsentCommands, ADenialThatCannotBeWrittenStaysADenialAfterAnotherSignIn) {
  AccountBed bed;
  account::testing::FakeBrowser browser(bed.service);
  bed.opener->browser = &browser;
  // Takes the whole sign-in path for one company. join() waits for the browser's side to finish
  // before the session is read, and the root is compared so that later consent checks are known to
  // concern that company.
  auto sign_in = [&](std::string_view root) {
    ASSERT_TRUE(bed.call("begin_login", R"({"root":")" + std::string(root) + R"("})"));
    browser.join();
    auto summary = bed.call("get_session");
    ASSERT_TRUE(summary && summary->find("root"));
    EXPECT_EQ(*summary->find("root")->if_string(), root);
  };
  sign_in("ABCD1234");
  ASSERT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), kGranted);
  ASSERT_EQ(activity_bodies(bed).size(), 1u);  // session_start

  // A directory at the temporary file's name makes the save fail while the consent file itself,
  // with the grant saved above, stays in place.
  const auto blocker = bed.folder.path() / "desktop-activity-consent.json.tmp";
  std::filesystem::create_directory(blocker);
  EXPECT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"denied"})"), refused("ACTIVITY_CONSENT_UNAVAILABLE"));
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kDeniedInMemoryOnly);
  ASSERT_EQ(bed.call("logout"), json::Value());
  sign_in("WXYZ9876");
  // The denial held in memory belongs to the first company; the second one starts unset.
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kUnset);
  ASSERT_EQ(bed.call("logout"), json::Value());
  // Without this step the 60 s guard alone could hold back a new usage session, and the unchanged
  // event count below would say nothing about the denial.
  bed.activity_clock.sleep_for(std::chrono::minutes(2));  // past the opening guard

  sign_in("ABCD1234");
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kDeniedInMemoryOnly);
  // With the guard past, this pass would be free to open a usage session if the grant still in the
  // file were taken as the consent. The count stays at the single session_start.
  bed.activity->session_pass();
  EXPECT_EQ(activity_bodies(bed).size(), 1u);
  // Once the folder takes writes again, the periodic pass puts the denial in the file.
  std::filesystem::remove(blocker);
  // "persisted" turns from false to true while the choice stays denied, and the pass sends no
  // event.
  bed.activity->flush_pass();
  EXPECT_EQ(bed.call("get_desktop_activity_consent"), kDenied);
  EXPECT_EQ(activity_bodies(bed).size(), 1u);
}

TEST(ActivityCommands, MarkingAnswersNullWithOrWithoutAUsageSession) {
  AccountBed bed;
  // Marking without a session or a consent is no error: it answers null just as it does after a
  // grant.
  EXPECT_EQ(bed.call("mark_desktop_activity"), json::Value());
  bed.sign_in();
  ASSERT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), kGranted);
  EXPECT_EQ(bed.call("mark_desktop_activity"), json::Value());
  // The page address is the program's own here, so the refusal comes from the window's name.
  EXPECT_EQ(bed.call("mark_desktop_activity", "{}", testing::foreign_window("other", "ledgrove://localhost/")),
            refused("FORBIDDEN"));
}

TEST(ActivityTasks, EngagedTimeCountsOnlyWhileTheWindowHasTheFocus) {
  struct Row {
    const char* name;
    bool focused;
    bool flush_pass;
    std::vector<std::string> events;  // kind and engaged time of what follows the session's start
  };
  // Five minutes are 300000 ms. After a flush has reported them, session_end carries 0, so the
  // time is not counted twice; without the flush, session_end carries all of it. Unfocused, the
  // flush sends nothing and the end reports 0.
  const Row rows[] = {
      {"focused, then the periodic flush and the exit", true, true,
       {R"("kind":"activity","sessionId")", R"("engagedMs":300000)", R"("kind":"session_end")", R"("engagedMs":0)"}},
      {"focused, then the exit", true, false, {R"("kind":"session_end")", R"("engagedMs":300000)"}},
      {"not focused", false, true, {R"("kind":"session_end")", R"("engagedMs":0)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AccountBed bed;
    bed.sign_in();
    ASSERT_EQ(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"), kGranted);
    bed.activity->tracker().note_window_focus(row.focused);
    ASSERT_EQ(bed.call("mark_desktop_activity"), json::Value());
    bed.activity_clock.sleep_for(std::chrono::minutes(5));
    if (row.flush_pass) bed.activity->flush_pass();
    bed.activity->end_on_exit();
    const auto bodies = activity_bodies(bed);
    // The events come in pairs, one pair for each body after session_start: the first row has 4
    // strings, hence 1 + 4 / 2 = 3 bodies.
    ASSERT_EQ(bodies.size(), 1 + row.events.size() / 2);
    EXPECT_NE(bodies[0].find(R"("kind":"session_start")"), std::string::npos) << bodies[0];
    // i steps over pairs and i / 2 numbers them: i = 2 is the second pair, checked in bodies[2].
    for (std::size_t i = 0; i + 1 < row.events.size(); i += 2) {
      const std::string& body = bodies[1 + i / 2];
      EXPECT_NE(body.find(row.events[i]), std::string::npos) << body;
      EXPECT_NE(body.find(row.events[i + 1]), std::string::npos) << body;
    }
  }
}

std::string form(std::string_view display_name) {
  // The name is put into the JSON unescaped, so it must hold no quote or backslash.
  return R"({"payload":{"displayName":")" + std::string(display_name) +
         R"(","hideSurname":false,"role":"Gerente financeira","company":"Loja Azul","hideCompany":true,)"
         R"("text":"A conciliacao ficou muito mais rapida.","rating":5,"consent":true}})";
}

TEST(TestimonialCommands, ValidationSessionAndTheServicesAnswers) {
  AccountBed bed;
  // Nobody is signed in yet, and still the name is what gets refused: the form is checked before
  // the session. The next call, with a valid name, reaches the session check.
  EXPECT_EQ(bed.call("submit_testimonial", form(" A ")), refused("TESTIMONIAL_INVALID_DISPLAY_NAME"));
  EXPECT_EQ(bed.call("submit_testimonial", form("Ana Souza")), refused("TESTIMONIAL_SESSION_REQUIRED"));
  bed.sign_in();
  EXPECT_EQ(bed.call("submit_testimonial", form("Ana Souza")), json::Value());
  const auto sent = bed.service.requests().back();
  EXPECT_EQ(*sent.find("path")->if_string(), "/api/desktop/testimonials");
  // The form carries no consentVersion; the command adds it to what it sends.
  EXPECT_NE(sent.find("body")->if_string()->find(R"("consentVersion":"2026-09-24")"), std::string::npos);

  // A bare 200 without a body is not taken as success: it gives the same code as a 503.
  struct Row {
    int status;
    std::string code;
  } rows[] = {{200, "TESTIMONIAL_UNAVAILABLE"}, {400, "TESTIMONIAL_INVALID"}, {401, "TESTIMONIAL_SESSION_EXPIRED"},
              {413, "TESTIMONIAL_TOO_LARGE"},   {429, "TESTIMONIAL_RATE_LIMITED"}, {503, "TESTIMONIAL_UNAVAILABLE"}};
  for (const Row& row : rows) {
    bed.service.script(R"({"/api/desktop/testimonials": [{"status": )" + std::to_string(row.status) + "}]}");
    EXPECT_EQ(bed.call("submit_testimonial", form("Ana Souza")), refused(row.code)) << row.status;
  }
  // A 401 does not end the session.
  EXPECT_TRUE(bed.state->session_if_valid().value());
}

TEST(TestimonialCommands, OneSubmissionAtATime) {
  AccountBed bed;
  bed.sign_in();
  // Taking the guard by hand stands for a submission in progress without needing a second thread.
  ASSERT_TRUE(bed.guard->try_take());  // a submission in flight
  const std::size_t before = bed.service.requests().size();
  EXPECT_EQ(bed.call("submit_testimonial", form("Ana Souza")), refused("TESTIMONIAL_IN_PROGRESS"));
  // The refused submission sent no request at all.
  EXPECT_EQ(bed.service.requests().size(), before);
  // With the guard given back the same form is accepted, so the refusal came from the guard and
  // not from the form.
  bed.guard->release();
  EXPECT_EQ(bed.call("submit_testimonial", form("Ana Souza")), json::Value());
}

}  // namespace
}  // namespace ledgrove::desktop::commands
