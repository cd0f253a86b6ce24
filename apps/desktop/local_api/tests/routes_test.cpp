// The route table, the route bodies over a scripted backend, the capabilities document and the
// public error table.
#include <gtest/gtest.h>

#include <string>

#include "ledgrove/contracts/json_read.hpp"
#include "support/local_api_fixtures.hpp"

namespace ledgrove::desktop::local_api {
namespace {

using testing::FakeBackend;

// Calls the router in process against a scripted backend, so that routing, scopes, body checks and
// error mapping are tested apart from the guard. A test sets the backend's answers, sends a
// request through Router and compares the status with the code or body as one line of text. Where
// a refusal has to come before any work, the backend's list of recorded calls must stay empty. The
// capabilities document is also fetched from a running server, to compare the headers as they are
// sent.
const std::string kKey(64, 'a');
// January 1 to 31 is 31 days counting both ends, the longest window accepted, so this body is also
// the upper limit case.
const std::string kRunBody = R"({"mappings":[],"windowFrom":"2025-01-01","windowTo":"2025-01-31"})";

// Holds what one routed request needs. Members are initialised in the order they are declared and
// context takes its pointer from backend, so backend must stay above it. Scripted answers and
// recorded calls carry over from one request to the next; a test whose cases would disturb each
// other makes a new Router for each.
struct Router {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Context and test share one backend object, so an answer changed between two requests takes
  // effect on the second.
  LocalApiContext context{.backend = backend,
                          .export_destinations = std::make_shared<ExportDestinations>(LockRank::Alone),
                          .caller_allowed = {}};
  // Has the scopes for the routes tested here, so a scope refusal appears only where a test
  // narrows them. The root comes back in the recorded prepare call.
  ApiCaller caller{.token_id = "id", .root = "ABCD1234",
                   .scopes = {LocalApiScope::RunsWrite, LocalApiScope::ResultsRead, LocalApiScope::ExportsWrite}};

  // Builds the head by hand, without the parser, so header names must already be in lower case, as
  // in "idempotency-key".
  RouteResult call(std::string method, std::string target, std::string body = "",
                   std::map<std::string, std::string, std::less<>> headers = {}) {
    RequestHead head{.method = std::move(method), .target = std::move(target), .headers = std::move(headers)};
    return route_local_api_request(context, head, caller, body);
  }
  // The answer as "<status> <code or body>".
  std::string outcome(std::string method, std::string target, std::string body = "",
                      std::map<std::string, std::string, std::less<>> headers = {}) {
    auto routed = call(std::move(method), std::move(target), std::move(body), std::move(headers));
    // On a refusal the code takes the place of the body, as in "404 ROUTE_NOT_FOUND".
    if (!routed) return std::to_string(routed.error().status) + " " + std::string(routed.error().code);
    return std::to_string(routed->status) + " " + routed->body;
  }
};

// The exact bytes of the document: no blanks between tokens, and the keys of each object in
// alphabetical order. The app version, the channel and each limit are written out, so changing one
// of them in the program means changing this text too.
const std::string kCapabilities =
    R"({"apiVersion":1,"appVersion":"0.2.7","channel":"production","formats":[)"
    R"({"homologated":false,"name":"csv"},{"homologated":false,"name":"xlsx"},)"
    R"({"homologated":false,"name":"ofx-sgml"},{"homologated":false,"name":"ofx-xml"}],"limits":[)"
    R"({"commercial":false,"name":"parseInputBytes","value":16777216},)"
    R"({"commercial":false,"name":"parseExpandedBytes","value":67108864},)"
    R"({"commercial":false,"name":"parseRows","value":100000},)"
    R"({"commercial":false,"name":"parseCells","value":1000000},)"
    R"({"commercial":false,"name":"parseSharedStrings","value":100000},)"
    R"({"commercial":false,"name":"parseCellTextBytes","value":32768},)"
    R"({"commercial":false,"name":"parseXmlDepth","value":64},)"
    R"({"commercial":false,"name":"parseZipMembers","value":256},)"
    R"({"commercial":false,"name":"parseEntries","value":100000},)"
    R"({"commercial":false,"name":"parseBatchEntries","value":1000},)"
    R"({"commercial":false,"name":"parseDiagnostics","value":64},)"
    R"({"commercial":false,"name":"runInputBytes","value":4194304},)"
    R"({"commercial":false,"name":"runEntries","value":10000},)"
    R"({"commercial":false,"name":"resultPageRows","value":100}]})";

TEST(Capabilities, ByteExactWithExactlyTheFiveHeaders) {
  testing::RunningServer server({LocalApiScope::ExportsWrite});  // no scope is needed
  // The query x=1 is accepted and has no effect here, whereas preflight refuses a query with 400.
  const auto answer =
      testing::parse_answer(testing::exchange(server.port(), testing::get_request(server.port(), "/v1/capabilities?x=1",
                                                                                  server.token))
                                .received);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kCapabilities);
  // Comparing vectors checks the order as well as the content, so an added, missing or moved
  // header fails.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
      {"Connection", "close"}, {"Content-Length", std::to_string(kCapabilities.size())}};
  EXPECT_EQ(answer->headers, expected);
  // The builder on its own must give the same bytes as the server sent.
  EXPECT_EQ(build_capabilities().body, kCapabilities);
}

