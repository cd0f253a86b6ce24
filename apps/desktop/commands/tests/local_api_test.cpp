// The local API commands as the window calls them, and the API's routes over the real import
// session, run coordinator, worker and stored results, driven by curl as a user's script would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/selection.hpp"
#include "ledgrove/engine/export/export.hpp"
#include "ledgrove/local_api/commands.hpp"
#include "ledgrove/local_api/export_destination.hpp"
#include "ledgrove/results/result_reads.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/local_api_world.hpp"

namespace ledgrove::desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::curl;
using testing::LocalApiWorld;
using testing::thread_count;

json::Object args_of(std::string_view key, json::Value value) {
  json::Object args;
  args.emplace(std::string(key), std::move(value));
  return args;
}

json::Value scopes_of(std::initializer_list<std::string_view> texts) {
  json::Array array;
  for (const auto text : texts) array.emplace_back(text);
  return json::Value(std::move(array));
}

const json::Value& member(const json::Value& object, std::string_view name) {
  static const json::Value missing;
  const json::Value* found = object.find(name);
  return found == nullptr ? missing : *found;
}

std::size_t row_count(const json::Value& page) {
  const auto* rows = member(page, "rows").if_array();
  return rows ? rows->size() : std::size_t(-1);
}

std::string text_of(const json::Value& value) {
  const auto* text = value.if_string();
  return text ? *text : std::string("<not a text>");
}

// One curl exchange: the status and the body read as JSON (null when it is not JSON).
struct Reply {
  std::string status;
  std::string body;
  json::Value value;
  [[nodiscard]] std::string code() const { return text_of(member(value, "code")); }
};

struct Api {
  std::uint16_t port = 0;
  std::string token;

  [[nodiscard]] Reply send(const std::string& arguments) const {
    const std::string printed = curl("-H 'Authorization: Bearer " + token + "' -w ' %{http_code}' " + arguments);
    Reply reply;
    const std::size_t blank = printed.rfind(' ');
    reply.status = blank == std::string::npos ? printed : printed.substr(blank + 1);
    reply.body = blank == std::string::npos ? std::string() : printed.substr(0, blank);
    if (auto read = contracts::json::read_json(reply.body)) reply.value = std::move(*read);
    return reply;
  }
  [[nodiscard]] Reply get(const std::string& path, const std::string& query_arguments = "") const {
    return send(query_arguments + " " + testing::base_url(port) + path);
  }
  [[nodiscard]] Reply post(const std::string& path, const std::string& body, const std::string& headers = "") const {
    return send(headers + " -H 'Content-Type: application/json' --data-binary '" + body + "' " +
                testing::base_url(port) + path);
  }
};

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string key_header(std::string_view key) { return "-H 'idempotency-key: " + std::string(key) + "'"; }

