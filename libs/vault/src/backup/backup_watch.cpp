#include "ledgrove/vault/backup_watch.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "backup/counted_system_calls.hpp"
#include "backup/watched_destination.hpp"

namespace ledgrove::vault {

// --- the watch ------------------------------------------------------------------------------------

bool BackupWatch::begin(Clock::time_point now) {
  std::lock_guard hold(mutex_);
  if (given_up_) return false;
  ++depth_;
  since_ = now;
  return true;
}

void BackupWatch::end(Clock::time_point now) {
  std::lock_guard hold(mutex_);
  if (depth_ > 0) --depth_;
  if (depth_ > 0) since_ = now;
}

void BackupWatch::placed() {
  std::lock_guard hold(mutex_);
  if (!given_up_ && moves_ == Moves::Place) placed_ = true;
}

void BackupWatch::follow_disk(WrittenToDisk written) {
  std::lock_guard hold(mutex_);
  written_ = std::move(written);
  last_written_.reset();
}

bool BackupWatch::give_up_if_stalled(Clock::time_point now, Clock::duration bound, bool an_end_waits) {
  std::lock_guard hold(mutex_);
  if (given_up_) return true;
  if (placed_) return false;
  if (written_) {
    // Read at each look, so that headway counts from when it was seen, not from the first look.
    const auto written = written_();
    if (written && last_written_ && *written != *last_written_) headway_ = now;
    if (written) last_written_ = written;
  }
  if (an_end_waits && depth_ > 0 && now - std::max(since_, headway_) >= bound) given_up_ = true;
  return given_up_;
}

bool BackupWatch::given_up() const {
  std::lock_guard hold(mutex_);
  return given_up_;
}

std::optional<BackupWatch::Clock::time_point> BackupWatch::in_flight_since() const {
  std::lock_guard hold(mutex_);
  if (depth_ == 0) return std::nullopt;
  return since_;
}

namespace {

thread_local BackupWatch* current_watch = nullptr;

// --- SQLite's system calls ------------------------------------------------------------------------

// The watch whose file a method of the watching layer is working on in this thread, while it
// calls into the system's layer; whether its system calls may be refused (a method that lets a
// descriptor, a mapping or a lock go never is).
struct CallsOf {
  BackupWatch* watch = nullptr;
  bool refusable = true;
};
thread_local CallsOf calls_of{};

// Set while a method of the watching layer calls into the system's layer.
class CountedCalls {
 public:
  CountedCalls(BackupWatch* watch, bool refusable) noexcept : before_(std::exchange(calls_of, {watch, refusable})) {}
  ~CountedCalls() { calls_of = before_; }
  CountedCalls(const CountedCalls&) = delete;
  CountedCalls& operator=(const CountedCalls&) = delete;

