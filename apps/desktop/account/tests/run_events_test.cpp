/*
 * Tests how one stored run event is posted to the control service and marked acknowledged. A
 * delivery takes the oldest open event of a run from its store, checks it against the context and
 * the session, posts its bytes and records the sequence the reply acknowledges. The first fixture
 * puts an in-memory journal behind the outbox, which isolates retries, reply checks and refusals.
 * The second swaps in a real workspace, so the same delivery path also exercises the journal's
 * ordering rules. Both talk to a fake HTTP service shared by a whole suite, so it has to be reset
 * before each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ledgrove/account/run_events.hpp"
#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/fake_service.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::desktop::account {
namespace {

using std::chrono::milliseconds;

// The store's control journal of one run, in memory.
class MemoryRunStore final : public RunEventStore {
 public:
  std::optional<RunIdentity> load_run(std::string_view run_id) override {
    if (run_id != "run-1") return std::nullopt;
    return RunIdentity{"run-1", root};
  }
  // The two optionals mean different things: an empty outer one is a store failure, an empty inner
  // one says that nothing is open. The scan follows insertion order and does not sort by sequence.
  std::optional<std::optional<vault::ControlEvent>> next_unacknowledged(std::string_view, std::uint64_t generation) override {
    for (const auto& event : events)
      if (event.generation == generation && !event.acknowledged_sequence) return std::optional(event);
    // The type is spelled out because a plain nullopt would make the outer optional empty and so
    // report a store failure.
    return std::optional<vault::ControlEvent>();
  }
  // Accepts any sequence, even one that matches no event, so the order of acknowledgements is
  // tested against the workspace store instead.
  bool acknowledge(std::string_view, std::uint64_t generation, std::uint64_t sequence) override {
    for (auto& event : events)
      if (event.generation == generation && event.sequence == sequence) event.acknowledged_sequence = sequence;
    ++acknowledgements;
    return true;
  }

  // An override replaces just the wire bytes; generation, sequence and kind keep their values.
  // That is how a test gets a record whose bytes disagree with its fields.
  void add(std::uint64_t sequence, std::optional<std::string> wire_override = std::nullopt) {
    contracts::RunEvent event{1, 1, sequence, contracts::RunEventKind::Started, std::nullopt};
    std::string wire = wire_override.value_or(*contracts::encode_run_event(event));
    // The initialisers are positional and follow the member order of ControlEvent. The two empty
    // optionals at the end leave the event without an acknowledgement, hence open.
    events.push_back({1, sequence, event.kind, std::vector<std::uint8_t>(wire.begin(), wire.end()), std::nullopt, std::nullopt});
  }

  std::string root = "ROOT0001";
  std::vector<vault::ControlEvent> events;
  int acknowledgements = 0;
};

class RunEventTest : public ::testing::Test {
 protected:
  // Runs once per suite. The vault suite inherits it and gets its own service, after the previous
  // suite has deleted the old one.
  static void SetUpTestSuite() { service = new testing::FakeService(); }
  static void TearDownTestSuite() { delete service; }
  void SetUp() override {
    service->reset();
    // The session in the state and the one inside the client start out equal; a delivery is
    // refused once their tokens differ.
    state.sign_in(session);
    client = *new_control_client(service->origin(), session, service->config());
    store.add(1);
  }

  // Passes the manual clock, which records pauses in its sleeps list, so retry tests can check
  // exact durations.
  DeliveryOutcome deliver() { return post_run_event(outbox, state, *client, context, clock); }
  std::size_t posts() const { return service->count_requests("/api/control/v1/runs/run-1/events"); }
  // Looks at the first event alone and needs a non-empty journal.
  bool acknowledged() const { return store.events.front().acknowledged_sequence.has_value(); }

  static testing::FakeService* service;
  // Root, id and the trailing 1 repeat the values in the context below, so an unchanged fixture
  // passes the identity checks. The far expiry keeps the session valid.
  SessionWithToken session{std::string(43, 't'), "ROOT0001", "123e4567-e89b-12d3-a456-426614174000",
                           "2099-01-01T00:00:00.000Z", 1};
  testing::FakeState state;
  testing::ManualClock clock;
  MemoryRunStore store;
  // Built from the store, so it must stay declared after it: members are initialised in
  // declaration order.
  RunEventOutbox outbox{store};
  RunEventContext context{"run-1", "ROOT0001", "123e4567-e89b-12d3-a456-426614174000", 1};
  std::shared_ptr<const ControlClient> client;
};
testing::FakeService* RunEventTest::service = nullptr;

TEST_F(RunEventTest, DeliversAndRecordsTheAcknowledgement) {
  EXPECT_EQ(deliver(), DeliveryOutcome::Delivered);
  EXPECT_TRUE(acknowledged());
  EXPECT_EQ(posts(), 1u);
  auto request = service->requests().front();
  // The body must be the canonical encoding byte for byte, not merely equivalent JSON.
  EXPECT_EQ(*request.find("body")->if_string(), *contracts::encode_run_event({1, 1, 1, contracts::RunEventKind::Started, {}}));
  // Nothing left: success without a request.
  EXPECT_EQ(deliver(), DeliveryOutcome::Delivered);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(RunEventTest, ThreeTransientFailuresPauseBetweenAttemptsAndLeaveTheEventOpen) {
  // The key is a path prefix, and the listed replies are used up in order, one per request.
  service->script(R"({"/api/control/v1/runs/": [{"status": 503}, {"status": 503}, {"status": 503}]})");
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  EXPECT_EQ(posts(), 3u);
  // Three attempts have two gaps, 250 ms and then 500 ms; there is no pause after the last
  // failure.
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  EXPECT_FALSE(acknowledged());
}

TEST_F(RunEventTest, TransientFailureThenMatchingAcknowledgement) {
  // One scripted 503 covers the first attempt. The second gets the fake's normal reply, which
  // acknowledges the posted sequence.
  service->script(R"({"/api/control/v1/runs/": [{"status": 503}]})");
  EXPECT_EQ(deliver(), DeliveryOutcome::Delivered);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>{milliseconds(250)});
  EXPECT_TRUE(acknowledged());
}

// Each reply here ends the delivery after one post. The 501 row shows that a 5xx status is not
// retried just for being one, unlike 503, and the announced length of 1025 fails although the body
// is two bytes.
TEST_F(RunEventTest, RepliesThatFailWithoutRetry) {
  struct Row {
    std::string name;
    std::string reply;
  } rows[] = {
      {"other sequence", R"({"status": 200, "body": "{\"version\":1,\"acknowledgedSequence\":2}"})"},
      {"extra member", R"({"status": 200, "body": "{\"version\":1,\"acknowledgedSequence\":1,\"x\":1}"})"},
      {"announced over the cap", R"({"status": 200, "body": "{}", "content_length": 1025})"},
      {"over the cap", R"({"status": 200, "body": ")" + std::string(1025, ' ') + R"("})"},
      {"stale generation", R"({"status": 409, "body": "{\"code\":\"STALE_GENERATION\"}"})"},
      {"conflict without body", R"({"status": 409})"},
      {"not found", R"({"status": 404})"},
      {"501", R"({"status": 501})"},
      {"redirect", R"({"status": 302})"},
  };
  for (const Row& row : rows) {
    // Clears the request count, so the single post expected below belongs to this row. The store
    // needs no reset because no row acknowledges its event. A claim left behind by one row would
    // show as zero posts in the next.
    service->reset();
    service->script(R"({"/api/control/v1/runs/": [)" + row.reply + "]}");
    EXPECT_EQ(deliver(), DeliveryOutcome::Failed) << row.name;
    EXPECT_EQ(posts(), 1u) << row.name;
    EXPECT_FALSE(acknowledged()) << row.name;
  }
  // The clock is not reset between rows, so an empty list covers them all.
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(state.session);
}

TEST_F(RunEventTest, RejectedTokenClearsTheSessionOnlyWhenStillCurrent) {
  service->script(R"({"/api/control/v1/runs/": [{"status": 401}]})");
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  EXPECT_FALSE(state.session);

  // Signed in again meanwhile with another token: the new session stays, and the old client is
  // refused before any request.
  SessionWithToken other = session;
  // Nothing but the token changes, so the token alone tells the new session from the old one.
  other.token = std::string(43, 'u');
  state.sign_in(other);
  service->reset();
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(state.session);
}

TEST_F(RunEventTest, RefusedBeforeAnyRequest) {
  // Stored wire bytes that differ from the canonical encoding.
  store.events.clear();
  // The space after the closing brace leaves the JSON equivalent, so a comparison of parsed fields
  // would not notice it.
  store.add(1, R"({"generation":1,"kind":"started","sequence":1,"version":1} )");
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  // Another root in the context.
  store.events.clear();
  store.add(1);
  RunEventContext other_root = context;
  // The stored run and the session both keep ROOT0001; the context is the one that disagrees.
  other_root.root = "ROOT0002";
  EXPECT_EQ(post_run_event(outbox, state, *client, other_root, clock), DeliveryOutcome::Failed);
  // A run already being delivered.
  outbox.in_flight.insert("run-1");
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  outbox.in_flight.clear();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(deliver(), DeliveryOutcome::Delivered);  // the claim was released every time
}

TEST_F(RunEventTest, TwoDeliveriesOfOneRunAtOnce) {
  service->script(R"({"/api/control/v1/runs/": [{"status": 200, "delay": 1, "body": "{\"version\":1,\"acknowledgedSequence\":1}"}]})");
  DeliveryOutcome first = DeliveryOutcome::Failed;
  std::thread t([&] { first = deliver(); });
  while (posts() == 0) std::this_thread::sleep_for(milliseconds(20));  // the first is waiting for its reply
  // The second call fails at once instead of waiting for the first or posting the event again.
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  // The join must come before reading the result that the thread writes.
  t.join();
  EXPECT_EQ(first, DeliveryOutcome::Delivered);
  EXPECT_EQ(posts(), 1u);
}

// The program's own pauses, on the real clock.
TEST_F(RunEventTest, RealPausesAreAtLeast250And500Milliseconds) {
  service->script(R"({"/api/control/v1/runs/": [{"status": 503}, {"status": 503}, {"status": 503}]})");
  auto start = std::chrono::steady_clock::now();
  // Without a clock argument the real one is used.
  EXPECT_EQ(post_run_event(outbox, state, *client, context), DeliveryOutcome::Failed);
  // 250 + 500 gives the 750 ms minimum. No upper bound is set, so a slow machine cannot fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(750));
  EXPECT_EQ(posts(), 3u);
  EXPECT_FALSE(acknowledged());
}


// --- the workspace store behind the delivery ------------------------------------------------------

contracts::RunEvent journal_event(contracts::RunEventKind kind, std::uint64_t sequence) {
  // Leaves the result commitment empty; a Completed event needs it filled in by the caller.
  contracts::RunEvent event;
  event.generation = 1;
  event.sequence = sequence;
  event.kind = kind;
  return event;
}

// A real workspace in a temporary folder holding run-1 (root 12ABC345), moved to "running" with
// its Started event (sequence 0) and then to "completed" with its Completed event (sequence 1).
class VaultRunEventTest : public RunEventTest {
 protected:
  // The base setup comes first because it resets the service; its session and client are then
  // replaced by ones for root 12ABC345. Each commit names the version it expects to replace: none,
  // then 0, then 1, leaving the run at version 2. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    RunEventTest::SetUp();
    auto opened = vault::open_vault(dir.path(), vault::fixtures::test_key(), vault::fixtures::recording_copier(copies));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    workspace.emplace(std::move(*opened));
    vault::RunSnapshot prepared = vault::fixtures::prepared_snapshot("run-1");
    ASSERT_TRUE(vault::commit_result_revision(*workspace, std::nullopt, prepared).has_value());
    vault::RunSnapshot running = prepared;
    running.state = vault::StoredRunState::Running;
    running.store_version = 1;
    ASSERT_TRUE(vault::commit_result_revision_with_event(*workspace, 0, running,
                                                         journal_event(contracts::RunEventKind::Started, 0))
                    .has_value());
    vault::RunSnapshot completed = vault::fixtures::completed_snapshot("run-1");
    completed.store_version = 2;
    auto finish = journal_event(contracts::RunEventKind::Completed, 1);
    // Computed from the very result that the snapshot stores, so event and snapshot agree.
    finish.result_commitment = contracts::compute_result_commitment(*completed.result).value();
    ASSERT_TRUE(vault::commit_result_revision_with_event(*workspace, 1, completed, finish).has_value());

    vault_store.emplace(*workspace);
    vault_outbox.emplace(*vault_store);
    state.sign_in(company_session);
    client = *new_control_client(service->origin(), company_session, service->config());
  }

  std::string posted_path() const { return "/api/control/v1/runs/run-1/events"; }

  // Declared before the workspace so that it is destroyed after it, and the folder outlives the
  // open vault.
  vault::fixtures::TempDir dir;
  vault::fixtures::CopyCalls copies;
  std::optional<vault::Vault> workspace;
  std::optional<VaultRunEventStore> vault_store;
  std::optional<RunEventOutbox> vault_outbox;
  SessionWithToken company_session{std::string(43, 't'), "12ABC345", "123e4567-e89b-12d3-a456-426614174000",
                                   "2099-01-01T00:00:00.000Z", 1};
  RunEventContext company_context{"run-1", "12ABC345", "123e4567-e89b-12d3-a456-426614174000", 1};
};

TEST_F(VaultRunEventTest, TheStoreAnswersFromTheWorkspaceJournal) {
  auto identity = vault_store->load_run("run-1");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->run_id, "run-1");
  EXPECT_EQ(identity->root, "12ABC345");
  EXPECT_FALSE(vault_store->load_run("run-9").has_value());

  auto next = vault_store->next_unacknowledged("run-1", 1);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->sequence, 0u);
  const std::string wire = *contracts::encode_run_event(journal_event(contracts::RunEventKind::Started, 0));
  EXPECT_EQ(std::string((*next)->wire.begin(), (*next)->wire.end()), wire);
  // Another generation has nothing open; one beyond the store's integers is a store failure.
  auto other = vault_store->next_unacknowledged("run-1", 2);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  // 2^63 is one more than a signed 64-bit integer can hold, so here the outer optional is empty,
  // unlike for generation 2.
  EXPECT_FALSE(vault_store->next_unacknowledged("run-1", std::uint64_t{1} << 63).has_value());

  // Acknowledgements go strictly in order; a repeated one is accepted unchanged.
  EXPECT_FALSE(vault_store->acknowledge("run-1", 1, 1));
  EXPECT_TRUE(vault_store->acknowledge("run-1", 1, 0));
  EXPECT_TRUE(vault_store->acknowledge("run-1", 1, 0));
  EXPECT_FALSE(vault_store->acknowledge("run-1", 1, std::uint64_t{1} << 63));
  next = vault_store->next_unacknowledged("run-1", 1);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->sequence, 1u);
  EXPECT_TRUE((*next)->result_commitment.has_value());
}

// Sequence 0 goes out first, then 1; the second call finds 1 only because the first stored its
// acknowledgement.
TEST_F(VaultRunEventTest, DeliveriesEmptyTheJournalOneEventAtATime) {
  const auto deliver_one = [&] { return post_run_event(*vault_outbox, state, *client, company_context, clock); };
  EXPECT_EQ(deliver_one(), DeliveryOutcome::Delivered);
  EXPECT_EQ(service->count_requests(posted_path()), 1u);
  EXPECT_EQ(deliver_one(), DeliveryOutcome::Delivered);
  EXPECT_EQ(service->count_requests(posted_path()), 2u);
  // Both acknowledgements are in the workspace: nothing is open, nothing more is sent.
  auto journal = vault::read_control_journal(*workspace, "run-1", 1, 10);
  ASSERT_TRUE(journal.has_value());
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].acknowledged_sequence, std::optional<std::uint64_t>(0));
  EXPECT_EQ((*journal)[1].acknowledged_sequence, std::optional<std::uint64_t>(1));
  // An empty journal counts as delivered, without a third post.
  EXPECT_EQ(deliver_one(), DeliveryOutcome::Delivered);
  EXPECT_EQ(service->count_requests(posted_path()), 2u);

  // A run the workspace does not hold is never posted.
  RunEventContext missing = company_context;
  missing.run_id = "run-9";
  EXPECT_EQ(post_run_event(*vault_outbox, state, *client, missing, clock), DeliveryOutcome::Failed);
  EXPECT_EQ(service->count_requests("/api/control/v1/runs/run-9/events"), 0u);
}

}  // namespace
}  // namespace ledgrove::desktop::account
