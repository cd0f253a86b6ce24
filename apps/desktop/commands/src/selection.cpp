/*
 * Registers the two commands that open native dialogs and turn what the user picks into handles
 * for the page. Both follow one sequence: check the calling window, require a signed-in session,
 * run the dialog through run_blocking on the pool, convert the choice into a local path, and
 * register it with the desktop state. An early refusal therefore never shows a dialog, and a
 * choice that cannot be converted never reaches registration. The path conversion and filter
 * building keep no state; the handles live in the DesktopState shared with the other commands.
 */
#include "ledgrove/desktop/commands/selection.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/local_api/export_destination.hpp"

namespace ledgrove::desktop::commands {
namespace {

// Each dialog code serves twice: it is handed to run_blocking as the failure code, and it is
// answered when the dialog itself reports a failure.
constexpr std::string_view kSessionRequired = "SESSION_REQUIRED";
constexpr std::string_view kInputDialogFailed = "INPUT_DIALOG_FAILED";
constexpr std::string_view kInputPathUnavailable = "INPUT_PATH_UNAVAILABLE";
constexpr std::string_view kExportDialogFailed = "EXPORT_DIALOG_FAILED";
constexpr std::string_view kExportDestinationUnavailable = "EXPORT_DESTINATION_UNAVAILABLE";

// Gives -1 for anything that is not a hex digit, so a caller must test the sign before combining
// digits: 'b' and 'B' both give 11, 'g' gives -1.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The prefix must be given in lower case, since only the text is lowered. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which bytes above 127 can
// be where char is signed.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The signed-in session is required before any dialog opens.
std::optional<std::string> session_refusal(const std::shared_ptr<DesktopState>& state) {
  if (!state) return std::string(to_text(StateCode::SessionUnavailable));
  // The result has two layers: an error keeps its own code, while a successful read that holds no
  // session becomes SESSION_REQUIRED.
  auto session = state->session_if_valid();
  if (!session) return std::string(to_text(session.error()));
  if (!session->has_value()) return std::string(kSessionRequired);
  return std::nullopt;
}

// The state may come back null; session_refusal, which both commands call next, turns that into a
// code before anything dereferences it.
std::shared_ptr<DesktopState> desktop_state_of(const shell::CommandContext& c) {
  return c.states->get<DesktopState>(shell::state_names::kDesktopState);
}

}  // namespace

std::optional<std::filesystem::path> local_path_of_choice(const std::filesystem::path& choice) {
  const std::string& text = choice.native();
  // A path may hold a NUL, but the system's file calls stop at it and would open a shorter name
  // than the one checked here.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Taken literally: '%', '?' and '#' are ordinary characters in a file name, so only the URL form
  // below is decoded.
  if (!text.empty() && text.front() == '/') return choice;
  if (!starts_with_ignoring_case(text, "file:")) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(5);
  // With "//", the text up to the next slash is a host; "file:/tmp/a.csv" has none and goes
  // straight to the path check.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The size test makes this an exact match, because the prefix test alone would also accept
    // "localhost.example".
    if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return std::nullopt;
    // The slash itself stays, so what remains is still an absolute path.
    rest.remove_prefix(slash);
  }
  // The path may not carry a query or a fragment: those are not parts of a file's name.
  if (rest.empty() || rest.front() != '/' || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded.push_back(rest[i]);
      continue;
    }
    // The bounds tests make an escape cut off by the end of the text, such as a final "%4", count
    // as invalid instead of reading past it.
    const int high = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int low = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    // The NUL test at the top saw only the undecoded text, so "%00" has to be caught here.
    if (byte == '\0') return std::nullopt;
    decoded.push_back(byte);
    // Skips the two digits while the loop's own step passes the last one. Decoded output is not
    // scanned again, so "%2541" gives "%41" and not "A".
    i += 2;
  }
  return std::filesystem::path(std::move(decoded));
}