// Polls the run's status as a script does until it reads "completed", for at most 60 s.
::testing::AssertionResult completes(const Api& api, const std::string& run_id) {
  Reply status;
  if (runs::testing::eventually(
          [&] {
            status = api.get("/v1/runs/" + run_id);
            return text_of(member(status.value, "state")) == "completed";
          },
          60000ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << status.status << " " << status.body;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- the window's commands ----------------------------------------------------------------------

TEST(LocalApiCommands, AForeignCallerIsRefusedBeforeAnyCommandActs) {
  LocalApiWorld world;
  const auto [port, token] = world.enable_all_scopes();
  ASSERT_NE(port, 0);
  auto before = world.call("get_local_api_status");
  ASSERT_TRUE(before);
  const std::string token_id = text_of(member(*before, "tokenId"));

  const shell::CallingWindow foreign[] = {
      testing::foreign_window("tour", "ledgrove://localhost/"),
      testing::foreign_window("main", "https://example.com/"),
  };
  for (const auto& window : foreign) {
    struct Case {
      std::string_view command;
      json::Object args;
    };
    const Case cases[] = {
        {"enable_local_api", args_of("scopes", scopes_of({"runs:write"}))},
        {"disable_local_api", {}},
        {"revoke_local_api_token", args_of("tokenId", json::Value(token_id))},
        {"get_local_api_status", {}},
    };
    for (const auto& c : cases) {
      auto answer = world.call(c.command, c.args, &window);
      ASSERT_FALSE(answer) << c.command;
      EXPECT_EQ(answer.error(), "FORBIDDEN") << c.command << " from " << window.label << " " << window.url;
    }
  }
  auto after = world.call("get_local_api_status");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);  // still on, same port, token and scopes
}

TEST(LocalApiCommands, AnswersShowTheTokenOnceAndTheScopesInTheirOrder) {
  LocalApiWorld world;
  auto refused = world.call("enable_local_api", args_of("scopes", scopes_of({"runs:write", "runs:write"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "API_TOKEN_REQUEST_INVALID");

  auto enabled = world.call("enable_local_api", args_of("scopes", scopes_of({"exports:write", "runs:write"})));
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(text_of(member(*enabled, "token")).size(), 43u);
  const std::string token_id = text_of(member(*enabled, "tokenId"));
  EXPECT_EQ(token_id.size(), 24u);
  EXPECT_EQ(member(*enabled, "scopes"), scopes_of({"exports:write", "runs:write"}));
  const json::Value port = member(*enabled, "port");

  auto again = world.call("enable_local_api", args_of("scopes", scopes_of({"results:read"})));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "LOCAL_API_ALREADY_ENABLED");

  // The status members in their fixed order, and no token member.
  const json::Value on = json::Value::ordered_object({{"enabled", json::Value(true)},
                                                      {"port", port},
                                                      {"tokenId", json::Value(token_id)},
                                                      {"scopes", scopes_of({"exports:write", "runs:write"})}});
  EXPECT_EQ(world.call("get_local_api_status"), on);

  auto unknown = world.call("revoke_local_api_token", args_of("tokenId", json::Value("not-the-token-id")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "API_TOKEN_UNKNOWN");
  EXPECT_EQ(world.call("revoke_local_api_token", args_of("tokenId", json::Value(token_id))), json::Value());

  const json::Value off = json::Value::ordered_object({{"enabled", json::Value(false)},
                                                       {"port", json::Value()},
                                                       {"tokenId", json::Value()},
                                                       {"scopes", json::Value(json::Array{})}});
  EXPECT_EQ(world.call("get_local_api_status"), off);
  EXPECT_EQ(world.call("disable_local_api"), json::Value());
  EXPECT_EQ(world.call("disable_local_api"), json::Value());
}

// --- the routes over the real program parts -----------------------------------------------------

// The real worker, whose session holds still at its start frame until the test lets it go on:
// the worker is up and holds its execution fence while its start frame waits, so its run stays
// live for as long as the test needs. The first worker is held, and after hold_next() the next
// one; the others run as they come.
class HeldWorkers final : public runs::WorkerLauncher {
 public:
  std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(
      const platform::ChildCommand& command) override {
    auto child = real_.launch(command);
    if (!child) return child;
    launches_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (!armed_) return child;
    armed_ = false;
    return std::make_shared<Held>(std::move(*child), gone_);
  }
  // Lets the held worker go on; a worker not launched yet is not held.
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    if (!released_) go_.set_value();
    released_ = true;
  }
  // Holds the next worker launched (a worker still held goes on).
  void hold_next() {
    std::lock_guard lock(mutex_);
    if (!released_) go_.set_value();
    go_ = std::promise<void>();
    gone_ = go_.get_future().share();
    released_ = false;
    armed_ = true;
  }
  [[nodiscard]] int launches() const { return launches_.load(); }

 private:
  class Held final : public platform::Child {
   public:
    Held(std::shared_ptr<platform::Child> child, std::shared_future<void> gone)
        : child_(std::move(child)), gone_(std::move(gone)) {}
    std::expected<void, std::error_code> write_input(std::string_view bytes) override {
      gone_.wait();
      return child_->write_input(bytes);
    }
    void close_input() noexcept override { child_->close_input(); }
    std::expected<std::size_t, std::error_code> read_output(std::span<char> buffer) override {
      return child_->read_output(buffer);
    }
    std::expected<bool, std::error_code> wait_output(platform::ChildClock::time_point deadline) override {
      return child_->wait_output(deadline);
    }
    void close_output() noexcept override { child_->close_output(); }
    std::expected<std::optional<platform::ChildExit>, std::error_code> try_wait() override {
      return child_->try_wait();
    }
    std::expected<std::optional<platform::ChildExit>, std::error_code> wait_until(
        platform::ChildClock::time_point deadline) override {
      return child_->wait_until(deadline);
    }
    std::expected<void, std::error_code> terminate() override { return child_->terminate(); }

   private:
    std::shared_ptr<platform::Child> child_;
    std::shared_future<void> gone_;
  };

  runs::ProcessLauncher real_;
  std::atomic<int> launches_{0};
  std::mutex mutex_;
  bool armed_ = true;
  bool released_ = false;
  std::promise<void> go_;
  std::shared_future<void> gone_ = go_.get_future().share();
};

TEST(LocalApiOverRealRuns, AScriptCreatesPollsPagesExportsAndIsRefusedOnceTheTokenIsRevoked) {
  // The run is held live until the requests that need it live have been answered: once it ends it
  // gives its files back, and a request over them is then refused for its sources first.
  auto workers = std::make_shared<HeldWorkers>();
  LocalApiWorld world(workers);
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { workers->release(); });
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};
  const auto folder = world.dir.path() / "exportacoes";
  std::filesystem::create_directory(folder);
  auto destination = local_api::register_export_destination(*world.state->export_destinations(), folder);
  ASSERT_TRUE(destination);

  const Reply preflight = api.post("/v1/preflight", world.preflight_body());
  ASSERT_EQ(preflight.status, "200") << preflight.body;
  EXPECT_EQ(text_of(member(preflight.value, "overall")), "ready") << preflight.body;

  const Reply created = api.post("/v1/runs", world.run_body(), key_header(kKey));
  ASSERT_EQ(created.status, "201") << created.body;
  EXPECT_EQ(text_of(member(created.value, "state")), "running");
  const std::string run_id = text_of(member(created.value, "runId"));

  // The same request again names the same run and starts nothing; other content under the same
  // key is refused and creates nothing.
  const Reply repeated = api.post("/v1/runs", world.run_body(), key_header(kKey));
  EXPECT_EQ(repeated.status, "200") << repeated.body;
  EXPECT_EQ(text_of(member(repeated.value, "runId")), run_id);
  const Reply conflict = api.post("/v1/runs", world.run_body("2024-03-02", "2024-03-31"), key_header(kKey));
  EXPECT_EQ(conflict.status, "409") << conflict.body;
  EXPECT_EQ(conflict.code(), "IDEMPOTENCY_KEY_CONFLICT");

  workers->release();
  ASSERT_TRUE(completes(api, run_id));

  // Six entries: four on the first page with a cursor to the rest.
  const Reply first = api.get("/v1/runs/" + run_id + "/result", "-G --data-urlencode pageSize=4");
  ASSERT_EQ(first.status, "200") << first.body;
  ASSERT_EQ(row_count(first.value), 4u);
  EXPECT_EQ(text_of(member(first.value, "runId")), run_id);
  const std::string cursor = text_of(member(first.value, "nextCursor"));
  const Reply rest = api.get("/v1/runs/" + run_id + "/result",
                             "-G --data-urlencode pageSize=4 --data-urlencode 'cursor=" + cursor + "'");
  ASSERT_EQ(rest.status, "200") << rest.body;
  EXPECT_EQ(row_count(rest.value), 2u);
  EXPECT_TRUE(member(rest.value, "nextCursor").is_null());

  // Each format lands whole under its own name, byte for byte what the exporter makes of the
  // stored run; a second export of a format finds its file and leaves it.
  auto identity = world.state->local_read_identity();
  ASSERT_TRUE(identity);
  auto snapshot = results::read_export_snapshot(world.coordinator->store(), run_id, *identity);
  ASSERT_TRUE(snapshot);
  const engine::ExportDocument document{snapshot->manifest, snapshot->entries, snapshot->result};
  const std::pair<std::string_view, engine::ExportFormat> formats[] = {
      {"csv", engine::ExportFormat::Csv}, {"xlsx", engine::ExportFormat::Xlsx}, {"json", engine::ExportFormat::Json}};
  for (const auto& [format, engine_format] : formats) {
    const std::string body = R"({"format":")" + std::string(format) + R"(","destinationHandle":")" + *destination + R"("})";
    const Reply exported = api.post("/v1/runs/" + run_id + "/exports", body);
    ASSERT_EQ(exported.status, "200") << exported.body;
    engine::MemorySink expected;
    ASSERT_TRUE(engine::export_checked_result(document, engine_format, expected));
    const std::string written = read_file(folder / ("conciliacao." + std::string(format)));
    EXPECT_EQ(written, expected.bytes()) << format;
    EXPECT_EQ(member(exported.value, "bytes"), json::Value::unsigned_integer(written.size()));
    const Reply twice = api.post("/v1/runs/" + run_id + "/exports", body);
    EXPECT_EQ(twice.status, "422");
    EXPECT_EQ(twice.code(), "EXPORT_DESTINATION_EXISTS");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);

  auto status_now = world.call("get_local_api_status");
  ASSERT_TRUE(status_now);
  ASSERT_TRUE(world.call("revoke_local_api_token", args_of("tokenId", member(*status_now, "tokenId"))));
  // The token is gone at once and the port closes within the server's poll.
  const Reply refused = api.get("/v1/runs/" + run_id);
  EXPECT_TRUE(refused.status == "401" || refused.status == "000") << refused.status << " " << refused.body;
  EXPECT_TRUE(runs::testing::eventually([&] { return api.get("/v1/capabilities").status == "000"; }, 5000ms));
}

// The script names the files the user picked in the window; the user picking again in the window
// (for the page's next import) must not take them from it.
TEST(LocalApiOverRealRuns, AScriptsSourcesStayReadyAfterAnotherPickInTheWindow) {
  LocalApiWorld world;
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  register_selection_commands(*world.registry, {world.pool, dialogs});
  const auto erp = world.dir.path() / "razao.csv";
  const auto bank = world.dir.path() / "extrato.ofx";
  const auto pick = [&](std::vector<std::filesystem::path> files) {
    dialogs->push_open(std::move(files));
    std::vector<std::string> ids;
    auto picked = world.call("select_inputs");
    if (!picked || picked->if_array() == nullptr) {
      ADD_FAILURE() << (picked ? "not a list" : picked.error());
      return ids;
    }
    for (const auto& item : *picked->if_array()) ids.push_back(text_of(member(item, "id")));
    return ids;
  };
  const auto handles = pick({erp, bank});
  ASSERT_EQ(handles.size(), 2u);
  world.erp_handle = handles[0];
  world.bank_handle = handles[1];
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};

  const Reply before = api.post("/v1/preflight", world.preflight_body());
  ASSERT_EQ(before.status, "200") << before.body;
  EXPECT_EQ(text_of(member(before.value, "overall")), "ready") << before.body;

  struct Case {
    std::string_view what;
    std::vector<std::filesystem::path> files;
  };
  const Case picks[] = {
      {"another file", {bank}},
      {"the dialog closed", {}},
      {"the same two files", {erp, bank}},
  };
  for (const auto& c : picks) {
    pick(c.files);
    const Reply after = api.post("/v1/preflight", world.preflight_body());
    ASSERT_EQ(after.status, "200") << c.what << ": " << after.body;
    EXPECT_EQ(text_of(member(after.value, "overall")), "ready") << c.what << ": " << after.body;
    EXPECT_EQ(after.body, before.body) << c.what;
  }

  // The run the script then creates reads the same files through the same handles.
  const Reply created = api.post("/v1/runs", world.run_body(), key_header(kKey));
  ASSERT_EQ(created.status, "201") << created.body;
  const std::string run_id = text_of(member(created.value, "runId"));
  EXPECT_TRUE(completes(api, run_id));
}

// A ledger picked under a name with ":" or "\" is preflighted and run like any other: the
// script is shown its name as it is, and the run keeps a name the store takes.
TEST(LocalApiOverRealRuns, AFileNamedWithAColonOrABackslashRunsToCompletion) {
  LocalApiWorld world;
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  register_selection_commands(*world.registry, {world.pool, dialogs});
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};
  struct Case {
    std::string shown;
    std::string kept;
    std::string_view key;
  };
  const Case cases[] = {
      {"erp 10:30.csv", "erp 10%3A30.csv", "1111111111111111111111111111111111111111111111111111111111111111"},
      {"erp\\jan.csv", "erp%5Cjan.csv", "2222222222222222222222222222222222222222222222222222222222222222"},
      {"C:erp.csv", "C%3Aerp.csv", "3333333333333333333333333333333333333333333333333333333333333333"},
      {"C:\\erp 10:30.csv", "C%3A%5Cerp 10%3A30.csv",
       "4444444444444444444444444444444444444444444444444444444444444444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto erp = world.dir.path() / c.shown;
    std::filesystem::copy_file(world.dir.path() / "razao.csv", erp);
    dialogs->push_open(std::vector<std::filesystem::path>{erp, world.dir.path() / "extrato.ofx"});
    auto picked = world.call("select_inputs");
    ASSERT_TRUE(picked && picked->if_array() != nullptr && picked->if_array()->size() == 2u);
    EXPECT_EQ(text_of(member((*picked->if_array())[0], "displayName")), c.shown);
    world.erp_handle = text_of(member((*picked->if_array())[0], "id"));
    world.bank_handle = text_of(member((*picked->if_array())[1], "id"));

    const Reply preflight = api.post("/v1/preflight", world.preflight_body());
    ASSERT_EQ(preflight.status, "200") << preflight.body;
    EXPECT_EQ(text_of(member(preflight.value, "overall")), "ready") << preflight.body;
    const auto* sources = member(preflight.value, "sources").if_array();
    ASSERT_TRUE(sources != nullptr && !sources->empty()) << preflight.body;
    EXPECT_EQ(text_of(member(sources->front(), "displayName")), c.shown);

    const Reply created = api.post("/v1/runs", world.run_body(), key_header(c.key));
    ASSERT_EQ(created.status, "201") << created.body;
    const std::string run_id = text_of(member(created.value, "runId"));
    ASSERT_TRUE(completes(api, run_id));
    auto stored = vault::load_run_snapshot(*world.workspace.vault(), run_id);
    ASSERT_TRUE(stored);
    std::set<std::string> names;
    for (const auto& input : stored->managed_inputs) names.insert(input.relative_name);
    EXPECT_EQ(names, (std::set<std::string>{c.kept, "extrato.ofx"}));
  }
}

TEST(LocalApiOverRealRuns, AStartWithoutAControlClientLeavesTheRunPreparedForTheSameKey) {
  LocalApiWorld world;
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};

  world.services->sign_out();
  const Reply unavailable = api.post("/v1/runs", world.run_body(), key_header(kOtherKey));
  ASSERT_EQ(unavailable.status, "503") << unavailable.body;
  EXPECT_EQ(unavailable.code(), "CONTROL_UNAVAILABLE");
  auto runs = vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const std::string run_id = runs->front().run_id;
  const Reply prepared = api.get("/v1/runs/" + run_id);
  EXPECT_EQ(text_of(member(prepared.value, "state")), "prepared") << prepared.body;

  world.services->sign_in("user-1");
  const Reply started = api.post("/v1/runs", world.run_body(), key_header(kOtherKey));
  EXPECT_EQ(started.status, "200") << started.body;
  EXPECT_EQ(text_of(member(started.value, "runId")), run_id);
  EXPECT_EQ(text_of(member(started.value, "state")), "running");
}

