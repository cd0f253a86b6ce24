/*
 * Drives a whole DesktopState through sign-in, expiry, logout and change of user, against a secret
 * store that records its calls and can be told to fail or throw, and a clock the test moves by
 * hand. A sign-in takes an attempt, writes the files and only then changes memory; a logout clears
 * memory first. An epoch ties attempts and activities to the time before or after a logout. What a
 * user has gathered is emptied before another user or root is adopted. The last tests break single
 * locked parts and check which calls still answer, and with which code.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/state_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

using fixtures::kNow;
using fixtures::kTokenA;
using fixtures::kTokenB;
using fixtures::session_of;
using fixtures::sign_in;
using fixtures::TestState;

// The two session reads differ when nobody is signed in: current_session fails with
// SessionRequired, while session_if_valid succeeds with an empty value. Callers of the second must
// therefore test twice, once for failure and once for absence.
TEST(Sessions, AFreshStateIsSignedOut) {
  TestState t;
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired);
  EXPECT_EQ(t.state->session_if_valid().value(), std::nullopt);
  EXPECT_EQ(t.state->input_count().value(), 0U);
  EXPECT_EQ(t.state->local_read_identity().error(), StateCode::LocalReadIdentityRequired);
}

TEST(Sessions, SignInStoresFilesThenAdopts) {
  TestState t;
  const auto record = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, record, kTokenA));
  EXPECT_EQ(t.secrets->files().session_secret, kTokenA);
  ASSERT_TRUE(t.secrets->files().stable);
  EXPECT_EQ(t.secrets->files().stable->user_id, "user-a");
  // The whole list is compared, so an extra, missing or reordered call fails the test. The secret
  // is written between saving the identity and finishing its rotation, which leaves a step to go
  // back to if the write fails.
  EXPECT_EQ(t.secrets->calls(), (std::vector{SecretOperation::SaveLocalReadIdentity, SecretOperation::WriteSessionSecret,
                                             SecretOperation::FinishIdentityRotation}));
  auto current = t.state->current_session();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->token.text(), kTokenA);
  EXPECT_EQ(current->root, "ABCD1234");
  EXPECT_EQ(t.state->session_if_valid().value(), record);
  EXPECT_EQ(t.state->session_for_root("ABCD1234").value(), 1U);
  EXPECT_EQ(t.state->session_for_root("ZZZZ9999").error(), StateCode::LocalReadRootMismatch);
  // The identity comes from memory: no read of the file.
  t.secrets->clear_calls();
  EXPECT_EQ(t.state->local_read_identity()->user_id, "user-a");
  EXPECT_TRUE(t.secrets->calls().empty());
  EXPECT_EQ(t.state->review_identity()->user_id, "user-a");
}

// Nothing happens between moving the clock and reading, so the read itself must compare the expiry
// with the clock. The end is exclusive: a session that expires at kNow plus one hour is already
// invalid at that very instant.
TEST(Sessions, ExpiryIsNoticedAtTheNextRead) {
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  *t.clock = kNow + std::chrono::hours(1);  // exactly at expiresAt: no longer valid
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired);
  EXPECT_EQ(t.state->session_if_valid().value(), std::nullopt);
}

TEST(Sessions, TheTokenShapeIsJudgedOnlyByTokenReads) {
  // Two tokens of the wrong length and one of the right length with a forbidden last character.
  for (const std::string& bad : {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "+"}) {
    TestState t;
    ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
    // The token is put in behind the state's back, because store_session would refuse it, as the
    // end of this loop shows.
    DesktopStateTestAccess::set_token(*t.state, bad);
    // This read has to come before current_session, which clears the session when it meets a
    // malformed token.
    EXPECT_TRUE(t.state->session_if_valid().value()) << bad;  // no shape test here
    EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired) << bad;
    EXPECT_EQ(t.state->session_if_valid().value(), std::nullopt) << bad;  // cleared by the read
    // store_session needs an attempt that is still current; with a stale one the answer would be
    // SessionLoginStale and say nothing about the token.
    auto attempt = t.state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(t.state->store_session(*attempt, session_of("user-a"), BearerToken(bad)).error(),
              StateCode::SessionPersistInvalid);
  }
}

// The two halves are treated differently. A session without a token is dropped at the next read,
// and putting the token back does not revive it. A token without a session is refused but left in
// place.
TEST(Sessions, ASessionWithoutTokenOrATokenWithoutSession) {
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  DesktopStateTestAccess::set_token(*t.state, std::nullopt);
  EXPECT_EQ(t.state->session_if_valid().value(), std::nullopt);  // the session is cleared
  DesktopStateTestAccess::set_token(*t.state, kTokenA);
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired);
  EXPECT_TRUE(DesktopStateTestAccess::has_token(*t.state));  // a token alone stays
}

// A mismatch is no error: the call succeeds and leaves the session alone. A caller still holding
// an earlier session therefore cannot sign out the one that replaced it.
TEST(Sessions, ClearIfCurrentNeedsTheSameSessionAndToken) {
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  auto current = t.state->current_session();
  ASSERT_TRUE(current);
  // One millisecond of difference in the expiry is enough to make it another session, even with
  // the same token, root and generation.
  SessionWithToken other_expiry{current->token.copy(), current->root, current->installation_id,
                                current->expires_at + std::chrono::milliseconds(1), current->generation};
  ASSERT_TRUE(t.state->clear_session_if_current(other_expiry));
  EXPECT_TRUE(t.state->current_session());
  // The current token with one more character, so a comparison that stops at the end of the
  // shorter text would wrongly match.
  SessionWithToken longer{BearerToken(kTokenA + "A"), current->root, current->installation_id, current->expires_at,
                          current->generation};
  ASSERT_TRUE(t.state->clear_session_if_current(longer));
  EXPECT_TRUE(t.state->current_session());
  ASSERT_TRUE(t.state->clear_session_if_current(*current));
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired);
}

TEST(SignInAttempts, OneAtATimeAndStaleAfterALogout) {
  TestState t;
  auto first = t.state->login_in_progress_flag();
  ASSERT_TRUE(first);
  EXPECT_EQ(t.state->login_in_progress_flag().error(), StateCode::LoginInProgress);
  // Releasing the attempt is what lets the next one start; until then a second request answers
  // LoginInProgress.
  first->release();
  auto second = t.state->login_in_progress_flag();
  ASSERT_TRUE(second);
  // A logout while the sign-in waits on the network: its session is refused and nothing written.
  ASSERT_TRUE(t.state->clear_session_state());
  // Drops the calls made by the logout, so that the empty list below speaks for store_session
  // alone.
  t.secrets->clear_calls();
  EXPECT_EQ(t.state->store_session(*second, session_of("user-a"), BearerToken(kTokenA)).error(),
            StateCode::SessionLoginStale);
  EXPECT_TRUE(t.secrets->calls().empty());
  // Forgetting is bound to the epoch as well. Otherwise an attempt from before the logout could
  // delete the secret that a later sign-in has stored.
  EXPECT_EQ(t.state->forget_stored_session(second->epoch()).error(), StateCode::SessionLoginStale);

  TestState other;
  // An attempt belongs to the state that handed it out; another state refuses it with the same
  // code as a stale one.
  auto foreign = other.state->login_in_progress_flag();
  ASSERT_TRUE(foreign);
  EXPECT_EQ(t.state->store_session(*foreign, session_of("user-a"), BearerToken(kTokenA)).error(),
            StateCode::SessionLoginStale);
}

TEST(SignInAttempts, ActivityEpochSurvivesNoLogout) {
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  // The epoch taken here stands for this stretch of being signed in. An activity hands it back
  // together with its root, and a wrong root and an outdated epoch get different codes.
  const auto epoch = t.state->session_for_activity()->epoch;
  EXPECT_TRUE(t.state->activity_session("ABCD1234", epoch));
  EXPECT_EQ(t.state->activity_session("ZZZZ9999", epoch).error(), StateCode::LocalReadRootMismatch);
  ASSERT_TRUE(t.state->clear_session_state());
  // Record and token are the same as before the logout, so only the epoch can tell the old
  // activity from the new session.
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));  // the same user again
  EXPECT_EQ(t.state->activity_session("ABCD1234", epoch).error(), StateCode::SessionRequired);
}

// A lookup has three kinds of answer: a record when the reply passes the checks, an empty value
// when the token is rejected, and a code for other failures. Each block uses its own state and
// puts the stored secret there directly.
TEST(SessionLookup, AnswersRecordNoneOrCode) {
  const auto reply = wire::SessionResponse{"user-a", "ABCD1234", wire::AccountRole::Owner,
                                           "123e4567-e89b-12d3-a456-426614174000", 2, "2027-01-01T02:00:00.000Z"};
  {
    TestState t;
    t.secrets->files().session_secret = kTokenA;
    auto attempt = t.state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    auto answer = t.state->apply_session_lookup(std::move(*attempt), BearerToken(kTokenA), reply);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->generation, 2U);
    // The attempt was moved into the call, so the caller has nothing left to release. If the call
    // kept it, this request would answer LoginInProgress.
    EXPECT_TRUE(t.state->login_in_progress_flag());  // the attempt was released
  }
  {
    TestState t;
    t.secrets->files().session_secret = kTokenA;
    auto attempt = t.state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    // A rejection settles the question: the token is of no more use, so the stored secret is
    // deleted and the answer is a success without a session.
    auto answer = t.state->apply_session_lookup(std::move(*attempt), BearerToken(kTokenA),
                                                std::unexpected(std::string("SESSION_LOOKUP_REJECTED")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(t.secrets->files().session_secret, std::nullopt);
  }
  {
    TestState t;
    t.secrets->files().session_secret = kTokenA;
    auto attempt = t.state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    // An unavailable server says nothing about the token, so the code is passed on and the secret
    // stays for a later lookup.
    auto answer = t.state->apply_session_lookup(std::move(*attempt), BearerToken(kTokenA),
                                                std::unexpected(std::string("SESSION_LOOKUP_UNAVAILABLE")));
    EXPECT_EQ(answer.error(), "SESSION_LOOKUP_UNAVAILABLE");
    EXPECT_EQ(t.secrets->files().session_secret, kTokenA);
  }
  {
    TestState t;  // a reply the checks refuse forgets the stored session, unless the epoch moved
    t.secrets->files().session_secret = kTokenA;
    auto bad = reply;
    bad.generation = 0;
    auto attempt = t.state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    // The logout comes after the attempt was taken and before its reply is applied, so the
    // attempt's epoch is out of date by then.
    ASSERT_TRUE(t.state->clear_session_state());
    // The logout deleted the secret, so it is written again to stand for one stored later. The
    // refused reply must not remove it.
    t.secrets->files().session_secret = kTokenA;
    auto answer = t.state->apply_session_lookup(std::move(*attempt), BearerToken(kTokenA), bad);
    EXPECT_EQ(answer.error(), "SESSION_LOGIN_STALE");
    EXPECT_EQ(t.secrets->files().session_secret, kTokenA);
  }
}

// --- persistence failure matrix -------------------------------------------------------------------

struct PersistCase {
  const char* name;
  SecretOperation failing;
  // What the store is told to answer. In every row it equals the expected answer, so sign-in
  // passes the store's code on unchanged.
  StateCode code;
  bool staged_before;  // a staged record was already on disk
  StateCode answer;
  bool identity_readable_after;  // the earlier identity can be read again
};

// Whether the earlier identity can still be read depends on the step that fails. A failed save
// leaves the old record standing, and a failed secret write goes back to it. If a staged record
// was there already, or if finishing fails, the file holds an unfinished change and the read
// answers LocalReadIdentityRequired.
TEST(Persistence, EachFileStepFailingInTurn) {
  const PersistCase cases[] = {
      {"identity save", SecretOperation::SaveLocalReadIdentity, StateCode::LocalReadIdentityPersistFailed, false,
       StateCode::LocalReadIdentityPersistFailed, true},
      {"identity half unavailable", SecretOperation::SaveLocalReadIdentity, StateCode::LocalReadIdentityUnavailable,
       false, StateCode::LocalReadIdentityUnavailable, true},
      {"secret write", SecretOperation::WriteSessionSecret, StateCode::SessionPersistFailed, false,
       StateCode::SessionPersistFailed, true},
      {"session half unavailable", SecretOperation::WriteSessionSecret, StateCode::SessionPersistUnavailable, false,
       StateCode::SessionPersistUnavailable, true},
      {"secret write over a staged record", SecretOperation::WriteSessionSecret, StateCode::SessionPersistFailed,
       true, StateCode::SessionPersistFailed, false},
      {"finish", SecretOperation::FinishIdentityRotation, StateCode::LocalReadIdentityPersistFailed, false,
       StateCode::LocalReadIdentityPersistFailed, false},
  };
  for (const auto& c : cases) {
    TestState t;
    ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA)) << c.name;
    if (c.staged_before) {
      // An unfinished change left on disk by an earlier run.
      t.secrets->files().staged = true;
      t.secrets->files().previous = t.secrets->files().stable;
      t.secrets->files().stable.reset();
    }
    // The cache is dropped by the attempt, so the identity is read from the file afterwards.
    t.secrets->fail(c.failing, c.code);
    // The second sign-in differs in generation (2 against 1) and in token, so the checks below can
    // tell old values from new ones.
    EXPECT_EQ(sign_in(*t.state, session_of("user-a", "ABCD1234", 2), kTokenB).error(), c.answer) << c.name;
    // The store must work again before the identity is read, or the injected failure could hide
    // what the files hold.
    t.secrets->heal();
    // Memory is unchanged: the old session and token.
    auto current = t.state->current_session();
    ASSERT_TRUE(current) << c.name;
    EXPECT_EQ(current->token.text(), kTokenA) << c.name;
    EXPECT_EQ(current->generation, 1U) << c.name;
    auto identity = t.state->local_read_identity();
    if (c.identity_readable_after) {
      ASSERT_TRUE(identity) << c.name;
      EXPECT_EQ(identity->generation, 1U) << c.name;
    } else {
      EXPECT_EQ(identity.error(), StateCode::LocalReadIdentityRequired) << c.name;
    }
  }
}

struct LogoutCase {
  const char* name;
  SecretOperation failing;
  // Used twice: as the code the store is told to fail with and as the code the logout must return.
  StateCode answer;
};

// A logout that fails on disk still signs the user out in memory. The identity is blocked too,
// because a file that could not be removed would otherwise keep giving access to the local data of
// the user who has left.
TEST(Logout, ClearsMemoryFirstAndFilesLast) {
  const LogoutCase cases[] = {
      {"stage removal", SecretOperation::SaveLocalReadIdentity, StateCode::LocalReadIdentityPersistFailed},
      {"delete secret", SecretOperation::DeleteSessionSecret, StateCode::SessionRestoreFailed},
      {"finish", SecretOperation::FinishIdentityRotation, StateCode::LocalReadIdentityPersistFailed},
  };
  for (const auto& c : cases) {
    TestState t;
    ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
    t.secrets->fail(c.failing, c.answer);
    EXPECT_EQ(t.state->clear_session_state().error(), c.answer) << c.name;
    t.secrets->heal();
    EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired) << c.name;
    // Blocked: no read of the file even though it may still be there.
    t.secrets->clear_calls();
    EXPECT_EQ(t.state->local_read_identity().error(), StateCode::LocalReadIdentityRequired) << c.name;
    EXPECT_TRUE(t.secrets->calls().empty()) << c.name;
  }
  // The run without a failure: secret, stable record and staged mark are all gone afterwards.
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  ASSERT_TRUE(t.state->clear_session_state());
  EXPECT_EQ(t.secrets->files().session_secret, std::nullopt);
  EXPECT_FALSE(t.secrets->files().stable);
  EXPECT_FALSE(t.secrets->files().staged);
}

// --- user-bound reset ------------------------------------------------------------------------------

struct Holdings {
  std::string input;
  // Shared with the server that is handed to the state, so the test can still see that it was
  // stopped when the state has given it up.
  std::shared_ptr<std::atomic<bool>> server_stopped;
  IssuedApiToken token;
};

// Fills what belongs to one user: inputs, a cached preflight source, a run's inputs, a backup
// slot, an export destination, an API token and a running server. The record must be the session
// now signed in, or enabling the local API is refused. It uses EXPECT because a fatal assertion
// needs a function that returns nothing.
Holdings hold_things(TestState& t, const DesktopSession& record) {
  Holdings h;
  auto registered = t.state->register_inputs(std::vector<std::filesystem::path>{"/d/a.csv", "/d/b.bak"});
  EXPECT_TRUE(registered);
  h.input = (*registered)[0].handle;
  EXPECT_TRUE(t.state->cache_preflight_source(h.input, CachedSource{"csv", "a.csv", {}, ""}));
  t.state->bind_run_inputs("run-1", {h.input});
  EXPECT_TRUE(t.state->register_backup_path(BackupSlot::BackupSource, (*registered)[1].handle));
  {
    // The block ends the lock on the map before the calls below use the state again.
    auto map = t.state->export_destinations()->lock();
    EXPECT_TRUE(map);
    (*map)->emplace("dest-1", platform::File{});
  }
  auto issued = issue_api_token(*t.state->api_tokens(), record.root, std::vector{LocalApiScope::RunsWrite});
  EXPECT_TRUE(issued);
  h.token = std::move(*issued);
  EXPECT_TRUE(t.state->enable_local_api_state(fixtures::server_on(4711, h.server_stopped), h.token.token_id, record,
                                              h.token.scopes));
  return h;
}

// hook_calls is passed by value, so this must be called after the step that is expected to run the
// hook. An input count of 0 also covers the second file, which was registered for the backup slot.
void expect_emptied(TestState& t, const Holdings& h, int hook_calls, int expected_hook_calls) {
  EXPECT_TRUE(h.server_stopped->load());
  EXPECT_FALSE(find_api_token(*t.state->api_tokens(), h.token.token.text()));
  EXPECT_EQ(t.state->resolve_input_handle(h.input).error(), StateCode::InputHandleUnknown);
  EXPECT_EQ(t.state->input_count().value(), 0U);
  EXPECT_EQ(t.state->cached_preflight_source(h.input).value(), std::nullopt);
  EXPECT_EQ((*t.state->export_destinations()->lock())->size(), 0U);
  EXPECT_EQ(hook_calls, expected_hook_calls);
}

// The emptying takes two steps. The read that notices the expiry stops the server and removes its
// token, and after B's sign-in the inputs, cache and destinations are gone too. The hook must run
// once over both steps, not once for each.
TEST(UserBoundReset, AnotherUserAfterAnExpiryInheritsNothing) {
  TestState t;
  int hook_calls = 0;
  t.state->set_prepare_cache_hook([&] { ++hook_calls; });
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  const Holdings held = hold_things(t, a);
  *t.clock = kNow + std::chrono::hours(2);  // A's session expires and is cleared by a read
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionRequired);
  // The local API ends with the session that enabled it, and its token with it.
  EXPECT_TRUE(held.server_stopped->load());
  EXPECT_FALSE(find_api_token(*t.state->api_tokens(), held.token.token.text()));

  auto b = session_of("user-b");
  // The clock already stands at kNow plus two hours, so B needs a later expiry than the one hour
  // used for A.
  b.expires_at = kNow + std::chrono::hours(3);
  ASSERT_TRUE(sign_in(*t.state, b, kTokenB));
  expect_emptied(t, held, hook_calls, 1);
  EXPECT_FALSE(t.state->local_api_status()->enabled);
}

// The user stays the same and only the root differs, which is enough to empty everything. No hook
// is installed, hence the two zeros.
TEST(UserBoundReset, AnotherRootAfterARejectedTokenInheritsNothing) {
  TestState t;
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  const Holdings held = hold_things(t, a);
  ASSERT_TRUE(t.state->clear_session_if_current(*t.state->current_session()));  // a 401
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a", "ZZZZ9999"), kTokenB));
  expect_emptied(t, held, 0, 0);
}

TEST(UserBoundReset, TheSameUserAndRootKeepEverything) {
  TestState t;
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  const Holdings held = hold_things(t, a);
  // A renewed session with generation 2 and another token. User and root decide whether things are
  // kept, so neither of these changes counts.
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a", "ABCD1234", 2), kTokenB));
  EXPECT_FALSE(held.server_stopped->load());
  EXPECT_TRUE(t.state->resolve_input_handle(held.input));
  EXPECT_TRUE(find_api_token(*t.state->api_tokens(), held.token.token.text()));
  // The slot was enabled for generation 1's record; the status follows the root.
  EXPECT_TRUE(t.state->local_api_status()->enabled);
}

TEST(UserBoundReset, LogoutEmptiesEverything) {
  TestState t;
  int hook_calls = 0;
  t.state->set_prepare_cache_hook([&] { ++hook_calls; });
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  const Holdings held = hold_things(t, a);
  // A logout compares nothing: it empties everything at once, without waiting to see who signs in
  // next.
  ASSERT_TRUE(t.state->clear_session_state());
  expect_emptied(t, held, hook_calls, 1);
}

struct ResetFailureCase {
  const char* name;
  Part poisoned;
  StateCode answer;
};

// The reset runs before the new user is adopted. If one part cannot be emptied, B's sign-in fails
// and A stays signed in, so B never gets to see what A left in that part. The local API slot and
// the export destinations answer with codes of their own, the other four parts with
// SessionUnavailable.
TEST(UserBoundReset, APoisonedPartEndsTheResetWithItsCode) {
  const ResetFailureCase cases[] = {
      {"local API slot", Part::LocalApi, StateCode::LocalApiUnavailable},
      {"export destinations", Part::ExportDestinations, StateCode::ExportDestinationUnavailable},
      {"inputs", Part::Inputs, StateCode::SessionUnavailable},
      {"restore slot", Part::RestoreDestination, StateCode::SessionUnavailable},
      {"preflight cache", Part::PreflightCache, StateCode::SessionUnavailable},
      {"run inputs", Part::RunInputs, StateCode::SessionUnavailable},
  };
  for (const auto& c : cases) {
    TestState t;
    int hook_calls = 0;
    t.state->set_prepare_cache_hook([&] { ++hook_calls; });
    ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
    DesktopStateTestAccess::poison(*t.state, c.poisoned);
    EXPECT_EQ(sign_in(*t.state, session_of("user-b"), kTokenB).error(), c.answer) << c.name;
    EXPECT_EQ(hook_calls, 0) << c.name;  // the hook is the last step
    // B was not adopted.
    auto current = t.state->session_if_valid();
    ASSERT_TRUE(current) << c.name;
    ASSERT_TRUE(*current) << c.name;
    EXPECT_EQ((*current)->user_id, "user-a") << c.name;
  }
}

// --- poisoning ------------------------------------------------------------------------------------

TEST(Poisoning, AThrowingHookPoisonsTheGateAndNothingCrashes) {
  // The hook runs while the gate is held, so its exception reaches the caller and leaves the gate
  // poisoned. From then on, calls that need the gate return a code instead of throwing, and the
  // code fits the call: LoginUnavailable for an attempt, LocalApiUnavailable for the local API.
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  auto registered = t.state->register_inputs(std::vector<std::filesystem::path>{"/d/a.csv"});
  ASSERT_TRUE(registered);
  t.state->set_prepare_cache_hook([] { throw std::runtime_error("coordinator failed"); });
  EXPECT_THROW((void)t.state->clear_session_state(), std::runtime_error);

  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionUnavailable);
  EXPECT_EQ(t.state->session_if_valid().error(), StateCode::SessionUnavailable);
  EXPECT_EQ(t.state->login_in_progress_flag().error(), StateCode::LoginUnavailable);
  EXPECT_EQ(t.state->local_read_identity().error(), StateCode::LocalReadIdentityUnavailable);
  EXPECT_EQ(t.state->disable_local_api_state().error(), StateCode::LocalApiUnavailable);
  EXPECT_EQ(t.state->revoke_local_api_token_state("x").error(), StateCode::LocalApiUnavailable);
  EXPECT_EQ(t.state->clear_session_state().error(), StateCode::SessionUnavailable);
  // sign_in fails as early as taking the attempt, hence LoginUnavailable. persist_session, called
  // directly and without an epoch, gets as far as the gate and answers SessionUnavailable.
  EXPECT_EQ(sign_in(*t.state, session_of("user-b"), kTokenB).error(), StateCode::LoginUnavailable);
  EXPECT_EQ(t.state->persist_session(session_of("user-b"), BearerToken(kTokenB), std::nullopt).error(),
            StateCode::SessionUnavailable);
  // Parts locked alone still work.
  EXPECT_TRUE(t.state->register_inputs(std::vector<std::filesystem::path>{"/d/b.csv"}));
}

TEST(Poisoning, AThrowingHookDuringAdoptionPoisonsTheEpochToo) {
  TestState t;
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  t.state->set_prepare_cache_hook([] { throw std::runtime_error("coordinator failed"); });
  EXPECT_THROW((void)sign_in(*t.state, session_of("user-b"), kTokenB), std::runtime_error);
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionUnavailable);
  // The answer is SessionUnavailable and not SessionLoginStale, so a broken state can be told from
  // an outdated attempt.
  EXPECT_EQ(t.state->forget_stored_session(0).error(), StateCode::SessionUnavailable);
}

// An exception from the store has the same effect as one from the hook: the first call throws and
// later ones return codes. The preflight cache has its own lock and keeps working.
TEST(Poisoning, AThrowingSecretStorePoisonsOnlyTheGate) {
  TestState t;
  t.secrets->throw_on(SecretOperation::ReadLocalReadIdentity);
  EXPECT_THROW((void)t.state->local_read_identity(), std::runtime_error);
  EXPECT_EQ(t.state->local_read_identity().error(), StateCode::LocalReadIdentityUnavailable);
  EXPECT_EQ(t.state->current_session().error(), StateCode::SessionUnavailable);
  EXPECT_TRUE(t.state->cache_preflight_source("input-x", CachedSource{}));
}

struct PartCase {
  const char* name;
  Part part;
  StateCode session_read;   // current_session
  StateCode identity_read;  // local_read_identity after a sign-in
};

TEST(Poisoning, EachPartAnswersItsCodeAndTheOthersWork) {
  const PartCase cases[] = {
      {"session", Part::Session, StateCode::SessionUnavailable, StateCode::LocalReadIdentityRequired},
      {"token", Part::SessionToken, StateCode::SessionUnavailable, StateCode::LocalReadIdentityRequired},
      {"identity", Part::Identity, StateCode::SessionRequired, StateCode::LocalReadIdentityUnavailable},
      {"identity block", Part::IdentityBlocked, StateCode::SessionRequired, StateCode::LocalReadIdentityUnavailable},
  };
  // Nobody signs in within this loop, so the Required codes are the normal answers of a fresh
  // state and the Unavailable codes point to the poisoned part. Session and token affect only the
  // session read; identity and identity block affect only the identity read.
  for (const auto& c : cases) {
    TestState t;
    DesktopStateTestAccess::poison(*t.state, c.part);
    EXPECT_EQ(t.state->current_session().error(), c.session_read) << c.name;
    auto identity = t.state->local_read_identity();
    EXPECT_EQ(identity.error(), c.identity_read) << c.name;
    EXPECT_TRUE(t.state->register_inputs(std::vector<std::filesystem::path>{"/d/a.csv"})) << c.name;
  }
  TestState t;
  DesktopStateTestAccess::poison(*t.state, Part::PreflightCache);
  EXPECT_EQ(t.state->cache_preflight_source("input-x", CachedSource{}).error(), StateCode::PreflightCacheUnavailable);
  EXPECT_EQ(t.state->cached_preflight_source("input-x").error(), StateCode::PreflightCacheUnavailable);
  // The first sign-in of a state has no earlier user to clean up after and so does not touch the
  // poisoned cache. With user-a already signed in, a sign-in as user-b would fail on it.
  ASSERT_TRUE(sign_in(*t.state, session_of("user-a"), kTokenA));
  EXPECT_TRUE(t.state->current_session());
  EXPECT_TRUE(t.state->register_inputs(std::vector<std::filesystem::path>{"/d/a.csv"}));

  TestState hooks;
  // A poisoned hook slot is passed over quietly: installing and invoking both return, and the hook
  // does not run.
  DesktopStateTestAccess::poison(*hooks.state, Part::Hook);
  bool called = false;
  hooks.state->set_prepare_cache_hook([&] { called = true; });
  hooks.state->invoke_prepare_cache_hook();
  EXPECT_FALSE(called);

  TestState epoch;
  DesktopStateTestAccess::poison(*epoch.state, Part::SignInEpoch);
  EXPECT_EQ(epoch.state->login_in_progress_flag().error(), StateCode::LoginUnavailable);
  // An epoch that cannot be read counts as one that does not match, so nothing is stored on the
  // strength of the 0 given here.
  EXPECT_EQ(epoch.state->persist_session(session_of("user-a"), BearerToken(kTokenA), 0).error(),
            StateCode::SessionLoginStale);
}

// Installing replaces the earlier hook and does not add to a list, so whoever installs second
// silently switches off the first.
TEST(Hooks, OnlyTheLastInstalledHookRuns) {
  TestState t;
  t.state->invoke_prepare_cache_hook();  // none installed: nothing happens
  int first = 0;
  int second = 0;
  t.state->set_prepare_cache_hook([&] { ++first; });
  t.state->set_prepare_cache_hook([&] { ++second; });
  t.state->invoke_prepare_cache_hook();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace ledgrove::desktop
