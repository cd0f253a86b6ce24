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
// failed to start); the started program is never our child, and inherits no descriptor of ours
// but the standard three and `fd`. By the time it answers, no process of the start holds any
// other: a lock of ours is free again as soon as we let it go.
[[nodiscard]] std::expected<void, std::error_code> start_detached_from_descriptor(
    int fd, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace ledgrove::desktop::detail