// The program's backend, with a step of the test's run just before each start: what the other
// request with the same key does between this request's preparation or read of the run and its
// start.
class InterleavedBackend final : public local_api::LocalApiBackend {
 public:
  using Step = std::function<void(local_api::LocalApiBackend& backend, const ApiCaller& caller,
                                  std::string_view run_id)>;
  explicit InterleavedBackend(std::shared_ptr<local_api::LocalApiBackend> inner) : inner_(std::move(inner)) {}

  local_api::BackendResult<wire::PreflightReport> preflight(const ApiCaller& caller,
                                                            std::vector<wire::SourceMappingRequest> mappings) override {
    return inner_->preflight(caller, std::move(mappings));
  }
  local_api::BackendResult<local_api::PreparedRun> prepare_run(std::string root,
                                                               std::vector<wire::SourceMappingRequest> mappings,
                                                               std::string key, std::string from,
                                                               std::string to) override {
    return inner_->prepare_run(std::move(root), std::move(mappings), std::move(key), std::move(from), std::move(to));
  }
  local_api::BackendResult<local_api::RunState> run_state(const ApiCaller& caller,
                                                          std::string_view run_id) override {
    return inner_->run_state(caller, run_id);
  }
  local_api::BackendResult<local_api::RunState> start_run(const ApiCaller& caller,
                                                          std::string_view run_id) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      step = std::exchange(before_start_, {});
    }
    if (step) step(*inner_, caller, run_id);
    return inner_->start_run(caller, run_id);
  }
  local_api::BackendResult<local_api::RunState> cancel_run(const ApiCaller& caller,
                                                           std::string_view run_id) override {
    return inner_->cancel_run(caller, run_id);
  }
  local_api::BackendResult<json::Value> result_page(const ApiCaller& caller, std::string_view run_id,
                                                    const std::optional<std::string>& cursor,
                                                    std::size_t page_size) override {
    return inner_->result_page(caller, run_id, cursor, page_size);
  }
  local_api::BackendResult<local_api::ExportRenderer> read_export(const ApiCaller& caller,
                                                                  std::string_view run_id,
                                                                  wire::ExportFormatRequest format) override {
    return inner_->read_export(caller, run_id, format);
  }

  void before_next_start(Step step) {
    std::lock_guard lock(mutex_);
    before_start_ = std::move(step);
  }

 private:
  std::shared_ptr<local_api::LocalApiBackend> inner_;
  std::mutex mutex_;
  Step before_start_;
};

