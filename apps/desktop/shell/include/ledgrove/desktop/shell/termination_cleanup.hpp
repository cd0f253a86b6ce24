#pragma once
// What SIGTERM, SIGINT and SIGHUP take away before the process ends by them: the files and
// folders the instance keeps in the runtime folder (its activation socket, its tray icon's
// picture), which an ordinary exit removes on its own way out, and the names it makes in a
// person's folder (a backup whose recovery key the person has not kept yet, which nobody could ever
// open once the key on the screen is gone; an export's temporary and lock; a restore's copy). The
// handler unlinks the runtime folder's files, then removes its folders (empty by then), with
// async-signal-safe calls only, and raises the signal again, so that the process ends by it as it
// would have. A person's folder may be a share that stalls, where an unlink waits for as long as a
// write into the same file does: its names are handed to the removal service (see
// ledgrove/platform/detached_removal.hpp), or where it is not running to children forked here, one
// for each folder, that remove them at once (each as soon as its folder answers, a folder that answers never waiting
// behind one that stalls) and again once the process is gone, and nothing of the ending waits for
// them. A name whose file the program made is removed only while it still holds that file (looked
// at just before the unlink): a file someone put at the name stays. Any of the three that comes
// meanwhile, in whichever thread, waits for that: the first one's removal is whole and its signal
// ends the process. A signal the process was started ignoring (nohup, a background job) stays
// ignored.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "ledgrove/platform/file_identity.hpp"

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
// once more, by the handler's children, after the process is gone. Given while the process is
// already ending (those children may have been forked before), it is refused: the caller removes
// what it made. The path is removed by its name, as one another library makes is, until
// made_at_termination tells which file the caller made there.
[[nodiscard]] std::optional<TerminationEntry> remove_at_termination_until_kept(const std::filesystem::path& path,
                                                                               TerminationRemoval kind);
// The file made at the path of `entry` (known at its exclusive creation), or made again there:
// from here on the path is removed only while it holds that one.
void made_at_termination(TerminationEntry entry, platform::FileIdentity made);
void keep_at_termination(TerminationEntry entry);

// Ends the process at once with `status`, as std::_Exit does, for an exit that cannot wait for
// every thread (one still busy would meet what an ordinary exit destroys), after removing what a
// termination signal would: the runtime folder's files and folders by itself, a person's folder's
// paths by the same children as the handler's, which this exit does not wait for. No signal is raised. One of the three that
// comes meanwhile waits for it; when a signal's removal is already under way, that one finishes
// and its signal ends the process.
[[noreturn]] void exit_removing_what_termination_removes(int status);

}  // namespace ledgrove::desktop::shell