 private:
  CallsOf before_;
};

// One system call of SQLite's: inside the watching layer, marked on its own; once the backup was
// given up, refused with `failed` and EIO (which SQLite answers as an I/O error) unless it lets
// something go, which is then made unmarked. Anywhere else, made as it is.
template <class R, class Call>
R counted(R failed, bool lets_go, Call&& call) {
  const CallsOf calls = calls_of;
  if (calls.watch == nullptr) return call();
  if (!calls.watch->begin()) {
    if (lets_go || !calls.refusable) return call();
    errno = EIO;
    return failed;
  }
  const R result = call();
  const int error = errno;
  calls.watch->end();
  errno = error;
  return result;
}

// The system's calls, as the table held them before ours were put in.
struct RealCalls {
  sqlite3_syscall_ptr open, close, access, getcwd, stat, fstat, ftruncate, fcntl, read, pread, pread64, write,
      pwrite, pwrite64, fchmod, fallocate, unlink, mkdir, rmdir, fchown, mmap, munmap, mremap, readlink, lstat, ioctl;
};
RealCalls real{};

// The table's entries hold every call as `void (*)(void)`; each is called as what it is.
template <class F>
F* as(sqlite3_syscall_ptr call) noexcept {
  return reinterpret_cast<F*>(call);
}

int counted_open(const char* path, int flags, int mode) {
  return counted(-1, false, [&] { return as<int(const char*, int, int)>(real.open)(path, flags, mode); });
}
int counted_close(int fd) {
  return counted(-1, true, [&] { return as<int(int)>(real.close)(fd); });
}
int counted_access(const char* path, int mode) {
  return counted(-1, false, [&] { return as<int(const char*, int)>(real.access)(path, mode); });
}
char* counted_getcwd(char* buffer, size_t size) {
  return counted<char*>(nullptr, false, [&] { return as<char*(char*, size_t)>(real.getcwd)(buffer, size); });
}
int counted_stat(const char* path, struct stat* out) {
  return counted(-1, false, [&] { return as<int(const char*, struct stat*)>(real.stat)(path, out); });
}
int counted_fstat(int fd, struct stat* out) {
  return counted(-1, false, [&] { return as<int(int, struct stat*)>(real.fstat)(fd, out); });
}
int counted_ftruncate(int fd, off_t size) {
  return counted(-1, false, [&] { return as<int(int, off_t)>(real.ftruncate)(fd, size); });
}

// fcntl's third argument is an int for the commands that take one and a pointer for the others
// (the locks); letting a lock go is never refused.
int counted_fcntl(int fd, int command, ...) {
  std::va_list rest;
  va_start(rest, command);
  using Fcntl = int(int, int, ...);
  switch (command) {
    case F_GETFD:
    case F_GETFL:
    case F_GETOWN:
      va_end(rest);
      return counted(-1, false, [&] { return as<Fcntl>(real.fcntl)(fd, command); });
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_SETFD:
    case F_SETFL:
    case F_SETOWN: {
      const int number = va_arg(rest, int);
      va_end(rest);
      return counted(-1, false, [&] { return as<Fcntl>(real.fcntl)(fd, command, number); });
    }
    default: {
      void* const pointer = va_arg(rest, void*);
      va_end(rest);
      const bool unlocks = (command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                            command == F_OFD_SETLKW) &&
                           pointer != nullptr && static_cast<const struct flock*>(pointer)->l_type == F_UNLCK;
      return counted(-1, unlocks, [&] { return as<Fcntl>(real.fcntl)(fd, command, pointer); });
    }
  }
}

ssize_t counted_read(int fd, void* out, size_t size) {
  return counted<ssize_t>(-1, false, [&] { return as<ssize_t(int, void*, size_t)>(real.read)(fd, out, size); });
}
ssize_t counted_pread(int fd, void* out, size_t size, off_t offset) {
  return counted<ssize_t>(
      -1, false, [&] { return as<ssize_t(int, void*, size_t, off_t)>(real.pread)(fd, out, size, offset); });
}
ssize_t counted_pread64(int fd, void* out, size_t size, off64_t offset) {
  return counted<ssize_t>(
      -1, false, [&] { return as<ssize_t(int, void*, size_t, off64_t)>(real.pread64)(fd, out, size, offset); });
}
ssize_t counted_write(int fd, const void* data, size_t size) {
  return counted<ssize_t>(
      -1, false, [&] { return as<ssize_t(int, const void*, size_t)>(real.write)(fd, data, size); });
}
ssize_t counted_pwrite(int fd, const void* data, size_t size, off_t offset) {
  return counted<ssize_t>(
      -1, false, [&] { return as<ssize_t(int, const void*, size_t, off_t)>(real.pwrite)(fd, data, size, offset); });
}
ssize_t counted_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  return counted<ssize_t>(-1, false, [&] {
    return as<ssize_t(int, const void*, size_t, off64_t)>(real.pwrite64)(fd, data, size, offset);
  });
}
int counted_fchmod(int fd, mode_t mode) {
  return counted(-1, false, [&] { return as<int(int, mode_t)>(real.fchmod)(fd, mode); });
}
// posix_fallocate answers the error itself instead of setting errno.
int counted_fallocate(int fd, off_t offset, off_t size) {
  const int result = counted(-1, false, [&] { return as<int(int, off_t, off_t)>(real.fallocate)(fd, offset, size); });
  return result == -1 ? EIO : result;
}
int counted_unlink(const char* path) {
  return counted(-1, false, [&] { return as<int(const char*)>(real.unlink)(path); });
}
int counted_mkdir(const char* path, mode_t mode) {
  return counted(-1, false, [&] { return as<int(const char*, mode_t)>(real.mkdir)(path, mode); });
}
int counted_rmdir(const char* path) {
  return counted(-1, false, [&] { return as<int(const char*)>(real.rmdir)(path); });
}
int counted_fchown(int fd, uid_t owner, gid_t group) {
  return counted(-1, false, [&] { return as<int(int, uid_t, gid_t)>(real.fchown)(fd, owner, group); });
}
void* counted_mmap(void* at, size_t size, int protection, int flags, int fd, off_t offset) {
  return counted(MAP_FAILED, false, [&] {
    return as<void*(void*, size_t, int, int, int, off_t)>(real.mmap)(at, size, protection, flags, fd, offset);
  });
}
int counted_munmap(void* at, size_t size) {
  return counted(-1, true, [&] { return as<int(void*, size_t)>(real.munmap)(at, size); });
}
// The new address comes only with MREMAP_FIXED.
void* counted_mremap(void* at, size_t size, size_t new_size, int flags, ...) {
  void* new_at = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    std::va_list rest;
    va_start(rest, flags);
    new_at = va_arg(rest, void*);
    va_end(rest);
  }
  using Mremap = void*(void*, size_t, size_t, int, ...);
  return counted(MAP_FAILED, false, [&] { return as<Mremap>(real.mremap)(at, size, new_size, flags, new_at); });
}
ssize_t counted_readlink(const char* path, char* out, size_t size) {
  return counted<ssize_t>(
      -1, false, [&] { return as<ssize_t(const char*, char*, size_t)>(real.readlink)(path, out, size); });
}
int counted_lstat(const char* path, struct stat* out) {
  return counted(-1, false, [&] { return as<int(const char*, struct stat*)>(real.lstat)(path, out); });
}
// SQLite's few ioctls (a file system's atomic writes) all take a pointer or nothing.
int counted_ioctl(int fd, unsigned long request, ...) {
  std::va_list rest;
  va_start(rest, request);
  void* const argument = va_arg(rest, void*);
  va_end(rest);
  return counted(-1, false, [&] { return as<int(int, unsigned long, ...)>(real.ioctl)(fd, request, argument); });
}

