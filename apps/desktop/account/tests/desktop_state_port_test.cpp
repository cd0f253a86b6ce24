// The account code over the real desktop state: a whole sign-in against the fake service ends
// with the session adopted and its token in the secret store, and the session reads, the 401
// clearing, the login flag and the logout all reach the same state.

#include <gtest/gtest.h>

#include "ledgrove/account/desktop_state_port.hpp"
#include "ledgrove/account/device_login.hpp"
#include "ledgrove/account/run_events.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop::account {
namespace {

using testing::FakeBrowser;

constexpr std::string_view kRoot = "ABCD1234";

// Owns a desktop state over a scripted secret store. The state takes the store over, and secrets
// stays behind as a plain pointer for looking into it, valid only as long as the state lives.
struct StateFixture {
  StateFixture() {
    auto store = std::make_unique<ScriptedSecretStore>();
    // Taken before the move below, after which store is null.
    secrets = store.get();
    state = std::make_shared<DesktopState>(DesktopStateOptions{std::move(store), {}});
  }
  ScriptedSecretStore* secrets = nullptr;
  std::shared_ptr<DesktopState> state;
};

class StatePortTest : public ::testing::Test {
 protected:
  // The sign-in works on the caller's own sessions and browser, so both must outlive the
  // environment built here.
  LoginEnvironment environment(DesktopStateAccount& sessions, FakeBrowser& browser) {
    return LoginEnvironment{sessions, browser, nullptr, folder.path(), service.config(), {}, nullptr};
  }
  // Service, folder and state are made anew for each test, so no session, key or recorded request
  // carries over.
  testing::FakeService service;
  testing::TempFolder folder;
  StateFixture f;
};

TEST_F(StatePortTest, SignInAdoptsTheSessionAndKeepsItsTokenInTheSecretStore) {
  DesktopStateAccount sessions(f.state);
  FakeBrowser browser(service);
  LoginEnvironment env = environment(sessions, browser);
  auto login = run_device_login(kRoot, env);
  // Joined before the first ASSERT, since a failing ASSERT returns from the test at once.
  browser.join();
  ASSERT_TRUE(login) << to_text(login.error());

  auto record = f.state->session_if_valid();
  // Two layers: the outer value says the read worked, the inner one that there is a session. Both
  // must hold before the record is used.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->user_id, "user-1");
  EXPECT_EQ((*record)->root, kRoot);
  // The state keeps the expiry as an instant, while the account read further down has to give back
  // the service's text, milliseconds included.
  EXPECT_EQ((*record)->expires_at, instant_from_millis(*parse_expiry_timestamp("2099-01-01T00:00:00.000Z")));
  ASSERT_TRUE(f.secrets->files().session_secret);
  EXPECT_TRUE(check_token_shape(*f.secrets->files().session_secret));

  // The account reads see the same session, with the expiry in the service's own form.
  auto current = sessions.current_session();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->token, *f.secrets->files().session_secret);
  EXPECT_EQ(current->expires_at, "2099-01-01T00:00:00.000Z");
  auto identity = f.state->local_read_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->root, kRoot);

  // The flag was given back: the next attempt may begin.
  EXPECT_TRUE(f.state->login_in_progress_flag());
}

TEST_F(StatePortTest, ASignInWhileTheStateHoldsTheFlagIsRefused) {
  auto held = f.state->login_in_progress_flag();  // a session restore, say
  ASSERT_TRUE(held);
  DesktopStateAccount sessions(f.state);
  FakeBrowser browser(service);
  LoginEnvironment env = environment(sessions, browser);
  EXPECT_EQ(run_device_login(kRoot, env).error(), AccountCode::LoginInProgress);
  // The flag is checked before the first network call, so the refused attempt leaves no approval
  // behind at the service.
  EXPECT_EQ(service.count_requests("/api/control/v1/device-approvals"), 0u);
}

TEST_F(StatePortTest, AdoptionAfterALogoutInBetweenIsStaleAndTheFlagIsFreed) {
  DesktopStateAccount sessions(f.state);
  // The attempt is bound to the epoch at this moment; store_session later compares it with the
  // state's current one.
  auto attempt = sessions.login_in_progress_flag();
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(f.state->clear_session_state());  // the epoch moves on
  // Everything in this session is well formed, so only the moved epoch can be the reason for the
  // refusal.
  ValidatedSession session{"user-1", std::string(kRoot), wire::AccountRole::Owner,
                           "123e4567-e89b-12d3-a456-426614174000", 1, "2099-01-01T00:00:00.000Z",
                           *parse_expiry_timestamp("2099-01-01T00:00:00.000Z")};
  std::string token(43, 'T');
  EXPECT_EQ(sessions.store_session(*attempt, session, std::move(token)).error(), AccountCode::SessionLoginStale);
  EXPECT_FALSE(f.secrets->files().session_secret);
  // A refused store_session does not end the attempt; the caller still has to release it before
  // another can begin.
  sessions.release_login_attempt(*attempt);
  EXPECT_TRUE(f.state->login_in_progress_flag());
}

