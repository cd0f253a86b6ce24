#pragma once
// The account and activity commands' test bed: the fake control service, a real DesktopState over
// the scripted secret store with a wall clock the test moves, the activity tracking with an
// inline sender, an opener that plays the browser, and a real dispatcher running tasks inline.
// Header-only: only the two test programs that link the fake service include it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/account.hpp"
#include "ledgrove/desktop/commands/activity.hpp"
#include "ledgrove/desktop/commands/backup_keeping.hpp"
#include "support/fake_service.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands::testing {

namespace json = contracts::json;

// Hands each address to the fake browser (when one is attached) and records it.
class BrowserOpener final : public shell::ShellOpener {
 public:
  bool open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (refuse) return false;
    return browser == nullptr || browser->open(url);
  }
  bool reveal(const std::filesystem::path&) override { return false; }
  [[nodiscard]] std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  account::testing::FakeBrowser* browser = nullptr;
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

inline const std::string kExpiry = "2099-01-01T00:00:00.000Z";

struct AccountBed {
  explicit AccountBed(std::optional<std::filesystem::path> consent_folder = std::nullopt) {
    auto store = std::make_unique<ScriptedSecretStore>();
    secrets = store.get();
    state = make_state(std::move(store));
    activity = std::make_shared<ActivityTracking>(state, consent_folder.value_or(folder.path()), service.config(),
                                                  [](std::function<void()> task) { task(); }, activity_clock);
    states->manage(shell::state_names::kDesktopState, state);
    states->manage(shell::state_names::kActivityTracker, activity);
    states->manage(shell::state_names::kTestimonialGuard, guard);

    AccountCommandDeps deps;
    deps.opener = opener;
    deps.config = service.config();
    deps.data_folder = folder.path();
    deps.reconcile_root_runs = [this] { reconciles += 1; };
    // As the program wires them: the unkept backups hear of a session's end and of a new one.
    deps.session_ending = [keeping = keeping] { keeping->session_ended(); };
    deps.session_began = [keeping = keeping] { keeping->session_began(); };
    deps.timings.wait = std::chrono::seconds(20);
    register_account_commands(*registry, std::move(deps));
    register_activity_commands(*registry, ActivityCommandDeps{service.config()});
    dispatcher = std::make_unique<shell::Dispatcher>(registry, states,
                                                     [](std::function<void()> task) {
                                                       task();
                                                       return true;
                                                     });
  }

  std::shared_ptr<DesktopState> make_state(std::unique_ptr<ScriptedSecretStore> store) {
    return std::make_shared<DesktopState>(DesktopStateOptions{std::move(store), [now = now] { return *now; }});
  }

  // The command's answer through the dispatcher, from `window` (the main one by default).
  shell::CommandAnswer call(std::string_view name, std::string_view args = "{}",
                            std::optional<shell::CallingWindow> window = main_window()) {
    auto parsed = json::read_json(args);
    EXPECT_TRUE(parsed) << args;
    std::optional<shell::CommandAnswer> answer;
    EXPECT_TRUE(dispatcher->dispatch(shell::InvokeCall{std::string(name), std::move(*parsed), std::move(window),
                                                       [&](shell::CommandAnswer a) { answer = std::move(a); }}));
    EXPECT_TRUE(answer) << name << " was not answered";
    return answer.value_or(std::unexpected(std::string("UNANSWERED")));
  }

  // Signs in directly through the state (no service involved).
  void sign_in(std::string user = "user-1", std::string root = "ABCD1234", std::string token = std::string(43, 'A')) {
    auto attempt = state->login_in_progress_flag();
    ASSERT_TRUE(attempt);
    DesktopSession record{
        .user_id = std::move(user),
        .root = std::move(root),
        .installation_id = "123e4567-e89b-12d3-a456-426614174000",
        .expires_at = instant_from_millis(*parse_expiry_timestamp(kExpiry)),
        .generation = 1,
        .role = wire::AccountRole::Owner,
    };
    ASSERT_TRUE(state->store_session(*attempt, record, BearerToken(token)));
  }

  [[nodiscard]] std::size_t activity_posts() const { return service.count_requests("/api/desktop/activity"); }

  account::testing::FakeService service;
  account::testing::TempFolder folder;
  account::testing::ManualClock activity_clock;
  std::shared_ptr<Instant> now = std::make_shared<Instant>(instant_from_millis(1'800'000'000'000));
  ScriptedSecretStore* secrets = nullptr;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<ActivityTracking> activity;
  std::shared_ptr<account::TestimonialGuard> guard = std::make_shared<account::TestimonialGuard>();
  std::shared_ptr<BrowserOpener> opener = std::make_shared<BrowserOpener>();
  std::shared_ptr<shell::ManagedStates> states = std::make_shared<shell::ManagedStates>();
  std::shared_ptr<shell::CommandRegistry> registry = std::make_shared<shell::CommandRegistry>();
  std::unique_ptr<shell::Dispatcher> dispatcher;
  std::atomic<int> reconciles{0};
  std::shared_ptr<UnkeptBackups> keeping = std::make_shared<UnkeptBackups>();
};

}  // namespace ledgrove::desktop::commands::testing