// Shows which refusal wins when a target could fail in several ways: first the form of the target,
// then the API version, then the route and run id, then the query and the body.
TEST(RouteTable, RefusalsInTheirOrder) {
  Router r;
  // One character more than the longest run id accepted, which the end of this test checks with
  // 128.
  const std::string long_id(129, 'a');
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string expected;
  };
  // Close pairs mark the borders. "/v2/" is another API version, but "/v2" without the slash is
  // just an unknown route. An empty id after "/v1/runs/" is a bad run id, while a slash after a
  // complete id is an unknown route. A bare "?" already counts as a query on the status route.
  // Cancel takes no body, so even "{}" is refused. In preflight an unknown member spoils the
  // request, while a mapping that is a number has its own code.
  const Case cases[] = {
      {"GET", "?x", "", "400 MALFORMED_REQUEST"},
      {"GET", "/v1/capabilities#x", "", "400 MALFORMED_REQUEST"},
      {"GET", "/v1/runs/run-x?a#b", "", "400 MALFORMED_REQUEST"},
      {"GET", "/v2/runs", "", "426 API_VERSION_UNSUPPORTED"},
      {"POST", "/v2/", "", "426 API_VERSION_UNSUPPORTED"},
      {"GET", "/v2", "", "404 ROUTE_NOT_FOUND"},
      {"PUT", "/v1/capabilities", "", "404 ROUTE_NOT_FOUND"},
      {"POST", "/v1/capabilities", "", "404 ROUTE_NOT_FOUND"},
      {"GET", "/v1/preflight", "", "404 ROUTE_NOT_FOUND"},
      {"GET", "/v1/runs", "", "404 ROUTE_NOT_FOUND"},
      {"POST", "/v1/preflight/", "", "404 ROUTE_NOT_FOUND"},
      {"POST", "/v1/runs/run-x", "", "404 ROUTE_NOT_FOUND"},
      {"POST", "/v1/runs/", "", "400 INVALID_RUN_ID"},
      {"GET", "/v1/runs/", "", "400 INVALID_RUN_ID"},
      {"POST", "/v1/runs/r%x/cancel", "", "400 INVALID_RUN_ID"},
      {"GET", "/v1/runs/run-x/cancel", "", "404 ROUTE_NOT_FOUND"},
      {"GET", "/v1/runs/result", "", "404 ROUTE_NOT_FOUND"},
      {"POST", "/v1/runs/run-x/cancel/", "", "404 ROUTE_NOT_FOUND"},
      {"GET", "/v1/runs/run-x/", "", "404 ROUTE_NOT_FOUND"},
      {"GET", "/v1/runs/a/b/c", "", "404 ROUTE_NOT_FOUND"},
      {"GET", "/v1/runs/" + long_id, "", "400 INVALID_RUN_ID"},
      {"GET", "/v1/runs/abc?", "", "400 MALFORMED_REQUEST"},
      {"POST", "/v1/preflight?x", "{}", "400 MALFORMED_REQUEST"},
      {"POST", "/v1/preflight", "", "422 INVALID_REQUEST"},
      {"POST", "/v1/preflight", R"({"mappings":[],"x":1})", "422 INVALID_REQUEST"},
      {"POST", "/v1/preflight", R"({"mappings":[1]})", "422 INVALID_MAPPING_REQUEST"},
      {"POST", "/v1/runs/run-x/cancel", "{}", "422 INVALID_REQUEST"},
      {"POST", "/v1/runs/run-x/exports?x", "", "400 MALFORMED_REQUEST"},
      {"POST", "/v1/runs/run-x/exports", R"({"format":"pdf","destinationHandle":"h"})", "422 INVALID_REQUEST"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.outcome(c.method, c.target, c.body), c.expected) << c.method << " " << c.target;
  // One Router can serve all the cases because none of them gets as far as the backend.
  EXPECT_TRUE(r.backend->calls().empty());
  EXPECT_EQ(r.outcome("GET", "/v1/runs/" + std::string(128, 'a')), "200 {\"runId\":\"" + std::string(128, 'a') +
                                                                         "\",\"state\":\"prepared\"}");
}

