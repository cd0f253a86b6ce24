/* Preloaded into the program by the flows that need a folder whose writes stall, as one on a
   network share or a failing USB stick does: in the desktop program only (the driver, the page
   processes and the exit-status wrapper that share the environment are left alone), a write or a
   flush of a file named in $LEDGROVE_STALLED_FOLDER waits while the FIFO $LEDGROVE_STALL_GATE
   exists, until the flow lets it go.

   A stalled call first appends the file's path and a line break to $LEDGROVE_STALL_NOTES, so that
   the flow can wait for it, then opens the gate and reads it to its end: it goes on once the flow
   has closed every writing end it holds (the flow removes the gate first, so that no later call
   waits). Nothing here ends a stall by a clock. Without the gate a write goes through at once.

   A file not yet named in the folder (made with O_TMPFILE, and linked into it only once written)
   is written as any other: only the folder's named files stall, where the export's own bytes go. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static const char kProgram[] = "ledgrove_desktop";
static const char kUnnamed[] = " (deleted)";

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef int (*sync_fn)(int);

static write_fn real_write;
static pwrite_fn real_pwrite;
static pwrite_fn real_pwrite64;
static writev_fn real_writev;
static pwritev_fn real_pwritev;
static sync_fn real_fsync;
static sync_fn real_fdatasync;

static const char* folder;  /* NULL: nothing stalls in this process */
static size_t folder_length;
static const char* gate;
static const char* notes;

__attribute__((constructor)) static void find_the_calls(void) {
  real_write = (write_fn)dlsym(RTLD_NEXT, "write");
  real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
  real_pwrite64 = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
  real_writev = (writev_fn)dlsym(RTLD_NEXT, "writev");
  real_pwritev = (pwritev_fn)dlsym(RTLD_NEXT, "pwritev");
  real_fsync = (sync_fn)dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
  const char* stalled = getenv("LEDGROVE_STALLED_FOLDER");
  gate = getenv("LEDGROVE_STALL_GATE");
  notes = getenv("LEDGROVE_STALL_NOTES");
  if (stalled == NULL || stalled[0] != '/' || gate == NULL || notes == NULL) return;
  if (strcmp(program_invocation_short_name, kProgram) != 0) return;
  folder = stalled;
  folder_length = strlen(stalled);
  while (folder_length > 1 && folder[folder_length - 1] == '/') --folder_length;
}

/* Whether `fd` is a file named in the folder; its path in `path`. */
static int in_folder(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, size - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  const size_t unnamed = sizeof kUnnamed - 1;
  if ((size_t)length >= unnamed && strcmp(path + length - unnamed, kUnnamed) == 0) return 0;
  return (size_t)length > folder_length && strncmp(path, folder, folder_length) == 0 && path[folder_length] == '/';
}

static void stall(int fd) {
  if (folder == NULL) return;
  const int saved = errno;
  char path[4096];
  if (!in_folder(fd, path, sizeof path)) {
    errno = saved;
    return;
  }
  int reader;
  do {
    reader = open(gate, O_RDONLY | O_CLOEXEC);
  } while (reader < 0 && errno == EINTR);
  if (reader >= 0) {
    const int note = open(notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (note >= 0) {
      const size_t length = strlen(path);
      path[length] = '\n';
      (void)real_write(note, path, length + 1);
      close(note);
    }
    char byte;
    for (;;) {
      const ssize_t got = read(reader, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    close(reader);
  }
  errno = saved;
}

ssize_t write(int fd, const void* bytes, size_t count) {
  stall(fd);
  return real_write(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t at) {
  stall(fd);
  return real_pwrite(fd, bytes, count, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t at) {
  stall(fd);
  return real_pwrite64(fd, bytes, count, at);
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  stall(fd);
  return real_writev(fd, vectors, count);
}

ssize_t pwritev(int fd, const struct iovec* vectors, int count, off_t at) {
  stall(fd);
  return real_pwritev(fd, vectors, count, at);
}

int fsync(int fd) {
  stall(fd);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  stall(fd);
  return real_fdatasync(fd);
}
