#pragma once
// Reading one small state file whole, as its record readers expect it.
//
// Every JSON state file of the desktop (tour state, consent, the updater's preferences, check,
// integrity and install state, the pending-install marker, the staged release's metadata) is read
// through here: a symbolic link, a directory or any other non-regular file is refused without
// being followed, and at most limit + 1 bytes are read, so an over-long file is refused without
// reading it all. Nothing partial is returned.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ledgrove::desktop::wire {

inline constexpr std::size_t kStateFileLimit = 4096;

enum class StateFileError : std::uint8_t {
  Missing = 0,         // nothing at the path
  NotRegularFile = 1,  // a link, a directory, a device, a pipe ...
  TooLarge = 2,        // more than the limit
  Unreadable = 3,      // any other failure to open or read
};

[[nodiscard]] std::expected<std::string, StateFileError> read_state_file(const std::filesystem::path& path,
                                                                         std::size_t limit = kStateFileLimit);

}  // namespace ledgrove::desktop::wire
