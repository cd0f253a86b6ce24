#pragma once
// File dialogs that answer from a script instead of asking a person, for the end-to-end tests
// that drive the real program headless. Only builds with WebDriver automation compiled in choose
// them, and only when LEDGROVE_TEST_DIALOG_SCRIPT names the script.
//
// The script holds one JSON object a line, one line per dialog in the order the dialogs open:
//   {"dialog":"open","paths":["/abs/erp.csv","/abs/bank.ofx"]}
//   {"dialog":"save","path":"/abs/out.csv"}
//   {"dialog":"folder","path":"/abs/backups"}
//   {"dialog":"save","cancel":true}          the person cancelled
//   {"dialog":"open","error":"NO_DISPLAY"}   the dialog could not be shown
// The file is read again at every dialog, so a test may append the next answer once it knows it.
// A dialog whose line is missing, unreadable, of another kind or with a relative path fails, so a
// flow that opens an unexpected dialog stops at once. When LEDGROVE_TEST_DIALOG_LOG names a file,
// every request is appended to it as a JSON line (dialog, title, defaultName, multiple, filters).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ledgrove/desktop/frame/dialogs.hpp"

namespace ledgrove::desktop::shell {

inline constexpr std::string_view kDialogScriptVariable = "LEDGROVE_TEST_DIALOG_SCRIPT";
inline constexpr std::string_view kDialogLogVariable = "LEDGROVE_TEST_DIALOG_LOG";

class ScriptedDialogProvider final : public DialogProvider {
 public:
  ScriptedDialogProvider(std::filesystem::path script, std::optional<std::filesystem::path> log);

  std::expected<std::vector<std::filesystem::path>, std::string> open_files(const std::string& title,
                                                                            const std::vector<FileFilter>& filters,
                                                                            bool multiple) override;
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& default_name, const std::vector<FileFilter>& filters) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override;

 private:
  struct Answer {
    bool cancelled = false;
    std::vector<std::filesystem::path> paths;
  };
  // Logs the request and takes the next line, which must be of this kind.
  std::expected<Answer, std::string> next(std::string_view kind, const std::string& title,
                                          const std::string& default_name, const std::vector<FileFilter>& filters,
                                          bool multiple);

  std::filesystem::path script_;
  std::optional<std::filesystem::path> log_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
};

// The scripted dialogs when the environment names a script, else none.
[[nodiscard]] std::shared_ptr<DialogProvider> scripted_dialogs_from_environment();

}  // namespace ledgrove::desktop::shell
