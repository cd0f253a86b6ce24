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
// ends, whether or not the caller is still there. Nobody waits for them, they hold none of the
// caller's descriptors (no pipe a test runner reads to its end, no lock file's lock), SIGTERM,
// SIGINT and SIGHUP do not end them, and they do nothing but the removals. A name is removed only
// while it holds the file the program made there, when that is known: the name is looked at
// (lstat) just before its unlink, and one that holds another file by then stays.
//
// A process forked from the program has a copy of each of its descriptors, and on FUSE and NFS
// every close of one is a call into the share (a flush), which a share gone quiet holds: such a
// process's exit, and its first closes, wait for the share. So the removers are forked by the
// removal service, a process the program starts at the very beginning of its main, before any
// thread and before any of a person's files is opened: it holds nothing of the program's but its
// end of a socket, and is handed the names over it. It ends once the program is gone (its socket's
// other end closed) and its removers are done.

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

// Hands the removal of `paths` to such processes and answers at once, before anything is removed:
// to the removal service when it runs, else to processes forked here (their first closes, of the
// caller's descriptors, may then wait for a share that stalls); an error when they could not all
// be started (some names may have been handed over). A file goes with its folder's process, a
// folder with its own (after the names in it). A relative path is taken from the current folder
// as it is at the call. Names that are gone already are no error.
[[nodiscard]] std::expected<void, std::error_code> remove_detached(std::span<const DetachedRemoval> paths);

// Starts the removal service, once: to be called at the very beginning of main, before any thread
// is started and before any file is opened in a person's folder (the service holds whatever the
// process has open when it starts). Its end of the socket is the program's alone (closed at an
// exec). An error when it could not be started: the removals are then made by processes forked
// at each call, as in a program that never starts it.
[[nodiscard]] std::expected<void, std::error_code> start_removal_service();

// A name as a signal handler hands it to the removal service.
struct ServiceRemoval {
  const char* path = nullptr;  // whole (from "/"), shorter than PATH_MAX
  RemovedAs as = RemovedAs::File;
  const FileIdentity* made = nullptr;  // null: removed by its name alone
};

// Hands `names` to the removal service as one removal (one remover for each folder, the names of
// a folder in the order given), with async-signal-safe calls only and no allocation: for a
// termination handler. With `again_once_gone`, each name is also removed once more when the whole
// program is gone, but one whose file of ours went the first time (its identity known). False when
// the service is not running or did not take them all (a path not whole or too long, the service
// gone): the caller removes them another way.
[[nodiscard]] bool hand_to_removal_service(std::span<const ServiceRemoval> names, bool again_once_gone) noexcept;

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