// The world's backend; `import` and `preparer` stand in for the world's own when given.
std::shared_ptr<InterleavedBackend> interleaved_backend(const LocalApiWorld& world,
                                                        session::ImportFunction import = session::engine_import(),
                                                        std::shared_ptr<session::RunPreparer> preparer = nullptr) {
  return std::make_shared<InterleavedBackend>(make_local_api_backend(
      world.state, LocalApiCommandDeps{.pool = world.pool,
                                       .coordinator = world.coordinator,
                                       .services = world.services,
                                       .preparer = preparer ? std::move(preparer) : world.preparer,
                                       .import = std::move(import),
                                       .server_options = {}}));
}

// The local API over `backend`, with the scopes of run creation and reads.
std::optional<Api> enable_over(LocalApiWorld& world, const std::shared_ptr<InterleavedBackend>& backend) {
  const std::string scopes[] = {"runs:write", "results:read"};
  auto enabled = local_api::enable_local_api(*world.state, backend, scopes);
  if (!enabled) {
    ADD_FAILURE() << "enable_local_api: " << enabled.error();
    return std::nullopt;
  }
  return Api{enabled->port, enabled->token};
}

// Switches the API off and waits for the threads counted before it and any run were started to
// be all that is left: what those threads hold (the store, the crypto library's state of each
// thread) must be let go before the test ends.
void expect_threads_let_go(LocalApiWorld& world, std::ptrdiff_t threads) {
  ASSERT_TRUE(local_api::disable_local_api(*world.state));
  EXPECT_TRUE(runs::testing::eventually([&] { return thread_count() <= threads; }, 20000ms))
      << thread_count() << " threads, " << threads << " before";
}

// The store holds the one run, which ran to its end from a single start.
void expect_one_run_started_once(LocalApiWorld& world, const Api& api, const std::string& run_id) {
  auto runs = vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const std::string stored = runs->front().run_id;
  EXPECT_EQ(stored, run_id);
  EXPECT_TRUE(completes(api, stored));
  // A second start would have numbered its events one generation higher.
  auto generation = vault::latest_control_generation(*world.workspace.vault(), stored);
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, std::optional<std::uint64_t>(1));
}

// The creating request answered 201 "running" and the replay with its key 200 with `replay_state`,
// both for the one run, which ran once; then the API lets its threads go.
void expect_created_and_replayed(LocalApiWorld& world, const Api& api, std::ptrdiff_t threads, const Reply& created,
                                 const Reply& replay, std::string_view replay_state) {
  EXPECT_EQ(created.status, "201") << created.body;
  EXPECT_EQ(text_of(member(created.value, "state")), "running") << created.body;
  const std::string run_id = text_of(member(created.value, "runId"));
  EXPECT_EQ(replay.status, "200") << replay.body;
  EXPECT_EQ(text_of(member(replay.value, "runId")), run_id) << replay.body;
  EXPECT_EQ(text_of(member(replay.value, "state")), replay_state) << replay.body;
  expect_one_run_started_once(world, api, run_id);
  expect_threads_let_go(world, threads);
}

// The creating request with the key, into whose start a repeat comes: `at_start` runs there first
// with the run's id, then the repeat is sent, and the start goes on once `repeat_held` is ready
// (the repeat has reached the point where the test holds it). The creator's reply, then the repeat's.
std::pair<Reply, Reply> create_with_repeat_at_start(LocalApiWorld& world, InterleavedBackend& backend, const Api& api,
                                                    std::future<void>& repeat_held,
                                                    const std::function<void(std::string_view)>& at_start) {
  std::future<Reply> repeat;
  backend.before_next_start([&](local_api::LocalApiBackend&, const ApiCaller&, std::string_view id) {
    at_start(id);
    repeat = std::async(std::launch::async, [&] { return api.post("/v1/runs", world.run_body(), key_header(kKey)); });
    EXPECT_EQ(repeat_held.wait_for(20s), std::future_status::ready);
  });
  Reply created = api.post("/v1/runs", world.run_body(), key_header(kKey));
  if (!repeat.valid()) {
    ADD_FAILURE() << "the creating request never reached its start: " << created.status << " " << created.body;
    return {std::move(created), Reply{}};
  }
  return {std::move(created), repeat.get()};
}

