#pragma once
// What the command tests share: the program's own main window, a second window, dialogs that
// answer from a script, a temporary folder and the path of the real worker program.

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/core/folder_writers.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"

namespace ledgrove::desktop::commands::testing {

namespace shell = ledgrove::desktop::shell;

// The main window showing the program's own start page.
[[nodiscard]] shell::CallingWindow main_window();
// A window that passes no caller check: another label, or the main one on a foreign page.
[[nodiscard]] shell::CallingWindow foreign_window(std::string label, std::string url);

// The built worker program (a symlink target the build keeps current).
[[nodiscard]] std::filesystem::path worker_program();

// Writers on the program's own tasks, as the program has them, or on the tasks `start` starts
// (each counted as the program's are); their threads are waited for once the writers go.
[[nodiscard]] std::shared_ptr<FolderWriters> folder_writers(std::size_t cap = FolderWriters::kDefaultCap,
                                                            FolderWriters::Starter start = {});

// The threads of this process, as the system lists them.
[[nodiscard]] std::ptrdiff_t thread_count();

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Each dialog answers the next scripted answer of its kind; an unscripted dialog fails the way a
// dialog that cannot be shown does. Every request is recorded.
class ScriptedDialogs final : public shell::DialogProvider {
 public:
  using Files = std::expected<std::vector<std::filesystem::path>, std::string>;
  using One = std::expected<std::optional<std::filesystem::path>, std::string>;

  void push_open(Files answer);
  void push_save(One answer);
  void push_folder(One answer);

  struct Request {
    std::string kind;  // "open", "save", "folder"
    std::string title;
    std::string default_name;
    std::vector<shell::FileFilter> filters;
    bool multiple = false;
  };
  [[nodiscard]] std::vector<Request> requests() const;

  Files open_files(const std::string& title, const std::vector<shell::FileFilter>& filters, bool multiple) override;
  One save_file(const std::string& title, const std::string& default_name,
                const std::vector<shell::FileFilter>& filters) override;
  One pick_folder(const std::string& title) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Files> open_;
  std::deque<One> save_;
  std::deque<One> folder_;
  std::vector<Request> requests_;
};

}  // namespace ledgrove::desktop::commands::testing
