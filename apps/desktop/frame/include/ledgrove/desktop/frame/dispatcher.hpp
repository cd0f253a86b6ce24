#pragma once
// The command dispatcher: selects one of the page's 56 commands by its exact name, reads its
// arguments (the calling window, the JSON keys, the managed states) and runs its command function
// on the main thread or as a detached task. Every matched call is answered exactly once, with the
// JSON result or one text: an upper-case error code from the command, or, for failures before the
// command runs (unreadable argument, missing state), the shell's own description.
//
// The command functions live with the subsystems they serve and are added to a CommandRegistry;
// a known command whose function is not registered answers "COMMAND_UNAVAILABLE".

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"

namespace ledgrove::desktop::shell {

namespace json = contracts::json;

inline constexpr std::string_view kCommandUnavailable = "COMMAND_UNAVAILABLE";
inline constexpr std::string_view kForbidden = "FORBIDDEN";

// What the shell knows of the window whose page made a call, taken when the call arrived.
struct CallingWindow {
  std::string label;
  std::string url;  // the page's current address
};

using CommandAnswer = std::expected<json::Value, std::string>;
using Resolver = std::function<void(CommandAnswer)>;

struct InvokeCall {
  std::string name;
  json::Value args;                     // the argument object
  std::optional<CallingWindow> window;  // none: the web view is not a window's single view
  Resolver resolve;
};

// The shared states, at most one per key, living until the process ends. Thread-safe.
class ManagedStates {
 public:
  template <class T>
  void manage(std::string_view key, std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_.try_emplace(std::string(key), std::move(state));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(key);
    if (found == states_.end()) return nullptr;
    auto* held = std::any_cast<std::shared_ptr<T>>(&found->second);
    return held != nullptr ? *held : nullptr;
  }
  [[nodiscard]] bool has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return states_.find(key) != states_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any, std::less<>> states_;
};

// Names under which the states are managed.
namespace state_names {
inline constexpr std::string_view kDesktopState = "DesktopState";
inline constexpr std::string_view kTestimonialGuard = "TestimonialGuard";
inline constexpr std::string_view kActivityTracker = "ActivityTracker";
inline constexpr std::string_view kTourStateStore = "TourStateStore";
inline constexpr std::string_view kRunCoordinator = "RunCoordinator";
inline constexpr std::string_view kUpdateCheckController = "UpdateCheckController";
inline constexpr std::string_view kInstallGate = "InstallGate";
inline constexpr std::string_view kRunControl = "RunControl";
}  // namespace state_names

enum class Runs { Main, Task };
enum class ArgType {
  Text, OptionalText, Count, SignedNumber, Flag, OptionalFlag, TextList,
  MappingList, ReviewRequest, OptionalReviewQuery, ExportFormat, TestimonialForm,
};
struct CommandArg {
  std::string_view key;
  ArgType type;
};
struct CommandState {
  std::string_view key;   // the parameter key ("state", "coordinator", ...)
  std::string_view name;  // the managed state's name
};
struct CommandEntry {
  std::string_view name;
  Runs runs;
  bool window;  // receives the calling window (and runs the caller check)
  std::vector<CommandArg> args;
  std::vector<CommandState> states;
};

// The 56 commands in the order the names are compared.
[[nodiscard]] const std::vector<CommandEntry>& command_table();
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

// What a command function receives: the window (for those that take it), the argument values in
// table order (an absent optional as null) and the states.
struct CommandContext {
  const CallingWindow* window = nullptr;
  std::span<const json::Value> args;
  const ManagedStates* states = nullptr;
};
using CommandFunction = std::function<CommandAnswer(const CommandContext&)>;

class CommandRegistry {
 public:
  void add(std::string_view name, CommandFunction function);
  [[nodiscard]] const CommandFunction* find(std::string_view name) const;

 private:
  std::map<std::string, CommandFunction, std::less<>> functions_;
};

// Reads one argument value as its type; the failure is the reason (without key or command). A
// record (a review decision or query, a testimonial form, an export format) is read by its own
// reader, whose message is the reason; an export format reaches the command as its text.
[[nodiscard]] std::expected<json::Value, std::string> read_argument(const json::Value* value, ArgType type);

class Dispatcher {
 public:
  using Spawner = std::function<bool(std::function<void()>)>;
  Dispatcher(std::shared_ptr<const CommandRegistry> registry, std::shared_ptr<const ManagedStates> states,
             Spawner spawn);

  // true when the name is one of the 56 (the call is or will be answered); false otherwise,
  // with the call left unanswered for the shell to reject.
  bool dispatch(InvokeCall call) const;

 private:
  std::shared_ptr<const CommandRegistry> registry_;
  std::shared_ptr<const ManagedStates> states_;
  Spawner spawn_;
};

// The shell's text for a name the dispatcher does not know.
[[nodiscard]] std::string command_not_found(std::string_view name);

// A reply its record's writer has written, as the answer: read keeping the members in the order
// they were written, so the page receives them in the record's order and not sorted by name.
[[nodiscard]] CommandAnswer answer_from_written(std::string_view text);

// --- the caller check --------------------------------------------------------------------------

// Whether the page address is one the program serves: its private scheme on "localhost" (any
// port) and, only in builds made with LEDGROVE_DEVELOPMENT_ORIGIN, the development server
// "http://localhost:1420". Compared after parsing: scheme and host lower-cased, a port equal to
// the scheme's default dropped.
[[nodiscard]] bool is_trusted_app_origin(std::string_view url);
// nullopt when the window is "main" showing one of the program's own pages, else "FORBIDDEN".
[[nodiscard]] std::optional<std::string> check_command_caller(const CallingWindow* window);

// --- the command functions kept in the shell itself ---------------------------------------------

// The window operations the five window commands perform on the calling window.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool request_close() = 0;
  virtual bool minimize() = 0;
  virtual bool start_drag() = 0;
  virtual std::optional<bool> is_maximized() = 0;  // nullopt: the state cannot be read
  virtual bool set_maximized(bool maximized) = 0;
};

// Adds the five window commands, report_renderer_error, get_release_trust_status and
// get_update_policy (over the given release key registry text).
void register_shell_commands(CommandRegistry& registry, std::shared_ptr<WindowControl> window,
                             std::string key_registry_text);

}  // namespace ledgrove::desktop::shell
