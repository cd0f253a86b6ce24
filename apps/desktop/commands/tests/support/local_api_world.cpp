/*
 * Sets up the local API commands over a signed-in state, a coordinator with the real worker
 * program, and two registered input files. A test turns the API on with enable_all_scopes, which
 * gives a port and a token, builds a request body from the stored handles and sends it with curl.
 * The state and the sessions read time from one shared clock value that the test can move.
 * Teardown turns the API off first, then waits for the runs and the remaining threads.
 */
#include "support/local_api_world.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/desktop/state/secret_store.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"

namespace ledgrove::desktop::commands::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEstablishment = "12ABC34501DE35";

// Three receipts in the ERP, and the statement that credits them, one a day.
constexpr std::string_view kErpCsv =
    "data;valor;documento\n"
    "05/03/2024;10,00;NF-1\n"
    "06/03/2024;11,00;NF-2\n"
    "07/03/2024;12,00;NF-3\n";

// Day 5 gives the date 20240305, the amount 10.00 and the id F5, matching NF-1 of 05/03/2024 for
// 10,00 in the ERP text. The zero before the day is literal, so the loop must stay with single
// digits.
std::string bank_ofx() {
  std::string list;
  for (int day = 5; day <= 7; ++day) {
    list += "<STMTTRN>\n<TRNTYPE>CREDIT\n<DTPOSTED>2024030" + std::to_string(day) + "\n<TRNAMT>" +
            std::to_string(day + 5) + ".00\n<FITID>F" + std::to_string(day) + "\n<MEMO>Deposito\n</STMTTRN>\n";
  }
  // In this SGML form of OFX a blank line ends the header, and simple elements such as TRNAMT need
  // no closing tag.
  return "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
         "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n"
         "<OFX>\n<SIGNONMSGSRSV1><SONRS>\n<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<DTSERVER>20240331120000\n"
         "<LANGUAGE>POR\n</SONRS></SIGNONMSGSRSV1>\n<BANKMSGSRSV1><STMTTRNRS>\n<TRNUID>1\n"
         "<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<STMTRS>\n<CURDEF>BRL\n"
         "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123<ACCTTYPE>CHECKING</BANKACCTFROM>\n"
         "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n" +
         list +
         "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>0.00<DTASOF>20240331</LEDGERBAL>\n</STMTRS>\n"
         "</STMTTRNRS></BANKMSGSRSV1>\n</OFX>\n";
}

// The inner block closes the stream, so the bytes are flushed before the state registers the path.
std::string register_file(DesktopState& state, const std::filesystem::path& path, std::string_view bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::array<std::filesystem::path, 1> paths{path};
  auto registered = state.register_inputs(paths);
  if (!registered) throw std::runtime_error("the input could not be registered");
  return registered->front().handle;
}

// The ERP mapping names CSV columns and a separator. The statement names none, because OFX labels
// its own fields, and gives the bank identity instead.
std::string mappings_text(const std::string& erp, const std::string& bank, const std::vector<std::string>& branches) {
  wire::SourceMappingRequest ledger;
  ledger.handle_id = erp;
  ledger.role = "erp";
  ledger.source_id = "erp-1";
  ledger.establishment = std::string(kEstablishment);
  ledger.account_id = "acct-1";
  ledger.date_column = "data";
  ledger.money_column = "valor";
  ledger.reference_column = "documento";
  ledger.separator = ";";
  wire::SourceMappingRequest statement;
  statement.handle_id = bank;
  statement.role = "bank";
  statement.source_id = "bank-1";
  statement.establishment = std::string(kEstablishment);
  statement.account_id = "acct-2";
  // Must equal the BANKID, BRANCHID and ACCTID that bank_ofx writes.
  statement.bank = wire::BankIdentityRequest{"001", "0001", "123"};
  std::vector<wire::SourceMappingRequest> all{ledger, statement};
  for (std::size_t i = 0; i < branches.size(); ++i) {
    // Each branch is a copy of the first ERP mapping with its own handle and ids. The first
    // becomes "erp-2" with "acct-3", since "acct-2" belongs to the statement.
    wire::SourceMappingRequest branch = ledger;
    branch.handle_id = branches[i];
    branch.source_id = "erp-" + std::to_string(i + 2);
    branch.account_id = "acct-" + std::to_string(i + 3);
    all.push_back(std::move(branch));
  }
  std::string text;
  contracts::json::write_json(text, wire::mapping_to_value(all));
  return text;
}

}  // namespace