// Two requests with the same key at once: the replay read the run as "prepared", and the other
// request's start landed before the replay's own start.
// Once a run has ended its files are given up, and the script's retry of the same request must
// still find the run it created instead of looking for the files again.
TEST(LocalApiOverRealRuns, TheSameRequestAfterItsRunEndedReportsTheRunWithoutItsFiles) {
  LocalApiWorld world;
  const std::ptrdiff_t threads = thread_count();
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};

  const Reply created = api.post("/v1/runs", world.run_body(), key_header(kKey));
  ASSERT_EQ(created.status, "201") << created.body;
  const std::string run_id = text_of(member(created.value, "runId"));
  ASSERT_TRUE(completes(api, run_id));
  Reply gone;
  ASSERT_TRUE(runs::testing::eventually(
      [&] {
        gone = api.post("/v1/preflight", world.preflight_body());
        return gone.status == "200" && text_of(member(gone.value, "overall")) != "ready";
      },
      10000ms))
      << gone.status << " " << gone.body;

  const Reply repeated = api.post("/v1/runs", world.run_body(), key_header(kKey));
  EXPECT_EQ(repeated.status, "200") << repeated.body;
  EXPECT_EQ(text_of(member(repeated.value, "runId")), run_id);
  EXPECT_EQ(text_of(member(repeated.value, "state")), "completed");

  // Other content under the key is never answered with that run, and nothing new is stored.
  const Reply other = api.post("/v1/runs", world.run_body("2024-03-02", "2024-03-31"), key_header(kKey));
  EXPECT_NE(other.status.front(), '2') << other.body;
  EXPECT_NE(text_of(member(other.value, "runId")), run_id);
  auto runs = vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 1u);
  expect_threads_let_go(world, threads);
}

TEST(LocalApiOverRealRuns, AReplayOvertakenByTheOtherStartAnswersTheRunsState) {
  LocalApiWorld world;
  auto backend = interleaved_backend(world);
  // The threads before the server and any run: the server's end a little after it is switched
  // off, and a run's a little after the run leaves the live-run table.
  const std::ptrdiff_t threads = thread_count();
  const auto enabled = enable_over(world, backend);
  ASSERT_TRUE(enabled);
  const Api& api = *enabled;

  // A first request that could not start leaves the run prepared under the key.
  world.services->sign_out();
  ASSERT_EQ(api.post("/v1/runs", world.run_body(), key_header(kKey)).status, "503");
  world.services->sign_in("user-1");
  auto runs = vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const std::string run_id = runs->front().run_id;

  // The other request is still starting the run (it holds the run's lease, the run is still
  // "prepared"): the replay's start is busy.
  std::optional<vault::RunLease> held;
  backend->before_next_start([&](local_api::LocalApiBackend&, const ApiCaller&, std::string_view id) {
    auto lease = world.workspace.vault()->acquire_run_lease(id);
    ASSERT_TRUE(lease);
    held.emplace(std::move(*lease));
  });
  const Reply busy = api.post("/v1/runs", world.run_body(), key_header(kKey));
  EXPECT_EQ(busy.status, "409") << busy.body;
  EXPECT_EQ(busy.code(), "RUN_BUSY");
  held.reset();

  // The other request started the run and it has already ended: the replay reports it.
  backend->before_next_start([&](local_api::LocalApiBackend& inner, const ApiCaller& caller,
                                 std::string_view id) {
    ASSERT_EQ(inner.start_run(caller, id), local_api::RunState::Running);
    ASSERT_TRUE(runs::testing::eventually(
        [&] { return inner.run_state(caller, id) == local_api::RunState::Completed; }, 60000ms));
  });
  const Reply overtaken = api.post("/v1/runs", world.run_body(), key_header(kKey));
  EXPECT_EQ(overtaken.status, "200") << overtaken.body;
  EXPECT_EQ(text_of(member(overtaken.value, "runId")), run_id);
  EXPECT_EQ(text_of(member(overtaken.value, "state")), "completed");
  ASSERT_TRUE(vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot));
  EXPECT_EQ(vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot)->size(), 1u);
  expect_threads_let_go(world, threads);
}

// Two requests with the same new key at once, in both orders of their starts. The request that
// created the run answers 201 "running" whichever request started it; the replay answers for its
// own start, or, overtaken, with the state it then reads.
TEST(LocalApiOverRealRuns, ACreationAnswers201RunningWhicheverRequestWithItsKeyStartsTheRun) {
  {
    SCOPED_TRACE("the replay starts the run first");
    LocalApiWorld world;
    auto backend = interleaved_backend(world);
    const std::ptrdiff_t threads = thread_count();
    const auto enabled = enable_over(world, backend);
    ASSERT_TRUE(enabled);
    const Api& api = *enabled;

    // The creating request has bound the run to the key; before its start, the replay comes in
    // whole: it reads the run "prepared" and starts it.
    Reply replay;
    backend->before_next_start([&](local_api::LocalApiBackend&, const ApiCaller&, std::string_view) {
      replay = api.post("/v1/runs", world.run_body(), key_header(kKey));
    });
    const Reply created = api.post("/v1/runs", world.run_body(), key_header(kKey));
    expect_created_and_replayed(world, api, threads, created, replay, "running");
  }
  {
    SCOPED_TRACE("the creating request starts the run first");
    LocalApiWorld world;
    auto backend = interleaved_backend(world);
    const std::ptrdiff_t threads = thread_count();
    const auto enabled = enable_over(world, backend);
    ASSERT_TRUE(enabled);
    const Api& api = *enabled;

    // Before the creating request's start, the replay comes in and reads the run "prepared"; its
    // own start waits until the creating request's start has landed and the run has ended.
    std::promise<void> replay_at_start;
    auto replay_waits = replay_at_start.get_future();
    const auto [created, replay] = create_with_repeat_at_start(world, *backend, api, replay_waits, [&](std::string_view) {
      backend->before_next_start([&](local_api::LocalApiBackend& inner, const ApiCaller& caller,
                                     std::string_view id) {
        replay_at_start.set_value();
        EXPECT_TRUE(runs::testing::eventually(
            [&] { return inner.run_state(caller, id) == local_api::RunState::Completed; }, 60000ms));
      });
    });
    expect_created_and_replayed(world, api, threads, created, replay, "completed");
  }
}

