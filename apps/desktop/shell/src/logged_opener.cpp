/*
 * Answers requests to open an address or reveal a file by appending one JSON object per line to a
 * log, such as {"reveal":"/tmp/a.pdf"}; the factory yields an opener only in an automation build
 * whose environment names that log, and null otherwise.
 */
#include "ledgrove/desktop/shell/logged_opener.hpp"

#include <cstdlib>
#include <fstream>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::desktop::shell {

namespace json = contracts::json;
namespace fs = std::filesystem;

LoggedOpener::LoggedOpener(fs::path log) : log_(std::move(log)) {}

bool LoggedOpener::append(std::string_view action, const std::string& value) {
  json::Object line;
  line.emplace(std::string(action), json::Value(value));
  const std::lock_guard lock(mutex_);
  std::ofstream out(log_, std::ios::app | std::ios::binary);
  out << json::to_json(json::Value(std::move(line))) << '\n';
  // Flushed before the stream's state is read: a write still in the buffer could fail later, in
  // the destructor, where the caller would not learn of it.
  out.flush();
  // A line that could not be written is an address nobody will see.
  return static_cast<bool>(out);
}

bool LoggedOpener::open_url(const std::string& url) { return append("open", url); }

bool LoggedOpener::reveal(const fs::path& file) { return append("reveal", file.string()); }

std::shared_ptr<ShellOpener> logged_opener_from_environment() {
#if !LEDGROVE_SHELL_AUTOMATION
  // A release build always shows addresses to the person.
  return nullptr;
#else
  const char* log = std::getenv(std::string(kOpenerLogVariable).c_str());
  if (log == nullptr || *log == '\0') return nullptr;
  return std::make_shared<LoggedOpener>(fs::path(log));
#endif
}

}  // namespace ledgrove::desktop::shell
