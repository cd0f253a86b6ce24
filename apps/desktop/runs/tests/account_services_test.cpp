// The coordinator's services over the real desktop state and the account library, against the
// fake control service: a synchronization posts the run's events with the signed-in session's
// token and records their acknowledgements; sign-out, a new sign-in, retries and a 401 behave as
// the coordinator relies on.

#include <gtest/gtest.h>

#include "ledgrove/runs/account_services.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/fake_service.hpp"
#include "support/run_fixtures.hpp"

namespace ledgrove::runs {
namespace {

namespace account = desktop::account;

// Two tokens that differ in every character, so a test can tell from a header or an identity which
// sign-in it came from.
const std::string kTokenA(43, 'A');
const std::string kTokenB(43, 'b');

// One DesktopState sits under both the services and the tests: what a test does through `state`
// (sign in, bind inputs, clear the session) is what the coordinator meets on its next call. The
// vault is shared the same way, so tests read back from it what a synchronization recorded.
struct ServicesFixture {
  explicit ServicesFixture(std::optional<account::ServiceConfig> config = std::nullopt) {
    state = std::make_shared<desktop::DesktopState>(
        desktop::DesktopStateOptions{std::make_unique<desktop::ScriptedSecretStore>(), {}});
    // Without a config of its own a test talks to the fake service. The manual clock goes in too,
    // so the waits between retries land in `clock.sleeps`, where a test can read them.
    services = std::make_shared<AccountRunServices>(state, workspace.vault(), config.value_or(service.config()), clock);
    CoordinatorOptions options;
    options.launcher = launcher;
    coordinator = RunCoordinator::create(workspace.vault(), services, std::move(options));
  }

  // Takes the login flag first, because store_session wants the attempt it belongs to. A failed
  // ASSERT leaves only this helper, not the calling test, which then goes on without a session.
  void sign_in(const std::string& token, std::uint32_t generation = 1) {
    auto attempt = state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    // The root is the one ended_run puts in its RunContext; a session of another root would not
    // fit those runs. Calls differ only in token and generation.
    desktop::DesktopSession record{
        .user_id = "user-1",
        .root = std::string(testing::kRoot),
        .installation_id = "123e4567-e89b-12d3-a456-426614174000",
        .expires_at = desktop::instant_from_millis(*desktop::parse_expiry_timestamp("2099-01-01T00:00:00.000Z")),
        .generation = generation,
        .role = desktop::wire::AccountRole::Owner,
    };
    ASSERT_TRUE(state->store_session(*attempt, record, desktop::BearerToken(token)));
  }

  // A run that started and was cancelled, its two events not yet delivered.
  void ended_run(const std::string& id) {
    workspace.prepare(id);
    const RunContext context{id, std::string(testing::kRoot), 1};
    // The live-run entry has to exist before finalize_run, which ends the run through it. An empty
    // lease is enough here, since nothing competes for the run.
    auto registration = coordinator->register_live_run(context, vault::RunLease{});
    ASSERT_TRUE(registration);
    auto snapshot = vault::load_run_snapshot(*workspace.vault(), id);
    ASSERT_TRUE(snapshot);
    auto start = coordinator->build_start_snapshot(context, *snapshot);
    ASSERT_TRUE(start);
    // Commits "running" together with the started event, sequence 0; finalize_run below adds the
    // ending event, sequence 1. No worker is launched and nothing is posted on the way.
    ASSERT_TRUE(coordinator->commit_state_transition(start->snapshot, start->event));
    (void)registration->take_worker_ticket();
    ASSERT_TRUE(coordinator->finalize_run(context, WorkerFailure::Cancelled));
  }

  // Counts attempts, not delivered events: a post answered with 503 or 401 counts as well.
  [[nodiscard]] std::size_t event_posts() const { return service.count_requests("/api/control/v1/runs/"); }

