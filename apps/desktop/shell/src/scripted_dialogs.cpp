/*
 * Answers file dialogs from a script of JSON lines instead of asking a person. The open, save and
 * folder calls all go through `next`, which logs the request if a log was given, takes the
 * following script line, checks that it is for the same kind of dialog, and turns it into paths, a
 * cancellation or an error. The position in the script is shared by all kinds of dialog, so the
 * lines must stand in the order in which the dialogs open.
 */
#include "ledgrove/desktop/shell/scripted_dialogs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::desktop::shell {
namespace {

namespace json = contracts::json;
namespace fs = std::filesystem;

std::vector<std::string> script_lines(const fs::path& script) {
  std::ifstream in(script, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are dropped here, so they neither answer a dialog nor count in the position.
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::expected<fs::path, std::string> absolute_path(const json::Value* value) {
  // A missing key arrives as null and ends in the same error as a value that is not a string.
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  if (text == nullptr || text->empty() || (*text)[0] != '/') {
    return std::unexpected(std::string("DIALOG_SCRIPT_INVALID: paths must be absolute"));
  }
  return fs::path(*text);
}

}  // namespace

ScriptedDialogProvider::ScriptedDialogProvider(fs::path script, std::optional<fs::path> log)
    : script_(std::move(script)), log_(std::move(log)) {}

std::expected<ScriptedDialogProvider::Answer, std::string> ScriptedDialogProvider::next(
    std::string_view kind, const std::string& title, const std::string& default_name,
    const std::vector<FileFilter>& filters, bool multiple) {
  // Held through logging and taking the line, so that with dialogs from several threads the log's
  // order matches the order of the answers.
  const std::lock_guard lock(mutex_);
  if (log_) {
    json::Array filter_list;
    for (const auto& f : filters) {
      json::Array patterns;
      for (const auto& p : f.patterns) patterns.emplace_back(p);
      json::Object filter;
      filter.emplace("name", json::Value(f.name));
      filter.emplace("patterns", json::Value(std::move(patterns)));
      filter_list.emplace_back(std::move(filter));
    }
    json::Object request;
    request.emplace("dialog", json::Value(kind));
    request.emplace("title", json::Value(title));
    request.emplace("defaultName", json::Value(default_name));
    request.emplace("multiple", json::Value(multiple));
    request.emplace("filters", json::Value(std::move(filter_list)));
    // The temporary stream closes at the end of this statement, so the request is written out
    // before its answer is looked up, even when the script has none left.
    std::ofstream(*log_, std::ios::app | std::ios::binary) << json::to_json(json::Value(std::move(request))) << '\n';
  }

  // Read afresh on each call, so lines added to the script while the program runs are found.
  // `taken_` counts non-blank lines from the top, so those already used must stay in place.
  const auto lines = script_lines(script_);
  if (taken_ >= lines.size()) {
    return std::unexpected("DIALOG_SCRIPT_EXHAUSTED: no answer for " + std::string(kind) + " dialog " +
                           std::to_string(taken_ + 1));
  }
  const std::string& line = lines[taken_++];
  auto parsed = json::read_strict_json(line);
  if (!parsed || !parsed->is_object()) return std::unexpected("DIALOG_SCRIPT_INVALID: " + line);
  const json::Value* dialog = parsed->find("dialog");
  if (dialog == nullptr || dialog->if_string() == nullptr || *dialog->if_string() != kind) {
    return std::unexpected("DIALOG_SCRIPT_MISMATCH: a " + std::string(kind) + " dialog opened, the script has " + line);
  }
  // An error wins over a cancellation, and a cancellation over any paths on the same line.
  if (const json::Value* error = parsed->find("error")) {
    return std::unexpected(error->if_string() != nullptr ? *error->if_string() : std::string("DIALOG_SCRIPT_INVALID"));
  }
  Answer answer;
  if (const json::Value* cancel = parsed->find("cancel"); cancel != nullptr && cancel->if_bool() && *cancel->if_bool()) {
    answer.cancelled = true;
    return answer;
  }
  // A list wins over a single "path". It may not be empty, since `open_files` returns no paths for
  // a cancelled dialog.
  if (const json::Value* paths = parsed->find("paths")) {
    const json::Array* list = paths->if_array();
    if (list == nullptr || list->empty()) return std::unexpected("DIALOG_SCRIPT_INVALID: " + line);
    for (const auto& p : *list) {
      auto path = absolute_path(&p);
      if (!path) return std::unexpected(path.error());
      answer.paths.push_back(std::move(*path));
    }
  } else {
    auto path = absolute_path(parsed->find("path"));
    if (!path) return std::unexpected(path.error());
    answer.paths.push_back(std::move(*path));
  }
  return answer;
}

std::expected<std::vector<fs::path>, std::string> ScriptedDialogProvider::open_files(
    const std::string& title, const std::vector<FileFilter>& filters, bool multiple) {
  auto answer = next("open", title, "", filters, multiple);
  if (!answer) return std::unexpected(answer.error());
  if (!multiple && answer->paths.size() > 1) {
    return std::unexpected(std::string("DIALOG_SCRIPT_INVALID: several files for a single-file dialog"));
  }
  // After a cancellation this is an empty list, not an error.
  return std::move(answer->paths);
}

std::expected<std::optional<fs::path>, std::string> ScriptedDialogProvider::save_file(
    const std::string& title, const std::string& default_name, const std::vector<FileFilter>& filters) {
  auto answer = next("save", title, default_name, filters, false);
  if (!answer) return std::unexpected(answer.error());
  if (answer->cancelled) return std::optional<fs::path>();
  // `next` does not hold a list to one entry for a dialog that takes one, so two paths are refused
  // here.
  if (answer->paths.size() != 1) return std::unexpected(std::string("DIALOG_SCRIPT_INVALID: one path expected"));
  return std::optional<fs::path>(answer->paths.front());
}

std::expected<std::optional<fs::path>, std::string> ScriptedDialogProvider::pick_folder(const std::string& title) {
  auto answer = next("folder", title, "", {}, false);
  if (!answer) return std::unexpected(answer.error());
  if (answer->cancelled) return std::optional<fs::path>();
  if (answer->paths.size() != 1) return std::unexpected(std::string("DIALOG_SCRIPT_INVALID: one path expected"));
  return std::optional<fs::path>(answer->paths.front());
}

std::shared_ptr<DialogProvider> scripted_dialogs_from_environment() {
#if !LEDGROVE_SHELL_AUTOMATION
  // A release build never lets its environment replace what the person chooses.
  return nullptr;
#else
  const char* script = std::getenv(std::string(kDialogScriptVariable).c_str());
  if (script == nullptr || *script == '\0') return nullptr;
  const char* log = std::getenv(std::string(kDialogLogVariable).c_str());
  std::optional<fs::path> log_path;
  // The log is optional: unset or empty, the dialogs are still answered but not recorded.
  if (log != nullptr && *log != '\0') log_path = fs::path(log);
  return std::make_shared<ScriptedDialogProvider>(fs::path(script), std::move(log_path));
#endif
}

}  // namespace ledgrove::desktop::shell
