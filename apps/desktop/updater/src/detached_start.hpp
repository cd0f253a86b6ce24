#pragma once
// Starting a program from an open descriptor, detached: in a session of its own, not waited
// for, with the program's environment and working folder, and no shell in between.

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace ledgrove::desktop::detail {

// argv[0] is `name`; then `arguments`. The descriptor is started as it is (fexecve), so the
// bytes that run are the bytes behind it. Answers once the program has been started (or has
// failed to start); the started program is never our child.
[[nodiscard]] std::expected<void, std::error_code> start_detached_from_descriptor(
    int fd, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace ledgrove::desktop::detail
