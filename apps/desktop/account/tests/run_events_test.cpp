#include <gtest/gtest.h>

#include <thread>

#include "ledgrove/account/run_events.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop {
namespace {

using std::chrono::milliseconds;

// The store's control journal of one run, in memory.
class MemoryRunStore final : public RunEventStore {
 public:
  std::optional<RunIdentity> load_run(std::string_view run_id) override {
    if (run_id != "run-1") return std::nullopt;
    return RunIdentity{"run-1", root};
  }
  std::optional<std::optional<vault::ControlEvent>> next_unacknowledged(std::string_view, std::uint64_t generation) override {
    for (const auto& event : events)
      if (event.generation == generation && !event.acknowledged_sequence) return std::optional(event);
    return std::optional<vault::ControlEvent>();
  }
  bool acknowledge(std::string_view, std::uint64_t generation, std::uint64_t sequence) override {
    for (auto& event : events)
      if (event.generation == generation && event.sequence == sequence) event.acknowledged_sequence = sequence;
    ++acknowledgements;
    return true;
  }

  void add(std::uint64_t sequence, std::optional<std::string> wire_override = std::nullopt) {
    contracts::RunEvent event{1, 1, sequence, contracts::RunEventKind::Started, std::nullopt};
    std::string wire = wire_override.value_or(*contracts::encode_run_event(event));
    events.push_back({1, sequence, event.kind, std::vector<std::uint8_t>(wire.begin(), wire.end()), std::nullopt, std::nullopt});
  }

  std::string root = "ROOT0001";
  std::vector<vault::ControlEvent> events;
  int acknowledgements = 0;
};

class RunEventTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new testing::FakeService(); }
  static void TearDownTestSuite() { delete service; }
  void SetUp() override {
    service->reset();
    state.sign_in(session);
    client = *new_control_client(service->origin(), session, service->config());
    store.add(1);
  }

  DeliveryOutcome deliver() { return post_run_event(outbox, state, *client, context, clock); }
  std::size_t posts() const { return service->count_requests("/api/control/v1/runs/run-1/events"); }
  bool acknowledged() const { return store.events.front().acknowledged_sequence.has_value(); }

  static testing::FakeService* service;
  SessionWithToken session{std::string(43, 't'), "ROOT0001", "123e4567-e89b-12d3-a456-426614174000",
                           "2099-01-01T00:00:00.000Z", 1};
  testing::FakeState state;
  testing::ManualClock clock;
  MemoryRunStore store;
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
  EXPECT_EQ(*request.find("body")->if_string(), *contracts::encode_run_event({1, 1, 1, contracts::RunEventKind::Started, {}}));
  // Nothing left: success without a request.
  EXPECT_EQ(deliver(), DeliveryOutcome::Delivered);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(RunEventTest, ThreeTransientFailuresPauseBetweenAttemptsAndLeaveTheEventOpen) {
  service->script(R"({"/api/control/v1/runs/": [{"status": 503}, {"status": 503}, {"status": 503}]})");
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  EXPECT_EQ(posts(), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  EXPECT_FALSE(acknowledged());
}

TEST_F(RunEventTest, TransientFailureThenMatchingAcknowledgement) {
  service->script(R"({"/api/control/v1/runs/": [{"status": 503}]})");
  EXPECT_EQ(deliver(), DeliveryOutcome::Delivered);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>{milliseconds(250)});
  EXPECT_TRUE(acknowledged());
}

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
    service->reset();
    service->script(R"({"/api/control/v1/runs/": [)" + row.reply + "]}");
    EXPECT_EQ(deliver(), DeliveryOutcome::Failed) << row.name;
    EXPECT_EQ(posts(), 1u) << row.name;
    EXPECT_FALSE(acknowledged()) << row.name;
  }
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
  store.add(1, R"({"generation":1,"kind":"started","sequence":1,"version":1} )");
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  // Another root in the context.
  store.events.clear();
  store.add(1);
  RunEventContext other_root = context;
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
  EXPECT_EQ(deliver(), DeliveryOutcome::Failed);
  t.join();
  EXPECT_EQ(first, DeliveryOutcome::Delivered);
  EXPECT_EQ(posts(), 1u);
}

// The program's own pauses, on the real clock.
TEST_F(RunEventTest, RealPausesAreAtLeast250And500Milliseconds) {
  service->script(R"({"/api/control/v1/runs/": [{"status": 503}, {"status": 503}, {"status": 503}]})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post_run_event(outbox, state, *client, context), DeliveryOutcome::Failed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(750));
  EXPECT_EQ(posts(), 3u);
  EXPECT_FALSE(acknowledged());
}

}  // namespace
}  // namespace ledgrove::desktop