// Each call of the table that reaches a file system, by the table's name for it. The table's
// others are left as they are: its own "openDirectory" opens through "open", and "geteuid" and
// "getpagesize" ask the kernel about the process only.
struct Counted {
  const char* name;
  sqlite3_syscall_ptr ours;
  sqlite3_syscall_ptr* system;
};
const Counted kCounted[] = {
    {"open", reinterpret_cast<sqlite3_syscall_ptr>(counted_open), &real.open},
    {"close", reinterpret_cast<sqlite3_syscall_ptr>(counted_close), &real.close},
    {"access", reinterpret_cast<sqlite3_syscall_ptr>(counted_access), &real.access},
    {"getcwd", reinterpret_cast<sqlite3_syscall_ptr>(counted_getcwd), &real.getcwd},
    {"stat", reinterpret_cast<sqlite3_syscall_ptr>(counted_stat), &real.stat},
    {"fstat", reinterpret_cast<sqlite3_syscall_ptr>(counted_fstat), &real.fstat},
    {"ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(counted_ftruncate), &real.ftruncate},
    {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(counted_fcntl), &real.fcntl},
    {"read", reinterpret_cast<sqlite3_syscall_ptr>(counted_read), &real.read},
    {"pread", reinterpret_cast<sqlite3_syscall_ptr>(counted_pread), &real.pread},
    {"pread64", reinterpret_cast<sqlite3_syscall_ptr>(counted_pread64), &real.pread64},
    {"write", reinterpret_cast<sqlite3_syscall_ptr>(counted_write), &real.write},
    {"pwrite", reinterpret_cast<sqlite3_syscall_ptr>(counted_pwrite), &real.pwrite},
    {"pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(counted_pwrite64), &real.pwrite64},
    {"fchmod", reinterpret_cast<sqlite3_syscall_ptr>(counted_fchmod), &real.fchmod},
    {"fallocate", reinterpret_cast<sqlite3_syscall_ptr>(counted_fallocate), &real.fallocate},
    {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(counted_unlink), &real.unlink},
    {"mkdir", reinterpret_cast<sqlite3_syscall_ptr>(counted_mkdir), &real.mkdir},
    {"rmdir", reinterpret_cast<sqlite3_syscall_ptr>(counted_rmdir), &real.rmdir},
    {"fchown", reinterpret_cast<sqlite3_syscall_ptr>(counted_fchown), &real.fchown},
    {"mmap", reinterpret_cast<sqlite3_syscall_ptr>(counted_mmap), &real.mmap},
    {"munmap", reinterpret_cast<sqlite3_syscall_ptr>(counted_munmap), &real.munmap},
    {"mremap", reinterpret_cast<sqlite3_syscall_ptr>(counted_mremap), &real.mremap},
    {"readlink", reinterpret_cast<sqlite3_syscall_ptr>(counted_readlink), &real.readlink},
    {"lstat", reinterpret_cast<sqlite3_syscall_ptr>(counted_lstat), &real.lstat},
    {"ioctl", reinterpret_cast<sqlite3_syscall_ptr>(counted_ioctl), &real.ioctl},
};

// Whether each system call of the layer's methods is marked on its own (count_system_calls).
bool each_call_counted = false;

// --- the watching layer ---------------------------------------------------------------------------

constexpr const char* kWatchedVfsName = "ledgrove-watched";

sqlite3_vfs* underlying = nullptr;  // the system's own, set once before the layer is registered

struct WatchedFile {
  sqlite3_file base;
  BackupWatch* watch;
  sqlite3_file* real;  // just after this struct, in the space SQLite gives the file
};

// `call`, a method of the system's layer on a watched file, with each of its system calls marked
// on `watch` on its own; `refused` without making it once the backup was given up. Where the calls
// cannot be counted one by one, the method is marked as one call.
template <class Call>
int watched(BackupWatch* watch, int refused, Call&& call) {
  if (watch == nullptr) return call();
  if (!each_call_counted) {
    if (!watch->begin()) return refused;
    const int rc = call();
    watch->end();
    return rc;
  }
  if (watch->given_up()) return refused;
  const CountedCalls counting(watch, true);
  return call();
}

// A method that lets a descriptor, a mapping or a lock go: made also once the backup was given up,
// its system calls never refused. Marked as watched() marks.
template <class Call>
int letting_go(BackupWatch* watch, Call&& call) {
  if (watch == nullptr) return call();
  if (!each_call_counted) {
    const bool marked = watch->begin();
    const int rc = call();
    if (marked) watch->end();
    return rc;
  }
  const CountedCalls counting(watch, false);
  return call();
}

// A method in which SQLite makes an fsync of its own, outside the table of system calls: the method
// is marked as a whole, so that the fsync is too, and the table's calls inside it each count on
// their own as well (each one's return is headway).
template <class Call>
int watched_with_fsync(BackupWatch* watch, int refused, Call&& call) {
  if (watch == nullptr) return call();
  if (!watch->begin()) return refused;
  int rc = 0;
  {
    const CountedCalls counting(each_call_counted ? watch : nullptr, true);
    rc = call();
  }
  watch->end();
  return rc;
}

WatchedFile* watched_file(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return watched_file(file)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* file) { return real_of(file)->pMethods; }

// Closing lets the descriptor go, so it is made also after the backup was given up; it is marked
// still, as a close on a network share flushes.
int file_close(sqlite3_file* file) {
  return letting_go(watched_file(file)->watch, [&] { return real_methods(file)->xClose(real_of(file)); });
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_READ,
                 [&] { return real_methods(file)->xRead(real_of(file), out, amount, offset); });
}

int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_WRITE,
                 [&] { return real_methods(file)->xWrite(real_of(file), data, amount, offset); });
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_TRUNCATE,
                 [&] { return real_methods(file)->xTruncate(real_of(file), size); });
}

