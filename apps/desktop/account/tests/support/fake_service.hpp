#pragma once
// Test support: the Python fake of the control service, a manual clock, a fake desktop state,
// a fake browser and raw loopback requests.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <functional>
#include <string_view>
#include <vector>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/device_login.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/contracts/json.hpp"

namespace ledgrove::desktop::account::testing {

// A fresh temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program (no shell) and answers its standard output; nothing when it cannot run or fails.
[[nodiscard]] std::optional<std::string> run_and_capture(const std::vector<std::string>& argv);

// Starts fake_control_service.py with a test CA of its own; stops it on destruction.
class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string origin_text() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  [[nodiscard]] ServiceConfig config() const { return ServiceConfig{origin_text(), folder_.path() / "ca.pem"}; }
  [[nodiscard]] Url origin() const { return *parse_url(origin_text()); }
  [[nodiscard]] std::shared_ptr<HttpClient> client() const;

  // {"<prefix>": [{"status": ...}, ...]} as JSON text.
  void script(std::string_view json_text) const;
  void session_overrides(std::string_view json_text) const;
  void reset() const;
  // Every request the service received (method, path, headers, body).
  [[nodiscard]] contracts::json::Array requests() const;
  [[nodiscard]] std::size_t count_requests(std::string_view path_prefix) const;

 private:
  void admin(std::string_view path, std::string_view body) const;
  TempFolder folder_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// Monotonic time moves only through sleep_for, which records each wait.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  std::int64_t unix_ms() override { return wall_ms; }
  std::vector<std::chrono::milliseconds> sleeps;
  std::int64_t wall_ms = 1'800'000'000'000;  // 2027-01-15

 private:
  std::chrono::steady_clock::time_point now_{};
};

// The desktop state's session, token, epoch and login flag as the account code sees them.
class FakeState final : public SessionSource, public LoginSessionSink {
 public:
  std::expected<SessionWithToken, AccountCode> current_session() override;
  void clear_session_if_current(const SessionWithToken& session) override;
  std::expected<LoginAttempt, AccountCode> login_in_progress_flag() override;
  void release_login_attempt(const LoginAttempt& attempt) override;
  std::expected<void, AccountCode> store_session(const LoginAttempt& attempt, const ValidatedSession& session,
                                                 std::string&& token) override;

  void sign_in(const SessionWithToken& session);
  void sign_out();

  std::mutex mutex;
  std::optional<SessionWithToken> session;
  std::optional<ValidatedSession> stored;
  std::uint64_t epoch = 0;
  bool login_running = false;
  int releases = 0;
};

// A raw HTTP/1.1 exchange with 127.0.0.1:port: writes `bytes`, reads until the peer closes.
[[nodiscard]] std::string raw_exchange(std::uint16_t port, std::string_view bytes);

// Follows the approval URL on the fake service and calls the callback it names, as a browser
// would after approval; before that, runs `before_callback` (stray requests of a test).
class FakeBrowser final : public UrlOpener {
 public:
  explicit FakeBrowser(const FakeService& service) : service_(service) {}
  ~FakeBrowser() { join(); }
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;
  void join() {
    if (worker_.joinable()) worker_.join();
  }
  bool open(const std::string& url) override;
  std::function<void(std::uint16_t callback_port)> before_callback;
  std::vector<std::string> opened;
  std::string last_answer;

 private:
  const FakeService& service_;
  std::thread worker_;
};

}  // namespace ledgrove::desktop::account::testing
