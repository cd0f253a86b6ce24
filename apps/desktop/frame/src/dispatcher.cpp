/*
 * Takes a page's call by name, checks it against a fixed table and runs the registered function
 * for it. dispatch finds the table entry and either calls run_call directly or hands it to the
 * spawner; run_call then checks the window, reads the arguments, looks up the function and checks
 * the states, and the first failure becomes the answer. The table says what a command needs, while
 * the registry holds what it does, so a command must be in both to run. The window and release
 * commands at the end are registered from here and do their own caller check.
 */
#include "ledgrove/desktop/frame/dispatcher.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"
#include "ledgrove/desktop/wire/api_requests.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/review.hpp"
#include "ledgrove/desktop/wire/testimonial.hpp"

namespace ledgrove::desktop::shell {
namespace {

using T = ArgType;
// The first text is used only in the error for a missing state; the lookup goes by the second.
// That is why this entry and kTour can both say "state" and still mean different managed states.
constexpr CommandState kState{"state", state_names::kDesktopState};
constexpr CommandState kTour{"state", state_names::kTourStateStore};
constexpr CommandState kCoordinator{"coordinator", state_names::kRunCoordinator};
constexpr CommandState kActivity{"activity", state_names::kActivityTracker};
constexpr CommandState kGuard{"guard", state_names::kTestimonialGuard};
constexpr CommandState kController{"controller", state_names::kUpdateCheckController};
// M entries run inside the dispatch call itself, K entries through the spawner.
constexpr Runs M = Runs::Main;
constexpr Runs K = Runs::Task;

// Each row gives the name, where it runs, whether it receives the window, its arguments and its
// states. The argument order is a contract: the command function gets its values by position, so
// reordering a row changes what that function reads.
std::vector<CommandEntry> make_table() {
  return {
      // Waits for a restore in flight to answer (given up, at most, within the end's bound).
      {"logout", K, true, {}, {kState, kActivity}},
      {"start_run", K, true, {{"runId", T::Text}}, {kState, kCoordinator}},
      {"review_run", M, true, {{"runId", T::Text}, {"expectedRevision", T::Count}, {"decision", T::ReviewRequest}},
       {kState, kCoordinator}},
      {"get_session", K, true, {}, {kState, kActivity}},
      {"get_session_state", K, true, {}, {kState}},
      {"begin_login", K, true, {{"root", T::Text}}, {kState, kActivity}},
      {"prepare_run", K, true,
       {{"mappings", T::MappingList}, {"windowFrom", T::OptionalText}, {"windowTo", T::OptionalText}},
       {kState, kCoordinator}},
      {"sum_in_worker", K, true, {{"left", T::SignedNumber}, {"right", T::SignedNumber}}, {}},
      {"check_release", M, true, {{"manifest", T::Text}}, {}},
      {"select_inputs", K, true, {}, {kState}},
      {"run_demo_tour", M, true, {}, {}},
      {"install_update", K, true, {{"version", T::Text}}, {}},
      {"get_run_status", M, true, {{"runId", T::Text}}, {kState, kCoordinator}},
      {"stop_local_run", K, true, {{"runId", T::Text}}, {kState, kCoordinator}},
      {"get_tour_state", M, true, {}, {kTour}},
      {"get_result_page", M, true, {{"runId", T::Text}, {"cursor", T::OptionalText}, {"pageSize", T::Count}},
       {kState, kCoordinator}},
      {"synchronize_run", K, true, {{"runId", T::Text}}, {kState, kCoordinator}},
      {"check_for_update", K, true, {}, {}},
      {"enable_local_api", K, true, {{"scopes", T::TextList}}, {kState}},
      {"resume_local_run", K, true, {{"runId", T::Text}}, {kState, kCoordinator}},
      {"export_demo_tour", K, true, {}, {}},
      {"get_update_policy", M, true, {}, {}},
      {"keep_vault_backup", M, true, {}, {}},
      {"open_fenwork_handoff", M, true, {}, {}},
      {"disable_local_api", K, true, {}, {kState}},
      {"preflight_sources", K, true, {{"mappings", T::MappingList}}, {kState}},
      {"close_main_window", M, true, {}, {}},
      {"snooze_auto_update", M, true, {}, {}},
      {"submit_testimonial", K, true, {{"payload", T::TestimonialForm}}, {kState, kGuard}},
      {"create_vault_backup", K, true, {{"destinationHandle", T::Text}, {"showsKey", T::OptionalFlag}},
       {kState, kCoordinator}},
      {"export_local_result", K, true, {{"runId", T::Text}, {"format", T::ExportFormat}}, {kState, kCoordinator}},
      {"dismiss_tour_invite", M, true, {}, {kTour}},
      {"get_local_api_status", M, true, {}, {kState}},
      {"select_backup_source", K, true, {}, {kState}},
      {"inspect_vault_backup", K, true, {{"sourceHandle", T::Text}, {"recoveryKey", T::Text}}, {kState}},
      {"restore_vault_backup", K, true,
       {{"sourceHandle", T::Text}, {"recoveryKey", T::Text}, {"destinationHandle", T::Text}}, {kState, kCoordinator}},
      {"minimize_main_window", M, true, {}, {}},
      {"mark_desktop_activity", M, true, {}, {kActivity}},
      {"report_renderer_error", M, false, {{"code", T::Text}, {"stage", T::Text}}, {}},
      {"revoke_local_api_token", K, true, {{"tokenId", T::Text}}, {kState}},
      {"get_review_suggestions", K, true,
       {{"runId", T::Text}, {"cursor", T::OptionalText}, {"pageSize", T::Count}, {"query", T::OptionalReviewQuery}},
       {kState, kCoordinator}},
      {"start_main_window_drag", M, true, {}, {}},
      {"get_update_check_status", M, true, {}, {kController}},
      {"get_vault_backup_status", M, true, {{"signOutWaits", T::OptionalFlag}}, {}},
      {"get_release_trust_status", M, true, {}, {}},
      {"install_ready_update_now", K, true, {}, {}},
      {"set_auto_updates_enabled", M, true, {{"enabled", T::Flag}}, {}},
      {"is_main_window_maximized", M, true, {}, {}},
      {"open_update_download_page", M, true, {}, {}},
      {"select_backup_destination", K, true, {}, {kState}},
      {"select_restore_destination", K, true, {}, {kState}},
      {"toggle_maximize_main_window", M, true, {}, {}},
      {"take_startup_install_outcome", K, true, {}, {}},
      {"get_desktop_activity_consent", M, true, {}, {kActivity, kState}},
      {"set_desktop_activity_consent", K, true, {{"choice", T::Text}}, {kActivity, kState}},
      {"accept_pending_review_suggestions", K, true,
       {{"runId", T::Text}, {"expectedRevision", T::Count}, {"expectedPending", T::Count},
        {"query", T::OptionalReviewQuery}},
       {kState, kCoordinator}},
      {"select_local_api_export_destination", K, true, {}, {kState}},
  };
}

// Separates the three forms a number is held in, so that the message explains the refusal: a Count
// given -1 answers "found a negative number" and not just that a number was found.
std::string found_kind(const json::Value& v) {
  if (v.if_double() != nullptr) return "a number with a fraction or exponent";
  if (v.if_negative() != nullptr) return "a negative number";
  if (v.if_unsigned() != nullptr) return "a number";
  return std::string(json::describe(v.kind()));
}

std::string expected_but(std::string_view wanted, const json::Value& v) {
  return "expected " + std::string(wanted) + ", found " + found_kind(v);
}

// Answers each call once, whatever path ends it.
class OnceResolver {
 public:
  explicit OnceResolver(Resolver r) : resolve_(std::move(r)) {}
  void operator()(CommandAnswer answer) {
    // The resolver is emptied before it is called, so a second answer, even one made from inside
    // the first, finds nothing to call and is dropped.
    if (resolve_) std::exchange(resolve_, nullptr)(std::move(answer));
  }

