#pragma once
// Removing names in a folder that may stall, without waiting for it.
//
// A folder on a network share (or any FUSE mount) can stop answering for minutes, and a write
// that stalls there holds its file's inode lock in the kernel: an unlink of that file, from any
// thread, waits until the write returns. An end that must not wait (a sign-out, a page that
// ended, the program's own end) hands such removals to processes of their own instead, as a
// shell's `rm &` would, one for each folder: an unlink holds its folder's lock in the kernel for
// as long as it waits, and a folder that answers is not to wait behind one that stalls. Each
// removes its folder's names in the order given, each as soon as the folder answers, and then
// ends, whether or not the caller is still there. Nobody waits for them (they are forked twice,
// so no zombie is left to reap), they hold none of the caller's descriptors (no pipe a test
// runner reads to its end, no lock file's lock), SIGTERM, SIGINT and SIGHUP do not end them, and
// they do nothing but the removals (raw system calls only after the fork). A name is removed only
// while it holds the file the program made there, when that is known: the name is looked at
// (lstat) just before its unlink, and one that holds another file by then stays.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "ledgrove/platform/file_identity.hpp"

namespace ledgrove::platform {

enum class RemovedAs { File, Folder };  // unlink, or rmdir of a folder empty by then

struct DetachedRemoval {
  std::filesystem::path path;
  RemovedAs as = RemovedAs::File;
  // The file the program made at the name; none where that cannot be known (a name another
  // library makes beside ours): it is then removed by its name alone.
  std::optional<FileIdentity> made;
};

// Hands the removal of `paths` to such processes and answers once they run, before they have
// removed anything; an error when they could not all be started (some names may have been handed
// over). A file goes with its folder's process, a folder with its own (after the names in it). A
// relative path is taken from the current folder as it is at the call. Names that are gone
// already are no error.
[[nodiscard]] std::expected<void, std::error_code> remove_detached(std::span<const DetachedRemoval> paths);

// Unlinks (or, as a folder, rmdirs) `path` when it still holds `made` (null: whatever it holds),
// looked at just before; true when it was removed. Raw system calls only: for a child just forked
// and a signal handler.
bool remove_if_made(const char* path, RemovedAs as, const FileIdentity* made) noexcept;

// In a child just forked, before it waits for anything: closes every descriptor it inherited but
// `kept` (-1: none), so that it holds nothing of its parent's. Raw system calls only, no
// allocation: where close_range is missing (an older kernel) or refused (a seccomp filter) the
// open ones are read from /proc/self/fd, or else each is closed up to a small limit on
// descriptors. False when it could not tell which were open (some may still be).
[[nodiscard]] bool close_inherited_descriptors(int kept) noexcept;

}  // namespace ledgrove::platform