// Spells each letter as a two-case class so that a case-sensitive pattern match still finds
// upper-case names: "csv" becomes "*.[cC][sS][vV]". Digits and other characters are copied as they
// are.
shell::FileFilter extension_filter(std::string name, std::initializer_list<std::string_view> extensions) {
  shell::FileFilter filter{std::move(name), {}};
  for (std::string_view extension : extensions) {
    std::string pattern = "*.";
    for (char c : extension) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalpha(u) != 0) {
        pattern += '[';
        pattern += static_cast<char>(std::tolower(u));
        pattern += static_cast<char>(std::toupper(u));
        pattern += ']';
      } else {
        pattern += c;
      }
    }
    filter.patterns.push_back(std::move(pattern));
  }
  return filter;
}

// Registers a single path through the same call as a multiple pick. Taking front() relies on a
// successful registration holding an entry for the path given.
std::expected<std::string, std::string> register_picked_path(DesktopState& state, const std::filesystem::path& path) {
  auto registered = state.register_inputs(std::span(&path, 1));
  if (!registered) return std::unexpected(std::string(to_text(registered.error())));
  return std::move(registered->front().handle);
}

void register_selection_commands(shell::CommandRegistry& registry, SelectionCommandDeps deps) {
  // Both command functions hold this one object, so the dialogs and the pool last as long as
  // either function does.
  auto shared = std::make_shared<SelectionCommandDeps>(std::move(deps));

  registry.add("select_inputs", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = desktop_state_of(c);
    if (auto refused = session_refusal(state)) return std::unexpected(*refused);

    const std::vector<shell::FileFilter> filters{extension_filter("Fontes compatíveis", {"csv", "xlsx", "ofx"})};
    auto dialogs = shared->dialogs;
    // The task copies the dialogs pointer and the filters instead of referring to this frame. Two
    // failures are told apart afterwards: the outer one from run_blocking, the inner one from the
    // dialog.
    auto chosen = run_blocking(
        *shared->pool, [dialogs, filters] { return dialogs->open_files("", filters, true); }, kInputDialogFailed);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::unexpected(std::string(kInputDialogFailed));

    std::vector<std::filesystem::path> paths;
    paths.reserve((*chosen)->size());
    for (const auto& entry : **chosen) {
      auto path = local_path_of_choice(entry);
      // One unusable entry refuses the whole pick, and nothing has been registered by then.
      if (!path) return std::unexpected(std::string(kInputPathUnavailable));
      paths.push_back(std::move(*path));
    }
    // The new files join those picked before, which stay in the store although this answer
    // replaces the page's list: a script of the local API names its sources by the handles picked
    // here, and a new pick in the window must not pull them from under it. They end with the last
    // run that lists them, a backup or restore that consumes them, or the reset at a change of
    // user or at logout; a pick the store has no room for is refused and releases nothing.
    auto registered = state->register_inputs(paths);
    if (!registered) return std::unexpected(std::string(to_text(registered.error())));

    json::Array answer;
    answer.reserve(registered->size());
    for (auto& input : *registered) {
      json::OrderedObject item;
      item.emplace_back("id", json::Value(std::move(input.handle)));
      item.emplace_back("displayName", json::Value(std::move(input.display_name)));
      answer.push_back(json::Value::ordered_object(std::move(item)));
    }
    return json::Value(std::move(answer));
  });

  registry.add("select_local_api_export_destination",
               [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
                 if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
                 auto state = desktop_state_of(c);
                 if (auto refused = session_refusal(state)) return std::unexpected(*refused);

                 auto dialogs = shared->dialogs;
                 auto chosen = run_blocking(
                     *shared->pool, [dialogs] { return dialogs->pick_folder(""); }, kExportDialogFailed);
                 if (!chosen) return std::unexpected(chosen.error());
                 if (!*chosen) return std::unexpected(std::string(kExportDialogFailed));
                 // The third layer is the user's own choice: no folder picked is answered as null,
                 // not as an error.
                 if (!**chosen) return json::Value();

                 auto folder = local_path_of_choice(***chosen);
                 if (!folder) return std::unexpected(std::string(kExportDestinationUnavailable));
                 auto handle = local_api::register_export_destination(*state->export_destinations(), *folder);
                 if (!handle) return std::unexpected(std::string(handle.error()));
                 json::Object answer;
                 answer.emplace("handle", json::Value(std::move(*handle)));
                 return json::Value(std::move(answer));
               });
}

}  // namespace ledgrove::desktop::commands
