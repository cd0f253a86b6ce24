// The bearer token leaves nothing behind in freed memory: every block the allocator takes back
// while a request runs is searched for the token's bytes. The sanitizer's allocator calls a hook
// for every block freed (malloc'd by the HTTP library or new'd by our code alike) while it is
// still readable, which is where a copy that was released without being zeroed shows up.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "ledgrove/account/activity.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/device_login.hpp"
#include "ledgrove/account/run_events.hpp"
#include "ledgrove/account/testimonials.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "support/fake_service.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#define LEDGROVE_FREE_HOOK 1
#else
#define LEDGROVE_FREE_HOOK 0
#endif

namespace ledgrove::desktop::account {
namespace {

// 43 characters of the token alphabet that occur nowhere else in the program or its tests.
constexpr std::string_view kToken = "Tk7-qQ_zR2vWx9LmN4bYc8Jd0HsFgPaE1oUiK3nVe5X";
static_assert(kToken.size() == 43);
constexpr std::string_view kInstallation = "123e4567-e89b-12d3-a456-426614174000";
constexpr std::string_view kExpiry = "2099-01-01T00:00:00.000Z";

std::atomic<bool> watching{false};
std::atomic<int> freed_copies{0};

#if LEDGROVE_FREE_HOOK
// Runs inside the allocator: it must not allocate.
void on_free(const volatile void* block) {
  if (!watching.load(std::memory_order_relaxed) || block == nullptr) return;
  const void* start = const_cast<const void*>(block);
  const std::size_t size = __sanitizer_get_allocated_size(block);
  // Its first or last 16 characters: a text outgrown while the token was copied into it holds
  // only a part.
  const std::string_view head = kToken.substr(0, 16);
  const std::string_view tail = kToken.substr(kToken.size() - 16);
  if (::memmem(start, size, head.data(), head.size()) != nullptr ||
      ::memmem(start, size, tail.data(), tail.size()) != nullptr) {
    freed_copies.fetch_add(1, std::memory_order_relaxed);
  }
}
void on_malloc(const volatile void*, std::size_t) {}
#endif

// How many freed blocks still held the token while `work` ran.
int copies_freed_during(const std::function<void()>& work) {
  freed_copies.store(0);
  watching.store(true);
  work();
  watching.store(false);
  return freed_copies.load();
}

// The store's control journal of one run, in memory.
class OneEventStore final : public RunEventStore {
 public:
  std::optional<RunIdentity> load_run(std::string_view) override { return RunIdentity{"run-1", "ROOT0001"}; }
  std::optional<std::optional<vault::ControlEvent>> next_unacknowledged(std::string_view, std::uint64_t) override {
    if (acknowledged) return std::optional<vault::ControlEvent>();
    contracts::RunEvent event{1, 1, 1, contracts::RunEventKind::Started, std::nullopt};
    const std::string wire = *contracts::encode_run_event(event);
    return std::optional(vault::ControlEvent{1, 1, event.kind, std::vector<std::uint8_t>(wire.begin(), wire.end()),
                                             std::nullopt, std::nullopt});
  }
  bool acknowledge(std::string_view, std::uint64_t, std::uint64_t) override { return acknowledged = true; }
  bool acknowledged = false;
};

class TokenCopiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the program's own start does, before anything uses the cryptographic library.
    ASSERT_TRUE(platform::zero_crypto_library_frees());
#if LEDGROVE_FREE_HOOK
    ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free), 1);
#endif
    service = new testing::FakeService();
  }
  static void TearDownTestSuite() { delete service; }
  void SetUp() override {
#if !LEDGROVE_FREE_HOOK
    GTEST_SKIP() << "freed blocks can be searched only under the address sanitizer";
#endif
    service->reset();
    state.sign_in(session);
  }

  static testing::FakeService* service;
  SessionWithToken session{std::string(kToken), "ROOT0001", std::string(kInstallation), std::string(kExpiry), 1};
  testing::FakeState state;
  testing::ManualClock clock;
};
testing::FakeService* TokenCopiesTest::service = nullptr;

TEST_F(TokenCopiesTest, NoRequestWithTheTokenLeavesACopyInFreedMemory) {
  struct Row {
    std::string_view what;
    std::function<void()> request;
  };
  const Row rows[] = {
      {"session lookup",
       [&] { (void)lookup_session(*service->client(), service->origin(), kToken); }},
      {"run event, with the client built and dropped",
       [&] {
         OneEventStore store;
         RunEventOutbox outbox{store};
         auto client = new_control_client(service->origin(), session, service->config());
         ASSERT_TRUE(client);
         const RunEventContext context{"run-1", "ROOT0001", std::string(kInstallation), 1};
         EXPECT_EQ(post_run_event(outbox, state, **client, context, clock), DeliveryOutcome::Delivered);
       }},
      {"activity event",
       [&] {
         const wire::ActivityEvent event{wire::kActivitySessionStart, "5f0c7e1a-2b3d-4c5e-8f90-123456789abc"};
         (void)post_activity_event(service->origin(), kToken, event, service->config());
       }},
      {"testimonial",
       [&] {
         TestimonialGuard guard;
         const wire::TestimonialFormInput form{"Ana Souza", false, "Gerente", std::string("Loja"), false,
                                               "Um texto de pelo menos vinte.", 5, true};
         EXPECT_TRUE(submit_testimonial(guard, form, state, service->config()));
       }},
      {"session read and replaced",
       [&] {
         auto copy = state.current_session();
         ASSERT_TRUE(copy);
         SessionWithToken other{std::string(43, 'o'), "ROOT0001", std::string(kInstallation), std::string(kExpiry), 1};
         *copy = other;
         other = SessionWithToken{std::string(kToken), "ROOT0001", std::string(kInstallation), std::string(kExpiry), 1};
         other = SessionWithToken{};
       }},
  };
  for (const Row& row : rows) EXPECT_EQ(copies_freed_during(row.request), 0) << row.what;
}

// The whole sign-in, with the service issuing the known token: the consume reply is read, the
// session looked up with the token and the token handed to the state, which keeps it.
TEST_F(TokenCopiesTest, ASignInLeavesNoCopyOfTheIssuedToken) {
  state.sign_out();
  service->script(R"({"/api/control/v1/device-approvals/": [{"status": 204},)"
                  R"( {"status": 200, "body": "{\"token\":\")" + std::string(kToken) + R"(\",\"expiresAt\":\")" +
                  std::string(kExpiry) + R"(\"}"}],)"
                  R"( "/api/control/v1/session": [{"status": 200, "body": "{\"actorId\":\"user-1\",\"root\":\"ROOT0001\",)"
                  R"(\"role\":\"owner\",\"installationId\":\")" + std::string(kInstallation) +
                  R"(\",\"generation\":1,\"expiresAt\":\")" + std::string(kExpiry) + R"(\"}"}]})");
  testing::TempFolder folder;
  testing::FakeBrowser browser(*service);
  LoginEnvironment env{state, browser, nullptr, folder.path(), service->config(), {}, nullptr};
  env.timings = {std::chrono::milliseconds(10000), std::chrono::milliseconds(1000)};
  std::expected<wire::LoginStarted, AccountCode> outcome = std::unexpected(AccountCode::CallbackTimeout);
  EXPECT_EQ(copies_freed_during([&] {
              outcome = run_device_login("ROOT0001", env);
              browser.join();
            }),
            0);
  ASSERT_TRUE(outcome) << to_text(outcome.error());
  ASSERT_TRUE(state.session);
  EXPECT_EQ(state.session->token, kToken);
}

}  // namespace
}  // namespace ledgrove::desktop::account
