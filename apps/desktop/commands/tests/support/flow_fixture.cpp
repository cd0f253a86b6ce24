/*
 * Runs desktop commands in a test without a window, from generated input files to a completed run.
 * The world's constructor opens a workspace, signs the state in if asked, sets the run coordinator
 * over both and registers the commands. Input travels as CSV text through add_file, which turns it
 * into a handle, then into mapping arguments for prepare_run and start_run, and the end is found
 * by polling. The coordinator's services and the commands share one state and one vault. Teardown
 * has to end the run threads before the temporary folder goes.
 */
#include "support/flow_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/testing/behind_store.hpp"

namespace ledgrove::desktop::commands::testing {
namespace {

// Pads below 10 but does not cut: 7 gives "07", 100 gives "100". The callers here stay in range,
// with days up to 28 and cents up to 99.
std::string two_digits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Days 1 to 28 of March 2024, round again.
std::string day_of(std::size_t i) { return two_digits(1 + i % 28) + "/03/2024"; }

// Decimal comma and no thousands separator: 1105 gives "11,05" and 123456 gives "1234,56".
std::string brl(std::size_t cents) { return std::to_string(cents / 100) + "," + two_digits(cents % 100); }

// The bytes run from 7 to 38 and are the same at every call, so tamper can open the database that
// the constructor opened.
std::array<std::uint8_t, 32> workspace_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 7);
  return key;
}

}  // namespace


// Two cases end in an error text: the state cannot give a valid session, or it answers that there
// is none, which becomes SessionRequired.
std::expected<runs::SessionView, std::string> StateRunServices::current_session() {
  auto session = state_->session_if_valid();
  if (!session) return std::unexpected(std::string(to_text(session.error())));
  if (!*session) return std::unexpected(std::string(to_text(StateCode::SessionRequired)));
  const DesktopSession& s = **session;
  // Joins user, installation and generation with bars, so a sign-in that changes one of them
  // yields a different identity even for the same root.
  return runs::SessionView{s.root, s.user_id + "|" + s.installation_id + "|" + std::to_string(s.generation)};
}

// Asks for the local-read identity and not for the session, so an error here is the identity's own
// and does not pass through current_session.
std::expected<std::string, std::string> StateRunServices::local_read_root() {
  auto identity = state_->local_read_identity();
  if (!identity) return std::unexpected(std::string(to_text(identity.error())));
  return identity->root;
}

// Makes a new client from the session as it stands at this call; without a session the error of
// current_session is passed on unchanged.
std::expected<std::shared_ptr<const runs::ServiceClient>, std::string> StateRunServices::control_client() {
  auto session = current_session();
  if (!session) return std::unexpected(session.error());
  return std::make_shared<const runs::ServiceClient>(*session);
}

// Handles at most one event per call, and sends nothing: the client goes unused and the
// acknowledgement is written straight to the vault. True means that an event was acknowledged or
// that none was waiting.
bool StateRunServices::post_run_event(const runs::ServiceClient&, const runs::RunContext& context) {
  // Tested before the vault is touched, so while the service is down the event stays
  // unacknowledged and `posted` does not move.
  if (service_down.load()) return false;
  const auto generation = static_cast<std::int64_t>(context.generation);
  auto next = vault::next_unacknowledged_control_event(*store_, context.run_id, generation);
  // The outer result fails when the lookup fails; an empty inner value means that the run has no
  // event left to post.
  if (!next) return false;
  if (!*next) return true;
  // Counted before the acknowledgement is stored, so an event whose acknowledgement fails is
  // counted again when it is next posted.
  posted.fetch_add(1);
  return vault::acknowledge_control_event(*store_, context.run_id, generation,
                                          static_cast<std::int64_t>((*next)->sequence))
      .has_value();
}

void StateRunServices::release_run_inputs(std::string_view run_id) { (void)state_->release_run_inputs(run_id); }

void sign_in(DesktopState& state, std::string_view root, std::string_view user) {
  // The attempt has to be taken first, because store_session accepts a session only together with
  // one.
  auto attempt = state.login_in_progress_flag();
  if (!attempt) throw std::runtime_error("sign-in fixture: no attempt");
  DesktopSession record{
      .user_id = std::string(user),
      .root = std::string(root),
      .installation_id = "123e4567-e89b-12d3-a456-426614174000",
      .expires_at = std::chrono::system_clock::now() + std::chrono::hours(1),
      .generation = 1,
      .role = wire::AccountRole::Owner,
  };
  // Throws on a refusal, so that a test stops here and does not go on signed out.
  if (!state.store_session(*attempt, record, BearerToken(std::string(43, 'A')))) {
    throw std::runtime_error("sign-in fixture: session not stored");
  }
}