// The order of scope and run id depends on the method, and a client can see the difference, so
// both orders are fixed here.
TEST(RouteTable, ScopesDecideBeforeOrAfterTheRunPath) {
  Router r;
  // A read scope only, so every POST below lacks the scope it needs.
  r.caller.scopes = {LocalApiScope::ResultsRead};
  EXPECT_EQ(r.outcome("POST", "/v1/runs/run-x/cancel"), "403 SCOPE_REQUIRED");
  EXPECT_EQ(r.outcome("POST", "/v1/runs/run-x/exports", "{}"), "403 SCOPE_REQUIRED");
  // No idempotency key is sent either, yet the answer is about the scope: it is checked before the
  // headers of the creation.
  EXPECT_EQ(r.outcome("POST", "/v1/runs", kRunBody), "403 SCOPE_REQUIRED");
  EXPECT_EQ(r.outcome("POST", "/v1/preflight", "{}"), "403 SCOPE_REQUIRED");
  EXPECT_EQ(r.outcome("POST", "/v1/runs/r%x/cancel"), "400 INVALID_RUN_ID");  // the path first on POST
  r.caller.scopes = {LocalApiScope::RunsWrite};
  // With the right scope this same target gives 400 INVALID_RUN_ID, as the table above shows.
  EXPECT_EQ(r.outcome("GET", "/v1/runs/"), "403 SCOPE_REQUIRED");  // the scope first on GET
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-x/result"), "403 SCOPE_REQUIRED");
  EXPECT_TRUE(r.backend->calls().empty());
}

