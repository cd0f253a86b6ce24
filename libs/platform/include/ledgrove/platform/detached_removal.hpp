#pragma once
// Removing names in a folder that may stall, without waiting for it.
//
// A folder on a network share (or any FUSE mount) can stop answering for minutes, and a write
// that stalls there holds its file's inode lock in the kernel: an unlink of that file, from any
// thread, waits until the write returns. An end that must not wait (a sign-out, a page that
// ended, the program's own end) hands such removals to a process of its own instead, as a
// shell's `rm &` would: it removes the names in the order given, each as soon as the folder
// answers, and then ends, whether or not the caller is still there. Each folder has a process of
// its own, so that a name in a folder that answers goes at once while another folder stalls (an
// unlink holds its folder's lock in the kernel for as long as it waits). Nobody waits for them (it is
// forked twice, so no zombie of it is left to reap), it holds none of the caller's descriptors
// (no pipe a test runner reads to its end, no lock file's lock), SIGTERM, SIGINT and SIGHUP do
// not end it, and it does nothing but the removals (raw system calls only after the fork). A name
// is removed only while it holds the file the program made there, when that is known: the name
// is looked at (lstat) just before its unlink, and one that holds another file by then stays.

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

// The folder whose process removes `removal`: a file's own folder, and for a folder the folder
// itself, so that it goes after the names in it that are removed with it.
[[nodiscard]] std::filesystem::path removal_folder(const DetachedRemoval& removal);

// Hands the removal of `paths` to such a process and answers once it runs, before it has removed
// anything; an error (nothing was handed over) when it could not be started. A relative path is
// taken from the current folder as it is at the call. Names that are gone already are no error.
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
