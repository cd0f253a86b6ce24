#pragma once
// Where the program keeps its per-user files.
//
// user_data_home: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (HOME
// absolute). Roaming application data is that folder; local application data is
// $LOCALAPPDATA when set (taken as it stands), else the same folder.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ledgrove::platform {

// The application identifier: the workspace folder's name under roaming application data.
inline constexpr std::string_view kApplicationId = "dev.varneth.ledgrove";

// ENOENT when neither variable gives an absolute folder.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> user_data_home();
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> roaming_app_data();
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> local_app_data();

}  // namespace ledgrove::platform