  // Members are destroyed in reverse order, so the coordinator and the services let go before the
  // workspace, the clock and the fake service they were built on.
  account::testing::FakeService service;
  account::testing::ManualClock clock;
  testing::Workspace workspace;
  std::shared_ptr<desktop::DesktopState> state;
  std::shared_ptr<testing::ScriptedLauncher> launcher =
      std::make_shared<testing::ScriptedLauncher>(testing::WorkerScript{});
  std::shared_ptr<AccountRunServices> services;
  std::shared_ptr<RunCoordinator> coordinator;
};

// Expects "headers" as an array of [name, value] string pairs and compares names exactly, case
// included. A missing header gives nullopt, which fails the comparison in the test.
std::optional<std::string> header(const contracts::json::Value& request, std::string_view name) {
  for (const auto& pair : *request.find("headers")->if_array()) {
    const auto& items = *pair.if_array();
    if (*items[0].if_string() == name) return *items[1].if_string();
  }
  return std::nullopt;
}

TEST(AccountRunServices, SynchronizationDeliversEveryEventWithTheSessionsToken) {
  ServicesFixture f;
  f.sign_in(kTokenA);
  const std::string id = testing::run_id(1);
  f.ended_run(id);

  EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled);
  const auto requests = f.service.requests();
  // Fatal, because the loop indexes both requests.
  ASSERT_EQ(requests.size(), 2u);
  for (std::uint64_t sequence = 0; sequence < 2; ++sequence) {
    const auto& request = requests[sequence];
    EXPECT_EQ(*request.find("path")->if_string(), "/api/control/v1/runs/" + id + "/events");
    EXPECT_EQ(header(request, "Authorization"), "Bearer " + kTokenA);
    auto next = contracts::json::read_json(*request.find("body")->if_string());
    ASSERT_TRUE(next);
    // The events go out oldest first: request 0 carries sequence 0, request 1 sequence 1.
    EXPECT_EQ(*next->find("sequence")->if_unsigned(), sequence);
  }
  // Both acknowledgements were recorded: nothing is open any more.
  auto open = vault::next_unacknowledged_control_event(*f.workspace.vault(), id, 1);
  // Two layers: the outer value says the read worked, the inner one whether an event is still
  // open.
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled);
  EXPECT_EQ(f.event_posts(), 2u);
}

// A run's end gives up, in the desktop state, the inputs it was prepared from; a handle that
// another prepared run still names stays with that run.
TEST(AccountRunServices, ARunsEndGivesUpItsInputsInTheDesktopState) {
  ServicesFixture f;
  f.sign_in(kTokenA);
  const std::vector<std::filesystem::path> paths{f.workspace.folder() / "razao.csv",
                                                 f.workspace.folder() / "extrato.ofx"};
  auto registered = f.state->register_inputs(paths);
  ASSERT_TRUE(registered);
  // Handles come back in the order of the paths, so `shared` is paths[1], as the last check relies
  // on.
  const std::string own = (*registered)[0].handle;
  const std::string shared = (*registered)[1].handle;
  const std::string id = testing::run_id(3);
  f.state->bind_run_inputs(id, {own, shared});
  // This second run exists only as a binding; it is never prepared in the vault or started.
  f.state->bind_run_inputs(testing::run_id(4), {shared});
  f.workspace.prepare(id);

  f.launcher->refuse = true;  // the run ends at once, as failed
  // Still answers Running: the launch is refused later, on the run's thread. Joining that thread
  // makes the failed state and the released inputs visible to the checks below.
  ASSERT_EQ(f.coordinator->start_run(id), RunState::Running);
  f.coordinator->join_run_threads();
  auto header = f.coordinator->load_run_header(id);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->state, vault::StoredRunState::Failed);
  EXPECT_EQ(f.state->resolve_input_handle(own).error(), desktop::StateCode::InputHandleUnknown);
  EXPECT_EQ(f.state->resolve_input_handle(shared), paths[1]);
}