// A repeat that began while its run was still "prepared" and reads the files as the run ends and
// gives them back: its key still names the run, which it reports as any later repeat does.
TEST(LocalApiOverRealRuns, ARepeatWhoseRunEndsWhileItReadsTheFilesReportsTheRun) {
  LocalApiWorld world;
  // The import of the repeat's detection, once armed: it says the repeat is reading its files,
  // and goes on only when the run has ended and given them back.
  std::atomic<bool> armed{false};
  std::promise<void> reading;
  auto repeat_reads = reading.get_future();
  const session::ImportFunction held_import = [&](std::string_view bytes, std::string_view format,
                                                  const engine::SourceMapping& mapping,
                                                  const engine::ImportSourceContext& source,
                                                  const engine::ImportContext& context) {
    if (armed.exchange(false)) {
      reading.set_value();
      EXPECT_TRUE(runs::testing::eventually([&] { return world.state->input_count() == std::size_t(0); }, 60000ms));
    }
    return session::engine_import()(bytes, format, mapping, source, context);
  };
  auto backend = interleaved_backend(world, held_import);
  const std::ptrdiff_t threads = thread_count();
  const auto enabled = enable_over(world, backend);
  ASSERT_TRUE(enabled);
  const Api& api = *enabled;

  // The creating request has bound the still "prepared" run to the key. Before its start, the
  // repeat comes in, finds no detection cached (as when another request's detection of the same
  // handle took it) and reads the files itself; the start goes on once it does.
  const auto [created, repeat] = create_with_repeat_at_start(world, *backend, api, repeat_reads, [&](std::string_view) {
    ASSERT_TRUE(world.state->remove_cached_preflight_source(world.erp_handle));
    ASSERT_TRUE(world.state->remove_cached_preflight_source(world.bank_handle));
    armed = true;
  });
  expect_created_and_replayed(world, api, threads, created, repeat, "completed");
}

// A repeat that read its files while its run was still "prepared", and whose run then ended and
// gave them back before the repeat's hand-over: the hand-over still names the run, and nothing is
// left bound to the ended run for a release that has already been.
TEST(LocalApiOverRealRuns, ARepeatWhoseRunEndsBeforeItsHandOverLeavesNothingBoundToTheRun) {
  LocalApiWorld world;
  // The fit check, once armed, comes after the repeat's reads and before its hand-over: it says
  // the repeat has read its files, and goes on only when the run has ended and given them back.
  std::string run_id;
  std::atomic<bool> armed{false};
  std::promise<void> read;
  auto repeat_read = read.get_future();
  const auto gone = [&] {
    auto bound = world.state->run_input_handles(run_id);
    return bound && bound->empty() && world.state->input_count() == std::size_t(0);
  };
  const session::WorkerSessionFit held_fit = [&](const contracts::RunManifest&, std::span<const contracts::Entry>) {
    if (armed.exchange(false)) {
      read.set_value();
      EXPECT_TRUE(runs::testing::eventually(gone, 60000ms));
    }
    return true;
  };
  auto backend = interleaved_backend(
      world, session::engine_import(),
      std::make_shared<session::RunPreparer>(*world.workspace.vault(), session::system_random(), held_fit));
  const std::ptrdiff_t threads = thread_count();
  const auto enabled = enable_over(world, backend);
  ASSERT_TRUE(enabled);
  const Api& api = *enabled;

  // The creating request has bound the still "prepared" run to the key. Before its start, the
  // repeat comes in and reads the files, still there; the start goes on once it has.
  const auto [created, repeat] = create_with_repeat_at_start(world, *backend, api, repeat_read, [&](std::string_view id) {
    run_id = std::string(id);
    armed = true;
  });
  expect_created_and_replayed(world, api, threads, created, repeat, "completed");
  auto bound = world.state->run_input_handles(run_id);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, std::vector<std::string>());
  EXPECT_EQ(world.state->input_count(), std::size_t(0));
}

// A point where a thread stops until the test lets it go on.
struct Stop {
  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::future<void> arrived = reached.get_future();
};

// Whether a process holds the run's lease, read from the kernel's list of file locks without
// trying the lease (which would take it from the start that is about to).
bool lease_is_held(const std::filesystem::path& lease) {
  struct stat info {};
  if (::stat(lease.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino);
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> word{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    if (word.size() >= 6 && word[1] == "FLOCK" && word[5].ends_with(inode)) return true;
  }
  return false;
}

// The replay's start holds the run's lease and has not yet recorded it "running" when the start of
// the request that created the run comes: that request answers 201 "running" all the same.
TEST(LocalApiOverRealRuns, ACreationMeetingTheReplaysStartUnderWayAnswers201Running) {
  LocalApiWorld world;
  auto backend = interleaved_backend(world);
  const std::ptrdiff_t threads = thread_count();
  const auto enabled = enable_over(world, backend);
  ASSERT_TRUE(enabled);
  const Api& api = *enabled;

  // Each start's session reads, counted on its own thread from the start on: the API's client
  // for the session, then those of the coordinator's start. The replay stops at the last read
  // before the run's lease (the fourth), the creating request at the first in the coordinator's
  // start (the second), past its look at the live-run table.
  Stop replay_stop;
  Stop creation_stop;
  std::mutex mutex;
  std::map<std::thread::id, std::pair<Stop*, int>> reads_left;
  world.services->on_session_read([&] {
    Stop* stop = nullptr;
    {
      std::lock_guard lock(mutex);
      auto found = reads_left.find(std::this_thread::get_id());
      if (found == reads_left.end() || found->second.second == 0) return;
      if (--found->second.second == 0) stop = found->second.first;
    }
    if (stop == nullptr) return;
    stop->reached.set_value();
    stop->gone.wait();
  });
  auto stop_this_start_at = [&](Stop& stop, int read) {
    std::lock_guard lock(mutex);
    reads_left[std::this_thread::get_id()] = {&stop, read};
  };

  std::promise<void> creation_answered;
  std::future<void> answered = creation_answered.get_future();
  std::future<Reply> replay;
  std::future<void> conductor;
  backend->before_next_start([&](local_api::LocalApiBackend&, const ApiCaller&, std::string_view run_id) {
    stop_this_start_at(creation_stop, 2);
    backend->before_next_start([&](local_api::LocalApiBackend&, const ApiCaller&, std::string_view) {
      stop_this_start_at(replay_stop, 4);
    });
    replay = std::async(std::launch::async, [&] { return api.post("/v1/runs", world.run_body(), key_header(kKey)); });
    ASSERT_EQ(replay_stop.arrived.wait_for(20s), std::future_status::ready);
    const auto lease = world.workspace.vault()->folder() / vault::lease_file_name(run_id);
    conductor = std::async(std::launch::async, [&, lease] {
      // A start that waits for the replay's does not come as far as its first session read.
      (void)creation_stop.arrived.wait_for(300ms);
      // Held, the live-run table keeps the replay's start between its lease and its entry in the
      // table, where it has not recorded the run "running".
      auto table = world.coordinator->live_runs()->lock();
      EXPECT_TRUE(table);
      replay_stop.go.set_value();
      EXPECT_TRUE(runs::testing::eventually([&] { return lease_is_held(lease); }));
      creation_stop.go.set_value();
      (void)answered.wait_for(300ms);
    });
  });
  const Reply created = api.post("/v1/runs", world.run_body(), key_header(kKey));
  creation_answered.set_value();
  ASSERT_TRUE(conductor.valid());
  conductor.get();
  ASSERT_TRUE(replay.valid());
  expect_created_and_replayed(world, api, threads, created, replay.get(), "running");
}

// One run at a time, over the real worker: a creation while the script's first run is live
// answers 409 "RUN_BUSY" and leaves its run "prepared" with its files, before any worker of its
// own; the same request with the same key once the first run has ended starts the run (200),
// which completes.
TEST(LocalApiOverRealRuns, ACreationWhileAnotherRunIsLiveIsRefusedAndStartsOnceThatRunHasEnded) {
  auto workers = std::make_shared<HeldWorkers>();
  LocalApiWorld world(workers);
  // Whatever happens below, the held worker goes on before the world waits for its run's end.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { workers->release(); });
  const std::ptrdiff_t threads = thread_count();
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};

  const Reply first = api.post("/v1/runs", world.run_body(), key_header(kKey));
  ASSERT_EQ(first.status, "201") << first.body;
  ASSERT_EQ(text_of(member(first.value, "state")), "running") << first.body;
  const std::string first_id = text_of(member(first.value, "runId"));
  const auto fence = world.workspace.vault()->folder() / "worker.fence";
  ASSERT_TRUE(runs::testing::eventually([&] { return lease_is_held(fence); })) << "the first worker holds no fence";

  // Another run (another window over the same files) while the first is live.
  const std::string second_body = world.run_body("2024-03-02", "2024-03-30");
  const Reply busy = api.post("/v1/runs", second_body, key_header(kOtherKey));
  EXPECT_EQ(busy.status, "409") << busy.body;
  EXPECT_EQ(busy.code(), "RUN_BUSY") << busy.body;
  auto runs = vault::list_runs_for_root(*world.workspace.vault(), testing::kApiRoot);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  const std::string second_id = runs->at(0).run_id == first_id ? runs->at(1).run_id : runs->at(0).run_id;
  ASSERT_NE(second_id, first_id);
  const Reply prepared = api.get("/v1/runs/" + second_id);
  EXPECT_EQ(prepared.status, "200") << prepared.body;
  EXPECT_EQ(text_of(member(prepared.value, "state")), "prepared") << prepared.body;
  EXPECT_EQ(workers->launches(), 1) << "a worker was started for the refused run";
  // Asked again while the first is still live: refused again, nothing started.
  const Reply still_busy = api.post("/v1/runs", second_body, key_header(kOtherKey));
  EXPECT_EQ(still_busy.status, "409") << still_busy.body;
  EXPECT_EQ(still_busy.code(), "RUN_BUSY") << still_busy.body;

  workers->release();
  ASSERT_TRUE(completes(api, first_id));
  ASSERT_TRUE(runs::testing::eventually([&] { return world.coordinator->live_run_ids().empty(); }));
  // The first run's end gave up nothing the refused run still names: its files are still ready.
  const Reply ready = api.post("/v1/preflight", world.preflight_body());
  EXPECT_EQ(ready.status, "200") << ready.body;
  EXPECT_EQ(text_of(member(ready.value, "overall")), "ready") << ready.body;

  const Reply started = api.post("/v1/runs", second_body, key_header(kOtherKey));
  EXPECT_EQ(started.status, "200") << started.body;
  EXPECT_EQ(text_of(member(started.value, "runId")), second_id) << started.body;
  EXPECT_EQ(text_of(member(started.value, "state")), "running") << started.body;
  EXPECT_TRUE(completes(api, second_id));
  EXPECT_EQ(workers->launches(), 2);
  expect_threads_let_go(world, threads);
}