// Fixes the order of the checks on a creation: the key is present, the key is well formed, the
// body is readable, the window is valid. None of these refusals may leave a prepared run behind,
// hence the empty call list.
TEST(RunCreation, ChecksKeyBodyAndWindowBeforeAnything) {
  Router r;
  // Without a key the header is left out altogether, which is a different refusal from a key of
  // the wrong form.
  const auto post = [&](std::string body, std::optional<std::string> key) {
    std::map<std::string, std::string, std::less<>> headers;
    if (key) headers.emplace("idempotency-key", *key);
    return r.outcome("POST", "/v1/runs", std::move(body), std::move(headers));
  };
  // The body is broken as well, but the missing key is reported first.
  EXPECT_EQ(post("broken", std::nullopt), "400 IDEMPOTENCY_KEY_REQUIRED");
  // The key has to be exactly 64 characters long, so 63 and 65 fail, and a single upper-case
  // letter at the right length fails too.
  EXPECT_EQ(post(kRunBody, std::string(63, 'a')), "400 IDEMPOTENCY_KEY_INVALID");
  EXPECT_EQ(post(kRunBody, std::string(65, 'a')), "400 IDEMPOTENCY_KEY_INVALID");
  EXPECT_EQ(post(kRunBody, std::string(63, 'a') + "A"), "400 IDEMPOTENCY_KEY_INVALID");
  EXPECT_EQ(post("broken", kKey), "422 INVALID_REQUEST");
  EXPECT_EQ(post(R"({"mappings":[],"other":1})", kKey), "422 INVALID_REQUEST");
  // A window that is absent and one whose two ends are null get the same code; a window with only
  // one end counts as invalid instead.
  EXPECT_EQ(post(R"({"mappings":[]})", kKey), "422 BANK_WINDOW_REQUIRED");
  EXPECT_EQ(post(R"({"mappings":[],"windowFrom":null,"windowTo":null})", kKey), "422 BANK_WINDOW_REQUIRED");
  EXPECT_EQ(post(R"({"mappings":[],"windowFrom":"2025-01-01"})", kKey), "422 INVALID_BANK_WINDOW");
  // January 1 to February 1 is 32 days counting both ends, one too many.
  EXPECT_EQ(post(R"({"mappings":[],"windowFrom":"2025-01-01","windowTo":"2025-02-01"})", kKey),
            "422 INVALID_BANK_WINDOW");
  EXPECT_EQ(post(R"({"mappings":[],"windowFrom":"2025-01-02","windowTo":"2025-01-01"})", kKey),
            "422 INVALID_BANK_WINDOW");
  // The span would be short enough, but February 30 does not exist, so the dates are checked
  // against the calendar.
  EXPECT_EQ(post(R"({"mappings":[],"windowFrom":"2025-02-30","windowTo":"2025-03-01"})", kKey),
            "422 INVALID_BANK_WINDOW");
  EXPECT_EQ(post(R"({"mappings":[7],"windowFrom":"2025-01-01","windowTo":"2025-01-31"})", kKey),
            "422 INVALID_MAPPING_REQUEST");
  EXPECT_TRUE(r.backend->calls().empty());
  // The same day, and 31 days from first to last, are accepted.
  EXPECT_EQ(post(R"({"mappings":[],"windowFrom":"2025-01-01","windowTo":"2025-01-01"})", kKey).substr(0, 3), "201");
  // Only the status is compared, since the body of a creation is checked in the next test.
  EXPECT_EQ(post(kRunBody, kKey).substr(0, 3), "201");
}

// Follows a creation through its steps. A new key goes from prepare straight to start and gives
// 201; a repeated key reads the state in between and gives 200. The second half makes each step
// fail in turn and checks the public answer.
TEST(RunCreation, NewRepeatedAndFailedStarts) {
  Router r;
  const std::map<std::string, std::string, std::less<>> key{{"idempotency-key", kKey}};
  EXPECT_EQ(r.outcome("POST", "/v1/runs", kRunBody, key), R"(201 {"runId":"run-1","state":"running"})");
  // The whole list is compared: one prepare with root, key and window, then one start, and no
  // state read for a new run.
  EXPECT_EQ(r.backend->calls(), (std::vector<std::string>{"prepare:ABCD1234:aaaa:2025-01-01..2025-01-31", "start:run-1"}));

  // A repeated key whose run has left "prepared" only reports it.
  r.backend->prepare_answer->replay = true;
  // With the state Running the last call must be the read, which proves that a repeated request
  // does not start the run again.
  r.backend->state_answer = RunState::Running;
  EXPECT_EQ(r.outcome("POST", "/v1/runs", kRunBody, key), R"(200 {"runId":"run-1","state":"running"})");
  EXPECT_EQ(r.backend->calls().back(), "state:run-1");

  // Still prepared: started again, answered 200.
  r.backend->state_answer = RunState::Prepared;
  // The body says running although the state read gave Prepared, because the answer describes the
  // run after the start.
  EXPECT_EQ(r.outcome("POST", "/v1/runs", kRunBody, key), R"(200 {"runId":"run-1","state":"running"})");
  EXPECT_EQ(r.backend->calls().back(), "start:run-1");

  struct Failure {
    const char* where;
    std::string code;
    std::string expected;
  };
  // The codes come from the backend and not all reach the client: RUN_PREPARE_BUSY and
  // ROOT_MISMATCH become the general REQUEST_REJECTED with 422, while RUN_BUSY keeps its name and
  // gets 409.
  const Failure failures[] = {
      {"prepare", "IDEMPOTENCY_KEY_CONFLICT", "409 IDEMPOTENCY_KEY_CONFLICT"},
      {"prepare", "SESSION_REQUIRED", "403 SESSION_REQUIRED"},
      {"prepare", "RUN_PREPARE_BUSY", "422 REQUEST_REJECTED"},
      {"prepare", "SOURCES_NOT_READY", "422 SOURCES_NOT_READY"},
      {"state", "RUN_NOT_FOUND", "404 RUN_NOT_FOUND"},
      {"start", "CONTROL_UNAVAILABLE", "503 CONTROL_UNAVAILABLE"},
      {"start", "RUN_BUSY", "409 RUN_BUSY"},
      {"start", "ROOT_MISMATCH", "422 REQUEST_REJECTED"},
  };
  for (const auto& f : failures) {
    Router fresh;
    // A replay makes the route read the state, so a failure there can be reached at all. This has
    // to be set before the next lines, which may replace the prepare answer with an error that has
    // no replay member.
    fresh.backend->prepare_answer->replay = true;
    // Comparing as string_view compares the text; two const char pointers would be compared by
    // address.
    if (std::string_view(f.where) == "prepare") fresh.backend->prepare_answer = std::unexpected(f.code);
    if (std::string_view(f.where) == "state") fresh.backend->state_answer = std::unexpected(f.code);
    if (std::string_view(f.where) == "start") fresh.backend->start_answer = std::unexpected(f.code);
    EXPECT_EQ(fresh.outcome("POST", "/v1/runs", kRunBody, key), f.expected) << f.where << " " << f.code;
  }
  // With throw_in_jobs set, creation and preflight must both still answer, with the same 503 code,
  // instead of letting an exception out to the caller.
  Router failing;
  failing.backend->throw_in_jobs = true;
  EXPECT_EQ(failing.outcome("POST", "/v1/runs", kRunBody, key), "503 PREFLIGHT_TASK_FAILED");
  EXPECT_EQ(failing.outcome("POST", "/v1/preflight", R"({"mappings":[]})"), "503 PREFLIGHT_TASK_FAILED");
}

