// A folder on a real kernel FUSE mount, for tests of what the program does when a folder of the
// person's stalls (a network share, a slow stick): every operation passes through to a backing
// folder, and the test can hold its writes, removals, renames, creations or reads and let them go.
//
// A write held here is held inside the kernel as a stalled share's is: the writer's thread waits
// for our answer with the file's inode lock taken, so an unlink of that file, from any thread or
// process, waits too. That is what a stand-in in front of the program's calls never shows.
//
//   ledgrove_fuse_folder BACKING MOUNTPOINT [own-inodes] [hide-removed] [no-rename-flags]
//
// Lines on standard input:  hold <category> [<name part>] | release <category> | slow write <ms> |
//                           slow all <ms> | slow fsync <ms> | cache writes <bytes per second> |
//                           quit   (with a name part, only operations on paths holding it are held;
//                           a name part ending in "$" holds only the paths that end with it)
// Lines on standard output: ready | unavailable <why> | ok <command> |
//                           held <category> <op> <path> | interrupted <category> <op> <path> |
//                           done <category> <op> <path> <errno> | slowed <category> <op> <path>
// Categories: write (write, fsync, a folder's fsync, truncate, fallocate), remove (unlink, rmdir), rename,
// create (create, mknod, mkdir, symlink, link), read (read), flush (flush: every close of a
// descriptor, a dying process's own included), all (every operation, lookups, opens, closes and
// flushes included, as a share gone quiet; "done all" is told as a held one goes on).
//
// Slowness, as a share that answers late but answers: "slow write" answers every write that many
// milliseconds late; "slow all" every operation, lookups and reads included; "slow fsync" the next
// fsync (told "slowed write fsync <path>" as it begins); "cache writes" answers writes at once, as
// a share that caches them, and sends what a file was written at its next flush or fsync at that
// many bytes a second (told "slowed write <op> <path>" as the sending begins; 0 ends the mode).
// Each waits in steps, and ends early for a caller interrupted or at "quit".
//
// A held operation whose caller is interrupted (its process killed, or a signal taken) is answered
// EINTR at once, as a share that answers a killed caller does: the kernel would otherwise keep a
// killed process until the folder answers. Unlink removes at once (no ".fuse_hidden" names), and
// nothing is cached by the kernel (attributes, entries, written pages), so what the backing folder
// holds is what the mount shows. The kernel gets no O_TMPFILE here, as from most network shares.
//
// Two options make it the kind most FUSE shares are (sshfs, rclone, s3fs: libfuse's high-level
// defaults): "own-inodes" numbers each name itself instead of passing the backing file's number,
// so a hard link's new name has another number than the old one; "hide-removed" removes a file
// that is still open by renaming it to a hidden ".fuse_hiddenXXXX" name (a rename the "rename"
// category holds), removed at its last close. "no-rename-flags" answers a rename with flags
// (RENAME_NOREPLACE) EINVAL, as sshfs and most network shares do, whose protocols have no such rename.
// Exit 77 with "unavailable <why>" when FUSE cannot be used on this machine.

#define FUSE_USE_VERSION 312
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum category { kWrite, kRemove, kRename, kCreate, kRead, kFlush, kAll, kCategories };
static const char* const kCategoryNames[kCategories] = {"write", "remove", "rename", "create",
                                                        "read",  "flush",  "all"};
static bool own_inodes;
static bool hide_removed;
static bool no_rename_flags;

static int backing = -1;
static char backing_path[4096];
static char mount_path[4096];
static struct fuse* session;

static pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_changed = PTHREAD_COND_INITIALIZER;
static bool holding[kCategories];
static char holding_only[kCategories][128];  // empty: every operation of the category
static bool quitting;
static int slow_write_ms;
static int slow_all_ms;
static int slow_fsync_ms;  // the next fsync only
static long long cache_rate;  // bytes a second; 0: writes are not cached
// The most a command takes: an hour of slowness, a gigabyte a second of sending.
static const long kLongestSlowMs = 3600000;
static const long kLargestNumber = 1000000000;

static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

