// The window's local API commands over a real desktop state: one token shown once, one server,
// and nothing of either left once the API is off or its session has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "ledgrove/local_api/commands.hpp"
#include "ledgrove/local_api/export_destination.hpp"
#include "support/local_api_fixtures.hpp"
#include "support/state_fixtures.hpp"

namespace ledgrove::desktop::local_api {
namespace {

using namespace std::chrono_literals;
using fixtures::TestState;

bool url_safe(std::string_view text) {
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

struct Enabled {
  TestState t;
  std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>();
  Enabled() { EXPECT_TRUE(fixtures::sign_in(*t.state, fixtures::session_of("user-1"), fixtures::kTokenA)); }
  CommandResult<wire::LocalApiToken> enable(std::vector<std::string> scopes) {
    return enable_local_api(*t.state, backend, scopes);
  }
  // Whether anything still listens on the port, waiting up to a second for the listener to end.
  static bool port_closes(std::uint16_t port) {
    for (int i = 0; i < 20; ++i) {
      if (!testing::exchange(port, "", true, 200ms).connected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static int status_of(std::uint16_t port, const std::string& token) {
    const auto got = testing::exchange(port, testing::get_request(port, "/v1/capabilities", token));
    const auto answer = testing::parse_answer(got.received);
    return answer ? answer->status : 0;
  }
};

TEST(LocalApiCommands, ScopeListsAreCheckedBeforeAnythingIsIssued) {
  Enabled e;
  for (const auto& scopes : std::vector<std::vector<std::string>>{
           {}, {"RUNS:WRITE"}, {"runs:write", "runs:write"}, {"runs:write", "admin"}}) {
    EXPECT_EQ(e.enable(scopes).error(), "API_TOKEN_REQUEST_INVALID");
  }
  EXPECT_TRUE((*e.t.state->api_tokens()->records().lock())->empty());
  EXPECT_FALSE(get_local_api_status(*e.t.state)->enabled);
}

TEST(LocalApiCommands, EnableShowsTheTokenOnceAndRefusesASecond) {
  Enabled e;
  auto token = e.enable({"exports:write", "runs:write"});
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token.size(), 43U);
  EXPECT_EQ(token->token_id.size(), 24U);
  EXPECT_TRUE(url_safe(token->token) && url_safe(token->token_id));
  EXPECT_EQ(token->scopes, (std::vector{LocalApiScope::ExportsWrite, LocalApiScope::RunsWrite}));
  const auto status = get_local_api_status(*e.t.state);
  EXPECT_EQ(*status, (wire::LocalApiStatus{.enabled = true, .port = token->port, .token_id = token->token_id,
                                           .scopes = token->scopes}));
  EXPECT_EQ(Enabled::status_of(token->port, token->token), 200);

  EXPECT_EQ(e.enable({"results:read"}).error(), "LOCAL_API_ALREADY_ENABLED");
  EXPECT_EQ((*e.t.state->api_tokens()->records().lock())->size(), 1U);  // only the first token
  EXPECT_EQ(Enabled::status_of(token->port, token->token), 200);

  EXPECT_EQ(revoke_local_api_token(*e.t.state, "other").error(), "API_TOKEN_UNKNOWN");
  EXPECT_EQ(Enabled::status_of(token->port, token->token), 200);
  EXPECT_TRUE(revoke_local_api_token(*e.t.state, token->token_id));
  EXPECT_TRUE(Enabled::port_closes(token->port));
  EXPECT_FALSE(get_local_api_status(*e.t.state)->enabled);
  EXPECT_FALSE(find_api_token(*e.t.state->api_tokens(), token->token));
}

TEST(LocalApiCommands, DisableTwiceAndWithoutSession) {
  Enabled e;
  auto token = e.enable({"results:read"});
  ASSERT_TRUE(token);
  EXPECT_TRUE(disable_local_api(*e.t.state));
  EXPECT_TRUE(disable_local_api(*e.t.state));
  EXPECT_TRUE(Enabled::port_closes(token->port));
  EXPECT_FALSE(find_api_token(*e.t.state->api_tokens(), token->token));

  TestState signed_out;
  EXPECT_EQ(enable_local_api(*signed_out.state, e.backend, std::vector<std::string>{"results:read"}).error(),
            "SESSION_REQUIRED");
  EXPECT_TRUE(disable_local_api(*signed_out.state));
}

// The session that enabled the API expires: the next request is refused, the token is
// forgotten and the port closes, rather than serving on while the status reads off.
TEST(LocalApiCommands, ExpiredSessionStopsTheApi) {
  Enabled e;
  auto token = e.enable({"results:read"});
  ASSERT_TRUE(token);
  EXPECT_EQ(Enabled::status_of(token->port, token->token), 200);
  *e.t.clock += std::chrono::hours(2);  // past the session's expiry
  EXPECT_NE(Enabled::status_of(token->port, token->token), 200);
  EXPECT_TRUE(Enabled::port_closes(token->port));
  EXPECT_FALSE(find_api_token(*e.t.state->api_tokens(), token->token));
  EXPECT_FALSE(get_local_api_status(*e.t.state)->enabled);
}

// A session the service refused (a 401) is cleared; the API goes with it at once.
TEST(LocalApiCommands, RejectedSessionStopsTheApi) {
  Enabled e;
  auto token = e.enable({"results:read"});
  ASSERT_TRUE(token);
  const auto session = e.t.state->current_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(e.t.state->clear_session_if_current(*session));
  EXPECT_TRUE(Enabled::port_closes(token->port));
  EXPECT_FALSE(find_api_token(*e.t.state->api_tokens(), token->token));
}

TEST(LocalApiCommands, SignOutStopsTheApi) {
  Enabled e;
  auto token = e.enable({"results:read"});
  ASSERT_TRUE(token);
  ASSERT_TRUE(e.t.state->clear_session_state());
  EXPECT_TRUE(Enabled::port_closes(token->port));
  EXPECT_FALSE(find_api_token(*e.t.state->api_tokens(), token->token));
}

// An export into a granted folder whose writes stall holds nothing that the API's endings wait
// for: its disable (the exit's too), its revocation, a sign-out and the session's end each answer
// at once meanwhile, and so do the session reads after them. The export then ends as a failed
// one, with nothing of its file left in the folder.
TEST(LocalApiCommands, AnExportWhoseWritesStallHoldsBackNoEnding) {
  struct Row {
    std::string_view what;
    std::function<void(Enabled&, const wire::LocalApiToken&)> ending;
    bool signed_in_after;
  };
  const Row rows[] = {
      {"disable", [](Enabled& e, const wire::LocalApiToken&) { EXPECT_TRUE(disable_local_api(*e.t.state)); }, true},
      {"revocation", [](Enabled& e, const wire::LocalApiToken& token) {
         EXPECT_TRUE(revoke_local_api_token(*e.t.state, token.token_id));
       }, true},
      {"sign-out", [](Enabled& e, const wire::LocalApiToken&) { EXPECT_TRUE(e.t.state->clear_session_state()); },
       false},
      // Read past its expiry, the session ends and takes the API with it.
      {"the session's end", [](Enabled& e, const wire::LocalApiToken&) { *e.t.clock += std::chrono::hours(2); },
       false},
  };
  for (const Row& row : rows) {
    Enabled e;
    const auto token = e.enable({"exports:write"});
    ASSERT_TRUE(token) << token.error();
    const fixtures::TempDir folder;
    const auto handle = register_export_destination(*e.t.state->export_destinations(), folder.path());
    ASSERT_TRUE(handle);
    testing::HeldWrite held("a;b\n1;2\n");
    std::expected<std::uint64_t, std::string_view> written;
    std::thread exporter([&] {
      written = write_export_file(*e.t.state->export_destinations(), *handle, "conciliacao.csv", held.renderer());
    });
    held.wait_reached();
    const auto ending_then_reads = [&] {
      row.ending(e, *token);
      const auto session = e.t.state->session_if_valid();
      ASSERT_TRUE(session);
      EXPECT_EQ(session->has_value(), row.signed_in_after);
      EXPECT_FALSE(get_local_api_status(*e.t.state)->enabled);
    };
    EXPECT_TRUE(testing::returns_while_held(held, ending_then_reads)) << row.what;
    EXPECT_TRUE(Enabled::port_closes(token->port)) << row.what;
    held.release();
    exporter.join();
    EXPECT_EQ(written, std::unexpected(std::string_view("INPUT_HANDLE_UNKNOWN"))) << row.what;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << row.what;
  }
}

TEST(LocalApiCommands, StopSignalStaysRaised) {
  std::atomic<bool> signal{false};
  raise_local_api_stop(signal, true);
  raise_local_api_stop(signal, false);
  EXPECT_TRUE(signal.load());
}

}  // namespace
}  // namespace ledgrove::desktop::local_api