// The request that created the run meets it started by the other request with the same key: it
// answers for that start with the state the run took there.
TEST(RunCreation, ACreationWhoseStartIsOvertakenAnswersForTheOtherStart) {
  const std::map<std::string, std::string, std::less<>> key{{"idempotency-key", kKey}};
  struct Case {
    const char* start_code;
    BackendResult<RunState> state;  // read after the refused start
    std::string expected;
  };
  // Only RUN_BUSY and RUN_START_STATE_INVALID can mean that the other request was faster, so only
  // they let the state decide. Running, FinalizationPending and Completed are all told as running,
  // the answer a start of its own would have given. If the state cannot be read, the code of the
  // refused start stands, not that of the read. ROOT_MISMATCH stays a refusal even though the run
  // is running.
  const Case cases[] = {
      {"RUN_BUSY", RunState::Running, R"(201 {"runId":"run-1","state":"running"})"},
      {"RUN_START_STATE_INVALID", RunState::Running, R"(201 {"runId":"run-1","state":"running"})"},
      {"RUN_START_STATE_INVALID", RunState::FinalizationPending, R"(201 {"runId":"run-1","state":"running"})"},
      {"RUN_START_STATE_INVALID", RunState::Completed, R"(201 {"runId":"run-1","state":"running"})"},
      // Perhaps never run: told as it is.
      {"RUN_START_STATE_INVALID", RunState::Cancelled, R"(201 {"runId":"run-1","state":"cancelled"})"},
      {"RUN_START_STATE_INVALID", RunState::Failed, R"(201 {"runId":"run-1","state":"failed"})"},
      // Still prepared: nobody started it.
      {"RUN_BUSY", RunState::Prepared, "409 RUN_BUSY"},
      {"RUN_BUSY", std::unexpected(std::string("LOCAL_READ_IDENTITY_REQUIRED")), "409 RUN_BUSY"},
      {"ROOT_MISMATCH", RunState::Running, "422 REQUEST_REJECTED"},
  };
  for (const auto& c : cases) {
    Router r;
    // The prepare answer is left as it is, without replay, so the request counts as the creator
    // and answers 201 where the start is accepted as done.
    r.backend->start_answer = std::unexpected(std::string(c.start_code));
    r.backend->state_answer = c.state;
    EXPECT_EQ(r.outcome("POST", "/v1/runs", kRunBody, key), c.expected) << c.start_code << " " << c.expected;
  }
}

