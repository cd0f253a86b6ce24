#pragma once
// An opener that writes down each address instead of handing it to the desktop, for the
// end-to-end tests that drive the real program headless: they read the sign-in's approval page
// from the log and play the browser themselves. Only builds with WebDriver automation compiled
// in choose it, and only when LEDGROVE_TEST_OPENER_LOG names the log.
//
// Each call appends one JSON line and answers that the address was shown:
//   {"open":"https://service.example/conta/dispositivos/autorizar?attempt=..."}
//   {"reveal":"/abs/exports/resultado.csv"}

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ledgrove/desktop/frame/dialogs.hpp"

namespace ledgrove::desktop::shell {

inline constexpr std::string_view kOpenerLogVariable = "LEDGROVE_TEST_OPENER_LOG";

class LoggedOpener final : public ShellOpener {
 public:
  explicit LoggedOpener(std::filesystem::path log);

  bool open_url(const std::string& url) override;
  bool reveal(const std::filesystem::path& file) override;

 private:
  bool append(std::string_view action, const std::string& value);

  std::filesystem::path log_;
  std::mutex mutex_;
};

// The logged opener when the environment names a log, else none.
[[nodiscard]] std::shared_ptr<ShellOpener> logged_opener_from_environment();

}  // namespace ledgrove::desktop::shell
