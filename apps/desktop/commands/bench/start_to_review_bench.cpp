// From "start run" to the review screen's data for 10,000 entries, through the registered
// commands as the page calls them: start_run, status polls until the run ends, then the first
// result page and the first page of review suggestions. Against the worker session alone over
// the same prepared run.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/commands/review.hpp"
#include "ledgrove/desktop/commands/runs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "child_cpu.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace json = contracts::json;

constexpr std::string_view kRoot = "12ABC345";
constexpr std::size_t kPairs = 5000;  // an ERP and a bank line each: 10,000 entries
// Lines of one account and day that the matcher weighs against each other, per side: the
// engine's bucket limits allow at most 32 by 32. With a run's window of one month, 10,000 lines
// come from several accounts, each with its ERP ledger and its bank statement.
constexpr std::size_t kPairsPerAccountDay = 10;
constexpr std::size_t kDays = 31;
constexpr std::size_t kPairsPerAccount = kPairsPerAccountDay * kDays;
constexpr std::size_t kAccounts = (kPairs + kPairsPerAccount - 1) / kPairsPerAccount;
// What the review screen asks for at a time.
constexpr std::string_view kReviewPageSize = "50";


// The signed-in state's session; a control service that acknowledges every run event at once.
class Services final : public runs::RunServices {
 public:
  Services(std::shared_ptr<DesktopState> state, std::shared_ptr<vault::Vault> store)
      : state_(std::move(state)), store_(std::move(store)) {}
  std::expected<runs::SessionView, std::string> current_session() override {
    auto session = state_->session_if_valid();
    if (!session || !*session) return std::unexpected(std::string("SESSION_REQUIRED"));
    const DesktopSession& s = **session;
    return runs::SessionView{s.root, s.user_id + "|" + s.installation_id + "|" + std::to_string(s.generation)};
  }
  std::expected<std::string, std::string> local_read_root() override {
    auto identity = state_->local_read_identity();
    if (!identity) return std::unexpected(std::string(to_text(identity.error())));
    return identity->root;
  }
  std::expected<std::shared_ptr<const runs::ServiceClient>, std::string> control_client() override {
    auto session = current_session();
    if (!session) return std::unexpected(session.error());
    return std::make_shared<const runs::ServiceClient>(*session);
  }
  bool post_run_event(const runs::ServiceClient&, const runs::RunContext& context) override {
    const auto generation = static_cast<std::int64_t>(context.generation);
    auto next = vault::next_unacknowledged_control_event(*store_, context.run_id, generation);
    if (!next) return false;
    if (!*next) return true;
    return vault::acknowledge_control_event(*store_, context.run_id, generation,
                                            static_cast<std::int64_t>((*next)->sequence))
        .has_value();
  }
  void release_run_inputs(std::string_view run_id) override { (void)state_->release_run_inputs(run_id); }

 private:
  std::shared_ptr<DesktopState> state_;
  std::shared_ptr<vault::Vault> store_;
};

std::string two_digits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }
std::string brl(std::size_t cents) { return std::to_string(cents / 100) + "," + two_digits(cents % 100); }

// The ledger of one account: pair i shares its reference with the bank line, which is 1,00
// short of the ERP line, so that every pair is a suggestion to review. The amounts of one day lie
// within a few cents, so that no two of them add up to a third.
std::string ledger_csv(std::size_t account, bool bank) {
  std::string text = "data;valor;documento;historico\n";
  const std::size_t first = account * kPairsPerAccount;
  for (std::size_t i = first; i < std::min(kPairs, first + kPairsPerAccount); ++i) {
    const std::size_t day = (i - first) % kDays;
    const std::size_t cents = 100000 + (i - first) / kDays - (bank ? 100 : 0);
    text += two_digits(1 + day) + "/03/2024;" + brl(cents) + ";NF-" + std::to_string(i + 1) +
            (bank ? ";Deposito\n" : ";Venda Cartão\n");
  }
  return text;
}