 private:
  Resolver resolve_;
};

// Runs one call to its answer on the current thread. It moves the resolver out of the call, and
// everything else is borrowed, so the call, registry and states must outlive it.
void run_call(const CommandEntry& entry, InvokeCall& call, const CommandRegistry& registry,
              const ManagedStates& states) {
  OnceResolver resolve(std::move(call.resolve));
  const std::string name(entry.name);
  // Tests only that a window is present. Its label and address are not judged here; the shell's
  // own commands do that through check_command_caller.
  if (entry.window && !call.window) {
    resolve(std::unexpected("the web view that called " + name + " is not the single web view of a window"));
    return;
  }
  std::vector<json::Value> values;
  values.reserve(entry.args.size());
  for (const auto& arg : entry.args) {
    // Arguments are read in table order and the first bad one ends the call. Keys in the call that
    // the table does not list are ignored.
    const json::Value* given = call.args.find(arg.key);
    const bool optional =
        arg.type == T::OptionalText || arg.type == T::OptionalFlag || arg.type == T::OptionalReviewQuery;
    const std::string prefix = "invalid args `" + std::string(arg.key) + "` for command `" + name + "`: ";
    if (given == nullptr && !optional) {
      // For start_run without its key the page gets: invalid args `runId` for command `start_run`:
      // command start_run missing required key runId.
      resolve(std::unexpected(prefix + "command " + name + " missing required key " + std::string(arg.key)));
      return;
    }
    // An absent optional goes in as a null pointer and comes back as JSON null, which keeps later
    // positions fixed: get_result_page without a cursor yields runId, null, pageSize.
    auto value = read_argument(given, arg.type);
    if (!value) {
      resolve(std::unexpected(prefix + value.error()));
      return;
    }
    values.push_back(std::move(*value));
  }
  // Looked up only after the arguments have been read, so a command without a function still
  // answers an argument error first.
  const CommandFunction* function = registry.find(entry.name);
  if (function == nullptr) {
    resolve(std::unexpected(std::string(kCommandUnavailable)));
    return;
  }
  for (const auto& state : entry.states) {
    // Checks that something is managed under the name, not its type. A function that asks
    // ManagedStates for another type than was stored still gets a null pointer.
    if (!states.has(state.name)) {
      resolve(std::unexpected("state not managed for the field `" + std::string(state.key) + "` on command `" +
                              name + "`: " + std::string(state.name)));
      return;
    }
  }
  // The context only points at the local values, the call's window and the states. A command
  // function must copy whatever it needs after it returns.
  CommandContext context{entry.window ? &*call.window : nullptr, values, &states};
  resolve((*function)(context));
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  // Built once, on first use, and never changed afterwards. Pointers to its entries therefore stay
  // valid, which the tasks started by dispatch rely on.
  static const std::vector<CommandEntry> table = make_table();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  // An exact, case-sensitive scan, so the order of the rows does not affect which entry is found.
  for (const auto& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void CommandRegistry::add(std::string_view name, CommandFunction function) {
  // A later registration under the same name replaces the earlier one, unlike
  // ManagedStates::manage, which keeps the first. The name is not compared with the table; one
  // that is not listed there is never reached by dispatch.
  functions_.insert_or_assign(std::string(name), std::move(function));
}

// The pointer leads into the map and stays valid while other names are added. The map has no lock,
// so registration has to be finished before tasks look up functions on other threads.
const CommandFunction* CommandRegistry::find(std::string_view name) const {
  auto found = functions_.find(name);
  return found == functions_.end() ? nullptr : &found->second;
}

// Validates the value and in most cases returns it unchanged. A null pointer is read as JSON null,
// so an absent key and an explicit null give the same result: accepted by the optional types,
// refused by the others.
std::expected<json::Value, std::string> read_argument(const json::Value* value, ArgType type) {
  static const json::Value kNull;
  const json::Value& v = value != nullptr ? *value : kNull;
  switch (type) {
    case T::Text:
      if (v.is_string()) return v;
      return std::unexpected(expected_but("a string", v));
    case T::OptionalText:
      if (v.is_string() || v.is_null()) return v;
      return std::unexpected(expected_but("a string or null", v));
    case T::Count:
      // Only the unsigned form passes. A number held as a double is refused even if its value is
      // whole.
      if (v.if_unsigned() != nullptr) return v;
      return std::unexpected(expected_but("an integer from 0 to 18446744073709551615", v));
    case T::SignedNumber:
      if (const auto* u = v.if_unsigned(); u != nullptr) {
        // 9223372036854775807 passes and 9223372036854775808 does not. The larger value has its
        // own message because the general one would say only "found a number".
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return v;
        return std::unexpected("expected an integer from -9223372036854775808 to 9223372036854775807, found a larger one");
      }
      if (v.if_negative() != nullptr) return v;
      return std::unexpected(expected_but("an integer from -9223372036854775808 to 9223372036854775807", v));
    case T::Flag:
      if (v.is_bool()) return v;
      return std::unexpected(expected_but("true or false", v));
    case T::OptionalFlag:
      if (v.is_bool() || v.is_null()) return v;
      return std::unexpected(expected_but("true, false or null", v));
    case T::TextList: {
      const auto* a = v.if_array();
      if (a == nullptr) return std::unexpected(expected_but("an array of strings", v));
      for (const auto& e : *a) {
        // The message describes the offending element and not the list: ["a", 5] answers "expected
        // an array of strings, found a number". An empty list passes.
        if (!e.is_string()) return std::unexpected(expected_but("an array of strings", e));
      }
      return v;
    }
    case T::MappingList:
      // Only the list itself is the bridge's: its members are read by the command, which answers
      // a member that does not read with its own code, after the checks that come first.
      if (v.is_array()) return v;
      return std::unexpected(expected_but("a list of source mappings", v));
    // The records are read by their own readers, whose message says what was wrong.
    case T::ReviewRequest:
      // The record that was read serves only as a check and is discarded; the command receives the
      // original JSON value and has to read it again.
      if (auto read = wire::read_review_request(v); !read) return std::unexpected(std::move(read).error().message);
      return v;
    case T::OptionalReviewQuery:
      if (v.is_null()) return v;
      if (auto read = wire::read_review_query_request(v); !read) {
        return std::unexpected(std::move(read).error().message);
      }
      return v;
    case T::ExportFormat: {
      // The command takes the format's own text, also when it came in the object form.
      auto format = wire::read_export_format(v);
      if (!format) return std::unexpected(std::move(format).error().message);
      return json::Value(std::string(wire::spelling(*format)));
    }
    case T::TestimonialForm:
      if (auto read = wire::read_testimonial_form(v); !read) return std::unexpected(std::move(read).error().message);
      return v;
  }
  // Every listed type returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return std::unexpected("unknown argument type");
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry, std::shared_ptr<const ManagedStates> states,
                       Spawner spawn)
    : registry_(std::move(registry)), states_(std::move(states)), spawn_(std::move(spawn)) {}

// The call is taken by value and is gone when false is returned, so a caller that moved it in
// needs its own means of rejecting it.
bool Dispatcher::dispatch(InvokeCall call) const {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::Main) {
    // Runs on the thread that called dispatch and is answered before dispatch returns, so dispatch
    // has to be called on the main thread for these entries to run there.
    run_call(*entry, call, *registry_, *states_);
    return true;
  }
  // Shared with the task so that the resolver can still be reached below if the spawner refuses
  // and drops the closure. The registry and states are copied as shared pointers for a similar
  // reason: the task does not depend on this dispatcher staying alive.
  auto shared = std::make_shared<InvokeCall>(std::move(call));
  auto registry = registry_;
  auto states = states_;
  const bool started = spawn_([entry, shared, registry, states] { run_call(*entry, *shared, *registry, *states); });
  // The order of the tests matters: once a task has started, its thread may be moving the resolver
  // out, so it is touched here only when none did.
  if (!started && shared->resolve) {
    std::exchange(shared->resolve, nullptr)(std::unexpected("the task of command " + shared->name + " could not be started"));
  }
  return true;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

CommandAnswer answer_from_written(std::string_view text) {
  // Text that does not parse becomes an error answer, so the page never receives it raw.
  auto value = json::read_json_ordered(text);
  if (!value) return std::unexpected("the answer could not be written as JSON");
  return std::move(*value);
}

std::optional<std::string> check_command_caller(const CallingWindow* window) {
  // A missing window is tested first because the other two tests read it. All three failures give
  // the same text, so the page cannot tell which one applied.
  if (window == nullptr || window->label != "main" || !is_trusted_app_origin(window->url)) {
    return std::string(kForbidden);
  }
  return std::nullopt;
}

void register_shell_commands(CommandRegistry& registry, std::shared_ptr<WindowControl> window,
                             std::string key_registry_text) {
  // Wraps a window operation so that the caller check runs before it. The registry reference is
  // used only during this setup, while each stored function keeps its own share of the window
  // control, which must not be null since it is dereferenced without a test.
  auto window_command = [&registry, window](std::string_view name, auto op) {
    registry.add(name, [window, op](const CommandContext& c) -> CommandAnswer {
      // Depends on the window flag in the table: an entry with that flag off passes a null window,
      // and this check would then refuse every call.
      if (auto refused = check_command_caller(c.window)) return std::unexpected(*refused);
      return op(*window);
    });
  };
  const std::string failed = "WINDOW_CONTROL_FAILED";
  window_command("close_main_window", [failed](WindowControl& w) -> CommandAnswer {
    if (!w.request_close()) return std::unexpected(failed);
    return json::Value();
  });
  window_command("minimize_main_window", [failed](WindowControl& w) -> CommandAnswer {
    if (!w.minimize()) return std::unexpected(failed);
    return json::Value();
  });
  window_command("start_main_window_drag", [failed](WindowControl& w) -> CommandAnswer {
    if (!w.start_drag()) return std::unexpected(failed);
    return json::Value();
  });
  window_command("is_main_window_maximized", [failed](WindowControl& w) -> CommandAnswer {
    auto maximized = w.is_maximized();
    // Tests whether the state could be read, not its value: a window that is not maximized is a
    // successful answer of false.
    if (!maximized) return std::unexpected(failed);
    return json::Value(*maximized);
  });
  window_command("toggle_maximize_main_window", [failed](WindowControl& w) -> CommandAnswer {
    auto maximized = w.is_maximized();
    // Reads the state and sets its opposite, so a maximized window is restored. If the state
    // cannot be read, nothing is changed and the call fails.
    if (!maximized || !w.set_maximized(!*maximized)) return std::unexpected(failed);
    return json::Value();
  });
  // Accepted and dropped: nothing is recorded or sent.
  registry.add("report_renderer_error", [](const CommandContext&) -> CommandAnswer { return json::Value(); });
  registry.add("get_release_trust_status", [](const CommandContext& c) -> CommandAnswer {
    if (auto refused = check_command_caller(c.window)) return std::unexpected(*refused);
    return answer_from_written(wire::write_release_trust_status({std::string(kReleaseChannel)}));
  });
  registry.add("get_update_policy", [keys = std::move(key_registry_text)](const CommandContext& c) -> CommandAnswer {
    if (auto refused = check_command_caller(c.window)) return std::unexpected(*refused);
    auto parsed = desktop::parse_key_registry(keys);
    // The key text is parsed anew on each call. A registry that does not parse and one that holds
    // no keys both give false here, not an error answer.
    const wire::UpdatePolicy policy{std::string(kReleaseChannel), parsed.has_value() && !parsed->empty(),
                                    std::string(kVersion), std::string(kVersion)};
    return answer_from_written(wire::write_update_policy(policy));
  });
}

}  // namespace ledgrove::desktop::shell
