#include "ledgrove/platform/known_folders.hpp"

#include <cstdlib>

namespace ledgrove::platform {
namespace {

std::expected<std::filesystem::path, std::error_code> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::filesystem::path(value);
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> user_data_home() {
  // A relative XDG_DATA_HOME is to be ignored, as the base-directory convention says.
  if (auto data_home = absolute_variable("XDG_DATA_HOME")) return data_home;
  auto home = absolute_variable("HOME");
  if (!home) return home;
  return *home / ".local" / "share";
}

std::expected<std::filesystem::path, std::error_code> roaming_app_data() { return user_data_home(); }

std::expected<std::filesystem::path, std::error_code> local_app_data() {
  // Taken as it stands when set, so a deployment can point it anywhere.
  if (const char* value = std::getenv("LOCALAPPDATA"); value != nullptr) {
    if (value[0] == '\0') return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::filesystem::path(value);
  }
  return user_data_home();
}

}  // namespace ledgrove::platform
