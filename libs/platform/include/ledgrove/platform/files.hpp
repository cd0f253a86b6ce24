#pragma once
// The file operations the local secrets and the workspace files are built on: looking at an
// entry without following links, creating a file as new, reading under a limit, flushing, and
// the two final moves (one that never replaces, one that replaces in one step). Every move is
// followed by a flush of the folder it wrote into, so the new name survives a power cut.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "ledgrove/platform/file_identity.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::platform {

using FileStatus = std::expected<void, std::error_code>;

enum class EntryKind : std::uint8_t {
  Absent,     // no entry of that name (or a missing folder on the way)
  Directory,  // a real directory
  File,       // a regular file
  Link,       // a symbolic link (only seen when links are not followed)
  Other,      // a device, socket or pipe
};

enum class Follow : std::uint8_t { No, Yes };

// The entry's own kind (lstat) or, with Follow::Yes, its target's (stat). A failure other than
// "does not exist" (ENOENT, ENOTDIR) is an error.
[[nodiscard]] std::expected<EntryKind, std::error_code> inspect_entry(const std::filesystem::path& path,
                                                                      Follow follow) noexcept;

// An open file descriptor, closed when the value goes.
class File {
 public:
  File() = default;
  // Takes over an open descriptor (closed with the value).
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int descriptor() const noexcept { return fd_; }

  // Writes every byte, repeating interrupted and short writes; a write that accepts nothing is
  // an error.
  [[nodiscard]] FileStatus write_all(std::span<const std::uint8_t> bytes) noexcept;
  // Reads until end of file, but never more than `limit` bytes; the caller compares the size
  // read with its own limit (read limit + 1 to tell "too long" from "exactly the limit").
  [[nodiscard]] std::expected<SecretBytes, std::error_code> read_up_to(std::size_t limit);
  // The size of the open file (fstat); the kind is checked with `kind()`.
  [[nodiscard]] std::expected<std::uint64_t, std::error_code> size() const noexcept;
  [[nodiscard]] std::expected<EntryKind, std::error_code> kind() const noexcept;
  // fsync.
  [[nodiscard]] FileStatus sync() noexcept;
  // Closes and reports the close's error; closing a closed file is success.
  [[nodiscard]] FileStatus close() noexcept;

 private:
  int fd_ = -1;
};

// Creates the file for writing; fails with EEXIST when any entry, link or not, has the name.
[[nodiscard]] std::expected<File, std::error_code> create_new_file(const std::filesystem::path& path,
                                                                   unsigned mode = 0600) noexcept;
// Opens an existing entry for reading without following a final symbolic link (ELOOP then).
[[nodiscard]] std::expected<File, std::error_code> open_for_reading(const std::filesystem::path& path) noexcept;
// Opens an existing file for writing, never creating, never truncating, never through a link.
[[nodiscard]] std::expected<File, std::error_code> open_for_writing(const std::filesystem::path& path) noexcept;

// Moves `from` to `to` only when nothing has the name `to` (EEXIST otherwise, `to` untouched):
// renameat2 with RENAME_NOREPLACE, or where the file system lacks it, a hard link and the
// removal of `from`. Then flushes the destination folder. place_no_replace and finish_placement
// in one.
[[nodiscard]] FileStatus move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// A file put at its final name, and what is left to do in its folder.
struct Placement {
  // The file at the final name right after the move, read there (lstat): a file system that
  // numbers each name itself (libfuse's high-level kind: sshfs, rclone, s3fs) gives a hard link's
  // new name another inode than the old name's, so the old name's identity does not tell this
  // one. None when that look failed.
  std::optional<FileIdentity> placed;
  std::filesystem::path old_name;  // the old name a hard link left, still to remove; empty after a rename
  std::filesystem::path folder;    // the destination's folder, still to flush
};

// The first step of move_no_replace: the file at `to` (renameat2, or the hard link), the thread's
// folder-call watch told (tell_moved_into_place), and the identity at `to` read, each call into the
// folder marked. What follows no longer decides whether the file is there, so the caller may answer
// first and leave it to finish_placement.
[[nodiscard]] std::expected<Placement, std::error_code> place_no_replace(const std::filesystem::path& from,
                                                                         const std::filesystem::path& to) noexcept;
// The rest of a placement: the old name's removal (a failure there leaves a second name of the
// same file, nothing lost), then the folder's flush, whose result it answers.
[[nodiscard]] FileStatus finish_placement(const Placement& placement) noexcept;
// rename: replaces `to` in one step. Then flushes the destination folder.
[[nodiscard]] FileStatus move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// fsync of a folder.
[[nodiscard]] FileStatus sync_folder(const std::filesystem::path& folder) noexcept;
// unlink of a file (or a link itself); a missing entry is an error (ENOENT).
[[nodiscard]] FileStatus remove_file(const std::filesystem::path& path) noexcept;
// One mkdir; the parent must exist. EEXIST when the name is taken.
[[nodiscard]] FileStatus make_directory(const std::filesystem::path& path, unsigned mode = 0700) noexcept;

// The size of the entry a path names, following links (stat); a directory has one too.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> entry_size(const std::filesystem::path& path) noexcept;

// The id of this process, for temporary names that two processes must not share.
[[nodiscard]] std::uint64_t current_process_id() noexcept;

// --- whole-file writes ------------------------------------------------------------------------

enum class Replace : std::uint8_t { No, Yes };

// The step of write_whole_file that failed.
enum class WriteStep : std::uint8_t {
  Create,  // the temporary name could not be created (EEXIST: something has it); nothing was made
  Write,   // writing, flushing or closing the temporary file
  Move,    // the final move (EEXIST with Replace::No: the target's name is taken) or the folder flush
};

struct WholeFileError {
  WriteStep step = WriteStep::Create;
  std::error_code code;
};

using WholeFileStatus = std::expected<void, WholeFileError>;

// Writes a file so that its name shows either the old content or the whole new one: creates
// `temporary` as new with `mode` (never through a link), writes every byte, flushes and closes
// it, then moves it to `target` (move_replacing or move_no_replace, each followed by the flush of
// the target's folder). Any failure after the creation removes the temporary file; a failed
// creation leaves the name alone, since whatever holds it is not ours.
[[nodiscard]] WholeFileStatus write_whole_file(const std::filesystem::path& temporary,
                                               const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes, Replace replace,
                                               unsigned mode = 0600) noexcept;

}  // namespace ledgrove::platform
