// The account commands through the dispatcher, against the fake control service: sign-in by
// browser approval, the session summary and its restore from the kept token, the account page
// hand-off and logout.

#include <gtest/gtest.h>

#include "ledgrove/contracts/json_write.hpp"
#include "support/account_fixture.hpp"

namespace ledgrove::desktop::commands {
namespace {

using testing::AccountBed;
namespace json = contracts::json;

// The summary as the page reads it: the members in their fixed order.
std::string summary_text(std::string_view root = "ABCD1234") {
  return R"({"userId":"user-1","root":")" + std::string(root) + R"(","role":"owner","expiresAt":)" +
         std::to_string(*parse_expiry_timestamp(testing::kExpiry)) + "}";
}

std::string text_of(const shell::CommandAnswer& answer) {
  return answer ? json::to_json(*answer) : "error " + answer.error();
}

TEST(AccountCommands, SignInAnswersOnlyOnceTheSessionIsStored) {
  AccountBed bed;
  account::testing::FakeBrowser browser(bed.service);
  bed.opener->browser = &browser;
  EXPECT_EQ(text_of(bed.call("begin_login", R"({"root":"ABCD1234"})")), R"({"state":"opened"})");
  browser.join();
  // The approval page went out through the shell's opener, on the service's origin.
  ASSERT_EQ(bed.opener->opened().size(), 1u);
  EXPECT_TRUE(bed.opener->opened()[0].starts_with(bed.service.origin_text() + "conta/dispositivos/autorizar?"));
  EXPECT_EQ(bed.reconciles, 1);
  EXPECT_TRUE(bed.secrets->files().session_secret);

  // A session in memory: answered as it is, activity bound, no second reconciliation.
  EXPECT_EQ(text_of(bed.call("get_session")), summary_text());
  EXPECT_EQ(bed.reconciles, 1);
  EXPECT_EQ(bed.service.count_requests("/api/control/v1/session"), 1u);  // the sign-in's own lookup only
}

TEST(AccountCommands, RootsOutsideTheRuleAreRefusedBeforeAnyRequest) {
  AccountBed bed;
  for (std::string root : {"abcd1234", "ABCD123", "ABCD12345", "ABCD-234", ""}) {
    EXPECT_EQ(bed.call("begin_login", R"({"root":")" + root + R"("})"), std::unexpected(std::string("ROOT_INVALID")))
        << root;
  }
  EXPECT_TRUE(bed.service.requests().empty());
  EXPECT_TRUE(bed.state->login_in_progress_flag());  // no attempt left holding the flag
}

TEST(AccountCommands, OnlyTheMainWindowOnTheProgramsPagesIsAnswered) {
  AccountBed bed;
  const shell::CallingWindow windows[] = {testing::foreign_window("other", "ledgrove://localhost/"),
                                          testing::foreign_window("main", "https://example.com/")};
  for (const auto& window : windows) {
    for (std::string_view name : {"get_session", "get_session_state", "open_fenwork_handoff", "logout"}) {
      EXPECT_EQ(bed.call(name, "{}", window), std::unexpected(std::string("FORBIDDEN"))) << name;
    }
    EXPECT_EQ(bed.call("begin_login", R"({"root":"ABCD1234"})", window), std::unexpected(std::string("FORBIDDEN")));
  }
  EXPECT_TRUE(bed.opener->opened().empty());
  EXPECT_TRUE(bed.service.requests().empty());
}

TEST(AccountCommands, AnotherSignInOrRestoreHoldingTheFlag) {
  AccountBed bed;
  auto held = bed.state->login_in_progress_flag();
  ASSERT_TRUE(held);
  bed.secrets->files().session_secret = std::string(43, 'Q');
  EXPECT_EQ(bed.call("begin_login", R"({"root":"ABCD1234"})"), std::unexpected(std::string("LOGIN_IN_PROGRESS")));
  // get_session never answers LOGIN_IN_PROGRESS: it answers what is in memory meanwhile.
  EXPECT_EQ(bed.call("get_session"), json::Value());
  EXPECT_TRUE(bed.service.requests().empty());
}

// A second program start: a fresh state over the same kept files.
struct Restart {
  explicit Restart(AccountBed& bed) {
    account::testing::FakeBrowser browser(bed.service);
    bed.opener->browser = &browser;
    EXPECT_TRUE(bed.call("begin_login", R"({"root":"ABCD1234"})"));
    browser.join();
    bed.opener->browser = nullptr;
    auto store = std::make_unique<ScriptedSecretStore>();
    store->files() = bed.secrets->files();
    bed.secrets = store.get();
    auto state = bed.make_state(std::move(store));
    fresh = std::make_shared<shell::ManagedStates>();
    fresh->manage(shell::state_names::kDesktopState, state);
    fresh->manage(shell::state_names::kActivityTracker, bed.activity);
    bed.state = state;
    bed.dispatcher = std::make_unique<shell::Dispatcher>(bed.registry, fresh, [](std::function<void()> task) {
      task();
      return true;
    });
    bed.reconciles = 0;
  }
  std::shared_ptr<shell::ManagedStates> fresh;
};

TEST(AccountCommands, TheKeptTokenIsRestoredThroughTheService) {
  AccountBed bed;
  Restart restart(bed);
  const std::size_t lookups = bed.service.count_requests("/api/control/v1/session");
  EXPECT_EQ(text_of(bed.call("get_session")), summary_text());
  EXPECT_EQ(bed.service.count_requests("/api/control/v1/session"), lookups + 1);
  EXPECT_EQ(bed.reconciles, 1);  // a restored session starts one
  auto record = bed.state->session_if_valid();
  ASSERT_TRUE(record && *record);
  // Now in memory: no second lookup.
  EXPECT_EQ(text_of(bed.call("get_session")), summary_text());
  EXPECT_EQ(bed.service.count_requests("/api/control/v1/session"), lookups + 1);
}

TEST(AccountCommands, KeptTokensThatCannotBeRestored) {
  struct Row {
    std::string name;
    std::optional<std::string> kept;
    std::size_t lookups;  // requests to the service
    bool kept_after;
  } rows[] = {
      {"nothing kept", std::nullopt, 0, false},
      {"42 characters", std::string(42, 'A'), 0, false},
      {"a character outside the alphabet", std::string(42, 'A') + "+", 0, false},
      {"rejected by the service", std::string(43, 'Z'), 1, false},
  };
  for (const Row& row : rows) {
    AccountBed bed;
    bed.secrets->files().session_secret = row.kept;
    EXPECT_EQ(bed.call("get_session"), json::Value()) << row.name;
    EXPECT_EQ(bed.service.count_requests("/api/control/v1/session"), row.lookups) << row.name;
    EXPECT_EQ(bed.secrets->files().session_secret.has_value(), row.kept_after) << row.name;
    EXPECT_EQ(bed.reconciles, 0) << row.name;
    EXPECT_TRUE(bed.state->login_in_progress_flag()) << row.name;
  }
}

TEST(AccountCommands, AnExpiredSessionIsClearedAndTheKeptTokenTried) {
  AccountBed bed;
  Restart restart(bed);
  ASSERT_TRUE(bed.call("get_session"));
  const std::size_t lookups = bed.service.count_requests("/api/control/v1/session");
  *bed.now = instant_from_millis(*parse_expiry_timestamp(testing::kExpiry) + 1);
  // The service still describes the session with the expiry that has now passed: not adopted.
  EXPECT_EQ(bed.call("get_session"), json::Value());
  EXPECT_EQ(bed.service.count_requests("/api/control/v1/session"), lookups + 1);
}

TEST(AccountCommands, StoredTokenFailuresAndTheLookupsOwnCodes) {
  {
    AccountBed bed;
    bed.secrets->fail(SecretOperation::ReadSessionSecret, StateCode::SessionRestoreFailed);
    EXPECT_EQ(bed.call("get_session"), std::unexpected(std::string("SESSION_RESTORE_FAILED")));
    EXPECT_TRUE(bed.state->login_in_progress_flag());
  }
  {
    AccountBed bed;
    bed.secrets->files().session_secret = std::string(43, 'A');
    bed.service.script(R"({"/api/control/v1/session": [{"status": 500}]})");
    EXPECT_EQ(bed.call("get_session"), std::unexpected(std::string("SESSION_LOOKUP_FAILED")));
    EXPECT_TRUE(bed.secrets->files().session_secret);  // a failed lookup keeps the token
  }
}

// The page asks it while it shows a session, to learn of a logout it did not ask for: memory alone
// answers, so a kept token is never looked up and nothing is bound.
TEST(AccountCommands, TheSessionStateIsWhatMemoryHolds) {
  const std::string held = R"({"signedIn":true})";
  const std::string none = R"({"signedIn":false})";
  AccountBed bed;
  bed.secrets->files().session_secret = std::string(43, 'A');
  EXPECT_EQ(text_of(bed.call("get_session_state")), none);  // a kept token alone is no session held
  EXPECT_EQ(bed.reconciles, 0);
  bed.secrets->files().session_secret.reset();
  bed.sign_in();
  EXPECT_EQ(text_of(bed.call("get_session_state")), held);
  EXPECT_EQ(bed.call("logout"), json::Value());
  EXPECT_EQ(text_of(bed.call("get_session_state")), none);
  bed.sign_in();
  EXPECT_EQ(text_of(bed.call("get_session_state")), held);
  *bed.now = instant_from_millis(*parse_expiry_timestamp(testing::kExpiry) + 1);
  EXPECT_EQ(text_of(bed.call("get_session_state")), none);  // past its expiry
  EXPECT_TRUE(bed.service.requests().empty());
}

TEST(AccountCommands, TheAccountPageOpensThroughTheOpener) {
  AccountBed bed;
  EXPECT_EQ(bed.call("open_fenwork_handoff"), json::Value());
  EXPECT_EQ(bed.opener->opened(), std::vector<std::string>{bed.service.origin_text() + "conta"});
  bed.opener->refuse = true;
  EXPECT_EQ(bed.call("open_fenwork_handoff"), std::unexpected(std::string("HANDOFF_UNAVAILABLE")));
}

TEST(AccountCommands, AnOriginOutsideTheRule) {
  // Registered again with a plain-http origin: the handoff hides the origin's own code, the
  // session restore answers it.
  AccountBed bed;
  auto registry = std::make_shared<shell::CommandRegistry>();
  AccountCommandDeps deps;
  deps.opener = bed.opener;
  deps.config.origin_text = "http://127.0.0.1:9/";
  register_account_commands(*registry, std::move(deps));
  bed.registry = registry;
  bed.dispatcher = std::make_unique<shell::Dispatcher>(registry, bed.states, [](std::function<void()> task) {
    task();
    return true;
  });
  EXPECT_EQ(bed.call("open_fenwork_handoff"), std::unexpected(std::string("HANDOFF_UNAVAILABLE")));
  EXPECT_EQ(bed.call("get_session"), std::unexpected(std::string("ACCOUNT_ORIGIN_INVALID")));
  EXPECT_EQ(bed.call("begin_login", R"({"root":"ABCD1234"})"), std::unexpected(std::string("ACCOUNT_ORIGIN_INVALID")));
  EXPECT_TRUE(bed.opener->opened().empty());
}

// A backup taken away with a session (a script's, which no sign-out waits for) leaves why it went
// for the page of that session; a sign-in after it starts without it, so that the new session's
// page never reads it as the end of its own session.
TEST(AccountCommands, ASignInStartsWithoutWhyABackupWentWithTheSessionBefore) {
  AccountBed bed;
  account::testing::FakeBrowser browser(bed.service);
  bed.opener->browser = &browser;
  const auto ticket = bed.keeping->begin(KeyShown::Nowhere).value();
  ASSERT_TRUE(bed.keeping->writing(ticket, bed.folder.path() / "b.db", bed.folder.path() / ".b.db.1.partial"));
  ASSERT_TRUE(bed.keeping->placed(ticket));
  EXPECT_EQ(bed.call("logout"), json::Value());
  EXPECT_FALSE(bed.keeping->unkept());
  EXPECT_TRUE(bed.call("begin_login", R"({"root":"ABCD1234"})"));
  browser.join();
  EXPECT_FALSE(bed.keeping->take_lost()) << "the new session reads why a backup went with the one before";
}

TEST(AccountCommands, LogoutSignsOutAndSendsTheLastActivityWithTheOldToken) {
  AccountBed bed;
  bed.sign_in();
  ASSERT_TRUE(bed.call("set_desktop_activity_consent", R"({"choice":"granted"})"));
  EXPECT_EQ(bed.activity_posts(), 1u);  // session_start

  EXPECT_EQ(bed.call("logout"), json::Value());
  EXPECT_EQ(bed.call("get_session"), json::Value());
  EXPECT_FALSE(bed.secrets->files().session_secret);
  const auto requests = bed.service.requests();
  ASSERT_EQ(bed.activity_posts(), 2u);
  const auto& last = requests.back();
  EXPECT_EQ(*last.find("path")->if_string(), "/api/desktop/activity");
  EXPECT_NE(last.find("body")->if_string()->find("session_end"), std::string::npos);
  // Signed out already: logging out again is fine.
  EXPECT_EQ(bed.call("logout"), json::Value());
}

}  // namespace
}  // namespace ledgrove::desktop::commands