// `picks` is built from `dir`, which works because `dir` is declared before it and so is
// constructed first.
FlowWorld::FlowWorld(FlowOptions options) : picks(dir.path() / "picks") {
  // Output streams create files but not folders, so this one must exist before add_file writes
  // into it.
  std::filesystem::create_directories(picks);
  std::filesystem::create_directories(dir.path() / "workspace");
  // Kept in a named local so that the bytes behind the key view stay alive while the vault opens.
  const std::array<std::uint8_t, 32> key = workspace_key();
  auto opened = vault::open_vault(dir.path() / "workspace", vault::KeyView(key), {});
  if (!opened) throw std::runtime_error("flow workspace: " + opened.error().debug_text());
  store = std::make_shared<vault::Vault>(std::move(*opened));

  DesktopStateOptions state_options;
  state_options.secrets = std::make_unique<ScriptedSecretStore>();
  state = std::make_shared<DesktopState>(std::move(state_options));
  if (options.signed_in) sign_in(*state, options.root);

  services = std::make_shared<StateRunServices>(state, store);
  runs::CoordinatorOptions coordinator_options;
  coordinator_options.worker = worker_program();
  coordinator = runs::RunCoordinator::create(store, services, std::move(coordinator_options));

  pool = std::make_shared<BlockingPool>(2);
  preparers = std::make_shared<PreparerSlot>();
  reviews = std::make_shared<results::ReviewCache>();
  // The hook captures the two caches and not this world, so it can still run as long as the state
  // exists. Both are emptied together.
  state->set_prepare_cache_hook([preparers = preparers, reviews = reviews] {
    preparers->clear();
    reviews->clear();
  });

  registry = std::make_shared<shell::CommandRegistry>();
  register_run_commands(*registry, {.pool = pool, .preparers = preparers});
  register_review_commands(*registry, {.reviews = reviews});
  seed_reviews_from_completions(*coordinator, reviews);
  states = std::make_shared<shell::ManagedStates>();
  states->manage(shell::state_names::kDesktopState, state);
  states->manage(shell::state_names::kRunCoordinator, coordinator);
  // Runs the task at once on the calling thread and reports it as accepted. invoke relies on this
  // to find its answer as soon as dispatch returns.
  dispatcher = std::make_unique<shell::Dispatcher>(registry, states, [](std::function<void()> task) {
    task();
    return true;
  });
}

FlowWorld::~FlowWorld() {
  // No run thread may outlive the workspace it writes to.
  (void)coordinator->stop_and_reap_active_run();
  // Stopping comes first, or this join would last as long as the run. Members are destroyed after
  // this body in reverse order of declaration, so `dir` removes the workspace last.
  coordinator->join_run_threads();
  pool->join();
}

// Uses the constructor's key and database path but not `store`, so the statements go round the
// open vault object.
void FlowWorld::tamper(std::string_view sql) {
  vault::testing::exec_behind_store(dir.path() / "workspace" / vault::kDatabaseFileName, workspace_key(), sql);
}

shell::CommandAnswer FlowWorld::invoke(std::string_view name, const json::Value& args, const shell::CallingWindow& window) {
  // A list and not a single slot, so that a command that answers twice is noticed. The callback
  // refers to this local, so answers must arrive before the function returns.
  std::vector<shell::CommandAnswer> answers;
  shell::InvokeCall invoke{std::string(name), args, window,
                           [&answers](shell::CommandAnswer answer) { answers.push_back(std::move(answer)); }};
  const bool known = dispatcher->dispatch(std::move(invoke));
  EXPECT_TRUE(known) << name;
  EXPECT_EQ(answers.size(), 1u) << name;
  // EXPECT_EQ records a failure but does not return, so this check keeps front() from being called
  // on an empty list.
  if (answers.size() != 1) return std::unexpected(std::string("no single answer"));
  return std::move(answers.front());
}

// Malformed JSON throws in parse before anything is dispatched.
shell::CommandAnswer FlowWorld::call(std::string_view name, std::string_view args, const shell::CallingWindow& window) {
  return invoke(name, parse(args), window);
}

// Truncates an existing file, so a second call with the same name replaces its bytes and registers
// the path again.
std::string FlowWorld::add_file(std::string_view name, std::string_view bytes) {
  const auto path = file_path(name);
  {
    // The inner block closes the stream, and so flushes it, before the path is registered. Binary
    // mode keeps the bytes exactly as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("flow fixture: file not written");
  }
  const std::array<std::filesystem::path, 1> paths{path};
  auto registered = state->register_inputs(paths);
  if (!registered) throw std::runtime_error("flow fixture: file not registered");
  return registered->front().handle;
}

