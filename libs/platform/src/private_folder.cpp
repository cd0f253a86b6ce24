/*
 * Creates, restricts, empties, lists and removes folders, and picks a folder for temporary files.
 * Creation ends in restrict_path, which opens the folder and works on the descriptor, so the type
 * check and the change of rights meet the same directory. Removal goes through empty_directory,
 * which works depth first, carries on after a failure and closes the descriptor it was given.
 * Listing is all or nothing: a read error yields no names at all.
 */
#include "ledgrove/platform/private_folder.hpp"

#include "ledgrove/platform/file_security.hpp"
#include "ledgrove/platform/folder_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ledgrove::platform {
namespace {

constexpr mode_t kPrivateMode = 0700;

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor at scope end.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Fails when the last component of the name is a link or not a directory; an open interrupted by a
// signal is repeated.
int open_directory_no_follow(int dir_fd, const char* name) {
  int fd;
  do {
    fd = folder_call([&] { return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owner-only mode and no access list, set through the descriptor and read back.
FolderStatus restrict_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return restrict_descriptor_to_current_user(fd);
}

FolderStatus restrict_path(const std::filesystem::path& path) {
  const int fd = open_directory_no_follow(AT_FDCWD, path.c_str());
  if (fd < 0) return std::unexpected(last_error());
  const Fd guard(fd);
  return restrict_descriptor(fd);
}

// Empties the directory open at `fd` (which this function takes over), never following a link.
FolderStatus empty_directory(int fd) noexcept {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before the close, which can overwrite errno. A failed fdopendir leaves the descriptor
    // with us to close.
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  // Starts as success; a later failure replaces an earlier one, so the caller learns of the last.
  FolderStatus outcome;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. The
    // calls of the previous round may have left a value there.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) outcome = std::unexpected(last_error());
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is looked at as itself, so it takes the plain unlink below and its target stays
    // untouched.
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      outcome = std::unexpected(last_error());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = open_directory_no_follow(::dirfd(dir), item->d_name);
      if (child < 0) {
        outcome = std::unexpected(last_error());
        continue;
      }
      // One descriptor stays open per level of nesting while this recurses.
      if (auto emptied = empty_directory(child); !emptied) outcome = emptied;
      // Tried even when the child could not be emptied; the error of this call then replaces the
      // child's.
      if (::unlinkat(::dirfd(dir), item->d_name, AT_REMOVEDIR) != 0) outcome = std::unexpected(last_error());
    } else if (::unlinkat(::dirfd(dir), item->d_name, 0) != 0) {
      outcome = std::unexpected(last_error());
    }
  }
  ::closedir(dir);
  return outcome;
}

}  // namespace

FolderStatus create_private_folder(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Create from the top down so that every folder this call makes starts out private.
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // For /a/b this tries /, /a and /a/b. Folders that exist already are accepted and keep their
    // mode, except the last, which restrict_path tightens.
    if (::mkdir(current.c_str(), kPrivateMode) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  return restrict_path(path);
}

FolderStatus create_fresh_private_folder(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Here an existing folder is an error, and the parent must exist already.
  if (::mkdir(path.c_str(), kPrivateMode) != 0) return std::unexpected(last_error());
  return restrict_path(path);
}

FolderStatus restrict_folder_to_current_user(const std::filesystem::path& path) { return restrict_path(path); }

FolderStatus remove_tree(const std::filesystem::path& path) noexcept {
  const int fd = open_directory_no_follow(AT_FDCWD, path.c_str());
  if (fd < 0) return std::unexpected(last_error());
  auto emptied = empty_directory(fd);
  // The folder is removed by path, after empty_directory has closed its descriptor. When this
  // fails its error is returned instead of the one from emptying.
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
  return emptied;
}

FolderStatus empty_folder(int folder) noexcept {
  // The listing reads through a descriptor of its own, so the caller's keeps its place.
  const int listed = open_directory_no_follow(folder, ".");
  if (listed < 0) return std::unexpected(last_error());
  return empty_directory(listed);
}

std::optional<std::vector<std::string>> list_folder_at(int folder) {
  const int listed = open_directory_no_follow(folder, ".");
  if (listed < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* item = folder_call([dir] { return ::readdir(dir); });
    if (item == nullptr) break;
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Read before closedir, which may change errno.
  const bool whole = errno == 0;
  (void)folder_call<Refusable::No>([dir] { return ::closedir(dir); });
  if (!whole) return std::nullopt;
  return names;
}

std::filesystem::path runtime_temp_folder() {
  // A relative XDG_RUNTIME_DIR is passed over in favour of the system's temporary folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    return std::filesystem::path(runtime);
  return system_temp_folder();
}

std::filesystem::path system_temp_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) return std::filesystem::path("/tmp");
  return temp;
}

}  // namespace ledgrove::platform
