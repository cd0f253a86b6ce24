/*
 * Supplies the moving parts that the account tests run against. A Python child process serves
 * HTTPS on the port it prints, and the tests steer it and read its request log through clients
 * built from its own CA file. A mutex-guarded state plays session source and login sink, with an
 * epoch that makes older logins stale. The browser double fetches the approval page, then calls
 * the named loopback callback from a worker thread, so its answer may be read only after join().
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "ledgrove/account/session_checks.hpp"
#include "ledgrove/contracts/json_read.hpp"

extern char** environ;

namespace ledgrove::desktop::account::testing {
namespace {

std::filesystem::path service_script() {
  return std::filesystem::path(LEDGROVE_TEST_DATA).parent_path() / "fake_service" / "fake_control_service.py";
}

// Spawns argv with its standard output on a pipe: the child's pid and the read end.
std::pair<pid_t, int> spawn_with_pipe(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay alive until posix_spawnp returns; the list has
  // to end in a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, reads would never reach end of file, even after the child
  // exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-account-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}
TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv) {
  auto [pid, fd] = spawn_with_pipe(argv);
  if (pid < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  int status = 0;
  // The pipe is drained before the wait: a child with more output than the pipe holds would block
  // on writing, and waiting first would hang both.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

FakeService::FakeService() {
  auto [pid, fd] = spawn_with_pipe({"python3", service_script().string(), folder_.path().string()});
  if (pid < 0) throw std::runtime_error("cannot start the fake service");
  pid_ = pid;
  // Reads up to the first newline, which blocks until the service reports its port. "port 40123"
  // gives 40123; a child that ends without output leaves the line empty and fails the check below.
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  if (!line.starts_with("port ")) throw std::runtime_error("the fake service did not start: " + line);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

FakeService::~FakeService() {
  // The service is stopped and reaped here, before the members are destroyed, so it is gone when
  // folder_ removes its files.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::shared_ptr<HttpClient> FakeService::client() const {
  return *make_https_client(control_client_settings(config()));
}

void FakeService::admin(std::string_view path, std::string_view body) const {
  HttpRequest request;
  request.method = "POST";
  // origin_text() ends in a slash, so the one that opens path is dropped: "/__script" is appended
  // as "__script". An empty path would make substr throw.
  request.url = origin_text() + std::string(path.substr(1));
  request.body = std::string(body);
  auto reply = client()->send(request);
  if (!reply || reply->status != 204) throw std::runtime_error("fake service admin call failed");
}

void FakeService::script(std::string_view json_text) const { admin("/__script", json_text); }
void FakeService::session_overrides(std::string_view json_text) const { admin("/__session", json_text); }
void FakeService::reset() const { admin("/__reset", "{}"); }

contracts::json::Array FakeService::requests() const {
  HttpRequest request;
  request.url = origin_text() + "__requests";
  request.body_limit = 1 << 24;
  auto reply = client()->send(request);
  if (!reply) throw std::runtime_error("fake service unreachable");
  auto value = contracts::json::read_json(reply->body);
  if (!value || !value->is_array()) throw std::runtime_error("fake service requests unreadable");
  return *value->if_array();
}

std::size_t FakeService::count_requests(std::string_view path_prefix) const {
  std::size_t n = 0;
  for (const auto& request : requests()) {
    const auto* path = request.find("path")->if_string();
    if (path != nullptr && path->starts_with(path_prefix)) ++n;
  }
  return n;
}

std::expected<SessionWithToken, AccountCode> FakeState::current_session() {
  std::lock_guard lock(mutex);
  if (!session) return std::unexpected(AccountCode::SessionRequired);
  return *session;
}

void FakeState::clear_session_if_current(const SessionWithToken& candidate) {
  std::lock_guard lock(mutex);
  // All five fields must match, so a late clear for an old session leaves a newer one alone, such
  // as the same token at generation 2. The epoch stays as it is.
  if (session && constant_time_equal(session->token, candidate.token) && session->root == candidate.root &&
      session->installation_id == candidate.installation_id && session->generation == candidate.generation &&
      session->expires_at == candidate.expires_at)
    session.reset();
}

std::expected<LoginAttempt, AccountCode> FakeState::login_in_progress_flag() {
  std::lock_guard lock(mutex);
  if (login_running) return std::unexpected(AccountCode::LoginInProgress);
  login_running = true;
  // The attempt remembers the epoch it began in, which store_session compares later.
  return LoginAttempt{epoch};
}

void FakeState::release_login_attempt(const LoginAttempt&) {
  std::lock_guard lock(mutex);
  login_running = false;
  ++releases;
}

std::expected<void, AccountCode> FakeState::store_session(const LoginAttempt& attempt, const ValidatedSession& record,
                                                          std::string&& token) {
  std::lock_guard lock(mutex);
  // A login begun at epoch 3 is stale once sign_out() has made it 4: its token is wiped and no
  // session is stored. Raising the epoch on success also keeps one attempt from storing twice.
  if (attempt.epoch != epoch) {
    wipe(token);
    return std::unexpected(AccountCode::SessionLoginStale);
  }
  ++epoch;
  stored = record;
  session = SessionWithToken{std::move(token), record.root, record.installation_id, record.expires_at, record.generation};
  return {};
}

void FakeState::sign_in(const SessionWithToken& s) {
  std::lock_guard lock(mutex);
  ++epoch;
  session = s;
}
void FakeState::sign_out() {
  std::lock_guard lock(mutex);
  ++epoch;
  session.reset();
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A short send continues from the first unsent byte.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[1024];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

bool FakeBrowser::open(const std::string& url) {
  opened.push_back(url);
  HttpRequest request;
  request.url = url;
  request.body_limit = 8192;
  auto reply = service_.client()->send(request);
  if (!reply || reply->status != 200) return false;
  auto page = contracts::json::read_json(reply->body);
  const auto* redirect = page ? page->find("redirect") : nullptr;
  if (redirect == nullptr || redirect->if_string() == nullptr) return false;
  auto target = parse_url(*redirect->if_string());
  if (!target || !target->port) return false;
  std::string path_and_query = target->pathname() + (target->query ? "?" + *target->query : "");
  std::uint16_t port = *target->port;
  // The browser runs on its own while the sign-in waits for the callback.
  join();
  // The earlier worker must be joined first, as assigning to a joinable std::thread terminates the
  // program. Port and path are captured by value because open() can return before the thread ends.
  worker_ = std::thread([this, port, path_and_query] {
    if (before_callback) before_callback(port);
    last_answer = raw_exchange(port, "GET " + path_and_query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(port) + "\r\n\r\n");
  });
  return true;
}

}  // namespace ledgrove::desktop::account::testing
