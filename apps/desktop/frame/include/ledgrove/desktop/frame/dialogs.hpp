#pragma once
// The native dialogs and the opener the command layer uses. Each call may come from any thread
// but the main one: the dialog runs on the main thread and the caller waits for its answer.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ledgrove::desktop::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.csv"
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The chosen files, none when the dialog was cancelled; a failure when it could not be shown.
  virtual std::expected<std::vector<std::filesystem::path>, std::string> open_files(
      const std::string& title, const std::vector<FileFilter>& filters, bool multiple) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& default_name, const std::vector<FileFilter>& filters) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) = 0;
};

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // An https, http or mailto address in the default handler.
  virtual bool open_url(const std::string& url) = 0;
  // Shows the file selected in the file manager, else opens its folder.
  virtual bool reveal(const std::filesystem::path& file) = 0;
};

}  // namespace ledgrove::desktop::shell