TEST(AccountRunServices, SessionReadsFollowTheDesktopState) {
  ServicesFixture f;
  EXPECT_EQ(f.services->current_session(), std::unexpected(std::string("SESSION_REQUIRED")));
  EXPECT_EQ(f.services->control_client().error(), "SESSION_REQUIRED");
  EXPECT_FALSE(f.services->local_read_root());

  f.sign_in(kTokenA);
  auto first = f.services->current_session();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->root, testing::kRoot);
  EXPECT_EQ(first->identity.find(kTokenA), std::string::npos);  // the token never shows
  EXPECT_EQ(f.services->local_read_root(), std::string(testing::kRoot));
  auto client = f.services->control_client();
  ASSERT_TRUE(client);
  // The client keeps the session it was built with, which is what makes it stale after the next
  // sign-in.
  EXPECT_EQ((*client)->session(), *first);

  // Each new sign-in is another identity, and a client built before it posts nothing.
  f.sign_in(kTokenB, 2);
  auto second = f.services->current_session();
  ASSERT_TRUE(second);
  // User, root and installation are the same in both records, so an identity made from those alone
  // would fail here.
  EXPECT_NE(second->identity, first->identity);
  const std::string id = testing::run_id(2);
  // Leaves two events to deliver, so the refused post cannot be put down to an empty journal.
  f.ended_run(id);
  EXPECT_FALSE(f.services->post_run_event(**client, RunContext{id, std::string(testing::kRoot), 1}));
  EXPECT_EQ(f.event_posts(), 0u);

  ASSERT_TRUE(f.state->clear_session_state());
  EXPECT_EQ(f.services->current_session(), std::unexpected(std::string("SESSION_REQUIRED")));
  // Signed out, the local-read identity is gone too, and that is what a synchronization meets first.
  ASSERT_FALSE(f.services->local_read_root());
  EXPECT_TRUE(f.services->local_read_root().error().starts_with("LOCAL_READ_IDENTITY_"));
  EXPECT_EQ(f.coordinator->synchronize_run(id), std::unexpected(f.services->local_read_root().error()));
  EXPECT_EQ(f.event_posts(), 0u);
}

TEST(AccountRunServices, AnOriginOutsideTheRuleBuildsNoClient) {
  account::ServiceConfig config;
  config.origin_text = "http://127.0.0.1:9/";
  ServicesFixture f(config);
  // Signed in, so that a missing session cannot be the reason for the refusal.
  f.sign_in(kTokenA);
  EXPECT_EQ(f.services->control_client().error(), "ACCOUNT_ORIGIN_INVALID");
}

TEST(AccountRunServices, AServiceThatStaysDownIsRetriedThenLeftUnacknowledged) {
  ServicesFixture f;
  f.sign_in(kTokenA);
  const std::string id = testing::run_id(3);
  f.ended_run(id);
  // Three scripted failures for three attempts; after them the fake service answers normally
  // again.
  f.service.script(R"({"/api/control/v1/runs/": [{"status": 503}, {"status": 503}, {"status": 503}]})");
  EXPECT_EQ(f.coordinator->synchronize_run(id), std::unexpected(std::string("CONTROL_UNAVAILABLE")));
  EXPECT_EQ(f.event_posts(), 3u);
  // Two waits between three attempts, and none after the last.
  EXPECT_EQ(f.clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                    std::chrono::milliseconds(500)}));
  auto open = vault::next_unacknowledged_control_event(*f.workspace.vault(), id, 1);
  ASSERT_TRUE(open && *open);
  // All three posts were for sequence 0; sequence 1 is not tried while an older event is open.
  EXPECT_EQ((*open)->sequence, 0u);
  // Back up: the next synchronization delivers both.
  EXPECT_EQ(f.coordinator->synchronize_run(id), RunState::Cancelled);
  // The 3 failed posts plus one for each of the 2 events.
  EXPECT_EQ(f.event_posts(), 5u);
}

TEST(AccountRunServices, ARejectedTokenSignsTheSessionOut) {
  ServicesFixture f;
  f.sign_in(kTokenA);
  const std::string id = testing::run_id(4);
  f.ended_run(id);
  // Only the first post is rejected, so a retry or a post of the second event would raise the
  // count to 2.
  f.service.script(R"({"/api/control/v1/runs/": [{"status": 401}]})");
  EXPECT_FALSE(f.coordinator->synchronize_run(id));
  auto session = f.state->session_if_valid();
  ASSERT_TRUE(session);
  // The read itself works but finds no session: the 401 cleared it from the desktop state.
  EXPECT_FALSE(*session);
  EXPECT_EQ(f.event_posts(), 1u);
}

}  // namespace
}  // namespace ledgrove::runs
