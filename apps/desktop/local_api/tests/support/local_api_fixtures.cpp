/*
 * Drives a local HTTP server from a test over a raw loopback socket and stands in for the backend
 * behind it. A running server joins a token registry, a scripted backend and export destinations;
 * a test builds request text with its port and token, sends it, and parses the bytes that come
 * back. The backend's answers are plain fields, while its call log sits behind a mutex because
 * server threads may write it as the test reads. The last part holds an export halfway through its
 * write, so that a test can check what else still proceeds meanwhile.
 */
#include "support/local_api_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "ledgrove/contracts/json_read.hpp"

namespace ledgrove::desktop::local_api::testing {

using Clock = std::chrono::steady_clock;

// A failed socket or connect returns early with `connected` false and `elapsed` still zero.
// Otherwise whatever arrived before the close, an error or the timeout is kept in `received`.
Exchange exchange(std::uint16_t port, std::string_view bytes, bool close_sending, std::chrono::milliseconds timeout) {
  Exchange result;
  const auto started = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return result;
  }
  result.connected = true;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The server may answer and close before it has read everything. MSG_NOSIGNAL turns the
    // resulting SIGPIPE into an error return, and leaving the loop still lets the early answer be
    // read below.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  if (close_sending) ::shutdown(fd, SHUT_WR);
  // Counted from before the connect, so time spent connecting and sending shortens the time left
  // for reading.
  const auto deadline = started + timeout;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds down to 0, which would make poll spin, and a negative
    // timeout would make it wait without end; hence the minimum of 1. A timeout or an interrupted
    // poll goes back to the deadline check.
    if (::poll(&entry, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    result.received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return result;
}

// The bracketed fallbacks let a test compare the code directly and see in the failure text whether
// the body was not JSON or had no string "code".
std::string Answer::code() const {
  auto value = contracts::json::read_strict_json(body);
  if (!value) return "<not json>";
  const auto* member = value->find("code");
  return member && member->if_string() ? *member->if_string() : "<no code>";
}

std::optional<Answer> parse_answer(std::string_view received) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos || !received.starts_with("HTTP/1.1 ")) return std::nullopt;
  Answer answer;
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives "200" here.
  answer.status = std::stoi(std::string(received.substr(9, 3)));
  std::string_view lines = received.substr(0, end);
  lines.remove_prefix(std::min(lines.size(), lines.find("\r\n") + 2));
  while (!lines.empty()) {
    const std::size_t cut = lines.find("\r\n");
    const std::string_view line = lines.substr(0, cut);
    const std::size_t colon = line.find(": ");
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    // `lines` stops before the blank line, so the last header has no line break after it and ends
    // the loop.
    if (cut == std::string_view::npos) break;
    lines.remove_prefix(cut + 2);
  }
  answer.body = std::string(received.substr(end + 4));
  return answer;
}

// `extra` is inserted as it stands, so each header line in it must bring its own "\r\n". An empty
// token leaves the Authorization header out altogether.
std::string get_request(std::uint16_t port, std::string_view target, std::string_view token, std::string_view extra) {
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += extra;
  request += "\r\n";
  return request;
}

std::string post_request(std::uint16_t port, std::string_view target, std::string_view token, std::string_view body,
                         std::string_view extra) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += extra;
  request += "\r\n";
  request += body;
  return request;
}

// --- fake backend -------------------------------------------------------------------------------

void FakeBackend::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

BackendResult<wire::PreflightReport> FakeBackend::preflight(const ApiCaller&, std::vector<wire::SourceMappingRequest> m) {
  // Recorded before the throw, so a job that fails still shows up in calls().
  record("preflight:" + std::to_string(m.size()));
  if (throw_in_jobs) throw std::runtime_error("job failed");
  return preflight_answer;
}

BackendResult<PreparedRun> FakeBackend::prepare_run(std::string root, std::vector<wire::SourceMappingRequest>,
                                                    std::string key, std::string from, std::string to) {
  record("prepare:" + root + ":" + key.substr(0, 4) + ":" + from + ".." + to);
  if (throw_in_jobs) throw std::runtime_error("job failed");
  return prepare_answer;
}

// The run state calls keep no state between them: start_run does not change what run_state
// answers, and throw_in_jobs has no effect on them.
BackendResult<RunState> FakeBackend::run_state(const ApiCaller&, std::string_view run_id) {
  record("state:" + std::string(run_id));
  return state_answer;
}

BackendResult<RunState> FakeBackend::start_run(const ApiCaller&, std::string_view run_id) {
  record("start:" + std::string(run_id));
  return start_answer;
}

BackendResult<RunState> FakeBackend::cancel_run(const ApiCaller&, std::string_view run_id) {
  record("cancel:" + std::string(run_id));
  return cancel_answer;
}

