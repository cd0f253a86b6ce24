#pragma once
// What SIGTERM, SIGINT and SIGHUP take away before the process ends by them: the files and
// folders the instance keeps in the runtime folder (its activation socket, its tray icon's
// picture), which an ordinary exit removes on its own way out, and a backup whose recovery key
// the person has not kept yet, which nobody could ever open once the key on the screen is gone. The handler unlinks every file
// given, then removes every folder given (empty by then), with async-signal-safe calls only, and
// raises the signal again, so that the process ends by it as it would have. Any of the three that
// comes meanwhile, in whichever thread, waits for that: the first one's removal is whole and its
// signal ends the process. A signal the process was started ignoring (nohup, a background job)
// stays ignored.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace ledgrove::desktop::shell {

enum class TerminationRemoval { File, Folder };

// Adds `path` to what the handler removes and installs the handler the first time. A signal that
// comes meanwhile sees the path only once it is whole. False when the path is too long or the
// table is full; the path then stays at a termination signal.
bool remove_at_termination(const std::filesystem::path& path, TerminationRemoval kind);

// One path given to the handler, to be let go again.
struct TerminationEntry {
  std::size_t slot = 0;
};

// As remove_at_termination, for a path that may have to stay after all (a backup once its key is
// kept): keep_at_termination takes it out of what the handler removes, and its place in the table
// serves the next path. None when the path is too long or the table is full. Such a path may be
// made again by a thread still writing it while the signal ends the process, so it is removed
// once more, by a child of the handler's, after the process is gone.
[[nodiscard]] std::optional<TerminationEntry> remove_at_termination_until_kept(const std::filesystem::path& path,
                                                                               TerminationRemoval kind);
void keep_at_termination(TerminationEntry entry);

// Ends the process at once with `status`, as std::_Exit does, for an exit that cannot wait for
// every thread (one still busy would meet what an ordinary exit destroys), after removing what a
// termination signal would: every file, then every folder, and once the process is gone the paths
// that may be made again, by the same child of its own. No signal is raised. One of the three that
// comes meanwhile waits for it; when a signal's removal is already under way, that one finishes
// and its signal ends the process.
[[noreturn]] void exit_removing_what_termination_removes(int status);

}  // namespace ledgrove::desktop::shell