LocalApiWorld::LocalApiWorld(std::shared_ptr<runs::WorkerLauncher> launcher)
    : services(std::make_shared<runs::testing::FakeServices>(workspace.vault())),
      clock(std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now())) {
  runs::CoordinatorOptions options;
  options.launcher = std::move(launcher);
  options.worker = worker_program();
  coordinator = runs::RunCoordinator::create(workspace.vault(), services, std::move(options));
  preparer = std::make_shared<session::RunPreparer>(*workspace.vault());

  DesktopStateOptions state_options;
  state_options.secrets = std::make_unique<ScriptedSecretStore>();
  // The state reads the time through the shared pointer at each call, so changing the value moves
  // the state's clock without rebuilding it.
  state_options.clock = [clock = clock] { return *clock; };
  state = std::make_shared<DesktopState>(std::move(state_options));
  states->manage(shell::state_names::kDesktopState, state);
  // Needs both the state and the clock, so it comes after they are made and before any input is
  // registered.
  sign_in(kApiRoot);
  // What the program's services do with a run's end: the desktop state gives the run's inputs up.
  services->on_release([weak = std::weak_ptr<DesktopState>(state)](std::string_view run_id) {
    // The callback holds the state weakly, so the services do not keep it alive; a release that
    // comes after it is gone does nothing.
    if (auto held = weak.lock()) (void)held->release_run_inputs(run_id);
  });
  erp_handle = register_file(*state, dir.path() / "razao.csv", kErpCsv);
  bank_handle = register_file(*state, dir.path() / "extrato.ofx", bank_ofx());

  register_local_api_commands(*registry, LocalApiCommandDeps{
                                             .pool = pool,
                                             .coordinator = coordinator,
                                             .services = services,
                                             .preparer = preparer,
                                             .import = session::engine_import(),
                                             .server_options = {},
                                         });
}

LocalApiWorld::~LocalApiWorld() {
  (void)state->disable_local_api_state();
  // No run thread may outlive the workspace it writes to; each ends by its worker's deadline.
  coordinator->join_run_threads();
  // After the join no run may still be listed. EXPECT_TRUE records a failure without throwing,
  // which matters inside a destructor.
  EXPECT_TRUE(coordinator->live_run_ids().empty());
  // As at the program's exit: the listener (which joins its connection threads, which write to
  // the workspace) and every other thread of the program's end before the process does.
  EXPECT_TRUE(wait_for_live_threads(std::chrono::steady_clock::now() + std::chrono::seconds(60)))
      << live_thread_count() << " threads of the program outlived the test";
}

// Expiry is one hour after the world's clock, not the system's, so a test can make the session
// expire by moving `clock` past it.
void LocalApiWorld::sign_in(std::string_view root, std::string_view user) {
  DesktopSession record{
      .user_id = std::string(user),
      .root = std::string(root),
      .installation_id = "123e4567-e89b-12d3-a456-426614174000",
      .expires_at = *clock + std::chrono::hours(1),
      .generation = 1,
      .role = wire::AccountRole::Owner,
  };
  auto attempt = state->login_in_progress_flag();
  if (!attempt) throw std::runtime_error("no sign-in attempt");
  if (!state->store_session(*attempt, std::move(record), BearerToken(std::string(43, 'A')))) {
    throw std::runtime_error("the session could not be stored");
  }
}

shell::CommandAnswer LocalApiWorld::call(std::string_view name, json::Object args, const shell::CallingWindow* window) {
  // Built anew for each call over the shared registry and states. The task runs on the calling
  // thread.
  const shell::Dispatcher dispatcher(registry, states, [](std::function<void()> task) {
    task();
    return true;
  });
  // Lives on this stack frame while the callback refers to it, so get() below has to block until
  // the answer is in, whichever thread gives it.
  std::promise<shell::CommandAnswer> answer;
  auto answered = answer.get_future();
  const bool known = dispatcher.dispatch(shell::InvokeCall{
      .name = std::string(name),
      .args = json::Value(std::move(args)),
      .window = window ? *window : main_window(),
      .resolve = [&answer](shell::CommandAnswer a) { answer.set_value(std::move(a)); },
  });
  // Must return before get(): no one would fulfil the promise of an unknown command, and the wait
  // would never end.
  if (!known) return std::unexpected(std::string("unknown command"));
  return answered.get();
}

// Asks for the three scopes in one call. On failure the test is marked failed and the caller gets
// port 0 and an empty token.
std::pair<std::uint16_t, std::string> LocalApiWorld::enable_all_scopes() {
  json::Object args;
  args.emplace("scopes", json::Array{json::Value("runs:write"), json::Value("results:read"),
                                     json::Value("exports:write")});
  auto token = call("enable_local_api", std::move(args));
  if (!token) {
    ADD_FAILURE() << "enable_local_api: " << token.error();
    return {0, ""};
  }
  return {static_cast<std::uint16_t>(*token->find("port")->if_unsigned()), *token->find("token")->if_string()};
}

std::string LocalApiWorld::run_body(std::string_view from, std::string_view to) const {
  // The dates are placed between quotes as they come, without escaping, so they must hold no quote
  // or backslash. The handles are read at each call, so a branch added later appears in the next
  // body.
  return R"({"mappings":)" + mappings_text(erp_handle, bank_handle, branch_erp_handles) + R"(,"windowFrom":")" + std::string(from) +
         R"(","windowTo":")" + std::string(to) + R"("})";
}

// The same mappings as run_body but without the window dates.
std::string LocalApiWorld::preflight_body() const {
  return R"({"mappings":)" + mappings_text(erp_handle, bank_handle, branch_erp_handles) + "}";
}

std::string curl(const std::string& arguments) {
  // The line goes through a shell, so callers must quote their arguments. Error output joins the
  // normal output, so a failed connection shows as text in the result, and the request is given up
  // after 20 seconds.
  const std::string command = std::string(LEDGROVE_CURL) + " -sS --max-time 20 " + arguments + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  // The exit status is not passed on, so a test has to judge by the text. It is empty when the
  // pipe could not be opened or curl printed nothing.
  return output;
}

// Uses the numeric loopback address, so no name lookup is involved, and adds no trailing slash:
// the caller's path has to begin with one.
std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace ledgrove::desktop::commands::testing
