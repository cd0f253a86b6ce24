/*
 * Exercises the places in DesktopState that hold one thing at a time: the running local API server
 * and the paths picked for backup and restore. A server is enabled with a token and the session it
 * was asked for, and it ends by revoking its token, by disabling or by a change of user. A shared
 * flag shows whether a server was stopped, even after the state has dropped it. A backup path
 * starts as an input handle, is bound to one slot and can be taken from that slot once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/state_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

using fixtures::kNow;
using fixtures::kTokenA;
using fixtures::kTokenB;
using fixtures::server_on;
using fixtures::session_of;
using fixtures::sign_in;
using fixtures::TestState;

struct Enabled {
  IssuedApiToken token;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// Issues a token for the record's root, then hands server and token id to the state. The record
// must match the session signed in at that moment. server_on fills in the stopped flag, and on
// refusal the caller gets only the code.
StateResult<Enabled> enable(TestState& t, const DesktopSession& record, std::uint16_t port = 5000) {
  Enabled e;
  auto issued = issue_api_token(*t.state->api_tokens(), record.root, std::vector{LocalApiScope::ResultsRead});
  if (!issued) return std::unexpected(issued.error());
  e.token = std::move(*issued);
  auto enabled = t.state->enable_local_api_state(server_on(port, e.stopped), e.token.token_id, record, e.token.scopes);
  if (!enabled) return std::unexpected(enabled.error());
  return e;
}

TEST(LocalApiSlot, EnableReportsThePortToTheSameRootOnly) {
  TestState t;
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  auto enabled = enable(t, a, 4321);
  ASSERT_TRUE(enabled);
  auto status = t.state->local_api_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (wire::LocalApiStatus{true, 4321, enabled->token.token_id, {LocalApiScope::ResultsRead}}));
  // No other root is named for user-b, so the change of user alone is enough to stop the server
  // and reset the status to its default.
  ASSERT_TRUE(sign_in(*t.state, session_of("user-b"), kTokenB));
  EXPECT_EQ(*t.state->local_api_status(), wire::LocalApiStatus{});
  EXPECT_TRUE(enabled->stopped->load());
}

TEST(LocalApiSlot, ASecondEnableIsRefusedAndStopsItsServer) {
  TestState t;
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  auto first = enable(t, a);
  ASSERT_TRUE(first);
  auto issued = issue_api_token(*t.state->api_tokens(), a.root, std::vector{LocalApiScope::RunsWrite});
  ASSERT_TRUE(issued);
  std::shared_ptr<std::atomic<bool>> stopped;
  // The state takes the server over even when it refuses it, and stops it itself, so a refused
  // server does not go on listening on port 6000. The first server must not be touched.
  EXPECT_EQ(t.state->enable_local_api_state(server_on(6000, stopped), issued->token_id, a, issued->scopes).error(),
            StateCode::LocalApiAlreadyEnabled);
  EXPECT_TRUE(stopped->load());
  EXPECT_FALSE(first->stopped->load());
  // The command removes the refused token; the first one still authenticates.
  remove_api_token(*t.state->api_tokens(), issued->token_id);
  EXPECT_FALSE(find_api_token(*t.state->api_tokens(), issued->token.text()));
  EXPECT_TRUE(find_api_token(*t.state->api_tokens(), first->token.token.text()));
}

struct EnableRefusalCase {
  const char* name;
  // Changes either the state or the record that is later passed to enable, so a row can make the
  // two disagree from either side.
  void (*change)(TestState&, DesktopSession& record);
  StateCode answer;
  // Looked at only where the answer is SessionRequired; the two rows with a poisoned part do not
  // use it.
  bool session_cleared;
};

// Time may pass between the request and the moment the server is ready. The record must therefore
// still equal the adopted session: another generation or an expiry one second later is refused,
// although user and root are the same.
TEST(LocalApiSlot, EnableNeedsTheSessionItWasAskedFor) {
  const EnableRefusalCase cases[] = {
      {"refreshed generation", [](TestState&, DesktopSession& r) { r.generation = 9; }, StateCode::SessionRequired, false},
      {"other expiry", [](TestState&, DesktopSession& r) { r.expires_at += std::chrono::seconds(1); }, StateCode::SessionRequired, false},
      {"expired meanwhile", [](TestState& t, DesktopSession&) { *t.clock = kNow + std::chrono::hours(5); }, StateCode::SessionRequired, true},
      {"signed out", [](TestState& t, DesktopSession&) { ASSERT_TRUE(t.state->clear_session_state()); }, StateCode::SessionRequired, true},
      {"session poisoned", [](TestState& t, DesktopSession&) { DesktopStateTestAccess::poison(*t.state, Part::Session); }, StateCode::SessionUnavailable, false},
      {"gate poisoned", [](TestState& t, DesktopSession&) { DesktopStateTestAccess::poison(*t.state, Part::Gate); }, StateCode::LocalApiUnavailable, false},
  };
  for (const auto& c : cases) {
    TestState t;
    auto record = session_of("user-a");
    ASSERT_TRUE(sign_in(*t.state, record, kTokenA));
    // This runs after the sign-in, which so succeeds with the unchanged record. A failing ASSERT
    // inside the function leaves only that function; the rest of this row would still run.
    c.change(t, record);
    auto issued = issue_api_token(*t.state->api_tokens(), record.root, std::vector{LocalApiScope::RunsWrite});
    ASSERT_TRUE(issued);
    std::shared_ptr<std::atomic<bool>> stopped;
    EXPECT_EQ(t.state->enable_local_api_state(server_on(7000, stopped), issued->token_id, record, issued->scopes).error(),
              c.answer) << c.name;
    EXPECT_TRUE(stopped->load()) << c.name;
    // On these refusals the state removes the token itself, unlike LocalApiAlreadyEnabled, where
    // that is left to the caller. With the gate poisoned the token is not checked.
    if (c.answer != StateCode::LocalApiUnavailable) {
      EXPECT_FALSE(find_api_token(*t.state->api_tokens(), issued->token.text())) << c.name;
    }
    if (c.answer == StateCode::SessionRequired && c.session_cleared) {
      EXPECT_EQ(t.state->session_if_valid().value(), std::nullopt) << c.name;
    }
  }
}

TEST(LocalApiSlot, RevokeStopsTheApiOnceAndDisableForgetsEverything) {
  TestState t;
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  auto enabled = enable(t, a);
  ASSERT_TRUE(enabled);
  // The id is compared before anything is stopped, so revoking an unknown token leaves the running
  // server alone.
  EXPECT_EQ(t.state->revoke_local_api_token_state("other-id").error(), StateCode::ApiTokenUnknown);
  EXPECT_FALSE(enabled->stopped->load());
  ASSERT_TRUE(t.state->revoke_local_api_token_state(enabled->token.token_id));
  EXPECT_TRUE(enabled->stopped->load());
  EXPECT_FALSE(find_api_token(*t.state->api_tokens(), enabled->token.token.text()));
  // The first revoke emptied the slot, so the same id is now unknown. This also makes room for the
  // next enable.
  EXPECT_EQ(t.state->revoke_local_api_token_state(enabled->token.token_id).error(), StateCode::ApiTokenUnknown);

  auto again = enable(t, a);
  ASSERT_TRUE(again);
  {
    auto map = t.state->export_destinations()->lock();
    ASSERT_TRUE(map);
    (*map)->emplace("dest", platform::File{});
  }
  ASSERT_TRUE(t.state->disable_local_api_state());
  EXPECT_TRUE(again->stopped->load());
  EXPECT_FALSE(find_api_token(*t.state->api_tokens(), again->token.token.text()));
  // Disabling also drops the export destinations; revoking is not tested for that here.
  EXPECT_TRUE((*t.state->export_destinations()->lock())->empty());
  EXPECT_TRUE(t.state->disable_local_api_state());  // nothing running: success
}

// The poisoned map is reported only in the answer. Server, token and status are cleaned up all the
// same, so an error from disabling does not mean that the API is still running.
TEST(LocalApiSlot, APoisonedDestinationMapStillStopsTheServer) {
  TestState t;
  const auto a = session_of("user-a");
  ASSERT_TRUE(sign_in(*t.state, a, kTokenA));
  auto enabled = enable(t, a);
  ASSERT_TRUE(enabled);
  DesktopStateTestAccess::poison(*t.state, Part::ExportDestinations);
  EXPECT_EQ(t.state->disable_local_api_state().error(), StateCode::ExportDestinationUnavailable);
  EXPECT_TRUE(enabled->stopped->load());
  EXPECT_FALSE(find_api_token(*t.state->api_tokens(), enabled->token.token.text()));
  EXPECT_FALSE(t.state->local_api_status()->enabled);
}

// --- backup and restore slots ----------------------------------------------------------------------

std::string pick(DesktopState& state, const char* path) {
  auto registered = state.register_inputs(std::vector<std::filesystem::path>{path});
  EXPECT_TRUE(registered);
  return (*registered)[0].handle;
}

TEST(BackupSlots, APickReplacesTheSlotsEarlierPath) {
  TestState t;
  const std::string first = pick(*t.state, "/b/one.bak");
  ASSERT_TRUE(t.state->register_backup_path(BackupSlot::BackupDestination, first));
  const std::string second = pick(*t.state, "/b/two.bak");
  // Binding the second handle drops the first one from the slot and from the inputs, so a replaced
  // pick cannot be used by either way.
  ASSERT_TRUE(t.state->register_backup_path(BackupSlot::BackupDestination, second));
  EXPECT_EQ(t.state->resolve_backup_handle(BackupSlot::BackupDestination, first).error(), StateCode::InputHandleUnknown);
  EXPECT_EQ(t.state->resolve_input_handle(first).error(), StateCode::InputHandleUnknown);
  // Reading a slot takes the path out of it, so a second call with the same handle is refused.
  // Code that needs the path more than once has to keep it.
  EXPECT_EQ(t.state->resolve_backup_handle(BackupSlot::BackupDestination, second).value(), "/b/two.bak");
  // Consumed: the slot is empty and the handle gone.
  EXPECT_EQ(t.state->resolve_backup_handle(BackupSlot::BackupDestination, second).error(), StateCode::InputHandleUnknown);
  EXPECT_EQ(t.state->resolve_input_handle(second).error(), StateCode::InputHandleUnknown);
}

struct ForeignHandleCase {
  const char* name;
  BackupSlot registered_in;  // none when the handle is a source file's
  // When true, the handle stays a plain input and registered_in is ignored, whatever the row says
  // there.
  bool is_source;
  BackupSlot asked;
};

TEST(BackupSlots, OnlyTheMatchingSlotsHandleIsAccepted) {
  const ForeignHandleCase cases[] = {
      {"a source file as backup destination", BackupSlot::BackupSource, true, BackupSlot::BackupDestination},
      {"a source file as restore destination", BackupSlot::BackupSource, true, BackupSlot::RestoreDestination},
      {"the backup source as backup destination", BackupSlot::BackupSource, false, BackupSlot::BackupDestination},
      {"the restore folder as backup destination", BackupSlot::RestoreDestination, false, BackupSlot::BackupDestination},
  };
  for (const auto& c : cases) {
    TestState t;
    const std::string handle = pick(*t.state, "/d/ledger.csv");
    if (!c.is_source) {
      ASSERT_TRUE(t.state->register_backup_path(c.registered_in, handle));
    }
    // Asking the wrong slot must not use up the handle. The checks below first resolve it as an
    // input, which does not consume it, and then take it from the slot it was bound to.
    EXPECT_EQ(t.state->resolve_backup_handle(c.asked, handle).error(), StateCode::InputHandleUnknown) << c.name;
    // Nothing changed: the handle still names its file.
    EXPECT_EQ(t.state->resolve_input_handle(handle).value(), "/d/ledger.csv") << c.name;
    if (!c.is_source) {
      EXPECT_EQ(t.state->resolve_backup_handle(c.registered_in, handle).value(), "/d/ledger.csv") << c.name;
    }
  }
}

TEST(BackupSlots, PoisonedSlotsAnswerInputStoreUnavailable) {
  TestState t;
  const std::string handle = pick(*t.state, "/b/one.bak");
  // Only this one slot is poisoned. The failed calls leave the handle registered, and the backup
  // source slot still accepts it.
  DesktopStateTestAccess::poison(*t.state, Part::BackupDestination);
  EXPECT_EQ(t.state->register_backup_path(BackupSlot::BackupDestination, handle).error(),
            StateCode::InputStoreUnavailable);
  EXPECT_EQ(t.state->resolve_backup_handle(BackupSlot::BackupDestination, handle).error(),
            StateCode::InputStoreUnavailable);
  EXPECT_TRUE(t.state->resolve_input_handle(handle));  // still registered
  EXPECT_TRUE(t.state->register_backup_path(BackupSlot::BackupSource, handle));
}

}  // namespace
}  // namespace ledgrove::desktop