json::Value mapping(std::string_view handle, std::string_view role, const std::string& source_id,
                    const std::string& account_id) {
  wire::SourceMappingRequest request;
  request.handle_id = std::string(handle);
  request.role = std::string(role);
  request.source_id = source_id;
  request.establishment = "12ABC34501DE35";
  request.account_id = account_id;
  request.date_column = "data";
  request.money_column = "valor";
  request.reference_column = "documento";
  request.description_column = "historico";
  request.separator = ";";
  return wire::mapping_request_to_value(request);
}

json::Value parse(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) std::abort();
  return std::move(*value);
}

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-review-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A signed-in program over a real workspace, its run and review commands behind a real
// dispatcher, and the picked ledgers and statements of 10,000 lines in all.
struct World {
  std::filesystem::path dir = temp_folder();
  std::shared_ptr<vault::Vault> store;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<runs::RunCoordinator> coordinator;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<PreparerSlot> preparers = std::make_shared<PreparerSlot>();
  std::shared_ptr<results::ReviewCache> reviews = std::make_shared<results::ReviewCache>();
  std::shared_ptr<shell::CommandRegistry> registry = std::make_shared<shell::CommandRegistry>();
  std::shared_ptr<shell::ManagedStates> states = std::make_shared<shell::ManagedStates>();
  std::unique_ptr<shell::Dispatcher> dispatcher;
  std::vector<std::filesystem::path> paths;

  World() {
    std::filesystem::create_directories(dir / "workspace");
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto opened = vault::open_vault(dir / "workspace", vault::KeyView(key), {});
    if (!opened) std::abort();
    store = std::make_shared<vault::Vault>(std::move(*opened));

    DesktopStateOptions options;
    options.secrets = std::make_unique<ScriptedSecretStore>();
    state = std::make_shared<DesktopState>(std::move(options));
    DesktopSession record{.user_id = "user-1", .root = std::string(kRoot),
                          .installation_id = "123e4567-e89b-12d3-a456-426614174000",
                          .expires_at = std::chrono::system_clock::now() + std::chrono::hours(2),
                          .generation = 1, .role = wire::AccountRole::Owner};
    auto attempt = state->login_in_progress_flag();
    if (!attempt || !state->store_session(*attempt, record, BearerToken(std::string(43, 'A')))) std::abort();

    runs::CoordinatorOptions coordinator_options;
    coordinator_options.worker = LEDGROVE_WORKER_PATH;
    coordinator = runs::RunCoordinator::create(store, std::make_shared<Services>(state, store),
                                               std::move(coordinator_options));
    state->set_prepare_cache_hook([preparers = preparers, reviews = reviews] {
      preparers->clear();
      reviews->clear();
    });
    register_run_commands(*registry, {.pool = pool, .preparers = preparers});
    register_review_commands(*registry, {.reviews = reviews});
    seed_reviews_from_completions(*coordinator, reviews);
    states->manage(shell::state_names::kDesktopState, state);
    states->manage(shell::state_names::kRunCoordinator, coordinator);
    dispatcher = std::make_unique<shell::Dispatcher>(registry, states, [](std::function<void()> task) {
      task();
      return true;
    });

    for (std::size_t account = 0; account < kAccounts; ++account) {
      for (const bool bank : {false, true}) {
        paths.push_back(dir / ((bank ? "extrato-" : "razao-") + std::to_string(account) + ".csv"));
        std::ofstream(paths.back(), std::ios::binary) << ledger_csv(account, bank);
      }
    }
  }