TEST_F(StatePortTest, ARejectedTokenClearsOnlyTheSessionItBelongsTo) {
  DesktopStateAccount sessions(f.state);
  FakeBrowser browser(service);
  LoginEnvironment env = environment(sessions, browser);
  ASSERT_TRUE(run_device_login(kRoot, env));
  browser.join();
  auto current = sessions.current_session();
  ASSERT_TRUE(current);

  // First the token alone differs, then the generation alone. Either difference keeps the session,
  // so a late 401 for an older session cannot sign the user out of a newer one.
  SessionWithToken other = *current;
  other.token = std::string(43, 'x');
  sessions.clear_session_if_current(other);
  EXPECT_TRUE(sessions.current_session());
  other = *current;
  other.generation += 1;
  sessions.clear_session_if_current(other);
  EXPECT_TRUE(sessions.current_session());

  sessions.clear_session_if_current(*current);
  EXPECT_EQ(sessions.current_session().error(), AccountCode::SessionRequired);
}

TEST_F(StatePortTest, ActivityReadsAndLogout) {
  DesktopStateAccount sessions(f.state);
  EXPECT_EQ(sessions.session_snapshot().error(), AccountCode::SessionRequired);
  FakeBrowser browser(service);
  LoginEnvironment env = environment(sessions, browser);
  ASSERT_TRUE(run_device_login(kRoot, env));
  browser.join();

  auto snapshot = sessions.session_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->user_id, "user-1");
  // Root and epoch must both match: the next two lines change one at a time, and each change alone
  // is enough for a refusal.
  EXPECT_TRUE(sessions.activity_session(kRoot, snapshot->epoch));
  EXPECT_FALSE(sessions.activity_session("ZZZZ9999", snapshot->epoch));
  EXPECT_FALSE(sessions.activity_session(kRoot, snapshot->epoch + 1));

  ASSERT_TRUE(sessions.clear_session_state());
  EXPECT_FALSE(f.secrets->files().session_secret);
  EXPECT_EQ(sessions.current_session().error(), AccountCode::SessionRequired);
  // The old epoch stays refused after the logout, even with the right root, so work begun under
  // the ended session cannot go on.
  EXPECT_FALSE(sessions.activity_session(kRoot, snapshot->epoch));
}

TEST(StateCodes, PassedOnUnderTheirOwnTextOrTheFallback) {
  struct Row {
    StateCode state;
    AccountCode account;
  } rows[] = {
      {StateCode::SessionRequired, AccountCode::SessionRequired},
      {StateCode::SessionUnavailable, AccountCode::SessionUnavailable},
      {StateCode::SessionLoginStale, AccountCode::SessionLoginStale},
      {StateCode::LoginInProgress, AccountCode::LoginInProgress},
      {StateCode::LoginUnavailable, AccountCode::LoginUnavailable},
      {StateCode::SessionPersistFailed, AccountCode::SessionPersistFailed},
      {StateCode::SessionPersistUnavailable, AccountCode::SessionPersistUnavailable},
      {StateCode::SessionRestoreFailed, AccountCode::SessionRestoreFailed},
      {StateCode::LocalReadIdentityPersistFailed, AccountCode::LocalReadIdentityPersistFailed},
      {StateCode::RootInvalid, AccountCode::RootInvalid},
      {StateCode::InputStoreFull, AccountCode::ControlClientInvalid},  // never a sign-in's: the fallback
  };
  // The fallback passed here is expected by the last row only, so a row that wrongly fell back
  // would show up as a mismatch.
  for (const Row& row : rows) {
    EXPECT_EQ(account_code(row.state, AccountCode::ControlClientInvalid), row.account) << to_text(row.state);
  }
}

TEST_F(StatePortTest, AFailedTokenWriteLeavesNoSession) {
  // Makes the secret store refuse the token write, which comes at the very end of the sign-in,
  // after the service has already handed out the token.
  f.secrets->fail(SecretOperation::WriteSessionSecret, StateCode::SessionPersistFailed);
  DesktopStateAccount sessions(f.state);
  FakeBrowser browser(service);
  LoginEnvironment env = environment(sessions, browser);
  EXPECT_EQ(run_device_login(kRoot, env).error(), AccountCode::SessionPersistFailed);
  browser.join();
  // The session must not stay in memory when its token could not be stored, and the flag below
  // must be free for another try.
  EXPECT_EQ(sessions.current_session().error(), AccountCode::SessionRequired);
  EXPECT_TRUE(f.state->login_in_progress_flag());
}

}  // namespace
}  // namespace ledgrove::desktop::account
