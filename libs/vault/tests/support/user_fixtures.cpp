/*
 * Redirects XDG_DATA_HOME and LOCALAPPDATA to temporary folders while an IsolatedUser lives, then
 * restores what was there. Changing user moves only XDG_DATA_HOME. The environment belongs to the
 * whole process, so two overlapping instances would disturb each other.
 */
#include "user_fixtures.hpp"

#include <cstdlib>
#include <string>

namespace ledgrove::vault::fixtures {
namespace {

std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied because a later setenv may invalidate the pointer from getenv.
  return std::string(value);
}

void restore_variable(const char* name, const std::optional<std::string>& value) {
  // A variable that was unset is removed again, not left empty.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

IsolatedUser::IsolatedUser()
    : data_home_(temp_.path() / "user-0" / "share"),
      local_app_data_(temp_.path() / "local"),
      saved_data_home_(read_variable("XDG_DATA_HOME")),
      saved_local_app_data_(read_variable("LOCALAPPDATA")) {
  std::filesystem::create_directories(data_home_);
  std::filesystem::create_directories(local_app_data_);
  std::filesystem::create_directories(scratch());
  ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  ::setenv("LOCALAPPDATA", local_app_data_.c_str(), 1);
}

IsolatedUser::~IsolatedUser() {
  restore_variable("XDG_DATA_HOME", saved_data_home_);
  restore_variable("LOCALAPPDATA", saved_local_app_data_);
}

void IsolatedUser::switch_user() {
  // Counting first gives each switch a new folder; switch_back returns to user-0 however many
  // switches came before.
  ++users_;
  const std::filesystem::path other = temp_.path() / ("user-" + std::to_string(users_)) / "share";
  std::filesystem::create_directories(other);
  ::setenv("XDG_DATA_HOME", other.c_str(), 1);
}

void IsolatedUser::switch_back() { ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1); }

}  // namespace ledgrove::vault::fixtures