static void say(const char* format, ...) {
  pthread_mutex_lock(&out_lock);
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
}

// Sleeps `ms`, in steps, until the time is up, the caller is interrupted or the program quits.
static void pause_for(long long ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pthread_mutex_lock(&gate_lock);
    const bool leaving = quitting;
    pthread_mutex_unlock(&gate_lock);
    if (leaving || fuse_interrupted()) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long gone = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (gone >= ms) return;
    const long long step = ms - gone < 5 ? ms - gone : 5;
    const struct timespec pause = {.tv_sec = 0, .tv_nsec = (long)step * 1000000L};
    nanosleep(&pause, NULL);
  }
}

// Every operation's own lateness under "slow all".
static void slow_all(void) {
  pthread_mutex_lock(&gate_lock);
  const int slow = quitting ? 0 : slow_all_ms;
  pthread_mutex_unlock(&gate_lock);
  if (slow > 0) pause_for(slow);
}

// The name relative to the backing folder: "." for the root.
static const char* rel(const char* path) {
  if (path == NULL || path[0] == '\0' || (path[0] == '/' && path[1] == '\0')) return ".";
  return path[0] == '/' ? path + 1 : path;
}

static const char* shown(const char* path) { return path != NULL ? path : "-"; }

// Whether a hold's name part takes `path`: anywhere in it, or at its end for a part ending in "$".
static bool holds_path(const char* part, const char* path) {
  const size_t length = strlen(part);
  if (length == 0) return true;
  if (part[length - 1] != '$') return strstr(path, part) != NULL;
  const size_t path_length = strlen(path);
  return path_length >= length - 1 && strncmp(path + path_length - (length - 1), part, length - 1) == 0;
}

// Waits while operations of `category` are held. 1 when this one was held (its end is then told),
// 0 when it was not, -EINTR when its caller was interrupted meanwhile.
static int gate(enum category category, const char* op, const char* path) {
  if (category == kWrite) {
    pthread_mutex_lock(&gate_lock);
    const int slow = quitting ? 0 : slow_write_ms;
    pthread_mutex_unlock(&gate_lock);
    if (slow > 0) {
      const struct timespec pause = {.tv_sec = slow / 1000, .tv_nsec = (long)(slow % 1000) * 1000000L};
      nanosleep(&pause, NULL);
    }
  }
  pthread_mutex_lock(&gate_lock);
  if (!holding[category] || quitting || !holds_path(holding_only[category], shown(path))) {
    pthread_mutex_unlock(&gate_lock);
    return 0;
  }
  say("held %s %s %s", kCategoryNames[category], op, shown(path));
  while (holding[category] && !quitting) {
    if (fuse_interrupted()) {
      pthread_mutex_unlock(&gate_lock);
      say("interrupted %s %s %s", kCategoryNames[category], op, shown(path));
      return -EINTR;
    }
    // The kernel's interrupt reaches us as a flag on the request, not as a wake-up: looked at
    // every few milliseconds.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 5 * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&gate_changed, &gate_lock, &until);
  }
  pthread_mutex_unlock(&gate_lock);
  return 1;
}

// Every operation's way in: its lateness under "slow all", then the gate of "hold all"; an
// interrupted caller is answered EINTR.
#define ENTER(op, path)                                                      \
  do {                                                                       \
    slow_all();                                                              \
    const char* entered_path_ = (path);                                      \
    const int entered_ = gate(kAll, op, entered_path_);                      \
    if (entered_ < 0) return entered_;                                       \
    if (entered_ == 1) say("done all %s %s 0", op, shown(entered_path_));    \
  } while (0)

// The answer of an operation that went through the gate: its result, told when it was held.
static int after(int was_held, enum category category, const char* op, const char* path, int result) {
  if (was_held == 1) say("done %s %s %s %d", kCategoryNames[category], op, shown(path), result < 0 ? -result : 0);
  return result;
}

static int errno_or(int rc) { return rc < 0 ? -errno : rc; }

// An open file: its descriptor in the backing folder and the name it was opened by, which the
// events give for operations on the descriptor (the kernel names none for them).
struct handle {
  int fd;
  long long cached;  // bytes written since the last flush or fsync, under "cache writes"
  char path[];
};