int file_sync(sqlite3_file* file, int flags) {
  return watched_with_fsync(watched_file(file)->watch, SQLITE_IOERR_FSYNC,
                 [&] { return real_methods(file)->xSync(real_of(file), flags); });
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_FSTAT,
                 [&] { return real_methods(file)->xFileSize(real_of(file), size); });
}

int file_lock(sqlite3_file* file, int level) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_LOCK,
                 [&] { return real_methods(file)->xLock(real_of(file), level); });
}

// Letting a lock go is never refused: a backup given up must not keep its file locked.
int file_unlock(sqlite3_file* file, int level) {
  return letting_go(watched_file(file)->watch, [&] { return real_methods(file)->xUnlock(real_of(file), level); });
}

int file_check_reserved(sqlite3_file* file, int* out) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_CHECKRESERVEDLOCK,
                 [&] { return real_methods(file)->xCheckReservedLock(real_of(file), out); });
}

int file_control(sqlite3_file* file, int op, void* arg) {
  return watched(watched_file(file)->watch, SQLITE_IOERR,
                 [&] { return real_methods(file)->xFileControl(real_of(file), op, arg); });
}

int file_sector_size(sqlite3_file* file) { return real_methods(file)->xSectorSize(real_of(file)); }

int file_device_characteristics(sqlite3_file* file) {
  return real_methods(file)->xDeviceCharacteristics(real_of(file));
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return watched(watched_file(file)->watch, SQLITE_IOERR_SHMMAP,
                 [&] { return real_methods(file)->xShmMap(real_of(file), region, size, extend, out); });
}

