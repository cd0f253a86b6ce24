#pragma once
// Points the per-user folders at a temporary folder for the life of the value, so that the
// master key of the data protection, the roaming and the local application data of a test
// never touch the real profile. `switch_user` stands in for another user: a fresh master key.

#include <filesystem>
#include <optional>
#include <string>

#include "vault_fixtures.hpp"

namespace ledgrove::vault::fixtures {

class IsolatedUser {
 public:
  IsolatedUser();
  IsolatedUser(const IsolatedUser&) = delete;
  IsolatedUser& operator=(const IsolatedUser&) = delete;
  ~IsolatedUser();

  // $XDG_DATA_HOME: roaming application data and the master key folder.
  [[nodiscard]] const std::filesystem::path& data_home() const noexcept { return data_home_; }
  // $LOCALAPPDATA.
  [[nodiscard]] const std::filesystem::path& local_app_data() const noexcept { return local_app_data_; }
  // A scratch folder beside them for the test's own files.
  [[nodiscard]] std::filesystem::path scratch() const { return temp_.path() / "scratch"; }

  // Moves XDG_DATA_HOME to a new folder: what was protected before no longer unprotects.
  void switch_user();
  // Back to the first user's folder.
  void switch_back();

 private:
  TempDir temp_;
  std::filesystem::path data_home_;
  std::filesystem::path local_app_data_;
  std::optional<std::string> saved_data_home_;
  std::optional<std::string> saved_local_app_data_;
  int users_ = 0;
};

}  // namespace ledgrove::vault::fixtures