static struct handle* handle_of(const struct fuse_file_info* fi) { return (struct handle*)(uintptr_t)fi->fh; }
static int fd_of(const struct fuse_file_info* fi) { return handle_of(fi)->fd; }
static const char* name_of(const char* path, const struct fuse_file_info* fi) {
  return path != NULL ? path : handle_of(fi)->path;
}

#define GATED(category, op, path, call)                       \
  do {                                                        \
    const int was_held_ = gate(category, op, path);           \
    if (was_held_ < 0) return was_held_;                      \
    const int result_ = (call);                               \
    return after(was_held_, category, op, path, result_);     \
  } while (0)

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->use_ino = own_inodes ? 0 : 1;
  cfg->hard_remove = hide_removed ? 0 : 1;
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->direct_io = 0;
  // Every write reaches us while its writer waits, never a page cache flushed later.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  ENTER("getattr", fi != NULL ? name_of(path, fi) : path);
  if (fi != NULL) return errno_or(fstat(fd_of(fi), st));
  return errno_or(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_access(const char* path, int mask) {
  ENTER("access", path);
  return errno_or(faccessat(backing, rel(path), mask, 0));
}

static int fs_readlink(const char* path, char* buffer, size_t size) {
  ENTER("readlink", path);
  if (size == 0) return -EINVAL;
  const ssize_t got = readlinkat(backing, rel(path), buffer, size - 1);
  if (got < 0) return -errno;
  buffer[got] = '\0';
  return 0;
}

static int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  ENTER("readdir", path);
  (void)offset;
  (void)fi;
  (void)flags;
  const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    const int failed = errno;
    close(fd);
    return -failed;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int fs_mknod(const char* path, mode_t mode, dev_t device) {
  ENTER("mknod", path);
  GATED(kCreate, "mknod", path, errno_or(mknodat(backing, rel(path), mode, device)));
}

static int fs_mkdir(const char* path, mode_t mode) {
  ENTER("mkdir", path);
  GATED(kCreate, "mkdir", path, errno_or(mkdirat(backing, rel(path), mode)));
}

static int fs_unlink(const char* path) {
  ENTER("unlink", path);
  GATED(kRemove, "unlink", path, errno_or(unlinkat(backing, rel(path), 0)));
}

static int fs_rmdir(const char* path) {
  ENTER("rmdir", path);
  GATED(kRemove, "rmdir", path, errno_or(unlinkat(backing, rel(path), AT_REMOVEDIR)));
}

static int fs_symlink(const char* target, const char* path) {
  ENTER("symlink", path);
  GATED(kCreate, "symlink", path, errno_or(symlinkat(target, backing, rel(path))));
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
  ENTER("rename", from);
  if (no_rename_flags && flags != 0) return -EINVAL;
  GATED(kRename, "rename", from, errno_or(renameat2(backing, rel(from), backing, rel(to), flags)));
}

static int fs_link(const char* from, const char* to) {
  ENTER("link", to);
  GATED(kCreate, "link", to, errno_or(linkat(backing, rel(from), backing, rel(to), 0)));
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  ENTER("chmod", fi != NULL ? name_of(path, fi) : path);
  if (fi != NULL) return errno_or(fchmod(fd_of(fi), mode));
  return errno_or(fchmodat(backing, rel(path), mode, 0));
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  ENTER("chown", fi != NULL ? name_of(path, fi) : path);
  if (fi != NULL) return errno_or(fchown(fd_of(fi), uid, gid));
  return errno_or(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int truncate_named(const char* path, off_t size) {
  const int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  const int rc = errno_or(ftruncate(fd, size));
  close(fd);
  return rc;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  ENTER("truncate", fi != NULL ? name_of(path, fi) : path);
  GATED(kWrite, "truncate", fi != NULL ? name_of(path, fi) : path, fi != NULL ? errno_or(ftruncate(fd_of(fi), size)) : truncate_named(path, size));
}

static int fs_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  ENTER("utimens", fi != NULL ? name_of(path, fi) : path);
  if (fi != NULL) return errno_or(futimens(fd_of(fi), times));
  return errno_or(utimensat(backing, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

static int open_into(const char* path, int flags, mode_t mode, struct fuse_file_info* fi) {
  const size_t length = strlen(shown(path)) + 1;
  struct handle* handle = malloc(sizeof *handle + length);
  if (handle == NULL) return -ENOMEM;
  handle->fd = openat(backing, rel(path), flags | O_CLOEXEC, mode);
  handle->cached = 0;
  if (handle->fd < 0) {
    const int failed = errno;
    free(handle);
    return -failed;
  }
  memcpy(handle->path, shown(path), length);
  fi->fh = (uint64_t)(uintptr_t)handle;
  return 0;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  ENTER("create", path);
  GATED(kCreate, "create", path, open_into(path, fi->flags | O_CREAT, mode, fi));
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  ENTER("open", path);
  return open_into(path, fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY), 0, fi);
}

static int read_at(int fd, char* buffer, size_t size, off_t offset) {
  const ssize_t got = pread(fd, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int fs_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  ENTER("read", name_of(path, fi));
  GATED(kRead, "read", name_of(path, fi), read_at(fd_of(fi), buffer, size, offset));
}

static int write_all_at(int fd, const char* buffer, size_t size, off_t offset) {
  const ssize_t wrote = pwrite(fd, buffer, size, offset);
  return wrote < 0 ? -errno : (int)wrote;
}

// Under "cache writes": what the file was written is sent now, at the rate. The backing file has
// it already (reads see it), so only the time is the share's.
static void send_cached(const char* op, const char* path, struct fuse_file_info* fi) {
  pthread_mutex_lock(&gate_lock);
  const long long rate = quitting ? 0 : cache_rate;
  const long long cached = handle_of(fi)->cached;
  handle_of(fi)->cached = 0;
  pthread_mutex_unlock(&gate_lock);
  if (rate <= 0 || cached <= 0) return;
  say("slowed write %s %s", op, shown(path));
  pause_for(cached * 1000LL / rate);
}

static int fs_write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  ENTER("write", name_of(path, fi));
  pthread_mutex_lock(&gate_lock);
  if (cache_rate > 0) handle_of(fi)->cached += (long long)size;
  pthread_mutex_unlock(&gate_lock);
  GATED(kWrite, "write", name_of(path, fi), write_all_at(fd_of(fi), buffer, size, offset));
}

static int fs_statfs(const char* path, struct statvfs* st) {
  ENTER("statfs", path);
  (void)path;
  return errno_or(fstatvfs(backing, st));
}

static int fs_flush(const char* path, struct fuse_file_info* fi) {
  ENTER("flush", name_of(path, fi));
  send_cached("flush", name_of(path, fi), fi);
  GATED(kFlush, "flush", name_of(path, fi), 0);
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  ENTER("release", name_of(path, fi));
  (void)path;
  close(fd_of(fi));
  free(handle_of(fi));
  return 0;
}

static int fs_fsync(const char* path, int data_only, struct fuse_file_info* fi) {
  ENTER("fsync", name_of(path, fi));
  pthread_mutex_lock(&gate_lock);
  const int slow = quitting ? 0 : slow_fsync_ms;
  slow_fsync_ms = 0;
  pthread_mutex_unlock(&gate_lock);
  if (slow > 0) {
    say("slowed write fsync %s", shown(name_of(path, fi)));
    pause_for(slow);
  }
  send_cached("fsync", name_of(path, fi), fi);
  GATED(kWrite, "fsync", name_of(path, fi), errno_or(data_only ? fdatasync(fd_of(fi)) : fsync(fd_of(fi))));
}

// A folder's own descriptor, kept with its name: the kernel names no folder for its fsync.
static int fs_opendir(const char* path, struct fuse_file_info* fi) {
  ENTER("opendir", path);
  const size_t length = strlen(path) + 1;
  struct handle* handle = malloc(sizeof *handle + length);
  if (handle == NULL) return -ENOMEM;
  handle->fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  handle->cached = 0;
  if (handle->fd < 0) {
    const int failed = errno;
    free(handle);
    return -failed;
  }
  memcpy(handle->path, path, length);
  fi->fh = (uint64_t)(uintptr_t)handle;
  return 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
  ENTER("releasedir", name_of(path, fi));
  close(fd_of(fi));
  free(handle_of(fi));
  return 0;
}

static int fs_fsyncdir(const char* path, int data_only, struct fuse_file_info* fi) {
  ENTER("fsyncdir", name_of(path, fi));
  GATED(kWrite, "fsyncdir", name_of(path, fi), errno_or(data_only ? fdatasync(fd_of(fi)) : fsync(fd_of(fi))));
}

static int fs_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  ENTER("fallocate", name_of(path, fi));
  GATED(kWrite, "fallocate", name_of(path, fi), errno_or(fallocate(fd_of(fi), mode, offset, length)));
}

static off_t fs_lseek(const char* path, off_t offset, int whence, struct fuse_file_info* fi) {
  ENTER("lseek", name_of(path, fi));
  (void)path;
  const off_t at = lseek(fd_of(fi), offset, whence);
  return at < 0 ? -errno : at;
}

// Extended attributes through the backing folder's path: there is no *xattrat call.
static void backing_name(const char* path, char* out, size_t size) {
  snprintf(out, size, "%s/%s", backing_path, rel(path));
}

static int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  ENTER("setxattr", path);
  char full[8192];
  backing_name(path, full, sizeof full);
  return errno_or(lsetxattr(full, name, value, size, flags));
}

static int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
  ENTER("getxattr", path);
  char full[8192];
  backing_name(path, full, sizeof full);
  const ssize_t got = lgetxattr(full, name, value, size);
  return got < 0 ? -errno : (int)got;
}

static int fs_listxattr(const char* path, char* list, size_t size) {
  ENTER("listxattr", path);
  char full[8192];
  backing_name(path, full, sizeof full);
  const ssize_t got = llistxattr(full, list, size);
  return got < 0 ? -errno : (int)got;
}

static int fs_removexattr(const char* path, const char* name) {
  ENTER("removexattr", path);
  char full[8192];
  backing_name(path, full, sizeof full);
  return errno_or(lremovexattr(full, name));
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .access = fs_access,
    .readlink = fs_readlink,
    .readdir = fs_readdir,
    .mknod = fs_mknod,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .create = fs_create,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .opendir = fs_opendir,
    .releasedir = fs_releasedir,
    .fsyncdir = fs_fsyncdir,
    .fallocate = fs_fallocate,
    .lseek = fs_lseek,
    .setxattr = fs_setxattr,
    .getxattr = fs_getxattr,
    .listxattr = fs_listxattr,
    .removexattr = fs_removexattr,
};

static int category_named(const char* name) {
  for (int c = 0; c < kCategories; ++c) {
    if (strcmp(name, kCategoryNames[c]) == 0) return c;
  }
  return -1;
}

static void let_everything_go(void) {
  pthread_mutex_lock(&gate_lock);
  quitting = true;
  for (int c = 0; c < kCategories; ++c) holding[c] = false;
  slow_write_ms = 0;
  slow_all_ms = 0;
  slow_fsync_ms = 0;
  cache_rate = 0;
  pthread_cond_broadcast(&gate_changed);
  pthread_mutex_unlock(&gate_lock);
}

// The test's commands, one a line, until "quit" or the end of the input; then everything held
// goes on and the mount goes, which ends the loop's reads.
static void* control(void* unused) {
  (void)unused;
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    char verb[32] = {0};
    char what[32] = {0};
    char extra[128] = {0};
    const int fields = sscanf(line, "%31s %31s %127s", verb, what, extra);
    char* number_end = NULL;
    const long number = fields == 3 ? strtol(extra, &number_end, 10) : 0;
    const bool numeric = fields == 3 && number_end != extra && *number_end == '\0' && number >= 0 &&
                         number <= kLargestNumber;
    if (fields >= 1 && strcmp(verb, "quit") == 0) break;
    const int category = fields >= 2 ? category_named(what) : -1;
    pthread_mutex_lock(&gate_lock);
    bool known = true;
    if ((fields == 2 || fields == 3) && strcmp(verb, "hold") == 0 && category >= 0) {
      holding[category] = true;
      snprintf(holding_only[category], sizeof holding_only[category], "%s", fields == 3 ? extra : "");
    } else if (fields == 2 && strcmp(verb, "release") == 0 && category >= 0) {
      holding[category] = false;
      pthread_cond_broadcast(&gate_changed);
    } else if (numeric && strcmp(verb, "slow") == 0 && category == kWrite && number <= kLongestSlowMs) {
      slow_write_ms = (int)number;
    } else if (numeric && strcmp(verb, "slow") == 0 && strcmp(what, "all") == 0 && number <= kLongestSlowMs) {
      slow_all_ms = (int)number;
    } else if (numeric && strcmp(verb, "slow") == 0 && strcmp(what, "fsync") == 0 && number <= kLongestSlowMs) {
      slow_fsync_ms = (int)number;
    } else if (numeric && strcmp(verb, "cache") == 0 && strcmp(what, "writes") == 0) {
      cache_rate = number;
    } else {
      known = false;
    }
    pthread_mutex_unlock(&gate_lock);
    say(known ? "ok %s" : "unknown %s", line);
  }
  let_everything_go();
  fuse_exit(session);
  // A detached unmount: the connection ends once nothing uses the mount, and with it the loop.
  umount2(mount_path, MNT_DETACH);
  return NULL;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [own-inodes] [hide-removed] [no-rename-flags]\n", argv[0]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "own-inodes") == 0) {
      own_inodes = true;
    } else if (strcmp(argv[i], "hide-removed") == 0) {
      hide_removed = true;
    } else if (strcmp(argv[i], "no-rename-flags") == 0) {
      no_rename_flags = true;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (realpath(argv[1], backing_path) == NULL || realpath(argv[2], mount_path) == NULL) {
    say("unavailable %s or %s cannot be resolved: %s", argv[1], argv[2], strerror(errno));
    return 77;
  }
  backing = open(backing_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    say("unavailable the backing folder cannot be opened: %s", strerror(errno));
    return 77;
  }
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    say("unavailable /dev/fuse cannot be opened: %s", strerror(errno));
    return 77;
  }
  // Something else bound over the name (/dev/null, say) opens too, and would only fail the mount.
  struct stat device_status;
  const bool fuse_device = fstat(device, &device_status) == 0 && S_ISCHR(device_status.st_mode) &&
                           major(device_status.st_rdev) == 10 && minor(device_status.st_rdev) == 229;
  close(device);
  if (!fuse_device) {
    say("unavailable /dev/fuse is not the FUSE device (character device 10:229) here");
    return 77;
  }

  char* fuse_argv[] = {argv[0], "-o", "fsname=ledgrove_fuse_folder,subtype=ledgrove", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  session = fuse_new(&args, &operations, sizeof operations, NULL);
  if (session == NULL) {
    say("unavailable the FUSE session cannot be made");
    return 77;
  }
  if (fuse_mount(session, mount_path) != 0) {
    say("unavailable %s cannot be mounted: the kernel refused the FUSE mount (fuse_mount's own line above says why)",
        mount_path);
    fuse_destroy(session);
    return 77;
  }
  pthread_t controller;
  if (pthread_create(&controller, NULL, control, NULL) != 0) {
    fuse_unmount(session);
    fuse_destroy(session);
    return 1;
  }
  say("ready");
  struct fuse_loop_config* loop = fuse_loop_cfg_create();
  // Room for many operations held at once beside the ones that go on.
  fuse_loop_cfg_set_max_threads(loop, 256);
  fuse_loop_cfg_set_idle_threads(loop, 8);
  const int rc = fuse_loop_mt(session, loop);
  fuse_loop_cfg_destroy(loop);
  pthread_join(controller, NULL);
  fuse_unmount(session);
  fuse_destroy(session);
  return rc < 0 ? 1 : 0;
}