int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  const auto lock = [&] { return real_methods(file)->xShmLock(real_of(file), offset, n, flags); };
  if ((flags & SQLITE_SHM_UNLOCK) != 0) return letting_go(watched_file(file)->watch, lock);
  return watched(watched_file(file)->watch, SQLITE_IOERR_SHMLOCK, lock);
}

void file_shm_barrier(sqlite3_file* file) { real_methods(file)->xShmBarrier(real_of(file)); }

int file_shm_unmap(sqlite3_file* file, int remove) {
  return letting_go(watched_file(file)->watch, [&] { return real_methods(file)->xShmUnmap(real_of(file), remove); });
}

int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  return watched(watched_file(file)->watch, SQLITE_IOERR_MMAP,
                 [&] { return real_methods(file)->xFetch(real_of(file), offset, amount, out); });
}

int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_methods(file)->xUnfetch(real_of(file), offset, page);
}

const sqlite3_io_methods kWatchedMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = watched_file(file);
  ours->base.pMethods = nullptr;
  ours->watch = current_watch;
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->real->pMethods = nullptr;
  const int rc = watched(ours->watch, SQLITE_CANTOPEN,
                         [&] { return underlying->xOpen(underlying, name, ours->real, flags, out_flags); });
  // SQLite closes a file whose open failed when its methods are set; they are ours only when the
  // system's file has its own to close.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &kWatchedMethods;
  return rc;
}

// The folder's sync after the removal is an fsync of SQLite's own.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  const auto remove = [&] { return underlying->xDelete(underlying, name, sync_folder); };
  if (sync_folder != 0) return watched_with_fsync(current_watch, SQLITE_IOERR_DELETE, remove);
  return watched(current_watch, SQLITE_IOERR_DELETE, remove);
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return watched(current_watch, SQLITE_IOERR_ACCESS,
                 [&] { return underlying->xAccess(underlying, name, flags, out); });
}

// Looks up each component of the path, links included.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return watched(current_watch, SQLITE_CANTOPEN_FULLPATH,
                 [&] { return underlying->xFullPathname(underlying, name, size, out); });
}

sqlite3_vfs watched_vfs{};