// Rounds of four preflights and four creations with one key at once, over the two files picked
// afresh (new handles, hence a new run) for each round, with the program's own number of blocking
// threads so that the requests' detections of one handle overlap. Every preflight finds the
// sources ready, and so does every creation: the one that creates the run answers 201, the others
// 200 for the same run or 409 "RUN_BUSY" while the run is still being started.
TEST(LocalApiOverRealRuns, RequestsWithOneKeyAtOnceFindReadySourcesReady) {
  // Each round's run is held live until all eight requests have been answered: a run that has
  // ended has given its files back, and a preflight after it finds them unknown.
  auto workers = std::make_shared<HeldWorkers>();
  LocalApiWorld world(workers);
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { workers->release(); });
  auto backend = std::make_shared<InterleavedBackend>(make_local_api_backend(
      world.state, LocalApiCommandDeps{.pool = std::make_shared<BlockingPool>(BlockingPool::kDefaultThreads),
                                       .coordinator = world.coordinator,
                                       .services = world.services,
                                       .preparer = world.preparer,
                                       .import = session::engine_import(),
                                       .server_options = {}}));
  const std::ptrdiff_t threads = thread_count();
  const auto enabled = enable_over(world, backend);
  ASSERT_TRUE(enabled);
  const Api& api = *enabled;
  const std::array<std::filesystem::path, 2> files{world.dir.path() / "razao.csv", world.dir.path() / "extrato.ofx"};

  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto picked = world.state->register_inputs(files);
    ASSERT_TRUE(picked);
    world.erp_handle = (*picked)[0].handle;
    world.bank_handle = (*picked)[1].handle;
    std::string key = std::to_string(round);
    key.insert(0, 64 - key.size(), 'a');
    workers->hold_next();

    std::vector<std::future<Reply>> preflights;
    std::vector<std::future<Reply>> creations;
    for (int i = 0; i < 4; ++i) {
      preflights.push_back(std::async(std::launch::async, [&] { return api.post("/v1/preflight", world.preflight_body()); }));
      creations.push_back(
          std::async(std::launch::async, [&] { return api.post("/v1/runs", world.run_body(), key_header(key)); }));
    }
    for (auto& preflight : preflights) {
      const Reply reply = preflight.get();
      EXPECT_EQ(reply.status, "200") << reply.body;
      EXPECT_EQ(text_of(member(reply.value, "overall")), "ready") << reply.body;
    }
    int created = 0;
    std::set<std::string> run_ids;
    for (auto& creation : creations) {
      const Reply reply = creation.get();
      if (reply.status == "409") {
        EXPECT_EQ(reply.code(), "RUN_BUSY") << reply.body;
        continue;
      }
      EXPECT_TRUE(reply.status == "201" || reply.status == "200") << reply.status << " " << reply.body;
      created += reply.status == "201" ? 1 : 0;
      run_ids.insert(text_of(member(reply.value, "runId")));
    }
    workers->release();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(run_ids.size(), 1u);
    if (::testing::Test::HasFailure()) break;

    // The coordinator runs one run at a time: the next round waits for this one's end.
    EXPECT_TRUE(completes(api, *run_ids.begin()));
  }
  // Whatever the rounds found, the threads of the API and its runs are let go before the end.
  expect_threads_let_go(world, threads);
}

