/*
 * Checks how a page's call travels through the dispatcher: the name is looked up, the function,
 * states, window and arguments are checked, and the answer comes back through a callback. Harness
 * joins a real registry, state store and dispatcher to a task list that the test runs itself, so
 * nothing here depends on threads or timing. Most tests register recording functions, which show
 * whether a command ran and with which arguments. The last two register the real shell commands
 * over a fake window and compare their answers, down to the written JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/frame/permissions.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"

namespace ledgrove::desktop::shell {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON. Tests of bad arguments
// therefore use well-formed JSON of the wrong shape.
json::Value parse(std::string_view text) { return *contracts::json::read_json(text); }

// The calling window used unless a test passes another. The window control test departs from it in
// either the label or the address, so each refusal there has one cause.
const CallingWindow kMain{"main", "ledgrove://localhost/"};

// Member order matters: the dispatcher is built from registry and states, which must come before
// it. Its task starter and the recorded functions hold this, so a Harness must stay where it was
// made and not be copied or moved.
struct Harness {
  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  std::vector<std::function<void()>> tasks;
  // Keeps the task instead of starting a thread; the test chooses when it runs, and on its own
  // thread.
  Dispatcher dispatcher{registry, states, [this](std::function<void()> fn) {
                          tasks.push_back(std::move(fn));
                          return true;
                        }};
  std::vector<json::Value> last_args;

  // Dispatches and runs any started task; answers the single answer.
  std::optional<CommandAnswer> call(std::string name, std::string_view args,
                                    std::optional<CallingWindow> window = kMain) {
    std::vector<CommandAnswer> answers;
    InvokeCall c{std::move(name), parse(args), std::move(window),
                 [&answers](CommandAnswer a) { answers.push_back(std::move(a)); }};
    // An empty result means that dispatch did not take the call, which is what an unknown name
    // gives. A command that was found but refused yields an answer holding an error instead, and
    // the tests rely on telling the two apart.
    if (!dispatcher.dispatch(std::move(c))) return std::nullopt;
    // The tasks have to run before this method returns, because the answer callback refers to the
    // local answers. A task must not start another one here: the push_back could move the vector
    // while it is being walked.
    for (auto& t : tasks) t();
    tasks.clear();
    // Catches a command that never answers as well as one that answers twice. With no answer at
    // all, the error "none" is returned so that the caller still has something to read.
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? CommandAnswer(std::unexpected("none")) : answers.front();
  }
  // The argument values are copied into last_args, which each recorded call overwrites, so a test
  // must read them before its next call.
  void record(std::string_view name) {
    registry->add(name, [this](const CommandContext& c) -> CommandAnswer {
      last_args.assign(c.args.begin(), c.args.end());
      return json::Value("ran");
    });
  }
};

TEST(CommandTable, FiftySevenCommandsAsGranted) {
  const auto& table = command_table();
  // The granted list in permissions.cpp has 57 names too. A new command changes this number, and
  // the two below as well if it runs on Main or takes a window; at present 57 - 25 = 32 run
  // elsewhere.
  EXPECT_EQ(table.size(), 57u);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& s) { return s.runs == Runs::Main; }), 25);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& s) { return s.window; }), 56);
  // Only the renderer's error report answers any caller; the worker probe starts processes and
  // writes to disk, so it checks its caller like every other command.
  for (const auto& entry : table) {
    // An equality, so it fails both ways: when another command stops taking its window, and when
    // the error report starts to.
    EXPECT_EQ(entry.window, entry.name != "report_renderer_error") << entry.name;
  }
}

TEST(Dispatcher, NamesMatchByteForByte) {
  Harness h;
  h.record("logout");
  // Only logout has a recorded function, and each of these differs from it by case, a space or an
  // underscore, or is empty. Any trimming or case folding in the lookup would let one through.
  for (const char* name : {"Logout", "LOGOUT", "logout ", " logout", "log_out", ""}) {
    EXPECT_FALSE(h.call(name, "{}")) << name;
  }
  EXPECT_EQ(command_not_found("Logout"), "Command Logout not found");
  // The recorded function never looks at the states, so plain integers do. They must be managed
  // all the same, since a command with an unmanaged state is answered with an error before it
  // runs.
  h.states->manage(state_names::kDesktopState, std::make_shared<int>(1));
  h.states->manage(state_names::kActivityTracker, std::make_shared<int>(2));
  EXPECT_EQ(h.call("logout", "{}")->value(), json::Value("ran"));
}

TEST(Dispatcher, ArgumentsAreReadInTableOrderBeforeTheCommandRuns) {
  Harness h;
  for (auto name : {"get_result_page", "review_run", "get_review_suggestions", "report_renderer_error",
                    "sum_in_worker", "set_auto_updates_enabled", "export_local_result", "enable_local_api",
                    "prepare_run"}) {
    h.record(name);
  }
  h.states->manage(state_names::kDesktopState, std::make_shared<int>(1));
  h.states->manage(state_names::kRunCoordinator, std::make_shared<int>(2));
  struct Case {
    const char* command;
    const char* args;
    const char* failure;  // nullptr: the command runs
  };
  // Some rows mark a boundary. A pageSize of 5.0 is refused though its value is whole, because the
  // written form counts. For sum_in_worker both ends of the signed 64-bit range pass, and
  // 9223372036854775808, one above the upper end, does not. A null cursor and an unknown extra
  // member are both accepted.
  const Case cases[] = {
      {"get_result_page", R"({"runId":"run-1","pageSize":5.0})",
       "invalid args `pageSize` for command `get_result_page`: expected an integer from 0 to 18446744073709551615, found a number with a fraction or exponent"},
      {"get_result_page", R"({"runId":"run-1","pageSize":-1})",
       "invalid args `pageSize` for command `get_result_page`: expected an integer from 0 to 18446744073709551615, found a negative number"},
      {"get_result_page", R"({"runId":"run-1","pageSize":5})", nullptr},
      {"get_result_page", R"({"runId":"run-1","cursor":null,"pageSize":5,"extra":[1]})", nullptr},
      {"review_run", "{}", "invalid args `runId` for command `review_run`: command review_run missing required key runId"},
      {"get_review_suggestions", R"({"runId":"r","pageSize":1,"query":null})", nullptr},
      {"get_review_suggestions", R"({"runId":"r","pageSize":1,"query":7})",
       "invalid args `query` for command `get_review_suggestions`: invalid type: an unsigned integer, expected struct "
       "ReviewQueryRequest"},
      {"report_renderer_error", R"({"code":"X"})",
       "invalid args `stage` for command `report_renderer_error`: command report_renderer_error missing required key stage"},
      {"report_renderer_error", R"({"code":"X","stage":"render"})", nullptr},
      {"sum_in_worker", R"({"left":-9223372036854775808,"right":9223372036854775807})", nullptr},
      {"sum_in_worker", R"({"left":9223372036854775808,"right":0})",
       "invalid args `left` for command `sum_in_worker`: expected an integer from -9223372036854775808 to 9223372036854775807, found a larger one"},
      {"set_auto_updates_enabled", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_auto_updates_enabled`: expected true or false, found a string"},
      {"export_local_result", R"({"runId":"r","format":"pdf"})",
       "invalid args `format` for command `export_local_result`: unknown variant `pdf`"},
      // The list is the bridge's, its members the command's: a member that is no mapping reaches
      // the command, which checks other things first.
      {"prepare_run", R"({"mappings":[1,{"handleId":2}]})", nullptr},
      {"prepare_run", R"({"mappings":{"handleId":"h"}})",
       "invalid args `mappings` for command `prepare_run`: expected a list of source mappings, found a map"},
      {"enable_local_api", R"({"scopes":["runs:write",3]})",
       "invalid args `scopes` for command `enable_local_api`: expected an array of strings, found a number"},
  };
  for (const auto& c : cases) {
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    if (c.failure == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is read only
      // when there is an error to read.
      EXPECT_TRUE(answer->has_value()) << c.command << " " << c.args << ": " << answer->error();
    } else {
      ASSERT_FALSE(answer->has_value()) << c.command << " " << c.args;
      EXPECT_EQ(answer->error(), c.failure);
    }
  }
  // The worker probe receives its calling window, for its caller check.
  std::optional<CallingWindow> seen;
  // Adding under the same name must replace the function recorded above, otherwise seen stays
  // empty and the check below fails. The window is copied so that it can be compared after the
  // call.
  h.registry->add("sum_in_worker", [&seen](const CommandContext& c) -> CommandAnswer {
    if (c.window != nullptr) seen = *c.window;
    return json::Value();
  });
  ASSERT_TRUE(h.call("sum_in_worker", R"({"left":1,"right":2})")->has_value());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->label, "main");
  // An absent optional reaches the command as null.
  ASSERT_TRUE(h.call("get_result_page", R"({"runId":"run-1","pageSize":5})")->has_value());
  // The page sent two members but three values arrive: the missing cursor keeps its place at index
  // 1, so pageSize does not slide into it. A command can thus read its arguments by position.
  ASSERT_EQ(h.last_args.size(), 3u);
  EXPECT_TRUE(h.last_args[1].is_null());
}

// A record argument that its reader refuses is answered with the reader's own message after the
// argument's and the command's names, and the command does not run.
TEST(Dispatcher, RecordArgumentsAreRefusedWithTheirReadersMessage) {
  Harness h;
  for (auto name : {"review_run", "get_review_suggestions", "accept_pending_review_suggestions", "submit_testimonial",
                    "export_local_result"}) {
    h.record(name);
  }
  for (auto name : {state_names::kDesktopState, state_names::kRunCoordinator, state_names::kTestimonialGuard}) {
    h.states->manage(name, std::make_shared<int>(1));
  }
  // Each prefix is JSON cut off just before the value under test, and a row adds that value and
  // the closing braces. The form prefix stops one level deeper, inside payload, so its rows end
  // with two braces: form + "0}}" sets hideSurname to 0.
  const std::string review = R"({"runId":"run-1","expectedRevision":0,"decision":)";
  const std::string page = R"({"runId":"run-1","pageSize":5,"query":)";
  const std::string bulk = R"({"runId":"run-1","expectedRevision":0,"expectedPending":1,"query":)";
  const std::string form =
      R"({"payload":{"displayName":"Ana","role":"Socia","company":null,"hideCompany":false,"text":"Bom",)"
      R"("rating":5,"consent":true,"hideSurname":)";
  const std::string format = R"({"runId":"run-1","format":)";
  struct Case {
    const char* command;
    std::string args;
    std::string failure;  // empty: the command runs
  };
  // A record may come as an object or as an array of its members in order: ["accept","s-1"] runs,
  // while one or three elements are refused by length. A wrong type is reported ahead of missing
  // members, as in the row with rating 5.0, which lacks most of the form. A format may also be a
  // map from its name to null, but not to true.
  const Case cases[] = {
      {"review_run", review + R"({"action":"accept"}})", "missing field `suggestionId`"},
      {"review_run", review + R"({"action":"accept","suggestionId":"s-1","note":"x"}})", "unknown field `note`"},
      {"review_run", review + R"({"action":"accept","suggestionId":null}})", "invalid type: null, expected a string"},
      {"review_run", review + R"(["accept"]})", "invalid length 1, expected struct ReviewRequest with 2 elements"},
      {"review_run", review + R"(["accept","s-1","x"]})", "invalid length 3, expected struct ReviewRequest with 2 elements"},
      {"review_run", review + R"("accept"})", "invalid type: a string, expected struct ReviewRequest"},
      {"review_run", review + R"(null})", "invalid type: null, expected struct ReviewRequest"},
      {"review_run", review + R"(["accept","s-1"]})", ""},
      {"get_review_suggestions", page + R"({"search":"x"}})", "missing field `stage`"},
      {"get_review_suggestions", page + R"({"stage":"all","search":3}})",
       "invalid type: an unsigned integer, expected a string or null"},
      {"get_review_suggestions", page + R"(["all"]})",
       "invalid length 1, expected struct ReviewQueryRequest with 2 elements"},
      {"get_review_suggestions", page + R"(["all",null]})", ""},
      {"accept_pending_review_suggestions", bulk + R"("all"})", "invalid type: a string, expected struct ReviewQueryRequest"},
      {"accept_pending_review_suggestions", bulk + R"({"stage":"all","search":null}})", ""},
      {"submit_testimonial", form + "0}}", "invalid type: an unsigned integer, expected a boolean"},
      {"submit_testimonial", form + R"("false"}})", "invalid type: a string, expected a boolean"},
      {"submit_testimonial", R"({"payload":{"displayName":"Ana"}})", "missing field `hideSurname`"},
      {"submit_testimonial", R"({"payload":[1,2,3]})",
       "invalid length 3, expected struct TestimonialFormInput with 8 elements"},
      {"submit_testimonial", R"({"payload":{"displayName":"Ana","rating":5.0}})",
       "invalid type: a floating point number, expected i64"},
      {"submit_testimonial", form + "false}}", ""},
      {"export_local_result", format + R"("CSV"})", "unknown variant `CSV`"},
      {"export_local_result", format + "3}", "invalid type: an unsigned integer, expected an enumerated text"},
      {"export_local_result", format + R"({"xlsx":true}})", "invalid type: a map, expected an enumerated text"},
      {"export_local_result", format + R"({"xlsx":null}})", ""},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer);
    if (c.failure.empty()) {
      EXPECT_TRUE(answer->has_value()) << answer->error();
      continue;
    }
    const auto* entry = find_command(c.command);
    // Stops the test here, as the entry is dereferenced next to find the argument's key.
    ASSERT_NE(entry, nullptr);
    // The record is the command's last argument in every row.
    const std::string key(entry->args.back().key);
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "invalid args `" + key + "` for command `" + c.command + "`: " + c.failure);
    // Reached by refused rows only, so a command whose rows all succeed does not count as covered.
    covered.insert(c.command);
  }
  // Every argument read by a record's reader has its refusal in the table above.
  for (const auto& entry : command_table()) {
    for (const auto& arg : entry.args) {
      // A new argument type with a record reader has to be added to this condition, or the loop
      // passes without asking for a refusal row for it.
      const bool record = arg.type == ArgType::ReviewRequest || arg.type == ArgType::OptionalReviewQuery ||
                          arg.type == ArgType::TestimonialForm || arg.type == ArgType::ExportFormat;
      if (record) {
        EXPECT_TRUE(covered.contains(std::string(entry.name))) << entry.name << " " << arg.key;
      }
    }
  }
  // The format reaches the command as its text, whichever form it came in.
  ASSERT_TRUE(h.call("export_local_result", format + R"({"json":null}})")->has_value());
  // Two arguments, runId and then format. The map {"json":null} has been reduced to the plain text
  // "json", so the command needs to handle one form only.
  ASSERT_EQ(h.last_args.size(), 2u);
  EXPECT_EQ(h.last_args[1], json::Value("json"));
}

TEST(Dispatcher, MissingFunctionStateOrWindow) {
  Harness h;
  // No state is managed yet either, so this answer also shows that the missing function is
  // reported before the missing states.
  EXPECT_EQ(h.call("get_session", "{}")->error(), "COMMAND_UNAVAILABLE");
  h.record("get_session");
  h.states->manage(state_names::kDesktopState, std::make_shared<int>(1));
  // One of the two states is now managed, and the message names the one still missing, with its
  // field and its type.
  EXPECT_EQ(h.call("get_session", "{}")->error(),
            "state not managed for the field `activity` on command `get_session`: ActivityTracker");
  h.record("get_release_trust_status");
  // The empty window is passed explicitly, because leaving the argument out would send kMain.
  EXPECT_EQ(h.call("get_release_trust_status", "{}", std::nullopt)->error(),
            "the web view that called get_release_trust_status is not the single web view of a window");
}

TEST(Dispatcher, TaskCommandsAnswerFromTheirTask) {
  Harness h;
  h.record("check_for_update");
  std::vector<CommandAnswer> answers;
  // Built by hand because Harness::call runs the tasks before it returns, which would hide the
  // moment between dispatch and answer.
  InvokeCall c{"check_for_update", parse("{}"), kMain, [&answers](CommandAnswer a) { answers.push_back(a); }};
  ASSERT_TRUE(h.dispatcher.dispatch(std::move(c)));
  EXPECT_TRUE(answers.empty());  // handed to a task, not run on the caller's thread
  ASSERT_EQ(h.tasks.size(), 1u);
  h.tasks.front()();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value(), json::Value("ran"));
}

// Stands in for the real window. With fail set, every control reports failure except
// set_maximized, and request_close counts the attempt even then, so closes shows whether a call
// got as far as the window.
class FakeWindow final : public WindowControl {
 public:
  bool maximized = false;
  bool fail = false;
  int closes = 0;
  bool request_close() override { return ++closes, !fail; }
  bool minimize() override { return !fail; }
  bool start_drag() override { return !fail; }
  std::optional<bool> is_maximized() override {
    if (fail) return std::nullopt;
    return maximized;
  }
  // Succeeds even with fail set, so when toggling reports a failure in the test below, it comes
  // from reading the current state through is_maximized.
  bool set_maximized(bool m) override {
    maximized = m;
    return true;
  }
};

TEST(ShellCommands, WindowControlsCheckTheCallerFirst) {
  Harness h;
  auto window = std::make_shared<FakeWindow>();
  register_shell_commands(*h.registry, window, "");
  EXPECT_EQ(h.call("is_main_window_maximized", "{}")->value(), json::Value(false));
  EXPECT_TRUE(h.call("toggle_maximize_main_window", "{}")->has_value());
  EXPECT_EQ(h.call("is_main_window_maximized", "{}")->value(), json::Value(true));
  EXPECT_TRUE(h.call("toggle_maximize_main_window", "{}")->has_value());
  EXPECT_FALSE(window->maximized);

  const CallingWindow others[] = {{"other", "ledgrove://localhost/"}, {"main", "https://example.com/"},
                                  {"main", "http://localhost:1420/"}, {"main", "ledgrove://localhost.evil/"}};
  for (const auto& w : others) {
    for (auto name : {"close_main_window", "minimize_main_window", "start_main_window_drag",
                      "is_main_window_maximized", "toggle_maximize_main_window", "get_release_trust_status"}) {
      EXPECT_EQ(h.call(name, "{}", w)->error(), "FORBIDDEN") << name << " " << w.label << " " << w.url;
    }
    // These two take no window and answer whoever calls.
    EXPECT_TRUE(h.call("report_renderer_error", R"({"code":"a","stage":"b"})", w)->has_value());
  }
  // The error text alone would not prove that the check came first. An unchanged count and state
  // show that no refused call closed or maximized the window on its way to FORBIDDEN.
  EXPECT_EQ(window->closes, 0);
  EXPECT_FALSE(window->maximized);

  // The caller is kMain again, so these calls pass the check and fail at the window itself, which
  // has its own error code.
  window->fail = true;
  for (auto name : {"close_main_window", "minimize_main_window", "start_main_window_drag",
                    "is_main_window_maximized", "toggle_maximize_main_window"}) {
    EXPECT_EQ(h.call(name, "{}")->error(), "WINDOW_CONTROL_FAILED") << name;
  }
}

// The exact text the page receives: members in the records' declared order, not sorted by name.
TEST(ShellCommands, ReleaseIdentityAndUpdatePolicy) {
  struct Row {
    std::string_view name;
    std::string registry;
    std::string_view command;
    std::string_view written;
  };
  // A registry that does not read gives no error to the page: the policy is still answered, with
  // canApplyUpdates false. Only the built-in registry turns it true.
  const std::vector<Row> rows = {
      {"the built-in registry", std::string(built_in_key_registry()), "get_update_policy",
       R"({"channel":"production","canApplyUpdates":true,"currentVersion":"0.2.7","minimumSupported":"0.2.7"})"},
      {"an empty registry", "", "get_update_policy",
       R"({"channel":"production","canApplyUpdates":false,"currentVersion":"0.2.7","minimumSupported":"0.2.7"})"},
      {"a registry that does not read", "{not json", "get_update_policy",
       R"({"channel":"production","canApplyUpdates":false,"currentVersion":"0.2.7","minimumSupported":"0.2.7"})"},
      {"trust status", "", "get_release_trust_status", R"({"channel":"production"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Harness for each row, since the registry text is handed over when the commands are
    // registered, not when they are called.
    Harness h;
    register_shell_commands(*h.registry, std::make_shared<FakeWindow>(), row.registry);
    auto answer = h.call(std::string(row.command), "{}");
    ASSERT_TRUE(answer && answer->has_value());
    // Compares the written text, so a change in member order fails here even when every value is
    // the same.
    EXPECT_EQ(contracts::json::to_json(answer->value()), row.written);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::shell