// Status and cancel echo the run id from the path and take the state from the backend, with state
// names in camel case.
TEST(RunRoutes, StatusCancelAndTheirFailures) {
  Router r;
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-7"), R"(200 {"runId":"run-7","state":"prepared"})");
  EXPECT_EQ(r.outcome("POST", "/v1/runs/run-7/cancel"), R"(200 {"runId":"run-7","state":"cancelled"})");
  r.backend->state_answer = RunState::FinalizationPending;
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-7"), R"(200 {"runId":"run-7","state":"finalizationPending"})");
  // This code has its own row in the public table and passes unchanged;
  // LOCAL_READ_IDENTITY_UNAVAILABLE below has none and becomes REQUEST_REJECTED.
  r.backend->state_answer = std::unexpected(std::string("LOCAL_READ_ROOT_MISMATCH"));
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-7"), "403 LOCAL_READ_ROOT_MISMATCH");
  r.backend->state_answer = std::unexpected(std::string("LOCAL_READ_IDENTITY_UNAVAILABLE"));
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-7"), "422 REQUEST_REJECTED");
  r.backend->cancel_answer = std::unexpected(std::string("RUN_STOP_PERSISTENCE_FAILED"));
  EXPECT_EQ(r.outcome("POST", "/v1/runs/unknown/cancel"), "422 REQUEST_REJECTED");
  r.backend->cancel_answer = std::unexpected(std::string("LOCAL_READ_ROOT_MISMATCH"));
  EXPECT_EQ(r.outcome("POST", "/v1/runs/run-7/cancel"), "403 LOCAL_READ_ROOT_MISMATCH");
}

// Checks how the query is decoded and limited by looking at the page size and cursor that arrive
// at the backend, not just at the status.
TEST(ResultPage, QueryAndPageSize) {
  Router r;
  struct Case {
    std::string query;
    std::string expected;  // status, then the page size and cursor the backend saw
  };
  // Names and values are both percent-decoded: %53 is S, %35 is 5, and %2B7 becomes "+7", which
  // reads as 7. A raw +7 becomes a blank and 7 and is refused. Sizes run from 1 to 100, with 100
  // used when none is given, and leading zeros do no harm. A bad size is 422, while an unknown or
  // repeated name is 400. Empty pairs, as in "?&&&", are skipped.
  const Case cases[] = {
      {"", "200 100 <none>"},
      {"?", "200 100 <none>"},
      {"?&&&", "200 100 <none>"},
      {"?pageSize=%2B7", "200 7 <none>"},
      {"?pageSize=+7", "422 INVALID_RESULT_PAGE_REQUEST"},  // "+" is a blank in a query
      {"?pageSize=007", "200 7 <none>"},
      {"?page%53ize=3", "200 3 <none>"},
      {"?pageSize=100&cursor=c5", "200 100 c5"},
      {"?cursor=c%35", "200 100 c5"},
      {"?pageSize=0", "422 INVALID_RESULT_PAGE_REQUEST"},
      {"?pageSize=101", "422 INVALID_RESULT_PAGE_REQUEST"},
      {"?pageSize=", "422 INVALID_RESULT_PAGE_REQUEST"},
      {"?pageSize=+7+", "422 INVALID_RESULT_PAGE_REQUEST"},
      {"?pageSize=1e2", "422 INVALID_RESULT_PAGE_REQUEST"},
      {"?pageSize=99999999999999999999999", "422 INVALID_RESULT_PAGE_REQUEST"},
      {"?limit=5", "400 MALFORMED_REQUEST"},
      {"?cursor=a&cursor=b", "400 MALFORMED_REQUEST"},
      {"?cursor=", "422 LOCAL_RESULT_INVALID"},
  };
  for (const auto& c : cases) {
    // Overwrites what the previous case left, so a page that never reached the backend cannot pass
    // for one that did.
    r.backend->last_page = {"<not called>", 0};
    r.backend->result_error.reset();
    // For the empty cursor this first call only has to show which cursor the backend got; the text
    // compared at the end comes from the second call below.
    if (c.query == "?cursor=") r.backend->result_error = "INVALID_PAGE_MAPPED";
    auto routed = r.call("GET", "/v1/runs/run-1/result" + c.query);
    std::string got;
    if (!routed) {
      got = std::to_string(routed.error().status) + " " + std::string(routed.error().code);
    } else {
      // The recorded pair holds the cursor first and the size second, the reverse of the order in
      // the expected text.
      got = std::to_string(routed->status) + " " + std::to_string(r.backend->last_page.second) + " " +
            r.backend->last_page.first;
    }
    if (c.query == "?cursor=") {
      // The empty cursor reaches the store; its refusal comes back as an inner code.
      EXPECT_EQ(r.backend->last_page.first, "");
      // Sent again with a code from the public table, which must come through under its own name.
      r.backend->result_error = "LOCAL_RESULT_INVALID";
      routed = r.call("GET", "/v1/runs/run-1/result" + c.query);
      got = std::to_string(routed.error().status) + " " + std::string(routed.error().code);
    }
    EXPECT_EQ(got, c.expected) << c.query;
  }
  // This code has its own row but keeps 422, unlike RUN_BUSY, which is a 409.
  r.backend->result_error = "LOCAL_RESULT_BUSY";
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-1/result"), "422 LOCAL_RESULT_BUSY");
  r.backend->result_error = "RUN_NOT_FOUND";
  EXPECT_EQ(r.outcome("GET", "/v1/runs/run-1/result"), "404 RUN_NOT_FOUND");
}