  ~World() {
    (void)coordinator->stop_and_reap_active_run();
    for (int i = 0; i < 2000 && !coordinator->live_run_ids().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pool->join();
    coordinator.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }

  shell::CommandAnswer invoke(std::string_view name, const json::Value& args) {
    std::optional<shell::CommandAnswer> answer;
    shell::InvokeCall call{std::string(name), args, shell::CallingWindow{"main", "ledgrove://localhost/"},
                           [&answer](shell::CommandAnswer a) { answer = std::move(a); }};
    if (!dispatcher->dispatch(std::move(call)) || !answer) std::abort();
    return std::move(*answer);
  }

  // A fresh prepared run of the picked files, picked again since an ended run gives its inputs
  // up (and the earlier run has been started, so the prepare cache does not answer it).
  std::string prepare() {
    auto handles = state->register_inputs(paths);
    if (!handles) std::abort();
    json::Array mappings;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::size_t account = i / 2;
      const bool bank = i % 2 == 1;
      mappings.push_back(mapping((*handles)[i].handle, bank ? "bank" : "erp",
                                 (bank ? "bank-" : "erp-") + std::to_string(account), "acct-" + std::to_string(account)));
    }
    json::Object args;
    args.emplace("mappings", json::Value(std::move(mappings)));
    args.emplace("windowFrom", json::Value("2024-03-01"));
    args.emplace("windowTo", json::Value("2024-03-31"));
    auto prepared = invoke("prepare_run", json::Value(std::move(args)));
    if (!prepared || prepared->find("runId") == nullptr) {
      std::fprintf(stderr, "prepare_run: %s\n", prepared ? json::to_json(*prepared).c_str() : prepared.error().c_str());
      std::abort();
    }
    return *prepared->find("runId")->if_string();
  }
};


json::Value run_args(const std::string& run_id) {
  json::Object args;
  args.emplace("runId", json::Value(run_id));
  return json::Value(std::move(args));
}

void BM_StartToReview(benchmark::State& st) {
  World world;
  const json::Value page_args = parse("{\"cursor\":null,\"pageSize\":" + std::string(kReviewPageSize) + "}");
  double cpu = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The earlier run's thread has let go of its live entry before the next run starts.
    while (!world.coordinator->live_run_ids().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string run_id = world.prepare();
    json::Value args = run_args(run_id);
    json::Object paged = *page_args.if_object();
    paged.emplace("runId", json::Value(run_id));
    const json::Value page(std::move(paged));
    st.ResumeTiming();
    const double cpu_before = bench::cpu_seconds();

    auto started = world.invoke("start_run", args);
    if (!started || *started != json::Value("running")) {
      st.SkipWithError("start_run");
      break;
    }
    // The page polls the status until the run has ended; a short step here keeps the page's
    // own waiting out of the figure.
    for (;;) {
      auto status = world.invoke("get_run_status", args);
      if (!status || status->if_string() == nullptr) std::abort();
      const std::string& text = *status->if_string();
      if (text == "completed") break;
      if (text != "running" && text != "finalizationPending") {
        st.SkipWithError(("run ended as " + text).c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto rows = world.invoke("get_result_page", page);
    auto suggestions = world.invoke("get_review_suggestions", page);
    if (!rows || !suggestions || suggestions->find("suggestions")->if_array()->empty()) {
      st.SkipWithError("review data");
      break;
    }
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(suggestions);
    cpu += bench::cpu_seconds() - cpu_before;
  }
  bench::report_cpu(st, cpu);
}

// The worker program alone over the same prepared run's manifest and entries.
void BM_WorkerSessionAlone(benchmark::State& st) {
  World world;
  const std::string run_id = world.prepare();
  auto snapshot = vault::load_run_snapshot(*world.store, run_id);
  if (!snapshot || snapshot->entries.size() != 2 * kPairs) std::abort();
  runs::ProcessLauncher launcher;
  const double cpu_before = bench::cpu_seconds();
  for (auto _ : st) {
    runs::WorkerSessionInput input{LEDGROVE_WORKER_PATH, &snapshot->manifest, snapshot->entries,
                                   std::make_shared<std::atomic<bool>>(false), runs::WorkerSessionLimits{},
                                   world.dir / "worker.fence"};
    runs::WorkerOutcome outcome = runs::run_worker_session(launcher, input);
    if (!std::holds_alternative<worker::CommittedResult>(outcome)) {
      const auto* failure = std::get_if<runs::WorkerFailure>(&outcome);
      st.SkipWithError(("session failed: " + std::string(failure ? to_text(*failure) : "worker held")).c_str());
      break;
    }
  }
  bench::report_cpu(st, bench::cpu_seconds() - cpu_before);
}

// Alternated, so that a change in the machine's load falls on both.
BENCHMARK(BM_WorkerSessionAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StartToReview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace ledgrove::desktop::commands