// The answer at the time limit is returned like any other, so a caller must compare it with the
// end it expects.
shell::CommandAnswer FlowWorld::wait_for_run_end(std::string_view run_id, std::chrono::seconds limit) {
  json::Object args;
  args.emplace("runId", json::Value(run_id));
  const json::Value request(std::move(args));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto answer = invoke("get_run_status", request);
    // Only the two named strings keep the loop going; an error, a value that is not a string or
    // some other status ends it.
    const bool going = answer && (answer->if_string() != nullptr) &&
                       (*answer->if_string() == "running" || *answer->if_string() == "finalizationPending");
    // The deadline is tested after the call, so even a limit of zero asks for the status once.
    if (!going || std::chrono::steady_clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Pair 0 gives "01/03/2024;10,00;NF-1" and pair 1 gives "02/03/2024;11,00;NF-2", each followed by
// the description. With no pairs only the header is written.
std::string erp_csv(std::size_t pairs, std::string_view description) {
  std::string text = "data;valor;documento;historico\n";
  for (std::size_t i = 0; i < pairs; ++i) {
    text += day_of(i) + ";" + brl(1000 + 100 * i) + ";NF-" + std::to_string(i + 1) + ";" + std::string(description) + "\n";
  }
  return text;
}

// Amounts start at 9,00, so the second bank line has the 10,00 of the first ERP line; the
// reference tells the pairs apart. Padding lengthens it on this side only: with 3, "NF-1" becomes
// "NF-1xxx" and no longer equals the ERP's.
std::string bank_csv(std::size_t pairs, std::size_t reference_padding) {
  std::string text = "data;valor;documento;historico\n";
  for (std::size_t i = 0; i < pairs; ++i) {
    text += day_of(i) + ";" + brl(900 + 100 * i) + ";NF-" + std::to_string(i + 1) + std::string(reference_padding, 'x') +
            ";Deposito\n";
  }
  return text;
}

json::Value csv_mapping(std::string_view handle, std::string_view role, std::string_view source_id) {
  wire::SourceMappingRequest request;
  request.handle_id = std::string(handle);
  request.role = std::string(role);
  request.source_id = std::string(source_id);
  request.establishment = std::string(kEstablishment);
  request.account_id = "acct-1";
  // These four names must equal the header cells that erp_csv and bank_csv write, and the
  // separator must be theirs too.
  request.date_column = "data";
  request.money_column = "valor";
  request.reference_column = "documento";
  request.description_column = "historico";
  request.separator = ";";
  return wire::mapping_request_to_value(request);
}

// The error carries the whole text, so the faulty literal can be found from the message.
json::Value parse(std::string_view text) {
  auto value = contracts::json::read_json(text);
  if (!value) throw std::runtime_error("fixture JSON does not parse: " + std::string(text));
  return std::move(*value);
}

json::Value prepare_args(std::string_view erp_handle, std::string_view bank_handle) {
  json::Object args;
  args.emplace("mappings", json::Value(json::Array{csv_mapping(erp_handle, "erp", "erp-1"),
                                                   csv_mapping(bank_handle, "bank", "bank-1")}));
  args.emplace("windowFrom", json::Value(kWindowFrom));
  args.emplace("windowTo", json::Value(kWindowTo));
  return json::Value(std::move(args));
}

// The file names are fixed, so a second run in the same world overwrites the first one's input
// files. Failures are recorded without ending the test, so the caller has to check for "".
std::string complete_run(FlowWorld& world, std::size_t pairs, std::string_view description) {
  const std::string erp = world.add_file("razao.csv", erp_csv(pairs, description));
  const std::string bank = world.add_file("extrato.csv", bank_csv(pairs));
  const json::Value args = prepare_args(erp, bank);
  auto prepared = world.invoke("prepare_run", args);
  if (!prepared) {
    ADD_FAILURE() << "prepare_run: " << prepared.error();
    return "";
  }
  const std::string run_id = *prepared->find("runId")->if_string();
  json::Object run;
  run.emplace("runId", json::Value(run_id));
  auto started = world.invoke("start_run", json::Value(run));
  // Covers both an error and an unexpected answer, and the message prints whichever came.
  if (!started || *started != json::Value("running")) {
    ADD_FAILURE() << "start_run: " << (started ? contracts::json::to_json(*started) : started.error());
    return "";
  }
  auto ended = world.wait_for_run_end(run_id);
  // A run still going at the time limit also fails here, since its last status is not "completed".
  if (!ended || *ended != json::Value("completed")) {
    ADD_FAILURE() << "run end: " << (ended ? contracts::json::to_json(*ended) : ended.error());
    return "";
  }
  return run_id;
}

}  // namespace ledgrove::desktop::commands::testing