// 200 rows at the default size of 100 make two full pages. The request with cursor c100 gets 100
// rows and no next cursor, so a full page does not by itself mean that another follows.
TEST(ResultPage, LastPageHasNoCursor) {
  Router r;
  r.backend->result_rows = 200;
  auto page = contracts::json::read_strict_json(r.call("GET", "/v1/runs/run-1/result?cursor=c100")->body);
  ASSERT_TRUE(page);
  // The member is present with the value null and not left out; find would otherwise give nothing
  // to dereference.
  EXPECT_TRUE(page->find("nextCursor")->is_null());
  EXPECT_EQ(page->find("rows")->if_array()->size(), 100U);
}

// An inner code must match a row exactly, so lower case or a blank at the end loses the match.
// Without a row the answer is REQUEST_REJECTED with 422. That includes codes the guard and the
// router send themselves, such as UNAUTHENTICATED and ROUTE_NOT_FOUND, when they arrive from
// inside. MALFORMED_REQUEST is the odd one: its name is replaced but its status stays 400.
TEST(PublicErrorTable, ExactRowsElseRejected) {
  const std::pair<std::string_view, Refusal> cases[] = {
      {"MALFORMED_REQUEST", {"REQUEST_REJECTED", 400}},
      {"REQUEST_REJECTED", {"REQUEST_REJECTED", 422}},
      {"run_busy", {"REQUEST_REJECTED", 422}},
      {"RUN_BUSY ", {"REQUEST_REJECTED", 422}},
      {"", {"REQUEST_REJECTED", 422}},
      {"ROUTE_NOT_FOUND", {"REQUEST_REJECTED", 422}},
      {"UNAUTHENTICATED", {"REQUEST_REJECTED", 422}},
      {"SESSION_UNAVAILABLE", {"REQUEST_REJECTED", 422}},
      {"INPUT_STORE_FULL", {"REQUEST_REJECTED", 422}},
      {"RUN_START_PERSISTENCE_FAILED", {"REQUEST_REJECTED", 422}},
      {"LOCAL_RESULT_BUSY", {"LOCAL_RESULT_BUSY", 422}},
      {"SESSION_REQUIRED", {"SESSION_REQUIRED", 403}},
      {"INPUT_TOO_LARGE", {"INPUT_TOO_LARGE", 422}},
      {"EXPORT_SYNC_FAILED", {"EXPORT_SYNC_FAILED", 422}},
      {"EXPORT_PUBLICATION_FAILED", {"EXPORT_PUBLICATION_FAILED", 503}},
      {"RUN_NOT_FOUND", {"RUN_NOT_FOUND", 404}},
      {"IDEMPOTENCY_CAPACITY_EXCEEDED", {"IDEMPOTENCY_CAPACITY_EXCEEDED", 409}},
  };
  // Code and status are compared together, so a row with the right name and the wrong status
  // fails.
  for (const auto& [inner, expected] : cases) EXPECT_EQ(public_refusal(inner), expected) << inner;
}

}  // namespace
}  // namespace ledgrove::desktop::local_api
