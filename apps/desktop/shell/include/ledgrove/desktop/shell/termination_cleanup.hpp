#pragma once
// What SIGTERM, SIGINT and SIGHUP take away before the process ends by them: the files and
// folders the instance keeps in the runtime folder (its activation socket, its tray icon's
// picture), which an ordinary exit removes on its own way out. The handler unlinks every file
// given, then removes every folder given (empty by then), with async-signal-safe calls only, and
// raises the signal again, so that the process ends by it as it would have. A signal the process
// was started ignoring (nohup, a background job) stays ignored.

#include <filesystem>

namespace ledgrove::desktop::shell {

enum class TerminationRemoval { File, Folder };

// Adds `path` to what the handler removes and installs the handler the first time. A signal that
// comes meanwhile sees the path only once it is whole. False when the path is too long or the
// table is full; the path then stays at a termination signal.
bool remove_at_termination(const std::filesystem::path& path, TerminationRemoval kind);

}  // namespace ledgrove::desktop::shell