// The layer, registered once beside the system's own (never as the default); false when the
// system's own is missing, and the backup's files are then opened as they are.
bool watching_layer() {
  static const bool registered = [] {
    underlying = sqlite3_vfs_find("unix");
    if (underlying == nullptr || underlying->iVersion < 3) return false;
    watched_vfs = *underlying;
    watched_vfs.pNext = nullptr;
    watched_vfs.zName = kWatchedVfsName;
    watched_vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + underlying->szOsFile;
    watched_vfs.xOpen = vfs_open;
    watched_vfs.xDelete = vfs_delete;
    watched_vfs.xAccess = vfs_access;
    watched_vfs.xFullPathname = vfs_full_pathname;
    return sqlite3_vfs_register(&watched_vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

// A path as a URI's path: the bytes that end or escape it there percent-encoded.
std::string uri_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '?' || c == '#' || byte < 0x20 || byte == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool count_system_calls() noexcept {
  static const bool counted = [] {
    sqlite3_vfs* const system = sqlite3_vfs_find("unix");
    if (system == nullptr || system->iVersion < 3 || system->xNextSystemCall == nullptr) return false;
    // Every entry that this build of SQLite has, and that reaches a file system, or none at all:
    // a method is then marked whole rather than by only some of its calls.
    std::vector<const Counted*> found;
    for (const char* name = system->xNextSystemCall(system, nullptr); name != nullptr;
         name = system->xNextSystemCall(system, name)) {
      const auto it = std::find_if(std::begin(kCounted), std::end(kCounted),
                                   [name](const Counted& call) { return std::strcmp(call.name, name) == 0; });
      if (it != std::end(kCounted)) found.push_back(&*it);
    }
    for (const Counted* call : found) *call->system = system->xGetSystemCall(system, call->name);
    for (const Counted* call : found) {
      if (*call->system == nullptr) continue;
      if (system->xSetSystemCall(system, call->name, call->ours) != SQLITE_OK) {
        // Put back those already in place: the table is not yet in use.
        for (const Counted* put : found) {
          if (*put->system != nullptr) (void)system->xSetSystemCall(system, put->name, *put->system);
          if (put == call) break;
        }
        return false;
      }
    }
    each_call_counted = true;
    return true;
  }();
  return counted;
}

// --- the destination's calls ----------------------------------------------------------------------

bool WatchedDestination::SystemCalls::call_begins() noexcept { return watch->begin(); }

void WatchedDestination::SystemCalls::call_returned() noexcept { watch->end(); }

void WatchedDestination::SystemCalls::moved_into_place() noexcept { watch->placed(); }

WatchedDestination::WatchedDestination(BackupWatch* watch) noexcept
    : before_(current_watch), calls_(watch), watching_(watch != nullptr ? &calls_ : nullptr) {
  current_watch = watch;
}

WatchedDestination::~WatchedDestination() { current_watch = before_; }

DestinationCall::DestinationCall() noexcept
    : watch_(current_watch), allowed_(watch_ == nullptr || watch_->begin()) {}

DestinationCall::~DestinationCall() {
  if (watch_ != nullptr && allowed_) watch_->end();
}

std::optional<std::uint64_t> sectors_written_to(dev_t device) {
  // The kernel's count for a disk or a partition; a file system on no disk of its own (a network
  // share, FUSE, tmpfs, a btrfs subvolume's anonymous device) has none there.
  if (::major(device) == 0) return std::nullopt;
  std::ifstream stat("/sys/dev/block/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device)) +
                     "/stat");
  std::uint64_t field = 0;
  // reads, merged reads, sectors read, time reading, writes, merged writes, sectors written
  for (int i = 0; i < 7; ++i) {
    if (!(stat >> field)) return std::nullopt;
  }
  return field;
}

void follow_destination_disk(const std::filesystem::path& folder) {
  if (current_watch == nullptr) return;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return;
  const dev_t device = status.st_dev;
  if (!sectors_written_to(device)) return;
  current_watch->follow_disk([device] { return sectors_written_to(device); });
}

bool destination_given_up() noexcept { return current_watch != nullptr && current_watch->given_up(); }

std::string destination_database_name(const std::filesystem::path& file) {
  if (current_watch == nullptr || !watching_layer()) return file.native();
  // "file:" followed by a path that begins with "//" would read as an authority: an absolute path
  // gets the empty one ("file:///..."), a relative path none.
  std::string name = file.is_absolute() ? "file://" : "file:";
  name += uri_path(file.native());
  name += "?vfs=";
  name += kWatchedVfsName;
  return name;
}

std::string watched_address(std::string address) {
  if (current_watch == nullptr || !watching_layer()) return address;
  address += address.find('?') == std::string::npos ? "?vfs=" : "&vfs=";
  address += kWatchedVfsName;
  return address;
}

}  // namespace ledgrove::vault