BackendResult<json::Value> FakeBackend::result_page(const ApiCaller&, std::string_view run_id,
                                                    const std::optional<std::string>& cursor, std::size_t page_size) {
  {
    // The block ends the lock before record() takes the same mutex, which is not recursive and
    // would otherwise deadlock.
    std::lock_guard lock(mutex_);
    last_page = {cursor.value_or("<none>"), page_size};
  }
  record("page:" + std::string(run_id));
  if (result_error) return std::unexpected(*result_error);
  std::size_t start = 0;
  if (cursor) {
    if (cursor->empty() || !cursor->starts_with("c")) return std::unexpected(std::string("INVALID_PAGE"));
    // A cursor is "c" plus the index of the next row. With 250 rows and pages of 100, "c100"
    // yields rows 100 to 199 and the next cursor "c200"; that page ends at 250 and its nextCursor
    // is null.
    start = std::stoul(cursor->substr(1));
  }
  json::Array rows;
  const std::size_t end = std::min(result_rows, start + page_size);
  for (std::size_t i = start; i < end; ++i) {
    json::Object row;
    row.emplace("allocations", json::Value(json::Array{}));
    row.emplace("entry", json::Value("entry-" + std::to_string(i)));
    row.emplace("residualCents", json::Value("0"));
    row.emplace("revision", json::Value::unsigned_integer(1));
    row.emplace("state", json::Value("matched"));
    rows.emplace_back(std::move(row));
  }
  json::Object page;
  page.emplace("nextCursor", end < result_rows ? json::Value("c" + std::to_string(end)) : json::Value());
  page.emplace("rows", json::Value(std::move(rows)));
  page.emplace("runId", json::Value(run_id));
  return json::Value(std::move(page));
}

BackendResult<ExportRenderer> FakeBackend::read_export(const ApiCaller&, std::string_view run_id,
                                                       wire::ExportFormatRequest format) {
  record("export:" + std::string(run_id) + ":" + std::string(wire::spelling(format)));
  if (throw_in_jobs) throw std::runtime_error("job failed");
  if (export_error) return std::unexpected(*export_error);
  // The script is copied into the renderer, so it needs neither this object nor its later field
  // values. With the default 8 bytes, a midway failure writes the first 4, "a;b\n", and then
  // reports false.
  return ExportRenderer([bytes = export_bytes, over = export_over_cap, midway = export_fails_midway](int fd, std::uint64_t cap) {
    if (over || bytes.size() > cap) return false;
    const std::size_t count = midway ? bytes.size() / 2 : bytes.size();
    if (::write(fd, bytes.data(), count) != static_cast<ssize_t>(count)) return false;
    return !midway;
  });
}

// --- running server -----------------------------------------------------------------------------

RunningServer::RunningServer(std::vector<LocalApiScope> scopes, ServerOptions options) {
  auto issued = issue_api_token(*registry, "ABCD1234", scopes);
  if (!issued) throw std::runtime_error("token not issued");
  token = std::string(issued->token.text());
  token_id = issued->token_id;
  auto started = start_local_api_server(registry, LocalApiContext{.backend = backend, .export_destinations = destinations, .caller_allowed = {}}, options);
  if (!started) throw std::runtime_error("server not started");
  runtime.emplace(std::move(*started));
}

RunningServer::~RunningServer() {
  // The server is stopped and given up to 30 seconds to end before the members it shares are
  // released.
  runtime->stop();
  (void)runtime->wait_until_ended(std::chrono::seconds(30));
}

ExportRenderer HeldWrite::renderer() {
  // Captures `this`, so the HeldWrite must outlive every use of the renderer.
  return [this](int fd, std::uint64_t cap) {
    if (bytes_.size() > cap) return false;
    const std::size_t half = bytes_.size() / 2;
    if (::write(fd, bytes_.data(), half) != static_cast<ssize_t>(half)) return false;
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    // `released_` is never reset: a release() that comes first lets the write pass without
    // stopping.
    changed_.wait(lock, [this] { return released_; });
    lock.unlock();
    return ::write(fd, bytes_.data() + half, bytes_.size() - half) == static_cast<ssize_t>(bytes_.size() - half);
  };
}

// Has no timeout, and a renderer that refuses because of the cap never sets `reached_`.
void HeldWrite::wait_reached() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return reached_; });
}

void HeldWrite::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool returns_while_held(HeldWrite& held, const std::function<void()>& step) {
  // Far beyond what any of the steps takes on a loaded machine: only a step that waits for the
  // write reaches it.
  constexpr auto kGuard = std::chrono::seconds(60);
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(kGuard) == std::future_status::ready) {
    // Rethrows what the step threw. On this path the write is still held, and letting it go is
    // left to the caller.
    done.get();
    return true;
  }
  // Must come before get(), which would otherwise wait forever on a step that itself waits for the
  // write.
  held.release();
  done.get();
  return false;
}

// The listing's own open descriptor is counted too, so compare two results of this function
// instead of reading one as an exact total.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace ledgrove::desktop::local_api::testing