// Runs a script creates over files the user picked in the window, and that the window never
// reads: each gives its picks up when it ends. A preflight over them then finds them unknown,
// and however many such runs the script makes, the window's next pick finds room in the store.
TEST(LocalApiOverRealRuns, AScriptsRunsGiveTheWindowsPicksUpWhenTheyEnd) {
  LocalApiWorld world;
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  register_selection_commands(*world.registry, {world.pool, dialogs});
  // The ledger and the statement, and the ledgers of seven branches, each a source of its own.
  std::vector<std::filesystem::path> files{world.dir.path() / "razao.csv", world.dir.path() / "extrato.ofx"};
  for (int branch = 1; branch <= 7; ++branch) {
    files.push_back(world.dir.path() / ("razao-filial-" + std::to_string(branch) + ".csv"));
    std::ofstream out(files.back(), std::ios::binary);
    out << "data;valor;documento\n08/03/2024;" << 12 + branch << ",00;NF-" << 3 + branch << "\n";
  }
  const std::ptrdiff_t threads = thread_count();
  const auto [port, token] = world.enable_all_scopes();
  const Api api{port, token};
  const auto all_unknown = [&files](const Reply& reply) {
    const auto* sources = member(reply.value, "sources").if_array();
    if (sources == nullptr || sources->size() != files.size()) return false;
    for (const auto& source : *sources) {
      if (text_of(member(source, "code")) != "INPUT_HANDLE_UNKNOWN") return false;
    }
    return true;
  };

  // Nine picks a run, each run its own worker: 30 runs name 270 handles, more than the store's
  // 256, so every run must have given its picks up for the last ones to find room.
  constexpr int kRuns = 30;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    dialogs->push_open(files);
    auto picked = world.call("select_inputs");
    ASSERT_TRUE(picked) << picked.error();
    const auto* items = picked->if_array();
    ASSERT_TRUE(items != nullptr && items->size() == files.size());
    world.erp_handle = text_of(member((*items)[0], "id"));
    world.bank_handle = text_of(member((*items)[1], "id"));
    world.branch_erp_handles.clear();
    for (std::size_t f = 2; f < items->size(); ++f) {
      world.branch_erp_handles.push_back(text_of(member((*items)[f], "id")));
    }
    char key[65];
    std::snprintf(key, sizeof key, "%064x", i);
    const Reply created = api.post("/v1/runs", world.run_body(), key_header(key));
    ASSERT_EQ(created.status, "201") << created.body;
    const std::string run_id = text_of(member(created.value, "runId"));
    if (i == 0) {
      // The first is followed by the script, through its status.
      ASSERT_TRUE(completes(api, run_id));
      Reply preflight;
      EXPECT_TRUE(runs::testing::eventually(
          [&] {
            preflight = api.post("/v1/preflight", world.preflight_body());
            return all_unknown(preflight);
          },
          5000ms))
          << preflight.status << " " << preflight.body;
    } else {
      // The others by nobody.
      ASSERT_TRUE(runs::testing::eventually(
          [&] {
            auto header = world.coordinator->load_run_header(run_id);
            return header && header->state == vault::StoredRunState::Completed &&
                   world.coordinator->live_run_ids().empty();
          },
          60000ms));
    }
  }
  expect_threads_let_go(world, threads);
}

TEST(LocalApiOverRealRuns, ReadsOfRunsOfAnotherRootOrWithoutAResultAreRefused) {
  LocalApiWorld world;
  const std::string prepared = runs::testing::run_id(1);
  world.workspace.prepare(prepared);
  const std::string unknown = runs::testing::run_id(2);
  const auto folder = world.dir.path() / "exportacoes";
  std::filesystem::create_directory(folder);

  struct Case {
    std::string_view what;
    std::string method;
    std::string path;
    std::string status;
    std::string code;  // or the state of a 200
  };
  const auto check = [&](const Api& api, const std::string& handle, const std::vector<Case>& cases) {
    const std::string export_body = R"({"format":"csv","destinationHandle":")" + handle + R"("})";
    for (const auto& c : cases) {
      const Reply reply = c.method == "GET" ? api.get(c.path)
                          : c.path.ends_with("/exports") ? api.post(c.path, export_body)
                                                         : api.post(c.path, "");
      EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
      EXPECT_EQ(c.status == "200" ? text_of(member(reply.value, "state")) : reply.code(), c.code) << c.what;
    }
  };

  {
    const auto [port, token] = world.enable_all_scopes();
    auto handle = local_api::register_export_destination(*world.state->export_destinations(), folder);
    ASSERT_TRUE(handle);
    check(Api{port, token}, *handle,
          {
              {"status of a prepared run", "GET", "/v1/runs/" + prepared, "200", "prepared"},
              {"result of a prepared run", "GET", "/v1/runs/" + prepared + "/result", "422", "LOCAL_RESULT_UNAVAILABLE"},
              {"export of a prepared run", "POST", "/v1/runs/" + prepared + "/exports", "422", "LOCAL_RESULT_UNAVAILABLE"},
              // A run that never started is not stopped: it stays prepared and can still be started.
              {"cancel of a prepared run", "POST", "/v1/runs/" + prepared + "/cancel", "422", "REQUEST_REJECTED"},
              {"status after that cancel", "GET", "/v1/runs/" + prepared, "200", "prepared"},
              {"status of an unknown run", "GET", "/v1/runs/" + unknown, "404", "RUN_NOT_FOUND"},
              {"result of an unknown run", "GET", "/v1/runs/" + unknown + "/result", "404", "RUN_NOT_FOUND"},
              {"cancel of an unknown run", "POST", "/v1/runs/" + unknown + "/cancel", "422", "REQUEST_REJECTED"},
          });
  }

  // Someone of another company signs in: the API stops, and a new token of theirs reads none of
  // the first company's runs, live or stored, and stops none.
  world.sign_in("98ZYX765", "user-2");
  const auto [port, token] = world.enable_all_scopes();
  auto handle = local_api::register_export_destination(*world.state->export_destinations(), folder);
  ASSERT_TRUE(handle);
  check(Api{port, token}, *handle,
        {
            {"status", "GET", "/v1/runs/" + prepared, "403", "LOCAL_READ_ROOT_MISMATCH"},
            {"result", "GET", "/v1/runs/" + prepared + "/result", "403", "LOCAL_READ_ROOT_MISMATCH"},
            {"export", "POST", "/v1/runs/" + prepared + "/exports", "403", "LOCAL_READ_ROOT_MISMATCH"},
            {"cancel", "POST", "/v1/runs/" + prepared + "/cancel", "403", "LOCAL_READ_ROOT_MISMATCH"},
        });
  auto header = world.coordinator->load_run_header(prepared);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->state, vault::StoredRunState::Prepared);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace ledgrove::desktop::commands
