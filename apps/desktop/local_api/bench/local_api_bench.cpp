// Requests a second through the whole server over loopback: connect, head, guard, route,
// answer, close. One client at a time, so the figure is one connection's round trip. The CPU
// column is the whole process's, so it counts the server's threads beside the client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "ledgrove/local_api/server.hpp"

namespace ledgrove::desktop::local_api {
namespace {

// Serves a result of 100 rows shaped like the store's; everything else is refused.
class PageBackend : public LocalApiBackend {
 public:
  // The page is built once, before any request, so the timed loop does not pay for assembling the
  // rows.
  PageBackend() {
    json::Array rows;
    for (int i = 0; i < 100; ++i) {
      json::Object entry;
      entry.emplace("amountCents", json::Value("12345"));
      entry.emplace("date", json::Value("2025-01-15"));
      // Starting at 100000 keeps the ids the same length, entry-100000 to entry-100099, so the
      // rows are equal in size.
      entry.emplace("entryId", json::Value("entry-" + std::to_string(100000 + i)));
      entry.emplace("reference", json::Value("NSU 884422"));
      json::Object row;
      row.emplace("allocations", json::Value(json::Array{}));
      row.emplace("entry", json::Value(std::move(entry)));
      row.emplace("residualCents", json::Value("0"));
      row.emplace("revision", json::Value::unsigned_integer(3));
      row.emplace("state", json::Value("matched"));
      rows.emplace_back(std::move(row));
    }
    json::Object page;
    page.emplace("nextCursor", json::Value("c100"));
    page.emplace("rows", json::Value(std::move(rows)));
    page.emplace("runId", json::Value("run-1"));
    page_ = json::Value(std::move(page));
  }
  BackendResult<wire::PreflightReport> preflight(const ApiCaller&, std::vector<wire::SourceMappingRequest>) override {
    return std::unexpected(std::string("X"));
  }
  BackendResult<PreparedRun> prepare_run(std::string, std::vector<wire::SourceMappingRequest>, std::string,
                                         std::string, std::string) override {
    return std::unexpected(std::string("X"));
  }
  BackendResult<RunState> run_state(const ApiCaller&, std::string_view) override { return RunState::Completed; }
  BackendResult<RunState> start_run(const ApiCaller&, std::string_view) override {
    return std::unexpected(std::string("X"));
  }
  BackendResult<RunState> cancel_run(const ApiCaller&, std::string_view) override {
    return std::unexpected(std::string("X"));
  }
  // Run id, cursor and page size are ignored: each call hands back a copy of the same 100 rows, so
  // copying the page is part of the measured cost.
  BackendResult<json::Value> result_page(const ApiCaller&, std::string_view, const std::optional<std::string>&,
                                         std::size_t) override {
    return page_;
  }
  BackendResult<ExportRenderer> read_export(const ApiCaller&, std::string_view, wire::ExportFormatRequest) override {
    return std::unexpected(std::string("X"));
  }

 private:
  json::Value page_;
};

// Owns a running server and the token the client needs. The registry is created by its member
// initialiser, before the constructor body issues a token from it, and is then shared with the
// server so that it knows that token.
struct Server {
  Server() {
    auto issued = issue_api_token(*registry, "ABCD1234", std::vector{LocalApiScope::ResultsRead});
    // Copied into a string of its own, because the issued result is gone when the constructor
    // ends.
    token = std::string(issued->token.text());
    auto started = start_local_api_server(
        registry, LocalApiContext{.backend = std::make_shared<PageBackend>(), .export_destinations = {}, .caller_allowed = {}});
    // Throwing here leaves no half-built Server behind: its destructor does not run, so runtime is
    // never used while empty.
    if (!started) throw std::runtime_error("no server");
    runtime.emplace(std::move(*started));
  }
  ~Server() {
    // Stop comes first, then a wait of at most five seconds for the end; only after that are the
    // members destroyed, runtime before registry.
    runtime->stop();
    (void)runtime->wait_until_ended(std::chrono::seconds(5));
  }
  std::shared_ptr<ApiTokenRegistry> registry = std::make_shared<ApiTokenRegistry>();
  std::string token;
  std::optional<LocalApiRuntime> runtime;
};

// One request; answers the number of bytes received.
std::size_t round_trip(std::uint16_t port, const std::string& request) {
  // A new socket for each call, so the cost of connecting is in each measured round trip.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  // The request counts as sent only if one send takes all of it. MSG_NOSIGNAL turns a connection
  // closed by the other side into an error result, where a signal would end the process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    while (true) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the server has closed the connection, which is how the end of the answer is
      // known; an error also ends the loop, keeping the bytes counted so far.
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  // Stays 0 when connecting or sending failed, which the caller reports as no answer.
  return total;
}

void run(benchmark::State& state, std::string_view target) {
  // Started before the loop, so its start-up is not timed. The library may call this function
  // several times while it settles on an iteration count, and each call gets a fresh server and
  // token.
  Server server;
  const std::uint16_t port = server.runtime->port();
  // The port is known only once the server runs, so the request is put together here, once, and
  // reused. The empty line at its end closes the head; a GET sends no body.
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + server.token + "\r\nUser-Agent: bench\r\n\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t got = round_trip(port, request);
    if (got == 0) state.SkipWithError("no answer");
    bytes += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Counts all that was received, response heads included, not just the JSON.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Capabilities(benchmark::State& state) { run(state, "/v1/capabilities"); }
void BM_ResultPage100Rows(benchmark::State& state) { run(state, "/v1/runs/run-1/result?pageSize=100"); }
// Rates are taken from wall-clock time, since the client spends much of a round trip blocked in
// recv, which uses no CPU time.
BENCHMARK(BM_Capabilities)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ResultPage100Rows)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace ledgrove::desktop::local_api
